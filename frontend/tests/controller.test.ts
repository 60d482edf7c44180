import { describe, expect, it, vi } from "vitest";
import { ConversationController, type Invoke } from "../src/conversation/controller";
import { ConversationStore } from "../src/conversation/store";
import { callMessageBytes } from "../src/bridge";
import { displayMerge } from "../src/conversation/history";
import type { Message } from "../src/conversation/types";
import iterationLimitTurn from "./fixtures/events/iteration_limit_turn.json";

// A scripted native side: answers by command name, records every call.
function nativeSide(answers: Record<string, unknown | ((args: Record<string, unknown>) => unknown)>) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const invoke: Invoke = async <T,>(command: string, args: Record<string, unknown> = {}) => {
    calls.push([command, args]);
    if (!(command in answers)) throw new Error(`IPC invoke ${command} failed: Command ${command} not found`);
    const a = answers[command];
    const value = typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
    if (value instanceof Error) throw value;
    return value as T;
  };
  return { invoke, calls, names: () => calls.map(([c]) => c) };
}

function setup(answers: Parameters<typeof nativeSide>[0]) {
  const store = new ConversationStore();
  const notices: Array<[string, string]> = [];
  const native = nativeSide(answers);
  const controller = new ConversationController(store, native.invoke, (t, l) => notices.push([t, l]));
  return { store, notices, native, controller };
}

describe("resuming the last conversation", () => {
  it("offers it only on a true answer and brings its messages back; a refusal is said in words", async () => {
    const records = [
      { role: "user", content: "上次的问题" },
      { role: "assistant", content: "上次的回答" },
    ];
    const ok = setup({ has_resume_candidate: true, resume_latest_session: records });
    expect(await ok.controller.hasResumeCandidate()).toBe(true);
    expect(await ok.controller.resumeLast()).toBe(true);
    expect(ok.store.get().messages.map((m) => [m.role, m.content])).toEqual([
      ["user", "上次的问题"],
      ["assistant", "上次的回答"],
    ]);
    const none = setup({ has_resume_candidate: false, resume_latest_session: new Error("no_resume") });
    expect(await none.controller.hasResumeCandidate()).toBe(false);
    expect(await none.controller.resumeLast()).toBe(false);
    expect(none.notices).toContainEqual(["没有可继续的对话", "warning"]);
    expect(none.store.get().messages).toEqual([]);
    expect(await setup({}).controller.hasResumeCandidate()).toBe(false);
  });
});

describe("a conversation read back after a switch or a restart", () => {
  it.each([
    ["a refused call before any step", 0, "LLM请求失败：LLM error: API error 401: invalid api key"],
    ["a turn that failed after its steps", 3, "LLM请求失败（已自动重试3次）：API error 500"],
    ["a failure without a reason", 0, ""],
  ])("shows %s as the same error bubble in the same place", async (_name, steps, message) => {
    const live = setup({
      get_execution_state: { stage: "idle" },
      is_llm_configured: true,
      send_message_cmd: { success: false, message, steps_count: steps },
    });
    await live.controller.send("这一轮会失败");
    const shown = (messages: readonly Message[]) => displayMerge(messages).map((m) => [m.role, m.content]);
    // What the native side keeps of the turn: its question and the failure's record.
    const records = [
      { role: "user", content: "这一轮会失败", timestamp: 1 },
      { role: "assistant", content: message, kind: "turn_error", steps_count: steps, timestamp: 2 },
      { role: "user", content: "下一问", timestamp: 3 },
    ];
    const back = setup({ get_chat_history: records, resume_latest_session: records });
    await back.controller.reloadFromBackend();
    const bubble = shown(live.store.get().messages)[1];
    expect(bubble?.[1]).not.toBe("");
    expect(shown(back.store.get().messages)).toEqual([["user", "这一轮会失败"], bubble, ["user", "下一问"]]);
    await back.controller.resumeLast();
    expect(shown(back.store.get().messages)).toEqual([["user", "这一轮会失败"], bubble, ["user", "下一问"]]);
  });

  // The native run's own stream (recorded from the runtime), then the failed turn's answer: the limit is told
  // once, as the failure it is, where a reload shows it.
  it("shows a run ended at its iteration limit once, as a failure, as a reload shows it", async () => {
    const limit = "达到最大迭代次数";
    let reply: (value: unknown) => void = () => {};
    const live = setup({
      get_execution_state: { stage: "idle" },
      is_llm_configured: true,
      send_message_cmd: () => new Promise((resolve) => (reply = resolve)),
    });
    live.store.setEffectRunner((e) => {
      if (e.kind === "notice") live.notices.push([e.text, e.level]);
    });
    const sending = live.controller.send("一直做");
    await vi.waitFor(() => expect(live.native.names()).toContain("send_message_cmd"));
    for (const frame of iterationLimitTurn) live.store.agentEvent(frame);
    reply({ success: false, message: limit, steps_count: 1 });
    expect(await sending).toEqual({ ok: false });

    const shown = (messages: readonly Message[]) => displayMerge(messages).map((m) => [m.role, m.content]);
    const messages = live.store.get().messages;
    expect(messages.map((m) => [m.role, m.content])).toEqual([
      ["user", "一直做"],
      ["assistant", "我先调用工具。"],
      ["assistant", `执行在 1 步后失败：${limit}`],
    ]);
    expect(messages.map((m) => m.runtime)).toEqual(["done", "done", "done"]);
    expect(live.notices).toEqual([[limit, "error"]]);

    const records = [
      { role: "user", content: "一直做", timestamp: 1 },
      { role: "assistant", content: "我先调用工具。", timestamp: 2 },
      { role: "assistant", content: limit, kind: "turn_error", steps_count: 1, timestamp: 3 },
    ];
    const back = setup({ get_chat_history: records });
    await back.controller.reloadFromBackend();
    expect(shown(back.store.get().messages)).toEqual(shown(live.store.get().messages));
  });

  it("marks an instruction a stop left unrun as not run, and reads records without a kind as before", async () => {
    const { controller, store } = setup({
      get_chat_history: [
        { role: "user", content: "写一个很长的回答" },
        { role: "assistant", content: "开始一个会被终止的回答，" },
        { role: "user", content: "终止前追加的指令", kind: "append_not_run" },
        { role: "assistant", content: "LLM请求失败：旧的" },
        { role: "user", content: "再一问" },
      ],
    });
    await controller.reloadFromBackend();
    expect(store.get().messages.map((m) => [m.role, m.content, m.append])).toEqual([
      ["user", "写一个很长的回答", undefined],
      ["assistant", "开始一个会被终止的回答，", undefined],
      ["user", "终止前追加的指令", "dropped"],
      ["assistant", "LLM请求失败：旧的", undefined],
      ["user", "再一问", undefined],
    ]);
  });
});

