import { describe, expect, it } from "vitest";
import { applyAgentEvent, applyExecutionState, initialState, UNCHANGED_CACHE_HIT } from "../src/conversation/reducer";
import type { ConversationState, Effect, Message } from "../src/conversation/types";
import textAnswer from "./fixtures/events/text_answer.json";
import toolCall from "./fixtures/events/tool_call.json";
import hostileAnswer from "./fixtures/events/hostile_answer.json";
import stoppedTurn from "./fixtures/events/stopped_turn.json";
import stoppedSubTask from "./fixtures/events/stopped_sub_task.json";
import subTaskTurn from "./fixtures/events/sub_task_turn.json";

function replay(frames: readonly unknown[], from: ConversationState = initialState()) {
  let state = from;
  const effects: Effect[] = [];
  for (const f of frames) {
    const [next, e] = applyAgentEvent(state, f, 1_000);
    state = next;
    effects.push(...e);
  }
  return { state, effects };
}

let seq = 0;
const ev = (event: Record<string, unknown>) => ({ seq: ++seq, event });
const started = () => ev({ type: "execution_started", step_index: 0, goal: "g", tools: [], source: "user", mode: "leader" });
const delta = (text: string, extra: Record<string, unknown> = {}) => ev({ type: "llm_text_delta", text, ...extra });
const assistants = (s: ConversationState) => s.messages.filter((m) => m.role === "assistant");

describe("recorded streams from the native side", () => {
  it("a streamed text answer ends as one finished assistant message with its figures", () => {
    const { state, effects } = replay(textAnswer);
    const [answer, ...rest] = assistants(state);
    expect(rest).toHaveLength(0);
    expect(answer?.content).toContain("这是 **Markdown** 回答");
    expect(answer?.runtime).toBe("done");
    expect(answer?.meta).toBeDefined();
    expect(state.stage).toBe("finalizing");
    expect(state.streamingId).toBeNull();
    expect(effects.filter((e) => e.kind === "seq-gap")).toEqual([]);
    expect(effects).toContainEqual({ kind: "notice", text: "执行完成", level: "success" });
  });

  it("a tool call shows as a step with its output, and the answer follows", () => {
    const { state } = replay(toolCall);
    const calls = state.timeline.filter((i) => i.kind === "tool_call");
    expect(calls).toHaveLength(1);
    expect(calls[0]).toMatchObject({ toolName: "echo", status: "success" });
    expect(calls[0]?.kind === "tool_call" && calls[0].output).toContain("echo:hello");
    const answer = assistants(state).at(-1);
    expect(answer?.content).toContain("工具返回了 echo:hello。");
    expect(answer?.traceItems?.some((i) => i.kind === "tool_call")).toBe(true);
  });

  it("a turn that dispatched a sub-task ends with the token figures it counted while it ran", () => {
    const end = subTaskTurn.findIndex((f) => f.event.type === "execution_completed");
    const running = replay(subTaskTurn.slice(0, end)).state.liveMeta;
    expect(running).toMatchObject({ inputTokens: 16900, outputTokens: 500 });
    const { state } = replay(subTaskTurn);
    expect(state.liveMeta).toMatchObject({ inputTokens: 16900, outputTokens: 500 });
    expect(assistants(state).at(-1)?.meta).toMatchObject({ inputTokens: 16900, outputTokens: 500 });
  });

  it("a hostile answer is kept as the text it is", () => {
    const { state } = replay(hostileAnswer);
    expect(assistants(state).at(-1)?.content).toContain("<script>window.__pwned=2</script>");
  });

  // Stopped at another door than this window (the phone, the relay), so the window never marked it
  // interrupted: the run's end alone tells it was the user's stop. A failure still reads as one.
  const designerStopped = [started(), ev({ type: "error", code: "cancelled", message: "任务已被用户中断", retryable: false, from_subtask: false })];
  const failed = [started(), ev({ type: "execution_error", step_index: 0, error: "模型服务不可用" })];
  it.each<[string, readonly unknown[], "interrupt" | "error"]>([
    ["a run stopped as its tool ended reads as stopped", stoppedTurn, "interrupt"],
    ["a run stopped as a sub-task's tool ended reads as stopped, the sub-task's stop telling no problem", stoppedSubTask, "interrupt"],
    ["the workflow designer's stop reads as stopped", designerStopped, "interrupt"],
    ["a run that failed reads as failed", failed, "error"],
  ])("%s", (_name, frames, endedBy) => {
    const { state, effects } = replay(frames);
    const stopped = endedBy === "interrupt";
    expect(state).toMatchObject({ endedBy, completed: true, stage: "finalizing", mood: stopped ? "idle" : "error", streamingId: null });
    expect(assistants(state).at(-1)?.endedBy).toBe(endedBy);
    expect(effects.some((e) => e.kind === "cue" && e.name === "error")).toBe(!stopped);
    expect(state.messages.filter((m) => m.role === "system")).toEqual([]);
    expect(state.health.status).not.toBe("offline");
  });
});

