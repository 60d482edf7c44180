// The execution trace of a turn: every step the run took, as cards or as a terminal, over the message list.
// It shows the live turn while a run goes on, or the steps a finished reply kept.
import { CheckCircle2, Loader2, X, XCircle } from "lucide-react";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { TimelineItem, ToolCallItem } from "../../conversation/types";
import { cut, formatDuration } from "../../lib/format";
import { useT, type Translate } from "../../lib/i18n";
import {
  argumentSummary,
  desktopState,
  diffHeading,
  foldedCalls,
  foldStart,
  headerState,
  lineDiff,
  paramsOf,
  progressPercent,
  shownOutput,
  SHOWN_CALLS,
  toolClass,
} from "./traceModel";
import "./trace.css";

const OUTPUT_LINES = 10;
const EXEC_OUTPUT_LINES = 50;
const FRESH_MS = 3000;
const TOP_REVEAL_PX = 32;

export type TraceView = "cards" | "terminal";

export interface TraceSource {
  items: readonly TimelineItem[];
  // The figures of the turn: a finished one's duration, or the live one's start.
  durationMs?: number | undefined;
  startedAtMs?: number | undefined;
  // How a turn that did not finish ended: stopped by the user, or by a failure.
  endedBy?: "interrupt" | "error" | null | undefined;
}

interface Props extends TraceSource {
  // What the panel shows, named for the page's tests: "live:<run>" or "reply:<message id>".
  source?: string;
  processing: boolean;
  completed: boolean;
  progress: { iteration: number; max: number } | null;
  rated: boolean;
  onRate?: (() => void) | undefined;
  onClose: () => void;
}

function Output({ item, t }: { item: ToolCallItem; t: Translate }) {
  const [open, setOpen] = useState(false);
  const kind = toolClass(item.toolName);
  if (kind === "read") return null;
  if (item.toolName === "Edit") {
    const p = paramsOf(item);
    const before = typeof p.old_string === "string" ? p.old_string : "";
    const after = typeof p.new_string === "string" ? p.new_string : "";
    if (before !== "" || after !== "") {
      const diff = lineDiff(before, after);
      return (
        <div className="trace-diff" data-testid="trace-diff">
          <div className="trace-diff-head">{diffHeading(t, diff.added, diff.removed)}</div>
          {diff.lines.map((l, i) => (
            <div key={i} className={`trace-diff-line ${l.kind}`} data-line={l.kind}>
              {l.kind === "add" ? "+ " : l.kind === "del" ? "- " : "  "}
              {l.text}
            </div>
          ))}
        </div>
      );
    }
  }
  const output = shownOutput(item, t);
  const lines = output === "" ? [] : output.replace(/\n$/, "").split("\n");
  const limit = kind === "exec" ? EXEC_OUTPUT_LINES : OUTPUT_LINES;
  const shown = open ? lines : lines.slice(0, limit);
  const more = lines.length - shown.length;
  return (
    <>
      {shown.length > 0 && <pre className="trace-output">{shown.join("\n")}</pre>}
      {more > 0 && (
        <button className="trace-more" data-testid="trace-more" onClick={() => setOpen(true)}>
          {t("trace.moreLines", more)}
        </button>
      )}
      {item.isTruncated && item.outputFullSize !== undefined && (
        <button className="trace-more" data-testid="trace-truncated" onClick={() => setOpen(true)}>
          {t("trace.truncated", item.outputFullSize)}
        </button>
      )}
    </>
  );
}

function statusLine(item: ToolCallItem, t: Translate): string {
  const desktop = item.status === "running" ? null : desktopState(item.toolName, item.output, paramsOf(item));
  if (desktop) return t(`desktopAction.${desktop}`);
  if (item.status === "running") return t("trace.running.status");
  return item.status === "success" ? "exit 0" : "exit 1";
}

