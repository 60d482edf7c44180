// What the workflow pages compute from the native records: list entries from `wf_list`, declared inputs
// and their validation, input presets, the loop summary of the run dialog, and the schedule form read from
// and written to a cron line.

import { numberOfText, parseLossless, stringifyLossless } from "../../lib/losslessJson";

export type WorkflowStatus = "draft" | "active" | "archived";

export type JsonObject = Record<string, unknown>;

export interface WorkflowEntry {
  id: string;
  title: string;
  description: string;
  steps: JsonObject[];
  tags: string[];
  created_at: number; // seconds; 0 when the record has none
  updated_at: number;
  run_count: number;
  status: WorkflowStatus;
  schedule: JsonObject | null;
  /** Whether the scheduler holds the schedule: the workflow's own copy stays when a start cannot set it
   * again (its inputs no longer fit, or a step now waits for a person), and then nothing fires. */
  scheduleBound: boolean;
  run_history: JsonObject[];
  timeout_secs: number | null;
  dry_run: boolean;
  doc: unknown;
  inputs: InputDecl[];
}

export type InputType = "string" | "number" | "boolean" | "json" | "path" | "enum";

export interface InputDecl {
  name: string;
  type: InputType;
  required: boolean;
  sensitive: boolean;
  default: unknown;
  options: string[];
  description: string;
}

export function isObject(v: unknown): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function seconds(v: unknown): number {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v === "string" && v.trim()) {
    const ms = Date.parse(v);
    if (!Number.isNaN(ms)) return Math.floor(ms / 1000);
  }
  return 0;
}

export function statusOf(raw: unknown): WorkflowStatus {
  if (raw === "Ready" || raw === "Running") return "active";
  if (raw === "Completed" || raw === "Error") return "archived";
  return "draft";
}

const INPUT_TYPES: readonly InputType[] = ["string", "number", "boolean", "json", "path", "enum"];

export function inputsOf(raw: unknown): InputDecl[] {
  if (!Array.isArray(raw)) return [];
  const out: InputDecl[] = [];
  for (const item of raw) {
    if (!isObject(item) || typeof item.name !== "string" || !item.name) continue;
    const type = INPUT_TYPES.includes(item.type as InputType) ? (item.type as InputType) : "string";
    out.push({
      name: item.name,
      type,
      required: item.required === true,
      sensitive: item.sensitive === true,
      default: item.default ?? null,
      options: Array.isArray(item.options) ? item.options.filter((o): o is string => typeof o === "string") : [],
      description: text(item.description),
    });
  }
  return out;
}

export function toEntry(raw: JsonObject, scheduleBound = false): WorkflowEntry {
  const history = Array.isArray(raw.run_history) ? raw.run_history.filter(isObject) : [];
  return {
    id: text(raw.id),
    title: text(raw.name),
    description: typeof raw.doc === "string" ? raw.doc : text(raw.description),
    steps: Array.isArray(raw.steps) ? raw.steps.filter(isObject) : [],
    tags: Array.isArray(raw.tags) ? raw.tags.filter((t): t is string => typeof t === "string") : [],
    created_at: seconds(raw.created_at),
    updated_at: seconds(raw.updated_at),
    run_count: history.length,
    status: statusOf(raw.status),
    schedule: isObject(raw.schedule) ? raw.schedule : null,
    scheduleBound,
    run_history: history,
    timeout_secs: typeof raw.timeout_secs === "number" ? raw.timeout_secs : null,
    dry_run: raw.dry_run === true,
    doc: raw.doc ?? null,
    inputs: inputsOf(raw.inputs),
  };
}

/** Whether the next run (without starting afresh) resumes the newest run after its failure, as the engine
 * decides it: that run failed and completed some step. A run that went to its end with steps its policy
 * skipped ({"Error": "some steps skipped"}, no "error") did not fail, and one that completed nothing has
 * nothing to resume: both start over from the first step with the inputs given now. */
export function resumesFailedRun(entry: WorkflowEntry): boolean {
  const last = entry.run_history[0];
  const status = last?.status;
  if (!last || !isObject(status) || !("Error" in status)) return false;
  if (last.error === undefined && status.Error === "some steps skipped") return false;
  const steps = Array.isArray(last.steps) ? last.steps : [];
  return steps.some((s) => isObject(s) && (s.status === "Success" || s.status === "Skipped"));
}

export function entriesOf(answer: unknown): WorkflowEntry[] {
  const list = isObject(answer) && Array.isArray(answer.workflows) ? answer.workflows : [];
  const bound = new Set(isObject(answer) && Array.isArray(answer.scheduled) ? answer.scheduled : []);
  return list.filter(isObject).map((raw) => toEntry(raw, bound.has(raw.id)));
}

