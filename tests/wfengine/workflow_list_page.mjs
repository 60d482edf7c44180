// The workflow list page's reading of the list answer, run outside the window: the page's model (with the
// page's text lookup) loaded through the frontend's vite, then the age each row shows.
//
// usage: node workflow_list_page.mjs <frontend folder> ages <input JSON file>
//   ages: {answer, now_ms} -> [{id, age}]: each listed workflow's age text as the row shows it ("" for none)
// Prints one JSON line.
import { readFileSync } from "node:fs";

import { loadPageModules } from "./page_modules.mjs";

const [frontend, , inputFile] = process.argv.slice(2);
const [model, i18n] = await loadPageModules(frontend, ["/src/pages/workflow/model.ts", "/src/lib/i18n.ts"]);

const input = JSON.parse(readFileSync(inputFile, "utf8"));
const t = (key, ...args) => i18n.translate("zh", key, ...args);
const rows = model.entriesOf(input.answer).map((e) => ({ id: e.id, age: model.ageText(t, e.updated_at, input.now_ms) }));
console.log(JSON.stringify(rows));
