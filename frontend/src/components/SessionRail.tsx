// The session rail: a drawer at the left of the chat that lists the shelf's conversations by project folder.
// It reads the shelf when told it changed, switches conversations (and the project and mode with them), starts conversations and
// projects, pins, renames and archives, and reloads the chat when another client switched the conversation.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Archive, ChevronDown, ChevronRight, FolderPlus, MessageSquarePlus, MoreHorizontal, Pencil, Pin, PinOff, ScrollText, X } from "lucide-react";
import { bridgeListen, type Invoke } from "../bridge";
import { useT } from "../lib/i18n";
import {
  codeOf,
  groupsOf,
  noticeOf,
  normPath,
  readShelf,
  shelfAge,
  signatureOf,
  visibleRows,
  type Group,
  type Shelf,
  type ShelfItem,
  type ShelfMode,
  type Tone,
} from "../lib/shelf";
import { TenetsDialog } from "./TenetsDialog";
import "./SessionRail.css";

const RELOAD_GAP_MS = 2000;
const HOVER_CUE_GAP_MS = 120;
const BUSY_HINT_MS = 3000;
export const LAST_PROJECT_KEY = "velkor:rail-last-project";

export interface SessionRailProps {
  invoke: Invoke;
  stage: string;
  mood: string;
  mode: ShelfMode;
  cue(name: string): void;
  /** The chat reloads the conversation from the native side. */
  onSessionChanged(): Promise<void> | void;
  /** A new conversation with a title (the chat's own new-chat road). */
  onNewChat(title: string | null): Promise<boolean>;
  /** Switches the project directory; shows the outcome and answers whether it succeeded. */
  onSwitchProject(path: string, name: string): Promise<boolean>;
  onModeSwitched(mode: ShelfMode): void;
}

type Confirm = { kind: "session"; id: string; name: string } | { kind: "project"; path: string; name: string };

function readLocal(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}
function writeLocal(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // a full or refused storage only loses the remembered folder
  }
}

const BADGE: Record<string, string> = { workflow: "W", leader: "L", custom: "C" };

function lastSegment(path: string): string {
  const parts = normPath(path).split(/[/\\]/);
  return parts[parts.length - 1] || path;
}

