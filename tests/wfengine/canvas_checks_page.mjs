// The canvas's own problem list, run outside the window: the page's modules (checks.ts with the page's
// text lookup) loaded through the frontend's vite, then what the canvas lists for a workflow and the native
// validator's report of it.
//
// usage: node canvas_checks_page.mjs <frontend folder> problems <input JSON file>
//   problems: {workflow, report} -> the problems the canvas lists, with each problem's text as the page shows it
// Prints one JSON line.
import { readFileSync } from "node:fs";

import { loadPageModules } from "./page_modules.mjs";

const [frontend, , inputFile] = process.argv.slice(2);
const [checks, i18n] = await loadPageModules(frontend, ["/src/pages/canvas/checks.ts", "/src/lib/i18n.ts"]);

const input = JSON.parse(readFileSync(inputFile, "utf8"));
const wf = input.workflow;
const local = checks.localChecks({ steps: wf.steps ?? [], inputs: wf.inputs ?? [], workflowId: wf.id });
const problems = checks.mergeNative(local, input.report.diagnostics ?? [], i18n.hasText);
const t = (key, ...args) => i18n.translate("zh", key, ...args);
console.log(JSON.stringify(problems.map((p) => ({ ...p, shown: checks.problemText(p, t) }))));
