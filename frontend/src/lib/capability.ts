// The rules of the capability pages (skills, agents, tools, memories, knowledge, browser) that do not
// depend on React: filters, the tool allowlist, form checks, file names and the figures the pages show.
import { backendErrorMessage, commandFailureText } from "../bridge";

import type { Skill } from "../generated/commands.gen";

// ---- reading answers ----

export type Rec = Record<string, unknown>;

export function isRec(v: unknown): v is Rec {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function str(v: unknown): string {
  return typeof v === "string" ? v : "";
}

export function num(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

export function strList(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

/** The records of an answer that is a list, or an object holding the list under `key`. */
export function recordsOf(answer: unknown, key: string): Rec[] {
  const list = Array.isArray(answer) ? answer : isRec(answer) && Array.isArray(answer[key]) ? answer[key] : [];
  return (list as unknown[]).filter(isRec);
}

export function errorText(e: unknown): string {
  // The bridge prefixes the command name; the user reads the native text.
  return backendErrorMessage(commandFailureText(e));
}

// ---- skills ----

/** A listed skill, as `skill_list` answers it. */
export type { Skill };

/** The community skills matching the search (display name, name, description, keywords; any case). */
export function filterSkills(skills: Skill[], query: string): Skill[] {
  const q = query.trim().toLowerCase();
  const listed = skills.filter((s) => !s.builtin);
  if (!q) return listed;
  return listed.filter((s) => [s.display_name, s.name, s.description, ...s.keywords].some((f) => f.toLowerCase().includes(q)));
}

// ---- custom agents: the grouped tool allowlist ----

export const TOOL_GROUPS = ["file", "browser", "desktop", "memory", "web", "system", "video", "skill", "workflow", "process"] as const;
export const BASIC_GROUP = "basic";

/** Tools grouped by the part of the name before the first underscore (known groups in their order), the rest
 * in a last group. Empty groups are left out. */
export function groupTools(names: string[]): { group: string; tools: string[] }[] {
  const groups = new Map<string, string[]>();
  for (const g of [...TOOL_GROUPS, BASIC_GROUP]) groups.set(g, []);
  for (const name of names) {
    const head = name.includes("_") ? name.slice(0, name.indexOf("_")) : "";
    const group = (TOOL_GROUPS as readonly string[]).includes(head) ? head : BASIC_GROUP;
    groups.get(group)!.push(name);
  }
  return [...groups].filter(([, tools]) => tools.length > 0).map(([group, tools]) => ({ group, tools }));
}

/** What a card stores for the checked tools: nothing (every tool) when all are checked, else the checked
 * list in the catalogue's order, empty when none is checked (no tool at all). */
export function storedTools(checked: ReadonlySet<string>, all: string[]): string[] | undefined {
  if (all.length > 0 && all.every((t) => checked.has(t))) return undefined;
  return all.filter((t) => checked.has(t));
}

/** The tools shown checked for a stored card: every tool when the card names no list. */
export function checkedTools(stored: string[] | undefined, all: string[]): Set<string> {
  return new Set(stored === undefined ? all : stored);
}

/** Knowledge paths typed one per line or separated by commas: trimmed, empty entries dropped. */
export function splitPaths(text: string): string[] {
  return text
    .split(/[\n,，]/)
    .map((p) => p.trim())
    .filter((p) => p.length > 0);
}

// ---- external agents ----

export const AGENT_KEY_RE = /^[A-Za-z0-9_-]+$/;

export type KeyProblem = "missing" | "chars" | null;

export function keyProblem(key: string): KeyProblem {
  const k = key.trim();
  if (!k) return "missing";
  return AGENT_KEY_RE.test(k) ? null : "chars";
}

export type StepsCheck = { ok: true; steps: Rec[] } | { ok: false; problem: "array" | "tool" };

/** The dispatch sequence typed as JSON: empty text is an empty list; otherwise an array whose every element
 * names a non-empty text `tool`. */
export function checkDispatchSteps(text: string): StepsCheck {
  if (!text.trim()) return { ok: true, steps: [] };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { ok: false, problem: "array" };
  }
  if (!Array.isArray(parsed)) return { ok: false, problem: "array" };
  for (const step of parsed) {
    if (!isRec(step) || typeof step.tool !== "string" || !step.tool.trim()) return { ok: false, problem: "tool" };
  }
  return { ok: true, steps: parsed as Rec[] };
}

export function stepsText(steps: unknown): string {
  return Array.isArray(steps) && steps.length > 0 ? JSON.stringify(steps, null, 2) : "";
}

const ICON_SOURCE_RE = /(?:"([A-Za-z]:\\[^"]+?\.(?:exe|cmd|bat|lnk|ico|dll))"|([A-Za-z]:\\\S+?\.(?:exe|cmd|bat|lnk|ico|dll))(?=\s|$))/i;

/** The first absolute Windows path in the launch path or the process field that an icon can be taken from. */
export function autoIconSource(open: string, process: string): string | null {
  for (const field of [open, process]) {
    const m = ICON_SOURCE_RE.exec(field.trim());
    if (m) return m[1] ?? m[2] ?? null;
  }
  return null;
}

/** A custom icon: an absolute path, or a value ending in a 2- to 4-character extension. */
export function isCustomIcon(value: string): boolean {
  const v = value.trim();
  if (!v || v === "auto") return false;
  return v.startsWith("/") || /^[A-Za-z]:[\\/]/.test(v) || /\.[A-Za-z0-9]{2,4}$/.test(v);
}

// ---- memories ----

/** Database size: bytes below 1024, KB with one decimal below 1 MiB, else MB with one decimal. */
export function dbSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

/** Embedded entries over all entries as a whole percentage; 0 without entries. */
export function coverage(embedded: number, total: number): number {
  return total > 0 ? Math.round((embedded / total) * 100) : 0;
}

const DAY_MS = 86_400_000;

/** Days between the oldest and the newest entry, rounded up and at least 1; null without both. */
export function spanDays(oldestMs: number, newestMs: number): number | null {
  if (!oldestMs || !newestMs) return null;
  return Math.max(1, Math.ceil((newestMs - oldestMs) / DAY_MS));
}

export type SessionGroup = "today" | "yesterday" | "week" | "earlier";

function startOfDay(ms: number): number {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

/** The group of a session by local calendar day: today, yesterday, within the last 7 days, earlier. */
export function sessionGroup(timestampMs: number, nowMs: number): SessionGroup {
  const today = startOfDay(nowMs);
  const day = startOfDay(timestampMs);
  if (day >= today) return "today";
  const yesterday = startOfDay(today - 1);
  if (day >= yesterday) return "yesterday";
  if (day >= startOfDay(today - 6 * DAY_MS)) return "week";
  return "earlier";
}

export type Relative = { kind: "now" } | { kind: "minutes"; n: number } | { kind: "hours"; n: number } | { kind: "date"; month: number; day: number };

export function relativeTime(ms: number, nowMs: number): Relative {
  const diff = Math.max(0, nowMs - ms);
  if (diff < 60_000) return { kind: "now" };
  if (diff < 3_600_000) return { kind: "minutes", n: Math.floor(diff / 60_000) };
  if (diff < DAY_MS) return { kind: "hours", n: Math.floor(diff / 3_600_000) };
  const d = new Date(ms);
  return { kind: "date", month: d.getMonth() + 1, day: d.getDate() };
}

/** A time stamp in milliseconds: numbers under 10^11 are read as seconds. */
export function toMs(v: unknown): number {
  if (typeof v === "number" && Number.isFinite(v)) return v < 1e11 ? v * 1000 : v;
  if (typeof v === "string" && v) {
    const n = Number(v);
    if (Number.isFinite(n)) return toMs(n);
    const t = Date.parse(v);
    return Number.isFinite(t) ? t : 0;
  }
  return 0;
}

// ---- knowledge ----

export const SELF_DOCS = "velkor-self/";

export function snippetCut(text: string): string {
  const chars = [...text];
  return chars.length > 200 ? `${chars.slice(0, 200).join("")}...` : text;
}

// ---- browser ----

/** The address without its scheme and trailing slashes. */
export function bareAddress(url: string): string {
  return url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "").replace(/\/+$/, "");
}

// The browser probe's native answer for a reachable browser: "已连接：<version>".
const CONNECTED_LEAD = /^已连接：/;

export function probeDetail(text: string): string {
  return text.replace(CONNECTED_LEAD, "");
}

// ---- tools page figures ----

/** Sizes: bytes below 1024, KB with one decimal below 1 MiB, else MB with two decimals. */
export function fileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(2)} MB`;
}

/** hours:minutes:seconds, minutes:seconds under an hour. */
export function duration(seconds: number): string {
  const total = Math.max(0, Math.round(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}
