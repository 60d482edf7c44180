// The input dock: the text box, the send / append / interrupt button with its stop choice, and the pause
// panel while a run waits for the user.
import { Paperclip, Pause, Plus, Send, Square, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { flushSync } from "react-dom";
import type { ConversationController } from "../conversation/controller";
import type { ConversationState, Mode, Reference } from "../conversation/types";
import { bridgeInvoke, bridgeListen } from "../bridge";
import { composeMessage, fileTypeLabel, type PendingFile, type PendingImage } from "../lib/attachments";
import { openFilePreview } from "../lib/links";
import { AppendQueue, ContextMeter, MediaBadge } from "./composer/DockChips";
import { ExternalAgentsBar } from "./composer/ExternalAgentsBar";
import { useDismiss } from "./composer/dismiss";
import { dragFromOutside, droppedFiles, insertIntoBox, pasteRoute, takeBlobs, takePaste, takePaths, wholeDrop, type Taken } from "./composer/intake";
import { ModeMenu } from "./composer/ModeMenu";
import "./composer/composer.css";
import { carriesFiles, joinVoiceText, typedBesidePartial } from "./composer/rules";
import { boxHint, useAutomationSwitch, useRotatingHint } from "./composer/hints";
import { VoiceInput, type VoiceView } from "./composer/voice";
import { playVoiceSound } from "./composer/voiceSounds";
import { VoiceButton } from "./composer/VoiceButton";
import { cut } from "../lib/format";
import { useT } from "../lib/i18n";
import { PICKER_COMMAND, PICKER_TITLE, pickerItems, slashMatches, type PickerItem, type PickerKind } from "../lib/slash";
import { friendlyError } from "../lib/friendlyError";
import { fitHeight } from "../lib/fitHeight";
import { quoteReference } from "../lib/quote";
import { CAPTURE_RESULT_EVENT, captureReference } from "../lib/capture";
import { ModelChip } from "./ModelSelector";
import { LiveTurnFigures } from "./TurnFigures";
import { entersTheSelection } from "./dialogKeys";

// The box grows with its text up to 240 px, or 280 px once the user has typed into it.
const MAX_HEIGHT = 240;
const MAX_HEIGHT_TYPED = 280;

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
  switchMode: (mode: Mode) => Promise<boolean>;
  // Opens a full-window page ("customAgents", "externalAgents").
  openPage: (page: "customAgents" | "externalAgents") => void;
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
        else if (entersTheSelection(e)) void choose(selection);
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

export function Composer({ state, controller, notify, cue, onSlash, onOpenDialog, onOpenModels, modelRefresh, switchMode, openPage }: Props) {
  const t = useT();
  const [text, setText] = useState("");
  const [references, setReferences] = useState<Reference[]>([]);
  const [slashSelection, setSlashSelection] = useState(0);
  const [slashDismissed, setSlashDismissed] = useState(false);
  const [picker, setPicker] = useState<Picker | null>(null);
  const [plusMenu, setPlusMenu] = useState(false);
  const closePlusMenu = useCallback(() => setPlusMenu(false), []);
  useDismiss(plusMenu, "[data-testid=plus-menu-anchor]", closePlusMenu);
  const slash = slashDismissed ? null : slashMatches(text);
  const slashOpen = slash !== null && slash.length > 0;
  const [stopChoice, setStopChoice] = useState(false);
  const [files, setFiles] = useState<PendingFile[]>([]);
  const [images, setImages] = useState<PendingImage[]>([]);
  const [dragging, setDragging] = useState(false);
  const [voice, setVoice] = useState<VoiceView | null>(null);
  const voiceInput = useRef<VoiceInput | null>(null);
  const box = useRef<HTMLTextAreaElement>(null);
  const typedInto = useRef(false);
  const running = state.stage === "running";
  const automation = useAutomationSwitch(bridgeInvoke);
  const rotating = useRotatingHint();
  const hint = boxHint(state.mode, automation, state.refine !== null, rotating.turn);
  // The latest text, for a send that first waits for the voice input's last words.
  const textNow = useRef(text);
  textNow.current = text;

  // What came in joins the composer; what did not is named in one notice, and the rest stays as it was.
  const accept = (taken: Taken) => {
    if (taken.images.length) setImages((old) => [...old, ...taken.images]);
    if (taken.files.length)
      setFiles((old) => [...old, ...taken.files.filter((f) => !old.some((o) => o.path === f.path))]);
    if (taken.tooLarge.length) notify(t("composer.tooLarge", taken.tooLarge.join("、")), "warning");
    if (taken.failed.length) notify(t("composer.intakeFailed", taken.failed.join("；")), "warning");
  };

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
    accept(await takePaths(chosen.filter((p): p is string => typeof p === "string"), bridgeInvoke));
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const data = e.clipboardData;
    const files = Array.from(data.files);
    const types = Array.from(data.types);
    const clip = {
      files,
      // A file manager's copy reaches the page as a text/uri-list type whose list the web view leaves empty.
      hasFiles: files.length > 0 || carriesFiles(types) || types.includes("text/uri-list"),
      uriList: types.includes("text/uri-list") ? data.getData("text/uri-list") : "",
      empty: files.length === 0 && types.length === 0,
      text: data.getData("text/plain"),
    };
    const route = pasteRoute(clip);
    if (route === "native") return;
    e.preventDefault();
    const target = e.currentTarget;
    if (route === "text") {
      insertIntoBox(target, clip.text);
      return;
    }
    void takePaste(clip, bridgeInvoke).then((taken) => {
      if (!taken) notify(t("composer.pasteNothing"), "info");
      else if (taken.text !== undefined) insertIntoBox(target, taken.text);
      else accept(taken);
    });
  };

  // Files dragged from the desktop may be dropped anywhere on the window; drags of text or links inside
  // the page are left to the page.
  useEffect(() => {
    let depth = 0;
    const enter = (e: DragEvent) => {
      if (!carriesFiles(e.dataTransfer?.types, dragFromOutside())) return;
      e.preventDefault();
      depth += 1;
      setDragging(true);
    };
    const over = (e: DragEvent) => {
      if (!carriesFiles(e.dataTransfer?.types, dragFromOutside())) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = "copy";
    };
    const leave = (e: DragEvent) => {
      if (!carriesFiles(e.dataTransfer?.types, dragFromOutside())) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) setDragging(false);
    };
    const drop = (e: DragEvent) => {
      depth = 0;
      setDragging(false);
      const outside = carriesFiles(e.dataTransfer?.types, dragFromOutside());
      const { files, paths } = droppedFiles(e.dataTransfer);
      // A page of its own that takes drops (the tools page's drop box) keeps them.
      if (e.defaultPrevented) return;
      // What another program drops is never opened in place of the window's page (the web view's own
      // answer to a drop nobody took is to load the address dropped).
      if (outside) e.preventDefault();
      if (files.length === 0 && paths.length === 0) return;
      e.preventDefault();
      void (
        files.length > 0
          ? takeBlobs(files, bridgeInvoke)
          : wholeDrop(paths, bridgeInvoke).then((all) => takePaths(all, bridgeInvoke, true))
      ).then(accept);
    };
    window.addEventListener("dragenter", enter);
    window.addEventListener("dragover", over);
    window.addEventListener("dragleave", leave);
    window.addEventListener("drop", drop);
    return () => {
      window.removeEventListener("dragenter", enter);
      window.removeEventListener("dragover", over);
      window.removeEventListener("dragleave", leave);
      window.removeEventListener("drop", drop);
    };
    // accept only calls state setters and notify, which keep their identity.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Voice input lives as long as the composer: leaving the page cancels a recognition under way.
  useEffect(() => {
    const input = new VoiceInput({
      invoke: bridgeInvoke,
      listen: bridgeListen,
      // Rendered at once: a send waiting for these last words reads the box's text as soon as they came,
      // before a batched render would have taken them in.
      onFinal: (recognised) => flushSync(() => setText((old) => joinVoiceText(old, recognised))),
      onChange: (view) => setVoice(view),
      sound: playVoiceSound,
    });
    voiceInput.current = input;
    void input.start();
    return () => {
      input.dispose();
      voiceInput.current = null;
    };
  }, []);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    fitHeight(el, typedInto.current ? MAX_HEIGHT_TYPED : MAX_HEIGHT);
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

  // A screenshot taken with the tool dock joins the reference bar once, as a capture.
  useEffect(() => {
    const onCapture = (e: Event) => {
      const capture = captureReference((e as CustomEvent<unknown>).detail);
      if (!capture) return;
      setReferences((old) => (old.some((r) => r.type === "capture" && r.id === capture.id) ? old : [...old, capture]));
      box.current?.focus();
    };
    window.addEventListener(CAPTURE_RESULT_EVENT, onCapture);
    return () => window.removeEventListener(CAPTURE_RESULT_EVENT, onCapture);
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
    if (voiceInput.current && voiceInput.current.current.state !== "idle") {
      await voiceInput.current.finishForSend();
    }
    const typed = textNow.current;
    if (typed.trim() === "" || state.refine !== null || hint.locked) return;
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
    if (result.rejected || result.tooLarge) {
      setText((now) => (now === "" ? typed : now));
      setFiles((now) => (now.length ? now : sentFiles));
      setImages((now) => (now.length ? now : sentImages));
      setReferences((now) => (now.length ? now : sentReferences));
      if (result.rejected) notify(t("toast.finalizingPleaseResend"), "warning");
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

  const partial = voice && voice.state !== "idle" ? voice.partial : "";
  const shownText = partial ? joinVoiceText(text, partial) : text;
  const empty = text.trim() === "" && partial.trim() === "";
  const interruptMode = running && empty;
  return (
    <div className="composer" data-testid="composer">
      {dragging && (
        <div className="drop-highlight" data-testid="drop-highlight">
          {t("composer.dropHere")}
        </div>
      )}
      <ExternalAgentsBar running={state.stage !== "idle"} openPage={() => openPage("externalAgents")} notify={notify} />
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
            <span key={`i${i}`} className="pill" data-kind="IMAGE" data-testid="image-pill">
              <button className="pill-open" title={img.name} onClick={() => window.open(img.dataUrl, "_blank")}>
                <b>IMAGE</b> {cut(img.name, 15)}
              </button>
              <button title={t("composer.remove")} onClick={() => setImages((old) => old.filter((_, j) => j !== i))}>
                <X size={10} />
              </button>
            </span>
          ))}
          {files.map((f) => (
            <span key={f.path} className="pill" data-kind={fileTypeLabel(f.name)} title={f.path} data-testid="file-pill" data-path={f.path}>
              <button className="pill-open" onClick={() => openFilePreview(f.path)}>
                <b>{fileTypeLabel(f.name)}</b> {f.name}
              </button>
              <button title={t("composer.remove")} onClick={() => setFiles((old) => old.filter((x) => x.path !== f.path))}>
                <X size={10} />
              </button>
            </span>
          ))}
        </div>
      )}
      <div className="composer-row">
        <span className="plus-menu-anchor" data-testid="plus-menu-anchor">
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
        <ModeMenu
          mode={state.mode}
          stage={state.stage}
          mood={state.mood}
          switchMode={switchMode}
          openAgents={() => openPage("customAgents")}
          cue={cue}
          notify={notify}
        />
        <ModelChip invoke={bridgeInvoke} mode={state.mode} onOpen={onOpenModels} refresh={modelRefresh} />
        <textarea
          ref={box}
          data-testid="composer-input"
          value={shownText}
          placeholder={t(hint.key)}
          data-hint={hint.key}
          data-hint-fading={rotating.fading ? "true" : undefined}
          disabled={hint.locked}
          rows={1}
          onPaste={onPaste}
          onChange={(e) => {
            typedInto.current = true;
            // The partial shown after the text is not typed: the final text takes its place.
            setText(partial ? typedBesidePartial(text, shownText, e.target.value) : e.target.value);
            setSlashDismissed(false);
            setSlashSelection(0);
          }}
          onKeyDown={onKeyDown}
        />
        {voice && <VoiceButton view={voice} onClick={() => void voiceInput.current?.toggle()} />}
        <AppendQueue state={state} notify={notify} onRemoved={(text) => controller.markAppendRemoved(text)} />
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
            disabled={empty || state.pause !== null || state.refine !== null || hint.locked}
            onClick={() => void send()}
          >
            <Send size={14} /> {running ? t("input.sendAppend") : t("input.send")}
          </button>
        )}
      </div>
      {/* Live while the run goes on; a finished turn's figures show under its answer only. */}
      <div className="composer-status">
        <ContextMeter state={state} refresh={modelRefresh} onMarkRead={() => controller.markHealthRead()} />
        <MediaBadge />
        <LiveTurnFigures state={state} />
      </div>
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
