// The file preview's rules that hold without a page: the kind of a file by its extension, the stored
// annotation history, the checks every message of a previewed page passes, and the text one batch of
// annotations becomes in the conversation.
import { tr } from "./i18n";

// The native open_path's refusal of a file that would run a program contains this ("…，确认后才会打开").
export const NEEDS_CONFIRMATION = "确认后才会打开";

export type PreviewKind = "image" | "pdf" | "video" | "audio" | "markdown" | "html" | "code" | "other";

const KINDS: ReadonlyArray<[PreviewKind, readonly string[]]> = [
  ["image", ["png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "ico"]],
  ["pdf", ["pdf"]],
  ["video", ["mp4", "webm", "mov", "mkv", "avi", "flv", "ts", "m4v"]],
  ["audio", ["mp3", "wav", "ogg", "flac", "m4a", "aac"]],
  ["markdown", ["md"]],
  ["html", ["html", "htm"]],
  ["code", ["rs", "ts", "tsx", "js", "jsx", "py", "json", "toml", "css", "yml", "yaml", "sh", "txt", "log"]],
];

const IMAGE_MIME: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  webp: "image/webp",
  bmp: "image/bmp",
  svg: "image/svg+xml",
  ico: "image/x-icon",
};

export function extensionOf(path: string): string {
  const name = fileNameOf(path);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

export function fileNameOf(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

/** The file name a previewed page's overlay reports, read from the address it is loaded from the way the
 * overlay reads it: the last segment of the address's path, decoded. It is that of the file served, which
 * is not always that of the path the user opened (a link is served as the file it points to; a name may
 * hold a backslash). Null when the address gives none. */
export function pageFileOf(url: string): string | null {
  let path: string;
  try {
    path = new URL(url).pathname;
  } catch {
    return null;
  }
  try {
    return decodeURIComponent(path.slice(path.lastIndexOf("/") + 1)) || null;
  } catch {
    return null;
  }
}

export function previewKind(path: string): PreviewKind {
  const ext = extensionOf(path);
  for (const [kind, exts] of KINDS) if (exts.includes(ext)) return kind;
  return "other";
}

// A file's text as one fenced block: the fence is longer than any run of backticks in the text, so the
// text never closes it early.
export function codeBlock(language: string, text: string): string {
  const longest = Math.max(2, ...Array.from(text.matchAll(/`+/g), (m) => m[0].length));
  const fence = "`".repeat(longest + 1);
  return `${fence}${language}\n${text}\n${fence}`;
}

export function imageDataUrl(path: string, base64: string): string {
  return `data:${IMAGE_MIME[extensionOf(path)] ?? "application/octet-stream"};base64,${base64}`;
}

// ---- annotations -------------------------------------------------------------------------------------

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Annotation {
  css_selector: string;
  outer_html_snippet: string;
  comment: string;
  rect: Box;
  dpr: number;
  region?: Box;
}

export const HISTORY_PREFIX = "velkor:annotations:";

function isBox(v: unknown): v is Box {
  if (!v || typeof v !== "object") return false;
  const b = v as Record<string, unknown>;
  return ["x", "y", "w", "h"].every((k) => typeof b[k] === "number" && Number.isFinite(b[k]));
}

// One annotation as a page reports it, or null when it has not the shape.
export function readAnnotation(v: unknown): Annotation | null {
  if (!v || typeof v !== "object") return null;
  const a = v as Record<string, unknown>;
  if (typeof a.css_selector !== "string" || typeof a.outer_html_snippet !== "string") return null;
  if (typeof a.comment !== "string" || !isBox(a.rect)) return null;
  const out: Annotation = {
    css_selector: a.css_selector,
    outer_html_snippet: a.outer_html_snippet.slice(0, 300),
    comment: a.comment,
    rect: { x: a.rect.x, y: a.rect.y, w: a.rect.w, h: a.rect.h },
    dpr: typeof a.dpr === "number" && Number.isFinite(a.dpr) ? a.dpr : 1,
  };
  if (isBox(a.region)) out.region = { x: a.region.x, y: a.region.y, w: a.region.w, h: a.region.h };
  return out;
}

// The stored history of a file: the entries of the right shape, none for an unreadable or empty value.
export function parseHistory(raw: string | null): Annotation[] {
  if (!raw) return [];
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value.map(readAnnotation).filter((a): a is Annotation => a !== null);
}

export function loadHistory(path: string): Annotation[] {
  try {
    return parseHistory(window.localStorage.getItem(HISTORY_PREFIX + path));
  } catch (error) {
    console.warn("[preview] the annotation history cannot be read", error);
    return [];
  }
}

export function storeHistory(path: string, list: readonly Annotation[]): void {
  try {
    if (list.length === 0) window.localStorage.removeItem(HISTORY_PREFIX + path);
    else window.localStorage.setItem(HISTORY_PREFIX + path, JSON.stringify(list));
  } catch (error) {
    console.warn("[preview] the annotation history cannot be stored", error);
  }
}

export type AnnotatorMessage =
  | { type: "velkor:annotator-ready"; file: string }
  | { type: "velkor:annotations"; file: string; annotations: Annotation[] }
  | { type: "velkor:annotate-exit"; file: string };

export type Checked =
  | { ok: true; message: AnnotatorMessage }
  | { ok: false; by: "shape" | "source"; reason: string };

// The checks a window message passes before the preview acts on it: its shape, that it comes from a
// frame of this document, and that it names the file shown.
export function checkMessage(data: unknown, fromOurFrame: boolean, currentFile: string): Checked {
  if (!data || typeof data !== "object" || Array.isArray(data)) {
    let text: string;
    try {
      text = typeof data === "string" ? data : JSON.stringify(data) ?? String(data);
    } catch {
      text = String(data);
    }
    return { ok: false, by: "shape", reason: tr("preview.rejectNotObject", text.slice(0, 30)) };
  }
  const m = data as Record<string, unknown>;
  const type = typeof m.type === "string" ? m.type : String(m.type);
  const shapeFail = { ok: false as const, by: "shape" as const, reason: tr("preview.rejectShape", type) };
  if (type !== "velkor:annotator-ready" && type !== "velkor:annotations" && type !== "velkor:annotate-exit") return shapeFail;
  if (typeof m.file !== "string" || m.file === "") return shapeFail;
  let annotations: Annotation[] = [];
  if (type === "velkor:annotations") {
    if (!Array.isArray(m.annotations)) return shapeFail;
    const read = m.annotations.map(readAnnotation);
    if (read.some((a) => a === null)) return shapeFail;
    annotations = read as Annotation[];
  }
  if (!fromOurFrame) return { ok: false, by: "source", reason: tr("preview.rejectSource") };
  if (m.file !== currentFile) return { ok: false, by: "source", reason: tr("preview.rejectFile", m.file) };
  if (type === "velkor:annotations") return { ok: true, message: { type, file: m.file, annotations } };
  return { ok: true, message: { type, file: m.file } };
}

function boxText(b: Box): string {
  return `${b.x},${b.y} ${b.w}x${b.h}`;
}

// The batch as the agent reads it.
export function annotationBatchText(file: string, list: readonly Annotation[]): string {
  const lines = [tr("preview.batchHead", file, list.length, list[0]?.dpr ?? 1)];
  list.forEach((a, i) => {
    lines.push(`${i + 1}. ${a.css_selector}`);
    lines.push(`   comment: ${a.comment.trim() || tr("preview.batchNoComment")}`);
    lines.push(`   rect: ${boxText(a.rect)}`);
    if (a.region) lines.push(`   region: ${boxText(a.region)}`);
    lines.push(`   html: ${a.outer_html_snippet}`);
  });
  return lines.join("\n");
}

// The overlay's colours from the window's style variables.
export function themeTokens(style: Pick<CSSStyleDeclaration, "getPropertyValue">): Record<string, string> {
  const read = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  const accentRgb = style.getPropertyValue("--accent-rgb").trim();
  return {
    accent: read("--accent", "#3b82f6"),
    onAccent: read("--on-accent", "#ffffff"),
    warning: read("--warning", "#f59e0b"),
    shadow: accentRgb ? `rgba(${accentRgb}, 0.45)` : "rgba(0, 0, 0, 0.45)",
    scrollThumb: read("--line-2", "rgba(128,128,128,0.35)"),
    scrollThumbHover: read("--line-3", "rgba(128,128,128,0.55)"),
  };
}

// File paths in a text: absolute paths with an extension, as the agent writes them in its answers.
const PATH_PATTERN = /(^|[\s(（"'“「《:：=])(\/(?:[^\s/"'“”<>|`，。；！？、（）()「」《》]+\/)*[^\s/"'“”<>|`，。；！？、（）()「」《》]+\.[A-Za-z0-9]{1,10})(?=$|[\s)）"'”」》，。；！？、,.;:!?])/g;

export type TextPiece = { text: string } | { path: string };

export function splitFilePaths(text: string): TextPiece[] {
  const out: TextPiece[] = [];
  let last = 0;
  for (const m of text.matchAll(PATH_PATTERN)) {
    const lead = m[1] ?? "";
    const path = m[2] ?? "";
    const start = (m.index ?? 0) + lead.length;
    if (start > last) out.push({ text: text.slice(last, start) });
    out.push({ path });
    last = start + path.length;
  }
  if (last < text.length) out.push({ text: text.slice(last) });
  return out;
}
