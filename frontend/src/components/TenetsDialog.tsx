// The principles (tenets) the leader keeps in every conversation: read, add, edit, re-prioritise, delete.
// Opened for a project it shows that project's principles only.
import { Plus, Trash2, X } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { invokeWith } from "../bridge";
import type { Invoke } from "../conversation/controller";
import type { CallableCommand, CommandArgs, TenetList } from "../generated/commands.gen";
import { friendlyError } from "../lib/friendlyError";
import { useT } from "../lib/i18n";
import { normPath } from "../lib/shelf";

// Each priority with the i18n key of its label.
export const PRIORITIES: ReadonlyArray<[string, string]> = [
  ["critical", "tenets.priority.critical"],
  ["high", "tenets.priority.high"],
  ["medium", "tenets.priority.medium"],
  ["low", "tenets.priority.low"],
];

interface Tenet {
  id: string;
  content: string;
  priority: string;
  projectPath: string | null;
}

function tenetsOf(answer: TenetList | null): Tenet[] {
  return (answer?.items ?? []).map((t) => ({ id: t.id, content: t.content, priority: t.priority, projectPath: t.project_path || null }));
}

function projectName(path: string, projects: ReadonlyArray<{ name: string; path: string }>): string {
  return projects.find((p) => p.path === path)?.name ?? path.split("/").filter(Boolean).pop() ?? path;
}

export function TenetsDialog({
  invoke,
  project,
  onClose,
  notify,
}: {
  invoke: Invoke;
  project?: string;
  onClose: () => void;
  notify: (text: string, level: "error") => void;
}) {
  const t = useT();
  const [tenets, setTenets] = useState<Tenet[]>([]);
  const [projects, setProjects] = useState<Array<{ name: string; path: string }>>([]);
  const [editing, setEditing] = useState<{ id: string | null; content: string; priority: string } | null>(null);

  const load = useCallback(async () => {
    try {
      setTenets(tenetsOf(await invoke("get_tenets")));
    } catch (e) {
      notify(friendlyError(e, t("tenets.loadFailed")), "error");
    }
    const list: Array<{ name: string; path: string }> = [];
    try {
      const marks = await invoke("get_project_bookmarks");
      if (Array.isArray(marks)) {
        for (const m of marks) {
          if (m && typeof m === "object" && typeof (m as { path?: unknown }).path === "string") {
            const b = m as { name?: unknown; path: string };
            list.push({ name: typeof b.name === "string" ? b.name : b.path, path: b.path });
          }
        }
      }
    } catch (e) {
      console.warn("[Tenets] get_project_bookmarks failed:", e);
    }
    try {
      const dir = await invoke("get_project_dir");
      const path = dir?.path ?? "";
      if (path && !list.some((p) => p.path === path)) list.push({ name: projectName(path, []), path });
    } catch (e) {
      console.warn("[Tenets] get_project_dir failed:", e);
    }
    setProjects(list);
  }, [invoke, notify, t]);

  useEffect(() => void load(), [load]);

  const change = async <C extends CallableCommand>(command: C, args: CommandArgs<C>): Promise<boolean> => {
    try {
      await invokeWith(invoke, command, args);
    } catch (e) {
      notify(friendlyError(e, t("tenets.saveFailed")), "error");
      return false;
    }
    window.dispatchEvent(new CustomEvent("velkor:tenets-changed"));
    await load();
    return true;
  };

  const save = async () => {
    if (!editing || editing.content.trim() === "") return;
    const ok = editing.id
      ? await change("update_tenet", { id: editing.id, content: editing.content.trim(), priority: editing.priority })
      : await change("add_tenet", { content: editing.content.trim(), priority: editing.priority, projectPath: project ?? null });
    if (ok) setEditing(null);
  };

  // A project's principles are stored under its path trimmed of blanks and trailing separators; the folder
  // the dialog was opened for may still carry them.
  const shown = project ? tenets.filter((t) => t.projectPath !== null && normPath(t.projectPath) === normPath(project)) : tenets;
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div
        className="modal tenets-dialog"
        data-testid="tenets-dialog"
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          if (e.key !== "Escape") return;
          if (editing) setEditing(null);
          else onClose();
        }}
      >
        <button className="modal-close" aria-label={t("common.close")} onClick={onClose}>
          <X size={14} />
        </button>
        <h3>{t("tenets.title")}</h3>
        <div className="editor-list">
          {shown.map((tenet) => (
            <div key={tenet.id} className="editor-row" data-testid="tenet-row">
              <span className="chip">{tenet.projectPath ? projectName(tenet.projectPath, projects) : t("tenets.general")}</span>
              <select
                value={tenet.priority}
                aria-label={t("tenets.priority")}
                onChange={(e) => void change("update_tenet", { id: tenet.id, content: tenet.content, priority: e.target.value })}
              >
                {PRIORITIES.map(([k, label]) => (
                  <option key={k} value={k}>
                    {t(label)}
                  </option>
                ))}
              </select>
              <span className="plain editor-text">{tenet.content}</span>
              <button onClick={() => setEditing({ id: tenet.id, content: tenet.content, priority: tenet.priority })}>{t("common.edit")}</button>
              <button aria-label={t("common.delete")} onClick={() => void change("delete_tenet", { id: tenet.id })}>
                <Trash2 size={12} />
              </button>
            </div>
          ))}
        </div>
        {editing ? (
          <div className="editor-form">
            <textarea
              autoFocus
              data-testid="tenet-content"
              value={editing.content}
              onChange={(e) => setEditing({ ...editing, content: e.target.value })}
            />
            <select value={editing.priority} onChange={(e) => setEditing({ ...editing, priority: e.target.value })}>
              {PRIORITIES.map(([k, label]) => (
                <option key={k} value={k}>
                  {t(label)}
                </option>
              ))}
            </select>
            <div className="modal-buttons">
              <button onClick={() => setEditing(null)}>{t("common.cancel")}</button>
              <button className="primary" data-testid="tenet-save" disabled={editing.content.trim() === ""} onClick={() => void save()}>
                {t("common.save")}
              </button>
            </div>
          </div>
        ) : (
          <button data-testid="tenet-new" onClick={() => setEditing({ id: null, content: "", priority: "high" })}>
            <Plus size={12} /> {t("tenets.new")}
          </button>
        )}
      </div>
    </div>
  );
}
