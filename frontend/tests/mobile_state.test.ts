// The phone's conversation model replayed over a conversation recorded from the real phone server
// (tests/shell/phone_page_test.cpp writes fixtures/phone/conversation.json): the event table, the history
// merge without losing or doubling messages, and the workflow run state.
import { describe, expect, it } from "vitest";
import recorded from "./fixtures/phone/conversation.json";
import rootedRun from "./fixtures/workflow-events/rooted_run.json";
import timedOutRun from "./fixtures/workflow-events/timed_out_run.json";
import {
  addOptimistic,
  applyPhoneEvent,
  applyWorkflowEvent,
  convertHistory,
  groupForDisplay,
  historyHash,
  initialPhoneState,
  mergeHistory,
  syncRefining,
  UNDELIVERED_TEXT,
  type PhoneState,
} from "../src/mobile/state";

type Frame = Record<string, unknown>;
const frames = recorded.frames as Frame[];
const history = recorded.history as unknown[];
const SENT = ["打个招呼", "用 echo 说 hello", "say something"];

// The page's sends (optimistic messages) interleaved with the frames as they came: each send goes just
// before the frame that echoes it.
function replay(upTo = frames.length): PhoneState {
  let s = initialPhoneState();
  let t = 1_000;
  let sent = 0;
  for (const f of frames.slice(0, upTo)) {
    if (f.type === "user_message_received" && sent < SENT.length && f.content === SENT[sent]) {
      [s] = addOptimistic(s, SENT[sent] ?? "", [], t++);
      sent++;
    }
    [s] = applyPhoneEvent(s, f, t++);
  }
  return s;
}

describe("the event table over the recorded conversation", () => {
  it("builds one user and one finished assistant message per turn, echoes confirmed", () => {
    const s = replay();
    const shown = groupForDisplay(s.messages);
    expect(shown.filter((m) => m.role === "user").map((m) => m.content)).toEqual(SENT);
    expect(shown.every((m) => !m.pending && !m.streaming)).toBe(true);
    const answers = shown.filter((m) => m.role === "assistant");
    expect(answers).toHaveLength(3);
    expect(answers[0]?.content).toContain("这是 **Markdown** 回答");
    expect(answers[1]?.content).toContain("工具返回了 echo:hello");
    expect(s.activity.running).toBe(false);
  });

  it("keeps the tool call of the run with its outcome in the live trace", () => {
    const at = frames.findIndex((f) => f.type === "tool_call_end");
    expect(at).toBeGreaterThan(0);
    const s = replay(at + 1);
    const tools = s.messages.flatMap((m) => m.traceItems ?? []).filter((t) => t.kind === "tool_call");
    expect(tools).toEqual([expect.objectContaining({ toolName: "echo", status: "success" })]);
    expect(s.activity.tools).toEqual([expect.objectContaining({ name: "echo", success: true })]);
  });

  it("takes token figures and keeps the cache-hit value on the unknown marker", () => {
    const usage = frames.find((f) => f.type === "token_usage");
    expect(usage).toBeDefined();
    let s = replay();
    s = { ...s, tokenUsage: { ...s.tokenUsage, cacheHitTokens: 7 } };
    [s] = applyPhoneEvent(s, { ...usage, cache_hit_tokens: 4294967295 }, 1);
    expect(s.tokenUsage.cacheHitTokens).toBe(7);
    [s] = applyPhoneEvent(s, { type: "token_usage", input_tokens: -1, output_tokens: 5 }, 1);
    expect(s.tokenUsage.outputTokens).not.toBe(5);
  });

  it("takes the echo of its own message for it, also when the desktop's turn leads with the annotations it names", () => {
    const sent = "帮我写本周的周报";
    const cases: Array<[string, string, boolean]> = [
      ["the message as sent", sent, true],
      ["one annotation line before it", "[相关标注: 周报] 周报模板在 ~/docs/weekly.md\n\n" + sent, true],
      ["two annotation lines", "[相关标注: 周报] 模板\n[相关标注: weekly] 周一交\n\n" + sent, true],
      ["another message ending in it", "别的话\n\n" + sent, false],
    ];
    const echo = (s: PhoneState, content: string) =>
      applyPhoneEvent(s, { type: "user_message_received", content, source: "mobile", images: [] }, 2)[0];
    for (const [name, content, mine] of cases) {
      // The echo before the history that holds the message, and after it.
      const sending = addOptimistic(initialPhoneState(), sent, [], 1)[0];
      const echoedFirst = echo(sending, content);
      expect(echoedFirst.messages.map((m) => [m.content, m.pending === true]), name).toEqual(mine ? [[sent, false]] : [[sent, true], [content, false]]);
      const loaded = mergeHistory(sending, convertHistory([{ role: "user", content: sent, source: "mobile", timestamp: 1 }]), false, 10);
      expect(echo(loaded, content).messages.map((m) => m.content), name).toEqual(mine ? [sent] : [sent, content]);
    }
  });

  it("shows a message sent elsewhere that named annotations as its user wrote it", () => {
    const content = "[相关标注: 周报] 周报模板在 ~/docs/weekly.md\n\n帮我写本周的周报";
    const [s] = applyPhoneEvent(initialPhoneState(), { type: "user_message_received", content, source: "desktop", images: [] }, 1);
    expect(s.messages.map((m) => m.content)).toEqual(["帮我写本周的周报"]);
  });

  it("adds nothing for internal user texts", () => {
    for (const content of ["[APPEND]more", "[系统提示词]x", "开始进行上下文提炼"]) {
      const [s] = applyPhoneEvent(initialPhoneState(), { type: "user_message_received", content }, 1);
      expect(s.messages).toEqual([]);
    }
  });
});

