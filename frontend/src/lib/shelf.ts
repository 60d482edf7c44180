// The session shelf as the session rail reads it: the answer of `list_shelf_sessions` made safe, the
// conversations grouped by project folder, and the signature that tells whether an answer changed anything.

export type ShelfMode = "leader" | "workflow" | "custom";

export interface ShelfItem {
  id: string;
  title: string;
  preview: string;
  is_active: boolean;
  updated_at: number;
  created_at: number;
  project_path: string;
  mode: ShelfMode | "";
  draft: boolean;
}

export interface ShelfProject {
  path: string;
  name: string;
  is_current: boolean;
  auto: boolean;
}

export interface Shelf {
  items: ShelfItem[];
  can_switch: boolean;
  collapsed_limit: number;
  group_order: "recent" | "bookmark";
  sort_key: "created" | "updated";
  pinned: string[];
  projects: ShelfProject[];
  archived: ShelfProject[];
}

type Obj = Record<string, unknown>;

function isObj(v: unknown): v is Obj {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
const str = (v: unknown) => (typeof v === "string" ? v : "");
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
// The shelf's times are milliseconds since the epoch; a time in seconds (older records) is taken as such.
const millis = (v: unknown) => {
  const n = num(v);
  return n > 0 && n < 1e11 ? n * 1000 : n;
};

/** Trimmed, trailing slashes and backslashes removed. */
export function normPath(path: string): string {
  return path.trim().replace(/[/\\]+$/, "");
}

/** The folder's own name: its path's last segment. */
export function lastSegment(path: string): string {
  const parts = normPath(path).split(/[/\\]/);
  return parts[parts.length - 1] || path;
}

function project(v: Obj): ShelfProject {
  const path = str(v.path);
  return { path, name: str(v.name), is_current: v.is_current === true, auto: v.auto === true };
}

export function pinsOf(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  const out: string[] = [];
  for (const id of v) {
    const t = typeof id === "string" ? id.trim() : "";
    if (t && !out.includes(t)) out.push(t);
  }
  return out;
}

export function readShelf(answer: unknown): Shelf | null {
  if (!isObj(answer)) return null;
  const limit = typeof answer.collapsed_limit === "number" && answer.collapsed_limit >= 1 ? Math.floor(answer.collapsed_limit) : 6;
  const prefs = isObj(answer.sort_prefs) ? answer.sort_prefs : {};
  const mode = (m: unknown): ShelfMode | "" => (m === "leader" || m === "workflow" || m === "custom" ? m : "");
  return {
    items: (Array.isArray(answer.items) ? answer.items : []).filter(isObj).map((i) => ({
      id: str(i.id),
      title: str(i.title),
      preview: str(i.preview),
      is_active: i.is_active === true,
      updated_at: millis(i.updated_at),
      created_at: millis(i.created_at),
      project_path: str(i.project_path),
      mode: mode(i.mode),
      draft: i.draft === true,
    })),
    can_switch: answer.can_switch !== false,
    collapsed_limit: limit,
    group_order: prefs.group_order === "recent" ? "recent" : "bookmark",
    sort_key: prefs.sort_key === "created" ? "created" : "updated",
    pinned: pinsOf(answer.pinned_sessions),
    projects: (Array.isArray(answer.projects) ? answer.projects : []).filter(isObj).map(project),
    archived: (Array.isArray(answer.archived_projects) ? answer.archived_projects : []).filter(isObj).map(project),
  };
}

/** Changes in these decide whether the rail replaces its lists. */
export function signatureOf(shelf: Shelf): string {
  return JSON.stringify([
    shelf.items.map((i) => [i.id, i.is_active, i.title, i.preview, Math.floor(i.updated_at / 60000), i.project_path]),
    shelf.projects.map((p) => [p.path, p.name, p.is_current, p.auto]),
    shelf.archived.map((p) => [p.path, p.name]),
  ]);
}

export interface Group {
  key: string;
  path: string | null;
  name: string;
  isCurrent: boolean;
  auto: boolean;
  sessions: ShelfItem[];
  pinnedCount: number;
}

function samePath(a: string, b: string): "exact" | "case" | null {
  const x = normPath(a);
  const y = normPath(b);
  if (x === y) return "exact";
  return x.toLowerCase() === y.toLowerCase() ? "case" : null;
}

function archivedPath(shelf: Shelf, path: string): boolean {
  return shelf.archived.some((a) => samePath(a.path, path) !== null);
}

export function groupsOf(shelf: Shelf, pinned: readonly string[] = shelf.pinned): Group[] {
  const groups: Group[] = [];
  for (const p of shelf.projects) {
    const key = normPath(p.path);
    if (!key || archivedPath(shelf, p.path)) continue;
    if (groups.some((g) => g.key === key || g.key.toLowerCase() === key.toLowerCase())) continue;
    groups.push({ key, path: p.path, name: p.name || lastSegment(p.path), isCurrent: p.is_current, auto: p.auto, sessions: [], pinnedCount: 0 });
  }
  const loose: Group = { key: "", path: null, name: "", isCurrent: false, auto: false, sessions: [], pinnedCount: 0 };
  for (const item of shelf.items) {
    if (item.project_path && archivedPath(shelf, item.project_path)) continue;
    const group = item.project_path
      ? (groups.find((g) => samePath(g.key, item.project_path) === "exact") ?? groups.find((g) => samePath(g.key, item.project_path) === "case"))
      : undefined;
    (group ?? loose).sessions.push(item);
  }
  const time = (i: ShelfItem) => (shelf.sort_key === "created" ? i.created_at || i.updated_at : i.updated_at);
  const order = (list: ShelfItem[]) => {
    // Array.prototype.sort is stable: ties keep the answer's order.
    const sorted = list.slice().sort((a, b) => (shelf.sort_key === "created" ? time(a) - time(b) : time(b) - time(a)));
    const pins = pinned.map((id) => sorted.find((s) => s.id === id)).filter((s): s is ShelfItem => !!s);
    return { sessions: [...pins, ...sorted.filter((s) => !pinned.includes(s.id))], pinnedCount: pins.length };
  };
  const all = [...groups, ...(loose.sessions.length ? [loose] : [])].map((g) => ({ ...g, ...order(g.sessions) }));
  let named = all.filter((g) => g.key !== "");
  if (shelf.group_order === "recent") {
    const newest = (g: Group) => (g.sessions.length ? Math.max(...g.sessions.map((s) => s.updated_at)) : -Infinity);
    named = named.slice().sort((a, b) => {
      const x = newest(a);
      const y = newest(b);
      if (x === y) return 0;
      return y - x;
    });
  }
  return [...named, ...all.filter((g) => g.key === "")];
}

/** The rows a group shows: its pinned conversations plus the first `limit` others, unless expanded. */
export function visibleRows(group: Group, limit: number, expanded: boolean): { rows: ShelfItem[]; hidden: number } {
  if (expanded) return { rows: group.sessions, hidden: 0 };
  const shown = group.pinnedCount + limit;
  return { rows: group.sessions.slice(0, shown), hidden: Math.max(0, group.sessions.length - shown) };
}

type T = (key: string, ...args: Array<string | number>) => string;

export function shelfAge(t: T, updatedMs: number, nowMs: number): string {
  const diff = Math.max(0, Math.floor((nowMs - updatedMs) / 1000));
  if (diff < 60) return t("sessionRail.age.justNow");
  if (diff < 3600) return t("sessionRail.age.minutes", Math.floor(diff / 60));
  if (diff < 86400) return t("sessionRail.age.hours", Math.floor(diff / 3600));
  return t("sessionRail.age.days", Math.floor(diff / 86400));
}

export type Tone = "info" | "warning" | "error";

const CODES: Record<string, Tone> = {
  busy: "info",
  append_pending: "info",
  mode_mismatch: "warning",
  not_found: "error",
  archiveFailGeneric: "error",
  restoreFailGeneric: "error",
  sortPrefsFailGeneric: "error",
  pinFailGeneric: "error",
  newChatSwitchFail: "error",
  browseDirFail: "error",
  no_project_dir: "error",
  invalid_title: "error",
};

/** The code a refusal carries: the error text itself, or a code word inside it. */
export function codeOf(error: unknown): string {
  const raw = error instanceof Error ? error.message : String(error ?? "");
  const body = raw.includes("failed:") ? raw.slice(raw.lastIndexOf("failed:") + 7).trim() : raw.trim();
  const found = Object.keys(CODES).find((c) => body === c || new RegExp(`\\b${c}\\b`).test(body));
  return found ?? body;
}

/** A notice for a code: the known codes' texts with their tones, any other text as it is. */
export function noticeOf(t: T, code: string): { text: string; tone: Tone } {
  const tone = CODES[code];
  if (tone) return { text: t(`sessionRail.code.${code}`), tone };
  return { text: code, tone: "error" };
}
