// The rules of the settings centre's small pages, kept apart from their views: the centre's navigation and
// focus cycle, the sessions limit, the tool-permission flags, the language choice and the scheduled-run
// history's filter and columns.
import type { OverlayId } from "../../overlayTypes";

type Fields = Record<string, unknown>;

export type CentreEntryId =
  | "models"
  | "canvas"
  | "soul"
  | "memories"
  | "skills"
  | "knowledge"
  | "mobile"
  | "browser"
  | "mcp"
  | "session-groups"
  | "workflows"
  | "schedules"
  | "external-agents"
  | "security"
  | "data-dirs"
  | "language"
  | "help"
  | "update"
  | "contributors"
  | "plugins";

/** How an entry is shown: a page of the centre's own, a page of the overlay registry embedded in the pane,
 * or a full-window page the shell opens over the centre. */
export type CentreTarget = { own: "sessions" | "schedules" | "dataDirs" | "language" } | { embed: OverlayId } | { handOver: OverlayId };

export interface CentreEntry {
  id: CentreEntryId;
  target: CentreTarget;
}

export const CENTRE_GROUPS: ReadonlyArray<{ group: string; entries: readonly CentreEntry[] }> = [
  {
    group: "quick",
    entries: [
      { id: "models", target: { handOver: "models" } },
      { id: "canvas", target: { handOver: "canvas" } },
    ],
  },
  {
    group: "ai",
    entries: [
      { id: "soul", target: { embed: "soul" } },
      { id: "memories", target: { embed: "memories" } },
      { id: "skills", target: { embed: "skills" } },
      { id: "knowledge", target: { embed: "knowledge" } },
    ],
  },
  {
    group: "connect",
    entries: [
      { id: "mobile", target: { embed: "mobile" } },
      { id: "browser", target: { embed: "browser" } },
      { id: "mcp", target: { embed: "mcp" } },
    ],
  },
  {
    group: "bench",
    entries: [
      { id: "session-groups", target: { own: "sessions" } },
      { id: "workflows", target: { embed: "workflows" } },
      { id: "schedules", target: { own: "schedules" } },
      { id: "external-agents", target: { embed: "externalAgents" } },
      { id: "security", target: { embed: "security" } },
      { id: "data-dirs", target: { own: "dataDirs" } },
    ],
  },
  {
    group: "system",
    entries: [
      { id: "language", target: { own: "language" } },
      { id: "help", target: { embed: "help" } },
      { id: "update", target: { embed: "update" } },
      { id: "contributors", target: { embed: "contributors" } },
      { id: "plugins", target: { embed: "github" } },
    ],
  },
];

export const FIRST_ENTRY: CentreEntryId = "soul";

export function centreEntry(id: CentreEntryId): CentreEntry {
  for (const g of CENTRE_GROUPS) for (const e of g.entries) if (e.id === id) return e;
  return { id: FIRST_ENTRY, target: { embed: "soul" } };
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function hidden(el: HTMLElement): boolean {
  if (el.hidden || el.closest("[hidden]")) return true;
  for (let node: HTMLElement | null = el; node; node = node.parentElement) {
    const style = node.ownerDocument.defaultView?.getComputedStyle(node);
    if (style && (style.display === "none" || style.visibility === "hidden")) return true;
  }
  return false;
}

/** The elements Tab may reach inside the dialog, in document order. */
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => !(el as HTMLButtonElement).disabled && !hidden(el));
}

/** Where Tab (or Shift+Tab) goes from the focused element: the next (previous) focusable one, wrapping at
 * both ends; from outside the dialog, its first (last) one. Null when nothing in it takes focus. */
export function nextFocus(items: readonly HTMLElement[], current: Element | null, backwards: boolean): HTMLElement | null {
  if (items.length === 0) return null;
  const at = current ? items.indexOf(current as HTMLElement) : -1;
  if (at < 0) return backwards ? (items[items.length - 1] as HTMLElement) : (items[0] as HTMLElement);
  const next = backwards ? (at - 1 + items.length) % items.length : (at + 1) % items.length;
  return items[next] as HTMLElement;
}

// Sessions page.

export const DEFAULT_GROUP_LIMIT = 6;

/** The stored limit as the page shows it: a finite number of at least 1, rounded down; anything else is 6. */
export function readGroupLimit(answer: unknown): number {
  const raw = answer && typeof answer === "object" ? (answer as Fields).collapsed_limit : undefined;
  if (typeof raw !== "number" || !Number.isFinite(raw) || raw < 1) return DEFAULT_GROUP_LIMIT;
  return Math.floor(raw);
}

/** The typed limit when it may be saved: a whole number of at least 1. */
export function parseGroupLimit(typed: string): number | null {
  const t = typed.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) && n >= 1 ? n : null;
}

/** What the page keeps after a save: the command's answer when it is a number of at least 1, else what was sent. */
export function savedGroupLimit(answer: unknown, sent: number): number {
  return typeof answer === "number" && Number.isFinite(answer) && answer >= 1 ? Math.floor(answer) : sent;
}

