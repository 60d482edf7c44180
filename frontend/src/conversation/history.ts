// Restoring a saved conversation and merging the list for display.
import type { ChatRecord, HistoryTraceItem } from "../generated/commands.gen";
import { newId, turnMetaFrom } from "./reducer";
import type { Message, Role, TimelineItem } from "./types";
import { tr } from "../lib/i18n";
import { USER_STOP_MARK } from "./turn";

// The kinds of the records the native side keeps of what the window showed and the model never read.
const TURN_ERROR = "turn_error";
const APPEND_NOT_RUN = "append_not_run";
// The marks of an answer before them: cut by the provider (the model can be asked to go on), or refused.
const ANSWER_CUT = "answer_cut";
const ANSWER_REFUSED = "answer_refused";
// A question whose turn failed before the model answered, kept out of what the model reads once the user
// asked something else.
const UNANSWERED_QUESTION = "unanswered_question";

// The bubble of a failed turn: its reason, and how far it got when steps had run. Live and read back alike.
export function failedTurnText(failure: string, steps: number): string {
  // The user's own stop is no failure: it says it stopped, and how far it got.
  if (failure.trim() === USER_STOP_MARK) return steps === 0 ? tr("chat.stopped") : tr("chat.stoppedAfterSteps", steps);
  return steps === 0 ? failure || tr("chat.llmFailedUnknown") : tr("chat.failedAfterSteps", steps, failure || tr("chat.unknownError"));
}

// A record as it may arrive (the phone hands back what it kept): the generated record's keys, each checked
// before use.
type Unchecked<T> = { readonly [K in keyof T]?: unknown };

const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const isBlank = (s: string) => s.trim() === "";

function convertTrace(raw: unknown): TimelineItem | null {
  if (!raw || typeof raw !== "object") return null;
  const t = raw as Unchecked<HistoryTraceItem>;
  const kind = typeof t.kind === "string" ? t.kind : "";
  if (kind === "tool") {
    let params: unknown = null;
    if (typeof t.params === "string") {
      try {
        params = JSON.parse(t.params);
      } catch {
        params = t.params;
      }
    }
    return {
      id: typeof t.callId === "string" ? t.callId : newId(),
      kind: "tool_call",
      toolName: typeof t.name === "string" ? t.name : "",
      params,
      status: t.status === "ok" ? "success" : t.status === "fail" ? "error" : "running",
      output: typeof t.text === "string" ? t.text : "",
    };
  }
  return { id: newId(), kind: kind === "thinking" ? "thinking" : "text", text: typeof t.text === "string" ? t.text : "" };
}

interface Restored {
  message: Message;
  hasMedia: boolean;
}

// Records of `get_chat_history` (or `resume_latest_session`) as messages: a record seen before is skipped,
// consecutive assistant records become one (their texts joined), an empty assistant record hands its
// steps to its neighbour, a failed turn's record shows as its error bubble did and an instruction a stop
// left unrun is marked so.
export function restoreHistory(records: unknown, known: ReadonlySet<string> = new Set()): Message[] {
  if (!Array.isArray(records)) return [];
  const seen = new Set(known);
  const out: Restored[] = [];
  let orphanTrace: TimelineItem[] = [];
  for (const raw of records) {
    if (!raw || typeof raw !== "object") continue;
    const r = raw as Unchecked<ChatRecord>;
    const mid = typeof r.message_id === "string" ? r.message_id : undefined;
    if (mid !== undefined) {
      if (seen.has(mid)) continue;
      seen.add(mid);
    }
    const role = (typeof r.role === "string" ? r.role : "assistant") as Role;
    const kind = typeof r.kind === "string" ? r.kind : "";
    if (kind === ANSWER_CUT || kind === ANSWER_REFUSED) {
      // A mark goes to the answer it follows, as the window showed it.
      const prev = out[out.length - 1];
      if (prev && prev.message.role === "assistant" && typeof r.content === "string") {
        prev.message = { ...prev.message, stop: { note: r.content, canContinue: kind === ANSWER_CUT } };
      }
      continue;
    }
    const stored = typeof r.content === "string" ? r.content : "";
    const content =
      kind === TURN_ERROR && role === "assistant"
        ? failedTurnText(stored, typeof r.steps_count === "number" ? r.steps_count : 0)
        : stored;
    const images = strings(r.images);
    const audio = strings(r.audio);
    const trace = (Array.isArray(r.trace_items) ? r.trace_items : []).map(convertTrace).filter((t): t is TimelineItem => t !== null);
    const message: Message = {
      id: mid ?? newId(),
      role,
      content,
      timestamp: typeof r.timestamp === "number" ? r.timestamp : Date.now(),
      runtime: "done",
    };
    if (mid !== undefined) message.message_id = mid;
    if (images.length) message.images = images;
    if (audio.length) message.audio = audio;
    // A rate that was not finite arrives as null: the figures keep numbers only.
    if (r.meta && typeof r.meta === "object") message.meta = turnMetaFrom(r.meta);
    if (role === "refine") message.refineStatus = "completed";
    if (kind === APPEND_NOT_RUN && role === "user") message.append = "dropped";
    // A question the model never answered offers 重试 again, as it did when its turn failed.
    if (kind === UNANSWERED_QUESTION && role === "user") message.failed = true;
    if (kind === TURN_ERROR && role === "assistant") message.failedTurn = true;
    if (kind === TURN_ERROR && role === "assistant" && r.steps_count === 0) {
      const asked = out[out.length - 1];
      if (asked && asked.message.role === "user") asked.message = { ...asked.message, failed: true };
    }
    if (role === "user" && typeof r.source === "string" && r.source !== "") {
      message.source = r.source;
      if (r.source.startsWith("plugin:")) message.sourceLabel = r.source.slice("plugin:".length);
    }
    const hasMedia = images.length > 0 || audio.length > 0;

    if (role === "assistant" && isBlank(content) && !hasMedia) {
      orphanTrace = [...orphanTrace, ...trace];
      continue;
    }
    if (role === "assistant") {
      const withOrphans = [...orphanTrace, ...trace];
      orphanTrace = [];
      const prev = out[out.length - 1];
      if (prev && prev.message.role === "assistant") {
        const merged: Message = {
          ...prev.message,
          ...message,
          id: prev.message.id,
          // Each record holds its own part of the reply (the text before a pause or an append, the rest
          // after it): all of it shows, joined as the live list joins them.
          content: [prev.message.content, content].map(trimBreaks).filter((p) => !isBlank(p)).join("\n\n"),
          traceItems: [...(prev.message.traceItems ?? []), ...withOrphans],
        };
        out[out.length - 1] = { message: merged, hasMedia: prev.hasMedia || hasMedia };
        continue;
      }
      if (withOrphans.length) message.traceItems = withOrphans;
      out.push({ message, hasMedia });
      continue;
    }
    flushOrphans(out, orphanTrace);
    orphanTrace = [];
    if (trace.length) message.traceItems = trace;
    out.push({ message, hasMedia });
  }
  flushOrphans(out, orphanTrace);
  return out.map((r) => r.message);
}

