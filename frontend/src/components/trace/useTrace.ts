// Which trace the panel shows, if any: the live turn's (opened by the status strip, by a call starting
// while the run works, or by the user) or a finished reply's (its 执行回溯). A panel the user closed stays
// closed for the rest of that run.
import { useCallback, useEffect, useState } from "react";
import type { ConversationState, Message, TimelineItem } from "../../conversation/types";
import type { TraceSource } from "./TracePanel";

export type TraceChoice = { kind: "live" } | { kind: "reply"; id: string; source: TraceSource };

export interface TraceState {
  choice: TraceChoice | null;
  // The key the rating of what is shown is kept under.
  key: string | null;
  openLive(): void;
  openReply(m: Message): void;
  close(): void;
  rated: ReadonlySet<string>;
  markRated(key: string): void;
}

function runningCall(timeline: readonly TimelineItem[]): boolean {
  const last = [...timeline].reverse().find((i) => i.kind === "tool_call");
  return last !== undefined && last.kind === "tool_call" && last.status === "running";
}

export function useTrace(state: Pick<ConversationState, "timeline" | "stage" | "runCounter">): TraceState {
  const [choice, setChoice] = useState<TraceChoice | null>(null);
  const [closedRun, setClosedRun] = useState(-1);
  const [rated, setRated] = useState<ReadonlySet<string>>(() => new Set());
  const { timeline, stage, runCounter } = state;

  const calling = stage === "running" && runningCall(timeline);
  useEffect(() => {
    if (calling && closedRun !== runCounter) setChoice((c) => c ?? { kind: "live" });
  }, [calling, closedRun, runCounter]);

  const openLive = useCallback(() => setChoice({ kind: "live" }), []);
  const openReply = useCallback((m: Message) => {
    if (!m.traceItems || m.traceItems.length === 0) return;
    setChoice({
      kind: "reply",
      id: m.id,
      source: { items: m.traceItems, durationMs: m.meta?.durationMs, startedAtMs: m.meta?.startedAtMs, endedBy: m.endedBy ?? null },
    });
  }, []);
  const close = useCallback(() => {
    setChoice(null);
    setClosedRun(runCounter);
  }, [runCounter]);
  const markRated = useCallback((key: string) => setRated((old) => new Set([...old, key])), []);
  const key = choice === null ? null : choice.kind === "live" ? `live:${runCounter}` : `reply:${choice.id}`;
  return { choice, key, openLive, openReply, close, rated, markRated };
}
