// The phone's conversation model: the desktop's current conversation as messages, the running turn, what
// waits for an answer, token figures and the workflow run. Pure functions of (state, input, now), so the
// recorded event streams of the phone server can be replayed in the tests. What the phone shows as the
// main window does is the window's: the running turn's events and the refine's go through the window's
// conversation reducer (`turn`), and the answer streaming on the phone is a view of the one streaming
// there (its text, its steps, the mark of a cut or refused answer, conversation/turn.ts); so is the refine's
// record, as it streams and as it ends (conversation/refine.ts). A run's end writes the window's final text,
// figures and mark (`turnEnd`); a direct response, a user message another entry sent and a program's own
// text are told apart by the window's rules; the history restoring and display merge are the window's too
// (conversation/history.ts), and a failure the phone told live gives way to the history's record of the
// failed turn, read back as the window reads it. The phone keeps its own sends and their delivery, where
// its messages go in its list, its activity, its cards (the refine's suggestion among them), its error
// lines and the workflow run.
import { displayMerge, restoreHistory } from "../conversation/history";
import {
  applyAgentEvent,
  directResponseText,
  endedAnswerText,
  initialState as initialTurn,
  openLiveAnswer,
  receivedUserMessage,
  turnEnd,
  UNCHANGED_CACHE_HIT,
} from "../conversation/reducer";
import { NO_REFINE, startRefine } from "../conversation/refine";
import { goalAsAsked, withoutAnnotationLead } from "../lib/annotations";
import { tr } from "../lib/i18n";
import { isAgentEvent, isWorkflowEvent, type AgentEvent, type WorkflowEvent } from "../generated/events.gen";
import { isRunRoot, runFailed } from "../pages/workflow/runPanel";
import type { ConversationState, Message as SharedMessage, TimelineItem, ToolCallItem, TurnMeta } from "../conversation/types";
import { failureOf, runningCallAt, stepsWithToolEnd, stepsWithToolLine, type StopMark } from "../conversation/turn";

export type Role = "user" | "assistant" | "system" | "refine";

// A turn's steps, as the main window keeps them.
export type TraceItem = TimelineItem;
export type TraceTool = ToolCallItem;

export interface PhoneMessage {
  id: string;
  message_id?: string | undefined;
  reply_id?: string | undefined;
  role: Role;
  content: string;
  thinking?: string | undefined;
  images?: string[] | undefined;
  audio?: string[] | undefined;
  traceItems?: TraceItem[] | undefined;
  streaming?: boolean | undefined;
  pending?: boolean | undefined;
  source?: string | undefined;
  kind?: string | undefined;
  timestamp: number;
  meta?: (TurnMeta & Record<string, unknown>) | undefined;
  // The mark of an answer the provider cut or refused.
  stop?: StopMark | undefined;
}

export interface ActivityTool {
  callId: string;
  name: string;
  success?: boolean | undefined;
  durationMs?: number | undefined;
}

export interface Activity {
  running: boolean;
  goal: string;
  mode: string;
  tools: ActivityTool[];
  paused: boolean;
  pausedAt: number | null;
  startedAt: number | null;
  metaStartedAtMs: number | null;
}

export interface WorkflowStep {
  id: string;
  name: string;
  status: "running" | "paused" | "completed" | "failed";
  depth: number;
  kind: string;
}

export interface WorkflowRun {
  steps: WorkflowStep[];
  lastWorkflowId: string;
  isPaused: boolean;
  done: boolean;
  message: string;
  /** The run's root was announced (and left out): the steps' depths count from below it. */
  rooted?: boolean;
}

export interface PhoneState {
  messages: PhoneMessage[];
  activity: Activity;
  // `sessionScope`: what "allow for this conversation" covers when less than the whole tool.
  pendingConfirm: { actionId: string; tool: string; params: string; risk: string; reason: string; sessionScope?: string } | null;
  pendingRefine: {
    currentTokens: number;
    refineLimit: number;
    forceLimit: number;
    threshold: number;
    contextWindow: number;
    forced: boolean;
  } | null;
  pendingUserInput: { actionId: string; title: string; prompt: string; sensitive: boolean; inputType: string } | null;
  refining: boolean;
  model: string;
  tokenUsage: { inputTokens: number; outputTokens: number; cacheHitTokens: number };
  identity: Record<string, unknown> | null;
  workflowRun: WorkflowRun | null;
  workflowDismissed: boolean;
  // The running turn as the main window's reducer folds its events; only its answer and the refine's
  // record are read from it.
  turn: ConversationState;
  // The phone's message that shows the turn's answer while it streams.
  liveId: string | null;
}

// What the controller must do after an event.
export type PhoneEffect = { kind: "start-refine" } | { kind: "model-changed" };

// Taken once the page language is set (the entry sets it first).
export const UNDELIVERED_TEXT = tr("mobile.undelivered");
export const UNDELIVERED_AGE_MS = 60_000;

