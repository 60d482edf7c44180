// @vitest-environment jsdom
// The main page left alone after start-up keeps no timer (the run's stage comes in the native side's
// announcements, the session list in its announcement of a changed list), and none of its
// endless animations runs, so the window's processes sleep.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TurnFigures } from "../src/components/TurnFigures";
import { ONBOARDING_KEY } from "../src/lib/onboarding";
import CSS from "../src/main.css?raw";
import { installShell } from "./fake_shell";

const STEP_MS = 100;
const BOUND_STEPS = 600;
const WATCH_MS = 30_000;
// The page's first import transforms all of its modules: on a busy machine that outlasts vitest's default.
const PAGE_TEST_BOUND_MS = 60_000;

// Each test imports the page afresh, but the window is the file's: a listener an earlier test's page left on
// it (one waiting for the user's first key, say) would answer this test's keys too. Each test's own are
// taken off again after it.
type WindowListener = [string, EventListenerOrEventListenerObject, boolean | EventListenerOptions | undefined];
let windowListeners: WindowListener[] = [];
beforeEach(() => {
  const add = window.addEventListener.bind(window);
  vi.spyOn(window, "addEventListener").mockImplementation(((...args: Parameters<typeof add>) => {
    windowListeners.push([args[0], args[1], args[2]]);
    add(...args);
  }) as typeof window.addEventListener);
});

afterEach(() => {
  for (const [type, listener, options] of windowListeners) window.removeEventListener(type, listener, options);
  windowListeners = [];
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.resetModules();
  delete window.__VELKOR__;
  window.localStorage.clear();
  document.body.innerHTML = "";
});

// The shell as the page sees it at rest: configured, with or without a conversation, nothing running. The
// page's listeners are kept by event name, so a test can announce an event.
function restingShell(history: unknown[], stage: unknown) {
  const calls: string[] = [];
  const answers: Record<string, unknown> = {
    is_llm_configured: true,
    get_chat_history: history,
    get_execution_state: stage,
    get_tools: [],
    get_memory_stats: { total_entries: 0 },
  };
  const { announce, listening } = installShell(async (command: string) => {
    calls.push(command);
    return answers[command] ?? null;
  });
  return { calls, answers, announce, listening };
}

// The selectors of main.css whose animation never ends, pseudo-elements and states dropped.
function endlessAnimations(): string[] {
  const found: string[] = [];
  for (const [, selectors, body] of CSS.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    if (!/animation[^;]*\binfinite\b/.test(body ?? "")) continue;
    for (const selector of (selectors ?? "").split(",")) found.push(selector.replace(/::?[a-z-]+(\([^)]*\))?/g, "").trim());
  }
  return found;
}

async function advanceUntil(ready: () => boolean) {
  for (let i = 0; i < BOUND_STEPS && !ready(); i++) await vi.advanceTimersByTimeAsync(STEP_MS);
  expect(ready()).toBe(true);
}

// The warm-up boxes the page put into the document (each lays the sample out once).
function watchWarmUps(): () => number {
  let laidOut = 0;
  const observer = new MutationObserver((records) => {
    for (const r of records)
      for (const n of r.addedNodes) if (n instanceof HTMLElement && n.classList.contains("message-list") && n.getAttribute("aria-hidden") === "true") laidOut++;
  });
  observer.observe(document.body, { childList: true, subtree: true });
  return () => {
    observer.disconnect();
    return laidOut;
  };
}

const IDLE_STATE = { stage: "idle", started_at_ms: null, tool_calls: 0 };

