// The conversation as rows: who wrote, when, images, the text (assistant text as Markdown, everything else
// as plain text), the steps and figures of each answer.
import { BookOpen, Camera, Copy, History, Quote, RotateCcw, Sparkles, Star, Workflow } from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { compactionGroups, displayMerge, foldedIndexes } from "../conversation/history";
import type { Message, Reference, Stage, TimelineItem } from "../conversation/types";
import { copyText } from "../mobile/clipboard";
import { assetUrl } from "../lib/assets";
import { readSetting } from "../lib/storage";
import { Avatar } from "./Avatar";
import { cut, formatClock } from "../lib/format";
import { useT, type Translate } from "../lib/i18n";
import { Markdown } from "./Markdown";
import { ToolSteps } from "./ToolSteps";
import { WelcomeLogo } from "./WelcomeLogo";
import { TurnFigures, runningCall } from "./TurnFigures";
import { ImageViewer } from "./trace/ImageViewer";
import { railTurns, TurnRail } from "./trace/TurnRail";

const FOLLOW_DISTANCE = 80;

export { assetUrl };

// Images a message may show: pictures carried inline, local files through the asset scheme, the
// program's own origin and web addresses (the window's policy decides which hosts load).
export function safeImageSource(src: string): string | null {
  if (/^data:image\/(png|jpe?g|gif|webp|bmp);base64,/i.test(src)) return src;
  if (src.startsWith("/")) return assetUrl(src);
  try {
    const url = new URL(src, window.location.href);
    if (url.protocol === "http:" || url.protocol === "https:" || url.protocol === "asset:") return url.href;
  } catch {
    return null;
  }
  return null;
}

const time = (ms: number): string => formatClock(ms);

interface Props {
  messages: readonly Message[];
  stage: Stage;
  timeline: readonly TimelineItem[];
  streamingId: string | null;
  onRetry: (m: Message) => void;
  onRate?: (m: Message, question: string | undefined) => void;
  // Opens the execution trace of a finished reply.
  onTrace?: (m: Message) => void;
  // Asks the model to go on with an answer the provider cut.
  onContinue?: (m: Message) => void;
  // The welcome view's offer of the last conversation: asked when it shows, run by its button.
  resume?: { available: () => Promise<boolean>; run: () => Promise<boolean> };
}

function ResumeOffer({ resume }: { resume: NonNullable<Props["resume"]> }) {
  const t = useT();
  const [offered, setOffered] = useState(false);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    void resume.available().then((yes) => live && setOffered(yes));
    return () => {
      live = false;
    };
  }, [resume]);
  if (!offered) return null;
  return (
    <button
      className="resume-button"
      data-testid="resume-button"
      disabled={busy}
      onClick={() => {
        setBusy(true);
        void resume.run().finally(() => setBusy(false));
      }}
    >
      {t("welcome.resume")}
    </button>
  );
}

// A capture reference shows as its picture: the one it carries, else its file.
export function capturePicture(r: Reference): string | null {
  const meta = r.meta && typeof r.meta === "object" ? (r.meta as Record<string, unknown>) : {};
  const data = typeof meta.base64 === "string" ? meta.base64 : "";
  if (data !== "") return safeImageSource(data.startsWith("data:") ? data : `data:image/png;base64,${data}`);
  const path = typeof meta.path === "string" ? meta.path : "";
  return path !== "" ? safeImageSource(path) : null;
}

const REFERENCE_ICONS: Record<string, typeof Camera> = { capture: Camera, skill: Sparkles, knowledge: BookOpen, workflow: Workflow, quote: Quote };

function CopyButton({ text }: { text: string }) {
  const t = useT();
  const [copied, setCopied] = useState(false);
  return (
    <button
      className="msg-action"
      title={t("message.copyTitle")}
      onClick={() => {
        // The clipboard where the page may use it, else a hidden text area and the copy command.
        void copyText(text).then(
          () => {
            setCopied(true);
            window.setTimeout(() => setCopied(false), 1500);
          },
          (e: unknown) => console.warn("[Copy] the text could not be copied:", e),
        );
      }}
    >
      <Copy size={12} /> {copied ? t("message.copied") : t("message.copy")}
    </button>
  );
}