function idleActivity(mode = "leader"): Activity {
  return { running: false, goal: "", mode, tools: [], paused: false, pausedAt: null, startedAt: null, metaStartedAtMs: null };
}

export function initialPhoneState(): PhoneState {
  return {
    messages: [],
    activity: idleActivity(),
    pendingConfirm: null,
    pendingRefine: null,
    pendingUserInput: null,
    refining: false,
    model: "",
    tokenUsage: { inputTokens: 0, outputTokens: 0, cacheHitTokens: 0 },
    identity: null,
    workflowRun: null,
    workflowDismissed: false,
    turn: initialTurn(),
    liveId: null,
  };
}

let counter = 0;
export function localId(now: number): string {
  counter += 1;
  return "m-" + now + "-" + counter;
}

// 32-bit djb2 over role, NUL and content, in base 36.
export function historyHash(role: string, content: string): string {
  let h = 5381;
  const s = role + "\u0000" + content;
  for (let i = 0; i < s.length; i++) h = (Math.imul(h, 33) + s.charCodeAt(i)) >>> 0;
  return h.toString(36);
}

// A declared number of an event that is finite (the native side may send null where a figure is unknown).
const finite = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

// A history read while the turn's events were still on their way can already hold the answer: the
// server's copy (after the turn's question) stands, and the live one that ends with the same text goes.
function servedTwin(before: readonly PhoneMessage[], m: PhoneMessage): boolean {
  const text = m.content.trim();
  if (m.role !== "assistant" || text === "") return false;
  for (let i = before.length - 1; i >= 0; i--) {
    const p = before[i];
    if (!p || p.role === "user") return false;
    if (p.role === "assistant" && !p.id.startsWith("m-") && p.content.trim() === text) return true;
  }
  return false;
}

// The streaming messages finished. What a refine streams shows only while nothing comes below it: its
// record comes back with its next words, and its summary at its end.
function finishStreaming(messages: PhoneMessage[]): PhoneMessage[] {
  if (!messages.some((m) => m.streaming)) return messages;
  const out: PhoneMessage[] = [];
  for (const m of messages) {
    if (!m.streaming) out.push(m);
    else if (m.role !== "refine" && !servedTwin(out, m)) out.push({ ...m, streaming: false });
  }
  return out;
}

function systemLine(text: string, now: number): PhoneMessage {
  return { id: localId(now), role: "system", content: text, timestamp: now };
}

// The kinds of message that tell a run's failure: the phone's own line when it fails live, and the
// desktop's record of a failed turn in the history (shown as the window reads it back).
const RUN_FAILED = "run_failed";
const FAILED_TURN = "failed_turn";

// A turn begun afresh. A refine runs beside the turns, not in one: the one going on stays.
function freshTurn(turn: ConversationState): ConversationState {
  const { refine, pendingRefine, refineRunning, refineStartedAt, refineMessageId } = turn;
  const record = turn.messages.filter((m) => m.id === refineMessageId);
  return { ...initialTurn(), messages: record, refine, pendingRefine, refineRunning, refineStartedAt, refineMessageId };
}

// The run is over for the phone: nothing of its turn streams any more (the window's reducer leaves a turn
// open after a provider's error until the native stage says idle, which the phone does not ask for).
function stopRun(s: PhoneState): PhoneState {
  return { ...s, activity: { ...s.activity, running: false, paused: false, pausedAt: null }, pendingConfirm: null, turn: freshTurn(s.turn), liveId: null };
}

type TurnEvent = Extract<
  AgentEvent,
  {
    type:
      | "execution_started"
      | "llm_text_delta"
      | "tool_call_start"
      | "tool_output_line"
      | "tool_call_end"
      | "execution_progress"
      | "token_usage"
      | "direct_response"
      | "refine_executing"
      | "session_refined"
      | "refine_failed";
  }
>;

// An event through the window's reducer. The phone's turn keeps of it the answer streaming and the refine's
// record; the window's whole state after it is handed back for what the phone reads once (the window's
// effects, its notices and cues, are the window's).
function throughWindow(s: PhoneState, ev: TurnEvent, now: number): [PhoneState, ConversationState] {
  const [turn] = applyAgentEvent(s.turn, { event: ev }, now);
  const messages = turn.messages.filter((m) => m.id === turn.streamingId || m.id === turn.refineMessageId);
  return [{ ...s, turn: { ...turn, messages } }, turn];
}

function foldTurn(s: PhoneState, ev: TurnEvent, now: number): PhoneState {
  return throughWindow(s, ev, now)[0];
}

// The phone's message that shows the refine's record while it streams, if any.
function liveRefineAt(messages: readonly PhoneMessage[]): number {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i]?.role === "refine" && messages[i]?.streaming) return i;
  return -1;
}

const withoutAt = (messages: readonly PhoneMessage[], at: number): PhoneMessage[] => (at < 0 ? [...messages] : messages.filter((_, i) => i !== at));

