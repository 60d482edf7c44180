// @vitest-environment jsdom
// The connection's health as the run's events tell it, the mark of a passing incident, the incident list
// in the input dock, a run that goes quiet, and a failed call that stays failed.
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ContextMeter } from "../src/components/composer/DockChips";
import { TracePanel } from "../src/components/trace/TracePanel";
import { applyAgentEvent, clearPulse, initialState, PULSE_MS } from "../src/conversation/reducer";
import { watchEventSilence, QUIET_MS, SILENCE_CHECK_MS, STALL_MS } from "../src/conversation/silence";
import { ConversationStore } from "../src/conversation/store";
import type { ConversationState, Effect } from "../src/conversation/types";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete (window as { __VELKOR__?: unknown }).__VELKOR__;
});

let seq = 0;
const frame = (event: Record<string, unknown>) => ({ seq: ++seq, event });
const started = frame.bind(null, { type: "execution_started", step_index: 0, goal: "g", tools: [], source: "user", mode: "leader" });
const retry = () => frame({ type: "warning", code: "llm_retry", message: "重试中", attempt: 1, max_attempts: 3 });

// Each event at its own time, as the page hears them.
function at(state: ConversationState, now: number, payload: unknown): [ConversationState, Effect[]] {
  return applyAgentEvent(state, payload, now);
}

describe("the connection's health through a run", () => {
  it("keeps its status, when it changed, the run it belongs to, its incidents with their impact and the passing mark", () => {
    let [s, e] = at(initialState(), 1000, started());
    expect(s.health).toMatchObject({ status: "connecting", lastTransitionAt: 1000, currentTurnId: 1, pulse: null });

    // The first retry of a run passes as a mark; the status stays.
    [s, e] = at(s, 2000, retry());
    expect(s.health).toMatchObject({ status: "connecting", lastTransitionAt: 1000, pulse: { kind: "retry", at: 2000 } });
    expect(s.health.incidents).toEqual([
      { kind: "retry", count: 1, firstAt: 2000, lastAt: 2000, lastSummary: "模型连接出现波动，系统正在恢复", impact: "connecting" },
    ]);
    expect(e).toContainEqual({ kind: "pulse-clear", at: 2000, after: PULSE_MS });
    expect(clearPulse(s, 1999).health.pulse).not.toBeNull();
    expect(clearPulse(s, 2000).health.pulse).toBeNull();

    // The second degrades it.
    [s] = at(s, 3000, retry());
    expect(s.health).toMatchObject({ status: "degraded", lastTransitionAt: 3000, stableSince: null });
    expect(s.health.incidents[0]).toMatchObject({ kind: "retry", count: 2, lastAt: 3000, impact: "degraded" });

    // Words again: stable, recovered.
    [s] = at(s, 4000, frame({ type: "llm_text_delta", text: "好" }));
    expect(s.health).toMatchObject({ status: "stable", lastTransitionAt: 4000, stableSince: 4000, retry: null });
    expect(s.health.incidents.map((i) => [i.kind, i.impact])).toEqual([
      ["recovered", "stable"],
      ["retry", "degraded"],
    ]);

    // A cut response is a passing mark too; the provider's failure takes the link offline.
    [s, e] = at(s, 5000, frame({ type: "warning", code: "stream_truncated", message: "" }));
    expect(s.health.pulse).toEqual({ kind: "truncated", at: 5000 });
    expect(s.health.incidents[0]).toMatchObject({ kind: "truncated", lastSummary: "响应传输中断，已保留部分内容", impact: "stable" });
    [s] = at(s, 6000, frame({ type: "error", message: "boom" }));
    expect(s.health).toMatchObject({ status: "offline", lastTransitionAt: 6000, consecutiveFailures: 1 });
    expect(s.health.incidents[0]).toMatchObject({ kind: "provider", lastSummary: "模型请求未能完成", impact: "offline" });
    expect(s.health.unreadCount).toBe(5);

    // The next run is the next turn; offline comes back as connecting.
    [s] = at({ ...s, executionActive: false }, 7000, started());
    expect(s.health).toMatchObject({ status: "connecting", currentTurnId: 2, lastTransitionAt: 7000 });
  });

  it("the mark shows on the chip by its label and goes by itself; the list names each incident's kind, the unread ones first", async () => {
    vi.useFakeTimers();
    window.__VELKOR__ = { invoke: async () => 0, listen: async () => () => undefined };
    const store = new ConversationStore();
    const { useConversationRun } = await import("../src/window/runState");
    const { useConversation } = await import("../src/conversation/store");
    function Dock() {
      useConversationRun(store, { notify: () => undefined, drop: () => undefined });
      const state = useConversation(store, (s) => s);
      return <ContextMeter state={state} refresh={0} onMarkRead={() => undefined} />;
    }
    const view = render(<Dock />);
    act(() => {
      store.agentEvent(started());
      store.agentEvent(frame({ type: "llm_text_delta", text: "好" }));
      store.agentEvent(frame({ type: "warning", code: "stream_truncated", message: "断了一下" }));
    });
    const chip = view.getByTestId("health-chip");
    expect([chip.getAttribute("data-status"), chip.textContent]).toEqual(["pulse", "传输截断"]);
    act(() => void vi.advanceTimersByTime(PULSE_MS - 100));
    expect(view.queryByTestId("health-chip")).not.toBeNull();
    act(() => void vi.advanceTimersByTime(200));
    expect(view.queryByTestId("health-chip")).toBeNull();

    // Two retries: the link is degraded and stays marked.
    act(() => {
      store.agentEvent(retry());
      store.agentEvent(retry());
    });
    act(() => void vi.advanceTimersByTime(PULSE_MS * 2));
    fireEvent.click(view.getByTestId("health-chip"));
    const rows = () => Array.from(view.getByTestId("incident-list").querySelectorAll(".incident"));
    expect(rows().map((r) => [r.getAttribute("data-kind"), r.querySelector("b")?.textContent])).toEqual([
      ["retry", "连接重试"],
      ["truncated", "传输截断"],
    ]);
    expect(rows()[1]?.textContent).toContain("断了一下");
    expect(rows()[0]?.getAttribute("data-impact")).toBe("degraded");
    // One unread: it is the newest entry.
    act(() => store.set((s) => ({ ...s, health: { ...s.health, unreadCount: 1 } })));
    fireEvent.click(view.getByText("未读", { exact: false }));
    expect(rows().map((r) => r.getAttribute("data-kind"))).toEqual(["retry"]);
  });
});

