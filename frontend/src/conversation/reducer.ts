// How each agent event changes the conversation. Pure: an event and the state in, the next state and the
// effects the page must carry out (notices, cues, focus) out, so recorded event streams can be replayed.
import { isAgentEvent, type AgentEvent } from "../generated/events.gen";
import type {
  ConnectionHealth,
  ConversationState,
  HealthStatus,
  IncidentKind,
  Effect,
  Message,
  Mode,
  Stage,
  TokenUsage,
  TurnMeta,
} from "./types";
import { parsePlan, planFromCall } from "./plan";
import { goalAsAsked, withoutAnnotationLead } from "../lib/annotations";
import { withoutReferences } from "../lib/references";
import { tr } from "../lib/i18n";
import { isRefineNotice, NO_REFINE, onRefineEvent } from "./refine";
import { parseTaskRuns, timelineWithRuns } from "./tasks";
import {
  answerText,
  failureOf,
  resultText,
  runningCallAt,
  stepsWithDelta,
  stepsWithToolEnd,
  stepsWithToolLine,
  stepsWithToolStart,
  stopMark,
  type StopMark,
} from "./turn";

export const UNCHANGED_CACHE_HIT = 4294967295;
const GOAL_LIMIT = 120;
/** A run's goal: the first 120 characters of its request, as the native run cuts it. Counted by code point,
 * so a character outside the BMP is never split into a lone surrogate (which no command's JSON accepts). */
export function goalOf(text: string): string {
  return Array.from(text).slice(0, GOAL_LIMIT).join("");
}
const MAX_INCIDENTS = 8;
// How long the mark of a passing incident shows.
export const PULSE_MS = 1600;

export function initialHealth(): ConnectionHealth {
  return {
    status: "unknown",
    stableSince: null,
    lastTransitionAt: null,
    currentTurnId: 0,
    consecutiveFailures: 0,
    retry: null,
    incidents: [],
    unreadCount: 0,
    pulse: null,
    retryWarnings: 0,
  };
}

export function initialState(): ConversationState {
  return {
    messages: [],
    stage: "idle",
    phase: "",
    goal: "",
    progress: null,
    timeline: [],
    liveMeta: {},
    usage: { main: null, exec: null },
    mood: "idle",
    pause: null,
    pauseRequest: null,
    appendQueue: [],
    appendsInFlight: [],
    security: null,
    approval: null,
    userInput: null,
    sessionId: "",
    mode: "leader",
    modeFromEvent: false,
    model: "",
    streamingId: null,
    lastStreamingId: null,
    executionActive: false,
    nativeStage: null,
    nativeStageSeq: null,
    interrupted: false,
    completed: false,
    endedBy: null,
    health: initialHealth(),
    lastSeq: null,
    lastEventAt: null,
    runCounter: 0,
    plan: null,
    taskRuns: [],
    goalType: null,
    backgroundTasksVersion: 0,
    ...NO_REFINE,
  };
}

export type Step = [ConversationState, Effect[]];

type Fields = Record<string, unknown>;

const str = (v: unknown, d = ""): string => (typeof v === "string" ? v : d);
const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const bool = (v: unknown): boolean => v === true;

let idCounter = 0;
export function newId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  idCounter += 1;
  return `id-${Date.now().toString(36)}-${idCounter}`;
}

export function toolMood(tool: string): string {
  switch (tool) {
    case "web_search":
    case "web_extract":
      return "searching";
    case "Read":
      return "reading";
    case "Write":
    case "Edit":
      return "writing";
    case "system_shell":
      return "coding";
    case "desktop_screenshot":
    case "desktop_mouse_click":
    case "desktop_input":
      return "working";
    case "classify_intent":
    case "task_dispatch":
      return "analyzing";
    default:
      return "working";
  }
}

function replaceMessage(messages: Message[], id: string, change: (m: Message) => Message): Message[] {
  return messages.map((m) => (m.id === id ? change(m) : m));
}

// The assistant message the answer goes to: the streaming one, else the last assistant message.
function targetAssistant(state: ConversationState): string | null {
  if (state.streamingId && state.messages.some((m) => m.id === state.streamingId)) return state.streamingId;
  for (let i = state.messages.length - 1; i >= 0; i--) {
    const m = state.messages[i];
    if (m && m.role === "assistant") return m.id;
  }
  return null;
}

/** The turn's answer opened where none streams yet: a run's start does it, and a view that learnt of a run
 * already going (the phone, connecting in the middle of one) does it at the run's first words. */