// The card that stands for a compacted stretch of the conversation: how many messages became one.
export function refineFigures(count: number, sessionId: string, t: Translate): string {
  let text = t("refineCard.figures", count);
  if (count > 1) text += ` · ${(((count - 1) / count) * 100).toFixed(1)}%`;
  if (sessionId) text += ` · #${sessionId.slice(0, 8)}`;
  return text;
}

function RefineCard({ m }: { m: Message }) {
  const t = useT();
  const streaming = m.refineStatus === "streaming";
  return (
    <div className="msg msg-refine" data-testid="msg-refine" data-id={m.id}>
      <div className="msg-head">
        <span className="msg-label">{streaming ? t("refine.running") : t("refine.done")}</span>
        {!streaming && <span>{refineFigures(m.messageCount ?? 0, m.sessionId ?? "", t)}</span>}
      </div>
      <details className="msg-body" open={streaming}>
        <summary>{streaming ? "…" : t("refine.done")}</summary>
        <div className="plain">{m.content}</div>
        {streaming && <span className="cursor" />}
      </details>
    </div>
  );
}

const NO_STEPS: readonly TimelineItem[] = [];

// Who the rows say wrote them: the relation's names, and the avatars when the user chose to show them.
export interface People {
  userLabel: string;
  assistantName: string;
  avatars: { user: string; assistant: string } | null;
}

export function readPeople(): People {
  const show = readSetting("velkor_show_avatar") === "true";
  return {
    userLabel: readSetting("velkor_rel_user_label")?.trim() ?? "",
    assistantName: readSetting("velkor_rel_assistant")?.trim() ?? "",
    avatars: show ? { user: readSetting("velkor_user_avatar") ?? "", assistant: readSetting("velkor_velkor_avatar") ?? "" } : null,
  };
}

const NOBODY: People = { userLabel: "", assistantName: "", avatars: null };