// The refine's record as the window's reducer writes it, shown while it streams (once it has words).
function showRefine(s: PhoneState, now: number): PhoneState {
  const id = s.turn.refineMessageId;
  const record = id ? s.turn.messages.find((m) => m.id === id) : undefined;
  if (!record || record.content === "") return s;
  const at = liveRefineAt(s.messages);
  if (at >= 0) return { ...s, messages: s.messages.map((m, i) => (i === at ? { ...m, content: record.content } : m)) };
  return { ...s, messages: [...s.messages, { id: localId(now), role: "refine", content: record.content, streaming: true, timestamp: now }] };
}

// No refine goes on: what one streamed goes, and its record in the window's reducer with it.
function withoutRefine(s: PhoneState): PhoneState {
  const at = liveRefineAt(s.messages);
  if (!s.turn.refineRunning && s.turn.refineMessageId === null && at < 0) return s;
  return { ...s, turn: { ...s.turn, ...NO_REFINE }, messages: withoutAt(s.messages, at) };
}

// Words of the refine: into its record in the window's reducer (a refine the phone learnt of otherwise, from
// the desktop's status or its own request, is begun there first), shown as they stream.
function streamRefine(s: PhoneState, ev: Extract<TurnEvent, { type: "llm_text_delta" }>, now: number): PhoneState {
  const turn = s.turn.refineRunning ? s.turn : startRefine(s.turn, now);
  return showRefine(foldTurn({ ...s, turn }, ev, now), now);
}

// Whether the phone's last message is the one showing the turn's answer as it streams.
function showsLive(s: PhoneState): boolean {
  const last = s.messages[s.messages.length - 1];
  return last !== undefined && last.id === s.liveId && last.role === "assistant" && last.streaming === true;
}

// The part of the answer the phone shows live no longer is (a message came below it, the stream was
// closed): what the turn says from here on is a piece of its own, as on the phone it always was.
function closeShownPiece(s: PhoneState): PhoneState {
  if (showsLive(s)) return s;
  const id = s.turn.streamingId;
  const messages = id ? s.turn.messages.map((m) => (m.id === id ? { ...m, content: "" } : m)) : s.turn.messages;
  return { ...s, liveId: null, turn: { ...s.turn, messages, timeline: [] } };
}

// The turn's streaming answer as the phone shows it: its text, its steps and its thinking; a new message
// once it has words or steps, when `open`, else only the one already showing it.
function showTurn(s: PhoneState, now: number, open: boolean): PhoneState {
  const { streamingId, timeline } = s.turn;
  const live = streamingId ? s.turn.messages.find((m) => m.id === streamingId) : undefined;
  if (!live || (live.content === "" && timeline.length === 0)) return s;
  const thinking = timeline.flatMap((i) => (i.kind === "thinking" ? [i.text] : []));
  const view = { content: live.content, traceItems: timeline, thinking: thinking.length ? thinking.join("") : undefined };
  if (showsLive(s)) return replaceLast(s, { ...(s.messages[s.messages.length - 1] as PhoneMessage), ...view });
  if (!open) return s;
  const m: PhoneMessage = { id: localId(now), role: "assistant", streaming: true, timestamp: now, ...view };
  return { ...s, liveId: m.id, messages: [...s.messages, m] };
}

// Words or a tool's start of the running turn: into the answer streaming, or one opened for them.
function streamTurn(s: PhoneState, ev: TurnEvent, now: number): PhoneState {
  const next = closeShownPiece(s);
  return showTurn(foldTurn({ ...next, turn: openLiveAnswer(next.turn, now) }, ev, now), now, true);
}

// A tool's line or end: in the answer streaming, and in a piece shown before that holds the call.
function stepOfTurn(s: PhoneState, ev: Extract<TurnEvent, { type: "tool_output_line" | "tool_call_end" }>, now: number): PhoneState {
  const fromTask = ev.type === "tool_call_end" ? ev.from_task === true : undefined;
  const holds = (m: PhoneMessage) => m.id !== s.liveId && runningCallAt(m.traceItems ?? [], ev.call_id, fromTask) >= 0;
  const messages = s.messages.map((m) =>
    holds(m) ? { ...m, traceItems: ev.type === "tool_call_end" ? stepsWithToolEnd(m.traceItems ?? [], ev) : stepsWithToolLine(m.traceItems ?? [], ev) } : m,
  );
  return showTurn(foldTurn({ ...s, messages }, ev, now), now, false);
}

function replaceLast(s: PhoneState, m: PhoneMessage): PhoneState {
  return { ...s, messages: [...s.messages.slice(0, -1), m] };
}


// The desktop's turn leads with the lines of the user's annotations that the message names; its echo is
// still the phone's own message.
function isEchoOf(echoed: string, sent: string): boolean {
  return echoed === sent || withoutAnnotationLead(echoed) === sent;
}

function stepOf(status: unknown): WorkflowStep["status"] {
  if (status === "Failed") return "failed";
  if (status && typeof status === "object" && "Error" in (status as object)) return "failed";
  return "completed";
}