export function openLiveAnswer(state: ConversationState, now: number): ConversationState {
  if (state.streamingId) return state;
  const live: Message = { id: newId(), role: "assistant", content: "", timestamp: now, runtime: "live" };
  return { ...state, streamingId: live.id, messages: [...state.messages, live] };
}

// When the user wrote while an answer streamed, the part already shown stays above their message and the
// rest of the answer continues below it under the streaming id.
export function splitForLaterUser(state: ConversationState): ConversationState {
  const id = state.streamingId;
  if (!id) return state;
  const at = state.messages.findIndex((m) => m.id === id);
  if (at < 0) return state;
  // An appended instruction still waiting in the queue has not reached the model: the answer it streams
  // now is still the one before it, and stays in one piece.
  let userAfter: Message | undefined;
  for (let i = at + 1; i < state.messages.length; i++) {
    const m = state.messages[i];
    if (m && m.role === "user" && m.append !== "queued" && m.append !== "dropped") userAfter = m;
  }
  if (!userAfter) return state;
  const streaming = state.messages[at] as Message;
  const frozenId = `${id}:before:${userAfter.id}`;
  const frozen: Message = { ...streaming, id: frozenId, runtime: "done" };
  const messages = state.messages.map((m) => {
    if (m.id === id) return frozen;
    if (m.reply_id === id) return { ...m, reply_id: frozenId };
    return m;
  });
  const fresh: Message = {
    id,
    role: "assistant",
    content: "",
    timestamp: userAfter.timestamp,
    runtime: "live",
  };
  return { ...state, messages: [...messages, fresh] };
}

// The status changed (or stays): the time of the change is kept with it.
function withStatus(health: ConnectionHealth, status: HealthStatus, now: number): ConnectionHealth {
  return health.status === status ? health : { ...health, status, lastTransitionAt: now };
}

function markStable(health: ConnectionHealth, now: number): ConnectionHealth {
  if (health.status === "stable" && !health.retry) return health;
  let next: ConnectionHealth = {
    ...withStatus(health, "stable", now),
    stableSince: health.stableSince ?? now,
    consecutiveFailures: 0,
    retry: null,
  };
  if (health.status === "degraded" || health.status === "offline") {
    next = addIncident(next, "recovered", tr("health.recovered"), now);
  }
  return next;
}

// Incidents of one kind are one entry (counted, with the latest time, summary and impact), newest first.
function addIncident(health: ConnectionHealth, kind: IncidentKind, summary: string, now: number): ConnectionHealth {
  const impact = health.status;
  const existing = health.incidents.find((i) => i.kind === kind);
  const incidents = existing
    ? health.incidents.map((i) =>
        i.kind === kind ? { ...i, count: i.count + 1, lastAt: now, lastSummary: summary, impact } : i,
      )
    : [...health.incidents, { kind, count: 1, firstAt: now, lastAt: now, lastSummary: summary, impact }];
  incidents.sort((a, b) => b.lastAt - a.lastAt);
  return { ...health, incidents: incidents.slice(0, MAX_INCIDENTS), unreadCount: health.unreadCount + 1 };
}

// An incident that leaves the status as it is: recorded, and marked for a moment (the page clears the mark).
function pulse(health: ConnectionHealth, kind: IncidentKind, summary: string, now: number, effects: Effect[]): ConnectionHealth {
  effects.push({ kind: "pulse-clear", at: now, after: PULSE_MS });
  return { ...addIncident(health, kind, summary, now), pulse: { kind, at: now } };
}

/** The mark of the pulse made at `at` goes (a later pulse keeps its own). */
export function clearPulse(state: ConversationState, at: number): ConversationState {
  const p = state.health.pulse;
  return p && p.at === at ? { ...state, health: { ...state.health, pulse: null } } : state;
}

function degrade(
  health: ConnectionHealth,
  status: "degraded" | "offline",
  kind: IncidentKind,
  summary: string,
  now: number,
): ConnectionHealth {
  const next: ConnectionHealth = {
    ...withStatus(health, status, now),
    stableSince: null,
    consecutiveFailures: health.consecutiveFailures + (status === "offline" ? 1 : 0),
  };
  return addIncident(next, kind, summary, now);
}

// The figures of a turn as the page keeps them: the finite numbers of a turn_complete event's or a history
// record's meta.
export function turnMetaFrom(raw: unknown): TurnMeta {
  if (!raw || typeof raw !== "object") return {};
  const m = raw as Fields;
  const out: TurnMeta = {};
  const keys: Array<keyof TurnMeta> = [
    "startedAtMs",
    "durationMs",
    "toolCalls",
    "iterations",
    "inputTokens",
    "outputTokens",
    "cacheHitTokens",
    "contextDeltaTokens",
    "contextStartTokens",
    "genTps",
    "ttftMs",
  ];
  for (const k of keys) {
    const v = num(m[k]);
    if (v !== undefined) out[k] = v;
  }
  return out;
}

