// The canvas's view of past and paused runs, run outside the window: the page's modules (live.ts and
// Panels.tsx with the page's text lookup) loaded through the frontend's vite, then what the canvas shows for
// an answer of the window's commands.
//
// usage: node canvas_runs_page.mjs <frontend folder> <mode> <input JSON file>
//   replay: {record} (a wf_schedule_history_get answer) -> {statuses: {node id: state}, log: [each log line as shown]}
//   traces: {traces} (a wf_trace_list answer) -> [{run: the run's status as shown, steps: [each invocation's as shown]}]
// Prints one JSON line.
import { readFileSync } from "node:fs";

import { loadPageModules } from "./page_modules.mjs";

const [frontend, mode, inputFile] = process.argv.slice(2);
const [live, panels, i18n] = await loadPageModules(frontend, [
  "/src/pages/canvas/live.ts",
  "/src/pages/canvas/Panels.tsx",
  "/src/lib/i18n.ts",
]);

const input = JSON.parse(readFileSync(inputFile, "utf8"));
const t = (key, ...args) => i18n.translate("zh", key, ...args);
let out = null;
if (mode === "replay") {
  const shown = live.replayState(input.record);
  if (shown !== null) {
    out = {
      statuses: Object.fromEntries(Object.entries(shown.statuses).map(([id, s]) => [id, s.state])),
      log: shown.log.map((l) => t(l.text.key, ...(l.text.args ?? []))),
    };
  }
} else if (mode === "traces") {
  out = input.traces.map((r) => ({
    run: panels.traceStatus(String(r.status ?? ""), t),
    steps: (r.invocations ?? []).map((i) => panels.traceStatus(String(i.status ?? ""), t)),
  }));
} else {
  throw new Error(`unknown mode ${mode}`);
}
console.log(JSON.stringify(out));