/** A workflow run's event as the phone server forwards it: the run event with `type` "workflow_event". */
export type PhoneWorkflowEvent = WorkflowEvent & { type: "workflow_event" };
/** What the phone's socket carries: the agent's events as the window gets them, and the workflow runs'. */
export type PhoneEvent = AgentEvent | PhoneWorkflowEvent;

/** The socket's frame as an event of a declared kind, or null for anything else (a kind this page does not know
 * yet, a heartbeat). */
export function phoneEvent(frame: unknown): PhoneEvent | null {
  if (isAgentEvent(frame)) return frame;
  if (typeof frame === "object" && frame !== null && (frame as { type?: unknown }).type === "workflow_event" && isWorkflowEvent(frame))
    return frame as PhoneWorkflowEvent;
  return null;
}

// The depth a step is drawn at: under a root left out, from 0 for the workflow's own steps.
const shownDepth = (depth: number, rooted: boolean): number => {
  const d = finite(depth) ?? 0;
  return rooted && d > 0 ? d - 1 : d;
};

/** A workflow run's frame: a run event of a declared kind, anything else leaves the state as it is. */
export function applyWorkflowEvent(s: PhoneState, frame: unknown): PhoneState {
  return isWorkflowEvent(frame) ? reduceWorkflowEvent(s, frame) : s;
}

function reduceWorkflowEvent(s: PhoneState, ev: WorkflowEvent): PhoneState {
  const kind = ev.event;
  if (s.workflowDismissed && kind !== "run_started") return s;
  const run: WorkflowRun = s.workflowRun ?? { steps: [], lastWorkflowId: "", isPaused: false, done: false, message: "" };
  // The sequence the engine runs the workflow as is the run itself, not one of its steps.
  if (kind !== "run_started" && isRunRoot(ev, run.lastWorkflowId || null)) {
    return run.rooted ? s : { ...s, workflowRun: { ...run, rooted: true } };
  }
  const setStep = (id: string, f: (st: WorkflowStep) => WorkflowStep) => run.steps.map((st) => (st.id === id ? f(st) : st));
  switch (ev.event) {
    case "run_started":
      return {
        ...s,
        workflowDismissed: false,
        workflowRun: { steps: [], lastWorkflowId: ev.workflow_id, isPaused: false, done: false, message: "" },
      };
    case "step_run_started": {
      const id = ev.step_id;
      const known = run.steps.some((st) => st.id === id);
      const steps = known
        ? setStep(id, (st) => ({ ...st, status: "running" }))
        : [...run.steps, { id, name: ev.step_name || tr("mobile.unknownStep"), status: "running" as const, depth: shownDepth(ev.depth, run.rooted === true), kind: ev.kind || "tool" }];
      return { ...s, workflowRun: { ...run, steps, isPaused: false } };
    }
    case "step_run_completed":
      return { ...s, workflowRun: { ...run, steps: setStep(ev.step_id, (st) => ({ ...st, status: stepOf(ev.status) })) } };
    case "step_run_paused":
      return { ...s, workflowRun: { ...run, steps: setStep(ev.step_id, (st) => ({ ...st, status: "paused" })), isPaused: true } };
    // A step still open hears no end of its own (a time-out drops it, a stop ends a pause before it ran):
    // it ends as the run did.
    case "run_completed": {
      const ended: WorkflowStep["status"] = runFailed(ev.status) ? "failed" : "completed";
      return {
        ...s,
        workflowRun: {
          ...run,
          steps: run.steps.map((st) => (st.status === "running" || st.status === "paused" ? { ...st, status: ended } : st)),
          done: true,
          isPaused: false,
        },
      };
    }
    case "error":
      return { ...s, workflowRun: { ...run, isPaused: false, message: ev.message } };
    default:
      return s;
  }
}

