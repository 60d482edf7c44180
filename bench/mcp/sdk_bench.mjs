// tools/call round trips per second with the official TypeScript client (@modelcontextprotocol/sdk) against
// a server started over standard streams. Prints {"calls": n, "seconds": s}.
// Usage: node sdk_bench.mjs <npm folder holding node_modules> <calls> <server command> [server args...]
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [npmDir, callsText, command, ...args] = process.argv.slice(2);
const sdk = (p) => pathToFileURL(path.join(npmDir, 'node_modules/@modelcontextprotocol/sdk/dist/esm', p)).href;
const { Client } = await import(sdk('client/index.js'));
const { StdioClientTransport } = await import(sdk('client/stdio.js'));

const calls = Number(callsText);
const client = new Client({ name: 'velkor-bench', version: '0.1.0' });
await client.connect(new StdioClientTransport({ command, args, stderr: 'ignore' }));
for (let i = 0; i < 50; i += 1) await client.callTool({ name: 'echo', arguments: { message: 'warm' } });
const start = process.hrtime.bigint();
for (let i = 0; i < calls; i += 1) {
  await client.callTool({ name: 'echo', arguments: { message: `call ${i}` } });
}
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
await client.close();
process.stdout.write(JSON.stringify({ calls, seconds }) + '\n');
