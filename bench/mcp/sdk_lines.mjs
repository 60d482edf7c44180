// The official TypeScript MCP client (@modelcontextprotocol/sdk) against the tests' noisy server: one call
// whose answer follows `bytes` of `line`-byte lines (log lines, or log notifications with `notices`). Prints
// {"seconds": s}, the time of that call alone, the mean of `runs` calls.
// Usage: node sdk_lines.mjs <npm folder holding node_modules> <bytes> <line> <notices: 0|1> <runs>
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [npmDir, bytesText, lineText, noticesText, runsText] = process.argv.slice(2);
const sdk = (p) => pathToFileURL(path.join(npmDir, 'node_modules/@modelcontextprotocol/sdk/dist/esm', p)).href;
const { Client } = await import(sdk('client/index.js'));
const { StdioClientTransport } = await import(sdk('client/stdio.js'));

const client = new Client({ name: 'velkor-bench', version: '0.1.0' });
// A line that is no message is reported to onerror; the client goes on.
const transport = new StdioClientTransport({ command: 'node', args: [path.join(npmDir, 'noisy-server.mjs')], stderr: 'ignore' });
await client.connect(transport);
transport.onerror = () => {};
await client.callTool({ name: 'echo', arguments: { message: 'warm' } });
const args = { bytes: Number(bytesText), line: Number(lineText), notices: noticesText === '1' };
const runs = Number(runsText);
let total = 0;
for (let i = 0; i < runs; i += 1) {
  const start = process.hrtime.bigint();
  await client.callTool({ name: 'lines', arguments: args }, undefined, { timeout: 600000 });
  total += Number(process.hrtime.bigint() - start) / 1e9;
}
await client.close();
process.stdout.write(JSON.stringify({ seconds: total / runs }) + '\n');
