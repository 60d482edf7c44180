// Where the phone shows what the main window shows, it shows the same: each row's events go to the window's
// conversation reducer and to the phone's state, and the row's reading, taken off both, is what the row
// expects. A rule kept twice lets one side change while the other does not; a row then fails on that side.
import { describe, expect, it } from "vitest";
import recorded from "./fixtures/phone/conversation.json";
import stoppedTurn from "./fixtures/events/stopped_turn.json";
import stoppedSubTask from "./fixtures/events/stopped_sub_task.json";
import annotatedTurn from "./fixtures/events/annotated_turn.json";
import pausedTurn from "./fixtures/events/paused_turn.json";
import iterationLimitTurn from "./fixtures/events/iteration_limit_turn.json";
import reusedCallIds from "./fixtures/events/reused_call_ids_turn.json";
import type { AgentEvent } from "../src/generated/events.gen";
import { applyAgentEvent, initialState } from "../src/conversation/reducer";
import { displayMerge, restoreHistory } from "../src/conversation/history";
import type { ConversationState, Message, TimelineItem, TurnMeta } from "../src/conversation/types";
import { applyPhoneEvent, convertHistory, groupForDisplay, initialPhoneState, mergeHistory, type PhoneMessage, type PhoneState } from "../src/mobile/state";
import { tr } from "../src/lib/i18n";

type Ev<T extends AgentEvent["type"]> = Extract<AgentEvent, { type: T }>;

const start: Ev<"execution_started"> = { type: "execution_started", step_index: 0, goal: "问", tools: [], source: "mobile", mode: "leader", started_at_ms: 1000 };
const say = (text: string): Ev<"llm_text_delta"> => ({ type: "llm_text_delta", text, is_thinking: false, from_task: false });
const done = (extra: Partial<Ev<"execution_completed">> = {}): Ev<"execution_completed"> => ({ type: "execution_completed", step_index: 0, output: {}, total_duration_ms: 30, total_calls: 0, ...extra });
const direct = (message: string): Ev<"direct_response"> => ({ type: "direct_response", message });
const progress: Ev<"execution_progress"> = { type: "execution_progress", iteration: 2, max_iterations: 20, tool_calls_so_far: 3 };
const asked = (content: string, source = "mobile", images: string[] = []): Ev<"user_message_received"> => ({ type: "user_message_received", content, source, images });
const providerError = (fromSubtask: boolean): Ev<"error"> => ({ type: "error", code: "provider", message: "服务出错", retryable: false, from_subtask: fromSubtask });
const runFailed: Ev<"execution_error"> = { type: "execution_error", step_index: 0, error: "模型服务不可用" };
const refining: Ev<"refine_executing"> = { type: "refine_executing" };
const refined: Ev<"session_refined"> = { type: "session_refined", summary: "摘要文本", message_count: 3, session_id: "s1" };
const refineFailed = (message: string): Ev<"refine_failed"> => ({ type: "refine_failed", message });
const confirmation = direct("上下文已提炼（原始 3 条已存档）。");
const answered = [asked("问"), start, say("答案。"), done()];

// Both sides as their lists show them (the window's display merge, the phone's grouping of it).
function windowShows(events: readonly unknown[]): Message[] {
  let s: ConversationState = initialState();
  events.forEach((event, seq) => ([s] = applyAgentEvent(s, { seq, event }, 2000 + seq)));
  return displayMerge(s.messages);
}

function phoneShows(events: readonly unknown[]): PhoneMessage[] {
  let s: PhoneState = initialPhoneState();
  events.forEach((event, i) => ([s] = applyPhoneEvent(s, event, 2000 + i)));
  return groupForDisplay(s.messages);
}

interface Shown {
  role: string;
  content: string;
  images?: string[] | undefined;
  meta?: TurnMeta | undefined;
  stop?: { note: string; canContinue: boolean } | undefined;
  traceItems?: TimelineItem[] | undefined;
  done: boolean;
}
const windowSide = (m: Message): Shown => ({ ...m, done: m.runtime !== "live" });
const phoneSide = (m: PhoneMessage): Shown => ({ ...m, done: m.streaming !== true });

