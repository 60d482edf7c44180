// The composer's small decisions, kept apart from the components so each is checked on its own: how voice
// text joins what is typed, how a pasted picture is named, what a drop may bring, what the chips show.
import { isImageName } from "../../lib/attachments";
import { tr } from "../../lib/i18n";

// The native side refuses a dropped file above 50 MiB after decoding; the page says so before reading it,
// so a large file is never read into memory only to be refused.
export const MAX_DROPPED_BYTES = 52_428_800;

const JOINS_DIRECTLY = /[\s，。！？,.!?]$/u;

/** The box after a final recognised text: a space between words, none after white space or a
 * sentence mark, nothing added for an empty result. */
export function joinVoiceText(box: string, recognised: string): string {
  const text = recognised.trim();
  if (text === "") return box;
  if (box === "" || JOINS_DIRECTLY.test(box)) return box + text;
  return `${box} ${text}`;
}

/** The typed text after an edit of the box while it shows a partial recognised text after it (`shown` is
 * the two joined, `value` the box after the edit). The partial is the engine's, replaced by the final text
 * when that comes, so the edit goes to the typed text alone: what it typed into or after the partial joins
 * the typed text's end, and what it removed of the partial comes back. */
export function typedBesidePartial(typed: string, shown: string, value: string): string {
  if (shown === typed) return value;
  const common = Math.min(shown.length, value.length);
  let start = 0;
  while (start < common && shown[start] === value[start]) start++;
  let end = 0;
  while (end < common - start && shown[shown.length - 1 - end] === value[value.length - 1 - end]) end++;
  // The edit replaced shown[start, removedTo) with `inserted`.
  const removedTo = shown.length - end;
  const inserted = value.slice(start, value.length - end);
  if (removedTo <= typed.length) return typed.slice(0, start) + inserted + typed.slice(removedTo);
  return typed.slice(0, Math.min(start, typed.length)) + inserted;
}

/** A pasted picture without a name of its own: "pasted-<ms>.<subtype>", jpeg written as jpg. */
export function pastedImageName(mime: string, nowMs: number): string {
  const subtype = (mime.split("/")[1] ?? "png").split(/[+;]/)[0]?.toLowerCase() || "png";
  return `pasted-${nowMs}.${subtype === "jpeg" ? "jpg" : subtype}`;
}

/** The Base64 text of a data URL (what `save_dropped_file` takes), or the text itself. */
export function dataUrlPayload(dataUrl: string): string {
  const comma = dataUrl.indexOf(",");
  return comma >= 0 && dataUrl.startsWith("data:") ? dataUrl.slice(comma + 1) : dataUrl;
}

export type Intake = "image" | "file" | "too-large";

/** What a dropped or pasted file becomes. */
export function intakeOf(file: { name: string; type: string; size: number }): Intake {
  if (file.size > MAX_DROPPED_BYTES) return "too-large";
  return isImageName(file.name, file.type) ? "image" : "file";
}

/** A drag the window takes: one that carries files. A page's own drag of files says "Files"; another
 * program's (a file manager's) carries its files as a text/uri-list alone, which counts when the drag did
 * not start in the page (text and links dragged inside the page are left to it). */
export function carriesFiles(types: readonly string[] | DOMStringList | null | undefined, fromOutside = false): boolean {
  if (!types) return false;
  for (let i = 0; i < types.length; i++) {
    const type = "item" in types ? (types as DOMStringList).item(i) : (types as readonly string[])[i];
    if (type === "Files" || (fromOutside && type === "text/uri-list")) return true;
  }
  return false;
}

/** The files of this machine a text/uri-list names, as paths, in order; comments and other addresses
 * (the web, another host) are left out. */
export function filePathsOfUriList(text: string): string[] {
  const out: string[] = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === "" || line.startsWith("#")) continue;
    let url: URL;
    try {
      url = new URL(line);
    } catch {
      continue;
    }
    if (url.protocol !== "file:" || (url.host !== "" && url.host !== "localhost")) continue;
    try {
      out.push(decodeURIComponent(url.pathname));
    } catch {
      continue;
    }
  }
  return out;
}

export function queueBadge(count: number): string {
  return count > 99 ? "99+" : String(count);
}

/** The context meter's colour: red above 80 %, amber above 60 %, else green. */
/** The window the agent works with when no source knows the model's (its configuration, the built-in tables). */
export const DEFAULT_CONTEXT_WINDOW = 128_000;

/** The meter's capacity: the native limit, or the agent's default window when none is known (never "?"). */
export function meterLimit(nativeLimit: unknown): { limit: number; known: boolean } {
  const known = typeof nativeLimit === "number" && Number.isFinite(nativeLimit) && nativeLimit > 0;
  return { limit: known ? nativeLimit : DEFAULT_CONTEXT_WINDOW, known };
}

export function meterLevel(used: number, limit: number): "red" | "amber" | "green" {
  if (limit <= 0) return "green";
  const share = used / limit;
  if (share > 0.8) return "red";
  if (share > 0.6) return "amber";
  return "green";
}

/** The mode chip: LEADER, WORKFLOW, or the custom agent's name in capitals (CUSTOM when unknown). */
export function modeChipLabel(mode: string, agentName: string | null | undefined): string {
  if (mode === "custom") return agentName && agentName.trim() !== "" ? agentName.trim().toUpperCase() : "CUSTOM";
  return mode.toUpperCase();
}

export const MOOD_COLOURS: Record<string, string> = {
  idle: "#555566",
  thinking: "#3b82f6",
  working: "#f59e0b",
  success: "#22c55e",
  error: "#ef4444",
  waiting: "#8b5cf6",
  reading: "#3b82f6",
  writing: "#06b6d4",
  searching: "#f59e0b",
  coding: "#f97316",
  analyzing: "#8b5cf6",
};

/** The media-progress badge's percent: rounded, within 0 to 100. */
export function mediaPercent(value: unknown): number | null {
  if (typeof value !== "number" || !Number.isFinite(value)) return null;
  return Math.min(100, Math.max(0, Math.round(value)));
}

/** The speech model's download progress: the percent and file position, or the megabytes without a total. */
export function sttDownloadText(p: { downloaded?: unknown; total?: unknown; index?: unknown; count?: unknown }): string {
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  const where = `${num(p.index)}/${num(p.count)}`;
  const total = num(p.total);
  if (total > 0) return `${Math.min(100, Math.round((num(p.downloaded) / total) * 100))}%（${where}）`;
  return tr("voice.downloaded", (num(p.downloaded) / 1048576).toFixed(1), where);
}