// Security page.

export interface ToolPermissions {
  file_access: boolean;
  web_search: boolean;
  system_automation: boolean;
}

export const DEFAULT_PERMISSIONS: ToolPermissions = { file_access: true, web_search: true, system_automation: false };

const CAMEL: Record<keyof ToolPermissions, string> = {
  file_access: "fileAccess",
  web_search: "webSearch",
  system_automation: "systemAutomation",
};

/** The stored flags from the command's JSON text: each under its snake_case or camelCase name, a missing or
 * unreadable one at its default. */
export function readPermissions(answer: unknown): ToolPermissions {
  let value: unknown = answer;
  if (typeof answer === "string") {
    try {
      value = JSON.parse(answer);
    } catch {
      return { ...DEFAULT_PERMISSIONS };
    }
  }
  const out = { ...DEFAULT_PERMISSIONS };
  if (!value || typeof value !== "object") return out;
  const v = value as Fields;
  for (const key of Object.keys(out) as Array<keyof ToolPermissions>) {
    const flag = typeof v[key] === "boolean" ? v[key] : v[CAMEL[key]];
    if (typeof flag === "boolean") out[key] = flag;
  }
  return out;
}

export function permissionArgs(p: ToolPermissions): { fileAccess: boolean; webSearch: boolean; systemAutomation: boolean } {
  return { fileAccess: p.file_access, webSearch: p.web_search, systemAutomation: p.system_automation };
}

// Language page.

export { languageOf } from "../../lib/lookup";

// Scheduled-run history.

export const HISTORY_PAGE_SIZE = 50;
export const HISTORY_STATUSES = ["success", "error", "running", "cancelled", "paused"] as const;

export interface HistoryFilterForm {
  workflowId: string;
  status: string;
  /** Dates as the date fields give them: YYYY-MM-DD or empty. */
  from: string;
  to: string;
}

export interface HistoryFilter {
  workflow_id?: string;
  status?: string;
  from?: string;
  to?: string;
  page: number;
  page_size: number;
}

function localDate(day: string, endOfDay: boolean): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day.trim());
  if (!m) return null;
  const d = endOfDay
    ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 23, 59, 59, 999)
    : new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 0, 0, 0, 0);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** The filter the history commands take: each field only when set, the dates as local midnight and the last
 * millisecond of the end day. */
export function historyFilter(form: HistoryFilterForm, page: number): HistoryFilter {
  const out: HistoryFilter = { page, page_size: HISTORY_PAGE_SIZE };
  if (form.workflowId) out.workflow_id = form.workflowId;
  if (form.status) out.status = form.status;
  const from = form.from ? localDate(form.from, false) : null;
  const to = form.to ? localDate(form.to, true) : null;
  if (from) out.from = from.toISOString();
  if (to) out.to = to.toISOString();
  return out;
}

function timeOf(v: unknown): number {
  if (typeof v === "number") return v;
  if (typeof v !== "string" || v === "") return Number.NaN;
  return new Date(v).getTime();
}

/** "运行中" without an end; below a second the whole milliseconds; else seconds with one decimal; "-" when
 * the difference is negative or unreadable. */
export function runDuration(startedAt: unknown, finishedAt: unknown, t: (key: string) => string): string {
  if (finishedAt === null || finishedAt === undefined || finishedAt === "") return t("scheduleHistory.running");
  const ms = timeOf(finishedAt) - timeOf(startedAt);
  if (!Number.isFinite(ms) || ms < 0) return "-";
  if (ms < 1000) return `${Math.floor(ms)} ms`;
  return `${(ms / 1000).toFixed(1)} s`;
}

const STATUS_KEYS: Record<string, string> = {
  running: "scheduleHistory.running",
  success: "scheduleHistory.success",
  cancelled: "scheduleHistory.cancelled",
  paused: "scheduleHistory.paused",
  error: "scheduleHistory.failed",
};

/** The status column: the text statuses by name, anything that is not a text (an error record) failed. */
export function runStatus(status: unknown, t: (key: string) => string): string {
  if (typeof status !== "string") return t("scheduleHistory.failed");
  const key = STATUS_KEYS[status.toLowerCase()];
  return key ? t(key) : status;
}

/** The result column: the error, else the last step's output summary, else "执行完成" for a success, else "-". */
export function runResult(run: { error?: unknown; steps?: unknown; status?: unknown }, t: (key: string) => string): string {
  if (typeof run.error === "string" && run.error !== "") return run.error;
  const steps = Array.isArray(run.steps) ? run.steps : [];
  for (let i = steps.length - 1; i >= 0; i--) {
    const s = steps[i] as Fields | null;
    const summary = s && typeof s === "object" ? s.output_summary : undefined;
    if (typeof summary === "string" && summary !== "") return summary;
  }
  if (typeof run.status === "string" && run.status.toLowerCase() === "success") return t("scheduleHistory.done");
  return "-";
}

export function pageCount(total: number): number {
  return Math.max(1, Math.ceil(total / HISTORY_PAGE_SIZE));
}