const answers = (list: Shown[]) => list.filter((m) => m.role === "assistant").map((m) => m.content);
const lastAnswer = (list: Shown[]) => {
  const m = list.filter((x) => x.role === "assistant").slice(-1)[0];
  return m ? { content: m.content, stop: m.stop ?? null, done: m.done } : null;
};
const FIGURES = ["startedAtMs", "durationMs", "toolCalls", "iterations", "contextDeltaTokens"] as const;
const figures = (list: Shown[]) => {
  const meta = list.filter((x) => x.role === "assistant").slice(-1)[0]?.meta ?? {};
  return Object.fromEntries(FIGURES.flatMap((k) => (meta[k] === undefined ? [] : [[k, meta[k]]])));
};
const refines = (list: Shown[]) => list.filter((m) => m.role === "refine").map((m) => [m.content, m.done]);
const notes = (list: Shown[]) => list.filter((m) => m.role === "system").map((m) => m.content);
const users = (list: Shown[]) => list.filter((m) => m.role === "user").map((m) => [m.content, m.images ?? []]);

type Reading = (list: Shown[]) => unknown;

function bothShow(events: readonly unknown[], read: Reading, expected: unknown): void {
  expect(read(windowShows(events).map(windowSide)), "the window").toEqual(expected);
  expect(read(phoneShows(events).map(phoneSide)), "the phone").toEqual(expected);
}

describe("a run's end on its answer", () => {
  it.each<[string, unknown[], unknown]>([
    ["what streamed stands when the run gives no text of its own", [start, say("你好，"), say("我在。"), done()], { content: "你好，我在。", stop: null, done: true }],
    ["the run's own final text stands for what streamed", [start, say("草稿"), done({ output: { result_message: "定稿。" } })], { content: "定稿。", stop: null, done: true }],
    [
      "an answer the provider cut keeps its words and its mark",
      [start, say("一半"), done({ stop_reason: "length", stop_note: "回答因长度上限被截断" })],
      { content: "一半", stop: { note: "回答因长度上限被截断", canContinue: true }, done: true },
    ],
    [
      "a refusal before any word shows the word for an empty answer and its mark",
      [start, done({ stop_reason: "refusal", stop_note: "模型拒绝回答" })],
      { content: tr("chat.noReply"), stop: { note: "模型拒绝回答", canContinue: false }, done: true },
    ],
    ["a direct response is the answer, trimmed, and the run's end keeps it", [start, direct("  答复。\n"), done()], { content: "答复。", stop: null, done: true }],
  ])("%s", (_name, events, expected) => bothShow(events, lastAnswer, expected));

  it.each<[string, unknown[], Record<string, number>]>([
    [
      "the end's own figures over what the run counted while it went",
      [start, progress, say("好"), done({ meta: { durationMs: 40, toolCalls: 3, contextDeltaTokens: 12 } })],
      { startedAtMs: 1000, durationMs: 40, toolCalls: 3, iterations: 2, contextDeltaTokens: 12 },
    ],
    ["the run's totals where the end has no figures", [start, say("好"), done({ total_duration_ms: 55, total_calls: 2 })], { startedAtMs: 1000, durationMs: 55, toolCalls: 2 }],
  ])("figures: %s", (_name, events, expected) => bothShow(events, figures, expected));

  it("the recorded conversation shows the same questions, answers and figures", () => {
    const frames = recorded.frames as unknown[];
    const read = (list: Shown[]) => ({ users: users(list), answers: answers(list), figures: list.filter((m) => m.role === "assistant").map((m) => m.meta?.durationMs) });
    const window = read(windowShows(frames).map(windowSide));
    expect(window.users.map(([content]) => content)).toEqual(["打个招呼", "用 echo 说 hello", "say something"]);
    expect(window.answers).toHaveLength(3);
    expect(window.answers[1]).toBe("工具返回了 echo:hello。");
    expect(read(phoneShows(frames).map(phoneSide))).toEqual(window);
  });
});

