// Mozilla's Readability over jsdom: prints {file: text content of the article} for each HTML file named on
// the command line, the reference the readable-content extractor is compared with.
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';
import { JSDOM } from 'jsdom';
import { Readability } from '@mozilla/readability';

const out = {};
for (const file of process.argv.slice(2)) {
  const dom = new JSDOM(readFileSync(file, 'utf8'), { url: 'https://example.com/page' });
  const article = new Readability(dom.window.document).parse();
  out[basename(file)] = article ? article.textContent : '';
}
process.stdout.write(JSON.stringify(out));
