// The small chips of the input dock: the context meter with the connection-health chip, the append queue
// and the media-progress badge.
import { ListOrdered, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { bridgeInvoke, bridgeListen } from "../../bridge";
import type { ConversationState } from "../../conversation/types";
import { formatClock, formatCount, formatDuration, formatSpeed } from "../../lib/format";
import { friendlyError } from "../../lib/friendlyError";
import { useT } from "../../lib/i18n";
import { contextLabel } from "../../lib/models";
import { mediaPercent, meterLevel, meterLimit, queueBadge } from "./rules";

const QUEUE_POLL_MS = 1500;

/** The limit is read at mount, after a model switch and at the end of each run (a run may switch it). */
export function ContextMeter({ state, refresh, onMarkRead }: { state: ConversationState; refresh: number; onMarkRead: () => void }) {
  const t = useT();
  const [nativeLimit, setNativeLimit] = useState(0);
  const [incidents, setIncidents] = useState(false);
  const [tab, setTab] = useState<"all" | "unread">("all");
  const idle = state.stage === "idle";
  useEffect(() => {
    if (!idle) return;
    let live = true;
    bridgeInvoke("get_context_limit")
      .then((n) => live && setNativeLimit(typeof n === "number" && n > 0 ? n : 0))
      .catch(() => live && setNativeLimit(0));
    return () => {
      live = false;
    };
  }, [refresh, idle]);
  const { limit, known } = meterLimit(nativeLimit);
  const main = state.usage.main;
  const meta = state.liveMeta;
  // Until the run reports the conversation's size, the turn under way counts what its calls have used. Once
  // it is over its sum is no size of the conversation: after a refine has emptied the gauge it would show
  // the conversation bigger than before it was condensed.
  const live = state.executionActive ? meta : {};
  const used = main?.inputTokens ?? live.inputTokens ?? 0;
  const exec = state.usage.exec;
  const lines: string[] = [];
  if (exec && exec.inputTokens > 0) lines.push(t("ctx.cache", ((exec.cacheHitTokens / exec.inputTokens) * 100).toFixed(1)));
  lines.push(t("ctx.total", formatCount(used + (main?.outputTokens ?? live.outputTokens ?? 0))));
  // Without a window the model is known to have, the meter counts against the agent's default one and says so.
  const capacity = known ? formatCount(limit) : t("ctx.assumed", contextLabel(limit));
  lines.push(known ? t("ctx.capacity", capacity) : t("ctx.capacityAssumed", contextLabel(limit)));
  if (meta.toolCalls !== undefined) lines.push(t("ctx.steps", meta.toolCalls));
  if (meta.durationMs !== undefined) lines.push(t("ctx.elapsed", formatDuration(meta.durationMs)));
  // The run measures each model call and reports it as the call's own usage (exec); the main record is
  // the context gauge, which carries no timings.
  const ttft = exec?.ttftMs ?? main?.ttftMs ?? meta.ttftMs;
  if (ttft !== undefined) lines.push(t("ctx.ttft", formatDuration(ttft)));
  const tps = exec?.genTps ?? main?.genTps ?? meta.genTps;
  if (tps !== undefined && Number.isFinite(tps)) lines.push(`${formatSpeed(tps)} tok/s`);
  const health = state.health;
  const retry = health.retry;
  const pulse = health.pulse;
  const healthShown = retry !== null || pulse !== null || health.status === "offline" || health.status === "connecting" || health.status === "degraded";
  const healthText = retry ? `retry ${retry.attempt}/${retry.max}` : pulse ? t(`health.kind.${pulse.kind}`) : t(`health.${health.status}`);
  const chipStatus = retry ? "retrying" : pulse ? "pulse" : health.status;
  // The incidents are kept newest first: the unread ones are the first of them.
  const shownIncidents = tab === "unread" ? health.incidents.slice(0, health.unreadCount) : health.incidents;
  // The list belongs to the chip: it closes when the chip goes (the connection is stable again).
  useEffect(() => {
    if (!healthShown) setIncidents(false);
  }, [healthShown]);
  return (
    <span className="ctx-anchor">
      <span
        className="ctx-meter"
        data-testid="context-meter"
        data-level={meterLevel(used, limit)}
        data-used={used}
        data-limit={limit}
        data-limit-known={known ? "true" : "false"}
        title={lines.join("\n")}
      >
        ctx {formatCount(used)}/{capacity}
      </span>
      {healthShown && (
        <button className="health-chip" data-testid="health-chip" data-status={chipStatus} onClick={() => setIncidents((v) => !v)}>
          {healthText}
        </button>
      )}
      {incidents && healthShown && (
        <div className="popover incident-list" data-testid="incident-list">
          <div className="incident-tabs">
            <button className={tab === "all" ? "selected" : ""} onClick={() => setTab("all")}>
              {t("health.tabAll")}
            </button>
            <button className={tab === "unread" ? "selected" : ""} onClick={() => setTab("unread")}>
              {t("health.tabUnread")} {health.unreadCount > 0 ? health.unreadCount : ""}
            </button>
            <button onClick={onMarkRead}>{t("health.markRead")}</button>
          </div>
          {shownIncidents.length === 0 || (tab === "unread" && health.unreadCount === 0) ? (
            <div className="muted">{t("health.none")}</div>
          ) : (
            shownIncidents.map((i) => (
              <div key={i.kind} className="incident" data-kind={i.kind} data-impact={i.impact}>
                <b>{t(`health.kind.${i.kind}`)}</b> {i.lastSummary} ×{i.count} <small>{formatClock(i.lastAt, true)}</small>
              </div>
            ))
          )}
        </div>
      )}
    </span>
  );
}

/** The instructions appended while a run goes on and not yet taken by it; each can be taken back. The
 * list is read when a run starts and while it runs (every 1.5 s); the run's own event replaces it at once. */
export function AppendQueue({
  state,
  notify,
  onRemoved,
}: {
  state: ConversationState;
  notify: (text: string, level: "error") => void;
  onRemoved: (text: string) => void;
}) {
  const t = useT();
  const [queue, setQueue] = useState<string[]>(state.appendQueue);
  const [open, setOpen] = useState(false);
  const idle = state.stage === "idle";
  const generation = useRef(0);
  useEffect(() => {
    generation.current += 1;
    setQueue(state.appendQueue);
  }, [state.appendQueue]);
  useEffect(() => {
    if (idle) {
      setOpen(false);
      return;
    }
    let live = true;
    const read = () => {
      const asked = generation.current;
      bridgeInvoke("get_append_queue")
        .then((list) => live && asked === generation.current && setQueue(Array.isArray(list) ? list : []))
        .catch(() => undefined);
    };
    read();
    const timer = window.setInterval(read, QUEUE_POLL_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, [idle, state.runCounter]);
  const remove = async (index: number) => {
    generation.current += 1;
    const text = queue[index];
    try {
      const list = await bridgeInvoke("remove_append_queue_item", { index });
      setQueue(Array.isArray(list) ? list : []);
      if (text !== undefined) onRemoved(text);
    } catch (e) {
      notify(friendlyError(e), "error");
      const list = await bridgeInvoke("get_append_queue").catch(() => null);
      if (Array.isArray(list)) setQueue(list);
    }
  };
  if (state.stage !== "running" || queue.length === 0) return null;
  return (
    <span className="queue-anchor">
      <button className="queue-button" data-testid="append-queue-button" title={t("queue.open")} onClick={() => setOpen((v) => !v)}>
        <ListOrdered size={14} />
        <span className="badge" data-testid="append-queue-count">
          {queueBadge(queue.length)}
        </span>
      </button>
      {open && (
        <div className="popover append-queue" data-testid="append-queue">
          <div className="queue-title">{t("queue.title")}</div>
          {queue.map((text, i) => (
            <div key={`${i}:${text}`} className="queue-item" data-testid="append-queue-item">
              <span>{text}</span>
              <button title={t("queue.remove")} aria-label={t("queue.remove")} data-testid="append-queue-remove" onClick={() => void remove(i)}>
                <X size={10} />
              </button>
            </div>
          ))}
        </div>
      )}
    </span>
  );
}

/** A video being made or converted: its message and percent until it ends. */
export function MediaBadge() {
  const [progress, setProgress] = useState<{ message: string; percent: number | null } | null>(null);
  useEffect(() => {
    const stop = bridgeListen("video:progress", (p) => {
      if (p.stage === "done" || p.stage === "error") setProgress(null);
      else setProgress({ message: p.message, percent: mediaPercent(p.percent) });
    });
    return () => void stop.then((f) => f());
  }, []);
  if (!progress) return null;
  return (
    <span className="media-badge" data-testid="media-badge">
      {progress.message}
      {progress.percent !== null && ` ${progress.percent}%`}
    </span>
  );
}
