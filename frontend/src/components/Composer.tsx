// The input dock: the text box, the send / append / interrupt button with its stop choice, and the pause
// panel while a run waits for the user.
import { Paperclip, Pause, Plus, Send, Square, X } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { ConversationController } from "../conversation/controller";
import type { ConversationState, Reference } from "../conversation/types";
import { bridgeInvoke } from "../bridge";
import {
  baseName,
  composeMessage,
  fileTypeLabel,
  isImageName,
  type PendingFile,
  type PendingImage,
} from "../lib/attachments";
import { cut } from "../lib/format";
import { useT } from "../lib/i18n";
import { PICKER_COMMAND, PICKER_TITLE, pickerItems, slashMatches, type PickerItem, type PickerKind } from "../lib/slash";
import { friendlyError } from "../lib/friendlyError";
import { quoteReference } from "../lib/quote";
import { ModelChip } from "./ModelSelector";
import { TurnFigures } from "./TurnFigures";

const MAX_HEIGHT = 240;

interface Props {
  state: ConversationState;
  controller: ConversationController;
  notify: (text: string, level: "info" | "success" | "warning" | "error") => void;
  cue: (name: string) => void;
  // A slash command that is not a reference picker ("/new", "/models", ...).
  onSlash: (label: string) => void;
  onOpenDialog: (kind: "tenets" | "annotations") => void;
  onOpenModels: () => void;
  modelRefresh: number;
}

interface Picker {
  kind: PickerKind;
  items: PickerItem[] | null;
  error: string;
  selection: number;
}

function ReferencePicker({
  picker,
  onChoose,
  onClose,
}: {
  picker: Picker;
  onChoose: (item: PickerItem) => void;
  onClose: () => void;
}) {
  const t = useT();
  return (
    <div className="slash-menu picker" data-testid="reference-picker" data-kind={picker.kind}>
      <div className="slash-title">
        {t(PICKER_TITLE[picker.kind])}
        <button aria-label={t("common.close")} onClick={onClose}>
          <X size={10} />
        </button>
      </div>
      {picker.error ? (
        <div className="muted">{picker.error}</div>
      ) : picker.items === null ? (
        <div className="muted">{t("picker.loading")}</div>
      ) : picker.items.length === 0 ? (
        <div className="muted">{t("picker.empty")}</div>
      ) : (
        picker.items.map((item, i) => (
          <button
            key={item.id}
            className={i === picker.selection ? "selected" : ""}
            data-item={item.id}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => onChoose(item)}
          >
            <strong>{item.label}</strong>
            {item.desc && <small>{cut(item.desc, 80)}</small>}
          </button>
        ))
      )}
    </div>
  );
}

export function PausePanel({ actionId, controller }: { actionId: string; controller: ConversationController }) {
  const t = useT();
  const [selection, setSelection] = useState(0);
  const [mode, setMode] = useState<"menu" | "preparing" | "input">("menu");
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const options = [
    { key: "continue", label: t("pause.continue") },
    { key: "append", label: t("pause.append") },
    { key: "terminate", label: t("pause.terminate") },
    { key: "interrupt", label: t("pause.interrupt") },
  ];
  const choose = async (index: number) => {
    const option = options[index];
    if (!option || busy) return;
    if (option.key === "append") {
      setMode("preparing");
      window.setTimeout(() => setMode("input"), 800);
      return;
    }
    setBusy(true);
    try {
      if (option.key === "continue") await controller.continueRun(actionId);
      else if (option.key === "terminate") await controller.terminate(actionId);
      else await controller.interrupt();
    } finally {
      setBusy(false);
    }
  };
  return (
    <div
      className="pause-panel"
      data-testid="pause-panel"
      tabIndex={0}
      onKeyDown={(e) => {
        if (mode !== "menu") {
          if (e.key === "Escape") setMode("menu");
          return;
        }
        if (e.key === "ArrowDown") setSelection((v) => Math.min(3, v + 1));
        else if (e.key === "ArrowUp") setSelection((v) => Math.max(0, v - 1));
        else if (e.key === "Enter") void choose(selection);
      }}
    >
      <div className="pause-title">
        <Pause size={14} /> {t("pause.title")}
      </div>
      {mode === "menu" && (
        <>
          <div className="pause-desc">{t("pause.desc")}</div>
          <div className="pause-options">
            {options.map((o, i) => (
              <button
                key={o.key}
                className={i === selection ? "selected" : ""}
                disabled={busy}
                onClick={() => void choose(i)}
                data-option={o.key}
              >
                {busy ? t("pause.busy") : o.label}
              </button>
            ))}
          </div>
        </>
      )}
      {mode === "preparing" && (
        <div className="pause-desc">
          {t("pause.preparing")} {t("pause.waiting")}
        </div>
      )}
      {mode === "input" && (
        <form
          className="pause-append"
          onSubmit={(e) => {
            e.preventDefault();
            if (text.trim() === "") return;
            void controller.append(actionId, text.trim());
          }}
        >
          <label>{t("pause.appendPrompt")}</label>
          <input autoFocus value={text} onChange={(e) => setText(e.target.value)} data-testid="pause-append-input" />
          <button type="submit">{t("common.send")}</button>
          <button type="button" onClick={() => setMode("menu")}>
            {t("common.cancel")}
          </button>
        </form>
      )}
    </div>
  );
}