describe("a run that goes quiet", () => {
  it("is noted once at 8 s and once as a stall at 30 s without an event, counted again from each event", () => {
    vi.useFakeTimers({ now: 0 });
    const store = new ConversationStore();
    const told: Array<[string, number]> = [];
    const stop = watchEventSilence(store, (level, ms) => told.push([level, ms]));
    // Nothing runs: no word however long, and no timer.
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(STALL_MS * 2);
    expect(told).toEqual([]);

    store.set((s) => ({ ...s, stage: "running" }));
    const from = Date.now();
    vi.advanceTimersByTime(SILENCE_CHECK_MS);
    expect(told).toEqual([]);
    vi.advanceTimersByTime(SILENCE_CHECK_MS);
    expect(told).toEqual([["quiet", 2 * SILENCE_CHECK_MS]]);
    vi.advanceTimersByTime(STALL_MS);
    expect(told.map(([l]) => l)).toEqual(["quiet", "stall"]);
    expect(told[1]![1]).toBeGreaterThanOrEqual(STALL_MS);
    vi.advanceTimersByTime(STALL_MS);
    expect(told).toHaveLength(2);

    // An event: the count starts again from it.
    store.agentEvent(frame({ type: "llm_text_delta", text: "…" }));
    const heard = Date.now();
    vi.advanceTimersByTime(QUIET_MS + SILENCE_CHECK_MS);
    expect(told).toHaveLength(3);
    expect(told[2]![0]).toBe("quiet");
    expect(told[2]![1]).toBeGreaterThanOrEqual(QUIET_MS);
    expect(told[2]![1]).toBeLessThan(QUIET_MS + SILENCE_CHECK_MS);
    expect(heard).toBeGreaterThan(from);

    // The run ends: no more words, and no timer kept.
    store.set((s) => ({ ...s, stage: "idle" }));
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(STALL_MS * 2);
    expect(told).toHaveLength(3);
    stop();
  });
});

describe("a failed call", () => {
  it("stays failed in the trace however long it is shown", () => {
    vi.useFakeTimers();
    const store = new ConversationStore();
    store.agentEvent(started());
    store.agentEvent(frame({ type: "tool_call_start", call_id: "c1", tool_name: "system_shell", params: { command: "false" } }));
    store.agentEvent(
      frame({ type: "tool_call_end", call_id: "c1", tool_name: "system_shell", success: false, duration_ms: 3, output_preview: "exit 1", error: "exit 1" }),
    );
    const shown = () =>
      render(
        <TracePanel items={store.get().timeline} durationMs={10} processing={false} completed progress={null} rated={false} onClose={() => undefined} />,
      );
    let view = shown();
    const status = () => view.getByTestId("trace-status").textContent;
    expect(status()).toBe("exit 1");
    act(() => void vi.advanceTimersByTime(6000));
    expect(store.get().timeline[0]).toMatchObject({ status: "error" });
    cleanup();
    view = shown();
    expect(status()).toBe("exit 1");
    expect(view.getByTestId("trace-figures").textContent).toContain("1 失败");
  });
});
