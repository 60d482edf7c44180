// The phone's running turn as a view of the window's conversation reducer: each event sequence goes to the
// phone's state, and what the phone lists after every event is checked against what the window's reducer
// streams for the same events.
import { describe, expect, it } from "vitest";
import type { AgentEvent } from "../src/generated/events.gen";
import { applyAgentEvent, initialState } from "../src/conversation/reducer";
import type { ConversationState, TimelineItem } from "../src/conversation/types";
import { addOptimistic, applyPhoneEvent, groupForDisplay, initialPhoneState, syncRunning, type PhoneState } from "../src/mobile/state";

type Ev<T extends AgentEvent["type"]> = Extract<AgentEvent, { type: T }>;

const start: Ev<"execution_started"> = { type: "execution_started", step_index: 0, goal: "问", tools: [], source: "desktop", mode: "leader", started_at_ms: 1000 };
const say = (text: string, extra: Partial<Ev<"llm_text_delta">> = {}): Ev<"llm_text_delta"> => ({ type: "llm_text_delta", text, is_thinking: false, from_task: false, ...extra });
const toolStart = (id: string): Ev<"tool_call_start"> => ({ type: "tool_call_start", call_id: id, tool_name: "system_shell", params: { command: "ls" }, iteration: 1, from_task: false });
const line = (id: string, text: string): Ev<"tool_output_line"> => ({ type: "tool_output_line", call_id: id, line: text, is_stderr: false });
const toolEnd = (id: string, success = true): Ev<"tool_call_end"> => ({
  type: "tool_call_end",
  call_id: id,
  tool_name: "system_shell",
  success,
  duration_ms: 7,
  output_preview: "a.t",
  output_full_size: 12,
  is_truncated: true,
  error: success ? null : "exit 1",
  from_task: false,
});
const done = (extra: Partial<Ev<"execution_completed">> = {}): Ev<"execution_completed"> => ({ type: "execution_completed", step_index: 0, output: {}, total_duration_ms: 30, total_calls: 0, ...extra });
const failed: Ev<"execution_error"> = { type: "execution_error", step_index: 0, error: "模型服务不可用" };
const retry: Ev<"warning"> = { type: "warning", code: "llm_retry", message: "正在重试（1/3）", attempt: 1, max_attempts: 3 };

// What the phone lists: role, text and whether it still streams; the steps of each answer without their ids.
const steps = (items: readonly TimelineItem[] | undefined) =>
  (items ?? []).map((i) => (i.kind === "tool_call" ? [i.toolName, i.status, i.output] : i.kind === "text" || i.kind === "thinking" ? [i.kind, i.text] : [i.kind]));
const listed = (s: PhoneState) => groupForDisplay(s.messages).map((m) => [m.role, m.content, m.streaming === true]);

function phoneAfterEach(events: readonly AgentEvent[], from: PhoneState = initialPhoneState()): PhoneState[] {
  let s = from;
  return events.map((ev, i) => ([s] = applyPhoneEvent(s, ev, 2000 + i)) && s);
}

function windowAfter(events: readonly AgentEvent[]): ConversationState {
  let s = initialState();
  events.forEach((event, seq) => ([s] = applyAgentEvent(s, { seq, event }, 2000 + seq)));
  return s;
}