describe("agent event protocol", () => {
  it("logs a gap in the numbering", () => {
    const [, effects] = applyAgentEvent({ ...initialState(), lastSeq: 4 }, { seq: 6, event: { type: "session_info" } }, 0);
    expect(effects).toContainEqual({ kind: "seq-gap", expected: 5, got: 6 });
  });

  it("ignores a second execution_started while a run is active", () => {
    const { state } = replay([started(), delta("a"), started()]);
    expect(assistants(state)).toHaveLength(1);
    expect(assistants(state)[0]?.content).toBe("a");
  });

  it("thinking and sub-task text stay out of the answer but join the timeline, each agent's words apart", () => {
    const { state } = replay([
      started(),
      delta("想一想", { is_thinking: true }),
      delta("子任务", { from_task: true }),
      delta("做完了", { from_task: true }),
      delta("答"),
      delta("案"),
    ]);
    expect(assistants(state)[0]?.content).toBe("答案");
    expect(state.timeline.map((i) => (i.kind === "text" || i.kind === "thinking" ? [i.kind, i.text, i.fromTask === true] : [i.kind]))).toEqual([
      ["thinking", "想一想", false],
      ["text", "子任务做完了", true],
      ["text", "答案", false],
    ]);
  });

  it("splits a streamed answer around a message the user wrote meanwhile", () => {
    let { state } = replay([started(), delta("前半")]);
    const streamingId = state.streamingId as string;
    const user: Message = { id: "u1", role: "user", content: "插话", timestamp: 5, runtime: "done" };
    state = { ...state, messages: [...state.messages, user] };
    state = replay([delta("后半")], state).state;
    expect(state.messages.map((m) => [m.id, m.role, m.content])).toEqual([
      [`${streamingId}:before:u1`, "assistant", "前半"],
      ["u1", "user", "插话"],
      [streamingId, "assistant", "后半"],
    ]);
    expect(state.messages[0]?.runtime).toBe("done");
    expect(state.messages[2]?.timestamp).toBe(5);
  });

  it("an instruction appended while text streams keeps the answer whole until the run takes it", () => {
    let { state } = replay([started(), delta("这个词被")]);
    const streamingId = state.streamingId as string;
    const appended: Message = { id: "a1", role: "user", content: "改短", timestamp: 5, runtime: "done", append: "queued" };
    state = { ...state, messages: [...state.messages, appended] };
    state = replay([delta("切开了。")], state).state;
    expect(state.messages.map((m) => [m.id, m.content])).toEqual([
      [streamingId, "这个词被切开了。"],
      ["a1", "改短"],
    ]);
    // The run takes the queue into the task; what the model streams from then on answers it.
    state = replay([ev({ type: "append_queue_updated", messages: [] }), delta("短版。")], state).state;
    expect(state.messages.map((m) => [m.role, m.content, m.append])).toEqual([
      ["assistant", "这个词被切开了。", undefined],
      ["user", "改短", "taken"],
      ["assistant", "短版。", undefined],
    ]);
  });

  it.each([
    ["a forced stop", { type: "execution_error", message: "interrupted" }],
    ["a finished task", { type: "execution_completed", output: { result_message: "完" }, total_calls: 0 }],
  ])("after %s an instruction still queued shows as not run, and the user is told", (_name, end) => {
    let { state } = replay([started(), delta("答")]);
    const appended: Message = { id: "a1", role: "user", content: "再加一段", timestamp: 5, runtime: "done", append: "queued" };
    state = { ...state, messages: [...state.messages, appended] };
    const after = replay([ev(end)], state);
    expect(after.state.messages.find((m) => m.id === "a1")?.append).toBe("dropped");
    expect(after.effects).toContainEqual({ kind: "notice", text: "追加的指令未被执行（任务已终止）：再加一段", level: "warning" });
    // One already taken is not reported.
    const taken = replay([ev({ type: "append_queue_updated", messages: [] }), ev(end)], state);
    expect(taken.state.messages.find((m) => m.id === "a1")?.append).toBe("taken");
    expect(taken.effects.filter((e) => e.kind === "notice" && e.text.startsWith("追加的指令"))).toEqual([]);
  });

  it("the native word that a stopped run left instructions unrun marks them so, with one notice in all", () => {
    let { state } = replay([started(), delta("答")]);
    const appended: Message = { id: "a1", role: "user", content: "再加一段", timestamp: 5, runtime: "done", append: "queued" };
    state = { ...state, messages: [...state.messages, appended] };
    const notRun = ev({ type: "warning", code: "append_not_run", message: "任务已中断，追加指令未执行：再加一段" });
    const after = replay([notRun, ev({ type: "execution_error", message: "interrupted" })], state);
    expect(after.state.messages.find((m) => m.id === "a1")?.append).toBe("dropped");
    expect(after.effects.filter((e) => e.kind === "notice" && e.level === "warning")).toEqual([
      { kind: "notice", text: "任务已中断，追加指令未执行：再加一段", level: "warning" },
    ]);
    // The run's end first, then the native word: still one notice.
    const late = replay([ev({ type: "execution_error", message: "interrupted" }), notRun], state);
    expect(late.state.messages.find((m) => m.id === "a1")?.append).toBe("dropped");
    expect(late.effects.filter((e) => e.kind === "notice" && e.level === "warning")).toHaveLength(1);
  });

  it("token usage with the unchanged marker keeps the previous cache-hit count", () => {
    const { state } = replay([
      ev({ type: "token_usage", source: "main", input_tokens: 10, output_tokens: 2, cache_hit_tokens: 7, gen_tps: 30 }),
      ev({ type: "token_usage", source: "main", input_tokens: 20, output_tokens: 4, cache_hit_tokens: UNCHANGED_CACHE_HIT }),
    ]);
    expect(state.usage.main).toEqual({ inputTokens: 20, outputTokens: 4, cacheHitTokens: 7, genTps: 30 });
  });

  it("a third retry warning leaves the link degraded with one retry incident counted three times", () => {
    const retry = () => ev({ type: "warning", code: "llm_retry", message: "retrying", attempt: 1, max_attempts: 3 });
    const { state } = replay([started(), retry(), retry(), retry()]);
    expect(state.health.status).toBe("degraded");
    expect(state.health.incidents).toHaveLength(1);
    expect(state.health.incidents[0]).toMatchObject({ kind: "retry", count: 3 });
  });

  it("a completion without any reply says so", () => {
    const { state } = replay([started(), ev({ type: "execution_completed", output: { result_message: "" }, total_calls: 0 })]);
    expect(assistants(state)[0]?.content).toBe("（已执行完成，未产出回复）");
  });

  it("opens and closes the requests a run waits on", () => {
    let { state } = replay([
      ev({ type: "security_check", action_id: "a1", tool: "system_shell", params: "{}", risk: "high", reason: "rm" }),
      ev({ type: "user_input_request", action_id: "a2", title: "密码", prompt: "**输入**", sensitive: true, input_type: "text" }),
      ev({ type: "security_check", action_id: "a3", tool: "desktop_action_approval", params: '{"title":"点击","content":"确定"}', risk: "critical", reason: "r" }),
    ]);
    expect(state.security).toMatchObject({ actionId: "a1", tool: "system_shell", risk: "high" });
    expect(state.userInput).toMatchObject({ actionId: "a2", sensitive: true, inputType: "text" });
    expect(state.approval).toMatchObject({ kind: "desktop_action", title: "点击", content: "确定", actionId: "a3" });
    state = replay([ev({ type: "prompt_timeout", action_id: "a1" }), ev({ type: "prompt_timeout", action_id: "a3" })], state).state;
    expect(state.security).toBeNull();
    expect(state.approval).toBeNull();
    expect(state.userInput).not.toBeNull();
  });

  it("a pause asked for here is pending until the loop announces it; one from elsewhere opens the panel", () => {
    const paused = ev({ type: "execution_paused", action_id: "p1" });
    const requested = { ...replay([started()]).state, pauseRequest: { announced: null } };
    // pause_execution's own announcement: still pending, no panel.
    let { state } = replay([paused], requested);
    expect(state.pause).toBeNull();
    expect(state.pauseRequest).toEqual({ announced: "p1" });
    // Text streaming on does not end the pending pause.
    state = replay([delta("还在回答")], state).state;
    expect(state.pauseRequest).toEqual({ announced: "p1" });
    // The loop at its checkpoint announces the same id: the panel opens.
    state = replay([ev({ type: "execution_paused", action_id: "p1" })], state).state;
    expect(state.pause).toEqual({ actionId: "p1" });
    expect(state.pauseRequest).toBeNull();
    // A run that ends before its checkpoint ends the pending pause with it.
    state = replay([paused, ev({ type: "execution_completed", output: { result_message: "x" }, total_calls: 0 })], requested).state;
    expect(state.pauseRequest).toBeNull();
    expect(state.pause).toBeNull();
    // Not asked for here: the announcement is the loop's.
    expect(replay([started(), ev({ type: "execution_paused", action_id: "p9" })]).state.pause).toEqual({ actionId: "p9" });
    // Asked for elsewhere while nothing runs: no panel; it is pending into the next run, whose loop opens it.
    state = replay([ev({ type: "execution_paused", action_id: "p5" })]).state;
    expect(state.pause).toBeNull();
    expect(state.pauseRequest).toEqual({ announced: "p5" });
    state = replay([started(), delta("开始")], state).state;
    expect(state.pause).toBeNull();
    expect(state.pauseRequest).toEqual({ announced: "p5" });
    state = replay([ev({ type: "execution_paused", action_id: "p5" })], state).state;
    expect(state.pause).toEqual({ actionId: "p5" });
  });

  it("a pause asked for anywhere stays pending while the step runs, and the loop's announcement opens the panel", () => {
    const asked = ev({ type: "execution_paused", action_id: "p2", requested: true });
    const shell = ev({ type: "tool_call_start", call_id: "c", tool_name: "system_shell", params: { command: "sleep 4" } });
    // Asked on the phone while a shell command runs here: nothing was asked in this window.
    let { state } = replay([started(), shell, asked]);
    expect(state.pause).toBeNull();
    expect(state.pauseRequest).toEqual({ announced: "p2" });
    // Asked here: the control's answer comes before the loop's checkpoint, and a repeat of it changes nothing.
    state = replay([asked, asked], { ...replay([started(), shell]).state, pauseRequest: { announced: null } }).state;
    expect(state.pause).toBeNull();
    expect(state.pauseRequest).toEqual({ announced: "p2" });
    state = replay([ev({ type: "tool_call_end", call_id: "c", tool_name: "system_shell", success: true, output_preview: "" })], state).state;
    expect(state.pause).toBeNull();
    state = replay([ev({ type: "execution_paused", action_id: "p2" })], state).state;
    expect(state.pause).toEqual({ actionId: "p2" });
    expect(state.pauseRequest).toBeNull();
  });

  it("a card says its output was cut only when it holds the end's cut preview, not the lines it streamed", () => {
    const grep = ev({ type: "tool_call_start", call_id: "g", tool_name: "Grep", params: { pattern: "x" } });
    const end = (id: string) =>
      ev({ type: "tool_call_end", call_id: id, tool_name: "Grep", success: true, output_preview: "a:1: x", output_full_size: 3371, is_truncated: true });
    const streamed = replay([started(), grep, ev({ type: "tool_output_line", call_id: "g", line: "a:1: x" }), end("g")]).state;
    const previewed = replay([started(), ev({ type: "tool_call_start", call_id: "h", tool_name: "Grep", params: {} }), end("h")]).state;
    const card = (s: ConversationState, id: string) => s.timeline.find((i) => i.kind === "tool_call" && i.id === id);
    expect(card(streamed, "g")).toMatchObject({ output: "a:1: x\n", isTruncated: false });
    expect(card(previewed, "h")).toMatchObject({ output: "a:1: x", isTruncated: true, outputFullSize: 3371 });
  });

  it("an ended run says how it ended: with its answer, stopped by the user, or failed", () => {
    const done = replay([started(), ev({ type: "execution_completed", output: { result_message: "x" }, total_calls: 0 })]).state;
    expect(done.endedBy).toBeNull();
    const stopped = replay([ev({ type: "execution_error", step_index: 0, error: "已中断" })], { ...replay([started()]).state, interrupted: true }).state;
    expect(stopped.endedBy).toBe("interrupt");
    const failed = replay([started(), ev({ type: "execution_error", step_index: 0, error: "LLM请求失败" })]).state;
    expect(failed.endedBy).toBe("error");
    // The next run starts afresh and its answer is a whole one again.
    expect(replay([started()], failed).state.endedBy).toBeNull();
    expect(replay([started(), ev({ type: "execution_completed", output: { result_message: "y" }, total_calls: 0 })], failed).state.endedBy).toBeNull();
  });

  it("an ended run shows the recording phase and its success only for a while", () => {
    const { state, effects } = replay([started(), ev({ type: "execution_completed", output: { result_message: "x" }, total_calls: 0 })]);
    expect(state.phase).toBe("recording");
    expect(state.mood).toBe("success");
    expect(effects).toContainEqual({ kind: "phase-reset", after: 2000 });
    expect(effects).toContainEqual({ kind: "mood-reset", after: 3000 });
  });

  it("asks for the approval of a proposed principle after tenet_add", () => {
    const { effects } = replay([
      ev({ type: "tool_call_start", call_id: "c", tool_name: "tenet_add", params: {} }),
      ev({ type: "tool_call_end", call_id: "c", tool_name: "tenet_add", success: true, output_preview: "已提交 action_id=abc-1。等待批准" }),
    ]);
    expect(effects).toContainEqual({ kind: "open-tenet-approval", actionId: "abc-1" });
  });

  it("tool output lines build up the step's output", () => {
    const { state } = replay([
      ev({ type: "tool_call_start", call_id: "c", tool_name: "system_shell", params: { command: "ls" } }),
      ev({ type: "tool_output_line", call_id: "c", line: "a" }),
      ev({ type: "tool_output_line", call_id: "c", line: "b\n" }),
      ev({ type: "tool_call_end", call_id: "c", tool_name: "system_shell", success: false, output_preview: "ignored" }),
    ]);
    expect(state.timeline[0]).toMatchObject({ status: "error", output: "a\nb\n" });
  });

  it("an idle poll does not end an open stream; unknown stages count as idle", () => {
    const { state } = replay([started(), delta("x")]);
    expect(applyExecutionState(state, { stage: "idle" }).stage).toBe("running");
    const done = { ...state, streamingId: null };
    expect(applyExecutionState(done, { stage: "weird" }).stage).toBe("idle");
    expect(applyExecutionState(done, { stage: "finalizing" }).stage).toBe("finalizing");
  });

  it("a poll answer that changes nothing keeps the state itself; one that does changes it", () => {
    const resting = applyExecutionState(initialState(), { stage: "idle", started_at_ms: null, tool_calls: 0 });
    expect(resting).toMatchObject({ stage: "idle", nativeStage: "idle" });
    expect(applyExecutionState(resting, { stage: "idle", started_at_ms: null, tool_calls: 0 })).toBe(resting);
    const running = applyExecutionState(resting, { stage: "running", started_at_ms: 5, tool_calls: 2 });
    expect(running).toMatchObject({ stage: "running", liveMeta: { startedAtMs: 5, toolCalls: 2 } });
    expect(applyExecutionState(running, { stage: "running", started_at_ms: 5, tool_calls: 2 })).toBe(running);
    expect(applyExecutionState(running, { stage: "running", started_at_ms: 5, tool_calls: 3 }).liveMeta.toolCalls).toBe(3);
    const streaming = replay([started(), delta("x")]).state;
    const counted = applyExecutionState(streaming, { stage: "running", tool_calls: 4 });
    expect(counted.messages.find((m) => m.id === streaming.streamingId)?.meta?.toolCalls).toBe(4);
    expect(applyExecutionState(counted, { stage: "running", tool_calls: 4 })).toBe(counted);
    const ended = applyExecutionState({ ...running, executionActive: true }, { stage: "idle" });
    expect(ended).toMatchObject({ stage: "idle", executionActive: false });
  });

  it("only phone and plugin messages are added as user messages, as their user wrote them", () => {
    const { state } = replay([
      ev({ type: "user_message_received", content: "本机", source: "user", images: [] }),
      ev({ type: "user_message_received", content: "手机", source: "mobile", images: [] }),
      ev({ type: "user_message_received", content: "插件", source: "plugin:notes", images: [] }),
      // A turn that named the user's annotations reaches the model with their lines in front.
      ev({ type: "user_message_received", content: "[相关标注: 周报] 模板\n[相关标注: weekly] 周一交\n\n写周报\n\n第二段", source: "mobile", images: [] }),
      ev({ type: "user_message_received", content: "[相关标注: 周报] 模板\n\n插件写周报", source: "plugin:notes", images: [] }),
      ev({ type: "user_message_received", content: "[不是标注]\n\n原样", source: "mobile", images: [] }),
    ]);
    expect(state.messages.map((m) => [m.content, m.sourceLabel])).toEqual([
      ["手机", undefined],
      ["插件", "notes"],
      ["写周报\n\n第二段", undefined],
      ["插件写周报", "notes"],
      ["[不是标注]\n\n原样", undefined],
    ]);
  });
});

