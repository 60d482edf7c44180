// Playwright's CDP session on a browser that is already running: Runtime.evaluate round trips one at a time
// and 64 in flight, and one reply of 20 MB. Prints {"sequential_per_s", "in_flight_per_s", "big_reply_ms"}.
// Usage: node cdp_bench.mjs <npm folder holding node_modules> <ws address> <calls>
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [npmDir, wsUrl, callsText] = process.argv.slice(2);
const calls = Number(callsText);
const { chromium } = await import(pathToFileURL(path.join(npmDir, 'node_modules/playwright-core/index.mjs')).href);

const browser = await chromium.connectOverCDP(wsUrl);
const context = browser.contexts()[0] ?? (await browser.newContext());
const page = await context.newPage();
const session = await context.newCDPSession(page);
const evaluate = (expression) => session.send('Runtime.evaluate', { expression, returnByValue: true });

for (let i = 0; i < 100; i += 1) await evaluate('1+1');
let start = process.hrtime.bigint();
for (let i = 0; i < calls; i += 1) await evaluate('1+1');
const sequential = calls / (Number(process.hrtime.bigint() - start) / 1e9);

start = process.hrtime.bigint();
await Promise.all(Array.from({ length: 64 }, async () => {
  for (let i = 0; i < calls / 64; i += 1) await evaluate('1+1');
}));
const inFlight = (Math.floor(calls / 64) * 64) / (Number(process.hrtime.bigint() - start) / 1e9);

start = process.hrtime.bigint();
const big = await evaluate("'x'.repeat(20 * 1024 * 1024)");
const bigMs = Number(process.hrtime.bigint() - start) / 1e6;
if (big.result.value.length !== 20 * 1024 * 1024) throw new Error('short reply');

await session.detach();
await page.close();
process.stdout.write(JSON.stringify({ sequential_per_s: sequential, in_flight_per_s: inFlight, big_reply_ms: bigMs }) + '\n');
process.exit(0);