// One frame from the socket.
export function applyPhoneEvent(s: PhoneState, frame: unknown, now: number): [PhoneState, PhoneEffect[]] {
  const fx: PhoneEffect[] = [];
  const ev = phoneEvent(frame);
  if (!ev) return [s, fx];
  const running = s.activity.running;
  switch (ev.type) {
    case "session_changed":
    case "new_chat_broadcast":
      return [{ ...s, activity: { ...s.activity, running: false }, messages: finishStreaming(s.messages), turn: initialTurn(), liveId: null }, fx];
    case "user_message_received": {
      // The phone's own send, delivered.
      const content = ev.content;
      const images = ev.images;
      const at = s.messages.findIndex((m) => m.role === "user" && m.pending && isEchoOf(content, m.content));
      if (at >= 0) {
        const m: PhoneMessage = { ...(s.messages[at] as PhoneMessage), pending: false, source: ev.source };
        if (images.length) m.images = images;
        const messages = [...s.messages];
        messages[at] = m;
        return [{ ...s, messages }, fx];
      }
      // Another entry's message as the window shows one (the phone shows the desktop's too).
      const received = receivedUserMessage(ev, now);
      if (!received) return [s, fx];
      // A history load that came first may already hold it.
      const lastUser = [...s.messages].reverse().find((m) => m.role === "user");
      if (lastUser && !lastUser.id.startsWith("m-") && isEchoOf(received.content, lastUser.content)) return [s, fx];
      const m: PhoneMessage = { id: localId(now), role: "user", content: received.content, timestamp: now, source: received.source };
      if (received.images?.length) m.images = received.images;
      return [{ ...s, messages: [...finishStreaming(s.messages), m] }, fx];
    }
    case "execution_started": {
      // A refine that never told its end is over once a run starts (the window gives it up after a while):
      // what it streamed goes, and the run's words are its answer's.
      return [
        {
          ...foldTurn(withoutRefine(s), ev, now),
          refining: false,
          pendingRefine: null,
          activity: {
            ...idleActivity(ev.mode || "leader"),
            running: true,
            goal: goalAsAsked(ev.goal),
            startedAt: now,
            metaStartedAtMs: finite(ev.started_at_ms) ?? null,
          },
        },
        fx,
      ];
    }
    case "mode_changed":
      return [{ ...s, activity: { ...s.activity, mode: ev.mode || "leader" } }, fx];
    // As the window reads a pause: one asked for (`requested`) is only pending while the step in progress
    // runs; the run is paused once the loop announces it at its checkpoint, and goes on (the user chose to
    // continue, here or at another door) when its answer streams again.
    case "execution_paused":
      if (ev.requested === true) return [s, fx];
      return [{ ...s, activity: { ...s.activity, paused: true, pausedAt: now } }, fx];
    case "llm_text_delta": {
      if (s.turn.refineRunning || (s.refining && !running)) return [streamRefine(s, ev, now), fx];
      if (!running) return [s, fx];
      const next = streamTurn(s, ev, now);
      return [{ ...next, activity: { ...next.activity, paused: false, pausedAt: null } }, fx];
    }
    // The turn's figures as the window counts them while it runs.
    case "execution_progress":
      return [foldTurn(s, ev, now), fx];
    case "tool_call_start": {
      if (!running) return [s, fx];
      const next = streamTurn(s, ev, now);
      const tools = [...next.activity.tools, { callId: ev.call_id, name: ev.tool_name }];
      return [{ ...next, activity: { ...next.activity, tools, paused: false, pausedAt: null } }, fx];
    }
    case "tool_output_line":
      return [running ? stepOfTurn(s, ev, now) : s, fx];
    case "tool_call_end": {
      if (!running) return [s, fx];
      const next = stepOfTurn(s, ev, now);
      const duration = finite(ev.duration_ms);
      // The call's own entry: the latest under its id not ended yet (a provider may reuse an id).
      let at = next.activity.tools.length - 1;
      while (at >= 0 && !(next.activity.tools[at]?.callId === ev.call_id && next.activity.tools[at]?.success === undefined)) at--;
      const tools = next.activity.tools.map((t, i) => (i === at ? { ...t, success: ev.success, durationMs: duration } : t));
      return [{ ...next, activity: { ...next.activity, tools } }, fx];
    }
    case "image_generated": {
      if (!running) return [s, fx];
      return [{ ...s, messages: [...s.messages, { id: localId(now), role: "assistant", content: "", images: [ev.url], timestamp: now }] }, fx];
    }
    case "execution_completed": {
      const messages = finishStreaming(s.messages);
      // The end as the window writes it on its answer: the final text, the figures, the mark.
      const end = turnEnd(s.turn, ev);
      const meta = { ...((ev.meta ?? {}) as Record<string, unknown>), ...end.figures } as PhoneMessage["meta"];
      let next = { ...s, messages };
      const last = messages[messages.length - 1];
      // The final text takes the last answer only when that answer is this turn's: it streamed (the live
      // answer, or the history's copy of it) or came while the run went on (a direct response). A run that
      // said nothing before its end (a schedule's, one from another door) ends in an answer of its own,
      // never over the one before it.
      const ofThisTurn = (m: PhoneMessage) =>
        s.liveId !== null || (s.activity.startedAt !== null && m.timestamp >= s.activity.startedAt);
      const answer = last && last.role === "assistant" && last.kind !== "progress" && ofThisTurn(last) ? last : null;
      // The text is written only with a final text or a mark: an answer that streamed steps and no words
      // keeps them alone (the phone shows its steps), and a run that ended in silence adds nothing. One cut
      // or refused before its first word shows the mark under the window's word for an empty answer.
      const written = end.result !== "" || end.stop !== undefined;
      const marked = end.stop ? { stop: end.stop } : {};
      if (!s.refining && answer) {
        const content = written ? endedAnswerText(end, answer.content) : answer.content;
        next = { ...next, messages: [...messages.slice(0, -1), { ...answer, content, streaming: false, meta, ...marked }] };
      } else if (!s.refining && written) {
        next = { ...next, messages: [...messages, { id: localId(now), role: "assistant", content: endedAnswerText(end, ""), timestamp: now, meta, ...marked }] };
      }
      return [stopRun(next), fx];
    }
    case "direct_response": {
      const text = directResponseText(ev);
      let next: PhoneState = { ...foldTurn(s, ev, now), activity: { ...s.activity, paused: false, pausedAt: null } };
      if (text !== null) {
        next = { ...next, messages: [...finishStreaming(next.messages), { id: localId(now), role: "assistant", content: text, timestamp: now }] };
      }
      return [next, fx];
    }
    // The run's failure, as the window tells it apart from a sub-task's, in the phone's own line (a
    // sub-task's failure the phone does not list). A stop the user made, here or at another door, is told
    // as the window tells it: stopped, not failed.
    case "execution_error":
    case "error": {
      const failure = failureOf(ev);
      if (!failure.endsRun) return [s, fx];
      const next = stopRun({ ...s, messages: finishStreaming(s.messages) });
      if (failure.stopped) return [{ ...next, messages: [...next.messages, systemLine(tr("chat.stopped"), now)] }, fx];
      const line = ev.type === "error" ? failure.reason : tr("mobile.execError", failure.reason);
      return [{ ...next, messages: [...next.messages, { ...systemLine(line, now), kind: RUN_FAILED }] }, fx];
    }
    case "warning":
      return [{ ...s, messages: [...s.messages, systemLine(ev.message, now)] }, fx];
    case "security_check":
      return [
        {
          ...s,
          pendingConfirm: {
            actionId: ev.action_id,
            tool: ev.tool,
            params: ev.params,
            risk: ev.risk,
            reason: ev.reason,
            ...(ev.session_scope ? { sessionScope: ev.session_scope } : {}),
          },
        },
        fx,
      ];
    case "refine_prompt": {
      if (s.refining) return [s, fx];
      if (ev.forced) return [{ ...s, pendingRefine: null, refining: true }, [{ kind: "start-refine" }]];
      return [
        {
          ...s,
          pendingRefine: {
            currentTokens: finite(ev.current_tokens) ?? 0,
            refineLimit: finite(ev.refine_limit) ?? 0,
            forceLimit: finite(ev.force_limit) ?? 0,
            threshold: finite(ev.threshold) ?? 0,
            contextWindow: finite(ev.context_window) ?? 0,
            forced: false,
          },
        },
        fx,
      ];
    }
    case "refine_skipped":
      return [{ ...s, pendingRefine: null }, fx];
    // A refine begins: its record afresh (one the phone never heard end is given up).
    case "refine_executing":
      return [{ ...foldTurn(withoutRefine(s), ev, now), refining: true, pendingRefine: null }, fx];
    // The refine's record ends as the window's does: it holds the summary, in the place it streamed in.
    case "session_refined": {
      const [next, window] = throughWindow(s, ev, now);
      const record = [...window.messages].reverse().find((m) => m.role === "refine");
      const summary = record?.content.trim() ?? "";
      const at = liveRefineAt(next.messages);
      const live = next.messages[at];
      const done = { ...next, refining: false };
      if (!summary) return [{ ...done, messages: withoutAt(next.messages, at) }, fx];
      const m: PhoneMessage = { id: live?.id ?? localId(now), role: "refine", content: summary, timestamp: live?.timestamp ?? now };
      return [{ ...done, messages: live ? next.messages.map((x, i) => (i === at ? m : x)) : [...next.messages, m] }, fx];
    }
    // A failed refine gives the conversation back as it was (what it streamed goes) and says why, in the
    // window's words.
    case "refine_failed": {
      const [next, window] = throughWindow(s, ev, now);
      const note = window.messages[window.messages.length - 1];
      const messages = finishStreaming(next.messages);
      return [{ ...next, refining: false, messages: [...messages, systemLine(note?.content ?? ev.message, now)] }, fx];
    }
    case "user_input_request":
      return [
        {
          ...s,
          pendingUserInput: {
            actionId: ev.action_id,
            title: ev.title,
            prompt: ev.prompt,
            sensitive: ev.sensitive,
            inputType: ev.input_type || "text",
          },
        },
        fx,
      ];
    // A prompt withdrawn (its time ran out, it was cancelled) takes its card away, as in the window; so does
    // one answered at another door (the desktop's window, another phone).
    case "prompt_timeout":
    case "prompt_answered": {
      const id = ev.action_id;
      const confirm = s.pendingConfirm?.actionId === id ? null : s.pendingConfirm;
      const input = s.pendingUserInput?.actionId === id ? null : s.pendingUserInput;
      return [confirm === s.pendingConfirm && input === s.pendingUserInput ? s : { ...s, pendingConfirm: confirm, pendingUserInput: input }, fx];
    }
    case "leader_done":
      return [stopRun(s), fx];
    case "session_info": {
      if (ev.model === "" || ev.model === s.model) return [s, fx];
      if (s.model !== "") fx.push({ kind: "model-changed" });
      return [{ ...s, model: ev.model, pendingRefine: s.model !== "" ? null : s.pendingRefine }, fx];
    }
    case "token_usage": {
      const counted = foldTurn(s, ev, now);
      const input = finite(ev.input_tokens);
      if (input === undefined || input < 0) return [counted, fx];
      const output = finite(ev.output_tokens);
      const hit = finite(ev.cache_hit_tokens);
      return [
        {
          ...counted,
          tokenUsage: {
            inputTokens: input,
            outputTokens: output !== undefined && output >= 0 ? output : s.tokenUsage.outputTokens,
            cacheHitTokens: hit !== undefined && hit !== UNCHANGED_CACHE_HIT ? hit : s.tokenUsage.cacheHitTokens,
          },
        },
        fx,
      ];
    }
    case "workflow_event":
      return [reduceWorkflowEvent(s, ev), fx];
    default:
      return [s, fx];
  }
}

