// The canvas's own scoped-edit code, run outside the window: the page's modules (scoped.ts and the save's
// withEdits of actions.ts) loaded through the frontend's vite, then one step of what the canvas does.
//
// usage: node scoped_edit_page.mjs <frontend folder> <request|apply> <input JSON file>
//   request: {workflow, selected, instruction, request_id} -> the request the canvas sends
//   apply:   {workflow, request, answer} -> {check, document}: the canvas's check of the command's answer and
//            the document its save sends with the proposal applied
// Prints one JSON line.
import { readFileSync } from "node:fs";

import { loadPageModules } from "./page_modules.mjs";

const [frontend, mode, inputFile] = process.argv.slice(2);
const [scoped, actions] = await loadPageModules(frontend, ["/src/pages/canvas/scoped.ts", "/src/pages/canvas/actions.ts"]);
const page = { ...scoped, withEdits: actions.withEdits };

const input = JSON.parse(readFileSync(inputFile, "utf8"));
const wf = input.workflow;
const inputs = wf.inputs ?? [];
if (mode === "request") {
  console.log(JSON.stringify(page.buildScopedRequest(wf.steps, inputs, input.selected, input.instruction, input.request_id)));
} else {
  const proposal = page.readProposal(input.answer);
  const check = proposal ? page.checkProposal(proposal, input.request, { steps: wf.steps, inputs }) : { ok: false, reason: "unreadable" };
  const document = proposal && check.ok ? page.withEdits(wf, page.applyProposal(wf.steps, proposal), inputs) : null;
  console.log(JSON.stringify({ check, document }));
}
