import { describe, expect, it } from "vitest";
import { ConversationController, type Invoke } from "../src/conversation/controller";
import { applyAgentEvent, initialState } from "../src/conversation/reducer";
import { forceFloorPercent, REFINE_MAX_RETRIES, REFINE_STALL_MS, refineInfo, usageLine } from "../src/conversation/refine";
import { ConversationStore } from "../src/conversation/store";
import type { ConversationState, Effect } from "../src/conversation/types";

function replay(events: ReadonlyArray<Record<string, unknown>>, from: ConversationState = initialState()) {
  let state = from;
  const effects: Effect[] = [];
  events.forEach((event, i) => {
    const [next, e] = applyAgentEvent(state, { seq: i + 1, event }, 1_000);
    state = next;
    effects.push(...e);
  });
  return { state, effects };
}

const prompt = (extra: Record<string, unknown> = {}) => ({
  type: "refine_prompt",
  current_tokens: 62_000,
  context_window: 100_000,
  refine_limit: 80_000,
  tier: "large",
  force_threshold: 0.5,
  force_min: 0.5,
  force_max: 0.8,
  forced: false,
  ...extra,
});

describe("refine suggestion", () => {
  it("computes the usage against the context window and raises a forced threshold below the usage", () => {
    const { state, effects } = replay([prompt()]);
    expect(state.refine).toMatchObject({ usagePercent: 62, totalLimit: 100_000, tier: "large", forceThreshold: 0.65 });
    expect(effects).toContainEqual({ kind: "set-refine-threshold", value: 0.65 });
    expect(usageLine(state.refine!)).toEqual({ percent: 62, used: "62.0k", limit: "100.0k" });
  });

  it.each([
    // usage %, min, max, floor %
    [12, 0.5, 0.8, 50],
    [62, 0.5, 0.8, 65],
    [65, 0.5, 0.8, 65],
    [97, 0.5, 0.8, 80],
  ])("usage %i%% with bounds %f-%f puts the floor at %i%%", (usage, forceMin, forceMax, floor) => {
    expect(forceFloorPercent({ usagePercent: usage, totalLimit: 1, tier: "large", forceThreshold: 0.5, forceMin, forceMax })).toBe(floor);
  });

  it("falls back to the refine limit and the default tier and bounds when the event leaves them out", () => {
    expect(refineInfo({ current_tokens: 40, refine_limit: 80 })).toEqual({
      usagePercent: 50,
      totalLimit: 80,
      tier: "medium",
      forceThreshold: 0.5,
      forceMin: 0.5,
      forceMax: 0.8,
    });
  });

  it("a skipped suggestion waits as pending, and each later prompt counts a skipped turn", () => {
    const { state } = replay([prompt(), { type: "refine_skipped" }, prompt({ current_tokens: 70_000 }), prompt()]);
    expect(state.refine).toBeNull();
    expect(state.pendingRefine).toMatchObject({ skippedTurns: 2, usagePercent: 62 });
  });

  it("a changed model drops the pending suggestion with a notice", () => {
    const { state, effects } = replay([
      { type: "session_info", model: "a" },
      prompt(),
      { type: "refine_skipped" },
      { type: "session_info", model: "b" },
    ]);
    expect(state.pendingRefine).toBeNull();
    expect(effects.some((e) => e.kind === "notice" && e.text.startsWith("模型已切换"))).toBe(true);
  });
});

