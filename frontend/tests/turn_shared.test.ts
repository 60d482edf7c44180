import { describe, expect, it } from "vitest";
import type { AgentEvent } from "../src/generated/events.gen";
import { applyAgentEvent, initialState } from "../src/conversation/reducer";
import type { ConversationState, Message, TimelineItem } from "../src/conversation/types";
import { applyPhoneEvent, initialPhoneState, type PhoneMessage, type PhoneState } from "../src/mobile/state";

// One answer's events as the native side sends them to the window and, over the phone server's socket, to
// the phone: it thinks, says a first part, runs a tool, says the rest, and ends as `end` says.
function stream(end: Partial<Extract<AgentEvent, { type: "execution_completed" }>>): AgentEvent[] {
  return [
    { type: "execution_started", step_index: 0, goal: "查一下", tools: [], source: "desktop", mode: "leader", started_at_ms: 1000 },
    { type: "llm_text_delta", text: "先想想。", is_thinking: true, from_task: false },
    { type: "llm_text_delta", text: "我来看", is_thinking: false, from_task: false },
    { type: "llm_text_delta", text: "一下目录。\n", is_thinking: false, from_task: false },
    { type: "tool_call_start", call_id: "c1", tool_name: "system_shell", params: { command: "ls" }, iteration: 1, from_task: false },
    {
      type: "tool_call_end",
      call_id: "c1",
      tool_name: "system_shell",
      success: true,
      duration_ms: 12,
      output_preview: "a.txt",
      output_full_size: 5,
      is_truncated: false,
      error: null,
      from_task: false,
    },
    { type: "llm_text_delta", text: "子任务的话", is_thinking: false, from_task: true },
    { type: "llm_text_delta", text: "目录里有 a.txt，", is_thinking: false, from_task: false },
    { type: "llm_text_delta", text: "以及", is_thinking: false, from_task: false },
    { type: "execution_completed", step_index: 0, output: {}, total_duration_ms: 40, total_calls: 1, ...end },
  ];
}

function inWindow(events: AgentEvent[]): Message {
  let s: ConversationState = initialState();
  events.forEach((event, seq) => ([s] = applyAgentEvent(s, { seq, event }, 2000 + seq)));
  const answer = [...s.messages].reverse().find((m) => m.role === "assistant");
  if (!answer) throw new Error("the window shows no answer");
  return answer;
}

function onPhone(events: AgentEvent[]): PhoneMessage {
  let s: PhoneState = initialPhoneState();
  events.forEach((event, seq) => ([s] = applyPhoneEvent(s, event, 2000 + seq)));
  const answer = [...s.messages].reverse().find((m) => m.role === "assistant");
  if (!answer) throw new Error("the phone shows no answer");
  return answer;
}

// What a turn's steps show, without the ids each view makes for its pieces.
const steps = (items: readonly TimelineItem[] | undefined) =>
  (items ?? []).map((i) =>
    i.kind === "tool_call"
      ? [i.kind, i.toolName, i.status, i.output, i.durationMs]
      : i.kind === "text" || i.kind === "thinking"
        ? [i.kind, i.text, ...(i.fromTask ? ["task"] : [])]
        : [i.kind],
  );

describe("one answer's events, in the window and on the phone", () => {
  it.each([
    ["a finished answer", {}, "我来看一下目录。\n目录里有 a.txt，以及", undefined],
    [
      "an answer the provider cut at its length limit",
      { stop_reason: "length", stop_note: "回答因长度上限被截断" },
      "我来看一下目录。\n目录里有 a.txt，以及",
      { note: "回答因长度上限被截断", canContinue: true },
    ],
    [
      "a refusal",
      { stop_reason: "refusal", stop_note: "模型拒绝回答" },
      "我来看一下目录。\n目录里有 a.txt，以及",
      { note: "模型拒绝回答", canContinue: false },
    ],
    [
      "a run whose own final text stands for what streamed",
      { output: { result_message: "目录里只有 a.txt。" } },
      "目录里只有 a.txt。",
      undefined,
    ],
  ])("%s: the same text, steps and mark in both", (_name, end, content, stop) => {
    const events = stream(end);
    const window = inWindow(events);
    const phone = onPhone(events);
    expect(window.content).toBe(content);
    expect(phone.content).toBe(content);
    expect(window.stop).toEqual(stop);
    expect(phone.stop).toEqual(stop);
    expect(steps(window.traceItems)).toEqual([
      ["thinking", "先想想。"],
      ["text", "我来看一下目录。\n"],
      ["tool_call", "system_shell", "success", "a.txt", 12],
      ["text", "子任务的话", "task"],
      ["text", "目录里有 a.txt，以及"],
    ]);
    expect(steps(phone.traceItems)).toEqual(steps(window.traceItems));
  });
});
