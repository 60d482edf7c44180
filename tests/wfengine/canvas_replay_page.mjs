// The canvas's replay of a scheduled run, run outside the window: the page's modules (live.ts with the
// page's text lookup) loaded through the frontend's vite, then what the canvas shows for a history record
// as the window's wf_schedule_history_get answers it.
//
// usage: node canvas_replay_page.mjs <frontend folder> replay <input JSON file>
//   replay: {record} -> {statuses: {node id: state}, log: [each log line as the page shows it]}
// Prints one JSON line.
import { readFileSync } from "node:fs";

import { loadPageModules } from "./page_modules.mjs";

const [frontend, , inputFile] = process.argv.slice(2);
const [live, i18n] = await loadPageModules(frontend, ["/src/pages/canvas/live.ts", "/src/lib/i18n.ts"]);

const input = JSON.parse(readFileSync(inputFile, "utf8"));
const shown = live.replayState(input.record);
const t = (key, ...args) => i18n.translate("zh", key, ...args);
console.log(
  JSON.stringify(
    shown === null
      ? null
      : {
          statuses: Object.fromEntries(Object.entries(shown.statuses).map(([id, s]) => [id, s.state])),
          log: shown.log.map((l) => t(l.text.key, ...(l.text.args ?? []))),
        },
  ),
);
