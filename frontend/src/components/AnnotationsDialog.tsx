// "标注": the user's annotations (keywords the agent recognises, with a description and paths). Built-in
// entries are not shown; saving adds a new keyword or updates the one being edited.
import { Plus, Trash2, X } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { invokeCall } from "../bridge";
import type { Invoke } from "../conversation/controller";
import type { Annotation } from "../generated/commands.gen";
import { annotationSave, draftOf, userAnnotations, type AnnotationDraft } from "../lib/annotations";
import { friendlyError } from "../lib/friendlyError";
import { useT } from "../lib/i18n";

// Each field with the i18n key of its label.
const FIELDS: ReadonlyArray<[keyof AnnotationDraft, string, "input" | "textarea"]> = [
  ["keyword", "annotations.keyword", "input"],
  ["keywords", "annotations.keywords", "input"],
  ["description", "annotations.description", "textarea"],
  ["paths", "annotations.paths", "textarea"],
  ["tags", "annotations.tags", "input"],
  ["group", "annotations.group", "input"],
  ["priority", "annotations.priority", "input"],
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
  const t = useT();
  const [items, setItems] = useState<Annotation[]>([]);
  const [draft, setDraft] = useState<AnnotationDraft | null>(null);
  // The annotation the form edits; null for a new one.
  const [original, setOriginal] = useState<Annotation | null>(null);

  const load = useCallback(async () => {
    try {
      setItems(userAnnotations(await invoke("get_annotations")));
    } catch (e) {
      notify(friendlyError(e, t("annotations.loadFailed")), "error");
    }
  }, [invoke, notify, t]);
  useEffect(() => void load(), [load]);

  const save = async () => {
    if (!draft) return;
    const plan = annotationSave(draft, original);
    if ("error" in plan) {
      notify(plan.error, "warning");
      return;
    }
    try {
      await invokeCall(invoke, plan);
    } catch (e) {
      notify(friendlyError(e, t("annotations.saveFailed")), "error");
      return;
    }
    setDraft(null);
    await load();
  };

  const remove = async (keyword: string) => {
    try {
      await invoke("remove_annotation", { keyword });
    } catch (e) {
      notify(friendlyError(e, t("annotations.deleteFailed")), "error");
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
        <button className="modal-close" aria-label={t("common.close")} onClick={onClose}>
          <X size={14} />
        </button>
        <h3>{t("annotations.title")}</h3>
        <div className="editor-list">
          {items.map((a) => (
            <div key={a.keyword} className="editor-row" data-testid="annotation-row">
              <strong className="plain">{a.keyword}</strong>
              <span className="plain editor-text">{a.description}</span>
              <span className="chip">{a.group}</span>
              <button
                onClick={() => {
                  setOriginal(a);
                  setDraft(draftOf(a));
                }}
              >
                {t("common.edit")}
              </button>
              <button aria-label={t("common.delete")} onClick={() => void remove(a.keyword)}>
                <Trash2 size={12} />
              </button>
            </div>
          ))}
        </div>
        {draft ? (
          <div className="editor-form">
            {FIELDS.map(([key, label, kind]) => (
              <label key={key}>
                {t(label)}
                {kind === "input" ? (
                  <input
                    data-field={key}
                    value={draft[key]}
                    disabled={key === "keyword" && original !== null}
                    inputMode={key === "priority" ? "numeric" : undefined}
                    onChange={(e) => setDraft({ ...draft, [key]: e.target.value })}
                  />
                ) : (
                  <textarea data-field={key} value={draft[key]} onChange={(e) => setDraft({ ...draft, [key]: e.target.value })} />
                )}
              </label>
            ))}
            <div className="modal-buttons">
              <button onClick={() => setDraft(null)}>{t("common.cancel")}</button>
              <button
                className="primary"
                data-testid="annotation-save"
                disabled={draft.keyword.trim() === "" || draft.description.trim() === ""}
                onClick={() => void save()}
              >
                {t("common.save")}
              </button>
            </div>
          </div>
        ) : (
          <button
            data-testid="annotation-new"
            onClick={() => {
              setOriginal(null);
              setDraft(draftOf(null));
            }}
          >
            <Plus size={12} /> {t("annotations.new")}
          </button>
        )}
      </div>
    </div>
  );
}
