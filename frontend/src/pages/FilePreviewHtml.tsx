// An HTML page of the file preview: the live page in a sandboxed frame (an opaque origin: it reads
// nothing of the window), and the host side of its annotation overlay: the handshake with its
// diagnostics, the list of marks with their notes, the stored history and the batch sent to the
// conversation as one quote reference.
import { Crosshair, Send, Trash2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import {
  annotationBatchText,
  checkMessage,
  fileNameOf,
  loadHistory,
  pageFileOf,
  storeHistory,
  themeTokens,
  type Annotation,
  type Box,
} from "../lib/filePreview";
import { useT } from "../lib/i18n";

const HANDSHAKE_WAIT_MS = 2000;

interface Diagnostics {
  loaded: boolean;
  seen: number;
  passed: number;
  shape: number;
  source: number;
  handshake: boolean;
  lastReject: string;
}

const FRESH: Diagnostics = { loaded: false, seen: 0, passed: 0, shape: 0, source: 0, handshake: false, lastReject: "" };

type Handshake = "idle" | "pending" | "ready" | "missing";

function boxLabel(b: Box, dpr?: number): string {
  return `${b.w}×${b.h} @(${b.x},${b.y})` + (dpr === undefined ? "" : ` dpr ${dpr}`);
}

export default function HtmlPreview({
  path,
  url,
  fromChat,
}: {
  path: string;
  url: string;
  fromChat: boolean;
}) {
  const t = useT();
  const file = fileNameOf(path);
  // The name the page's messages carry: that of the file the address serves.
  const pageFile = pageFileOf(url) ?? file;
  const frame = useRef<HTMLIFrameElement>(null);
  const notes = useRef<Array<HTMLTextAreaElement | null>>([]);
  const [handshake, setHandshake] = useState<Handshake>("idle");
  const [diag, setDiag] = useState<Diagnostics>(FRESH);
  const [showDiag, setShowDiag] = useState(false);
  const [mode, setMode] = useState(false);
  const [list, setList] = useState<Annotation[] | null>(null);
  const [restored, setRestored] = useState(0);
  const [notice, setNotice] = useState<{ text: string; level: "info" | "warning" | "success" } | null>(null);
  const [focusSeq, setFocusSeq] = useState(0);
  const modeRef = useRef(mode);
  modeRef.current = mode;
  const listRef = useRef(list);
  listRef.current = list;
  const handshakeRef = useRef(handshake);
  handshakeRef.current = handshake;

  const post = useCallback((message: object) => {
    frame.current?.contentWindow?.postMessage(message, "*");
  }, []);

  // Everything starts afresh for another file.
  useEffect(() => {
    setHandshake("idle");
    setDiag(FRESH);
    setMode(false);
    setList(null);
    setRestored(0);
    setNotice(null);
  }, [path]);

  useEffect(() => {
    const onMessage = (event: MessageEvent) => {
      const ours = frame.current?.contentWindow != null && event.source === frame.current.contentWindow;
      const checked = checkMessage(event.data, ours, pageFile);
      if (!checked.ok) {
        setDiag((d) => ({
          ...d,
          seen: d.seen + 1,
          shape: d.shape + (checked.by === "shape" ? 1 : 0),
          source: d.source + (checked.by === "source" ? 1 : 0),
          lastReject: checked.reason,
        }));
        return;
      }
      setDiag((d) => ({ ...d, seen: d.seen + 1, passed: d.passed + 1, handshake: d.handshake || checked.message.type === "velkor:annotator-ready" }));
      const message = checked.message;
      if (message.type === "velkor:annotator-ready") {
        setHandshake("ready");
        post({ type: "velkor:annotate-theme", tokens: themeTokens(getComputedStyle(document.documentElement)) });
        const stored = loadHistory(path);
        if (stored.length > 0) {
          post({ type: "velkor:annotations-restore", annotations: stored });
          setRestored(stored.length);
          setNotice({ text: t("preview.restored", stored.length), level: "info" });
        }
        post({ type: "velkor:annotate-mode", on: modeRef.current });
      } else if (message.type === "velkor:annotations") {
        const grew = (listRef.current?.length ?? 0) < message.annotations.length;
        setList(message.annotations);
        storeHistory(path, message.annotations);
        if (modeRef.current && grew) setFocusSeq((n) => n + 1);
      } else {
        setMode(false);
        post({ type: "velkor:annotate-mode", on: false });
      }
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, [pageFile, path, post, t]);

  // The note box of a mark just placed takes the focus.
  useEffect(() => {
    if (focusSeq === 0) return;
    const boxes = notes.current;
    boxes[(listRef.current?.length ?? 0) - 1]?.focus();
  }, [focusSeq]);

  const onFrameLoad = () => {
    setDiag((d) => ({ ...d, loaded: true }));
    if (handshakeRef.current === "ready") return;
    setHandshake("pending");
    window.setTimeout(() => {
      if (handshakeRef.current !== "ready") setHandshake("missing");
    }, HANDSHAKE_WAIT_MS);
  };

  const toggleMode = () => {
    const on = !mode;
    setMode(on);
    if (on) setNotice({ text: t("preview.modeEntered"), level: "info" });
    post({ type: "velkor:annotate-mode", on });
  };

  const clearAll = () => {
    post({ type: "velkor:annotate-clear-all" });
    post({ type: "velkor:annotate-mode", on: false });
    setMode(false);
    setList([]);
    setRestored(0);
    storeHistory(path, []);
  };

  const annotations = list ?? [];
  const count = list ? list.length : restored;

  const discard = () => {
    setNotice({ text: t("preview.discarded", annotations.length), level: "warning" });
    clearAll();
  };

  const send = () => {
    if (!fromChat || annotations.length === 0) return;
    const text = annotationBatchText(file, annotations);
    window.dispatchEvent(new CustomEvent("velkor:add-quote-reference", { detail: { text } }));
    const n = annotations.length;
    clearAll();
    setNotice({ text: t("preview.sent", n), level: "success" });
  };

  const hint = diag.seen === 0 ? t("preview.hintSilent") : diag.source > 0 ? t("preview.hintSource") : t("preview.hintNoHandshake");

  return (
    <div className="preview-html">
      <div className="preview-html-bar">
        <button className={mode ? "active" : ""} onClick={toggleMode} data-testid="annotate-toggle">
          <Crosshair size={14} />
          {mode ? t("preview.exitMode") : t("preview.enterMode")}
          {!mode && count > 0 && <span className="badge" data-testid="annotate-count">{count}</span>}
        </button>
        {notice && (
          <span className={`preview-notice ${notice.level}`} data-testid="preview-notice">
            {notice.text}
          </span>
        )}
      </div>
      {handshake === "missing" && (
        <div className="preview-alert" data-testid="annotator-missing">
          <strong>{t("preview.annotatorMissing")}</strong>
          <span>{hint}</span>
          <button onClick={() => setShowDiag((s) => !s)}>{showDiag ? t("preview.collapse") : t("preview.diagnostics")}</button>
          {showDiag && (
            <dl className="preview-diag">
              <dt>{t("preview.diagFrame")}</dt>
              <dd>{diag.loaded ? t("preview.diagLoaded") : t("preview.diagNotLoaded")}</dd>
              <dt>{t("preview.diagSeen")}</dt>
              <dd>{t("preview.diagCount", diag.seen)}</dd>
              <dt>{t("preview.diagPassed")}</dt>
              <dd>{t("preview.diagCount", diag.passed)}</dd>
              <dt>{t("preview.diagShape")}</dt>
              <dd>{t("preview.diagCount", diag.shape)}</dd>
              <dt>{t("preview.diagSource")}</dt>
              <dd>{t("preview.diagCount", diag.source)}</dd>
              <dt>{t("preview.diagHandshake")}</dt>
              <dd>{diag.handshake ? t("preview.diagHandshakeOk") : t("preview.diagHandshakeNone")}</dd>
              <dt>{t("preview.diagLastReject")}</dt>
              <dd>{diag.lastReject || "-"}</dd>
            </dl>
          )}
        </div>
      )}
      <div className="preview-html-main">
        <iframe
          ref={frame}
          key={url}
          src={url}
          title={file}
          sandbox="allow-scripts allow-pointer-lock allow-modals allow-forms"
          onLoad={onFrameLoad}
          data-testid="preview-frame"
        />
        {mode && (
          <aside className="preview-annotations" data-testid="annotation-panel">
            <div className="preview-annotations-head">
              <strong>
                {annotations.length > 0 ? t("preview.count", annotations.length) : t("preview.emptyTitle")}
                {restored > 0 && t("preview.withRestored", restored)}
              </strong>
              <small>{file}</small>
            </div>
            {annotations.length === 0 && <p className="muted">{t("preview.emptyHint")}</p>}
            {annotations.map((a, i) => (
              <div className="preview-annotation" key={`${i}:${a.css_selector}`} data-testid="annotation-item">
                <div className="preview-annotation-head">
                  <span className="badge">{i + 1}</span>
                  <code title={a.css_selector}>{a.css_selector}</code>
                </div>
                <small>
                  {boxLabel(a.rect, a.dpr)}
                  {a.region && t("preview.region") + boxLabel(a.region)}
                </small>
                <textarea
                  ref={(el) => {
                    notes.current[i] = el;
                  }}
                  defaultValue={a.comment}
                  placeholder={t("preview.notePlaceholder")}
                  data-testid="annotation-note"
                  onChange={(e) => post({ type: "velkor:annotate-comment", index: i, comment: e.target.value })}
                />
                <div className="preview-annotation-actions">
                  <button
                    title={t("preview.locate")}
                    onClick={() => post({ type: "velkor:annotate-focus", selector: a.css_selector, seq: Date.now() })}
                  >
                    <Crosshair size={12} />
                  </button>
                  <button title={t("preview.remove")} onClick={() => post({ type: "velkor:annotate-remove", index: i })}>
                    <Trash2 size={12} />
                  </button>
                </div>
                <details>
                  <summary>{t("preview.snippet")}</summary>
                  <code className="preview-snippet">{a.outer_html_snippet}</code>
                </details>
              </div>
            ))}
            {annotations.length > 0 && (
              <div className="preview-annotations-foot">
                <button onClick={discard} title={t("preview.discardTitle")} data-testid="annotations-discard">
                  {t("preview.discard")}
                </button>
                <button
                  className="primary"
                  disabled={!fromChat}
                  title={fromChat ? "" : t("preview.sendDisabled")}
                  onClick={send}
                  data-testid="annotations-send"
                >
                  <Send size={12} /> {t("preview.send")}
                </button>
              </div>
            )}
          </aside>
        )}
      </div>
    </div>
  );
}