describe("a failed run", () => {
  it.each<[string, unknown[], string[]]>([
    ["the piece that streamed before the failure stays as it streamed", [start, say("先看"), runFailed], ["先看"]],
    ["the piece that streamed before a provider's error stays as it streamed", [start, say("先看"), providerError(false)], ["先看"]],
    ["a sub-task's error does not end the run: its words after it join the same answer", [start, say("前"), providerError(true), say("后"), done()], ["前后"]],
  ])("%s", (_name, events, expected) => bothShow(events, answers, expected));

  it("a provider's error is told with its reason on both, each in its own words", () => {
    const events = [start, say("先看"), providerError(false)];
    expect(notes(windowShows(events).map(windowSide))).toEqual([tr("chat.problem") + "服务出错"]);
    expect(notes(phoneShows(events).map(phoneSide))).toEqual(["服务出错"]);
  });
});

describe("a run the user stopped", () => {
  // The native side's streams of a run stopped as its tool ended and as a sub-task's tool ended (a stop from the
  // phone or the relay, which the window did not mark itself), and the workflow designer's stop.
  const native = (frames: readonly { event: unknown }[]) => frames.map((f) => f.event);
  const designerStopped: Ev<"error"> = { type: "error", code: "cancelled", message: "任务已被用户中断", retryable: false, from_subtask: false };
  it.each<[string, unknown[]]>([
    ["as its tool ended", native(stoppedTurn)],
    ["as a sub-task's tool ended", native(stoppedSubTask)],
    ["in the workflow designer", [asked("问"), start, say("先看"), designerStopped]],
  ])("%s reads as stopped on both, not as failed", (_name, events) => {
    let window: ConversationState = initialState();
    events.forEach((event, seq) => ([window] = applyAgentEvent(window, { seq, event }, 2000 + seq)));
    expect(window).toMatchObject({ endedBy: "interrupt", mood: "idle" });
    expect(notes(displayMerge(window.messages).map(windowSide))).toEqual([]);
    expect(notes(phoneShows(events).map(phoneSide))).toEqual([tr("chat.stopped")]);
  });

  it.each<[string, unknown[], string]>([
    ["a failure", [asked("问"), start, say("先看"), runFailed], "模型服务不可用"],
    ["the iteration limit", native(iterationLimitTurn), "达到最大迭代次数"],
  ])("%s still reads as one on both, and not as an answer", (_name, events, reason) => {
    let window: ConversationState = initialState();
    events.forEach((event, seq) => ([window] = applyAgentEvent(window, { seq, event }, 2000 + seq)));
    expect(window).toMatchObject({ endedBy: "error", mood: "error" });
    const phone = phoneShows(events).map(phoneSide);
    expect(notes(phone)).toEqual([tr("mobile.execError", reason)]);
    expect(answers(windowShows(events).map(windowSide))).not.toContain(reason);
    expect(answers(phone)).not.toContain(reason);
  });
});

describe("the calls of a turn under one id", () => {
  // Recorded from the native side with a provider that numbers every reply's calls from call_0: the leader's
  // dispatch, the sub-agent's command made while it runs (its lines streamed), and the leader's next call,
  // which fails.
  const events = (reusedCallIds as { event: unknown }[]).map((f) => f.event);
  const calls = (list: Shown[]) =>
    list.flatMap((m) => (m.traceItems ?? []).flatMap((i) => (i.kind === "tool_call" ? [[i.toolName, i.status, i.output.trim()]] : [])));
  it("each call's step keeps its own outcome and output on both", () => {
    bothShow(events, calls, [
      ["task_dispatch", "success", '{"status":"success","summary":"整理好了","run":null}'],
      ["system_shell", "success", "sub"],
      ["lookup", "error", "lookup: no such entry"],
    ]);
  });
  it("the phone's list of the run's tools marks each call by its own end", () => {
    let s: PhoneState = initialPhoneState();
    events.forEach((event, i) => ([s] = applyPhoneEvent(s, event, 2000 + i)));
    expect(s.activity.tools.map((t) => [t.name, t.success])).toEqual([
      ["task_dispatch", true],
      ["system_shell", true],
      ["lookup", false],
    ]);
  });
  it("each call's step has an id of its own", () => {
    const ids = windowShows(events).flatMap((m) => (m.traceItems ?? []).filter((i) => i.kind === "tool_call").map((i) => i.id));
    expect(new Set(ids).size).toBe(3);
  });
});