const Call = memo(function Call({ item, view, fresh }: { item: ToolCallItem; view: TraceView; fresh: boolean }) {
  const t = useT();
  const sub = item.fromTask === true;
  const icon =
    item.status === "running" ? <Loader2 className="spin" size={13} /> : item.status === "success" ? <CheckCircle2 size={13} /> : <XCircle size={13} />;
  return (
    <div
      className={`trace-call status-${item.status} class-${toolClass(item.toolName)}${fresh ? " fresh" : ""}`}
      data-testid="trace-call"
      data-tool={item.toolName}
      data-class={toolClass(item.toolName)}
    >
      <div className="trace-prompt" data-testid="trace-prompt">
        {view === "terminal" ? <span className="trace-sigil">{sub ? "▸" : "$"}</span> : icon}
        {view === "terminal" && " "}
        <span className="trace-tool">{item.toolName}</span> <span className="trace-args">{argumentSummary(item)}</span>
        <span className={`trace-agent${sub ? " task" : ""}`}>{sub ? "TASK" : "LEADER"}</span>
        {item.durationMs !== undefined && <span className="trace-duration">{formatDuration(item.durationMs)}</span>}
      </div>
      <Output item={item} t={t} />
      <div className="trace-status" data-testid="trace-status">
        {statusLine(item, t)}
      </div>
    </div>
  );
});

function Other({ item, fresh, open, onToggle }: { item: TimelineItem; fresh: boolean; open: boolean; onToggle: (id: string, open: boolean) => void }) {
  const t = useT();
  const cls = fresh ? " fresh" : "";
  if (item.kind === "thinking") {
    return (
      <details
        className={`trace-thinking${cls}`}
        data-testid="trace-thinking"
        open={open}
        onToggle={(e) => onToggle(item.id, (e.currentTarget as HTMLDetailsElement).open)}
      >
        <summary>{t("trace.thinkingItem")}</summary>
        <div className="trace-thinking-text">{item.text}</div>
      </details>
    );
  }
  if (item.kind === "text") {
    if (item.text.trim() === "") return null;
    // Whose words these are, as the calls say it: the leader's, or a sub-task's agent's.
    const sub = item.fromTask === true;
    return (
      <div className={`trace-text${sub ? " from-task" : ""}${cls}`} data-testid="trace-text" data-agent={sub ? "task" : "leader"}>
        <span className={`trace-agent${sub ? " task" : ""}`}>{sub ? "TASK" : "LEADER"}</span> {cut(item.text.trim(), 300)}
      </div>
    );
  }
  if (item.kind === "reminder") {
    return (
      <div className={`trace-reminder${cls}`}>
        {item.text} ({item.count}/{item.maxCount})
      </div>
    );
  }
  if (item.kind === "task") {
    return (
      <div className={`trace-task status-${item.status}${cls}`} data-testid="trace-task">
        <span className="trace-agent task">{t("trace.task")}</span> {item.text}
        {item.summary !== "" && <div className="trace-task-summary">{cut(item.summary, 200)}</div>}
      </div>
    );
  }
  return null;
}

function useClock(running: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [running]);
  return now;
}