function usageFrom(e: Fields, previous: TokenUsage | null): TokenUsage {
  const cache = num(e.cache_hit_tokens) ?? 0;
  const usage: TokenUsage = {
    inputTokens: num(e.input_tokens) ?? 0,
    outputTokens: num(e.output_tokens) ?? 0,
    cacheHitTokens: cache === UNCHANGED_CACHE_HIT ? previous?.cacheHitTokens ?? 0 : cache,
  };
  const tps = num(e.gen_tps) ?? previous?.genTps;
  const ttft = num(e.ttft_ms) ?? previous?.ttftMs;
  if (tps !== undefined) usage.genTps = tps;
  if (ttft !== undefined) usage.ttftMs = ttft;
  return usage;
}

function systemMessage(content: string, now: number): Message {
  return { id: newId(), role: "system", content, timestamp: now, runtime: "done" };
}

type Of<T extends AgentEvent["type"]> = Extract<AgentEvent, { type: T }>;

/** How a run's end shows on its answer, the same wherever the answer is shown (the window, the phone). */
export interface TurnEnd {
  /** The run's own final text; "" when it gave none, and what streamed stands. */
  result: string;
  /** The turn's figures: what the run counted while it went, under those of its end. */
  figures: TurnMeta;
  /** The mark of an answer the provider cut or refused; none for a finished one. */
  stop: StopMark | undefined;
}

export function turnEnd(state: ConversationState, ev: Of<"execution_completed">): TurnEnd {
  const meta = turnMetaFrom(ev.meta);
  const totalDuration = num(ev.total_duration_ms);
  const totalCalls = num(ev.total_calls);
  if (meta.durationMs === undefined && totalDuration !== undefined) meta.durationMs = totalDuration;
  if (meta.toolCalls === undefined && totalCalls !== undefined) meta.toolCalls = totalCalls;
  return { result: resultText(ev), figures: { ...state.liveMeta, ...meta }, stop: stopMark(ev) };
}

/** The text of an answer at its run's end: the run's final text, else what it streamed, else the word for
 * an empty answer. */
export function endedAnswerText(end: TurnEnd, streamed: string): string {
  return end.result !== "" ? end.result : streamed.trim() !== "" ? streamed : tr("chat.noReply");
}

/** The answer a direct response gives, or null for a refine's confirmation (or its failure), which the
 * refine's own events show. */
export function directResponseText(ev: Of<"direct_response">): string | null {
  const text = str(ev.message);
  return isRefineNotice(text) ? null : text.trim();
}

// The native history's messages that are the program's own, not the user's: the refine request ("开始进行上下文
// 提炼，…"), the system prompt and an appended instruction's marker.
const INTERNAL_PREFIXES = ["开始进行上下文提炼", "[系统提示词]", "[APPEND]"];

/** A user message another entry sent (the phone, a plugin, the desktop for the phone), as the conversation
 * shows it; none for a text of the program's own. */
export function receivedUserMessage(ev: Of<"user_message_received">, now: number): Message | null {
  const turn = str(ev.content);
  if (INTERNAL_PREFIXES.some((p) => turn.startsWith(p))) return null;
  const content = withoutReferences(withoutAnnotationLead(turn));
  const source = str(ev.source);
  const images = Array.isArray(ev.images) ? ev.images.filter((i): i is string => typeof i === "string") : [];
  const m: Message = { id: newId(), role: "user", content, timestamp: now, runtime: "done" };
  if (images.length > 0) m.images = images;
  if (source !== "") m.source = source;
  if (source.startsWith("plugin:")) m.sourceLabel = source.slice("plugin:".length);
  return m;
}

const RUN_ENDS: ReadonlySet<string> = new Set(["execution_completed", "direct_response", "execution_error", "error"]);

/** Instructions still queued when their task ends were never run: they are marked so, and the user is told. */
export function dropQueuedAppends(s: ConversationState, effects: Effect[]): Step {
  const dropped = s.messages.filter((m) => m.append === "queued");
  if (dropped.length === 0) return [s, effects];
  const messages = s.messages.map((m) => (m.append === "queued" ? { ...m, append: "dropped" as const } : m));
  effects.push({ kind: "notice", text: tr("queue.dropped", dropped.map((m) => m.content).join("；")), level: "warning" });
  return [{ ...s, messages }, effects];
}

