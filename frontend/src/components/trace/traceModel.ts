// What the execution trace shows of a turn's steps, as plain functions of the timeline: the tools' classes,
// the one-line summary of a call's arguments, the line diff of an Edit, the state a desktop action reached,
// the header's state and the window of the last calls that stays unfolded.
import type { TimelineItem, ToolCallItem } from "../../conversation/types";
import { cut } from "../../lib/format";
import type { Translate } from "../../lib/i18n";

export const SHOWN_CALLS = 30;

const READ_TOOLS: ReadonlySet<string> = new Set([
  "Read", "Glob", "Grep", "FilesInfo", "ListDir", "memory_search", "memory_recent", "memory_session_context", "memory_stats",
  "web_search", "web_extract", "knowledge_search", "skill_query", "skill_read", "system_info", "system_env_get", "process_list",
  "browser_snapshot", "browser_extract", "planner_list", "planner_parse", "desktop_screenshot", "desktop_screen_size",
  "desktop_windows_list", "desktop_window_info", "desktop_window_screenshot", "desktop_ocr", "desktop_clipboard_clean",
  "desktop_find_image", "desktop_find_color", "desktop_find_multi_color", "desktop_find_text",
]);
const WRITE_TOOLS: ReadonlySet<string> = new Set(["Write", "Edit", "Append"]);
const EXEC_TOOLS: ReadonlySet<string> = new Set(["system_shell", "process_kill", "task_dispatch", "workflow_run", "browser_evaluate"]);
// Tools that act on the desktop: when their output says nothing readable, what they did is unknown.
const INPUT_TOOLS: ReadonlySet<string> = new Set([
  "desktop_semantic_action", "desktop_semantic_execute", "desktop_agent_step", "desktop_mouse", "desktop_keyboard", "desktop_input",
  "desktop_mouse_click", "desktop_mouse_hover", "desktop_mouse_move", "desktop_mouse_drag", "desktop_mouse_scroll",
  "desktop_keyboard_press", "desktop_keyboard_hotkey",
]);

export type ToolClass = "read" | "write" | "exec" | "other";

export function toolClass(tool: string): ToolClass {
  if (READ_TOOLS.has(tool)) return "read";
  if (WRITE_TOOLS.has(tool)) return "write";
  if (EXEC_TOOLS.has(tool)) return "exec";
  return "other";
}

/** A call's parameters as an object: given as one, or as its JSON text; anything else is empty. */
export function paramsOf(item: Pick<ToolCallItem, "params">): Record<string, unknown> {
  const p = item.params;
  if (p && typeof p === "object" && !Array.isArray(p)) return p as Record<string, unknown>;
  if (typeof p === "string") {
    try {
      const v: unknown = JSON.parse(p);
      if (v && typeof v === "object" && !Array.isArray(v)) return v as Record<string, unknown>;
    } catch {
      // not JSON: the text itself is summarised below
    }
  }
  return {};
}

const textOf = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");

/** The one line that says what a call was asked to do. */
export function argumentSummary(item: Pick<ToolCallItem, "toolName" | "params">): string {
  const p = paramsOf(item);
  if (item.toolName === "task_dispatch") {
    const id = textOf(p.task_id) || textOf(p.task_no);
    const total = textOf(p.total_tasks);
    const what = textOf(p.description) || textOf(p.brief) || textOf(p.title);
    const head = id !== "" ? `#${id}${total !== "" ? `/${total}` : ""} ` : "";
    return head + cut(what.replace(/\s+/g, " ").trim(), 80);
  }
  for (const key of ["command", "path", "description"]) {
    const v = p[key];
    if (typeof v === "string" && v !== "") return cut(v, 160);
  }
  if (typeof p.id === "string" || typeof p.id === "number") return `id: ${p.id}`;
  const json = typeof item.params === "string" ? item.params : JSON.stringify(item.params ?? {});
  return cut(json, 160);
}

