// What an answer holds as its events come in, the same wherever it is shown (the main window, the phone):
// its text, the steps of its turn in order (text and thinking pieces, tool calls with their output) and
// the mark of an answer the provider cut or refused. Pure functions of the part and the event; the views
// keep around them what is their own (the window's stage and health, the phone's activity).
import type { AgentEvent } from "../generated/events.gen";
import type { TimelineItem, ToolCallItem } from "./types";

type Of<T extends AgentEvent["type"]> = Extract<AgentEvent, { type: T }>;

export interface StopMark {
  note: string;
  canContinue: boolean;
}

let pieceCounter = 0;
function pieceId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  pieceCounter += 1;
  return `piece-${Date.now().toString(36)}-${pieceCounter}`;
}

const finite = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

/** Whether a text delta belongs to the answer's own text: not thinking, not a sub-task's words. */
export const answerText = (ev: Of<"llm_text_delta">): boolean => !ev.is_thinking && !ev.from_task;

/** A text delta joined to the turn's steps: to the last piece of its kind and its speaker (the leader or a
 * sub-task's agent), or as a new piece; the words of the two are never joined. */
export function stepsWithDelta(steps: readonly TimelineItem[], ev: Of<"llm_text_delta">): TimelineItem[] {
  const kind = ev.is_thinking ? "thinking" : "text";
  const fromTask = ev.from_task === true;
  const last = steps[steps.length - 1];
  if (last && last.kind === kind && (last.fromTask === true) === fromTask) {
    return [...steps.slice(0, -1), { ...last, text: last.text + ev.text }];
  }
  return [...steps, { id: pieceId(), kind, text: ev.text, ...(fromTask ? { fromTask } : {}) }];
}

// The call id a step was started under: a provider may number every reply's calls from the same id
// (call_0), so a step whose id was taken before keeps the call's id beside an id of its own.
const callIdOf = (item: ToolCallItem): string => item.callId ?? item.id;

/** Where the step of the call that an event of `callId` tells of stands: the latest call under that id
 * still running, when a speaker is given (the leader, or a sub-task's agent) the one of that speaker first;
 * -1 when none runs. */
export function runningCallAt(steps: readonly TimelineItem[], callId: string, fromTask?: boolean): number {
  let other = -1;
  for (let at = steps.length - 1; at >= 0; at--) {
    const i = steps[at];
    if (i?.kind !== "tool_call" || i.status !== "running" || callIdOf(i) !== callId) continue;
    if (fromTask === undefined || (i.fromTask === true) === fromTask) return at;
    if (other < 0) other = at;
  }
  return other;
}

function withStepAt(steps: readonly TimelineItem[], at: number, change: (i: ToolCallItem) => ToolCallItem): TimelineItem[] {
  const target = steps[at];
  if (target?.kind !== "tool_call") return [...steps];
  return steps.map((i, k) => (k === at ? change(target) : i));
}

/** A tool call begun. */
export function stepsWithToolStart(steps: readonly TimelineItem[], ev: Of<"tool_call_start">, now: number): TimelineItem[] {
  const taken = ev.call_id !== "" && steps.some((i) => i.id === ev.call_id);
  const item: ToolCallItem = {
    id: ev.call_id && !taken ? ev.call_id : pieceId(),
    ...(taken ? { callId: ev.call_id } : {}),
    kind: "tool_call",
    toolName: ev.tool_name,
    params: ev.params ?? null,
    status: "running",
    startedAt: now,
    output: "",
    fromTask: ev.from_task === true,
  };
  return [...steps, item];
}

/** A line a running tool printed. */
export function stepsWithToolLine(steps: readonly TimelineItem[], ev: Of<"tool_output_line">): TimelineItem[] {
  const line = ev.line.endsWith("\n") ? ev.line : ev.line + "\n";
  // A line carries no speaker: it is the latest running call's of its id (a sub-agent's streamed command
  // runs after the dispatch that started it; a leader's call reports its lines before it ends).
  return withStepAt(steps, runningCallAt(steps, ev.call_id), (i) => ({ ...i, output: i.output + line }));
}

/** A tool call's end: its outcome, its output (the streamed lines, else the end's preview) and figures. */
export function stepsWithToolEnd(steps: readonly TimelineItem[], ev: Of<"tool_call_end">): TimelineItem[] {
  return withStepAt(steps, runningCallAt(steps, ev.call_id, ev.from_task === true), (i) => {
    const next: ToolCallItem = {
      ...i,
      status: ev.success ? "success" : "error",
      output: i.output !== "" ? i.output : ev.output_preview || (ev.error ?? ""),
      // The end's preview is cut; a card that streamed the output line by line holds all of it.
      isTruncated: i.output === "" && ev.is_truncated === true,
    };
    const d = finite(ev.duration_ms);
    const size = finite(ev.output_full_size);
    if (d !== undefined) next.durationMs = d;
    if (size !== undefined) next.outputFullSize = size;
    return next;
  });
}

/** The mark of an answer the provider ended before it was whole, or refused; none for a finished one. */
export function stopMark(ev: Of<"execution_completed">): StopMark | undefined {
  const note = ev.stop_note ?? "";
  return note !== "" ? { note, canContinue: (ev.stop_reason ?? "") !== "refusal" } : undefined;
}

/** The run's own final text, when it gave one (it stands for what streamed). */
export function resultText(ev: Of<"execution_completed">): string {
  const result = ev.output?.result_message;
  return typeof result === "string" && result.trim() !== "" ? result : "";
}

// The native runs' answer when the user stopped them, from whichever door (the window, the phone, the relay).
export const USER_STOP_MARK = "任务已被用户中断";
// The code of an `error` event that tells such a stop (a sub-task's, the workflow designer's).
const STOP_CODE = "cancelled";

/** A failure an event tells: its reason, whether it ends the run (a sub-task's failure does not), and whether
 * it is the user's own stop, which is no failure. */
export function failureOf(ev: Of<"execution_error"> | Of<"error">): { reason: string; endsRun: boolean; stopped: boolean } {
  return ev.type === "error"
    ? { reason: ev.message, endsRun: ev.from_subtask !== true, stopped: ev.code === STOP_CODE }
    : { reason: ev.error, endsRun: true, stopped: typeof ev.error === "string" && ev.error.trim() === USER_STOP_MARK };
}
