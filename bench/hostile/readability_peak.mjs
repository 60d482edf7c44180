// Mozilla's Readability over jsdom on one page file: prints {"seconds": s, "peak_mib": m}, the time of the
// parse and the article's extraction and the most memory the process held above what it held before it.
// Usage: node readability_peak.mjs <npm folder holding node_modules> <page file>
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [npmDir, file] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(path.join(npmDir, 'node_modules', p)).href);
const jsdom = await load('jsdom/lib/api.js');
const readability = await load('@mozilla/readability/index.js');
const JSDOM = jsdom.JSDOM ?? jsdom.default.JSDOM;
const Readability = readability.Readability ?? readability.default.Readability;
const page = readFileSync(file, 'latin1');
const before = process.resourceUsage().maxRSS;
const start = process.hrtime.bigint();
const dom = new JSDOM(page, { url: 'https://example.com/page' });
const article = new Readability(dom.window.document).parse();
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
const peak = (process.resourceUsage().maxRSS - before) / 1024;
process.stdout.write(JSON.stringify({ seconds, peak_mib: peak, chars: article ? article.textContent.length : 0 }) + '\n');