// What the file tools answer the model, in the words the user reads (the model keeps the tools' own).
const WROTE = /^Wrote (\d+) bytes to (.+?)(?: \(xlsx, (\d+) lines\))?$/;
const APPENDED = /^Appended (\d+) bytes to (.+) \(total (\d+) bytes\)$/;
// The hits are "L{line}" or "L{line}({how it matched})": the path starts after them, also when it holds " in ".
const REPLACED = /^(\d+) replacement\(s\) at (L\d+(?:\([^)]*\))?(?:, L\d+(?:\([^)]*\))?)*) in (.+)$/;
// A call the user refused at its prompt: the gate's words for the model give what was asked, which reads as
// the reason; the user reads that the call stopped at their answer.
const USER_REFUSED = "用户拒绝了此操作：";

/** A call's output as the trace and the step list show it: the file tools' answers and a refusal the user
 * gave in the window's language, everything else as the tool wrote it. */
export function shownOutput(item: Pick<ToolCallItem, "toolName" | "output" | "status">, t: Translate): string {
  const text = item.output;
  if (item.status === "error" && text.startsWith(USER_REFUSED)) return t("trace.result.userRefused");
  if (item.status !== "success") return text;
  const [first = "", ...rest] = text.split("\n");
  const tail = rest.length > 0 ? `\n${rest.join("\n")}` : "";
  const wrote = item.toolName === "Write" ? WROTE.exec(first) : null;
  if (wrote) {
    const [, bytes = "", path = "", rows = ""] = wrote;
    return (rows !== "" ? t("trace.result.wroteSheet", bytes, path, rows) : t("trace.result.wrote", bytes, path)) + tail;
  }
  const appended = item.toolName === "Append" ? APPENDED.exec(first) : null;
  if (appended) {
    const [, bytes = "", path = "", total = ""] = appended;
    return t("trace.result.appended", bytes, path, total) + tail;
  }
  const replaced = item.toolName === "Edit" ? REPLACED.exec(first) : null;
  if (replaced) {
    const [, count = "", at = "", path = ""] = replaced;
    const where = at.replace(/\bL(\d+)\b/g, (_l, n: string) => t("trace.result.line", n)).replace(/, /g, "、");
    return t("trace.result.replaced", count, where, path) + tail;
  }
  return text;
}

export interface DiffLine {
  kind: "add" | "del" | "same";
  text: string;
}

// Beyond this many lines on both sides the table of the longest common subsequence grows past a few
// million cells: the lines are then shown as all removed and all added.
const DIFF_CELLS = 4_000_000;

/** The lines of `before` against those of `after`, by their longest common subsequence. */
export function lineDiff(before: string, after: string): { lines: DiffLine[]; added: number; removed: number } {
  const a = before === "" ? [] : before.split("\n");
  const b = after === "" ? [] : after.split("\n");
  const lines: DiffLine[] = [];
  if (a.length * b.length > DIFF_CELLS) {
    for (const text of a) lines.push({ kind: "del", text });
    for (const text of b) lines.push({ kind: "add", text });
    return { lines, added: b.length, removed: a.length };
  }
  const width = b.length + 1;
  const table = new Uint32Array((a.length + 1) * width);
  for (let i = a.length - 1; i >= 0; i--) {
    for (let j = b.length - 1; j >= 0; j--) {
      table[i * width + j] =
        a[i] === b[j] ? (table[(i + 1) * width + j + 1] ?? 0) + 1 : Math.max(table[(i + 1) * width + j] ?? 0, table[i * width + j + 1] ?? 0);
    }
  }
  let i = 0;
  let j = 0;
  let added = 0;
  let removed = 0;
  while (i < a.length || j < b.length) {
    if (i < a.length && j < b.length && a[i] === b[j]) {
      lines.push({ kind: "same", text: a[i] as string });
      i++;
      j++;
    } else if (j < b.length && (i >= a.length || (table[i * width + j + 1] ?? 0) >= (table[(i + 1) * width + j] ?? 0))) {
      lines.push({ kind: "add", text: b[j] as string });
      added++;
      j++;
    } else {
      lines.push({ kind: "del", text: a[i] as string });
      removed++;
      i++;
    }
  }
  return { lines, added, removed };
}

/** The diff's heading in the window's language: "新增 2 行，删除 1 行", "Added 2 lines, removed 1 line". */
export function diffHeading(t: Translate, added: number, removed: number): string {
  const n = (count: number) => t(count === 1 ? "trace.diffLine" : "trace.diffLines", count);
  return t("trace.diffHeading", n(added), n(removed));
}