// A row renders again only when what it shows changes: events that leave the conversation as it was (usage
// figures, stage polls) and the other rows' streaming do not parse its Markdown again.
const Row = memo(function Row({ m, live, timeline, canRetry, onRetry, onRate, onTrace, onContinue, onImage, question, people = NOBODY }: {
  m: Message;
  people?: People;
  live: boolean;
  timeline: readonly TimelineItem[];
  canRetry: boolean;
  onRetry: (m: Message) => void;
  onRate?: ((m: Message, question: string | undefined) => void) | undefined;
  onTrace?: ((m: Message) => void) | undefined;
  onImage?: ((src: string) => void) | undefined;
  onContinue?: ((m: Message) => void) | undefined;
  // The user's message this answer replies to, for the rating.
  question?: string | undefined;
}) {
  const t = useT();
  if (m.role === "refine") return <RefineCard m={m} />;
  const label =
    m.role === "user" ? people.userLabel || t("chat.you") : m.role === "system" ? t("chat.system") : people.assistantName || "Velkor";
  const avatar = people.avatars && m.role !== "system" ? (m.role === "user" ? people.avatars.user : people.avatars.assistant) : null;
  const steps = live ? timeline : m.traceItems ?? [];
  return (
    <div className={`msg msg-${m.role}${m.failed ? " msg-failed" : ""}`} data-testid={`msg-${m.role}`} data-id={m.id}>
      <div className="msg-head">
        {avatar !== null && (
          <span className="msg-avatar" data-testid="msg-avatar">
            <Avatar path={avatar} fallback={m.role === "user" ? "U" : "A"} />
          </span>
        )}
        <span className="msg-label">{label}</span>
        {m.sourceLabel && <span className="msg-source" title={t("message.fromPlugin", m.sourceLabel)}>{m.sourceLabel}</span>}
        {(m.append === "queued" || m.append === "dropped") && (
          <span className="msg-append" data-testid="msg-append" data-append={m.append}>
            {t(m.append === "queued" ? "message.appendQueued" : "message.appendDropped")}
          </span>
        )}
        <span className="msg-time">{time(m.timestamp)}</span>
      </div>
      {m.images && m.images.length > 0 && (
        <div className="msg-images">
          {m.images.map((src, i) => {
            const safe = safeImageSource(src);
            return safe ? (
              <img
                key={i}
                src={safe}
                alt={t("message.image", i + 1)}
                data-testid="msg-image"
                onClick={onImage ? () => onImage(safe) : undefined}
                onError={(e) => (e.currentTarget.style.display = "none")}
              />
            ) : null;
          })}
        </div>
      )}
      {m.references && m.references.length > 0 && (
        <div className="msg-refs">
          {m.references.map((r) => {
            if (r.type === "capture") {
              const src = capturePicture(r);
              return src ? (
                <img key={`${r.type}:${r.id}`} className="ref-capture" src={src} alt={cut(r.label, 60)} data-testid="msg-image"
                  onClick={onImage ? () => onImage(src) : undefined} onError={(e) => (e.currentTarget.style.display = "none")} />
              ) : null;
            }
            const Icon = REFERENCE_ICONS[r.type];
            return (
              <span key={`${r.type}:${r.id}`} className="ref-chip" data-type={r.type}>
                {Icon && <Icon size={11} />} {cut(r.label, 60)}
              </span>
            );
          })}
        </div>
      )}
      {m.audio && m.audio.length > 0 && (
        <div className="msg-audio">
          {m.audio.map((src, i) => {
            const safe = safeImageSource(src) ?? (/^data:audio\//i.test(src) ? src : null);
            return safe ? <audio key={i} controls preload="none" src={safe} data-testid="msg-audio" /> : null;
          })}
        </div>
      )}
      {m.role === "assistant" && steps.length > 0 && <ToolSteps items={steps} />}
      <div className="msg-body" data-testid="msg-body">
        {m.role === "assistant" ? (
          live && m.content === "" ? (
            <span className="dots" aria-label="…">
              <i />
              <i />
              <i />
            </span>
          ) : (
            <>
              <Markdown text={m.content} />
              {live && <span className="cursor" />}
            </>
          )
        ) : (
          <div className="plain">{m.content}</div>
        )}
      </div>
      {m.role === "assistant" && m.stop && (
        <div className="msg-stop" data-testid="msg-stop" data-continue={m.stop.canContinue}>
          <span>{m.stop.note}</span>
          {m.stop.canContinue && onContinue && !live && (
            <button className="msg-action" data-testid="continue-button" onClick={() => onContinue(m)}>
              {t("message.continue")}
            </button>
          )}
        </div>
      )}
      {m.role === "assistant" && !live && (
        <div className="msg-actions">
          <CopyButton text={m.content} />
          {onRate && (
            <button className="msg-action" data-testid="rate-button" onClick={() => onRate(m, question)}>
              <Star size={12} /> {t("message.rate")}
            </button>
          )}
          {onTrace && m.traceItems && m.traceItems.length > 0 && (
            <button className="msg-action" data-testid="trace-button" title={t("message.traceTitle")} onClick={() => onTrace(m)}>
              <History size={12} /> {t("message.trace")}
            </button>
          )}
        </div>
      )}
      {m.role === "assistant" && <TurnFigures meta={m.meta} live={live} running={live ? runningCall(timeline) : null} />}
      {m.failed && canRetry && (
        <button className="msg-action retry" onClick={() => onRetry(m)}>
          <RotateCcw size={12} /> {t("message.retry")}
        </button>
      )}
    </div>
  );
});

// What a conversation looks like at its start, for laying the view out once before it is needed: a question
// and an answer with the usual Markdown (emphasis, code, a list), in the window's language (the Chinese one
// mixes in Latin script), finished and still streaming.
function sampleMessages(t: Translate): [Message, Message] {
  return [
    { id: "sample-user", role: "user", content: t("sample.question"), timestamp: 0, runtime: "done" },
    {
      id: "sample-answer",
      role: "assistant",
      content: t("sample.answer"),
      timestamp: 0,
      runtime: "done",
      meta: { durationMs: 1200, contextDeltaTokens: 18, toolCalls: 0 },
    },
  ];
}

export function ConversationSample() {
  const t = useT();
  const samples = useMemo(() => sampleMessages(t), [t]);
  const noop = () => undefined;
  return (
    <>
      {samples.map((m) => (
        <Row key={m.id} m={m} live={false} timeline={NO_STEPS} canRetry={false} onRetry={noop} onRate={noop} />
      ))}
      <Row
        m={{ ...samples[1], id: "sample-live", runtime: "live" }}
        live
        timeline={NO_STEPS}
        canRetry={false}
        onRetry={noop}
      />
    </>
  );
}

export const MessageList = memo(function MessageList({ messages, stage, timeline, streamingId, onRetry, onRate, onTrace, onContinue, resume }: Props) {
  const t = useT();
  const shown = useMemo(() => displayMerge(messages), [messages]);
  const turns = useMemo(() => railTurns(shown), [shown]);
  // The names and avatars as the settings hold them when the list changes (the relation page writes them).
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const people = useMemo(() => readPeople(), [shown]);
  const [viewing, setViewing] = useState<string | null>(null);
  const closeViewer = useCallback(() => setViewing(null), []);
  const box = useRef<HTMLDivElement>(null);
  const [following, setFollowing] = useState(true);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const folded = useMemo(() => foldedIndexes(shown, expanded), [shown, expanded]);
  const groups = useMemo(() => new Map(compactionGroups(shown).map((g) => [g.refineId, g])), [shown]);

  // Following the newest message reads the list's height, which lays the page out. Streaming brings many
  // updates between two frames; the list is moved once, just before the frame that shows them.
  const followFrame = useRef<number | null>(null);
  const followingNow = useRef(following);
  followingNow.current = following;
  useLayoutEffect(() => {
    if (!following || followFrame.current !== null) return;
    followFrame.current = window.requestAnimationFrame(() => {
      followFrame.current = null;
      const el = box.current;
      if (el && followingNow.current) el.scrollTop = el.scrollHeight;
    });
  }, [shown, timeline, following]);
  useEffect(
    () => () => {
      if (followFrame.current !== null) window.cancelAnimationFrame(followFrame.current);
    },
    [],
  );
  // The list shrinks, or a row grows, without a new message: the status strip, the pause panel or a
  // taller composer take their room from below it, and an ended turn's chips come in under its answer. A
  // list that followed the newest message keeps it in view then too, instead of leaving the last answer's
  // end (its chips, the text a pause kept) under the fold.
  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(() => {
      if (followingNow.current) el.scrollTop = el.scrollHeight;
    });
    observer.observe(el);
    for (const row of Array.from(el.children)) observer.observe(row);
    return () => observer.disconnect();
  }, [shown]);

  useEffect(() => {
    if (stage === "running") setFollowing(true);
  }, [stage]);

  const lastAssistant = [...shown].reverse().find((m) => m.role === "assistant");
  if (shown.length === 0) {
    return (
      <div className="welcome" data-testid="welcome">
        <WelcomeLogo />
        <div className="welcome-sub">{t("welcome.subtitle")}</div>
        {resume && <ResumeOffer resume={resume} />}
      </div>
    );
  }
  return (
    <>
    <div
      className="message-list"
      ref={box}
      data-testid="message-list"
      onScroll={(e) => {
        const el = e.currentTarget;
        setFollowing(el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_DISTANCE);
      }}
    >
      {shown.map((m, index) => {
        const group = groups.get(m.id);
        if (group && !group.streaming && group.count > 0) {
          const open = expanded.has(m.id);
          const bar = (
            <button
              key={`archive-${m.id}`}
              className="archive-bar"
              data-testid="archive-bar"
              onClick={() =>
                setExpanded((old) => {
                  const next = new Set(old);
                  if (open) next.delete(m.id);
                  else next.add(m.id);
                  return next;
                })
              }
            >
              {t("refineCollapse.archived", group.count)}
            </button>
          );
          return [bar, <Row key={m.id} m={m} live={false} timeline={NO_STEPS} canRetry={false} onRetry={onRetry} />];
        }
        if (folded.has(index)) return null;
        const live = m.runtime === "live" && stage === "running" && (m.id === streamingId || m === lastAssistant);
        const rated = onRate !== undefined && m.role === "assistant" && !live;
        const question = rated ? [...shown.slice(0, index)].reverse().find((x) => x.role === "user")?.content : undefined;
        return (
          <Row
            key={m.id}
            m={m}
            live={live}
            timeline={live ? timeline : NO_STEPS}
            canRetry={stage === "idle"}
            onRetry={onRetry}
            onRate={rated ? onRate : undefined}
            onTrace={m.role === "assistant" && !live ? onTrace : undefined}
            onImage={setViewing}
            // Only the last answer goes on from where it was cut, and only while nothing runs.
            onContinue={m === lastAssistant && stage === "idle" ? onContinue : undefined}
            question={question}
            people={people}
          />
        );
      })}
      {!following && (
        <button className="back-to-bottom" onClick={() => setFollowing(true)}>
          {t("chat.backToBottom")}
        </button>
      )}
    </div>
    <TurnRail turns={turns} list={box} />
    {viewing !== null && <ImageViewer src={viewing} onClose={closeViewer} />}
    </>
  );
});