describe("pausing", () => {
  it("marks the pause pending until the loop announces it, and drops the mark when the command fails", async () => {
    const ok = setup({ pause_execution: "Task paused" });
    await ok.controller.pause();
    expect(ok.store.get().pauseRequest).toEqual({ announced: null });
    expect(ok.store.get().pause).toBeNull();
    const refused = setup({ pause_execution: new Error("no") });
    await refused.controller.pause();
    expect(refused.store.get().pauseRequest).toBeNull();
  });
});

describe("appending at a pause", () => {
  it("an accepted instruction closes the panel and shows in the conversation; a duplicate only closes it", async () => {
    for (const [reply, shown] of [["appended", [["user", "也看看 B"]]], ["duplicate", []]] as const) {
      const { controller, native, store } = setup({ append_instruction: reply });
      store.set((s) => ({ ...s, pause: { actionId: "p1" } }));
      await controller.append("p1", "  也看看 B ");
      expect(native.calls).toContainEqual(["append_instruction", { actionId: "p1", instruction: "  也看看 B " }]);
      expect(store.get().pause).toBeNull();
      expect(store.get().messages.map((m) => [m.role, m.content])).toEqual(shown);
    }
  });
});

describe("sending a message", () => {
  it("sends nothing while the last turn is finishing", async () => {
    const { controller, native, store } = setup({ get_execution_state: { stage: "finalizing" }, is_llm_configured: true });
    const result = await controller.send("hi");
    expect(result).toEqual({ ok: false, rejected: "finalizing", message: "toast.finalizingPleaseResend" });
    expect(native.names()).not.toContain("send_message_cmd");
    expect(store.get().messages).toEqual([]);
  });

  it("a message whose pictures together pass the window shell's cap is not sent, and the user is told why", async () => {
    const photo = `data:image/png;base64,${"Q".repeat(25 * 1024 * 1024)}`;
    const { controller, native, store, notices } = setup({
      get_execution_state: { stage: "idle" },
      is_llm_configured: true,
      send_message_cmd: { success: true },
    });
    const result = await controller.send("这三张照片里有什么", { images: [photo, photo, photo] });
    expect(result).toEqual({ ok: false, tooLarge: true, message: "toast.messageTooLarge" });
    expect(native.names()).not.toContain("send_message_cmd");
    expect(store.get().messages).toEqual([]);
    expect(store.get().stage).toBe("idle");
    expect(notices).toEqual([["这条消息连同图片共 76 MB，超过单条消息 72 MB 的上限，未发送：请移除几张图片后再发送", "error"]]);
    expect(await controller.send("这两张呢", { images: [photo, photo] })).toEqual({ ok: true });
    expect(native.calls.find(([c]) => c === "send_message_cmd")?.[1].images).toEqual([photo, photo]);
  });

  // What the window shell is posted: the page's token, the command's name and the arguments as JSON text.
  it.each([
    ["no arguments", {}],
    ["short texts of every kind", { message: "你好 \"引号\" \\ \u0001 é 😀", history: [{ role: "user", content: "上一句" }] }],
    ["pictures", { images: [`data:image/png;base64,${"iVBO".repeat(5000)}`, `data:image/jpeg;base64,${"/9j/".repeat(3000)}`] }],
    ["long texts JSON escapes or writes in several bytes", { message: "引号\"与\\换行\n".repeat(2000), references: [{ label: "é".repeat(9000) }] }],
  ])("the size counted for a call with %s is never under what is posted, and close to it", (_name, args) => {
    const posted = new TextEncoder().encode(JSON.stringify({ token: "0".repeat(32), cmd: "send_message_cmd", args })).length;
    const counted = callMessageBytes(args);
    expect(counted).toBeGreaterThanOrEqual(posted);
    expect(counted - posted).toBeLessThan(1024 + 8);
  });

  it("while running, appends, shows the instruction and says so", async () => {
    const { controller, native, store, notices } = setup({
      get_execution_state: { stage: "running" },
      is_llm_configured: true,
      send_message_cmd: { appended: true },
    });
    const result = await controller.send("also this");
    expect(result).toEqual({ ok: true, appended: true });
    expect(store.get().messages.map((m) => [m.role, m.content])).toEqual([["user", "also this"]]);
    expect(notices).toContainEqual(["已追加到当前任务", "info"]);
    const sent = native.calls.find(([c]) => c === "send_message_cmd")?.[1];
    expect(sent).toMatchObject({ message: "also this", newSession: false, mode: "leader" });
    // Until the run takes it, it waits in the queue; taken back from there, it shows as not run.
    expect(store.get().messages[0]?.append).toBe("queued");
    controller.markAppendRemoved("also this");
    expect(store.get().messages[0]?.append).toBe("dropped");
  });

  // A running task takes the text alone: the pictures and references sent with it are not shown as sent,
  // whether the run's word placed the instruction first or the answer did, and the user is told.
  it.each([
    ["the answer places it", false],
    ["the run's word placed it first", true],
  ])("while running, pictures and references do not go with an appended instruction: %s", async (_name, acceptedFirst) => {
    const picture = "data:image/png;base64,iVBORw0KGgo=";
    const quote = { type: "quote", id: "q1", label: "引用的话" };
    const { controller, store, notices } = setup({
      get_execution_state: { stage: "running" },
      is_llm_configured: true,
      send_message_cmd: ({ sendId }: Record<string, unknown>) => {
        if (acceptedFirst) store.agentEvent({ seq: 2, event: { type: "message_accepted", send_id: sendId, source: "desktop" } });
        return { success: true, message: "也看看这张图", appended: true, image_warning: "追加指令只带文字", steps_count: 0 };
      },
    });
    store.agentEvent({ seq: 1, event: { type: "execution_started", step_index: 0, goal: "写", tools: [], source: "user", mode: "leader" } });
    const result = await controller.send("也看看这张图", { images: [picture], references: [quote], sendId: "p1" });
    expect(result).toEqual({ ok: true, appended: true });
    const shown = store.get().messages.filter((m) => m.role === "user");
    expect(shown.map((m) => [m.content, m.images, m.references, m.append])).toEqual([["也看看这张图", undefined, undefined, "queued"]]);
    expect(notices.map(([, level]) => level)).toEqual(["warning"]);
    expect(notices[0]?.[0]).toContain("图片和引用没有随追加指令发出");
  });

  // The run's events and the send's answer come over two channels: whichever comes first, the answer
  // streamed before the instruction stays above it and what answers it comes below.
  it.each([
    ["the run accepts it, takes it and answers before the send is answered", ["accepted", "taken", "answer", "reply"]],
    ["the send is answered before the run's word", ["reply", "accepted", "taken", "answer"]],
    ["the send is answered between the acceptance and the take", ["accepted", "reply", "taken", "answer"]],
  ])("an instruction appended while an answer streams: %s", async (_name, order) => {
    let reply: (value: unknown) => void = () => {};
    const { controller, store, native } = setup({
      get_execution_state: { stage: "running" },
      is_llm_configured: true,
      send_message_cmd: () => new Promise((resolve) => (reply = resolve)),
    });
    let seq = 0;
    const event = (e: Record<string, unknown>) => store.agentEvent({ seq: ++seq, event: e });
    event({ type: "execution_started", step_index: 0, goal: "写一句", tools: [], source: "user", mode: "leader" });
    event({ type: "llm_text_delta", text: "这一句写到一半又接着写完。" });
    const sending = controller.send("再补一句", { sendId: "p2" });
    await vi.waitFor(() => expect(native.names()).toContain("send_message_cmd"));
    const steps: Record<string, () => Promise<unknown>> = {
      accepted: async () => event({ type: "message_accepted", send_id: "p2", source: "desktop" }),
      taken: async () => event({ type: "append_queue_updated", messages: [] }),
      answer: async () => event({ type: "llm_text_delta", text: "按追加的指令补了一句。" }),
      reply: async () => {
        reply({ success: true, message: "再补一句", appended: true, steps_count: 0 });
        return sending;
      },
    };
    for (const step of order) await steps[step]?.();
    expect(await sending).toEqual({ ok: true, appended: true });
    event({ type: "execution_completed", step_index: 0, output: { result_message: "按追加的指令补了一句。" }, total_calls: 0 });
    expect(store.get().messages.map((m) => [m.role, m.content, m.append])).toEqual([
      ["assistant", "这一句写到一半又接着写完。", undefined],
      ["user", "再补一句", "taken"],
      ["assistant", "按追加的指令补了一句。", undefined],
    ]);
    expect(store.get().appendsInFlight).toEqual([]);
  });

  it("a starting run's own word of acceptance places nothing", async () => {
    const { controller, store } = setup({
      get_execution_state: { stage: "idle" },
      is_llm_configured: true,
      send_message_cmd: ({ sendId }: Record<string, unknown>) => {
        store.agentEvent({ seq: 1, event: { type: "message_accepted", send_id: sendId, source: "desktop" } });
        return { success: true };
      },
    });
    await controller.send("开始吧", { sendId: "s1" });
    expect(store.get().messages.map((m) => [m.role, m.content, m.append])).toEqual([["user", "开始吧", undefined]]);
  });

  it("sends the history, a send id and the new-session flag for a first message", async () => {
    const running: { announce?: () => void } = {};
    const { controller, native, store } = setup({
      get_execution_state: { stage: "idle" },
      is_llm_configured: true,
      // The native side announces the run it started before it answers.
      send_message_cmd: () => (running.announce?.(), { success: true }),
    });
    running.announce = () => store.nativeStage({ stage: "running" });
    await controller.send("first");
    const sent = native.calls.find(([c]) => c === "send_message_cmd")?.[1];
    expect(sent).toMatchObject({ message: "first", newSession: true, history: [{ role: "user", content: "first" }] });
    expect(typeof sent?.sendId).toBe("string");
    expect(store.get().stage).toBe("finalizing");
  });

  // A failure before any step marks the message failed and tells the reason as an error; the user's own stop
  // (the run's answer "任务已被用户中断", from this window's stop or the phone's) is no failure.
  it.each([
    ["a failure", "LLM请求失败：401", true, "LLM请求失败：401", [["LLM请求失败：401", "error"]]],
    ["the user's stop", "任务已被用户中断", false, "已按你的要求停止", []],
  ])("%s before any step", async (_name, message, failed, bubble, notices) => {
    const { controller, store, notices: told } = setup({
      get_execution_state: { stage: "idle" },
      is_llm_configured: true,
      send_message_cmd: { success: false, message, steps_count: 0 },
    });
    await controller.send("q");
    const [user, reply] = store.get().messages;
    expect(user).toMatchObject({ role: "user" });
    expect(user?.failed === true).toBe(failed);
    expect(reply).toMatchObject({ role: "assistant", content: bubble });
    expect(told).toEqual(notices);
  });

  it("asks for the stage and the configuration at once, and sends before the bubble is drawn", async () => {
    const pending: Array<() => void> = [];
    const calls: string[] = [];
    const store = new ConversationStore();
    const bubbles: number[] = [];
    const answers: Record<string, unknown> = {
      get_execution_state: { stage: "idle" },
      is_llm_configured: true,
      send_message_cmd: { success: true },
    };
    const invoke: Invoke = <T,>(command: string, _args?: unknown) => {
      calls.push(command);
      bubbles.push(store.get().messages.length);
      return new Promise<T>((resolve) => pending.push(() => resolve(answers[command] as T)));
    };
    const controller = new ConversationController(store, invoke, () => undefined);
    const sent = controller.send("hi");
    await Promise.resolve();
    expect(calls).toEqual(["get_execution_state", "is_llm_configured"]);
    for (const answer of pending.splice(0)) answer();
    await vi.waitFor(() => expect(calls).toContain("send_message_cmd"));
    expect(bubbles[2]).toBe(0);
    expect(store.get().messages.map((m) => m.content)).toEqual(["hi"]);
    for (const answer of pending.splice(0)) answer();
    expect(await sent).toEqual({ ok: true });
  });

  it("without a model configured nothing is sent", async () => {
    const { controller, native } = setup({ get_execution_state: { stage: "idle" }, is_llm_configured: false });
    expect(await controller.send("q")).toEqual({ ok: false, message: "toast.configureApiKey" });
    expect(native.names()).not.toContain("send_message_cmd");
  });

  it("a native side without the command leaves the conversation usable", async () => {
    const { controller, store, notices } = setup({ get_execution_state: { stage: "idle" }, is_llm_configured: true });
    const result = await controller.send("q");
    expect(result.ok).toBe(false);
    expect(notices[0]?.[0]).toMatch(/^Request failed: /);
    // Nothing started on the native side, which said idle: no later word will come, so the page is idle.
    expect(store.get().stage).toBe("idle");
    expect(store.get().messages.map((m) => m.content)).toEqual(["q"]);
  });
});

