// The one-shot media and document tools of the tools page: what each takes, its settings and the command it
// calls. buildCall turns a filled form into one command call, or the key of the text that refuses it.
import { invokeCall, type CommandCall, type Invoke } from "../../bridge";
import type { CommandAnswer } from "../../generated/commands.gen";

export type ToolTab = "image" | "video" | "doc" | "audio" | "pdf";

export const IMAGE_EXTS = ["png", "jpg", "jpeg", "bmp", "gif", "webp"];
export const VIDEO_EXTS = ["mp4", "webm", "mov", "mkv", "avi", "flv", "ts", "m4v"];
export const AUDIO_EXTS = ["mp3", "wav", "m4a", "flac", "ogg", "aac"];
export const DOC_EXTS = ["docx", "pptx", "xls", "ods", "odt", "odp", "pdf"];
export const PDF_EXTS = ["pdf"];

export interface Choice {
  value: string;
  label: string; // a dictionary key, or the literal value when it starts with "="
}

export interface Setting {
  key: string;
  label: string; // dictionary key
  kind: "choice" | "text" | "number";
  choices?: Choice[];
  initial: string;
}

export type Output = { kind: "none" } | { kind: "file"; ext: (inputs: string[], settings: Settings) => string } | { kind: "dir" };

export type Settings = Record<string, string>;

export interface ToolSpec {
  id: string;
  tab: ToolTab;
  exts: string[];
  multi: boolean;
  output: Output;
  settings: Setting[];
}

const lit = (v: string): Choice => ({ value: v, label: `=${v}` });

const WIDTHS: Setting = { key: "maxWidth", label: "tools.set.maxWidth", kind: "choice", choices: ["480", "720", "1080", "1920"].map(lit), initial: "1920" };
const QUALITY: Setting = {
  key: "quality",
  label: "tools.set.quality",
  kind: "choice",
  choices: [
    { value: "60", label: "tools.q.low" },
    { value: "82", label: "tools.q.medium" },
    { value: "95", label: "tools.q.high" },
  ],
  initial: "82",
};
const FORMATS = (initial: string): Setting => ({
  key: "format",
  label: "tools.set.format",
  kind: "choice",
  choices: ["png", "jpg", "webp", "bmp", "gif"].map(lit),
  initial,
});
const SIZES: Setting = {
  key: "size",
  label: "tools.set.size",
  kind: "choice",
  choices: ["1920x1080", "1280x720", "854x480", "640x360"].map((v) => ({ value: v, label: `=${v.replace("x", "×")}` })),
  initial: "1280x720",
};

const sameExt = (inputs: string[]) => extOf(inputs[0] ?? "") || "png";
const fixed = (ext: string) => () => ext;

