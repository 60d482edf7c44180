// What pdf.js spends on a document's pages in the worker the window hands it to: the operator lists of
// the first `pages` pages of a file, built as the window's renderer has them built. Prints
// {"seconds": s, "operators": n}. pdf.js runs here in Node on its own thread, the cost a worker pays.
// Usage: node pdf_cost.mjs <frontend folder holding node_modules> <file> <pages>
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [frontend, file, pagesText] = process.argv.slice(2);
const lib = await import(pathToFileURL(path.join(frontend, 'node_modules/pdfjs-dist/legacy/build/pdf.mjs')).href);
const data = new Uint8Array(readFileSync(file));
const start = process.hrtime.bigint();
const doc = await lib.getDocument({ data, isEvalSupported: false, maxImageSize: 40_000_000, verbosity: 0 }).promise;
let operators = 0;
for (let n = 1; n <= Math.min(Number(pagesText), doc.numPages); n += 1) {
  const page = await doc.getPage(n);
  operators += (await page.getOperatorList()).fnArray.length;
  page.cleanup();
}
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
await doc.destroy();
process.stdout.write(JSON.stringify({ seconds, operators }) + '\n');