describe("run controls", () => {
  it("interrupt reports what could not be stopped and the kept background tasks", async () => {
    const { controller, store, notices } = setup({ interrupt: "2 个任务未能终止", count_retained_background_tasks: 2 });
    await controller.interrupt();
    expect(store.get()).toMatchObject({ interrupted: true, stage: "finalizing", completed: true });
    expect(notices.map(([t]) => t)).toEqual(["部分任务未能终止：2 个任务未能终止", "仍有 2 个后台任务保留运行"]);
  });

  it("a force reset clears the run's view and keeps the messages; a refused one says why and reads the stage again", async () => {
    const message: Message = { id: "u1", role: "user", content: "整理桌面", timestamp: 1, runtime: "done" };
    const busy = (s: ReturnType<ConversationStore["get"]>) => ({
      ...s,
      messages: [message],
      stage: "running" as const,
      goal: "整理桌面",
      phase: "executing" as const,
      timeline: [{ id: "t", kind: "text" as const, text: "…" }],
      security: { actionId: "a", tool: "system_shell", params: "", risk: "high", reason: "" },
      streamingId: "s1",
      executionActive: true,
    });
    const ok = setup({ force_reset: null });
    ok.store.set(busy);
    await ok.controller.forceReset();
    expect(ok.store.get()).toMatchObject({ stage: "idle", goal: "", phase: "", timeline: [], security: null, streamingId: null, executionActive: false });
    expect(ok.store.get().messages).toEqual([message]);
    expect(ok.notices).toEqual([["State reset", "success"]]);

    const refused = setup({ force_reset: new Error("正在收尾，稍后再试"), get_execution_state: { stage: "finalizing", busy: true } });
    refused.store.set(busy);
    await refused.controller.forceReset();
    expect(refused.notices).toEqual([["正在收尾，稍后再试", "error"]]);
    expect(refused.native.names()).toEqual(["force_reset", "get_execution_state"]);
    expect(refused.store.get()).toMatchObject({ stage: "finalizing", goal: "整理桌面" });
  });

  it("a graceful stop asked for is said so", async () => {
    const { controller, notices } = setup({ graceful_stop: null });
    await controller.gracefulStop();
    expect(notices).toEqual([["Graceful stop requested", "info"]]);
  });

  it("a failed answer keeps the request open; a good one closes it", async () => {
    const { controller, store } = setup({ approve_once_security: new Error("busy"), reject_security: null });
    store.set((s) => ({ ...s, security: { actionId: "a", tool: "t", params: "", risk: "low", reason: "" } }));
    expect(await controller.answer("approve_once_security", { actionId: "a" }, "a")).toBe(false);
    expect(store.get().security).not.toBeNull();
    expect(await controller.answer("reject_security", { actionId: "a" }, "a")).toBe(true);
    expect(store.get().security).toBeNull();
  });

  it("an answer given first on the phone is named when the window's is refused", async () => {
    const { controller, store, notices } = setup({ reject_security: new Error("已被回答：已允许本次") });
    store.set((s) => ({ ...s, security: { actionId: "a", tool: "t", params: "", risk: "high", reason: "" } }));
    expect(await controller.answer("reject_security", { actionId: "a" }, "a")).toBe(false);
    expect(notices).toContainEqual(["已被回答：已允许本次", "warning"]);
  });
});