export function SessionRail(props: SessionRailProps) {
  const { invoke, stage, mood, cue } = props;
  const t = useT();
  const [open, setOpen] = useState(false);
  const [shelf, setShelf] = useState<Shelf | null>(null);
  const [pins, setPins] = useState<string[]>([]);
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [renaming, setRenaming] = useState<{ id: string; text: string } | null>(null);
  const [folderRename, setFolderRename] = useState<{ path: string; text: string } | null>(null);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [notice, setNotice] = useState<{ text: string; tone: Tone } | null>(null);
  const [busyHint, setBusyHint] = useState(false);
  const [menu, setMenu] = useState(false);
  const [newChat, setNewChat] = useState<{ title: string; project: string } | null>(null);
  const [newProject, setNewProject] = useState<{ name: string; folder: string } | null>(null);
  const [principles, setPrinciples] = useState<string | null>(null);
  const [limit, setLimit] = useState<number | null>(null);
  const signature = useRef("");
  const activeSeen = useRef<string | null>(null);
  const canSwitchSeen = useRef<boolean | null>(null);
  const lastReload = useRef(0);
  const gapTimer = useRef<number | undefined>(undefined);
  const rereadLater = useRef<() => void>(() => {});
  const hoverCue = useRef(0);
  const collapsedOnce = useRef(false);
  const drawer = useRef<HTMLDivElement>(null);
  const locked = stage !== "idle";
  const propsRef = useRef(props);
  propsRef.current = props;

  const showNotice = useCallback((code: string) => setNotice(noticeOf(t, code)), [t]);
  useEffect(() => {
    if (!notice) return;
    const timer = window.setTimeout(() => setNotice(null), notice.tone === "info" ? 3500 : 2400);
    return () => window.clearTimeout(timer);
  }, [notice]);

  // The active-conversation watch: a switch made elsewhere reloads the chat (at most once per 2 s).
  const watch = useCallback(async (next: Shelf) => {
    const active = next.items.find((i) => i.is_active)?.id ?? null;
    if (canSwitchSeen.current === null) {
      activeSeen.current = active;
      canSwitchSeen.current = next.can_switch;
      return;
    }
    if (canSwitchSeen.current !== next.can_switch) {
      canSwitchSeen.current = next.can_switch;
      activeSeen.current = active;
      return;
    }
    if (!next.can_switch || active === activeSeen.current || active === null) return;
    // A conversation that came into being where none was active is the one this chat's own first message
    // made, not a switch made elsewhere: reloading it would only drop what the chat shows of its turns.
    if (activeSeen.current === null) {
      activeSeen.current = active;
      return;
    }
    const now = Date.now();
    if (now - lastReload.current < RELOAD_GAP_MS) {
      // Too soon after the last reload: the list is read again once the gap is over, as nothing else may
      // announce a change before then.
      if (gapTimer.current === undefined) {
        gapTimer.current = window.setTimeout(() => {
          gapTimer.current = undefined;
          rereadLater.current();
        }, RELOAD_GAP_MS - (now - lastReload.current));
      }
      return;
    }
    const item = next.items.find((i) => i.id === active);
    const current = next.projects.find((p) => p.is_current);
    if (item?.project_path && (!current || normPath(current.path) !== normPath(item.project_path))) {
      await propsRef.current.onSwitchProject(item.project_path, lastSegment(item.project_path));
    }
    lastReload.current = now;
    activeSeen.current = active;
    await propsRef.current.onSessionChanged();
  }, []);

  const refresh = useCallback(async () => {
    let answer: unknown;
    try {
      answer = await invoke("list_shelf_sessions");
    } catch {
      return; // a failed read keeps the lists
    }
    const next = readShelf(answer);
    if (!next) return;
    const sig = signatureOf(next) + JSON.stringify([next.pinned, next.collapsed_limit, next.group_order, next.sort_key, next.can_switch]);
    if (sig !== signature.current) {
      signature.current = sig;
      setShelf(next);
      setPins(next.pinned);
    }
    const active = next.items.find((i) => i.is_active);
    if (active) writeLocal(LAST_PROJECT_KEY, normPath(active.project_path));
    await watch(next);
  }, [invoke, watch]);

  // The list is read once at start, again whenever the native side says it changed (a conversation made,
  // renamed, switched or archived here or elsewhere: a phone, a run's end), when the run's stage moves, when
  // the page shows again and when the drawer opens. Reads asked while one is under way are folded into one
  // more read after it, so a burst of announcements costs two reads. No timer: an idle page sleeps.
  const reading = useRef<Promise<void> | null>(null);
  const readAgain = useRef(false);
  const reread = useCallback(() => {
    if (reading.current) {
      readAgain.current = true;
      return;
    }
    reading.current = (async () => {
      try {
        do {
          readAgain.current = false;
          await refresh();
        } while (readAgain.current);
      } finally {
        reading.current = null;
      }
    })();
  }, [refresh]);
  rereadLater.current = reread;

  useEffect(() => {
    let live = true;
    const onVisible = () => {
      if (document.visibilityState === "visible") reread();
    };
    const heard = bridgeListen("shelf-changed", () => {
      if (live) reread();
    });
    // Read once the announcements are heard, so no change falls between the first read and them.
    void heard.then(() => live && reread());
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      live = false;
      void heard.then((stop) => stop());
      document.removeEventListener("visibilitychange", onVisible);
      window.clearTimeout(gapTimer.current);
      gapTimer.current = undefined;
    };
  }, [reread]);

  // A run's start and end change whether the list may switch (and its end the conversation's row).
  const stageSeen = useRef(stage);
  useEffect(() => {
    if (stageSeen.current === stage) return;
    stageSeen.current = stage;
    reread();
  }, [stage, reread]);

  useEffect(() => {
    if (open) reread();
  }, [open, reread]);

  useEffect(() => {
    const onLimit = (e: Event) => {
      const l = (e as CustomEvent<{ limit?: unknown }>).detail?.limit;
      if (typeof l === "number" && l >= 1) setLimit(Math.floor(l));
    };
    window.addEventListener("velkor:session-group-limit-changed", onLimit);
    return () => window.removeEventListener("velkor:session-group-limit-changed", onLimit);
  }, []);

  // Locking: a busy run closes the drawer and cancels inline edits; its end plays the "done" cue.
  const wasLocked = useRef(locked);
  useEffect(() => {
    if (locked) {
      setOpen(false);
      setRenaming(null);
      setFolderRename(null);
    } else if (wasLocked.current && mood !== "error") {
      cue("done");
    }
    wasLocked.current = locked;
  }, [locked, mood, cue]);

  const groups = useMemo<Group[]>(() => (shelf ? groupsOf(shelf, pins) : []), [shelf, pins]);
  // On the first answer with conversations, the remembered folder stays open and the others start collapsed.
  useEffect(() => {
    if (collapsedOnce.current || !shelf || shelf.items.length === 0) return;
    collapsedOnce.current = true;
    const last = readLocal(LAST_PROJECT_KEY);
    if (last !== null && groups.some((g) => g.key === last)) setCollapsed(new Set(groups.filter((g) => g.key !== last).map((g) => g.key)));
  }, [shelf, groups]);

  const currentProject = shelf?.projects.find((p) => p.is_current) ?? null;

  const switchTo = async (item: ShelfItem) => {
    if (locked || item.is_active) return;
    try {
      await invoke("switch_session", { id: item.id, mode: item.mode || null });
    } catch (e) {
      showNotice(codeOf(e));
      return;
    }
    cue("session");
    setOpen(false);
    if (item.mode && item.mode !== props.mode) props.onModeSwitched(item.mode);
    if (item.project_path && (!currentProject || normPath(currentProject.path) !== normPath(item.project_path))) {
      await props.onSwitchProject(item.project_path, lastSegment(item.project_path));
    }
    activeSeen.current = item.id;
    lastReload.current = Date.now();
    await props.onSessionChanged();
    await refresh();
  };

  const togglePin = async (id: string) => {
    const before = pins;
    const next = before.includes(id) ? before.filter((p) => p !== id) : [...before, id];
    setPins(next);
    try {
      const stored = await invoke("set_pinned_sessions", { ids: next });
      if (stored) setPins(stored);
    } catch {
      setPins(before);
      showNotice("pinFailGeneric");
    }
  };

  const saveRename = async () => {
    if (!renaming) return;
    const title = renaming.text.trim();
    const item = shelf?.items.find((i) => i.id === renaming.id);
    setRenaming(null);
    if (!title || !item || title === item.title) return;
    try {
      await invoke("rename_session_cmd", { id: item.id, title });
    } catch (e) {
      showNotice(codeOf(e));
    }
    await refresh();
  };

  // The full bookmark list: the saved (non-auto) projects, then the archived ones flagged.
  const bookmarks = (change?: { path: string; name: string }) => {
    const list: Array<{ name: string; path: string; archived?: boolean }> = [];
    let found = false;
    for (const p of shelf?.projects ?? []) {
      if (p.auto) continue;
      if (change && normPath(p.path) === normPath(change.path)) {
        found = true;
        list.push({ name: change.name, path: p.path });
      } else list.push({ name: p.name, path: p.path });
    }
    if (change && !found) list.push({ name: change.name, path: change.path });
    for (const a of shelf?.archived ?? []) if (!a.auto) list.push({ name: a.name, path: a.path, archived: true });
    return list;
  };

  const saveFolderRename = async () => {
    if (!folderRename) return;
    const name = folderRename.text.trim();
    const path = folderRename.path;
    setFolderRename(null);
    const group = groups.find((g) => g.path === path);
    if (!name || !group || name === group.name) return;
    try {
      await invoke("set_project_bookmarks", { bookmarks: bookmarks({ path, name }) });
    } catch (e) {
      showNotice(codeOf(e));
    }
    await refresh();
  };

  const runConfirm = async () => {
    const c = confirm;
    setConfirm(null);
    if (!c) return;
    try {
      if (c.kind === "session") await invoke("archive_session", { id: c.id });
      else await invoke("set_project_folder_archived", { path: c.path, archived: true });
    } catch {
      showNotice("archiveFailGeneric");
    }
    await refresh();
  };

  const restore = async (path: string) => {
    setMenu(false);
    try {
      await invoke("set_project_folder_archived", { path, archived: false });
    } catch {
      showNotice("restoreFailGeneric");
    }
    await refresh();
  };

  const setSort = async (groupOrder: "recent" | "bookmark", sortKey: "created" | "updated") => {
    if (!shelf) return;
    const before = shelf;
    setShelf({ ...shelf, group_order: groupOrder, sort_key: sortKey });
    try {
      await invoke("set_session_sort_prefs", { groupOrder, sortKey });
    } catch {
      setShelf(before);
      showNotice("sortPrefsFailGeneric");
    }
  };

  const pickFolder = async (title: string): Promise<string | null> => {
    try {
      const chosen = await invoke("dialog_open", { directory: true, multiple: false, title });
      return typeof chosen === "string" ? chosen : Array.isArray(chosen) && typeof chosen[0] === "string" ? chosen[0] : null;
    } catch {
      showNotice("browseDirFail");
      return null;
    }
  };

  const newChatIn = async (path: string | null, title: string | null) => {
    if (path) {
      const ok = await props.onSwitchProject(path, lastSegment(path));
      if (!ok) {
        showNotice("newChatSwitchFail");
        return false;
      }
    }
    await props.onNewChat(title);
    setOpen(false);
    await refresh();
    return true;
  };

  const createChat = async () => {
    if (!newChat) return;
    const project = newChat.project;
    // A folder picked outside the projects is added to the bookmarks first.
    if (project && !shelf?.projects.some((p) => normPath(p.path) === normPath(project))) {
      try {
        await invoke("set_project_bookmarks", { bookmarks: bookmarks({ path: project, name: lastSegment(project) }) });
      } catch (e) {
        showNotice(codeOf(e));
      }
    }
    const title = newChat.title.trim();
    if (await newChatIn(project || null, title || null)) setNewChat(null);
  };

  const createProject = async () => {
    if (!newProject) return;
    const name = newProject.name.trim();
    const folder = newProject.folder.trim();
    if (!name || !folder || name.length > 80) return;
    try {
      await invoke("set_project_bookmarks", { bookmarks: bookmarks({ path: folder, name }) });
      if (!(await props.onSwitchProject(folder, name))) {
        showNotice("no_project_dir");
        return;
      }
      await invoke("create_project_chat");
    } catch (e) {
      showNotice(codeOf(e) || "no_project_dir");
      return;
    }
    setNewProject(null);
    setOpen(false);
    await refresh();
    await props.onSessionChanged();
  };

  // Escape and a click outside close the drawer (not while an inline edit or a dialog is open).
  useEffect(() => {
    if (!open) return;
    const dialogOpen = () => newChat !== null || newProject !== null || confirm !== null || principles !== null;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !renaming && !folderRename && !dialogOpen()) setOpen(false);
    };
    const onDown = (e: MouseEvent) => {
      const target = e.target as Element | null;
      if (dialogOpen() || !target || drawer.current?.contains(target) || target.closest?.(".modal-backdrop, .rail-chip")) return;
      setOpen(false);
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("mousedown", onDown);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("mousedown", onDown);
    };
  }, [open, renaming, folderRename, newChat, newProject, confirm, principles]);

  const onChip = () => {
    if (locked) {
      setBusyHint(true);
      window.setTimeout(() => setBusyHint(false), BUSY_HINT_MS);
      return;
    }
    setOpen(true);
  };

  const perGroup = limit ?? shelf?.collapsed_limit ?? 6;
  const now = Date.now();

  const row = (item: ShelfItem) => {
    const pinned = pins.includes(item.id);
    const title = item.draft ? t("sessionRail.draft") : item.title || t("sessionRail.untitled");
    return (
      <li
        key={item.id}
        className={`rail-row${item.is_active ? " active" : ""}`}
        data-testid="rail-row"
        data-session-id={item.id}
        onMouseEnter={() => {
          if (item.is_active) return;
          const at = Date.now();
          if (at - hoverCue.current >= HOVER_CUE_GAP_MS) {
            hoverCue.current = at;
            cue("session");
          }
        }}
      >
        {renaming?.id === item.id ? (
          <input
            autoFocus
            className="rail-rename"
            data-testid="rail-rename-input"
            maxLength={60}
            value={renaming.text}
            onChange={(e) => setRenaming({ id: item.id, text: e.target.value })}
            onKeyDown={(e) => {
              if (e.key === "Enter") void saveRename();
              if (e.key === "Escape") {
                e.stopPropagation();
                setRenaming(null);
              }
            }}
            onBlur={() => void saveRename()}
          />
        ) : (
          <button className="rail-row-main" disabled={locked} onClick={() => void switchTo(item)} title={item.preview}>
            <span className={`rail-badge mode-${item.mode || "none"}`}>{BADGE[item.mode] ?? "·"}</span>
            <span className="rail-title" data-testid="rail-title">
              {title}
            </span>
            {item.is_active && <span className="rail-tag">{t("sessionRail.current")}</span>}
            {pinned && <span className="rail-tag pin">{t("sessionRail.pinned")}</span>}
            <span className="rail-age">{shelfAge(t, item.updated_at, now)}</span>
          </button>
        )}
        <span className="rail-actions">
          <button title={pinned ? t("sessionRail.unpin") : t("sessionRail.pin")} data-testid="rail-pin" onClick={() => void togglePin(item.id)}>
            {pinned ? <PinOff size={12} /> : <Pin size={12} />}
          </button>
          <button
            title={t("sessionRail.rename")}
            data-testid="rail-rename"
            onClick={() => setRenaming({ id: item.id, text: item.title })}
          >
            <Pencil size={12} />
          </button>
          {!item.is_active && (
            <button
              title={t("sessionRail.archive")}
              data-testid="rail-archive"
              disabled={shelf?.can_switch === false}
              onClick={() => setConfirm({ kind: "session", id: item.id, name: title })}
            >
              <Archive size={12} />
            </button>
          )}
        </span>
      </li>
    );
  };

  const folder = (g: Group) => {
    const isCollapsed = collapsed.has(g.key);
    const { rows, hidden } = visibleRows(g, perGroup, expanded.has(g.key));
    return (
      <section key={g.key || "-"} className="rail-group" data-testid="rail-group" data-group-key={g.key}>
        <header className="rail-group-head">
          <button
            className="rail-fold"
            onClick={() =>
              setCollapsed((c) => {
                const next = new Set(c);
                if (next.has(g.key)) next.delete(g.key);
                else next.add(g.key);
                return next;
              })
            }
          >
            {isCollapsed ? <ChevronRight size={12} /> : <ChevronDown size={12} />}
          </button>
          {folderRename && g.path === folderRename.path ? (
            <input
              autoFocus
              maxLength={60}
              className="rail-rename"
              value={folderRename.text}
              onChange={(e) => setFolderRename({ path: folderRename.path, text: e.target.value })}
              onKeyDown={(e) => {
                if (e.key === "Enter") void saveFolderRename();
                if (e.key === "Escape") {
                  e.stopPropagation();
                  setFolderRename(null);
                }
              }}
              onBlur={() => void saveFolderRename()}
            />
          ) : (
            <span className="rail-group-name" title={g.path ?? ""}>
              {g.key ? g.name : t("sessionRail.ungrouped")}
              {g.isCurrent && <b className="rail-tag">{t("sessionRail.current")}</b>}
              {g.auto && (
                <b className="rail-tag auto" title={t("sessionRail.autoFolderHint")}>
                  {t("sessionRail.autoFolder")}
                </b>
              )}
            </span>
          )}
          {g.path && (
            <span className="rail-actions">
              <button title={t("sessionRail.newInFolder")} onClick={() => void newChatIn(g.path, null)}>
                <MessageSquarePlus size={12} />
              </button>
              <button title={t("sessionRail.principles")} onClick={() => setPrinciples(g.path)}>
                <ScrollText size={12} />
              </button>
              {!g.auto && (
                <>
                  <button title={t("sessionRail.renameFolder")} onClick={() => setFolderRename({ path: g.path!, text: g.name })}>
                    <Pencil size={12} />
                  </button>
                  <button title={t("sessionRail.archiveFolder")} onClick={() => setConfirm({ kind: "project", path: g.path!, name: g.name })}>
                    <Archive size={12} />
                  </button>
                </>
              )}
            </span>
          )}
        </header>
        {!isCollapsed && (
          <ul>
            {rows.map(row)}
            {hidden > 0 && (
              <li>
                <button className="link-button" onClick={() => setExpanded((e) => new Set(e).add(g.key))}>
                  {t("sessionRail.showMore", hidden)}
                </button>
              </li>
            )}
          </ul>
        )}
      </section>
    );
  };

  return (
    <>
      <button className={`rail-chip${locked ? " locked" : ""}`} data-testid="rail-chip" onClick={onChip}>
        {t("sessionRail.chip")}
      </button>
      {busyHint && (
        <div className="rail-busy-hint" data-testid="rail-busy-hint">
          {t("sessionRail.busyHint")}
        </div>
      )}
      {open && (
        <>
          <div className="rail-scrim" onMouseDown={() => setOpen(false)} />
          <aside className="session-rail" ref={drawer} data-testid="session-rail">
            <header className="rail-head">
              <h3>{t("sessionRail.title")}</h3>
              <button title={t("sessionRail.newChat")} data-testid="rail-new-chat" onClick={() => setNewChat({ title: "", project: currentProject?.path ?? "" })}>
                <MessageSquarePlus size={14} />
              </button>
              <button title={t("sessionRail.tidy")} data-testid="rail-menu" onClick={() => setMenu((m) => !m)}>
                <MoreHorizontal size={14} />
              </button>
              <button title={t("sessionRail.close")} onClick={() => setOpen(false)}>
                <X size={14} />
              </button>
            </header>
            {menu && shelf && (
              <div className="popover rail-menu" data-testid="rail-menu-popover">
                <button onClick={() => (setCollapsed(new Set()), setExpanded(new Set(groups.map((g) => g.key))), setMenu(false))}>
                  {t("sessionRail.expandAll")}
                </button>
                <button onClick={() => (setCollapsed(new Set(groups.map((g) => g.key))), setMenu(false))}>{t("sessionRail.collapseAll")}</button>
                <div className="rail-sort">
                  <button className={shelf.group_order === "bookmark" ? "selected" : ""} onClick={() => void setSort("bookmark", shelf.sort_key)}>
                    {t("sessionRail.sortByProject")}
                  </button>
                  <button className={shelf.group_order === "recent" ? "selected" : ""} onClick={() => void setSort("recent", shelf.sort_key)}>
                    {t("sessionRail.sortRecent")}
                  </button>
                </div>
                <div className="rail-sort">
                  <button className={shelf.sort_key === "created" ? "selected" : ""} onClick={() => void setSort(shelf.group_order, "created")}>
                    {t("sessionRail.sortCreated")}
                  </button>
                  <button className={shelf.sort_key === "updated" ? "selected" : ""} onClick={() => void setSort(shelf.group_order, "updated")}>
                    {t("sessionRail.sortUpdated")}
                  </button>
                </div>
                {shelf.archived.length > 0 && (
                  <div className="rail-restore">
                    <small>{t("sessionRail.restoreHidden", shelf.archived.length)}</small>
                    {shelf.archived.map((a) => (
                      <button key={a.path} onClick={() => void restore(a.path)}>
                        {a.name || lastSegment(a.path)}
                      </button>
                    ))}
                  </div>
                )}
                <button onClick={() => (setNewProject({ name: "", folder: "" }), setMenu(false))}>
                  <FolderPlus size={12} /> {t("sessionRail.newProjectFolder")}
                </button>
              </div>
            )}
            {notice && (
              <div className={`rail-notice tone-${notice.tone}`} data-testid="rail-notice">
                {notice.text}
              </div>
            )}
            <div className="rail-groups">{groups.map(folder)}</div>
          </aside>
        </>
      )}
      {confirm && (
        <div className="modal-backdrop top">
          <div className="modal rail-dialog" role="dialog" data-testid="rail-confirm">
            <h3>{confirm.kind === "session" ? t("sessionRail.archiveConfirm") : t("sessionRail.archiveFolderConfirm")}</h3>
            <p className="hint">
              {confirm.name} —{" "}
              {confirm.kind === "session" ? t("sessionRail.archiveConfirmDesc") : t("sessionRail.archiveFolderConfirmDesc")}
            </p>
            <div className="modal-buttons">
              <button onClick={() => setConfirm(null)}>{t("sessionRail.cancel")}</button>
              <button className="primary" data-testid="rail-confirm-ok" onClick={() => void runConfirm()}>
                {t("sessionRail.confirm")}
              </button>
            </div>
          </div>
        </div>
      )}
      {newChat && (
        <div className="modal-backdrop top">
          <div className="modal rail-dialog" role="dialog" data-testid="rail-new-chat-dialog">
            <h3>{t("sessionRail.newChat")}</h3>
            <label>
              {t("sessionRail.chatTitle")}
              <input
                maxLength={40}
                placeholder={t("sessionRail.chatTitlePlaceholder")}
                value={newChat.title}
                onChange={(e) => setNewChat({ ...newChat, title: e.target.value })}
              />
            </label>
            <label>
              {t("sessionRail.chatProject")}
              <select
                value={newChat.project}
                onChange={async (e) => {
                  if (e.target.value !== "\u0000browse") return setNewChat({ ...newChat, project: e.target.value });
                  const picked = await pickFolder(t("sessionRail.chatProject"));
                  if (picked) setNewChat((c) => (c ? { ...c, project: picked } : c));
                }}
              >
                <option value="">{t("sessionRail.ungrouped")}</option>
                {(shelf?.projects ?? []).map((p) => (
                  <option key={p.path} value={p.path}>
                    {p.name || lastSegment(p.path)}
                  </option>
                ))}
                {newChat.project && !shelf?.projects.some((p) => p.path === newChat.project) && (
                  <option value={newChat.project}>{lastSegment(newChat.project)}</option>
                )}
                <option value={"\u0000browse"}>{t("sessionRail.browseDir")}</option>
              </select>
            </label>
            <div className="modal-buttons">
              <button onClick={() => setNewChat(null)}>{t("sessionRail.cancel")}</button>
              <button className="primary" onClick={() => void createChat()}>
                {t("sessionRail.createChat")}
              </button>
            </div>
          </div>
        </div>
      )}
      {newProject && (
        <div className="modal-backdrop top">
          <div className="modal rail-dialog" role="dialog" data-testid="rail-new-project-dialog">
            <h3>{t("sessionRail.createProject")}</h3>
            <label>
              {t("sessionRail.projectName")}
              <input maxLength={80} value={newProject.name} onChange={(e) => setNewProject({ ...newProject, name: e.target.value })} />
              <small>{t("sessionRail.projectNameMax")}</small>
            </label>
            <label>
              {t("sessionRail.sourceFolder")}
              <button
                onClick={async () => {
                  const picked = await pickFolder(t("sessionRail.pickFolder"));
                  if (picked) setNewProject((p) => (p ? { ...p, folder: picked, name: p.name || lastSegment(picked) } : p));
                }}
              >
                {newProject.folder || t("sessionRail.pickFolder")}
              </button>
            </label>
            {newProject.name.trim() && (
              <p className="hint">
                {t("sessionRail.principlesPreview")}: {t("sessionRail.principlesPreviewText", newProject.name.trim())}
              </p>
            )}
            <div className="modal-buttons">
              <button onClick={() => setNewProject(null)}>{t("sessionRail.cancel")}</button>
              <button className="primary" disabled={!newProject.name.trim() || !newProject.folder} onClick={() => void createProject()}>
                {t("sessionRail.createProject")}
              </button>
            </div>
          </div>
        </div>
      )}
      {principles && (
        <TenetsDialog invoke={invoke} project={principles} onClose={() => setPrinciples(null)} notify={(text) => setNotice({ text, tone: "error" })} />
      )}
    </>
  );
}