export const TOOLS: ToolSpec[] = [
  { id: "image-compress", tab: "image", exts: IMAGE_EXTS, multi: true, output: { kind: "file", ext: sameExt }, settings: [WIDTHS, QUALITY] },
  { id: "image-convert", tab: "image", exts: IMAGE_EXTS, multi: true, output: { kind: "file", ext: (_i, s) => s.format ?? "png" }, settings: [FORMATS("png")] },
  { id: "image-resize", tab: "image", exts: IMAGE_EXTS, multi: true, output: { kind: "file", ext: sameExt }, settings: [SIZES] },
  { id: "image-info", tab: "image", exts: IMAGE_EXTS, multi: false, output: { kind: "none" }, settings: [] },
  { id: "image-to-pdf", tab: "image", exts: IMAGE_EXTS, multi: true, output: { kind: "file", ext: fixed("pdf") }, settings: [] },
  {
    id: "image-stitch",
    tab: "image",
    exts: IMAGE_EXTS,
    multi: true,
    output: { kind: "file", ext: fixed("png") },
    settings: [
      {
        key: "direction",
        label: "tools.set.direction",
        kind: "choice",
        choices: [
          { value: "horizontal", label: "tools.dir.horizontal" },
          { value: "vertical", label: "tools.dir.vertical" },
        ],
        initial: "horizontal",
      },
    ],
  },
  { id: "image-compress-batch", tab: "image", exts: IMAGE_EXTS, multi: true, output: { kind: "dir" }, settings: [WIDTHS, QUALITY] },
  { id: "image-convert-batch", tab: "image", exts: IMAGE_EXTS, multi: true, output: { kind: "dir" }, settings: [FORMATS("jpg")] },
  {
    id: "video-compress",
    tab: "video",
    exts: VIDEO_EXTS,
    multi: false,
    output: { kind: "file", ext: fixed("mp4") },
    settings: [
      {
        key: "quality",
        label: "tools.set.quality",
        kind: "choice",
        choices: [
          { value: "low", label: "tools.q.low" },
          { value: "medium", label: "tools.q.medium" },
          { value: "high", label: "tools.q.high" },
        ],
        initial: "medium",
      },
    ],
  },
  {
    id: "video-audio",
    tab: "video",
    exts: VIDEO_EXTS,
    multi: false,
    output: { kind: "file", ext: (_i, s) => s.format ?? "mp3" },
    settings: [{ key: "format", label: "tools.set.format", kind: "choice", choices: ["mp3", "wav"].map(lit), initial: "mp3" }],
  },
  {
    id: "video-frames",
    tab: "video",
    exts: VIDEO_EXTS,
    multi: false,
    output: { kind: "dir" },
    settings: [{ key: "intervalSecs", label: "tools.set.interval", kind: "choice", choices: ["0.5", "1", "2", "5"].map((v) => ({ value: v, label: `=${v} s` })), initial: "1" }],
  },
  { id: "video-info", tab: "video", exts: VIDEO_EXTS, multi: false, output: { kind: "none" }, settings: [] },
  {
    // The command takes a video, so the picker offers videos.
    id: "video-gif",
    tab: "video",
    exts: VIDEO_EXTS,
    multi: false,
    output: { kind: "file", ext: fixed("gif") },
    settings: [
      {
        key: "gif",
        label: "tools.set.quality",
        kind: "choice",
        choices: [
          { value: "5:320", label: "tools.gif.low" },
          { value: "10:480", label: "tools.gif.medium" },
          { value: "15:640", label: "tools.gif.high" },
        ],
        initial: "10:480",
      },
    ],
  },
  {
    id: "video-cut",
    tab: "video",
    exts: VIDEO_EXTS,
    multi: false,
    output: { kind: "file", ext: (i) => extOf(i[0] ?? "") || "mp4" },
    settings: [
      { key: "startSec", label: "tools.set.start", kind: "number", initial: "0" },
      { key: "endSec", label: "tools.set.end", kind: "number", initial: "" },
    ],
  },
  { id: "audio-convert", tab: "audio", exts: AUDIO_EXTS, multi: false, output: { kind: "file", ext: fixed("mp3") }, settings: [] },
  {
    id: "voice-clone",
    tab: "audio",
    exts: AUDIO_EXTS,
    multi: false,
    output: { kind: "file", ext: fixed("mp3") },
    settings: [{ key: "text", label: "tools.set.text", kind: "text", initial: "" }],
  },
  { id: "doc-extract", tab: "doc", exts: DOC_EXTS, multi: false, output: { kind: "none" }, settings: [] },
  { id: "pdf-page-count", tab: "pdf", exts: PDF_EXTS, multi: false, output: { kind: "none" }, settings: [] },
  { id: "pdf-merge", tab: "pdf", exts: PDF_EXTS, multi: true, output: { kind: "file", ext: fixed("pdf") }, settings: [] },
  { id: "pdf-compress", tab: "pdf", exts: PDF_EXTS, multi: false, output: { kind: "file", ext: fixed("pdf") }, settings: [] },
  {
    id: "pdf-extract",
    tab: "pdf",
    exts: PDF_EXTS,
    multi: false,
    output: { kind: "none" },
    settings: [{ key: "maxPages", label: "tools.set.maxPages", kind: "number", initial: "200" }],
  },
  {
    id: "pdf-extract-pages",
    tab: "pdf",
    exts: PDF_EXTS,
    multi: false,
    output: { kind: "file", ext: fixed("pdf") },
    settings: [{ key: "pages", label: "tools.set.pages", kind: "text", initial: "" }],
  },
  {
    id: "pdf-rotate",
    tab: "pdf",
    exts: PDF_EXTS,
    multi: false,
    output: { kind: "file", ext: fixed("pdf") },
    settings: [{ key: "degrees", label: "tools.set.degrees", kind: "choice", choices: ["90", "180", "270"].map((v) => ({ value: v, label: `=${v}°` })), initial: "90" }],
  },
];

export function initialSettings(tool: ToolSpec): Settings {
  return Object.fromEntries(tool.settings.map((s) => [s.key, s.initial]));
}

// ---- paths ----

