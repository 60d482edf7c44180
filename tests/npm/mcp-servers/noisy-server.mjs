// A tiny MCP server over standard streams, made with the official SDK, that prints noise where only
// messages belong: its one tool writes a line of `bytes` bytes that is no JSON (a log line gone wild) to
// its standard output before it answers.
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { z } from "zod";

const server = new McpServer({ name: "velkor-noisy", version: "1.0.0" });
server.registerTool(
  "noisy",
  { description: "Prints a long line of noise, then answers.", inputSchema: { bytes: z.number().int() } },
  async ({ bytes }) => {
    // Pipes are written synchronously on Linux: the noise is out before the answer.
    const piece = "noise ".repeat(1024);
    let left = bytes;
    while (left > 0) {
      const part = piece.slice(0, Math.min(left, piece.length));
      process.stdout.write(part);
      left -= part.length;
    }
    process.stdout.write("\n");
    return { content: [{ type: "text", text: `after ${bytes} bytes of noise` }] };
  },
);
server.registerTool("echo", { description: "Echoes.", inputSchema: { message: z.string() } }, async ({ message }) => ({
  content: [{ type: "text", text: message }],
}));
await server.connect(new StdioServerTransport());