describe("the goal of a turn naming an annotation", () => {
  // The run's start carries the first characters of the turn the model reads, the annotation's line in front
  // of the message (recorded from the native side); both show the run's goal as the user asked it.
  const startOf = (goal: string): Ev<"execution_started"> => ({ ...start, goal });
  const recordedUntilStart = () => {
    const events = (annotatedTurn as { event: { type: string } }[]).map((f) => f.event);
    return events.slice(0, events.findIndex((e) => e.type === "execution_started") + 1);
  };
  it.each<[string, () => unknown[], string]>([
    ["the recorded turn's goal is the question", recordedUntilStart, "帮我写本周的周报"],
    ["a goal cut inside a long annotation's line is none", () => [startOf("[相关标注: 长] " + "说明".repeat(60))], ""],
    ["a goal without annotations stands", () => [startOf("整理下载目录")], "整理下载目录"],
  ])("%s", (_name, events, goal) => {
    let window: ConversationState = initialState();
    events().forEach((event, seq) => ([window] = applyAgentEvent(window, { seq, event }, 2000 + seq)));
    let phone: PhoneState = initialPhoneState();
    events().forEach((event, i) => ([phone] = applyPhoneEvent(phone, event, 2000 + i)));
    expect(window.goal).toBe(goal);
    expect(phone.activity.goal).toBe(goal);
  });
});

