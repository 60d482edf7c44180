// @vitest-environment jsdom
// How long the main window waits for a refine. The native side bounds a refine itself (a remote model's
// within 90 s, a local one's within its configured time-out plus a minute, 960 s or more) and ends it with
// its failure; the window follows it for as long as the native side runs it, and gives the conversation back
// on its own only when the native side runs nothing and the refine's end never arrived.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { REFINE_STALL_MS } from "../src/conversation/refine";
import { ConversationStore } from "../src/conversation/store";
import { useConversationRun, type RunView } from "../src/window/runState";
import { installShell } from "./fake_shell";

const CHECK_MS = 5_000;
const view: RunView = { notify: () => undefined, drop: () => undefined };

function Run({ store }: { store: ConversationStore }) {
  useConversationRun(store, view);
  return null;
}

// The native side as the window hears it: its stage (answered and announced) and its agent events.
function nativeSide() {
  let stage = "idle";
  let stageSeq = 0;
  let eventSeq = 0;
  const shell = installShell(async (command: string) => (command === "get_execution_state" ? { stage, seq: stageSeq } : null));
  return {
    // The stage changes; `heard` false: the window misses the announcement.
    setStage(next: string, heard = true) {
      stage = next;
      stageSeq += 1;
      if (heard) act(() => shell.announce("execution-stage", { stage, seq: stageSeq }));
    },
    event(event: Record<string, unknown>) {
      eventSeq += 1;
      act(() => shell.announce("velkor-event", { seq: eventSeq, event }));
    },
  };
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__VELKOR__;
});

async function startRefine() {
  const native = nativeSide();
  const store = new ConversationStore();
  render(<Run store={store} />);
  await act(() => vi.advanceTimersByTimeAsync(0));
  native.setStage("running");
  native.event({ type: "refine_executing" });
  expect(store.get().refineRunning).toBe(true);
  return { native, store };
}

const refineRecords = (store: ConversationStore) => store.get().messages.filter((m) => m.role === "refine");

describe("a running refine", () => {
  it("stays on past the window's bound while the native side runs it, and ends with the native side's time-out", async () => {
    const { native, store } = await startRefine();
    // A local model's refine, bounded by the native side at 960 s.
    await act(() => vi.advanceTimersByTimeAsync(959_000));
    expect(store.get()).toMatchObject({ refineRunning: true, stage: "running" });
    expect(refineRecords(store).map((m) => m.refineStatus)).toEqual(["streaming"]);

    const failure = "提炼失败：提炼超时（960s），会话保持不变。";
    native.event({ type: "refine_failed", message: failure });
    native.setStage("idle");
    expect(store.get()).toMatchObject({ refineRunning: false, refine: null, stage: "idle" });
    expect(refineRecords(store)).toEqual([]);
    expect(store.get().messages.map((m) => [m.role, m.content])).toEqual([["system", failure]]);
  });

  it("is given back once its bound has passed when the native side runs nothing and its end never arrived", async () => {
    const { native, store } = await startRefine();
    // The refine ended on the native side; neither its events nor the stage's announcement reached the window.
    native.setStage("idle", false);
    await act(() => vi.advanceTimersByTimeAsync(REFINE_STALL_MS - CHECK_MS));
    expect(store.get().refineRunning).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(2 * CHECK_MS));
    expect(store.get()).toMatchObject({ refineRunning: false, stage: "idle" });
    expect(store.get().messages).toEqual([]);
  });
});
