// Files coming into the composer by the picker, a paste or a drop: pictures stay in the page as data URLs,
// other files are named by their path (the picker's and the clipboard's own, or the copy the native side
// stores for a dropped file). Nothing here changes the composer: the caller adds what came in at once.
import type { Invoke } from "../../bridge";
import { baseName, extensionOf, isImageName, type PendingFile, type PendingImage } from "../../lib/attachments";
import { friendlyError } from "../../lib/friendlyError";
import { dataUrlPayload, intakeOf, pastedImageName } from "./rules";

export interface Taken {
  images: PendingImage[];
  files: PendingFile[];
  // "name: reason" for each file that could not be taken.
  failed: string[];
  // Names refused for their size before anything was read.
  tooLarge: string[];
}

const empty = (): Taken => ({ images: [], files: [], failed: [], tooLarge: [] });

export function readAsDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === "string" ? resolve(reader.result) : reject(new Error("unreadable")));
    reader.onerror = () => reject(reader.error ?? new Error("unreadable"));
    reader.readAsDataURL(blob);
  });
}

/** Files the page holds the bytes of (a drop, a pasted file): pictures read here, the rest stored by the
 * native side under a name no other file has. */
export async function takeBlobs(list: readonly File[], invoke: Invoke, nowMs: () => number = Date.now): Promise<Taken> {
  const out = empty();
  for (const file of list) {
    const name = file.name || pastedImageName(file.type, nowMs());
    const kind = intakeOf({ name, type: file.type, size: file.size });
    if (kind === "too-large") {
      out.tooLarge.push(name);
      continue;
    }
    try {
      const dataUrl = await readAsDataUrl(file);
      if (kind === "image") {
        out.images.push({ dataUrl, name });
        continue;
      }
      const saved = await invoke("save_dropped_file", { fileName: name, base64Data: dataUrlPayload(dataUrl) });
      if (!saved || typeof saved.path !== "string" || saved.path === "") throw new Error("no path answered");
      out.files.push({ path: saved.path, name: saved.name || name });
    } catch (e) {
      console.warn(`[Composer] could not take ${name}: ${friendlyError(e)}`);
      out.failed.push(`${name}: ${friendlyError(e)}`);
    }
  }
  return out;
}

/** Dropped files stored by the native side as they are, pictures too (a tool takes its inputs by path).
 * `accepts` names the extensions taken; others are refused by name. */
export async function storeBlobs(
  list: readonly File[],
  invoke: Invoke,
  accepts: readonly string[] = [],
): Promise<{ paths: string[]; refused: string[]; failed: string[]; tooLarge: string[] }> {
  const out = { paths: [] as string[], refused: [] as string[], failed: [] as string[], tooLarge: [] as string[] };
  for (const file of list) {
    const ext = extensionOf(file.name);
    if (accepts.length > 0 && !accepts.includes(ext)) {
      out.refused.push(file.name);
      continue;
    }
    if (intakeOf(file) === "too-large") {
      out.tooLarge.push(file.name);
      continue;
    }
    try {
      const saved = await invoke("save_dropped_file", { fileName: file.name, base64Data: dataUrlPayload(await readAsDataUrl(file)) });
      if (!saved || typeof saved.path !== "string" || saved.path === "") throw new Error("no path answered");
      out.paths.push(saved.path);
    } catch (e) {
      out.failed.push(`${file.name}: ${friendlyError(e)}`);
    }
  }
  return out;
}

/** Files named by their path (the file chooser, the clipboard): pictures read into data URLs, the rest
 * attached by path. */
export async function takePaths(paths: readonly string[], invoke: Invoke): Promise<Taken> {
  const out = empty();
  for (const path of paths) {
    const name = baseName(path);
    if (!isImageName(name)) {
      out.files.push({ path, name });
      continue;
    }
    try {
      const read = await invoke("read_image_base64", { imagePath: path });
      if (!read) throw new Error("no picture data");
      out.images.push({ dataUrl: `data:${read.mime || "image/png"};base64,${read.base64}`, name });
    } catch (e) {
      out.failed.push(`${name}: ${friendlyError(e)}`);
    }
  }
  return out;
}

/** A paste: the clipboard's files by their paths when the desktop names them, else the first pasted picture. */
export async function takePaste(
  clip: { files: readonly File[]; hasFiles: boolean },
  invoke: Invoke,
  nowMs: () => number = Date.now,
): Promise<Taken | null> {
  if (clip.hasFiles) {
    let paths: string[] = [];
    try {
      paths = ((await invoke("desktop_clipboard_read_file_paths")) ?? []).filter((p) => typeof p === "string" && p !== "");
    } catch (e) {
      console.warn(`[Composer] clipboard paths unreadable: ${friendlyError(e)}`);
    }
    if (paths.length > 0) return takePaths(paths, invoke);
  }
  const picture = clip.files.find((f) => f.type.startsWith("image/"));
  if (!picture) return null;
  return takeBlobs([picture], invoke, nowMs);
}