// A run that ended without its answer: failed, or stopped by the user (through this window, whose own stop
// marks the state `interrupted`, or through another door: the phone, the relay).
function runEnded(s: ConversationState, effects: Effect[], stopped: boolean): Step {
  const byUser = s.interrupted || stopped;
  if (!byUser) effects.push({ kind: "cue", name: "error" });
  const endedBy = byUser ? "interrupt" : "error";
  // The answer keeps the steps it got to and how it ended, for its trace.
  const id = s.streamingId;
  const messages = id
    ? replaceMessage(s.messages, id, (m) => ({
        ...m,
        runtime: "done",
        endedBy,
        ...(s.timeline.length > 0 ? { traceItems: s.timeline } : {}),
      }))
    : s.messages;
  return [
    {
      ...s,
      messages,
      lastStreamingId: s.streamingId ?? s.lastStreamingId,
      streamingId: null,
      executionActive: false,
      stage: "finalizing",
      completed: true,
      pause: null,
      pauseRequest: null,
      appendQueue: [],
      goalType: null,
      mood: byUser ? "idle" : "error",
      endedBy,
      interrupted: false,
    },
    effects,
  ];
}

// One `velkor-event` payload ({seq, event}).
export function applyAgentEvent(state: ConversationState, payload: unknown, now: number): Step {
  const [next, effects] = applyOneEvent(state, payload, now);
  const ev = payload && typeof payload === "object" ? (payload as Fields).event : null;
  const type = ev && typeof ev === "object" ? str((ev as Fields).type) : "";
  if (RUN_ENDS.has(type) && next.stage !== "running") return dropQueuedAppends(next, effects);
  return [next, effects];
}