export function extOf(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export function dirOf(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut > 0 ? path.slice(0, cut) : cut === 0 ? path.slice(0, 1) : "";
}

function withoutExt(path: string): string {
  const ext = extOf(path);
  return ext ? path.slice(0, path.length - ext.length - 1) : path;
}

export function replaceExt(path: string, ext: string): string {
  return `${withoutExt(path)}.${ext}`;
}

/** The output proposed for the chosen inputs: the first input without its extension, "-out." and the tool's
 * extension; a folder tool proposes the first input's folder. */
export function proposedOutput(tool: ToolSpec, inputs: string[], settings: Settings): string {
  const first = inputs[0];
  if (!first) return "";
  if (tool.output.kind === "file") return `${withoutExt(first)}-out.${tool.output.ext(inputs, settings)}`;
  if (tool.output.kind === "dir") return dirOf(first);
  return "";
}

/** The folder a batch writes into: that of the chosen output, else that of the first input, else ".". */
export function batchDir(output: string, inputs: string[]): string {
  return (output && dirOf(output)) || dirOf(inputs[0] ?? "") || ".";
}

/** Page numbers split at commas (either width) and blanks, positive whole numbers kept. */
export function parsePages(text: string): number[] {
  return text
    .split(/[,，\s]+/)
    .filter((p) => /^\d+$/.test(p))
    .map(Number)
    .filter((n) => n > 0);
}

/** The commands the tools call. */
export type ToolCommand =
  | "image_compress" | "image_compress_batch" | "image_convert" | "image_convert_batch" | "image_resize" | "image_resize_batch"
  | "image_info" | "image_stitch" | "pdf_images_to_pdf" | "video_compress" | "video_extract_audio" | "video_extract_frames"
  | "video_info" | "video_to_gif" | "video_cut" | "audio_convert" | "voice_clone" | "doc_extract_text" | "pdf_page_count"
  | "pdf_merge" | "pdf_compress" | "pdf_extract_text" | "pdf_extract_pages" | "pdf_rotate";

export type ToolCall = CommandCall<ToolCommand>;

/** A refusal names the key of its text and the arguments the text takes. */
export type Built = { ok: true; call: ToolCall } | { ok: false; error: string; args?: string[] };

/** A tool's answer with the command that gave it: the command tells which record the answer is. */
export type ToolAnswer = { [C in ToolCommand]: { command: C; answer: CommandAnswer<C> | null } }[ToolCommand];

export async function runCall(invoke: Invoke, call: ToolCall): Promise<ToolAnswer> {
  // The answer is the call's command's (the native declarations say so); the union of pairs is beyond
  // invokeCall's signature.
  return { command: call.command, answer: await invokeCall(invoke, call) } as ToolAnswer;
}

type ReadingAnswer = Extract<ToolAnswer, { command: "image_info" | "video_info" | "doc_extract_text" | "pdf_page_count" | "pdf_extract_text" }>;

/** The commands that read a file and write none. */
function readsOnly(answered: ToolAnswer): answered is ReadingAnswer {
  return ["image_info", "video_info", "doc_extract_text", "pdf_page_count", "pdf_extract_text"].includes(answered.command);
}

/** The folder the command made for its output because it was not there, if any. Read by command, so the
 * page reads only what that command's answer declares. */
export function madeFolderOf(answered: ToolAnswer): string | null {
  if (readsOnly(answered)) return null;
  switch (answered.command) {
    case "pdf_merge":
    case "pdf_compress":
    case "pdf_extract_pages":
    case "pdf_rotate":
    case "pdf_images_to_pdf":
      return null;
    default:
      return answered.answer?.created_dir || null;
  }
}

/** The file or folder an answer names, if any, read by command as `madeFolderOf` is. */
export function outputOf(answered: ToolAnswer): { path: string; dir: boolean } | null {
  if (readsOnly(answered)) return null;
  switch (answered.command) {
    case "image_compress_batch":
    case "image_convert_batch":
    case "image_resize_batch":
    case "video_extract_frames": {
      const dir = answered.answer?.output_dir;
      return dir ? { path: dir, dir: true } : null;
    }
    default: {
      const file = answered.answer?.output;
      return file ? { path: file, dir: false } : null;
    }
  }
}

/** The seconds of the probe's duration, which it gives as decimal text ("12.345000"); 0 without one. */
export function probeSeconds(text: string | null): number {
  const seconds = Number(text ?? "");
  return Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
}

const refuse = (error: string, ...args: string[]): Built => (args.length ? { ok: false, error, args } : { ok: false, error });

/** A path the commands can take as the user meant it: one from the root. A relative one would be written
 * into the program's working folder, which the user never sees; "~" is no folder to the commands. */
export function isFullPath(path: string): boolean {
  return path.startsWith("/");
}

/** The command call of a filled form. */
export function buildCall(tool: ToolSpec, inputs: string[], output: string, s: Settings): Built {
  if (inputs.length === 0) return refuse("tools.needInput");
  if (tool.output.kind !== "none" && !output.trim()) return refuse("tools.needOutput");
  const inputPath = inputs[0]!;
  const outputPath = output.trim();
  if (tool.output.kind !== "none" && !isFullPath(outputPath)) return refuse("tools.needFullPath", outputPath);
  const many = inputs.length > 1;
  const outputDir = tool.output.kind === "dir" ? outputPath : batchDir(outputPath, inputs);
  const ok = (call: ToolCall): Built => ({ ok: true, call });
  const width = Number(s.maxWidth ?? 1920);
  const quality = Number(s.quality ?? 82);
  const [w, h] = (s.size ?? "1280x720").split("x").map(Number) as [number, number];
  switch (tool.id) {
    case "image-compress":
      return many
        ? ok({ command: "image_compress_batch", args: { inputPaths: inputs, outputDir, maxWidth: width, quality } })
        : ok({ command: "image_compress", args: { inputPath, outputPath, maxWidth: width, quality } });
    case "image-compress-batch":
      return ok({ command: "image_compress_batch", args: { inputPaths: inputs, outputDir, maxWidth: width, quality } });
    case "image-convert":
      return many
        ? ok({ command: "image_convert_batch", args: { inputPaths: inputs, outputDir, format: s.format ?? "png" } })
        : ok({ command: "image_convert", args: { inputPath, outputPath: replaceExt(outputPath, s.format ?? "png") } });
    case "image-convert-batch":
      return ok({ command: "image_convert_batch", args: { inputPaths: inputs, outputDir, format: s.format ?? "jpg" } });
    case "image-resize":
      return many
        ? ok({ command: "image_resize_batch", args: { inputPaths: inputs, outputDir, width: w, height: h } })
        : ok({ command: "image_resize", args: { inputPath, outputPath, width: w, height: h } });
    case "image-info":
      return ok({ command: "image_info", args: { path: inputPath } });
    case "image-to-pdf":
      return ok({ command: "pdf_images_to_pdf", args: { inputPaths: inputs, outputPath } });
    case "image-stitch":
      return ok({ command: "image_stitch", args: { inputPaths: inputs, outputPath, direction: s.direction ?? "horizontal" } });
    case "video-compress":
      return ok({ command: "video_compress", args: { inputPath, outputPath, quality: s.quality ?? "medium" } });
    case "video-audio":
      return ok({ command: "video_extract_audio", args: { inputPath, outputPath, format: s.format ?? "mp3" } });
    case "video-frames":
      return ok({ command: "video_extract_frames", args: { inputPath, outputDir: outputPath, intervalSecs: Number(s.intervalSecs ?? 1) } });
    case "video-info":
      return ok({ command: "video_info", args: { path: inputPath } });
    case "video-gif": {
      const [fps, scale] = (s.gif ?? "10:480").split(":").map(Number) as [number, number];
      return ok({ command: "video_to_gif", args: { inputPath, outputPath, fps, scale } });
    }
    case "video-cut": {
      const start = Number(s.startSec || 0);
      const endText = (s.endSec ?? "").trim();
      if (!Number.isFinite(start) || start < 0) return refuse("tools.badStart");
      if (!endText) return ok({ command: "video_cut", args: { inputPath, outputPath, startSec: start } });
      const end = Number(endText);
      if (!Number.isFinite(end) || end <= start) return refuse("tools.endAfterStart");
      return ok({ command: "video_cut", args: { inputPath, outputPath, startSec: start, endSec: end } });
    }
    case "audio-convert":
      return ok({ command: "audio_convert", args: { inputPath, outputPath } });
    case "voice-clone":
      return ok({ command: "voice_clone", args: { referencePath: inputPath, text: s.text ?? "", outputPath } });
    case "doc-extract":
      return ok({ command: "doc_extract_text", args: { path: inputPath } });
    case "pdf-page-count":
      return ok({ command: "pdf_page_count", args: { path: inputPath } });
    case "pdf-merge":
      return ok({ command: "pdf_merge", args: { inputPaths: inputs, outputPath } });
    case "pdf-compress":
      return ok({ command: "pdf_compress", args: { inputPath, outputPath } });
    case "pdf-extract": {
      const max = Number(s.maxPages || 200);
      return ok({ command: "pdf_extract_text", args: { path: inputPath, maxPages: Number.isInteger(max) && max > 0 ? max : 200 } });
    }
    case "pdf-extract-pages": {
      const pages = parsePages(s.pages ?? "");
      if (pages.length === 0) return refuse("tools.needPages");
      return ok({ command: "pdf_extract_pages", args: { inputPath, pages, outputPath } });
    }
    case "pdf-rotate":
      return ok({ command: "pdf_rotate", args: { inputPath, outputPath, degrees: Number(s.degrees ?? 90) } });
    default:
      return refuse("tools.unknown");
  }
}