// The /history list as the phone keeps it: restored by the main window's rules, no past traces, only
// user, assistant and refine entries, each with its key.
export function convertHistory(records: unknown): PhoneMessage[] {
  const restored: SharedMessage[] = restoreHistory(records);
  const out: PhoneMessage[] = [];
  for (const m of restored) {
    if (m.role !== "user" && m.role !== "assistant" && m.role !== "refine") continue;
    const p: PhoneMessage = {
      id: m.message_id ?? "h-" + historyHash(m.role, m.content) + "-" + m.timestamp,
      role: m.role,
      content: m.content,
      timestamp: m.timestamp,
    };
    if (m.message_id !== undefined) p.message_id = m.message_id;
    if (m.reply_id !== undefined) p.reply_id = m.reply_id;
    if (m.images?.length) p.images = m.images;
    if (m.audio?.length) p.audio = m.audio;
    if (m.meta) p.meta = m.meta as PhoneMessage["meta"];
    if (m.source !== undefined) p.source = m.source;
    if (m.failedTurn) p.kind = FAILED_TURN;
    out.push(p);
  }
  return out;
}

const keyOf = (m: PhoneMessage) => (m.message_id ? "id:" + m.message_id : m.role + "|" + m.content);

// Whether the server's list holds the turn that `question` asked as a failed one: after the question's
// last copy, and before the next question, the record of a failed turn.
function holdsFailedTurn(server: readonly PhoneMessage[], question: string): boolean {
  let at = -1;
  server.forEach((m, i) => {
    if (m.role === "user" && m.content.trim() === question) at = i;
  });
  if (at < 0) return false;
  for (let i = at + 1; i < server.length && server[i]?.role !== "user"; i++) if (server[i]?.kind === FAILED_TURN) return true;
  return false;
}