// `stage` is the answer of `get_execution_state`, or a promise of it to answer when the test says.
async function restingPage(history: unknown[], stage: unknown = IDLE_STATE) {
  vi.useFakeTimers({
    toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame", "Date"],
  });
  window.localStorage.setItem(ONBOARDING_KEY, "true");
  document.body.innerHTML = `<div id="root"></div>`;
  const shell = restingShell(history, stage);
  await import("../src/main");
  await advanceUntil(() => document.querySelector("[data-app-state=ready]") !== null && shell.calls.includes("finish_startup"));
  if (history.length > 0) await advanceUntil(() => document.querySelectorAll(".msg").length === history.length);
  // Whatever start-up leaves to do (the Markdown renderer, loaded when a message shows it) is over well
  // within this.
  await (await import("../src/components/Markdown")).loadMarkdown();
  await vi.advanceTimersByTimeAsync(WATCH_MS);
  return shell;
}

const count = (calls: string[], command: string) => calls.filter((c) => c === command).length;

describe("the idle main page", () => {
  it.each([
    ["a key", () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "a", bubbles: true }))],
    ["a press", () => document.body.dispatchEvent(new Event("pointerdown", { bubbles: true }))],
  ])("warms the conversation view only once the user acts (%s): one layout, the other rounds outside the page", async (_, act) => {
    const laidOutAtRest = watchWarmUps();
    const shell = await restingPage([]);
    expect(shell.calls).toContain("finish_startup");
    // Left alone, the window compiles nothing it has not shown.
    expect(laidOutAtRest()).toBe(0);
    const laidOut = watchWarmUps();
    act();
    act();
    await vi.advanceTimersByTimeAsync(WATCH_MS);
    expect(laidOut()).toBe(1);
    expect(vi.getTimerCount()).toBe(0);
  }, PAGE_TEST_BOUND_MS);


  it("leaves the warm-up once a run begins, and takes none of it up again after the run", async () => {
    const { announce } = await restingPage([]);
    const laidOut = watchWarmUps();
    // The user's first key sends a message at once: the run's own answer builds the view from here on.
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    announce("execution-stage", { stage: "running" });
    await advanceUntil(() => document.querySelector(".agent-working") !== null);
    await vi.advanceTimersByTimeAsync(WATCH_MS);
    announce("execution-stage", { stage: "idle" });
    await advanceUntil(() => document.querySelector(".agent-working") === null);
    await vi.advanceTimersByTimeAsync(WATCH_MS);
    expect(laidOut()).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  }, PAGE_TEST_BOUND_MS);

  it("asks the native side for every start-up step before React has drawn the window", async () => {
    vi.useFakeTimers({
      toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame", "Date"],
    });
    window.localStorage.setItem(ONBOARDING_KEY, "true");
    document.body.innerHTML = `<div id="root"></div>`;
    const shell = restingShell([], IDLE_STATE);
    await import("../src/main");
    // The page's script has run; its first render has not, so no hook of the window has asked anything.
    expect(document.querySelector("[data-app-state]")).toBeNull();
    expect(shell.calls.filter((c) => c !== "splash_status_update" && c !== "finish_startup")).toEqual([
      "is_llm_configured",
      "get_chat_history",
      "get_current_mode",
      "preload_model",
      "preload_ocr",
      "get_tools",
      "get_memory_stats",
    ]);
    await advanceUntil(() => document.querySelector("[data-app-state=ready]") !== null && shell.calls.includes("finish_startup"));
    await vi.advanceTimersByTimeAsync(WATCH_MS);
  }, PAGE_TEST_BOUND_MS);

  it.each([
    ["with no conversation", []],
    [
      "with a finished conversation",
      [
        { role: "user", content: "hello" },
        { role: "assistant", content: "**hi** there" },
      ],
    ],
  ])("keeps no timer, asks neither the stage nor the list and runs no endless animation %s", async (_, history) => {
    const { calls, listening, announce } = await restingPage(history);
    expect(listening("execution-stage")).toBe(true);
    expect(listening("shelf-changed")).toBe(true);
    expect(count(calls, "get_execution_state")).toBeGreaterThanOrEqual(1);
    expect(count(calls, "list_shelf_sessions")).toBeGreaterThanOrEqual(1);

    expect(vi.getTimerCount()).toBe(0);
    const timeouts = vi.spyOn(window, "setTimeout");
    const intervals = vi.spyOn(window, "setInterval");
    const frames = vi.spyOn(window, "requestAnimationFrame");
    const polls = count(calls, "get_execution_state");
    const shelfReads = count(calls, "list_shelf_sessions");
    await vi.advanceTimersByTimeAsync(WATCH_MS);
    expect(count(calls, "get_execution_state")).toBe(polls);
    expect(count(calls, "list_shelf_sessions")).toBe(shelfReads);
    expect(timeouts).not.toHaveBeenCalled();
    expect(intervals).not.toHaveBeenCalled();
    expect(frames).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);

    // A conversation made elsewhere: the announcement reads the list, and the page rests again.
    announce("shelf-changed", null);
    await advanceUntil(() => count(calls, "list_shelf_sessions") === shelfReads + 1);
    expect(vi.getTimerCount()).toBe(0);

    const endless = endlessAnimations();
    expect(endless.length).toBeGreaterThan(0);
    expect(endless.filter((selector) => document.querySelector(selector) !== null)).toEqual([]);
  }, PAGE_TEST_BOUND_MS);

  it("follows a run announced by the native side through its stages without asking the stage again", async () => {
    const { calls, answers, announce } = await restingPage([]);
    // What the page asks from here on: nothing about the stage. The answer would say idle throughout, so a
    // page that asked instead of following the announcements would also show the wrong stage.
    const asked = () => count(calls, "get_execution_state");
    const before = asked();
    const working = () => document.querySelector(".agent-working") !== null;

    // A run started elsewhere (a phone, a schedule), its end, the next run and the rest after it.
    for (const [stage, shown] of [
      ["running", true],
      ["finalizing", false],
      ["running", true],
      ["idle", false],
    ] as const) {
      announce("execution-stage", { stage });
      await advanceUntil(() => working() === shown);
      await vi.advanceTimersByTimeAsync(WATCH_MS);
      expect(working()).toBe(shown);
      expect(asked()).toBe(before);
    }
    expect(answers.get_execution_state).toMatchObject({ stage: "idle" });
    expect(vi.getTimerCount()).toBe(0);
  }, PAGE_TEST_BOUND_MS);

  it("stays on the newest stage when two changes are announced reversed and the start-up answer comes last", async () => {
    let answer: (state: unknown) => void = () => undefined;
    const { announce } = await restingPage([], new Promise((resolve) => (answer = resolve)));
    const working = () => document.querySelector(".agent-working") !== null;

    announce("execution-stage", { stage: "running", seq: 8 });
    await advanceUntil(working);
    // The change before it, told after it; then the start-up read, made before both.
    announce("execution-stage", { stage: "idle", seq: 7 });
    await vi.advanceTimersByTimeAsync(WATCH_MS);
    expect(working()).toBe(true);
    answer({ ...IDLE_STATE, seq: 6 });
    await vi.advanceTimersByTimeAsync(WATCH_MS);
    expect(working()).toBe(true);

    // The next change is followed.
    announce("execution-stage", { stage: "idle", seq: 9 });
    await advanceUntil(() => !working());
  }, PAGE_TEST_BOUND_MS);
});

describe("a turn's clock", () => {
  it.each([
    ["a live turn that has started counts up", { startedAtMs: 1_000 }, true, 1],
    ["a live turn whose duration is known stands still", { startedAtMs: 1_000, durationMs: 2_500 }, true, 0],
    ["a live turn with no start yet stands still", {}, true, 0],
    ["a turn that is not live stands still", { startedAtMs: 1_000 }, false, 0],
  ])("%s", async (_, meta, live, timers) => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(3_000);
    const view = render(<TurnFigures meta={meta} live={live} />);
    expect(vi.getTimerCount()).toBe(timers);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_000);
    });
    const duration = view.container.querySelector("[data-figure=duration]")?.textContent ?? "";
    if (timers > 0) expect(duration).toContain("3.0s");
    else if ("durationMs" in meta) expect(duration).toContain("2.5s");
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
