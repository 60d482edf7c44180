// @vitest-environment jsdom
// The main page left alone after start-up: the stage poll is the only timer it keeps (the session rail's
// shelf refresh keeps time by the poll's beat), and none of its endless animations runs, so the window's
// processes sleep.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { TurnFigures } from "../src/components/TurnFigures";
import { ONBOARDING_KEY } from "../src/lib/onboarding";
import CSS from "../src/main.css?raw";

const STEP_MS = 100;
const BOUND_STEPS = 600;
const WATCH_MS = 30_000;

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.resetModules();
  delete window.__VELKOR__;
  window.localStorage.clear();
  document.body.innerHTML = "";
});

// The shell as the page sees it at rest: configured, with or without a conversation, nothing running.
function restingShell(history: unknown[]) {
  const calls: string[] = [];
  const answers: Record<string, unknown> = {
    is_llm_configured: true,
    get_chat_history: history,
    get_execution_state: { stage: "idle", started_at_ms: null, tool_calls: 0 },
    get_tools: [],
    get_memory_stats: { total_entries: 0 },
  };
  window.__VELKOR__ = {
    invoke: async (command: string) => {
      calls.push(command);
      return answers[command] ?? null;
    },
    listen: async () => () => undefined,
  };
  return calls;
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

describe("the idle main page", () => {
  it.each([
    ["with no conversation", []],
    [
      "with a finished conversation",
      [
        { role: "user", content: "hello" },
        { role: "assistant", content: "**hi** there" },
      ],
    ],
  ])("keeps only the stage poll's timer, refreshes the shelf on its beat and runs no endless animation %s", async (_, history) => {
    vi.useFakeTimers({
      toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame", "Date"],
    });
    window.localStorage.setItem(ONBOARDING_KEY, "true");
    document.body.innerHTML = `<div id="root"></div>`;
    const calls = restingShell(history);
    await import("../src/main");
    await advanceUntil(() => document.querySelector("[data-app-state=ready]") !== null && calls.includes("finish_startup"));
    if (history.length > 0) await advanceUntil(() => document.querySelectorAll(".msg").length === history.length);
    // Start-up's own follow-up work, the warm-up rounds once the Markdown renderer is there, is over well
    // within this.
    await (await import("../src/components/Markdown")).loadMarkdown();
    await vi.advanceTimersByTimeAsync(WATCH_MS);

    expect(vi.getTimerCount()).toBe(1);
    const timeouts = vi.spyOn(window, "setTimeout");
    const intervals = vi.spyOn(window, "setInterval");
    const frames = vi.spyOn(window, "requestAnimationFrame");
    const polls = calls.filter((c) => c === "get_execution_state").length;
    const shelfPolls = calls.filter((c) => c === "list_shelf_sessions").length;
    await vi.advanceTimersByTimeAsync(WATCH_MS);
    const pollsSince = calls.filter((c) => c === "get_execution_state").length - polls;
    const shelfPollsSince = calls.filter((c) => c === "list_shelf_sessions").length - shelfPolls;
    expect(pollsSince).toBeGreaterThanOrEqual(WATCH_MS / 1500 - 1);
    // On the first beat 5 s after the last refresh: every fourth poll of 1.5 s.
    expect(shelfPollsSince).toBeGreaterThanOrEqual(WATCH_MS / 6000 - 1);
    expect(shelfPollsSince).toBeLessThanOrEqual(WATCH_MS / 6000 + 1);
    expect(timeouts).toHaveBeenCalledTimes(pollsSince);
    expect(intervals).not.toHaveBeenCalled();
    expect(frames).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(1);

    const endless = endlessAnimations();
    expect(endless.length).toBeGreaterThan(0);
    expect(endless.filter((selector) => document.querySelector(selector) !== null)).toEqual([]);
    // The first import of the whole page's module graph alone takes seconds on a busy machine.
  }, 60_000);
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