// Merges the server's list with the local one without losing or doubling messages.
export function mergeHistory(s: PhoneState, fromServer: readonly PhoneMessage[], manual: boolean, now: number): PhoneState {
  const server = [...fromServer];
  const inServer = new Set(server.map(keyOf));
  const running = s.activity.running;
  // The server's copy of a message sent from here carries an id the pending one lacks: a pending message
  // whose text a server user message has (each server message answering one) is delivered, and the
  // server's copy stands for it.
  const unclaimed = new Map<string, number[]>();
  server.forEach((m, i) => {
    if (m.role !== "user") return;
    const list = unclaimed.get(m.content) ?? [];
    list.push(i);
    unclaimed.set(m.content, list);
  });
  const delivered = new Set<string>();
  for (let i = s.messages.length - 1; i >= 0; i--) {
    const m = s.messages[i];
    if (!m || m.role !== "user" || !m.pending) continue;
    const at = unclaimed.get(m.content)?.pop();
    if (at === undefined) continue;
    delivered.add(m.id);
    const copy = server[at];
    if (copy) server[at] = { ...copy, source: copy.source ?? "mobile" };
  }
  // Messages this page built from live events after the last one the server's list covers: a history
  // that was read just before the desktop stored the turn must not take the turn away. One the server
  // has under its own id (same role and text) is the server's.
  const byText = new Set(server.map((m) => m.role + "|" + m.content.trim()));
  let covered = -1;
  s.messages.forEach((m, i) => {
    if (inServer.has(keyOf(m)) || byText.has(m.role + "|" + m.content.trim()) || !m.id.startsWith("m-")) covered = i;
  });
  // A run that failed here, once the server's list holds its turn, is the server's: its record tells the
  // failure as the window reads it back, and this page's line of it and what the turn streamed go.
  const told = new Set<string>();
  s.messages.forEach((m, i) => {
    if (m.kind !== RUN_FAILED) return;
    let q = i - 1;
    while (q >= 0 && s.messages[q]?.role !== "user") q--;
    const question = s.messages[q];
    if (!question || !holdsFailedTurn(server, question.content.trim())) return;
    told.add(m.id);
    covered = Math.max(covered, i);
  });
  let dropped = false;
  const kept: PhoneMessage[] = [];
  for (const [i, m] of s.messages.entries()) {
    if (delivered.has(m.id) || told.has(m.id)) continue;
    if (i > covered && !m.pending && !m.streaming && m.role !== "system") {
      kept.push(m);
      continue;
    }
    if (m.role === "user" && m.pending) {
      if (!manual && !running && now - m.timestamp > UNDELIVERED_AGE_MS && !inServer.has(keyOf(m))) {
        dropped = true;
        continue;
      }
      kept.push(m);
    } else if (m.pending || m.streaming) kept.push(m);
    // A notice of this page (a failed send asks for a resend) is no message of the desktop's: the server's
    // list never holds it, and a reload must not take it away.
    else if (m.role === "system") kept.push(m);
    else if (running && !inServer.has(keyOf(m))) kept.push(m);
  }
  // Where a message came from is known here, not in the server's list.
  const sources = new Map<string, string>();
  for (const m of s.messages) if (m.source !== undefined) sources.set(keyOf(m), m.source);
  server.forEach((m, i) => {
    const source = sources.get(keyOf(m));
    if (m.source === undefined && source !== undefined) server[i] = { ...m, source };
  });
  // The server's list stands whole: two turns may say the same (a question asked again, the same short
  // answer), and each is a message of its own. Only this page's messages are matched against it, each to
  // the newest server message of its key, which a live answer still streaming replaces.
  const merged: PhoneMessage[] = [...server];
  const at = new Map<string, number>();
  server.forEach((m, i) => at.set(keyOf(m), i));
  for (const m of kept) {
    const k = keyOf(m);
    const i = at.get(k);
    if (i === undefined) {
      at.set(k, merged.length);
      merged.push(m);
    } else if (m.role === "assistant" && (m.streaming || m.pending)) {
      merged[i] = m;
    }
  }
  if (dropped) merged.push(systemLine(UNDELIVERED_TEXT, now));
  const messages = merged.filter((m) => !(m.role === "assistant" && !m.streaming && m.content.trim() === "" && !(m.traceItems?.length)));
  return { ...s, messages };
}

