import { useEffect, useState } from "react";
import { formatCount, formatDuration } from "../lib/format";
import { useT } from "../lib/i18n";
import type { ConversationState, TimelineItem, ToolCallItem, TurnMeta } from "../conversation/types";

const PATIENCE_AFTER_MS = 60_000;
const TEST_COMMAND = /\b(test|tests|pytest|jest|vitest|mocha|ctest|unittest|rspec)\b|\b(cargo|go|npm|yarn|pnpm|make)\s+(run\s+)?test/i;
const BUILD_COMMAND = /\b(build|make|cmake|ninja|gcc|g\+\+|clang\+*|javac|webpack|compile|bazel|gradle|mvn)\b/i;
const CHECK_COMMAND = /\b(check|lint|eslint|clippy|mypy|flake8|pylint|ruff|shellcheck|vet)\b|--noEmit/i;

/** What a shell command that takes long is doing, as the patience chip says it. */
export function patienceKey(command: string): string {
  if (TEST_COMMAND.test(command)) return "turn.patience.test";
  if (BUILD_COMMAND.test(command)) return "turn.patience.build";
  if (CHECK_COMMAND.test(command)) return "turn.patience.check";
  return "turn.patience.run";
}

/** The open turn's call still running: the last call of its timeline, while it runs. */
export function runningCall(timeline: readonly TimelineItem[]): ToolCallItem | null {
  for (let i = timeline.length - 1; i >= 0; i--) {
    const item = timeline[i];
    if (item?.kind === "tool_call") return item.status === "running" ? item : null;
  }
  return null;
}

function commandOf(call: ToolCallItem): string {
  const p = call.params;
  const obj = p && typeof p === "object" ? (p as Record<string, unknown>) : {};
  return typeof obj.command === "string" ? obj.command : "";
}

// Duration, context growth and steps of one turn; an open turn counts its time up while shown.
export function TurnFigures({ meta, live, running }: { meta: TurnMeta | undefined; live?: boolean; running?: ToolCallItem | null | undefined }) {
  const t = useT();
  const [now, setNow] = useState(() => Date.now());
  // The clock ticks only while it shows a time counting up: not for a turn whose duration is known.
  const counting = live === true && meta?.durationMs === undefined && meta?.startedAtMs !== undefined;
  useEffect(() => {
    if (!counting) return;
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), 200);
    return () => window.clearInterval(timer);
  }, [counting]);
  // A call still running a minute after it started earns the chip, once, by a timer set for that moment.
  const [patientWith, setPatientWith] = useState<string | null>(null);
  const callId = live === true && running?.startedAt !== undefined ? running.id : null;
  const callStart = running?.startedAt;
  useEffect(() => {
    if (callId === null || callStart === undefined) return;
    const timer = window.setTimeout(() => setPatientWith(callId), Math.max(0, callStart + PATIENCE_AFTER_MS - Date.now()));
    return () => window.clearTimeout(timer);
  }, [callId, callStart]);
  const patient = callId !== null && patientWith === callId;
  if (!meta && !patient) return null;
  const duration = meta?.durationMs ?? (live && meta?.startedAtMs !== undefined ? now - meta.startedAtMs : undefined);
  const context = meta?.contextDeltaTokens ?? 0;
  const steps = meta?.toolCalls ?? 0;
  if (duration === undefined && context === 0 && steps === 0 && !patient) return null;
  return (
    <div className="turn-figures" data-testid="turn-figures">
      {duration !== undefined && (
        <span className="chip" data-figure="duration">
          {t("turn.duration")} {formatDuration(duration)}
        </span>
      )}
      {context > 0 && (
        <span className="chip" data-figure="context">
          {t("turn.context")} +{formatCount(context)}
        </span>
      )}
      <span className="chip" data-figure="steps">
        {t("turn.steps")} {steps}
      </span>
      {patient && running && (
        <span className="chip patience" data-figure="patience">
          {t(patienceKey(commandOf(running)))}
        </span>
      )}
    </div>
  );
}

/** The running turn's figures beside the input, its patience chip too, as under the live reply; none once the
 *  run has ended. */
export function LiveTurnFigures({ state }: { state: Pick<ConversationState, "stage" | "liveMeta" | "timeline"> }) {
  if (state.stage !== "running") return null;
  return <TurnFigures meta={state.liveMeta} live running={runningCall(state.timeline)} />;
}