describe("the events of sub-tasks, goal types, background tasks and other conversations", () => {
  const run = (id: string, state: string, extra: Record<string, unknown> = {}) => ({
    run_id: id,
    title: `任务 ${id}`,
    task: "## 任务\n数文件",
    goal_type: "file_operation",
    origin: null,
    attempt: 1,
    state,
    started_at: 1000,
    settled_at: null,
    duration_ms: null,
    ok: null,
    summary: null,
    ...extra,
  });

  it("task_runs lists the runs and keeps one step per run in the turn, updated in place", () => {
    const first = replay([started(), ev({ type: "task_runs", runs: [run("run-1", "running", { origin: { plan_path: "p.plan.md", task_no: 3 } })] })]).state;
    expect(first.taskRuns).toEqual([
      expect.objectContaining({ runId: "run-1", title: "任务 run-1", state: "running", attempt: 1, planTaskNo: 3 }),
    ]);
    expect(first.timeline).toEqual([expect.objectContaining({ kind: "task", runId: "run-1", status: "running", summary: "" })]);
    const { state } = replay(
      [
        ev({ type: "tool_call_start", call_id: "c1", tool_name: "Read", params: {}, iteration: 1, from_task: true }),
        ev({
          type: "task_runs",
          runs: [
            run("run-1", "completed", { ok: true, summary: "数好了：3 个", duration_ms: 420 }),
            run("run-2", "failed", { ok: false, summary: "失败了", attempt: 2 }),
            { run_id: "", state: "running" },
            run("run-3", "lost"),
          ],
        }),
      ],
      first,
    );
    expect(state.taskRuns.map((r) => [r.runId, r.state, r.durationMs, r.attempt])).toEqual([
      ["run-1", "completed", 420, 1],
      ["run-2", "failed", undefined, 2],
    ]);
    expect(state.timeline.map((i) => (i.kind === "task" ? [i.kind, i.runId, i.status, i.summary] : [i.kind]))).toEqual([
      ["task", "run-1", "success", "数好了：3 个"],
      ["tool_call"],
      ["task", "run-2", "error", "失败了"],
    ]);
    // The next turn starts with no runs.
    expect(replay([ev({ type: "execution_completed", step_index: 0, output: {}, total_duration_ms: 1, total_calls: 0 }), started()], state).state.taskRuns).toEqual([]);
  });

  it("goal_type_identified sets the goal type, and a failed run clears it", () => {
    const { state } = replay([started(), ev({ type: "goal_type_identified", goal_type: "code_generation", label: "代码生成", confidence: 0.8, max_iterations: 30 })]);
    expect(state.goalType).toEqual({ type: "code_generation", label: "代码生成", confidence: 0.8 });
    expect(replay([ev({ type: "execution_error", step_index: 0, error: "x" })], state).state.goalType).toBeNull();
  });

  it("background_tasks_changed has the indicator read the tasks again, each time", () => {
    const { state } = replay([ev({ type: "background_tasks_changed" }), ev({ type: "background_tasks_changed" })]);
    expect(state.backgroundTasksVersion).toBe(2);
  });

  it("the conversation's id is the one the run's start names; a model's announcement leaves it", () => {
    const { state } = replay([
      ev({ type: "session_changed", session_id: "" }),
      ev({ type: "session_info", session_id: "5b1f0c3e-run", model: "m1", timestamp: 1 }),
      ev({ type: "execution_started", step_index: 0, goal: "g", tools: [], source: "desktop", mode: "leader", session_id: "conv-1" }),
      ev({ type: "execution_completed", step_index: 0, output: {}, total_duration_ms: 1, total_calls: 0 }),
      ev({ type: "session_info", session_id: "9d2e44aa-switch", model: "m2", timestamp: 2 }),
    ]);
    expect(state.sessionId).toBe("conv-1");
    expect(state.model).toBe("m2");
  });

  it("session_changed takes the other conversation's id and has the enhanced-mode indicator read its setting", () => {
    const { state, effects } = replay([ev({ type: "session_changed", session_id: "s-other" })], { ...initialState(), sessionId: "s-mine" });
    expect(state.sessionId).toBe("s-other");
    expect(effects).toContainEqual({ kind: "page-event", name: "velkor:workflow-enhanced-mode-refresh" });
    const broadcast = replay([ev({ type: "new_chat_broadcast" })]).effects;
    expect(broadcast).toEqual(
      expect.arrayContaining([{ kind: "page-event", name: "velkor:workflow-enhanced-mode-refresh" }, { kind: "reload-history" }]),
    );
  });
});

