// Files attached in the composer: which are pictures, how a pill labels them, and how the message names
// the rest.
import { tr } from "./i18n";

const IMAGE_EXTENSIONS = new Set(["png", "jpg", "jpeg", "gif", "webp", "bmp", "ico"]);

export interface PendingFile {
  path: string;
  name: string;
}

export interface PendingImage {
  dataUrl: string;
  name: string;
}

export function extensionOf(name: string): string {
  const base = name.split(/[\\/]/).pop() ?? name;
  const dot = base.lastIndexOf(".");
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : "";
}

export function isImageName(name: string, mime = ""): boolean {
  return mime.startsWith("image/") || IMAGE_EXTENSIONS.has(extensionOf(name));
}

const LABELS: Array<[string[], string]> = [
  [["png", "jpg", "jpeg", "gif", "webp", "bmp", "ico", "svg"], "IMAGE"],
  [["pdf"], "PDF"],
  [["mp4", "mov", "mkv", "webm", "avi"], "VIDEO"],
  [["mp3", "wav", "ogg", "flac", "m4a"], "AUDIO"],
  [["md", "markdown"], "MD"],
  [["txt", "log"], "TXT"],
  [["json", "csv", "tsv", "xlsx", "xls", "yaml", "yml", "xml"], "DATA"],
  [["html", "htm"], "HTML"],
  [["ts", "tsx", "js", "jsx", "py", "rs", "go", "c", "cc", "cpp", "h", "hpp", "java", "sh", "rb", "kt", "swift"], "CODE"],
];

export function fileTypeLabel(name: string): string {
  const ext = extensionOf(name);
  for (const [exts, label] of LABELS) if (exts.includes(ext)) return label;
  return ext ? ext.toUpperCase() : "FILE";
}

export function baseName(path: string): string {
  return path.split(/[\\/]/).pop() || path;
}

// The text sent: what was typed, then one line per attached file.
export function composeMessage(text: string, files: readonly PendingFile[]): string {
  if (files.length === 0) return text;
  return `${text}\n${files.map((f) => tr("composer.attachment", f.path)).join("\n")}`;
}
