// Context compaction as the conversation sees it: the suggestion to refine, the suggestion the user put
// off, the refine that runs (its streaming `refine` record) and how it ends. Pure: the reducer and the
// controller apply these, the page carries out the effects (run the refine, raise the forced threshold).
import { formatCount } from "../lib/format";
import { tr } from "../lib/i18n";
import type { ConversationState, Effect, Message, PendingRefine, RefineInfo } from "./types";

type Fields = Record<string, unknown>;
type Step = [ConversationState, Effect[]];

// How long a refine may go without its end before the page asks whether the native side still runs it.
export const REFINE_STALL_MS = 95_000;
export const REFINE_RETRY_MS = 400;
export const REFINE_MAX_RETRIES = 5;
// The native side's refusals of a refine: another one runs ("提炼进行中，请等待…"), or the last turn is
// still finishing ("当前轮次仍在收尾…").
export const REFINE_BUSY = "提炼进行中";
export const REFINE_FINALIZING = "收尾";

// The native direct responses that end a refine ("上下文已提炼（…）。", "提炼失败：…"); the refine's own events
// show what they say.
const REFINED_LEADS = ["上下文已提炼", "提炼失败"];

export const isRefineNotice = (message: string): boolean => REFINED_LEADS.some((lead) => message.startsWith(lead));

// The conversation with no refine suggested, pending or running.
export const NO_REFINE = {
  refine: null,
  pendingRefine: null,
  refineRunning: false,
  refineStartedAt: null,
  refineMessageId: null,
} as const satisfies Partial<ConversationState>;

const DEFAULT_TIER = "medium";
const DEFAULT_FORCE_THRESHOLD = 0.5;
const DEFAULT_FORCE_MIN = 0.5;
const DEFAULT_FORCE_MAX = 0.8;

const positive = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : undefined);
const text = (v: unknown): string => (typeof v === "string" ? v : "");

let counter = 0;
function refineId(): string {
  counter += 1;
  return `refine-${Date.now().toString(36)}-${counter}`;
}

export function refineInfo(ev: Fields): RefineInfo {
  const limit = positive(ev.context_window) ?? positive(ev.refine_limit) ?? 0;
  const used = positive(ev.current_tokens) ?? 0;
  return {
    usagePercent: limit > 0 ? Math.round((used / limit) * 100) : 0,
    totalLimit: limit,
    tier: text(ev.tier) || DEFAULT_TIER,
    forceThreshold: positive(ev.force_threshold) ?? DEFAULT_FORCE_THRESHOLD,
    forceMin: positive(ev.force_min) ?? DEFAULT_FORCE_MIN,
    forceMax: positive(ev.force_max) ?? DEFAULT_FORCE_MAX,
  };
}

// The lowest forced threshold (in percent) that still lies above the session's current usage.
export function forceFloorPercent(info: RefineInfo): number {
  const roundedUp = Math.ceil(info.usagePercent / 5) * 5;
  return Math.max(Math.round(info.forceMin * 100), Math.min(Math.round(info.forceMax * 100), roundedUp));
}

export function usageLine(info: RefineInfo): { percent: number; used: string; limit: string } {
  return {
    percent: info.usagePercent,
    used: formatCount(Math.round((info.totalLimit * info.usagePercent) / 100)),
    limit: formatCount(info.totalLimit),
  };
}

export function usageTone(percent: number): "error" | "warning" | "accent" {
  return percent > 80 ? "error" : percent > 60 ? "warning" : "accent";
}

function liveRefineMessage(now: number): Message {
  return { id: refineId(), role: "refine", content: "", timestamp: now, runtime: "live", refineStatus: "streaming" };
}

function withRefineMessage(s: ConversationState, now: number): ConversationState {
  if (s.refineMessageId && s.messages.some((m) => m.id === s.refineMessageId)) return s;
  const m = liveRefineMessage(now);
  return { ...s, messages: [...s.messages, m], refineMessageId: m.id };
}