describe("the phone's turn as the window's reducer streams it", () => {
  it.each<[string, AgentEvent[], Array<Array<[string, string, boolean]>>]>([
    [
      "a plain answer shows once while it streams and once at its end",
      [start, say("你好，"), say("我在。"), done()],
      [[], [["assistant", "你好，", true]], [["assistant", "你好，我在。", true]], [["assistant", "你好，我在。", false]]],
    ],
    [
      "a run's own final text stands for what streamed",
      [start, say("草稿"), done({ output: { result_message: "定稿。" } })],
      [[], [["assistant", "草稿", true]], [["assistant", "定稿。", false]]],
    ],
    [
      "a failed turn after a retry: the piece that streamed stays, finished, under the retry's and the failure's lines",
      [start, say("先看"), retry, failed],
      [
        [],
        [["assistant", "先看", true]],
        [["assistant", "先看", true], ["system", "正在重试（1/3）", false]],
        [["assistant", "先看", false], ["system", "正在重试（1/3）", false], ["system", "执行出错：模型服务不可用", false]],
      ],
    ],
    [
      // (The display joins two answers in a row, as the window's history does.)
      "a run that streams nothing ends in an answer of its own, not over the answer before it",
      [start, say("第一。"), done(), start, done({ output: { result_message: "第二。" } })],
      [[], [["assistant", "第一。", true]], [["assistant", "第一。", false]], [["assistant", "第一。", false]], [["assistant", "第一。\n\n第二。", false]]],
    ],
    [
      "a direct response that the run's final text repeats shows once",
      [start, { type: "direct_response", message: "答复。" }, done({ output: { result_message: "答复。" } })],
      [[], [["assistant", "答复。", false]], [["assistant", "答复。", false]]],
    ],
    [
      "a failed turn before any word shows only the failure",
      [start, failed],
      [[], [["system", "执行出错：模型服务不可用", false]]],
    ],
  ])("%s", (_name, events, expected) => {
    expect(phoneAfterEach(events).map(listed)).toEqual(expected);
  });

  it("a tool turn's trace is the window's: thinking, words, the call with its streamed lines, the words after", () => {
    const events: AgentEvent[] = [start, say("想一下", { is_thinking: true }), say("我看看。"), toolStart("c1"), line("c1", "a.txt"), line("c1", "b.txt"), toolEnd("c1"), say("有两个文件。"), done({ total_calls: 1 })];
    const phone = phoneAfterEach(events);
    const live = phone[6]?.messages.slice(-1)[0];
    expect(live?.streaming).toBe(true);
    expect(steps(live?.traceItems)).toEqual([
      ["thinking", "想一下"],
      ["text", "我看看。"],
      ["system_shell", "success", "a.txt\nb.txt\n"],
    ]);
    const end = phone.slice(-1)[0] as PhoneState;
    const answer = end.messages.slice(-1)[0];
    const window = windowAfter(events).messages.slice(-1)[0];
    expect(answer?.content).toBe("我看看。有两个文件。");
    expect(answer?.content).toBe(window?.content);
    expect(steps(answer?.traceItems)).toEqual(steps(window?.traceItems));
    expect(answer?.thinking).toBe("想一下");
    expect(end.activity.tools).toEqual([expect.objectContaining({ name: "system_shell", success: true, durationMs: 7 })]);
  });

  it.each([
    ["the provider's cut", { stop_reason: "length", stop_note: "回答因长度上限被截断" }, { note: "回答因长度上限被截断", canContinue: true }],
    ["a refusal", { stop_reason: "refusal", stop_note: "模型拒绝回答" }, { note: "模型拒绝回答", canContinue: false }],
  ])("a stop (%s) marks the answer as the window does", (_name, end, mark) => {
    const events: AgentEvent[] = [start, say("一半"), done(end)];
    const answer = phoneAfterEach(events).slice(-1)[0]?.messages.slice(-1)[0];
    expect(answer).toMatchObject({ role: "assistant", content: "一半", streaming: false, stop: mark });
    expect(windowAfter(events).messages.slice(-1)[0]?.stop).toEqual(mark);
  });

  it("a refusal before any word shows its mark under the window's word for an empty answer", () => {
    const events: AgentEvent[] = [start, done({ stop_reason: "refusal", stop_note: "模型拒绝回答" })];
    const answer = phoneAfterEach([{ type: "user_message_received", content: "问", source: "desktop", images: [] }, ...events]).slice(-1)[0]?.messages.slice(-1)[0];
    const window = windowAfter(events).messages.slice(-1)[0];
    expect(answer).toMatchObject({ role: "assistant", content: window?.content, stop: window?.stop });
    expect(window?.stop).toEqual({ note: "模型拒绝回答", canContinue: false });
  });

  it("a message sent while the answer streams splits it as in the window: the part before above, the rest below", () => {
    let [s] = applyPhoneEvent(initialPhoneState(), start, 1);
    [s] = applyPhoneEvent(s, say("前半。"), 2);
    [s] = addOptimistic(s, "等等", [], 3);
    const rest: AgentEvent[] = [{ type: "user_message_received", content: "等等", source: "mobile", images: [] }, say("后半。"), toolStart("c2"), toolEnd("c2", false), done()];
    s = phoneAfterEach(rest, s).slice(-1)[0] as PhoneState;
    expect(listed(s)).toEqual([
      ["assistant", "前半。", false],
      ["user", "等等", false],
      ["assistant", "后半。", false],
    ]);
    expect(steps(s.messages[0]?.traceItems)).toEqual([["text", "前半。"]]);
    expect(steps(s.messages[2]?.traceItems)).toEqual([["text", "后半。"], ["system_shell", "error", "a.t"]]);
    const window = windowAfter([start, say("前半。"), ...rest]).messages.filter((m) => m.role !== "system");
    expect(window.map((m) => [m.role, m.content])).toEqual(listed(s).map(([role, content]) => [role, content]));
  });

  it("a phone that joins a run under way shows its words from the first one it hears", () => {
    const joined = syncRunning(initialPhoneState(), true, 1);
    const after = phoneAfterEach([say("中途"), say("听到的"), done()], joined);
    expect(after.map(listed)).toEqual([[["assistant", "中途", true]], [["assistant", "中途听到的", true]], [["assistant", "中途听到的", false]]]);
  });

  it("after a provider's error the next run's answer starts afresh, below the error", () => {
    const error: Ev<"error"> = { type: "error", code: "provider", message: "服务出错", retryable: false, from_subtask: false };
    const s = phoneAfterEach([start, say("第一次"), error, start, say("第二次"), done()]).slice(-1)[0] as PhoneState;
    expect(listed(s)).toEqual([
      ["assistant", "第一次", false],
      ["system", "服务出错", false],
      ["assistant", "第二次", false],
    ]);
    expect(steps(s.messages[2]?.traceItems)).toEqual([["text", "第二次"]]);
  });

  it("words after a direct response start a piece of their own, with steps of their own", () => {
    const direct: Ev<"direct_response"> = { type: "direct_response", message: "直接回答" };
    const s = phoneAfterEach([start, say("先说"), direct, toolStart("c4"), say("再说")]).slice(-1)[0] as PhoneState;
    expect(s.messages.map((m) => [m.content, m.streaming === true])).toEqual([
      ["先说", false],
      ["直接回答", false],
      ["再说", true],
    ]);
    expect(steps(s.messages[2]?.traceItems)).toEqual([["system_shell", "running", ""], ["text", "再说"]]);
  });

  it("words with no run going on show nothing", () => {
    expect(phoneAfterEach([say("迟到的话"), toolStart("c3")]).map(listed)).toEqual([[], []]);
  });
});

describe("the phone's cards", () => {
  const approval: Ev<"security_check"> = { type: "security_check", action_id: "a1", tool: "system_shell", params: "{}", risk: "high", reason: "删除文件" };
  const question: Ev<"user_input_request"> = { type: "user_input_request", action_id: "q1", title: "名字", prompt: "叫什么？", sensitive: false, input_type: "text" };
  const withdrawn = (id: string): Ev<"prompt_timeout"> => ({ type: "prompt_timeout", action_id: id });
  const cards = (s: PhoneState) => [s.pendingConfirm?.actionId ?? null, s.pendingUserInput?.actionId ?? null];

  it.each([
    ["the approval's", "a1", [null, "q1"]],
    ["the question's", "q1", ["a1", null]],
    ["another prompt's", "x9", ["a1", "q1"]],
  ])("a prompt withdrawn (%s) takes only its own card away", (_name, id, left) => {
    const after = phoneAfterEach([start, approval, question, withdrawn(id)]);
    expect(cards(after[2] as PhoneState)).toEqual(["a1", "q1"]);
    expect(cards(after[3] as PhoneState)).toEqual(left);
  });
});
