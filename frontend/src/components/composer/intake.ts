// Files coming into the composer by the picker, a paste or a drop: pictures stay in the page as data URLs,
// other files are named by their path (the picker's and the clipboard's own, or the copy the native side
// stores for a dropped file). Nothing here changes the composer: the caller adds what came in at once.
import type { Invoke } from "../../bridge";
import { baseName, extensionOf, isImageName, type PendingFile, type PendingImage } from "../../lib/attachments";
import { friendlyError } from "../../lib/friendlyError";
import { dataUrlPayload, filePathsOfUriList, intakeOf, pastedImageName } from "./rules";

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

/** A file another program handed over by its path, stored as a dropped file is (the drop folder keeps
 * a copy under a name of its own); null when the page cannot read it whole (too large, not readable here). */
async function storedCopy(path: string, invoke: Invoke): Promise<{ path: string; name: string } | null> {
  const name = baseName(path);
  try {
    const data = await invoke("read_file_base64", { path });
    if (typeof data !== "string") return null;
    const saved = await invoke("save_dropped_file", { fileName: name, base64Data: data });
    return saved && typeof saved.path === "string" && saved.path !== "" ? { path: saved.path, name: saved.name || name } : null;
  } catch (e) {
    console.warn(`[Composer] ${name} is attached by its own path: ${friendlyError(e)}`);
    return null;
  }
}

/** Files named by their path: pictures read into data URLs, the rest attached by path (the file chooser's
 * choice), or, for files another program dragged or copied (`store`), by the copy stored as a dropped file
 * is, falling back to the file's own path when no copy can be made. */