/** What the list's schedule badge says: on only for a schedule the scheduler holds and that is enabled. */
export function scheduleOn(entry: WorkflowEntry): boolean {
  return entry.scheduleBound && entry.schedule !== null && entry.schedule.enabled !== false;
}

export function rawWorkflowOf(answer: unknown, id: string): JsonObject | null {
  const list = isObject(answer) && Array.isArray(answer.workflows) ? answer.workflows : [];
  return (list.find((w) => isObject(w) && w.id === id) as JsonObject | undefined) ?? null;
}

export function filterEntries(entries: readonly WorkflowEntry[], query: string): WorkflowEntry[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...entries];
  return entries.filter(
    (e) =>
      e.title.toLowerCase().includes(q) || e.description.toLowerCase().includes(q) || e.tags.some((t) => t.toLowerCase().includes(q)),
  );
}

type T = (key: string, ...args: Array<string | number>) => string;

/** Just now, minutes, hours, else the date; nothing for a workflow whose record has no time (0), which a
 * definition written by hand and loaded at start-up carries: it has no age to show. */
export function ageText(t: T, updatedSecs: number, nowMs: number): string {
  if (updatedSecs <= 0) return "";
  const diff = Math.max(0, Math.floor(nowMs / 1000) - updatedSecs);
  if (diff < 60) return t("workflow.age.justNow");
  if (diff < 3600) return t("workflow.age.minutes", Math.floor(diff / 60));
  if (diff < 86400) return t("workflow.age.hours", Math.floor(diff / 3600));
  return new Date(updatedSecs * 1000).toLocaleDateString();
}

// ---- steps ------------------------------------------------------------------------------------------------

export type StepKind =
  | "tool" | "seq" | "loop" | "if" | "call" | "wait" | "chat" | "script" | "assert" | "mcp" | "sleep" | "break" | "continue";

const KIND_KEYS: readonly StepKind[] = ["seq", "loop", "if", "call", "wait", "chat", "script", "assert", "mcp", "sleep", "break", "continue", "tool"];

/** The kind of a raw step: the key of its action object (`do`). */
export function stepKind(step: JsonObject): StepKind | "unknown" {
  const action = step.do;
  if (typeof action === "string") return action === "break" || action === "continue" ? action : "unknown";
  if (!isObject(action)) return "unknown";
  return KIND_KEYS.find((k) => k in action) ?? "unknown";
}

export const KIND_LABEL: Record<StepKind, string> = {
  tool: "Tool", seq: "Seq", loop: "Loop", if: "If", call: "Call", wait: "Wait", chat: "Chat", script: "Script",
  assert: "Assert", mcp: "MCP", sleep: "Sleep", break: "Break", continue: "Continue",
};

/** The nested steps a container shows in the run dialog. */
export function childSteps(step: JsonObject): JsonObject[] {
  const action = isObject(step.do) ? step.do : null;
  if (!action) return [];
  const list = (v: unknown) => (Array.isArray(v) ? v.filter(isObject) : []);
  if (Array.isArray(action.seq)) return list(action.seq);
  if (isObject(action.loop)) return list(action.loop.do);
  if (isObject(action.if)) return [...list(action.if.then), ...list(action.if.else)];
  if ("wait" in action) return list(action.auto);
  return [];
}

/** "重复 n 次", "遍历 item", "循环直到条件满足", "最多 n 次", or nothing for a step that is not a loop. The
 * form is the one the run takes: a list before a count, a count before a stop condition. */
export function loopSummary(t: T, step: JsonObject): string {
  const action = isObject(step.do) ? step.do : null;
  const loop = action && isObject(action.loop) ? action.loop : null;
  if (!loop) return "";
  if (isObject(loop.for_each)) return t("workflow.loop.each", text(loop.for_each.as) || "item");
  if (typeof loop.repeat === "number") return t("workflow.loop.repeat", loop.repeat);
  if (loop.until !== undefined && loop.until !== null) return t("workflow.loop.until");
  if (typeof loop.max === "number") return t("workflow.loop.max", loop.max);
  return "";
}

// ---- inputs -----------------------------------------------------------------------------------------------

export type FieldValue = string | boolean;

/** A field's starting value: booleans false when no default, other defaults as text, objects and every
 * default of a json input as JSON (so a json input's default is sent as the value it is, a string too). */
export function defaultValue(d: InputDecl): FieldValue {
  if (d.type === "boolean") return d.default === true;
  if (d.default === null || d.default === undefined) return "";
  if (d.type === "json" || typeof d.default === "object") return stringifyLossless(d.default, 2);
  return String(d.default);
}

export type FieldCheck = { ok: true; set: false } | { ok: true; set: true; value: unknown } | { ok: false; error: string };

