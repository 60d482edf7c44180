// Playwright's chromium.launch on Debian's Chromium, headless, median of `runs` launches (each closed before
// the next). Prints {"launch_ms": median}.
// Usage: node launch_bench.mjs <npm folder holding node_modules> <runs>
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [npmDir, runsText] = process.argv.slice(2);
const { chromium } = await import(pathToFileURL(path.join(npmDir, 'node_modules/playwright-core/index.mjs')).href);
const times = [];
for (let i = 0; i < Number(runsText); i += 1) {
  const start = process.hrtime.bigint();
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });
  times.push(Number(process.hrtime.bigint() - start) / 1e6);
  await browser.close();
}
times.sort((a, b) => a - b);
process.stdout.write(JSON.stringify({ launch_ms: times[Math.floor(times.length / 2)] }) + '\n');
