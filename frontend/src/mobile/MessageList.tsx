// The messages of the conversation, the last ones first in view.
import { useEffect, useMemo, useRef, useState } from "react";
import { Mark } from "./Mark";
import { useT } from "../lib/i18n";
import type { MobileController, View } from "./controller";
import { groupForDisplay, PAGE_SIZE, type PhoneMessage } from "./state";
import { RatingDialog } from "./RatingDialog";
import { ProgressLine, TraceSheet, hasSteps } from "./Trace";
import { copyText } from "./clipboard";
import { ImagePreview } from "./ImagePreview";
import { PhoneMarkdown } from "./PhoneMarkdown";
import { ScrollRootContext } from "./fileImages";

function hhmm(ms: number): string {
  const d = new Date(ms);
  return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
}

function Actions({ m, onRate }: { m: PhoneMessage; onRate(m: PhoneMessage): void }) {
  const t = useT();
  const [copied, setCopied] = useState(false);
  return (
    <div className="m-msg-actions">
      <button
        type="button"
        onClick={() =>
          void copyText(m.content).then(() => {
            setCopied(true);
            window.setTimeout(() => setCopied(false), 1500);
          })
        }
      >
        {copied ? t("mobile.copied") : t("mobile.copy")}
      </button>
      <button type="button" onClick={() => onRate(m)}>
        {t("mobile.rate")}
      </button>
    </div>
  );
}

function Row({ m, assistant, onRate, onTrace }: { m: PhoneMessage; assistant: string; onRate(m: PhoneMessage): void; onTrace(id: string): void }) {
  const t = useT();
  const [preview, setPreview] = useState<string | null>(null);
  if (m.role === "system") return <div className="m-system">{m.content}</div>;
  const sender =
    m.role === "user" ? (m.pending || m.source === "mobile" ? t("mobile.me") : t("mobile.fromDesktop")) : m.role === "assistant" ? assistant : t("mobile.system");
  return (
    <article className={"m-msg m-msg-" + m.role + (m.pending ? " m-pending" : "")} data-id={m.id}>
      <header>
        <span>{sender}</span>
        <time>{hhmm(m.timestamp)}</time>
      </header>
      {m.role === "assistant" && hasSteps(m) && <ProgressLine m={m} onOpen={() => onTrace(m.id)} />}
      <div className="m-body">
        {m.images?.map((src, i) => <img key={i} src={src} alt="" loading="lazy" onClick={() => setPreview(src)} />)}
        {m.audio?.map((src, i) => <audio key={i} src={src} controls preload="none" />)}
        {m.role === "refine" && <div className="m-refine-head">{m.streaming ? t("mobile.refining") : t("refine.done")}</div>}
        <PhoneMarkdown text={m.content} />
        {m.streaming && <span className="m-cursor" aria-hidden="true" />}
      </div>
      {m.role === "assistant" && m.stop && (
        <div className="m-stop" data-continue={m.stop.canContinue}>
          {m.stop.note}
        </div>
      )}
      {m.role === "assistant" && !m.streaming && m.content.trim() !== "" && <Actions m={m} onRate={onRate} />}
      {preview && <ImagePreview src={preview} onClose={() => setPreview(null)} />}
    </article>
  );
}

export function MessageList({ c, view }: { c: MobileController; view: View }) {
  const t = useT();
  const [rating, setRating] = useState<PhoneMessage | null>(null);
  const [traceOf, setTraceOf] = useState<string | null>(null);
  const traced = traceOf === null ? undefined : view.conv.messages.find((m) => m.id === traceOf);
  // The sheet closes by itself once the message it was opened on has finished streaming.
  const wasStreaming = useRef(false);
  useEffect(() => {
    if (traced?.streaming) wasStreaming.current = true;
    else if (traced && wasStreaming.current) {
      wasStreaming.current = false;
      setTraceOf(null);
    }
  }, [traced]);
  // The list element: the pictures' scroll root, and scrolled to its end while the user is near it.
  const [root, setRoot] = useState<HTMLDivElement | null>(null);
  const atBottom = useRef(true);
  const all = useMemo(() => groupForDisplay(view.conv.messages), [view.conv.messages]);
  const [shown, setShown] = useState(PAGE_SIZE);
  const hidden = Math.max(0, all.length - shown);
  const messages = hidden > 0 ? all.slice(hidden) : all;
  useEffect(() => {
    if (root && atBottom.current) root.scrollTop = root.scrollHeight;
  }, [root, messages, view.conv.activity]);
  const name = typeof view.conv.identity?.assistantName === "string" && view.conv.identity.assistantName ? view.conv.identity.assistantName : "Velkor";
  return (
    <div
      className="m-list"
      ref={setRoot}
      onScroll={(e) => {
        const el = e.currentTarget;
        atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 80;
      }}
    >
      {all.length === 0 && !view.conv.activity.running && (
        <div className="m-empty">
          <Mark className="m-mark" />
          <p>{t("mobile.emptyTitle")}</p>
          <p className="m-muted">{t("mobile.emptyDesc")}</p>
        </div>
      )}
      {all.length === 0 && view.conv.activity.running && (
        <div className="m-progress">
          <span className="m-spinner" />
          {view.conv.activity.goal || t("mobile.executing")}
        </div>
      )}
      {hidden > 0 && (
        <button type="button" className="m-earlier" onClick={() => setShown((n) => n + PAGE_SIZE)}>
          {t("mobile.loadEarlier", hidden)}
        </button>
      )}
      <ScrollRootContext.Provider value={root}>
        {messages.map((m) => (
          <Row key={m.id} m={m} assistant={name} onRate={setRating} onTrace={setTraceOf} />
        ))}
      </ScrollRootContext.Provider>
      {traced && <TraceSheet m={traced} usage={view.conv.tokenUsage} onClose={() => setTraceOf(null)} />}
      {rating && <RatingDialog c={c} message={rating} onClose={() => setRating(null)} />}
    </div>
  );
}