export async function takePaths(paths: readonly string[], invoke: Invoke, store = false): Promise<Taken> {
  const out = empty();
  for (const path of paths) {
    const name = baseName(path);
    if (!isImageName(name)) {
      out.files.push((store ? await storedCopy(path, invoke) : null) ?? { path, name });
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

/** The files the window shell reads off the clipboard itself. */
async function clipboardFiles(invoke: Invoke): Promise<string[]> {
  try {
    return ((await invoke("clipboard_read_files")) ?? []).filter((p) => typeof p === "string" && p !== "");
  } catch (e) {
    console.warn(`[Composer] clipboard files unreadable: ${friendlyError(e)}`);
    return [];
  }
}

/** What a paste event carried, read while the event lasts (its data is gone once it is handled). */
export interface Pasted {
  files: readonly File[];
  // The paste names files: the page's own, or a type that says so (a file manager's text/uri-list).
  hasFiles: boolean;
  uriList?: string;
  // No types and no files: what WebKitGTK hands over for a picture, for files another program copied and for
  // text an owner offers only as UTF8_STRING or STRING (xclip, xsel, terminals); the text is still readable.
  empty?: boolean;
  // The paste's text/plain as the web view read it.
  text?: string;
}

/** Whether `text` may be UTF-8 read as Latin-1: every character fits in a byte, some above 127, and those
 * bytes are UTF-8. The web view reads an owner's bare text/plain so; the window shell reads it again. */
export function mayBeMisreadUtf8(text: string): boolean {
  const codes = Array.from(text, (c) => c.codePointAt(0) ?? 0);
  if (!codes.some((c) => c >= 0x80) || codes.some((c) => c > 0xff)) return false;
  try {
    new TextDecoder("utf-8", { fatal: true }).decode(Uint8Array.from(codes));
    return true;
  } catch {
    return false;
  }
}

/** How a paste is taken: left to the input box ("native"), its text put into the box at once ("text"), or
 * read off the clipboard by the window shell first ("intake"). Text is put in as it was copied: the input
 * box's own paste and the web view's reading of the clipboard turn every CR LF and lone CR into LF and end
 * the text at a NUL, so a text of several lines, and one the web view was handed with no types, is read
 * again by the window shell. */
export function pasteRoute(clip: Pasted): "native" | "text" | "intake" {
  const text = clip.text ?? "";
  if (clip.hasFiles || filePathsOfUriList(clip.uriList ?? "").length > 0) return "intake";
  if (mayBeMisreadUtf8(text) || clip.empty || text.includes("\n")) return "intake";
  return text !== "" ? "text" : "native";
}

/** The clipboard's text as its owner gave it, when the paste's `text` is that text as the web view reads
 * it (each CR LF and lone CR as LF, ended at a NUL); else `text`. */
async function asCopied(text: string, invoke: Invoke): Promise<string> {
  const shelled = await clipboardText(invoke);
  if (shelled === null || shelled === text) return text;
  const lf = shelled.replace(/\r\n?/g, "\n");
  const cut = lf.indexOf("\0");
  return lf === text || (cut >= 0 && lf.slice(0, cut) === text) ? shelled : text;
}

/** The text on the clipboard as the window shell reads it (each owner's own text targets), or null. */
async function clipboardText(invoke: Invoke): Promise<string | null> {
  try {
    const text = await invoke("clipboard_read_text");
    return typeof text === "string" && text !== "" ? text : null;
  } catch (e) {
    console.warn(`[Composer] clipboard text unreadable: ${friendlyError(e)}`);
    return null;
  }
}

/** A paste the input box cannot take as it stands: the clipboard's files by their paths when it names files,
 * else the first pasted picture, else its text. The page's paste event carries what the web view hands over:
 * WebKitGTK gives nothing at all (no types, no files) for a picture or for files another program copied, so
 * an empty paste is read off the clipboard by the window shell, and so is a text the web view may have read
 * wrong. Null when the paste holds none of them. */
export async function takePaste(clip: Pasted, invoke: Invoke, nowMs: () => number = Date.now): Promise<(Taken & { text?: string }) | null> {
  const named = filePathsOfUriList(clip.uriList ?? "");
  if (named.length > 0) return takePaths(named, invoke, true);
  if (clip.hasFiles || clip.empty) {
    const paths = await clipboardFiles(invoke);
    if (paths.length > 0) return takePaths(paths, invoke, true);
  }
  const picture = clip.files.find((f) => f.type.startsWith("image/"));
  if (picture) return takeBlobs([picture], invoke, nowMs);
  const text = clip.text ?? "";
  if (mayBeMisreadUtf8(text)) return { ...empty(), text: (await clipboardText(invoke)) ?? text };
  if (text !== "") return { ...empty(), text: await asCopied(text, invoke) };
  if (!clip.empty) return null;
  let url: string | null = null;
  try {
    url = await invoke("clipboard_read_image");
  } catch (e) {
    console.warn(`[Composer] clipboard picture unreadable: ${friendlyError(e)}`);
  }
  if (typeof url === "string" && url.startsWith("data:image/")) {
    const out = empty();
    out.images.push({ dataUrl: url, name: pastedImageName("image/png", nowMs()) });
    return out;
  }
  const shelled = await clipboardText(invoke);
  return shelled !== null ? { ...empty(), text: shelled } : null;
}

/** Puts `text` into the input box at its selection, as typing it does (the box's own undo and input event). */
export function insertIntoBox(box: HTMLTextAreaElement, text: string): void {
  box.focus();
  if (document.execCommand?.("insertText", false, text)) return;
  const start = box.selectionStart ?? box.value.length;
  const end = box.selectionEnd ?? start;
  const value = box.value.slice(0, start) + text + box.value.slice(end);
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")?.set?.call(box, value);
  box.setSelectionRange(start + text.length, start + text.length);
  box.dispatchEvent(new Event("input", { bubbles: true }));
}

/** The files of a drop: the page's own File objects when the web view hands them over, else the paths
 * another program's drag names. WebKitGTK hands such a drop over with an empty text/uri-list and its
 * addresses as the text of links in its text/html, so both are read. */
export function droppedFiles(transfer: DataTransfer | null | undefined): { files: File[]; paths: string[] } {
  const files = Array.from(transfer?.files ?? []);
  if (files.length > 0 || !transfer) return { files, paths: [] };
  const listed = filePathsOfUriList(transfer.getData("text/uri-list"));
  if (listed.length > 0) return { files, paths: listed };
  const html = transfer.getData("text/html");
  const addresses = html.match(/file:\/\/[^\s"'<>]+/g) ?? [];
  return { files, paths: filePathsOfUriList(addresses.join("\n")) };
}

/** The paths of a drop from another program, whole: of a drag of several files WebKitGTK hands the page
 * the first alone, while the window shell kept every file the drag named. Its list is taken when it
 * begins with what the page was given (a list from another drag is not); else the page's own stands. */
export async function wholeDrop(paths: readonly string[], invoke: Invoke): Promise<string[]> {
  if (paths.length === 0) return [];
  let kept: unknown = null;
  try {
    kept = await invoke("drop_read_files");
  } catch (e) {
    console.warn(`[Composer] the drop's other files unreadable: ${friendlyError(e)}`);
  }
  const listed = Array.isArray(kept) ? kept.filter((p): p is string => typeof p === "string" && p !== "") : [];
  return listed.length > paths.length && paths.every((p, i) => listed[i] === p) ? listed : [...paths];
}

/** Files another program dropped by their paths, stored as dropped files are (a tool takes its inputs by
 * path); `accepts` names the extensions taken, others are refused by name. A file the page cannot read
 * whole is given by its own path. */
export async function storePaths(
  paths: readonly string[],
  invoke: Invoke,
  accepts: readonly string[] = [],
): Promise<{ paths: string[]; refused: string[] }> {
  const out = { paths: [] as string[], refused: [] as string[] };
  for (const path of paths) {
    if (accepts.length > 0 && !accepts.includes(extensionOf(baseName(path)))) {
      out.refused.push(baseName(path));
      continue;
    }
    out.paths.push((await storedCopy(path, invoke))?.path ?? path);
  }
  return out;
}

// Whether the drag under way started in the page: its own drags of text and links are left to it, while a
// drag from another program (which starts no drag here) carries files as addresses.
let pageDrag = false;
if (typeof window !== "undefined") {
  window.addEventListener("dragstart", () => (pageDrag = true), true);
  window.addEventListener("dragend", () => (pageDrag = false), true);
  window.addEventListener("drop", () => (pageDrag = false), true);
}

/** Whether the drag under way comes from another program. */
export function dragFromOutside(): boolean {
  return !pageDrag;
}