describe("refine run", () => {
  it("a forced prompt starts the refine once, streams its text into the refine record and ends completed", () => {
    const { state, effects } = replay([
      prompt({ forced: true }),
      prompt({ forced: true }),
      { type: "execution_started", goal: "refine" },
      { type: "llm_text_delta", text: "thinking", is_thinking: true },
      { type: "llm_text_delta", text: "摘要" },
      { type: "session_refined", summary: "会话摘要", message_count: 12, session_id: "abcdef123456" },
    ]);
    expect(effects.filter((e) => e.kind === "execute-refine")).toHaveLength(1);
    const refines = state.messages.filter((m) => m.role === "refine");
    expect(refines).toHaveLength(1);
    expect(refines[0]).toMatchObject({ content: "会话摘要", messageCount: 12, sessionId: "abcdef123456", refineStatus: "completed" });
    expect(state.messages.filter((m) => m.role === "assistant")).toHaveLength(0);
    expect(state).toMatchObject({ stage: "idle", refine: null, refineRunning: false, mood: "success", completed: true });
  });

  it("a failed refine removes its record, keeps the conversation and says why", () => {
    const before = replay([{ type: "user_message_received", source: "mobile", content: "hi" }]).state;
    const { state } = replay([{ type: "refine_executing" }, { type: "refine_failed", message: "" }], before);
    expect(state.messages.map((m) => [m.role, m.content])).toEqual([
      ["user", "hi"],
      ["system", "提炼失败，会话保持不变。"],
    ]);
    expect(state).toMatchObject({ refineRunning: false, stage: "idle", mood: "error" });
  });
});

function controllerAnswering(answer: (command: string, n: number) => unknown) {
  const calls: string[] = [];
  const notices: string[] = [];
  const invoke: Invoke = async <T,>(command: string, _args?: unknown) => {
    calls.push(command);
    const a = answer(command, calls.filter((c) => c === command).length);
    if (a instanceof Error) throw a;
    return a as T;
  };
  const store = new ConversationStore();
  const controller = new ConversationController(store, invoke, (t) => notices.push(t));
  return { calls, notices, store, controller };
}

describe("refine commands", () => {
  it("a run still finishing is waited for a bounded number of times, then the refine ends", async () => {
    const { calls, store, controller } = controllerAnswering(() => new Error("IPC invoke execute_session_refine failed: 正在收尾"));
    store.step((s) => applyAgentEvent(s, { event: prompt({ forced: true }) }, 1));
    await controller.executeRefine(async () => undefined);
    expect(calls.filter((c) => c === "execute_session_refine")).toHaveLength(REFINE_MAX_RETRIES + 1);
    expect(store.get()).toMatchObject({ refineRunning: false, refine: null, stage: "idle" });
    expect(store.get().messages.filter((m) => m.role === "refine")).toEqual([]);
  });

  it("a refine already under way is left alone; a finishing run that clears lets the refine through", async () => {
    const busy = controllerAnswering(() => new Error("提炼进行中"));
    busy.store.step((s) => applyAgentEvent(s, { event: prompt({ forced: true }) }, 1));
    await busy.controller.executeRefine(async () => undefined);
    expect(busy.store.get().refineRunning).toBe(true);

    const later = controllerAnswering((_, n) => (n < 3 ? new Error("收尾") : null));
    await later.controller.executeRefine(async () => undefined);
    expect(later.calls).toHaveLength(3);
  });

  it("skipping defers the suggestion and tells the native side; a failed refine-now drops the suggestion", async () => {
    const { calls, notices, store, controller } = controllerAnswering((c) => (c === "execute_session_refine" ? new Error("boom") : null));
    store.step((s) => applyAgentEvent(s, { event: prompt() }, 1));
    await controller.skipRefine();
    expect(calls).toEqual(["refine_skip"]);
    expect(store.get().pendingRefine?.skippedTurns).toBe(0);
    await controller.refineNow();
    expect(notices).toEqual(["Refining session context...", "Refine failed: boom"]);
    expect(store.get()).toMatchObject({ pendingRefine: null, refineRunning: false });
  });

  it("a refine without an end gives the conversation back after the bound", async () => {
    const { store, controller } = controllerAnswering(() => null);
    store.step((s) => applyAgentEvent(s, { event: { type: "refine_executing" } }, 1_000));
    store.set((s) => ({ ...s, refineStartedAt: 1_000 }));
    await controller.resetStalledRefine(1_000 + REFINE_STALL_MS - 1, REFINE_STALL_MS);
    expect(store.get().refineRunning).toBe(true);
    await controller.resetStalledRefine(1_000 + REFINE_STALL_MS, REFINE_STALL_MS);
    expect(store.get()).toMatchObject({ refineRunning: false, stage: "idle" });
    expect(store.get().messages).toEqual([]);
  });
});
