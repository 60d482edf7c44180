// Playwright MCP (the @playwright/mcp server over its standard streams, attached to a browser that is already
// running) on the same pages as the browser tools' bench: browser_snapshot time and characters (a typical page
// and the 3,000-row page), browser_click on the search page's button and on a menu that opens under the
// pointer. Prints one JSON line of medians.
// Usage: node mcp_bench.mjs <npm folder holding @playwright/mcp> <npm folder holding the MCP SDK> <ws address>
//        <site base> <runs>
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [peerDir, sdkDir, wsUrl, base, runsText] = process.argv.slice(2);
const runs = Number(runsText);
const sdk = (file) => pathToFileURL(path.join(sdkDir, 'node_modules/@modelcontextprotocol/sdk/dist/esm/client', file)).href;
const { Client } = await import(sdk('index.js'));
const { StdioClientTransport } = await import(sdk('stdio.js'));

// The files the server writes of its own accord (console logs, page snapshots) go to a folder of the run.
const outputDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velkor-mcp-bench-'));
const transport = new StdioClientTransport({
  command: process.execPath,
  args: [path.join(peerDir, 'node_modules/@playwright/mcp/cli.js'), '--cdp-endpoint', wsUrl, '--output-dir', outputDir],
  cwd: outputDir,
  stderr: 'ignore',
});
const client = new Client({ name: 'velkor-bench', version: '1' });
await client.connect(transport);

const median = (v) => v.sort((a, b) => a - b)[Math.floor(v.length / 2)];
const text = (answer) => (answer.content ?? []).filter((c) => c.type === 'text').map((c) => c.text).join('\n');
const call = async (name, args) => {
  const start = process.hrtime.bigint();
  const answer = await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  if (answer.isError) throw new Error(`${name}: ${text(answer)}`);
  return [ms, text(answer)];
};
// The ref of the first line of a snapshot that holds `needle`.
const refOf = (snapshot, needle) => {
  const line = snapshot.split('\n').find((l) => l.includes(needle) && /\[ref=[^\]]+\]/.test(l));
  if (!line) throw new Error(`no ${needle} in the snapshot`);
  return line.match(/\[ref=([^\]]+)\]/)[1];
};
const snapshot = async (url) => {
  await call('browser_navigate', { url });
  const times = [];
  let chars = 0;
  for (let i = 0; i < runs; i += 1) {
    const [ms, answer] = await call('browser_snapshot', {});
    times.push(ms);
    chars = answer.length;
  }
  return [median(times), chars];
};
const clicks = async (url, needles) => {
  await call('browser_navigate', { url });
  const times = [];
  for (let i = 0; i < runs; i += 1) {
    const needle = needles[i % needles.length];
    const [, map] = await call('browser_snapshot', {});
    times.push((await call('browser_click', { element: needle, target: refOf(map, needle) }))[0]);
  }
  return median(times);
};

const [typicalMs, typicalChars] = await snapshot(`${base}/login.html`);
const [rowsMs, rowsChars] = await snapshot(`${base}/rows.html`);
const clickMs = await clicks(`${base}/search.html`, ['button "Search"']);
const menuClickMs = await clicks(`${base}/menu.html`, ['File', 'Help']);
await client.close();
fs.rmSync(outputDir, { recursive: true, force: true });
process.stdout.write(JSON.stringify({ typical_ms: typicalMs, typical_chars: typicalChars, rows_ms: rowsMs,
  rows_chars: rowsChars, click_ms: clickMs, menu_click_ms: menuClickMs }) + '\n');
process.exit(0);