function applyOneEvent(state: ConversationState, payload: unknown, now: number): Step {
  const effects: Effect[] = [];
  if (!payload || typeof payload !== "object") return [state, effects];
  const frame = payload as Fields;
  const seq = num(frame.seq);
  let s = state;
  if (seq !== undefined) {
    if (s.lastSeq !== null && seq !== s.lastSeq + 1) effects.push({ kind: "seq-gap", expected: s.lastSeq + 1, got: seq });
    s = { ...s, lastSeq: seq };
  }
  s = { ...s, lastEventAt: now };
  // The event as declared on the native side (generated/events.gen.ts); a kind the declarations do not
  // name is left alone.
  const ev = frame.event;
  if (!isAgentEvent(ev)) return [s, effects];
  const type = ev.type;

  switch (ev.type) {
    case "execution_started": {
      if (s.executionActive) return [s, effects];
      if (s.refineRunning) return [{ ...s, sessionId: str(ev.session_id, s.sessionId), stage: "running" }, effects];
      const health: ConnectionHealth = {
        ...withStatus(s.health, s.health.status === "offline" || s.health.status === "unknown" ? "connecting" : s.health.status, now),
        currentTurnId: s.health.currentTurnId + 1,
        retryWarnings: 0,
      };
      const started = num(ev.started_at_ms) ?? now;
      const opened = openLiveAnswer({ ...s, streamingId: null }, now);
      const mode = !s.modeFromEvent && isMode(ev.mode) ? ev.mode : s.mode;
      return [
        {
          ...s,
          health,
          sessionId: str(ev.session_id, s.sessionId),
          stage: "running",
          runCounter: s.runCounter + 1,
          goal: goalOf(goalAsAsked(str(ev.goal))),
          timeline: [],
          taskRuns: [],
          liveMeta: { startedAtMs: started },
          phase: "understanding",
          executionActive: true,
          completed: false,
          endedBy: null,
          interrupted: false,
          streamingId: opened.streamingId,
          messages: opened.messages,
          mode,
          modeFromEvent: false,
        },
        effects,
      ];
    }
    case "llm_text_delta": {
      const text = str(ev.text);
      const thinking = bool(ev.is_thinking);
      s = { ...s, pause: null, mood: "thinking", health: markStable(s.health, now) };
      if (s.refineRunning) {
        const id = s.refineMessageId;
        if (thinking || !id) return [s, effects];
        return [{ ...s, messages: replaceMessage(s.messages, id, (m) => ({ ...m, content: m.content + text })) }, effects];
      }
      if (answerText(ev) && s.streamingId) {
        s = splitForLaterUser(s);
        const id = s.streamingId as string;
        s = { ...s, messages: replaceMessage(s.messages, id, (m) => ({ ...m, content: m.content + text })) };
      }
      return [{ ...s, timeline: stepsWithDelta(s.timeline, ev) }, effects];
    }
    case "tool_call_start": {
      const tool = str(ev.tool_name);
      return [
        {
          ...s,
          pause: null,
          phase: "executing",
          timeline: stepsWithToolStart(s.timeline, ev, now),
          mood: s.interrupted ? "idle" : toolMood(tool),
          health: markStable(s.health, now),
        },
        effects,
      ];
    }
    case "tool_output_line": {
      return [{ ...s, timeline: stepsWithToolLine(s.timeline, ev) }, effects];
    }
    case "tool_call_end": {
      const ok = bool(ev.success);
      const preview = str(ev.output_preview);
      const tool = str(ev.tool_name);
      const timeline = stepsWithToolEnd(s.timeline, ev);
      let plan = s.plan;
      if (ok && tool === "planner_create") {
        // A long plan's preview is cut; the call's arguments still hold what was written.
        const started = s.timeline[runningCallAt(s.timeline, ev.call_id, ev.from_task === true)];
        const cut = ev.is_truncated === true && started?.kind === "tool_call" ? planFromCall(started.params, preview) : null;
        plan = parsePlan(preview) ?? cut ?? plan;
      }
      if (ok && tool === "tenet_add") {
        const m = /action_id=([^\s。]+)/.exec(preview);
        if (m && m[1]) effects.push({ kind: "open-tenet-approval", actionId: m[1] });
      }
      return [{ ...s, timeline, plan }, effects];
    }
    case "execution_progress": {
      const iteration = num(ev.iteration) ?? 0;
      const max = num(ev.max_iterations) ?? 0;
      const calls = num(ev.tool_calls_so_far) ?? 0;
      return [
        { ...s, progress: { iteration, max, calls }, liveMeta: { ...s.liveMeta, iterations: iteration, toolCalls: calls } },
        effects,
      ];
    }
    case "token_usage": {
      const source = str(ev.source);
      const key = source === "main" ? "main" : source === "exec" ? "exec" : null;
      let next = s;
      if (key) next = { ...next, usage: { ...next.usage, [key]: usageFrom(ev, next.usage[key]) } };
      if (next.executionActive && (source === "exec" || source === "workflow")) {
        const m = next.liveMeta;
        next = {
          ...next,
          liveMeta: {
            ...m,
            inputTokens: (m.inputTokens ?? 0) + (num(ev.input_tokens) ?? 0),
            outputTokens: (m.outputTokens ?? 0) + (num(ev.output_tokens) ?? 0),
          },
        };
      }
      return [next, effects];
    }
    case "execution_completed": {
      const end = turnEnd(s, ev);
      const { figures, stop } = end;
      const target = targetAssistant(s);
      let messages = s.messages;
      if (target) {
        messages = replaceMessage(messages, target, (m) => ({
          ...m,
          content: endedAnswerText(end, m.content),
          runtime: "done",
          meta: figures,
          traceItems: s.timeline,
          ...(stop ? { stop } : {}),
        }));
      }
      // An answer the provider cut, or a refusal: marked, and not told as a finished task.
      effects.push(
        { kind: "focus-main" },
        stop ? { kind: "notice", text: stop.note, level: "warning" } : { kind: "notice", text: tr("toast.done"), level: "success" },
        { kind: "cue", name: "done" },
        // The strip shows the recording phase for a moment and the mood its success a little longer.
        { kind: "phase-reset", after: 2000 },
        { kind: "mood-reset", after: 3000 },
      );
      return [
        {
          ...s,
          messages,
          liveMeta: figures,
          completed: true,
          endedBy: null,
          stage: "finalizing",
          pause: null,
          pauseRequest: null,
          lastStreamingId: target,
          streamingId: null,
          executionActive: false,
          phase: "recording",
          mood: "success",
          health: { ...markStable(s.health, now), unreadCount: 0 },
        },
        effects,
      ];
    }
    case "direct_response": {
      const text = directResponseText(ev);
      // A refine's confirmation: the refine's own events showed it, and the answer above stays as it was.
      if (text === null) return [s, effects];
      const target = targetAssistant(s);
      const messages = target
        ? replaceMessage(s.messages, target, (m) => ({ ...m, content: text, runtime: "done" }))
        : [...s.messages, { id: newId(), role: "assistant" as const, content: text, timestamp: now, runtime: "done" as const }];
      return [
        {
          ...s,
          messages,
          lastStreamingId: target,
          streamingId: null,
          executionActive: false,
          stage: "finalizing",
          pause: null,
          pauseRequest: null,
          appendQueue: [],
          mood: "success",
        },
        effects,
      ];
    }
    case "execution_error":
      return runEnded(s, effects, failureOf(ev).stopped);
    case "error": {
      const failure = failureOf(ev);
      // A stop is no problem: a sub-task's says nothing of its own, and a run's ends the run as stopped.
      if (failure.stopped) return failure.endsRun ? runEnded(s, effects, true) : [s, effects];
      const messages = [...s.messages, systemMessage(tr("chat.problem") + failure.reason, now)];
      if (!failure.endsRun) return [{ ...s, messages }, effects];
      effects.push({ kind: "cue", name: "error" });
      return [
        {
          ...s,
          messages,
          stage: "finalizing",
          completed: true,
          appendQueue: [],
          goalType: null,
          mood: "error",
          health: degrade(s.health, "offline", "provider", tr("health.providerFailed"), now),
        },
        effects,
      ];
    }
    case "warning": {
      const code = str(ev.code);
      const message = str(ev.message);
      if (code === "append_not_run") {
        // The run was stopped with instructions still queued: they show as not run. The notice is said
        // once, by whichever of this and the run's end came first.
        if (!s.messages.some((m) => m.append === "queued")) return [s, effects];
        const messages = s.messages.map((m) => (m.append === "queued" ? { ...m, append: "dropped" as const } : m));
        effects.push({ kind: "notice", text: message, level: "warning" });
        return [{ ...s, messages }, effects];
      }
      effects.push({ kind: "notice", text: message, level: "warning" });
      let health = s.health;
      if (code === "llm_retry" || code === "llm_network_retry") {
        effects.push({ kind: "cue", name: "retry" });
        health = { ...health, retry: { attempt: num(ev.attempt) ?? 0, max: num(ev.max_attempts) ?? 0, at: now } };
        const count = health.retryWarnings + 1;
        health = { ...health, retryWarnings: count };
        health =
          count === 1
            ? pulse(health, "retry", tr("health.retrying"), now, effects)
            : degrade(health, "degraded", "retry", tr("health.retrying"), now);
      } else if (code === "stream_truncated") {
        health = pulse(health, "truncated", message || tr("health.truncated"), now, effects);
      } else if (code === "ui_reconnected") {
        effects.push({ kind: "cue", name: "retry" }, { kind: "reload-page" });
      }
      return [{ ...s, health }, effects];
    }
    case "session_info": {
      // Its `session_id` is a fresh id of the model switch or the run's start, not the conversation's: the
      // conversation's own comes with `execution_started` and `session_changed`.
      const model = str(ev.model, s.model);
      let next: ConversationState = { ...s, model };
      if (s.model !== "" && model !== s.model && s.pendingRefine) {
        next = { ...next, pendingRefine: null };
        effects.push({ kind: "notice", text: tr("notice.modelSwitched"), level: "info" });
      }
      return [next, effects];
    }
    // The workflow mode's enhanced-mode indicator reads its setting again for the other conversation.
    case "session_changed":
      effects.push({ kind: "page-event", name: "velkor:workflow-enhanced-mode-refresh" });
      return [{ ...s, sessionId: str(ev.session_id, s.sessionId) }, effects];
    case "new_chat_broadcast":
      effects.push({ kind: "page-event", name: "velkor:workflow-enhanced-mode-refresh" }, { kind: "reload-history" });
      return [s, effects];
    case "goal_type_identified":
      return [
        { ...s, goalType: { type: str(ev.goal_type), label: str(ev.label), confidence: num(ev.confidence) ?? null } },
        effects,
      ];
    case "task_runs": {
      const taskRuns = parseTaskRuns(ev.runs);
      return [{ ...s, taskRuns, timeline: timelineWithRuns(s.timeline, taskRuns) }, effects];
    }
    case "background_tasks_changed":
      return [{ ...s, backgroundTasksVersion: s.backgroundTasksVersion + 1 }, effects];
    case "understanding_complete": {
      const critiques = Array.isArray(ev.critiques) ? ev.critiques.filter((c): c is string => typeof c === "string") : [];
      if (bool(ev.needs_clarification) && critiques.length > 0) {
        return [{ ...s, messages: [...s.messages, systemMessage(tr("chat.needMore") + critiques[0], now)] }, effects];
      }
      return [s, effects];
    }
    case "user_message_received": {
      // The window's own messages it shows as it sends them; those of the phone and the plugins come here.
      const source = str(ev.source);
      if (source !== "mobile" && !source.startsWith("plugin:")) return [s, effects];
      const m = receivedUserMessage(ev, now);
      return m ? [{ ...s, messages: [...s.messages, m] }, effects] : [s, effects];
    }
    case "mode_changed":
      if (!isMode(ev.mode)) return [s, effects];
      // A switch made elsewhere (the phone, a resume): the window shows the conversation the mode goes on
      // with, as after a switch at its own mode chip, not the one the mode left.
      if (ev.mode !== s.mode) effects.push({ kind: "mode-conversation", mode: ev.mode });
      return [{ ...s, mode: ev.mode, modeFromEvent: true }, effects];
    case "execution_paused": {
      // A pause asked for (here, on the phone or through the relay: `requested`) is pending while the step in
      // progress runs, a shell command included; only the loop's announcement at its checkpoint opens the
      // panel. Without the field: pending until its id is announced a second time, and with nothing running
      // it can only be the control's own, pending into the next run's first checkpoint.
      const id = str(ev.action_id);
      if (ev.requested === true) return [{ ...s, pause: null, pauseRequest: { announced: id } }, effects];
      const request = s.pauseRequest;
      if (request && request.announced !== id) return [{ ...s, pauseRequest: { announced: id } }, effects];
      if (!request && !s.executionActive) return [{ ...s, pauseRequest: { announced: id } }, effects];
      return [{ ...s, pause: { actionId: id }, pauseRequest: null }, effects];
    }
    case "message_accepted": {
      // A message this window sent into the running task: it waits in the queue from here, above whatever the
      // run streams once it takes the queue (the send's own answer can come later, over another channel). The
      // word a starting run gives for its own message comes before the run is active, and places nothing.
      const sendId = str(ev.send_id);
      const at = sendId !== "" && s.executionActive ? s.appendsInFlight.findIndex((a) => a.sendId === sendId) : -1;
      const entry = s.appendsInFlight[at];
      if (!entry) return [s, effects];
      const appendsInFlight = s.appendsInFlight.filter((_, i) => i !== at);
      return [{ ...s, appendsInFlight, messages: [...s.messages, { ...entry.message, append: "queued" }] }, effects];
    }
    case "append_queue_updated": {
      // The run announces its queue when it takes it into the task: what is no longer in it was taken.
      const queue = Array.isArray(ev.messages) ? ev.messages.filter((m): m is string => typeof m === "string") : [];
      const messages = s.messages.map((m) => (m.append === "queued" && !queue.includes(m.content) ? { ...m, append: "taken" as const } : m));
      return [{ ...s, appendQueue: queue, messages }, effects];
    }
    case "seed_generated":
      return [{ ...s, messages: [...s.messages, systemMessage("New evolution seed: " + str(ev.summary), now)] }, effects];
    case "image_generated": {
      const target = targetAssistant(s);
      const url = str(ev.url);
      if (!target || url === "") return [s, effects];
      return [
        { ...s, messages: replaceMessage(s.messages, target, (m) => ({ ...m, images: [...(m.images ?? []), url] })) },
        effects,
      ];
    }
    case "security_check": {
      const actionId = str(ev.action_id);
      const tool = str(ev.tool);
      if (tool === "desktop_action_approval") {
        let title = "";
        let content = "";
        try {
          const p = JSON.parse(str(ev.params)) as Fields;
          title = str(p.title);
          content = str(p.content);
        } catch {
          // the reason stands in below
        }
        return [
          {
            ...s,
            approval: {
              kind: "desktop_action",
              title: title || str(ev.reason),
              content: content || str(ev.reason),
              actionId,
              tenetCount: 0,
            },
          },
          effects,
        ];
      }
      return [
        {
          ...s,
          security: {
            actionId,
            tool,
            params: str(ev.params),
            risk: str(ev.risk, "medium"),
            reason: str(ev.reason),
            ...(str(ev.session_scope) ? { sessionScope: str(ev.session_scope) } : {}),
          },
        },
        effects,
      ];
    }
    case "user_input_request": {
      const req: ConversationState["userInput"] = {
        actionId: str(ev.action_id),
        title: str(ev.title),
        prompt: str(ev.prompt),
        sensitive: bool(ev.sensitive),
        inputType: str(ev.input_type, "text") || "text",
      };
      const optional: Array<[keyof NonNullable<ConversationState["userInput"]>, "icon_path" | "default_name" | "default_shortcut" | "default_note" | "default_stage"]> = [
        ["iconPath", "icon_path"],
        ["defaultName", "default_name"],
        ["defaultShortcut", "default_shortcut"],
        ["defaultNote", "default_note"],
        ["defaultStage", "default_stage"],
      ];
      for (const [to, from] of optional) if (typeof ev[from] === "string") (req as unknown as Fields)[to] = ev[from];
      const rx = num(ev.rel_x);
      const ry = num(ev.rel_y);
      if (rx !== undefined) req.relX = rx;
      if (ry !== undefined) req.relY = ry;
      return [{ ...s, userInput: req }, effects];
    }
    case "prompt_timeout":
      return [closeRequests(s, str(ev.action_id)), effects];
    case "agent_reminder":
      return [
        {
          ...s,
          timeline: [
            ...s.timeline,
            { id: newId(), kind: "reminder", text: str(ev.text), count: num(ev.count) ?? 0, maxCount: num(ev.max_count) ?? 0 },
          ],
        },
        effects,
      ];
    default: {
      const refined = onRefineEvent(s, type, ev, now);
      return refined ? [refined[0], [...effects, ...refined[1]]] : [s, effects];
    }
  }
}

