// A tiny MCP server over standard streams, made with the official SDK, that prints noise where only
// messages belong: its tools write a line of `bytes` bytes that is no JSON (a log line gone wild), or many
// short lines (log lines, or log notifications), to its standard output before they answer.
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
// Lines of `line` bytes, `bytes` of them in all, before the answer: log lines printed to the output, or (with
// `notices`) log notifications, JSON-RPC messages a client reads and sets aside.
server.registerTool(
  "lines",
  {
    description: "Prints many short lines, then answers.",
    inputSchema: { bytes: z.number().int(), line: z.number().int(), notices: z.boolean().optional() },
  },
  async ({ bytes, line, notices }) => {
    let one;
    if (notices) {
      const frame = JSON.stringify({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data: "" } });
      one = JSON.stringify({ jsonrpc: "2.0", method: "notifications/message",
        params: { level: "info", data: "x".repeat(Math.max(0, line - 1 - frame.length)) } }) + "\n";
    } else {
      one = "l".repeat(Math.max(0, line - 1)) + "\n";
    }
    const count = Math.floor(bytes / one.length);
    const block = one.repeat(Math.max(1, Math.floor(65536 / one.length)));
    const per = block.length / one.length;
    let left = count;
    while (left > 0) {
      const n = Math.min(left, per);
      process.stdout.write(n === per ? block : one.repeat(n));
      left -= n;
    }
    return { content: [{ type: "text", text: `after ${count} lines` }] };
  },
);
server.registerTool("echo", { description: "Echoes.", inputSchema: { message: z.string() } }, async ({ message }) => ({
  content: [{ type: "text", text: message }],
}));
await server.connect(new StdioServerTransport());