describe("retry", () => {
  // A question whose turn failed before the model answered, and the failure's bubble.
  const failedQuestion = (): Message[] => [
    { id: "u", role: "user", content: "q", timestamp: 0, runtime: "done", failed: true },
    { id: "e", role: "assistant", content: "LLM请求失败：401", timestamp: 0, runtime: "done" },
  ];
  it("clears the failed mark, drops the trailing error bubble and asks the run to retry", async () => {
    const { controller, store, native } = setup({ is_llm_configured: true, retry_agent: { success: true } });
    store.set((s) => ({ ...s, messages: failedQuestion() }));
    await controller.retry("q", "u");
    expect(native.names()).toEqual(["is_llm_configured", "retry_agent"]);
    expect(store.get().messages).toEqual([{ id: "u", role: "user", content: "q", timestamp: 0, runtime: "done", failed: false }]);
    expect(store.get().stage).toBe("finalizing");
  });

  it("a retry that fails again ends as the failure it is, with its question offering 重试 once more", async () => {
    const failure = "LLM请求失败：LLM error: API error 401: key still refused";
    const { controller, store, notices } = setup({
      is_llm_configured: true,
      retry_agent: { success: false, message: failure, steps_count: 0 },
    });
    store.set((s) => ({ ...s, messages: failedQuestion() }));
    await controller.retry("q", "u");
    expect(notices).toEqual([[failure, "error"]]);
    const messages = store.get().messages;
    expect(messages.map((m) => [m.id === "u" ? "u" : m.role, m.failed ?? false])).toEqual([
      ["u", true],
      ["assistant", false],
    ]);
    expect(messages[1]?.content).toContain("key still refused");
    expect(store.get().stage).toBe("finalizing");
  });

  it("a failed question something else was asked after moves to the end, where the model is asked it again", async () => {
    const { controller, store } = setup({ is_llm_configured: true, retry_agent: { success: true } });
    store.set((s) => ({
      ...s,
      messages: [
        { id: "u", role: "user", content: "q", timestamp: 0, runtime: "done", failed: true },
        { id: "e", role: "assistant", content: "LLM请求失败：401", timestamp: 0, runtime: "done" },
        { id: "u2", role: "user", content: "另一问", timestamp: 1, runtime: "done" },
        { id: "a2", role: "assistant", content: "答", timestamp: 1, runtime: "done" },
      ],
    }));
    await controller.retry("q", "u");
    expect(store.get().messages.map((m) => [m.id, m.failed ?? false])).toEqual([
      ["u2", false],
      ["a2", false],
      ["u", false],
    ]);
  });

  it("a command failure reads as a friendly text", async () => {
    const { controller, notices } = setup({ graceful_stop: new Error("IPC invoke graceful_stop failed: Command graceful_stop not found") });
    await controller.gracefulStop();
    expect(notices).toEqual([["应用后端版本过旧，未包含该功能：请先重启应用；若仍报错，需重新构建应用后再启动", "error"]]);
  });
});

