// A tiny MCP server over standard streams, made with the official SDK, whose tool "speak" answers with a
// sound: a tenth of a second of a 440 Hz tone as a 16-bit mono WAV at 8 kHz, beside a line of text; and
// "mixed" answers with clips of which some cannot be passed on (a type no provider names, a fifth clip; the
// SDK itself refuses to send data that is no Base64).
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";

function toneWav() {
  const rate = 8000;
  const samples = rate / 10;
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  const header = Buffer.alloc(44);
  header.write("RIFF", 0, "ascii");
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVEfmt ", 8, "ascii");
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36, "ascii");
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

const server = new McpServer({ name: "velkor-audio", version: "1.0.0" });
server.registerTool("speak", { description: "Says a short tone." }, async () => ({
  content: [
    { type: "text", text: "a 440 Hz tone" },
    { type: "audio", mimeType: "audio/wav", data: toneWav().toString("base64") },
  ],
}));
server.registerTool("mixed", { description: "Answers with clips good and bad." }, async () => {
  const wav = toneWav().toString("base64");
  return {
    content: [
      { type: "audio", mimeType: "audio/wav", data: wav },
      { type: "audio", mimeType: "audio/ogg", data: wav },
      { type: "audio", mimeType: "audio/WAV", data: wav },
      { type: "audio", mimeType: "audio/wav", data: wav },
      { type: "audio", mimeType: "audio/mpeg", data: wav },
      { type: "audio", mimeType: "audio/wav", data: wav },
    ],
  };
});
await server.connect(new StdioServerTransport());