export function closeRequests(s: ConversationState, actionId: string): ConversationState {
  return {
    ...s,
    security: s.security?.actionId === actionId ? null : s.security,
    approval: s.approval?.actionId === actionId ? null : s.approval,
    userInput: s.userInput?.actionId === actionId ? null : s.userInput,
  };
}

// The phone answered the confirmation under this id: a security prompt, or a critical desktop action's
// approval (the phone shows both as one confirmation). A proposed principle stays: the phone's answer grants
// none, and the proposal waits for its own dialog.
export function answeredOnPhone(s: ConversationState, actionId: string): ConversationState {
  const security = s.security?.actionId === actionId ? null : s.security;
  const approval = s.approval?.kind === "desktop_action" && s.approval.actionId === actionId ? null : s.approval;
  return security === s.security && approval === s.approval ? s : { ...s, security, approval };
}

function isMode(v: unknown): v is Mode {
  return v === "leader" || v === "workflow" || v === "custom";
}

// An answer of `get_execution_state`, or the native side's announcement of a new stage (which carries the
// stage and its number alone). A word with a lower number than one already applied is older than the stage
// the page holds and changes nothing; a word without a number (an older native side) is applied as it
// comes. Unknown stages count as idle; an idle stage does not end an open stream (the events lead: the
// stream's end settles the stage, see `settleStage`).
export function applyExecutionState(state: ConversationState, answer: unknown): ConversationState {
  if (!answer || typeof answer !== "object") return state;
  const a = answer as Fields;
  const seq = num(a.seq);
  if (seq !== undefined && state.nativeStageSeq !== null && seq < state.nativeStageSeq) return state;
  const raw = str(a.stage);
  const stage: Stage = raw === "running" || raw === "finalizing" ? raw : "idle";
  // An answer or announcement that changes nothing keeps the state as it is, so nothing renders again.
  let next: ConversationState = state.nativeStage === stage ? state : { ...state, nativeStage: stage };
  if (seq !== undefined && next.nativeStageSeq !== seq) next = { ...next, nativeStageSeq: seq };
  if (stage === "idle" && next.streamingId) return next;
  if (next.stage !== stage) next = { ...next, stage };
  const started = num(a.started_at_ms);
  const calls = num(a.tool_calls) ?? 0;
  if ((calls > 0 && next.liveMeta.toolCalls !== calls) || (started !== undefined && next.liveMeta.startedAtMs !== started)) {
    const liveMeta: TurnMeta = { ...next.liveMeta };
    if (calls > 0) liveMeta.toolCalls = calls;
    if (started !== undefined) liveMeta.startedAtMs = started;
    next = { ...next, liveMeta };
  }
  const streaming = calls > 0 && next.streamingId ? next.messages.find((m) => m.id === next.streamingId) : undefined;
  if (streaming && streaming.meta?.toolCalls !== calls && next.streamingId) {
    next = {
      ...next,
      messages: replaceMessage(next.messages, next.streamingId, (m) => ({ ...m, meta: { ...m.meta, toolCalls: calls } })),
    };
  }
  if (stage === "idle" && next.executionActive) next = { ...next, executionActive: false };
  return next;
}

// The page moves to finalizing on its own when a run's end reaches it (an event, the send's answer, a
// stop). The native side's idle can come before that, over another channel, and no later word follows it:
// a page already told idle is idle at once.
export function settleStage(state: ConversationState): ConversationState {
  return state.stage === "finalizing" && state.nativeStage === "idle" ? { ...state, stage: "idle" } : state;
}