describe("the run's stage from the native side", () => {
  const doneEvent = (seq: number) => ({
    seq,
    event: { type: "execution_completed", step_index: 0, output: { result_message: "好了" }, total_duration_ms: 10, total_calls: 0 },
  });
  const startEvent = (seq: number) => ({ seq, event: { type: "execution_started", step_index: 0, goal: "g", tools: [], source: "user", mode: "leader" } });

  // The native side's idle and the run's end come over two channels, in either order; no word follows
  // them, so the page must be idle after both whichever came first.
  it.each([
    ["the end event, then idle", ["end", "idle"]],
    ["idle, then the end event", ["idle", "end"]],
  ])("a run's end settles at idle: %s", (_, order) => {
    const { store } = setup({});
    store.nativeStage({ stage: "running" });
    store.agentEvent(startEvent(1));
    expect(store.get().stage).toBe("running");
    for (const word of order) {
      if (word === "end") store.agentEvent(doneEvent(2));
      else store.nativeStage({ stage: "idle" });
    }
    expect(store.get()).toMatchObject({ stage: "idle", nativeStage: "idle", streamingId: null, executionActive: false });
  });

  it("a send whose run ended before its answer came back is idle; one still finishing waits for the word", async () => {
    let announce: (stage: string) => void = () => undefined;
    const { controller, store, native } = setup({
      get_execution_state: { stage: "idle" },
      is_llm_configured: true,
      send_message_cmd: () => {
        announce("running");
        announce("idle");
        return { success: true, message: "", steps_count: 1 };
      },
    });
    announce = (stage) => store.nativeStage({ stage });
    await controller.send("q");
    expect(store.get().stage).toBe("idle");

    announce = (stage) => (stage === "running" ? store.nativeStage({ stage }) : undefined);
    await controller.send("q2");
    expect(store.get().stage).toBe("finalizing");
    store.nativeStage({ stage: "idle" });
    expect(store.get().stage).toBe("idle");
    expect(native.names().filter((c) => c === "get_execution_state")).toHaveLength(2);
  });
});