describe("the run's smaller events", () => {
  it.each([
    ["a switch made elsewhere shows the conversation the mode goes on with", "leader", "workflow", [{ kind: "mode-conversation", mode: "workflow" }]],
    ["the window's own switch, already shown, asks nothing more", "workflow", "workflow", []],
    ["a mode the window does not know changes nothing", "leader", "other", []],
  ])("mode_changed: %s", (_what, before, announced, wanted) => {
    const { state, effects } = replay([ev({ type: "mode_changed", mode: announced })], { ...initialState(), mode: before as ConversationState["mode"] });
    expect(effects.filter((e) => e.kind === "mode-conversation")).toEqual(wanted);
    expect(state.mode).toBe(announced === "other" ? before : announced);
  });

  const last = <T,>(list: readonly T[]) => list[list.length - 1];
  it.each([
    [
      "understanding_complete asking for more says what is missing",
      [ev({ type: "understanding_complete", needs_clarification: true, critiques: ["哪个目录？", "第二条"] })],
      (s: ConversationState) => expect(last(s.messages)).toMatchObject({ role: "system", content: "我需要了解更多信息：哪个目录？" }),
    ],
    [
      "understanding_complete without a question adds nothing",
      [ev({ type: "understanding_complete", needs_clarification: false, critiques: ["x"] }), ev({ type: "understanding_complete", needs_clarification: true, critiques: [] })],
      (s: ConversationState) => expect(s.messages).toEqual([]),
    ],
    [
      "seed_generated names the seed",
      [ev({ type: "seed_generated", summary: "整理下载目录" })],
      (s: ConversationState) => expect(last(s.messages)).toMatchObject({ role: "system", content: "New evolution seed: 整理下载目录" }),
    ],
    [
      "image_generated adds the picture to the answer being written",
      [started(), delta("图在这里"), ev({ type: "image_generated", url: "/gen/a.png" }), ev({ type: "image_generated", url: "/gen/b.png" })],
      (s: ConversationState) => expect(assistants(s).map((m) => m.images)).toEqual([["/gen/a.png", "/gen/b.png"]]),
    ],
    [
      "agent_reminder joins the turn's timeline with its counts",
      [started(), ev({ type: "agent_reminder", text: "还有两步没做", count: 2, max_count: 3 })],
      (s: ConversationState) => expect(last(s.timeline)).toMatchObject({ kind: "reminder", text: "还有两步没做", count: 2, maxCount: 3 }),
    ],
  ])("%s", (_what, frames, check) => {
    check(replay(frames).state);
  });

  it("ui_reconnected plays the retry cue and has the page reload", () => {
    const { effects } = replay([ev({ type: "warning", code: "ui_reconnected", message: "已重新连接" })]);
    expect(effects).toEqual(expect.arrayContaining([{ kind: "cue", name: "retry" }, { kind: "reload-page" }]));
  });
});