describe("a turn that carried references", () => {
  // The native side puts the references' text in front of the message the model reads (parts, a rule, then
  // the message; a quote may hold a rule of its own), and the turn's start carries its first characters:
  // the phone shows the desktop's message, and both show the goal, as the user wrote it.
  const turn =
    "[quote]\n先合并\n\n---\n\n再发布\n\n[capture] shot.png (10×10):\n[📷 用户附带图片，已保存至: /tmp/shot.png]\n\n---\n\n这段是什么意思？";
  const startOf = (goal: string): Ev<"execution_started"> => ({ ...start, goal });
  it("the phone shows the desktop's message without the references' text", () => {
    const [s] = applyPhoneEvent(initialPhoneState(), { type: "user_message_received", content: turn, source: "desktop", images: [] }, 1);
    expect(s.messages.map((m) => m.content)).toEqual(["这段是什么意思？"]);
  });
  // Turns as the native side builds them (tests/app/run_history_test.cpp holds the same), with a message
  // that holds a rule of its own: the message is shown whole.
  const ruled = "开头\n\n---\n\n结尾";
  it.each<[string, string]>([
    ["after a quote", `[quote]\n引用\n\n---\n\n${ruled}`],
    ["after a quote holding a rule and a screenshot", `[quote]\n先合并\n\n---\n\n再发布\n\n[capture] c.png (1×1):\n[📷 用户附带图片，已保存至: /tmp/c.png]\n\n---\n\n${ruled}`],
    ["after a screenshot", `[capture] c.png (1×1):\n[📷 用户附带图片，已保存至: /tmp/c.png]\n\n---\n\n${ruled}`],
    ["after a document holding a rule and a quote", `[knowledge] 规则:\n# 规则\n\n---\n\n第二节\n\n[quote]\n引用\n\n---\n\n${ruled}`],
    ["after a document that ends its last line", `[knowledge] 笔记:\n# 笔记\n\n---\n\n末行\n\n\n---\n\n${ruled}`],
    ["after a missing skill", `[skill] 写作:\n写作技能\n\n[skill] 缺:\n[Skill not found: none]\n\n---\n\n${ruled}`],
    ["after an unknown type", `[Quote] 大写:\n[Unknown reference type: Quote]\n\n---\n\n${ruled}`],
  ])("a message holding its own rule is shown whole %s", (_name, content) => {
    const [s] = applyPhoneEvent(initialPhoneState(), { type: "user_message_received", content, source: "desktop", images: [] }, 1);
    expect(s.messages.map((m) => m.content)).toEqual([ruled]);
    const [w] = applyAgentEvent(initialState(), { seq: 1, event: { type: "user_message_received", content, source: "mobile", images: [] } }, 1);
    expect(w.messages.map((m) => m.content)).toEqual([ruled]);
  });
  it("a document's own rule stays out of the message", () => {
    const content = "[knowledge] 规则:\n# 规则\n\n---\n\n第二节\n\n---\n\n照规则办";
    const [s] = applyPhoneEvent(initialPhoneState(), { type: "user_message_received", content, source: "desktop", images: [] }, 1);
    expect(s.messages.map((m) => m.content)).toEqual(["照规则办"]);
  });
  it.each<[string, string, string]>([
    ["a goal holding the message is the question", turn, "这段是什么意思？"],
    ["a goal cut inside the references' text is none", "[skill] 代码审查:\n" + "步骤".repeat(60), ""],
    ["a goal of brackets that are no references stands", "[草稿] 周报怎么写", "[草稿] 周报怎么写"],
  ])("%s", (_name, goal, shown) => {
    const [window] = applyAgentEvent(initialState(), { seq: 1, event: startOf(goal) }, 2000);
    const [phone] = applyPhoneEvent(initialPhoneState(), startOf(goal), 2000);
    expect(window.goal).toBe(shown);
    expect(phone.activity.goal).toBe(shown);
  });
});

describe("a pause", () => {
  // The native side's turn paused at its checkpoint and continued (recorded), and a pause the user asked for
  // while a step still runs (announced `requested` by whoever asked): paused on both only while the loop holds.
  const recorded = (pausedTurn as { event: { type: string } }[]).map((f) => f.event);
  const until = (type: string) => recorded.slice(0, recorded.findIndex((e) => e.type === type) + 1);
  const asked: Ev<"execution_paused"> = { type: "execution_paused", action_id: "p1", requested: true };
  const held: Ev<"execution_paused"> = { type: "execution_paused", action_id: "p1" };
  it.each<[string, unknown[], boolean]>([
    ["held at the loop's checkpoint", until("execution_paused"), true],
    ["continued, its answer streaming again", until("llm_text_delta"), false],
    ["asked for while a step runs", [start, asked], false],
    ["asked for, then held at the checkpoint", [start, asked, held], true],
  ])("%s", (_name, events, paused) => {
    let window: ConversationState = initialState();
    events.forEach((event, seq) => ([window] = applyAgentEvent(window, { seq, event }, 2000 + seq)));
    let phone: PhoneState = initialPhoneState();
    events.forEach((event, i) => ([phone] = applyPhoneEvent(phone, event, 2000 + i)));
    expect(window.pause !== null).toBe(paused);
    expect(phone.activity.paused).toBe(paused);
  });
});