// The refine is over without a result: its record goes, the conversation stays as it was.
export function endRefine(s: ConversationState): ConversationState {
  const id = s.refineMessageId;
  return {
    ...s,
    messages: id ? s.messages.filter((m) => m.id !== id) : s.messages,
    ...NO_REFINE,
    pendingRefine: s.pendingRefine,
    stage: "idle",
  };
}

export function startRefine(s: ConversationState, now: number): ConversationState {
  return { ...withRefineMessage(s, now), stage: "running", refineRunning: true, refineStartedAt: now };
}

export function onRefinePrompt(s: ConversationState, ev: Fields, now: number): Step {
  const effects: Effect[] = [];
  const info = refineInfo(ev);
  if (ev.forced === true) {
    if (s.refineRunning) return [{ ...s, pendingRefine: null }, effects];
    effects.push({ kind: "execute-refine" });
    return [startRefine({ ...s, pendingRefine: null, refine: { ...info, usagePercent: 0 } }, now), effects];
  }
  const floor = forceFloorPercent(info);
  let threshold = info.forceThreshold;
  if (Math.round(threshold * 100) < floor) {
    threshold = floor / 100;
    effects.push({ kind: "set-refine-threshold", value: threshold });
  }
  const raised: RefineInfo = { ...info, forceThreshold: threshold };
  if (s.pendingRefine) {
    const pending: PendingRefine = { ...raised, skippedTurns: s.pendingRefine.skippedTurns + 1 };
    return [{ ...s, pendingRefine: pending }, effects];
  }
  return [{ ...s, refine: raised }, effects];
}

// The suggestion is put off: it waits behind the chat header's button.
export function deferRefine(s: ConversationState): ConversationState {
  const info = s.refine ?? s.pendingRefine;
  if (!info) return { ...s, refine: null };
  const { usagePercent, totalLimit, tier, forceThreshold, forceMin, forceMax } = info;
  return { ...s, refine: null, pendingRefine: { usagePercent, totalLimit, tier, forceThreshold, forceMin, forceMax, skippedTurns: 0 } };
}

export function onRefineEvent(s: ConversationState, type: string, ev: Fields, now: number): Step | null {
  switch (type) {
    case "refine_prompt":
      return onRefinePrompt(s, ev, now);
    case "refine_skipped":
      return [deferRefine(s), []];
    case "refine_executing":
      return [startRefine(s, now), []];
    case "session_refined": {
      const withMessage = withRefineMessage(s, now);
      const id = withMessage.refineMessageId as string;
      const count = typeof ev.message_count === "number" ? ev.message_count : 0;
      const messages = withMessage.messages.map((m) =>
        m.id === id
          ? {
              ...m,
              content: text(ev.summary),
              messageCount: count,
              sessionId: text(ev.session_id),
              refineStatus: "completed" as const,
              runtime: "done" as const,
            }
          : m,
      );
      return [
        {
          ...withMessage,
          messages,
          ...NO_REFINE,
          stage: "idle",
          completed: true,
          mood: "success",
          usage: { ...withMessage.usage, main: null },
        },
        [{ kind: "mood-reset", after: 3000 }],
      ];
    }
    case "refine_failed": {
      const ended = endRefine(s);
      const note: Message = {
        id: refineId(),
        role: "system",
        content: text(ev.message) || tr("refine.failedKept"),
        timestamp: now,
        runtime: "done",
      };
      return [{ ...ended, mood: "error", messages: [...ended.messages, note] }, [{ kind: "mood-reset", after: 3000 }]];
    }
    default:
      return null;
  }
}

// How a failed `execute_session_refine` is answered: another refine already runs (nothing to do), the run
// is still finishing (try again shortly, a bounded number of times), or the refine is over.
export function refineFailure(message: string, attempt: number): "ignore" | "retry" | "end" {
  if (message.includes(REFINE_BUSY)) return "ignore";
  if (message.includes(REFINE_FINALIZING) && attempt < REFINE_MAX_RETRIES) return "retry";
  return "end";
}
