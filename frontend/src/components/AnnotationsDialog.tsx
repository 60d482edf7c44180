// "标注": the user's annotations (keywords the agent recognises, with a description and paths). Built-in
// entries are not shown; saving adds a new keyword or updates the one being edited.
import { Plus, Trash2, X } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { invokeCall } from "../bridge";
import type { Invoke } from "../conversation/controller";
import { annotationRecords, annotationSave, draftOf, type AnnotationDraft, type AnnotationRecord } from "../lib/annotations";
import { friendlyError } from "../lib/friendlyError";

const FIELDS: ReadonlyArray<[keyof AnnotationDraft, string, "input" | "textarea"]> = [
  ["keyword", "关键词 *", "input"],
  ["keywords", "附加关键词", "input"],
  ["description", "描述 *", "textarea"],
  ["paths", "路径（每行一个）", "textarea"],
  ["tags", "标签（逗号分隔）", "input"],
  ["group", "分组", "input"],
  ["priority", "优先级", "input"],
];

export function AnnotationsDialog({
  invoke,
  onClose,
  notify,
}: {
  invoke: Invoke;
  onClose: () => void;
  notify: (text: string, level: "error" | "warning") => void;
}) {
  const [items, setItems] = useState<AnnotationRecord[]>([]);
  const [draft, setDraft] = useState<AnnotationDraft | null>(null);
  const [existing, setExisting] = useState(false);

  const load = useCallback(async () => {
    try {
      setItems(annotationRecords(await invoke("get_annotations")).filter((a) => !a.builtin));
    } catch (e) {
      notify(friendlyError(e, "读取标注失败"), "error");
    }
  }, [invoke, notify]);
  useEffect(() => void load(), [load]);

  const save = async () => {
    if (!draft) return;
    const plan = annotationSave(draft, existing);
    if ("error" in plan) {
      notify(plan.error, "warning");
      return;
    }
    try {
      await invokeCall(invoke, plan);
    } catch (e) {
      notify(friendlyError(e, "保存标注失败"), "error");
      return;
    }
    setDraft(null);
    await load();
  };

  const remove = async (keyword: string) => {
    try {
      await invoke("remove_annotation", { keyword });
    } catch (e) {
      notify(friendlyError(e, "删除标注失败"), "error");
      return;
    }
    await load();
  };

  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div
        className="modal annotations-dialog"
        data-testid="annotations-dialog"
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          if (e.key !== "Escape") return;
          if (draft) setDraft(null);
          else onClose();
        }}
      >
        <button className="modal-close" aria-label="关闭" onClick={onClose}>
          <X size={14} />
        </button>
        <h3>标注</h3>
        <div className="editor-list">
          {items.map((a) => (
            <div key={a.keyword} className="editor-row" data-testid="annotation-row">
              <strong className="plain">{a.keyword}</strong>
              <span className="plain editor-text">{a.description}</span>
              <span className="chip">{a.group}</span>
              <button
                onClick={() => {
                  setExisting(true);
                  setDraft(draftOf(a));
                }}
              >
                编辑
              </button>
              <button aria-label="删除" onClick={() => void remove(a.keyword)}>
                <Trash2 size={12} />
              </button>
            </div>
          ))}
        </div>
        {draft ? (
          <div className="editor-form">
            {FIELDS.map(([key, label, kind]) => (
              <label key={key}>
                {label}
                {kind === "input" ? (
                  <input
                    data-field={key}
                    value={draft[key]}
                    disabled={key === "keyword" && existing}
                    inputMode={key === "priority" ? "numeric" : undefined}
                    onChange={(e) => setDraft({ ...draft, [key]: e.target.value })}
                  />
                ) : (
                  <textarea data-field={key} value={draft[key]} onChange={(e) => setDraft({ ...draft, [key]: e.target.value })} />
                )}
              </label>
            ))}
            <div className="modal-buttons">
              <button onClick={() => setDraft(null)}>取消</button>
              <button
                className="primary"
                data-testid="annotation-save"
                disabled={draft.keyword.trim() === "" || draft.description.trim() === ""}
                onClick={() => void save()}
              >
                保存
              </button>
            </div>
          </div>
        ) : (
          <button
            data-testid="annotation-new"
            onClick={() => {
              setExisting(false);
              setDraft(draftOf(null));
            }}
          >
            <Plus size={12} /> 新标注
          </button>
        )}
      </div>
    </div>
  );
}
