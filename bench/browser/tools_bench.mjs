// Playwright's page tools on a browser that is already running, on the same pages as the browser tools'
// bench: ariaSnapshot time and characters (a typical page and the 3,000-row page), locator.click and
// locator.fill round trips, locator.click on a menu that opens under the pointer. Prints one JSON line of medians.
// Usage: node tools_bench.mjs <npm folder holding node_modules> <ws address> <site base> <runs>
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [npmDir, wsUrl, base, runsText] = process.argv.slice(2);
const runs = Number(runsText);
const { chromium } = await import(pathToFileURL(path.join(npmDir, 'node_modules/playwright-core/index.mjs')).href);
const browser = await chromium.connectOverCDP(wsUrl);
const context = browser.contexts()[0] ?? (await browser.newContext());
const page = await context.newPage();

const median = (v) => v.sort((a, b) => a - b)[Math.floor(v.length / 2)];
const timed = async (fn) => {
  const start = process.hrtime.bigint();
  const out = await fn();
  return [Number(process.hrtime.bigint() - start) / 1e6, out];
};
const snapshot = async (url) => {
  await page.goto(url);
  const times = [];
  let chars = 0;
  for (let i = 0; i < runs; i += 1) {
    const [ms, text] = await timed(() => page.locator('body').ariaSnapshot());
    times.push(ms);
    chars = text.length;
  }
  return [median(times), chars];
};

const [typicalMs, typicalChars] = await snapshot(`${base}/login.html`);
const [rowsMs, rowsChars] = await snapshot(`${base}/rows.html`);
await page.goto(`${base}/search.html`);
const clicks = [];
const fills = [];
for (let i = 0; i < runs; i += 1) {
  fills.push((await timed(() => page.locator('#q').fill(i % 2 ? 'tea' : 'te')))[0]);
  clicks.push((await timed(() => page.locator('#go').click()))[0]);
}
await page.goto(`${base}/menu.html`);
const menuClicks = [];
for (let i = 0; i < runs; i += 1) menuClicks.push((await timed(() => page.locator('#bar > li').nth(i % 2).click()))[0]);
await page.close();
// The pages made to cost, three runs each: ariaSnapshot has no budget, so its whole answer. A run past
// the bound is reported as such and not repeated; each page has a context (a renderer) of its own, so one
// still busy past its bound holds up no other.
const bound = 60000;
const hostile = {};
for (const query of ['labelled=2500', 'labelled=10000', 'labelled=40000', 'nested=1', 'nested=4']) {
  const own = await browser.newContext();
  const tab = await own.newPage();
  const times = [];
  let chars = 0;
  try {
    await tab.goto(`${base}/hostile.html?${query}`, { timeout: bound });
    for (let i = 0; i < 3; i += 1) {
      const [ms, text] = await timed(() => tab.locator('body').ariaSnapshot({ timeout: bound }));
      times.push(ms);
      chars = text.length;
    }
    hostile[query] = { ms: median(times), chars };
  } catch (e) {
    hostile[query] = { ms: null, chars: 0, over: bound };
  }
  await own.close().catch(() => {});
}
process.stdout.write(JSON.stringify({ typical_ms: typicalMs, typical_chars: typicalChars, rows_ms: rowsMs,
  rows_chars: rowsChars, click_ms: median(clicks), fill_ms: median(fills), menu_click_ms: median(menuClicks), hostile }) + '\n');
process.exit(0);