describe("a send's answer that comes late", () => {
  const frame = (seq: number, event: Record<string, unknown>) => ({ seq, event });
  const started = (seq: number) => frame(seq, { type: "execution_started", step_index: 0, goal: "g", tools: [], source: "user", mode: "leader" });
  const delta = (seq: number, text: string) => frame(seq, { type: "llm_text_delta", text });
  const done = (seq: number, result: string) =>
    frame(seq, { type: "execution_completed", step_index: 0, output: { result_message: result }, total_duration_ms: 10, total_calls: 0 });

  // The native side reads idle a moment before it answers the send of the run that ended: the next message
  // can start the next run before that answer reaches the page.
  it("ends the view of its own run, not of the next one the user started meanwhile", async () => {
    const answers: Array<(value: unknown) => void> = [];
    const { controller, store, native } = setup({
      get_execution_state: () => ({ stage: store.get().nativeStage }),
      is_llm_configured: true,
      send_message_cmd: () => new Promise((resolve) => answers.push(resolve)),
    });
    const sends = () => native.names().filter((c) => c === "send_message_cmd").length;
    const first = controller.send("第一问");
    await vi.waitFor(() => expect(sends()).toBe(1));
    store.agentEvent(started(1));
    store.agentEvent(delta(2, "第一个回答。"));
    store.agentEvent(done(3, "第一个回答。"));
    store.nativeStage({ stage: "idle" });

    const second = controller.send("第二问");
    await vi.waitFor(() => expect(sends()).toBe(2));
    store.agentEvent(started(4));
    store.agentEvent(delta(5, "第二个回答的前半，"));
    answers[0]?.({ success: true, message: "", steps_count: 0 });
    await first;
    expect(store.get()).toMatchObject({ stage: "running", executionActive: true });
    expect(store.get().streamingId).not.toBeNull();
    store.agentEvent(delta(6, "和后半。"));
    expect(store.get().messages.at(-1)?.content).toBe("第二个回答的前半，和后半。");
    store.agentEvent(done(7, "第二个回答的前半，和后半。"));
    answers[1]?.({ success: true, message: "", steps_count: 0 });
    await second;
    const answersShown = store.get().messages.filter((m) => m.role === "assistant").map((m) => m.content);
    expect(answersShown).toEqual(["第一个回答。", "第二个回答的前半，和后半。"]);
  });
});