// Steps of an empty assistant record with no following assistant record go to the previous one.
function flushOrphans(out: Restored[], orphans: TimelineItem[]): void {
  if (orphans.length === 0) return;
  for (let i = out.length - 1; i >= 0; i--) {
    const r = out[i];
    if (r && r.message.role === "assistant") {
      r.message = { ...r.message, traceItems: [...(r.message.traceItems ?? []), ...orphans] };
      return;
    }
  }
}

const trimBreaks = (s: string) => s.replace(/^[\r\n]+|[\r\n]+$/g, "");

// What the list shows: duplicates dropped, consecutive assistant messages shown as one (first id and time,
// contents joined by a blank line), empty assistant messages without media hidden.
export function displayMerge(messages: readonly Message[]): Message[] {
  const seen = new Set<string>();
  const out: Message[] = [];
  for (const original of messages) {
    if (original.message_id !== undefined) {
      if (seen.has(original.message_id)) continue;
      seen.add(original.message_id);
    }
    const m: Message = original.reply_id ? { ...original, id: original.reply_id } : original;
    const prev = out[out.length - 1];
    if (m.role === "assistant" && prev && prev.role === "assistant") {
      const parts = [prev.content, m.content].map(trimBreaks).filter((p) => !isBlank(p));
      const images = [...new Set([...(prev.images ?? []), ...(m.images ?? [])])];
      const audio = [...new Set([...(prev.audio ?? []), ...(m.audio ?? [])])];
      const merged: Message = {
        ...prev,
        content: parts.join("\n\n"),
        traceItems: [...(prev.traceItems ?? []), ...(m.traceItems ?? [])],
        runtime: m.runtime === "live" || prev.runtime === "live" ? "live" : "done",
      };
      if (m.meta) merged.meta = m.meta;
      if (images.length) merged.images = images;
      if (audio.length) merged.audio = audio;
      out[out.length - 1] = merged;
      continue;
    }
    out.push(m);
  }
  return out.filter(
    (m) => !(m.role === "assistant" && isBlank(m.content) && !(m.images?.length || m.audio?.length) && m.runtime !== "live"),
  );
}

// The stretches a refine compacted: for each `refine` record, how many messages came since the previous
// one. A completed stretch is folded away behind its archive bar until the reader opens it.
export interface CompactionGroup {
  refineId: string;
  start: number;
  count: number;
  streaming: boolean;
}

export function compactionGroups(messages: readonly Message[]): CompactionGroup[] {
  const groups: CompactionGroup[] = [];
  let start = 0;
  messages.forEach((m, i) => {
    if (m.role !== "refine") return;
    groups.push({ refineId: m.id, start, count: i - start, streaming: m.refineStatus === "streaming" });
    start = i + 1;
  });
  return groups;
}

// The indexes hidden while their stretch is folded.
export function foldedIndexes(messages: readonly Message[], expanded: ReadonlySet<string>): Set<number> {
  const hidden = new Set<number>();
  for (const g of compactionGroups(messages)) {
    if (g.streaming || g.count === 0 || expanded.has(g.refineId)) continue;
    for (let i = g.start; i < g.start + g.count; i++) hidden.add(i);
  }
  return hidden;
}
