// @vitest-environment jsdom
// The main window's start-up as the user meets it: the window waits hidden behind the splash, and start-up
// ends (the splash closes, the window shows) only once the window holds what start-up ended with, never
// its loading screen when start-up ended first.
import { act, cleanup } from "@testing-library/react";
import type { Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ONBOARDING_KEY } from "../src/lib/onboarding";
import { installShell } from "./fake_shell";

const BOUND_MS = 20_000;
// The page's first import transforms all of its modules: on a busy machine that outlasts vitest's default.
const PAGE_TEST_BOUND_MS = 60_000;

// The page's own root, taken down after each test: what the page goes on doing once the user has acted
// (its warm-up rounds) must not outlive the test's document.
const roots = vi.hoisted(() => [] as Root[]);
vi.mock("react-dom/client", async (original) => {
  const client = await original<typeof import("react-dom/client")>();
  return {
    ...client,
    createRoot: (...args: Parameters<typeof client.createRoot>) => {
      const root = client.createRoot(...args);
      roots.push(root);
      return root;
    },
  };
});

let visibility: DocumentVisibilityState = "hidden";
Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });

afterEach(() => {
  for (const root of roots.splice(0)) act(() => root.unmount());
  cleanup();
  vi.resetModules();
  delete window.__VELKOR__;
  window.localStorage.clear();
  document.body.innerHTML = "";
  visibility = "hidden";
});

// The first-run set-up as drawn: the providers it offers, or its error; null when it is not drawn.
const setUp = () => {
  const form = document.querySelector("[data-testid=onboarding]");
  if (!form) return null;
  const error = form.querySelector("[data-testid=onboarding-error]");
  return error ? ["error"] : [...form.querySelectorAll("[data-provider]")].map((b) => b.getAttribute("data-provider") ?? "");
};

const appState = () => document.querySelector("[data-app-state]")?.getAttribute("data-app-state") ?? null;

// A shell with no conversation whose preload_model answers when the test says (configured unless told
// otherwise). It notes what the window held when the page ended start-up, and whether the loading screen
// was ever drawn.
function startingShell({ configured = true, providers = [] as unknown, atEnd = () => {} }: { configured?: boolean; providers?: unknown; atEnd?: () => void } = {}) {
  const calls: string[] = [];
  let releaseModel = () => {};
  const model = new Promise<void>((resolve) => (releaseModel = resolve));
  const ended: Array<{ state: string | null; composer: boolean; setUp: string[] | null }> = [];
  let loadingDrawn = false;
  const observer = new MutationObserver(() => {
    if (document.querySelector("[data-testid=startup-screen]")) loadingDrawn = true;
  });
  observer.observe(document.body, { childList: true, subtree: true });
  const answers: Record<string, unknown> = {
    is_llm_configured: configured,
    get_supported_providers: providers,
    get_chat_history: [],
    get_tools: [],
    get_memory_stats: { total_entries: 0 },
  };
  const { announce } = installShell(async (command: string) => {
    calls.push(command);
    if (command === "preload_model") await model;
    if (command === "finish_startup") {
      ended.push({ state: appState(), composer: document.querySelector("textarea") !== null, setUp: setUp() });
      // What the user (or a driver) does the moment the window shows comes after the commit that drew it.
      queueMicrotask(atEnd);
    }
    if (command === "get_supported_providers" && providers instanceof Error) throw providers;
    return answers[command] ?? null;
  });
  return { calls, ended, releaseModel, loadingDrawn: () => loadingDrawn, announce, stop: () => observer.disconnect() };
}

async function openPage(options: { configured?: boolean; providers?: unknown; setUpDone?: boolean; atEnd?: () => void } = {}) {
  if (options.setUpDone ?? true) window.localStorage.setItem(ONBOARDING_KEY, "true");
  document.body.innerHTML = `<div id="root"></div>`;
  const shell = startingShell(options);
  await import("../src/main");
  // Every step is asked; all but the model's have answered.
  await vi.waitFor(() => expect(shell.calls).toContain("get_memory_stats"), { timeout: BOUND_MS });
  await new Promise((resolve) => setTimeout(resolve, 0));
  return shell;
}