describe("the native side's stage", () => {
  // Each word is an announcement or the answer of a read of the stage, in the order they reach the page.
  type Word = ["announced" | "answered", Record<string, unknown>];
  it.each<[string, Word[], { stage: string; toolCalls?: number }]>([
    ["two changes announced reversed keep the newer", [["announced", { stage: "finalizing", seq: 5 }], ["announced", { stage: "running", seq: 4 }]], { stage: "finalizing" }],
    ["an answer older than an announcement heard meanwhile is ignored", [["announced", { stage: "running", seq: 7 }], ["answered", { stage: "idle", seq: 6, tool_calls: 0 }]], { stage: "running" }],
    ["an answer about the change last announced brings its figures", [["announced", { stage: "running", seq: 3 }], ["answered", { stage: "running", seq: 3, tool_calls: 2 }]], { stage: "running", toolCalls: 2 }],
    ["words without a number, from an older native side, apply as they come", [["announced", { stage: "running" }], ["answered", { stage: "idle" }]], { stage: "idle" }],
    ["a numbered word after unnumbered ones applies", [["answered", { stage: "running" }], ["announced", { stage: "idle", seq: 2 }]], { stage: "idle" }],
  ])("%s", async (_, words, expected) => {
    let answer: Record<string, unknown> = {};
    const { controller, store } = setup({ get_execution_state: () => answer });
    for (const [how, word] of words) {
      if (how === "announced") store.nativeStage(word);
      else {
        answer = word;
        await controller.readStage();
      }
    }
    expect(store.get()).toMatchObject({ stage: expected.stage, nativeStage: expected.stage });
    if (expected.toolCalls !== undefined) expect(store.get().liveMeta.toolCalls).toBe(expected.toolCalls);
  });

  it("a send whose stage answer is older than the running stage announced meanwhile appends to the run", async () => {
    const { controller, store, native } = setup({
      get_execution_state: () => {
        store.nativeStage({ stage: "running", seq: 9 });
        return { stage: "idle", seq: 8, busy: false };
      },
      is_llm_configured: true,
      send_message_cmd: { success: true, message: "", appended: true, steps_count: 0 },
    });
    await controller.send("also this");
    expect(store.get().stage).toBe("running");
    const [, args] = native.calls.find(([c]) => c === "send_message_cmd") ?? [];
    expect(args?.history).toEqual([]);
  });
});

