// What the input dock hands the native side when the window opens: the relation names the page keeps, and
// the project bookmarks that earlier versions kept in the page (moved into the native list once, then
// dropped from the page).
import type { Invoke } from "../../bridge";
import type { ProjectBookmarkInput } from "../../generated/commands.gen";
import { readSetting } from "../../lib/storage";
import { lastSegment, normPath } from "../../lib/shelf";

export const OLD_BOOKMARK_KEYS = ["velkor_project_bookmarks", "velkor_projects"] as const;

export async function sendRelation(invoke: Invoke): Promise<void> {
  const relation = {
    assistantName: readSetting("velkor_rel_assistant") ?? "",
    userLabel: readSetting("velkor_rel_user_label") ?? "",
  };
  try {
    await invoke("set_relation", { relation });
  } catch (e) {
    console.warn("[Composer] set_relation failed:", e);
  }
}

/** The bookmarks a page setting holds: a list of paths, or of {path, name}. */
export function storedBookmarks(raw: string | null): ProjectBookmarkInput[] {
  if (raw === null) return [];
  let list: unknown;
  try {
    list = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  const out: ProjectBookmarkInput[] = [];
  for (const entry of list) {
    const path = typeof entry === "string" ? entry : entry && typeof entry === "object" ? (entry as { path?: unknown }).path : undefined;
    if (typeof path !== "string" || path.trim() === "") continue;
    const given = entry && typeof entry === "object" ? (entry as { name?: unknown }).name : undefined;
    const name = typeof given === "string" && given.trim() !== "" ? given.trim() : lastSegment(path.trim());
    out.push({ name, path: path.trim() });
  }
  return out;
}

/** Moves the page's old bookmarks into the native list (those it lacks, by path), then drops them from the
 * page; nothing is dropped when the native side did not take them. */
export async function moveStoredBookmarks(invoke: Invoke): Promise<void> {
  const found = OLD_BOOKMARK_KEYS.flatMap((k) => storedBookmarks(readSetting(k)));
  const present = OLD_BOOKMARK_KEYS.filter((k) => readSetting(k) !== null);
  if (present.length === 0) return;
  try {
    if (found.length > 0) {
      const current = (await invoke("get_project_bookmarks")) ?? [];
      const known = new Set(current.map((b) => normPath(b.path).toLowerCase()));
      const added: ProjectBookmarkInput[] = [];
      for (const b of found) {
        const key = normPath(b.path).toLowerCase();
        if (known.has(key)) continue;
        known.add(key);
        added.push(b);
      }
      if (added.length > 0) {
        const kept: ProjectBookmarkInput[] = current.map((b) => ({ name: b.name, path: b.path, ...(b.archived ? { archived: true } : {}) }));
        await invoke("set_project_bookmarks", { bookmarks: [...kept, ...added] });
      }
    }
    for (const k of present) {
      try {
        window.localStorage.removeItem(k);
      } catch {
        // a page without storage kept nothing to drop
      }
    }
  } catch (e) {
    console.warn("[Composer] the stored project bookmarks could not be moved:", e);
  }
}
