// The official TypeScript MCP client (@modelcontextprotocol/sdk) against the tests' noisy server: one call
// whose answer follows a line of `bytes` bytes of noise on the server's output. Prints {"seconds": s}, the
// time of that call alone.
// Usage: node sdk_noise.mjs <npm folder holding node_modules> <bytes>
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [npmDir, bytesText] = process.argv.slice(2);
const sdk = (p) => pathToFileURL(path.join(npmDir, 'node_modules/@modelcontextprotocol/sdk/dist/esm', p)).href;
const { Client } = await import(sdk('client/index.js'));
const { StdioClientTransport } = await import(sdk('client/stdio.js'));

const client = new Client({ name: 'velkor-bench', version: '0.1.0' });
await client.connect(new StdioClientTransport({ command: 'node', args: [path.join(npmDir, 'noisy-server.mjs')], stderr: 'ignore' }));
await client.callTool({ name: 'echo', arguments: { message: 'warm' } });
const start = process.hrtime.bigint();
await client.callTool({ name: 'noisy', arguments: { bytes: Number(bytesText) } }, undefined, { timeout: 300000 });
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
await client.close();
process.stdout.write(JSON.stringify({ seconds }) + '\n');