describe("a failed run read back", () => {
  // What the desktop keeps of a failed turn: its question and the failure's record.
  const failedTurn = (question: string, failure: string, at: number) => [
    { role: "user", content: question, source: "mobile", timestamp: at },
    { role: "assistant", content: failure, kind: "turn_error", steps_count: 0, timestamp: at + 1 },
  ];
  const answeredTurn = (question: string, answer: string, at: number) => [
    { role: "user", content: question, source: "mobile", timestamp: at },
    { role: "assistant", content: answer, timestamp: at + 1 },
  ];
  const live = (...turns: unknown[][]) => turns.flat();
  const failing = (question: string) => [asked(question), start, say("先看"), runFailed];
  const answering = (question: string) => [asked(question), start, say("好的。"), done()];
  const listed = (list: readonly { role: string; content: string }[]) => list.map((m) => [m.role, m.content]);

  function phoneAfterMerge(events: unknown[], records: unknown[]) {
    let s: PhoneState = initialPhoneState();
    events.forEach((event, i) => ([s] = applyPhoneEvent(s, event, 2000 + i)));
    return listed(groupForDisplay(mergeHistory(s, convertHistory(records), false, 9000).messages));
  }

  it.each<[string, unknown[], unknown[]]>([
    ["the failure shows once, where the window reads it back", failing("问"), failedTurn("问", "模型服务不可用", 1)],
    ["a failure asked about again and answered stays in its place", live(failing("问"), answering("再问")), [...failedTurn("问", "模型服务不可用", 1), ...answeredTurn("再问", "好的。", 3)]],
  ])("%s", (_name, events, records) => {
    const window = listed(displayMerge(restoreHistory(records)));
    expect(window.filter(([role]) => role === "assistant")).toContainEqual(["assistant", "模型服务不可用"]);
    expect(phoneAfterMerge(events, records)).toEqual(window);
  });

  it("a history read before the desktop kept the failed turn leaves the phone's own telling of it", () => {
    const records = answeredTurn("早先", "好的。", 1);
    expect(phoneAfterMerge(live(answering("早先"), failing("问")), records)).toEqual([
      ["user", "早先"],
      ["assistant", "好的。"],
      ["user", "问"],
      ["assistant", "先看"],
      ["system", tr("mobile.execError", "模型服务不可用")],
    ]);
  });
});

describe("the refine", () => {
  const streamed = [...answered, refining, say("摘要"), say("文本")];
  it.each<[string, unknown[], Reading, unknown]>([
    ["its record streams its words below the answer before it", streamed, (l) => [answers(l), refines(l)], [["答案。"], [["摘要文本", false]]]],
    ["its record ends holding the summary, once", [...streamed, refined], (l) => [answers(l), refines(l)], [["答案。"], [["摘要文本", true]]]],
    ["its confirmation leaves the answer above as it was", [...streamed, refined, confirmation], (l) => [answers(l), refines(l), notes(l)], [["答案。"], [["摘要文本", true]], []]],
    ["a summary with no words streamed first is shown at the end", [...answered, refining, refined, confirmation], refines, [["摘要文本", true]]],
    ["a failure takes what it streamed away and says why", [...streamed, refineFailed("提炼失败：超时，会话保持不变。")], (l) => [answers(l), refines(l), notes(l)], [["答案。"], [], ["提炼失败：超时，会话保持不变。"]]],
    ["a failure that gives no reason says the window's word", [...answered, refining, refineFailed("")], notes, [tr("refine.failedKept")]],
  ])("%s", (_name, events, read, expected) => bothShow(events, read, expected));

  it("the next run's words after a refine are its answer's, not the refine's", () => {
    bothShow([...streamed, refined, confirmation, asked("再问"), start, say("新的回答"), done()], (l) => [answers(l), refines(l)], [["答案。", "新的回答"], [["摘要文本", true]]]);
  });
});

describe("a user message another entry sent", () => {
  it.each<[string, unknown[], unknown]>([
    ["the phone's, with its pictures", [asked("看图", "mobile", ["data:image/png;base64,AA=="])], [["看图", ["data:image/png;base64,AA=="]]]],
    ["a plugin's", [asked("插件说", "plugin:notes")], [["插件说", []]]],
    ["one that is the program's own text shows on neither", [asked("[APPEND]继续"), asked("开始进行上下文提炼，保留要点")], []],
  ])("%s", (_name, events, expected) => bothShow(events, users, expected));
});