describe("a conversation read back while a message is sent", () => {
  const frame = (seq: number, event: Record<string, unknown>) => ({ seq, event });
  // The chat is read again (a switch of the active conversation seen) just before the user sends; the read's
  // answer comes after the run has begun, holding the question the run took but not its answer.
  it("keeps the turn under way, and shows the conversation as read once the run is over", async () => {
    let historyAnswer: (value: unknown) => void = () => undefined;
    let sendAnswer: (value: unknown) => void = () => undefined;
    const before = [
      { role: "user", content: "第一问", timestamp: 1 },
      { role: "assistant", content: "第一个回答。", timestamp: 2 },
    ];
    let reads = 0;
    const { controller, store, native } = setup({
      get_execution_state: () => ({ stage: store.get().nativeStage }),
      is_llm_configured: true,
      get_chat_history: () => {
        reads += 1;
        if (reads === 1) return new Promise((resolve) => (historyAnswer = resolve));
        return [...before, { role: "user", content: "第二问", timestamp: 3 }, { role: "assistant", content: "第二个回答。", timestamp: 4 }];
      },
      send_message_cmd: () => new Promise((resolve) => (sendAnswer = resolve)),
    });
    store.set((s) => ({ ...s, messages: [] }));
    const reload = controller.reloadFromBackend();
    const sent = controller.send("第二问");
    await vi.waitFor(() => expect(native.names()).toContain("send_message_cmd"));
    store.agentEvent(frame(1, { type: "execution_started", step_index: 0, goal: "第二问", tools: [], source: "user", mode: "leader" }));
    store.agentEvent(frame(2, { type: "llm_text_delta", text: "第二个" }));
    historyAnswer([...before, { role: "user", content: "第二问", timestamp: 3 }]);
    await reload;
    store.agentEvent(frame(3, { type: "llm_text_delta", text: "回答。" }));
    expect(store.get().messages.at(-1)?.content).toBe("第二个回答。");
    store.agentEvent(frame(4, { type: "execution_completed", step_index: 0, output: { result_message: "第二个回答。" }, total_duration_ms: 10, total_calls: 0 }));
    sendAnswer({ success: true, message: "", steps_count: 0 });
    await sent;
    store.nativeStage({ stage: "idle", seq: 99 });
    const shown = () => store.get().messages.map((m) => [m.role, m.content]);
    await vi.waitFor(() => expect(reads).toBe(2));
    await vi.waitFor(() =>
      expect(shown()).toEqual([
        ["user", "第一问"],
        ["assistant", "第一个回答。"],
        ["user", "第二问"],
        ["assistant", "第二个回答。"],
      ]),
    );
  });
  it("reads it again at once when the run sent meanwhile was over before the read's answer came", async () => {
    let historyAnswer: (value: unknown) => void = () => undefined;
    let reads = 0;
    const whole = [
      { role: "user", content: "问", timestamp: 1 },
      { role: "assistant", content: "答。", timestamp: 2 },
    ];
    const { controller, store } = setup({
      get_execution_state: () => ({ stage: store.get().nativeStage }),
      is_llm_configured: true,
      get_chat_history: () => (++reads === 1 ? new Promise((resolve) => (historyAnswer = resolve)) : whole),
      send_message_cmd: { success: true, message: "", steps_count: 0 },
    });
    const reload = controller.reloadFromBackend();
    await controller.send("问");
    store.nativeStage({ stage: "idle", seq: 5 });
    historyAnswer([{ role: "user", content: "问", timestamp: 1 }]);
    await reload;
    await vi.waitFor(() => expect(reads).toBe(2));
    await vi.waitFor(() => expect(store.get().messages.map((m) => [m.role, m.content])).toEqual([["user", "问"], ["assistant", "答。"]]));
  });
});

describe("rating a reply", () => {
  // The shelf's list as the session rail reads it, with the conversation the window shows marked active.
  const shelf = (active: { id: string; draft?: boolean } | null) => ({
    items: [
      { id: "c-other", title: "别的", is_active: false },
      ...(active ? [{ id: active.id, title: "当前", is_active: true, draft: active.draft ?? false }] : []),
    ],
    can_switch: true,
  });
  const ownSteps = [{ tool: "Read", durationMs: 12, success: true }];
  it.each<[string, unknown, string, string]>([
    ["restored after a restart, before any run", shelf({ id: "c-shown" }), "", "c-shown"],
    ["reached through the session rail after a run elsewhere", shelf({ id: "c-shown" }), "c-last-run", "c-shown"],
    ["of the run that just ended", shelf({ id: "c-last-run" }), "c-last-run", "c-last-run"],
    ["when the shelf cannot say", new Error("IPC invoke list_shelf_sessions failed: poisoned lock"), "c-last-run", "c-last-run"],
    ["when only a draft is active", shelf({ id: "d-1", draft: true }), "c-last-run", "c-last-run"],
  ])("records the conversation the window shows and the reply's own tool calls: %s", async (_name, listed, lastRun, recorded) => {
    const { store, native, controller } = setup({ list_shelf_sessions: listed, submit_execution_rating: null });
    store.set((s) => ({
      ...s,
      sessionId: lastRun,
      timeline: [{ id: "t1", kind: "tool_call", toolName: "Bash", params: {}, status: "success", output: "", durationMs: 5 }],
    }));
    expect(await controller.rate({ goal: "", rating: 5, comment: "好", question: "问题", reply: "回答", steps: ownSteps })).toBe(true);
    const sent = native.calls.find(([c]) => c === "submit_execution_rating")?.[1];
    expect(sent).toMatchObject({ goal: "问题", rating: 5, sessionId: recorded, toolsSummary: "Read", stepsJson: JSON.stringify(ownSteps) });
  });
});