export function TracePanel({ items, durationMs, startedAtMs, endedBy, source, processing, completed, progress, rated, onRate, onClose }: Props) {
  const t = useT();
  const [view, setView] = useState<TraceView>("cards");
  const [shown, setShown] = useState(SHOWN_CALLS);
  const [openThinking, setOpenThinking] = useState<ReadonlySet<string>>(() => new Set());
  const body = useRef<HTMLDivElement>(null);
  const lastTop = useRef(0);
  const following = useRef(true);

  const allCalls = useMemo(() => items.filter((i): i is ToolCallItem => i.kind === "tool_call"), [items]);
  const failed = allCalls.filter((c) => c.status === "error").length;

  // The window of shown calls starts again when the trace starts again or loses calls (another turn).
  const anchor = useRef<{ first: string | undefined; calls: number }>({ first: items[0]?.id, calls: allCalls.length });
  if (anchor.current.first !== items[0]?.id || allCalls.length < anchor.current.calls) {
    anchor.current = { first: items[0]?.id, calls: allCalls.length };
    if (shown !== SHOWN_CALLS) setShown(SHOWN_CALLS);
  } else {
    anchor.current.calls = allCalls.length;
  }

  const start = foldStart(items, shown);
  const hidden = foldedCalls(items, shown);
  const earlier = foldedCalls(items, SHOWN_CALLS);
  const visible = items.slice(start);

  // Items new since the last render stand out for a moment; those shown when the panel opened do not.
  // Each highlight fades on a timer of its own: a later step must not keep an earlier one lit.
  const seen = useRef<Set<string> | null>(null);
  const fading = useRef<Set<number>>(new Set());
  const [fresh, setFresh] = useState<ReadonlySet<string>>(() => new Set());
  useEffect(() => {
    // Only a turn still going on brings new steps; a finished one shows what it kept, all of it known.
    if (seen.current === null || !processing) {
      seen.current = new Set(items.map((i) => i.id));
      return;
    }
    const known = seen.current;
    const added = items.filter((i) => !known.has(i.id)).map((i) => i.id);
    if (added.length === 0) return;
    for (const id of added) known.add(id);
    setFresh((old) => new Set([...old, ...added]));
    const timer = window.setTimeout(() => {
      fading.current.delete(timer);
      setFresh((old) => new Set([...old].filter((id) => !added.includes(id))));
    }, FRESH_MS);
    fading.current.add(timer);
  }, [items, processing]);
  useEffect(() => {
    const timers = fading.current;
    return () => {
      for (const timer of timers) window.clearTimeout(timer);
    };
  }, []);

  useLayoutEffect(() => {
    const el = body.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, [items, view]);

  const now = useClock(processing && durationMs === undefined && startedAtMs !== undefined);
  const duration = durationMs ?? (startedAtMs !== undefined ? Math.max(0, now - startedAtMs) : 0);
  const head = headerState(items, processing, completed, endedBy ?? null);
  const stateText = head.state === "tool" ? t("trace.tool", head.tool ?? "") : t(`trace.${head.state}`);

  const revealMore = () => setShown((n) => n + SHOWN_CALLS);
  const foldLine =
    earlier > 0 ? (
      <button
        className="trace-fold"
        data-testid="trace-fold"
        onClick={() => (hidden > 0 ? revealMore() : setShown(SHOWN_CALLS))}
      >
        {hidden > 0 ? t("trace.folded", hidden) : t("trace.unfolded", earlier)}
      </button>
    ) : null;

  return (
    <aside className={`trace-panel view-${view}`} data-testid="trace-panel" data-view={view} data-source={source}>
      <header className="trace-head">
        <span className={`trace-state state-${head.state}`} data-testid="trace-state">
          {stateText}
        </span>
        <span className="trace-figures" data-testid="trace-figures">
          {t("trace.calls", allCalls.length, formatDuration(duration))}
          {failed > 0 && t("trace.failedCalls", failed)}
        </span>
        <button
          className="trace-toggle"
          data-testid="trace-toggle"
          title={view === "cards" ? t("trace.toTerminal") : t("trace.toCards")}
          onClick={() => setView((v) => (v === "cards" ? "terminal" : "cards"))}
        >
          {view === "cards" ? "UI" : "TERM"}
        </button>
        <button className="trace-close" data-testid="trace-close" title={t("trace.close")} onClick={onClose}>
          <X size={14} />
        </button>
      </header>
      {processing && (
        <div className="trace-progress">
          <i style={{ width: `${progressPercent(completed, progress, items)}%` }} />
        </div>
      )}
      {openThinking.size > 0 && (
        <button className="trace-fold-thinking" data-testid="trace-fold-thinking" onClick={() => setOpenThinking(new Set())}>
          {t("trace.foldThinking")}
        </button>
      )}
      <div
        className="trace-body"
        ref={body}
        data-testid="trace-body"
        onScroll={(e) => {
          const el = e.currentTarget;
          const up = el.scrollTop < lastTop.current - 2;
          lastTop.current = el.scrollTop;
          following.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 40;
          if (up && el.scrollTop <= TOP_REVEAL_PX && hidden > 0) revealMore();
        }}
      >
        {items.length === 0 && processing ? (
          <div className="trace-waiting">{t("trace.waiting")}</div>
        ) : (
          <>
            {foldLine}
            {visible.map((item) =>
              item.kind === "tool_call" ? (
                <Call key={item.id} item={item} view={view} fresh={fresh.has(item.id)} />
              ) : (
                <Other
                  key={item.id}
                  item={item}
                  fresh={fresh.has(item.id)}
                  open={openThinking.has(item.id)}
                  onToggle={(id, open) =>
                    setOpenThinking((old) => {
                      if (old.has(id) === open) return old;
                      const next = new Set(old);
                      if (open) next.add(id);
                      else next.delete(id);
                      return next;
                    })
                  }
                />
              ),
            )}
          </>
        )}
      </div>
      {!processing && onRate && (
        <footer className="trace-foot">
          {rated ? (
            <span className="trace-rated" data-testid="trace-rated">
              {t("trace.rated")}
            </span>
          ) : (
            <button data-testid="trace-rate" onClick={onRate}>
              {t("trace.rate")}
            </button>
          )}
        </footer>
      )}
    </aside>
  );
}