export function Composer({ state, controller, notify, cue, onSlash, onOpenDialog, onOpenModels, modelRefresh }: Props) {
  const t = useT();
  const [text, setText] = useState("");
  const [references, setReferences] = useState<Reference[]>([]);
  const [slashSelection, setSlashSelection] = useState(0);
  const [slashDismissed, setSlashDismissed] = useState(false);
  const [picker, setPicker] = useState<Picker | null>(null);
  const [plusMenu, setPlusMenu] = useState(false);
  const slash = slashDismissed ? null : slashMatches(text);
  const slashOpen = slash !== null && slash.length > 0;
  const [stopChoice, setStopChoice] = useState(false);
  const [files, setFiles] = useState<PendingFile[]>([]);
  const [images, setImages] = useState<PendingImage[]>([]);
  const box = useRef<HTMLTextAreaElement>(null);
  const running = state.stage === "running";

  // The file chooser of the window shell; pictures come in as data, other files by their path.
  const attach = async () => {
    let chosen: unknown;
    try {
      chosen = await bridgeInvoke("dialog_open", { multiple: true, title: t("composer.attach") });
    } catch (e) {
      notify(e instanceof Error ? e.message : String(e), "error");
      return;
    }
    if (!Array.isArray(chosen)) return;
    const failed: string[] = [];
    for (const path of chosen.filter((p): p is string => typeof p === "string")) {
      const name = baseName(path);
      if (!isImageName(name)) {
        setFiles((old) => (old.some((f) => f.path === path) ? old : [...old, { path, name }]));
        continue;
      }
      try {
        const read = await bridgeInvoke("read_image_base64", { imagePath: path });
        if (!read) throw new Error("no picture data");
        const mime = read.mime || "image/png";
        setImages((old) => [...old, { dataUrl: `data:${mime};base64,${read.base64}`, name }]);
      } catch {
        failed.push(name);
      }
    }
    if (failed.length) notify(t("composer.imageUnreadable", failed.join("、")), "warning");
  };

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, MAX_HEIGHT)}px`;
  }, [text]);

  useEffect(() => {
    const onAppend = (e: Event) => {
      const detail = (e as CustomEvent<{ text?: unknown }>).detail;
      if (typeof detail?.text !== "string") return;
      const appended = detail.text;
      setText((old) => (old === "" ? appended : `${old}\n${appended}`));
    };
    window.addEventListener("velkor:append-to-chat", onAppend);
    return () => window.removeEventListener("velkor:append-to-chat", onAppend);
  }, []);

  // A passage quoted elsewhere in the window (the message list, the file preview's annotations) joins
  // the reference bar once, and the input takes the focus.
  useEffect(() => {
    const onQuote = (e: Event) => {
      const detail = (e as CustomEvent<{ text?: unknown }>).detail;
      if (typeof detail?.text !== "string" || detail.text.trim() === "") return;
      const quote = quoteReference(detail.text);
      setReferences((old) => (old.some((r) => r.type === "quote" && r.id === quote.id) ? old : [...old, quote]));
      box.current?.focus();
    };
    window.addEventListener("velkor:add-quote-reference", onQuote);
    return () => window.removeEventListener("velkor:add-quote-reference", onQuote);
  }, []);

  const openPicker = async (kind: PickerKind) => {
    setPicker({ kind, items: null, error: "", selection: 0 });
    try {
      const items = pickerItems(kind, await bridgeInvoke(PICKER_COMMAND[kind]));
      setPicker((p) => (p && p.kind === kind ? { ...p, items } : p));
    } catch (e) {
      setPicker((p) => (p && p.kind === kind ? { ...p, error: friendlyError(e, t("picker.failed")) } : p));
    }
  };

  const runSlash = (index: number) => {
    const chosen = slash?.[index];
    if (!chosen) return;
    setText("");
    setSlashSelection(0);
    if (chosen.picker) void openPicker(chosen.picker);
    else onSlash(chosen.label);
  };

  const addReference = (kind: PickerKind, item: PickerItem) => {
    setReferences((old) =>
      old.some((r) => r.type === kind && r.id === item.id) ? old : [...old, { type: kind, id: item.id, label: item.label }],
    );
    setPicker(null);
    box.current?.focus();
  };

  const send = async () => {
    const typed = text;
    if (typed.trim() === "" || state.refine !== null) return;
    const sentFiles = files;
    const sentImages = images;
    const sentReferences = references;
    cue("send");
    setText("");
    setFiles([]);
    setImages([]);
    setReferences([]);
    const options: { images?: string[]; references?: Reference[] } = {};
    if (sentImages.length) options.images = sentImages.map((i) => i.dataUrl);
    if (sentReferences.length) options.references = sentReferences;
    const result = await controller.send(composeMessage(typed, sentFiles), options);
    if (result.rejected) {
      setText((now) => (now === "" ? typed : now));
      setFiles((now) => (now.length ? now : sentFiles));
      setImages((now) => (now.length ? now : sentImages));
      setReferences((now) => (now.length ? now : sentReferences));
      notify(t("toast.finalizingPleaseResend"), "warning");
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    // An input method composing a word owns the Enter key.
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    const menu = slashOpen ? slash : picker?.items ?? null;
    if (menu && (slashOpen || picker)) {
      const count = menu.length;
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        const step = e.key === "ArrowDown" ? 1 : count - 1;
        if (slashOpen) setSlashSelection((v) => (v + step) % Math.max(1, count));
        else setPicker((p) => (p ? { ...p, selection: (p.selection + step) % Math.max(1, count) } : p));
        return;
      }
    }
    if (e.key === "Escape" && (slashOpen || picker)) {
      e.preventDefault();
      if (picker) setPicker(null);
      else setSlashDismissed(true);
      return;
    }
    if (e.key !== "Enter") return;
    if (slashOpen) {
      e.preventDefault();
      runSlash(Math.min(slashSelection, (slash?.length ?? 1) - 1));
      return;
    }
    if (picker) {
      e.preventDefault();
      const item = picker.items?.[picker.selection];
      if (item) addReference(picker.kind, item);
      return;
    }
    if (e.ctrlKey || e.metaKey) {
      e.preventDefault();
      const el = e.currentTarget;
      const at = el.selectionStart;
      const next = text.slice(0, at) + "\n" + text.slice(el.selectionEnd);
      setText(next);
      window.requestAnimationFrame(() => el.setSelectionRange(at + 1, at + 1));
      return;
    }
    if (e.shiftKey) return;
    e.preventDefault();
    void send();
  };

  const empty = text.trim() === "";
  const interruptMode = running && empty;
  const placeholder =
    state.mode === "workflow"
      ? t("input.placeholder.workflow")
      : state.refine
        ? t("input.placeholder.refine")
        : t("input.placeholder");
  return (
    <div className="composer" data-testid="composer">
      {state.pause && <PausePanel actionId={state.pause.actionId} controller={controller} />}
      {!state.pause && state.pauseRequest && running && (
        <div className="pause-pending" data-testid="pause-pending" role="status">
          <Pause size={12} /> {t("pause.pending")}
        </div>
      )}
      {slashOpen && (
        <div className="slash-menu" data-testid="slash-menu">
          {slash.map((c, i) => (
            <button
              key={c.label}
              data-command={c.label}
              className={i === slashSelection ? "selected" : ""}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => runSlash(i)}
            >
              <strong>{c.label}</strong>
              <small>{t(c.descKey)}</small>
            </button>
          ))}
        </div>
      )}
      {picker && (
        <ReferencePicker picker={picker} onChoose={(item) => addReference(picker.kind, item)} onClose={() => setPicker(null)} />
      )}
      {(files.length > 0 || images.length > 0 || references.length > 0) && (
        <div className="reference-bar" data-testid="reference-bar" aria-label={t("composer.references")}>
          {references.map((r) => (
            <span key={`${r.type}:${r.id}`} className="ref-chip" data-type={r.type} data-testid="reference-chip">
              {cut(r.label, 60)}
              <button title={t("composer.remove")} onClick={() => setReferences((old) => old.filter((x) => x !== r))}>
                <X size={10} />
              </button>
            </span>
          ))}
          {images.map((img, i) => (
            <span key={`i${i}`} className="pill" data-kind="IMAGE">
              <b>IMAGE</b> {cut(img.name, 15)}
              <button title={t("composer.remove")} onClick={() => setImages((old) => old.filter((_, j) => j !== i))}>
                <X size={10} />
              </button>
            </span>
          ))}
          {files.map((f) => (
            <span key={f.path} className="pill" data-kind={fileTypeLabel(f.name)} title={f.path}>
              <b>{fileTypeLabel(f.name)}</b> {f.name}
              <button title={t("composer.remove")} onClick={() => setFiles((old) => old.filter((x) => x.path !== f.path))}>
                <X size={10} />
              </button>
            </span>
          ))}
        </div>
      )}
      <div className="composer-row">
        <span className="plus-menu-anchor">
          <button className="attach-button" data-testid="plus-button" title={t("composer.more")} onClick={() => setPlusMenu((v) => !v)}>
            <Plus size={16} />
          </button>
          {plusMenu && (
            <div className="popover plus-menu" data-testid="plus-menu">
              <button
                data-item="tenets"
                onClick={() => {
                  setPlusMenu(false);
                  onOpenDialog("tenets");
                }}
              >
                {t("composer.tenets")}
              </button>
              <button
                data-item="annotations"
                onClick={() => {
                  setPlusMenu(false);
                  onOpenDialog("annotations");
                }}
              >
                {t("composer.annotations")}
              </button>
            </div>
          )}
        </span>
        <button
          className="attach-button"
          data-testid="attach-button"
          title={t("composer.attach")}
          disabled={running && state.pause === null}
          onClick={() => void attach()}
        >
          <Paperclip size={16} />
        </button>
        <span className="mode-chip" data-mode={state.mode}>
          {state.mode.toUpperCase()}
        </span>
        <ModelChip invoke={bridgeInvoke} mode={state.mode} onOpen={onOpenModels} refresh={modelRefresh} />
        <textarea
          ref={box}
          data-testid="composer-input"
          value={text}
          placeholder={placeholder}
          rows={1}
          onChange={(e) => {
            setText(e.target.value);
            setSlashDismissed(false);
            setSlashSelection(0);
          }}
          onKeyDown={onKeyDown}
        />
        {running && !state.pause && !state.pauseRequest && (
          <button
            className="pause-button"
            data-testid="pause-button"
            title={t("input.pauseTitle")}
            onClick={() => void controller.pause()}
          >
            <Pause size={14} /> {t("input.pause")}
          </button>
        )}
        {interruptMode ? (
          <button
            className="send-button interrupt"
            data-testid="interrupt-button"
            title={t("input.interruptTitle")}
            onClick={() => {
              cue("confirm");
              setStopChoice(true);
            }}
          >
            <Square size={14} /> {t("input.interrupt")}
          </button>
        ) : (
          <button
            className="send-button"
            data-testid="send-button"
            title={running ? t("input.sendAppendTitle") : undefined}
            disabled={empty || state.pause !== null || state.refine !== null}
            onClick={() => void send()}
          >
            <Send size={14} /> {running ? t("input.sendAppend") : t("input.send")}
          </button>
        )}
      </div>
      {/* Live while the run goes on; a finished turn's figures show under its answer only. */}
      {running && <TurnFigures meta={state.liveMeta} live />}
      {stopChoice && (
        <div
          className="modal-backdrop"
          onKeyDown={(e) => e.key === "Escape" && setStopChoice(false)}
          onClick={() => setStopChoice(false)}
        >
          <div className="modal stop-choice" data-testid="stop-choice" onClick={(e) => e.stopPropagation()}>
            <h3>{t("input.stopTitle")}</h3>
            <button autoFocus onClick={() => setStopChoice(false)}>
              {t("input.keepRunning")}
            </button>
            <button
              data-option="graceful"
              onClick={() => {
                setStopChoice(false);
                void controller.gracefulStop();
              }}
            >
              {t("input.gracefulStop")}
            </button>
            <button
              data-option="interrupt"
              onClick={() => {
                setStopChoice(false);
                void controller.interrupt();
              }}
            >
              {t("input.forceStop")}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