const show = () => {
  visibility = "visible";
  document.dispatchEvent(new Event("visibilitychange"));
};

describe("the main window's start-up", () => {
  it.each([
    // [what happens while the model is still loading, the window's drawing meanwhile, what start-up ends with]
    ["nothing: the hidden window draws only once start-up has ended", () => {}, null, false],
    ["the window is shown early: it draws its loading screen until start-up ends", show, "loading", true],
  ] as const)("%s", async (_, meanwhile, drawnMeanwhile, loadingDrawn) => {
    const shell = await openPage();
    meanwhile();
    await vi.waitFor(() => expect(appState()).toBe(drawnMeanwhile), { timeout: BOUND_MS });
    expect(shell.ended).toEqual([]);

    shell.releaseModel();
    await vi.waitFor(() => expect(shell.ended).toHaveLength(1), { timeout: BOUND_MS });
    // Start-up ended with the conversation in place: the window shows it, not what it drew before.
    expect(shell.ended[0]).toEqual({ state: "ready", composer: true, setUp: null });
    expect(shell.loadingDrawn()).toBe(loadingDrawn);
    shell.stop();
  }, PAGE_TEST_BOUND_MS);

  it("draws the conversation at once when the user sends the splash away before anything was drawn", async () => {
    const shell = await openPage();
    expect(appState()).toBeNull();
    // The shell has shown the window itself; the event may come before the window knows it is shown.
    shell.announce("splash:skipped", null);
    await vi.waitFor(() => expect(appState()).toBe("ready"), { timeout: BOUND_MS });
    expect(shell.loadingDrawn()).toBe(false);
    // The model's answer comes later and changes nothing.
    shell.releaseModel();
    await vi.waitFor(() => expect(shell.calls).toContain("finish_startup"), { timeout: BOUND_MS });
    expect(appState()).toBe("ready");
    shell.stop();
  }, PAGE_TEST_BOUND_MS);

  it.each([
    // [the machine, what the window holds as start-up ends, the providers asked]
    ["a first run: the set-up, whole", { configured: false, setUpDone: false }, ["openai", "custom"], 1],
    ["a first run whose providers cannot be read: the set-up with its error", { configured: false, setUpDone: false, providers: new Error("IPC invoke get_supported_providers failed: gone") }, ["error"], 1],
    ["a model configured: the conversation", { configured: true, setUpDone: false }, null, 0],
    ["a set-up skipped before: the conversation", { configured: false, setUpDone: true }, null, 0],
  ] as const)("ends start-up on %s", async (_, machine, drawn, providersAsked) => {
    const shell = await openPage({
      providers: [{ id: "openai", display_name: "OpenAI", default_model: "gpt-4o" }, { id: "custom", name: "自定义" }],
      ...machine,
    });
    shell.releaseModel();
    await vi.waitFor(() => expect(shell.ended).toHaveLength(1), { timeout: BOUND_MS });
    expect(shell.ended[0]).toEqual({ state: "ready", composer: true, setUp: drawn });
    // Whether a model is configured is asked once, by start-up; the providers only for the set-up.
    expect(shell.calls.filter((c) => c === "is_llm_configured")).toHaveLength(1);
    expect(shell.calls.filter((c) => c === "get_supported_providers")).toHaveLength(providersAsked);
    shell.stop();
  }, PAGE_TEST_BOUND_MS);

  it("hears a key pressed the moment the window shows", async () => {
    const shell = await openPage({ atEnd: () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "k", ctrlKey: true })) });
    shell.releaseModel();
    await vi.waitFor(() => expect(document.querySelector(".palette input")).not.toBeNull(), { timeout: BOUND_MS });
    shell.stop();
  }, PAGE_TEST_BOUND_MS);
});
