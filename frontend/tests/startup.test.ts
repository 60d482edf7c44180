import { describe, expect, it } from "vitest";
import type { Invoke } from "../src/conversation/controller";
import { runStartup } from "../src/lib/startup";

function record(fail: ReadonlySet<string>, answers: Record<string, unknown> = {}) {
  const calls: string[] = [];
  const invoke: Invoke = async <T,>(command: string, args?: Record<string, unknown>) => {
    calls.push(command === "splash_status_update" ? `status:${String(args?.text)}` : command);
    if (fail.has(command)) throw new Error(`IPC invoke ${command} failed: nope`);
    return (answers[command] ?? null) as T;
  };
  return { invoke, calls };
}

const hooks = () => {
  const items: string[] = [];
  let history: unknown = null;
  let stats: unknown = null;
  return {
    items,
    get history() {
      return history;
    },
    get stats() {
      return stats;
    },
    hooks: {
      item: (k: string, s: string) => items.push(`${k}:${s}`),
      history: (r: unknown) => (history = r),
      mode: () => undefined,
      stats: (s: unknown) => (stats = s),
    },
  };
};

describe("the main page's start-up", () => {
  it("reports each step on the splash in order and leaves the end of start-up to the window", async () => {
    const { invoke, calls } = record(new Set(), {
      is_llm_configured: true,
      get_chat_history: [{ role: "user", content: "x" }],
      get_tools: [{}, {}, {}],
      get_memory_stats: { total_entries: 7 },
    });
    const h = hooks();
    const outcome = await runStartup(invoke, h.hooks);
    expect(outcome.ok).toBe(true);
    expect(calls).toEqual([
      "status:Checking configuration…",
      "is_llm_configured",
      "status:Restoring memory…",
      "get_chat_history",
      "get_current_mode",
      "status:Loading model…",
      "preload_model",
      "status:Loading tools…",
      "preload_ocr",
      "get_tools",
      "get_memory_stats",
    ]);
    expect(h.history).toEqual([{ role: "user", content: "x" }]);
    expect(h.stats).toEqual({ tools: 3, memories: 7 });
    expect(h.items).toContain("tools:done");
  });

  it("ends even when every command fails", async () => {
    const all = new Set(["splash_status_update", "is_llm_configured", "get_chat_history", "get_current_mode", "preload_model", "preload_ocr", "get_tools", "get_memory_stats"]);
    const { invoke, calls } = record(all);
    const h = hooks();
    const outcome = await runStartup(invoke, h.hooks);
    expect(outcome.ok).toBe(true);
    expect(calls.at(-1)).toBe("get_memory_stats");
    expect(h.items).toContain("tools:error");
    expect(h.items).toContain("ocr:done");
  });

  it("asks every step at once and ends only after the slowest has answered", async () => {
    const calls: string[] = [];
    let releaseModel: () => void = () => undefined;
    const invoke: Invoke = async <T,>(command: string, _args?: Record<string, unknown>) => {
      calls.push(command);
      if (command === "preload_model") await new Promise<void>((resolve) => (releaseModel = resolve));
      return null as T;
    };
    const h = hooks();
    const done = runStartup(invoke, h.hooks);
    // The model's answer is held back: every other step has been asked and has answered meanwhile.
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(calls).toContain("get_memory_stats");
    let ended = false;
    void done.then(() => (ended = true));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(ended).toBe(false);
    expect(h.items).toEqual(expect.arrayContaining(["memory:done", "ocr:done", "tools:error"]));
    expect(h.items).not.toContain("model:done");
    releaseModel();
    expect((await done).ok).toBe(true);
    expect(h.items.at(-1)).toBe("model:done");
  });

  it("names a step whose report fails as the outcome, and still ends after the others", async () => {
    const { invoke, calls } = record(new Set(), { get_chat_history: [{ role: "user", content: "x" }] });
    const h = hooks();
    const outcome = await runStartup(invoke, {
      ...h.hooks,
      history: () => {
        throw new Error("the records do not fit");
      },
    });
    expect(outcome).toEqual({ ok: false, error: { kind: "init_failed", message: "the records do not fit" } });
    expect(calls).not.toContain("finish_startup");
    expect(h.items).toEqual(expect.arrayContaining(["model:done", "ocr:done"]));
  });
});