export type DesktopState = "not_sent" | "sent" | "partial" | "confirmed" | "suspected_noop" | "unverifiable" | "unknown";

function desktopRecord(output: string): Record<string, unknown> | null {
  let text = output.trim();
  if (text.startsWith("Tool error: ")) text = text.slice("Tool error: ".length).trim();
  if (text.startsWith("desktop_action_result:")) text = text.slice("desktop_action_result:".length).trim();
  const parse = (s: string): Record<string, unknown> | null => {
    try {
      const v: unknown = JSON.parse(s);
      return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
    } catch {
      return null;
    }
  };
  const whole = parse(text);
  if (whole) return whole;
  const at = text.indexOf("result: ");
  if (at < 0) return null;
  const rest = text.slice(at + "result: ".length);
  const open = rest.indexOf("{");
  const close = rest.lastIndexOf("}");
  return open >= 0 && close > open ? parse(rest.slice(open, close + 1)) : null;
}

// desktop_mouse reading the pointer: "position", or no action at all (any action that is no text reads as one).
// It sends nothing, so an answer without a dispatch in it leaves nothing unknown.
const readsPointer = (tool: string, params: Record<string, unknown>) =>
  tool === "desktop_mouse" && (typeof params.action !== "string" || params.action === "position");

/** What a desktop tool's call reached, from its output (and its parameters); null for a call that says
 * nothing of it. */
export function desktopState(tool: string, output: string, params: Record<string, unknown> = {}): DesktopState | null {
  if (!tool.startsWith("desktop_")) return null;
  const r = desktopRecord(output);
  const dispatch = r ? (r.status === "dispatched" ? "sent" : textOf(r.dispatch_state)) : "";
  const effect = r ? textOf(r.effect) : "";
  if (dispatch === "not_sent") return "not_sent";
  if (effect === "confirmed" || effect === "suspected_noop" || effect === "unverifiable") return effect;
  if (effect === "partial" || dispatch === "partial") return "partial";
  if (dispatch === "sent") return "sent";
  if (dispatch === "unknown") return "unknown";
  return INPUT_TOOLS.has(tool) && !readsPointer(tool, params) ? "unknown" : null;
}

const calls = (items: readonly TimelineItem[]) => items.filter((i): i is ToolCallItem => i.kind === "tool_call");

/** Where the shown part of the trace starts: with its last `shown` calls and the items between them. */
export function foldStart(items: readonly TimelineItem[], shown: number): number {
  const all = calls(items);
  if (all.length <= shown) return 0;
  const first = all[all.length - shown];
  return first ? items.indexOf(first) : 0;
}

/** The number of calls before the shown window. */
export function foldedCalls(items: readonly TimelineItem[], shown: number): number {
  return Math.max(0, calls(items).length - shown);
}

export type HeaderState = "done" | "stopped" | "failed" | "idle" | "thinking" | "output" | "tool" | "dispatch" | "running";

/** The header's state: finished (or stopped by the user, or ended by a failure), idle, or what the run is
 * doing now (with the running tool's name). */
export function headerState(
  items: readonly TimelineItem[],
  processing: boolean,
  completed: boolean,
  endedBy: "interrupt" | "error" | null = null,
): { state: HeaderState; tool?: string } {
  if (completed && !processing) return { state: endedBy === "interrupt" ? "stopped" : endedBy === "error" ? "failed" : "done" };
  if (!processing) return { state: "idle" };
  const last = items[items.length - 1];
  if (!last) return { state: "thinking" };
  if (last.kind === "thinking") return { state: "thinking" };
  if (last.kind === "text") return { state: "output" };
  if (last.kind === "task" && last.status === "running") return { state: "dispatch" };
  if (last.kind === "tool_call" && last.status === "running") {
    return last.toolName === "task_dispatch" ? { state: "dispatch" } : { state: "tool", tool: last.toolName };
  }
  return { state: "running" };
}

/** The progress bar's width in percent while a run is processing. */
export function progressPercent(
  completed: boolean,
  progress: { iteration: number; max: number } | null,
  items: readonly TimelineItem[],
): number {
  if (completed) return 100;
  if (progress && progress.max > 0) return Math.min(100, (progress.iteration / progress.max) * 100);
  return calls(items).some((c) => c.status === "success") ? 45 : 0;
}