export function checkField(t: T, d: InputDecl, value: FieldValue): FieldCheck {
  if (d.type === "boolean") return { ok: true, set: true, value: value === true };
  const raw = typeof value === "string" ? value : String(value);
  if (!raw.trim()) return d.required ? { ok: false, error: t("workflow.input.requiredMissing") } : { ok: true, set: false };
  if (d.type === "number") {
    const n = numberOfText(raw);
    return n !== null ? { ok: true, set: true, value: n } : { ok: false, error: t("workflow.input.badNumber") };
  }
  if (d.type === "json") {
    try {
      return { ok: true, set: true, value: parseLossless(raw) };
    } catch {
      return { ok: false, error: t("workflow.input.badJson") };
    }
  }
  if (d.type === "enum") {
    if (!d.options.includes(raw)) return { ok: false, error: t("workflow.input.notInOptions", d.options.join(", ")) };
    return { ok: true, set: true, value: raw };
  }
  return { ok: true, set: true, value: raw };
}

/** The payload of a run: only the inputs that are set; null while some field has an error. */
export function runPayload(t: T, decls: readonly InputDecl[], values: Record<string, FieldValue>): Record<string, unknown> | null {
  const out: Record<string, unknown> = {};
  for (const d of decls) {
    const c = checkField(t, d, values[d.name] ?? defaultValue(d));
    if (!c.ok) return null;
    if (c.set) out[d.name] = c.value;
  }
  return out;
}

// ---- presets ----------------------------------------------------------------------------------------------

export const PRESET_PREFIX = "velkor:workflow-input-presets:v1:";

export interface Preset {
  name: string;
  fields: Record<string, { type: InputType; value: FieldValue }>;
}

/** The stored presets, without the entries that have a blank or repeated name or no fields. */
export function parsePresets(raw: string | null): Preset[] {
  if (!raw) return [];
  const list: unknown = JSON.parse(raw);
  if (!Array.isArray(list)) return [];
  const seen = new Set<string>();
  const out: Preset[] = [];
  for (const p of list) {
    if (!isObject(p) || typeof p.name !== "string" || !p.name.trim() || seen.has(p.name) || !isObject(p.fields)) continue;
    const fields: Preset["fields"] = {};
    for (const [k, v] of Object.entries(p.fields)) {
      if (isObject(v) && INPUT_TYPES.includes(v.type as InputType) && (typeof v.value === "string" || typeof v.value === "boolean")) {
        fields[k] = { type: v.type as InputType, value: v.value };
      }
    }
    if (Object.keys(fields).length === 0) continue;
    seen.add(p.name);
    out.push({ name: p.name, fields });
  }
  return out;
}

/** A preset's value for each non-sensitive field whose stored type matches its declaration; other fields
 * return to their defaults. */
export function applyPreset(decls: readonly InputDecl[], preset: Preset): Record<string, FieldValue> {
  const out: Record<string, FieldValue> = {};
  for (const d of decls) {
    const stored = d.sensitive ? undefined : preset.fields[d.name];
    const fits = stored && stored.type === d.type && (d.type === "boolean" ? typeof stored.value === "boolean" : typeof stored.value === "string");
    out[d.name] = fits ? stored.value : defaultValue(d);
  }
  return out;
}

/** The preset of the current values; sensitive inputs are never stored. */
export function presetOf(name: string, decls: readonly InputDecl[], values: Record<string, FieldValue>): Preset {
  const fields: Preset["fields"] = {};
  for (const d of decls) {
    if (d.sensitive) continue;
    fields[d.name] = { type: d.type, value: values[d.name] ?? defaultValue(d) };
  }
  return { name, fields };
}

// ---- schedule form ----------------------------------------------------------------------------------------

export type ScheduleMode = "minutes" | "hourly" | "daily" | "weekdays" | "weekly" | "monthly" | "custom";

export interface ScheduleForm {
  mode: ScheduleMode;
  interval: number;
  hour: number;
  minute: number;
  weekday: number;
  monthDay: number;
  custom: string;
  /** The step of a stored cron line "*\/N * * * *" the form opened in minutes mode: while the interval is
   * still N it saves as that line, firing on the clock's minutes, not as an interval from the save. */
  cronStep?: number;
}

export const DEFAULT_FORM: ScheduleForm = { mode: "daily", interval: 5, hour: 9, minute: 0, weekday: 1, monthDay: 1, custom: "0 9 * * *" };

const MINUTE_STEPS = [5, 10, 15, 30];