// Local actions.
// A new conversation: what the page knows of the desktop (its model, the names) stays; nothing of the
// conversation before does, its token figures neither, which the model card would count as the new one's.
export function newChat(s: PhoneState): PhoneState {
  return { ...initialPhoneState(), activity: idleActivity(s.activity.mode), model: s.model, identity: s.identity };
}

export function addOptimistic(s: PhoneState, content: string, images: string[], now: number): [PhoneState, string] {
  const id = localId(now);
  const m: PhoneMessage = { id, role: "user", content, pending: true, source: "mobile", timestamp: now };
  if (images.length) m.images = images;
  return [{ ...s, messages: [...finishStreaming(s.messages), m] }, id];
}

export function removeMessage(s: PhoneState, id: string): PhoneState {
  return { ...s, messages: s.messages.filter((m) => m.id !== id) };
}

export function failSend(s: PhoneState, id: string, reason: string, now: number): PhoneState {
  return { ...s, messages: [...s.messages.filter((m) => m.id !== id), systemLine(reason, now)] };
}

export function systemNotice(s: PhoneState, text: string, now: number): PhoneState {
  return { ...s, messages: [...s.messages, systemLine(text, now)] };
}

// /agent-status's `running`.
export function syncRunning(s: PhoneState, running: boolean, now: number): PhoneState {
  if (running) return { ...s, activity: { ...s.activity, running: true, startedAt: s.activity.startedAt ?? now } };
  if (!s.activity.running) return s;
  return {
    ...s,
    activity: { ...s.activity, running: false, paused: false, pausedAt: null },
    messages: finishStreaming(s.messages),
    turn: freshTurn(s.turn),
    liveId: null,
  };
}

// /agent-status's `refine_active`. With no refine running on the desktop nothing of one streams here: its
// summary comes with its end's event, or with the history.
export function syncRefining(s: PhoneState, active: boolean): PhoneState {
  if (active) return s.refining ? s : { ...s, refining: true };
  const next = withoutRefine(s);
  return next.refining ? { ...next, refining: false } : next;
}

// The list as shown: the main window's display merge (duplicates dropped, consecutive assistant messages
// shown as one, empty finished assistant messages hidden), with the phone's streaming flag as its "live".
export function groupForDisplay(messages: readonly PhoneMessage[]): PhoneMessage[] {
  const shared = messages.map((m) => ({ ...m, runtime: m.streaming ? "live" : "done" })) as unknown as SharedMessage[];
  return displayMerge(shared).map((m) => {
    const { runtime, ...rest } = m as SharedMessage & PhoneMessage;
    void runtime;
    return rest as PhoneMessage;
  });
}

export const PAGE_SIZE = 50;