describe("history merge", () => {
  const server = convertHistory(history);

  it("the recorded history holds each message once and the live list merges into it without doubles", () => {
    expect(server.filter((m) => m.role === "user").map((m) => m.content)).toEqual(SENT);
    const merged = mergeHistory(replay(), server, false, 10_000);
    expect(groupForDisplay(merged.messages).map((m) => m.role + ":" + m.content.slice(0, 12))).toEqual(
      groupForDisplay(server).map((m) => m.role + ":" + m.content.slice(0, 12)),
    );
  });

  it("after a reload a message sent from the phone is still the phone's, and one of older records the desktop's", () => {
    const records = [
      { role: "user", content: "从手机问的", source: "mobile", timestamp: 1 },
      { role: "assistant", content: "答", timestamp: 2 },
      { role: "user", content: "插件问的", source: "plugin:日历", timestamp: 3 },
      { role: "user", content: "桌面问的", timestamp: 4 },
    ];
    const reloaded = mergeHistory(initialPhoneState(), convertHistory(records), false, 10_000).messages;
    expect(reloaded.filter((m) => m.role === "user").map((m) => [m.content, m.source])).toEqual([
      ["从手机问的", "mobile"],
      ["插件问的", "plugin:日历"],
      ["桌面问的", undefined],
    ]);
  });

  it("keeps every turn of a history where the same question and the same answer come twice", () => {
    const records = [
      { role: "user", content: "继续", source: "mobile", timestamp: 1 },
      { role: "assistant", content: "好的。", timestamp: 2 },
      { role: "user", content: "继续", source: "mobile", timestamp: 3 },
      { role: "assistant", content: "好的。", timestamp: 4 },
    ];
    const reloaded = mergeHistory(initialPhoneState(), convertHistory(records), false, 10_000).messages;
    expect(groupForDisplay(reloaded).map((m) => m.role + ":" + m.content)).toEqual(["user:继续", "assistant:好的。", "user:继续", "assistant:好的。"]);
  });

  it("an optimistic message the desktop has (echoed before the history came) is not doubled", () => {
    let s = initialPhoneState();
    [s] = addOptimistic(s, SENT[0] ?? "", [], 1_000);
    const merged = mergeHistory(s, server, false, 2_000);
    expect(merged.messages.filter((m) => m.content === SENT[0])).toHaveLength(1);
    expect(merged.messages.find((m) => m.content === SENT[0])?.source).toBe("mobile");
    // and a later echo of it adds nothing
    const [after] = applyPhoneEvent({ ...merged, messages: merged.messages.slice(0, 1) }, { type: "user_message_received", content: SENT[0], source: "mobile" }, 3_000);
    expect(after.messages.filter((m) => m.content === SENT[0])).toHaveLength(1);
  });

  it("an automatic merge 61 s after an unechoed send drops it with a notice; a manual one keeps it", () => {
    let s = initialPhoneState();
    [s] = addOptimistic(s, "never arrived", [], 0);
    const auto = mergeHistory(s, server, false, 61_000);
    expect(auto.messages.some((m) => m.content === "never arrived")).toBe(false);
    expect(auto.messages[auto.messages.length - 1]?.content).toBe(UNDELIVERED_TEXT);
    const manual = mergeHistory(s, server, true, 61_000);
    expect(manual.messages.some((m) => m.content === "never arrived" && m.pending)).toBe(true);
  });

  it("while running, keeps live messages the history lacks (an append while running)", () => {
    const at = frames.findIndex((f) => f.type === "llm_text_delta");
    const live = replay(at + 1);
    expect(live.activity.running).toBe(true);
    const merged = mergeHistory(live, convertHistory([]), false, 1_000_000);
    expect(merged.messages.some((m) => m.streaming)).toBe(true);
    expect(merged.messages.some((m) => m.role === "user")).toBe(true);
  });

  it("a history that already holds the answer when the turn's events arrive keeps it once", () => {
    // The first turn as the page met it on a loaded machine: the history (read on the new conversation's
    // notice) answered before the socket had brought the answer's text.
    const delta = frames.findIndex((f) => f.type === "llm_text_delta");
    const done = frames.findIndex((f) => f.type === "leader_done");
    const firstTurn = convertHistory(history).slice(0, 2);
    expect(firstTurn.map((m) => m.role)).toEqual(["user", "assistant"]);
    let s = mergeHistory(replay(delta), firstTurn, false, 5_000);
    let t = 6_000;
    for (const f of frames.slice(delta, done + 1)) [s] = applyPhoneEvent(s, f, t++);
    const shown = groupForDisplay(s.messages);
    expect(shown.filter((m) => m.role === "assistant").map((m) => m.content)).toEqual([firstTurn[1]?.content]);
    expect(shown.every((m) => !m.streaming)).toBe(true);
  });

  it("a message id seen twice shows once; two assistant entries in a row show as one", () => {
    const dup = [
      { role: "user", content: "q", message_id: "u1", timestamp: 1 },
      { role: "user", content: "q", message_id: "u1", timestamp: 1 },
      { role: "assistant", content: "first", message_id: "a1", timestamp: 2 },
      { role: "assistant", content: "later", message_id: "a2", timestamp: 3 },
      { role: "tool", content: "x", timestamp: 4 },
    ];
    const shown = groupForDisplay(convertHistory(dup));
    expect(shown.map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(shown[1]?.content).toContain("later");
  });

  it("keys messages without a server id by the djb2 hash of role and content", () => {
    // djb2 of "a": 5381 * 33 + 97
    expect(historyHash("", "a")).toBe(((5381 * 33 + 0) * 33 + 97 >>> 0).toString(36));
    const [m] = convertHistory([{ role: "user", content: "hi", timestamp: 5 }]);
    expect(m?.id).toBe("h-" + historyHash("user", "hi") + "-5");
  });
});

describe("workflow run", () => {
  const wf = (event: string, extra: Record<string, unknown> = {}) => ({ type: "workflow_event", event, workflow_id: "w1", ...extra });
  it.each([
    ["Failed", "failed"],
    [{ Error: "boom" }, "failed"],
    ["Completed", "completed"],
    [null, "completed"],
  ])("a step that ends with %j is %s", (status, want) => {
    let s = initialPhoneState();
    s = applyWorkflowEvent(s, wf("run_started"));
    s = applyWorkflowEvent(s, wf("step_run_started", { step_id: "a" }));
    expect(s.workflowRun?.steps[0]).toEqual({ id: "a", name: "未知步骤", status: "running", depth: 0, kind: "tool" });
    s = applyWorkflowEvent(s, wf("step_run_completed", { step_id: "a", status }));
    expect(s.workflowRun?.steps[0]?.status).toBe(want);
  });

  it("shows the workflow's own steps, not the sequence the engine runs it as", () => {
    let s = initialPhoneState();
    for (const e of rootedRun) s = applyWorkflowEvent(s, { type: "workflow_event", workflow_id: "wf-grouped", ...e });
    expect(s.workflowRun?.steps.map((st) => [st.id, st.depth, st.status])).toEqual([
      ["prepare", 0, "completed"],
      ["group", 0, "completed"],
      ["inner", 1, "completed"],
      ["finish", 0, "completed"],
    ]);
  });

  // A stream of the program's own run whose time-out ran out during its second step, which hears no end of
  // its own; and a step that paused while running (a wait step) when the run is stopped.
  it("shows the step a run left open as not completed", () => {
    let s = initialPhoneState();
    for (const e of timedOutRun) s = applyWorkflowEvent(s, { type: "workflow_event", ...e });
    expect(s.workflowRun?.steps.map((st) => [st.id, st.status])).toEqual([
      ["s1", "completed"],
      ["s2", "failed"],
    ]);
    expect(s.workflowRun).toMatchObject({ done: true, isPaused: false });

    s = applyWorkflowEvent(s, wf("run_started"));
    s = applyWorkflowEvent(s, wf("step_run_started", { step_id: "ask", kind: "wait" }));
    s = applyWorkflowEvent(s, wf("step_run_paused", { step_id: "ask" }));
    s = applyWorkflowEvent(s, wf("run_completed", { status: "Cancelled" }));
    expect(s.workflowRun?.steps.map((st) => [st.id, st.status])).toEqual([["ask", "failed"]]);
  });

  it("pauses, completes the open steps at the end, and a dismissed run takes only a new start", () => {
    let s = initialPhoneState();
    s = applyWorkflowEvent(s, wf("run_started"));
    s = applyWorkflowEvent(s, wf("step_run_started", { step_id: "a", step_name: "抓取", depth: 1, kind: "chat" }));
    s = applyWorkflowEvent(s, wf("step_run_paused", { step_id: "a" }));
    expect(s.workflowRun?.isPaused).toBe(true);
    s = applyWorkflowEvent(s, wf("run_completed"));
    expect(s.workflowRun).toMatchObject({ done: true, isPaused: false, lastWorkflowId: "w1", steps: [{ status: "completed", depth: 1, kind: "chat" }] });
    s = { ...s, workflowDismissed: true };
    s = applyWorkflowEvent(s, wf("step_run_started", { step_id: "b" }));
    expect(s.workflowRun?.steps).toHaveLength(1);
    s = applyWorkflowEvent(s, { ...wf("run_started"), workflow_id: "w2" });
    expect(s.workflowDismissed).toBe(false);
    expect(s.workflowRun?.lastWorkflowId).toBe("w2");
  });
});

describe("a refine the phone never hears end", () => {
  const refineWords = [{ type: "refine_executing" }, { type: "llm_text_delta", text: "半截摘要", is_thinking: false, from_task: false }];
  const streaming = (): PhoneState => {
    let s = initialPhoneState();
    for (const f of refineWords) [s] = applyPhoneEvent(s, f, 1);
    expect(s.messages.map((m) => [m.role, m.content, m.streaming])).toEqual([["refine", "半截摘要", true]]);
    return s;
  };
  const shown = (s: PhoneState) => groupForDisplay(s.messages).map((m) => [m.role, m.content, m.streaming === true]);
  const answer = [
    { type: "execution_started", step_index: 0, goal: "问", tools: [], source: "desktop", mode: "leader" },
    { type: "llm_text_delta", text: "回答", is_thinking: false, from_task: false },
  ];

  it.each<[string, (s: PhoneState) => PhoneState]>([
    ["the desktop says none runs", (s) => syncRefining(s, false)],
    ["a run starts", (s) => s],
  ])("is given up once %s: what it streamed goes, and a run's words are the run's answer", (_name, end) => {
    let s = end(streaming());
    for (const f of answer) [s] = applyPhoneEvent(s, f, 2);
    expect(shown(s)).toEqual([["assistant", "回答", true]]);
    expect(s.refining).toBe(false);
  });

  it("a new refine starts its record afresh", () => {
    let s = streaming();
    for (const f of [...refineWords.slice(0, 1), { type: "llm_text_delta", text: "新的", is_thinking: false, from_task: false }]) [s] = applyPhoneEvent(s, f, 2);
    expect(shown(s)).toEqual([["refine", "新的", true]]);
  });
});