/** The form a stored schedule opens in. Day of week is the standard one: 0 and 7 are Sunday, 1 Monday. */
export function formOf(config: { cron?: unknown; interval_minutes?: unknown }): ScheduleForm {
  const cron = typeof config.cron === "string" ? config.cron.trim() : "";
  const base: ScheduleForm = { ...DEFAULT_FORM, custom: cron || DEFAULT_FORM.custom };
  if (typeof config.interval_minutes === "number" && Number.isInteger(config.interval_minutes) && config.interval_minutes > 0) {
    return { ...base, mode: "minutes", interval: config.interval_minutes };
  }
  const f = cron.split(/\s+/);
  if (f.length !== 5) return { ...base, mode: "custom" };
  const [m, h, dom, mon, dow] = f as [string, string, string, string, string];
  const minute = /^\d{1,2}$/.test(m) ? Number(m) : -1;
  const hour = /^\d{1,2}$/.test(h) ? Number(h) : -1;
  const stepMatch = /^\*\/(\d+)$/.exec(m);
  if (stepMatch && h === "*" && dom === "*" && mon === "*" && dow === "*" && MINUTE_STEPS.includes(Number(stepMatch[1]))) {
    return { ...base, mode: "minutes", interval: Number(stepMatch[1]), cronStep: Number(stepMatch[1]) };
  }
  if (minute < 0 || minute > 59 || mon !== "*") return { ...base, mode: "custom" };
  if (h === "*" && dom === "*" && dow === "*") return { ...base, mode: "hourly", minute };
  if (hour < 0 || hour > 23) return { ...base, mode: "custom" };
  const at = { ...base, minute, hour };
  if (dom === "*" && dow === "*") return { ...at, mode: "daily" };
  if (dom === "*" && dow === "1-5") return { ...at, mode: "weekdays" };
  if (dom === "*" && /^[0-7]$/.test(dow)) return { ...at, mode: "weekly", weekday: Number(dow) % 7 };
  if (dow === "*" && /^\d{1,2}$/.test(dom) && Number(dom) >= 1 && Number(dom) <= 28) return { ...at, mode: "monthly", monthDay: Number(dom) };
  return { ...base, mode: "custom" };
}

function clamp(n: number, lo: number, hi: number): number {
  const v = Number.isFinite(n) ? Math.trunc(n) : lo;
  return Math.min(hi, Math.max(lo, v));
}

/** The cron line of a form (minute 0-59, hour 0-23, weekday 0-6 with 0 Sunday, day 1-28). */
export function cronOf(form: ScheduleForm): string {
  const m = clamp(form.minute, 0, 59);
  const h = clamp(form.hour, 0, 23);
  switch (form.mode) {
    case "minutes":
      return `*/${clamp(form.interval, 1, 60)} * * * *`;
    case "hourly":
      return `${m} * * * *`;
    case "daily":
      return `${m} ${h} * * *`;
    case "weekdays":
      return `${m} ${h} * * 1-5`;
    case "weekly":
      return `${m} ${h} * * ${clamp(form.weekday, 0, 6)}`;
    case "monthly":
      return `${m} ${h} ${clamp(form.monthDay, 1, 28)} * *`;
    case "custom":
      return form.custom.trim();
  }
}

/** The interval's error in minutes mode (an integer 1-1440), else nothing. */
export function intervalError(t: T, form: ScheduleForm): string | null {
  if (form.mode !== "minutes") return null;
  return Number.isInteger(form.interval) && form.interval >= 1 && form.interval <= 1440 ? null : t("schedule.intervalRange");
}

export interface ScheduleConfig {
  cron: string;
  timezone: string;
  enabled: boolean;
  label?: string;
  interval_minutes?: number;
}

export function configOf(form: ScheduleForm, timezone: string, enabled: boolean, label: string): ScheduleConfig {
  const config: ScheduleConfig = { cron: cronOf(form), timezone: timezone.trim(), enabled };
  if (label.trim()) config.label = label.trim();
  if (form.mode === "minutes" && form.interval !== form.cronStep) config.interval_minutes = form.interval;
  return config;
}

export function systemTimezone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "Asia/Shanghai";
  } catch {
    return "Asia/Shanghai";
  }
}

/** Told on the window when a page saved a workflow, so lists shown elsewhere read it again. */
export const WORKFLOWS_CHANGED_EVENT = "velkor:workflows-changed";

export function announceWorkflowsChanged(): void {
  window.dispatchEvent(new CustomEvent(WORKFLOWS_CHANGED_EVENT));
}

const LIST_STATUSES = new Set(["schedule_set", "schedule_removed"]);

/** Whether a `workflow-event` changes what the list shows of a workflow: a run that started (its steps as
 * saved) or ended (its record in the run history), or a schedule set or removed from anywhere (the model's
 * schedule_cron included; the change names no workflow). */
export function changesTheList(payload: unknown): boolean {
  if (typeof payload !== "object" || payload === null) return false;
  const p = payload as Record<string, unknown>;
  const e = typeof p.event === "string" ? p : isObject(p.payload) ? p.payload : null;
  if (e === null) return false;
  if (e.event === "status_change") return typeof e.status === "string" && LIST_STATUSES.has(e.status);
  return e.event === "run_started" || e.event === "run_completed";
}
