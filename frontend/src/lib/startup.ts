// The main page's start-up: it reports each step on the splash, loads the conversation and warms the
// models while its window is still hidden, and always ends start-up, whatever failed on the way.
import type { Invoke } from "../conversation/controller";

export type ItemKey = "memory" | "tools" | "model" | "ocr";
export type ItemState = "pending" | "loading" | "done" | "error";

export interface StartupHooks {
  item(key: ItemKey, state: ItemState): void;
  history(records: unknown): void;
  mode(mode: string): void;
  stats(stats: { tools: number; memories: number }): void;
}

export interface StartupOutcome {
  ok: boolean;
  error?: { kind: string; message: string };
}

async function quietly<T>(p: Promise<T>): Promise<T | undefined> {
  try {
    return await p;
  } catch {
    return undefined;
  }
}

export async function runStartup(invoke: Invoke, hooks: StartupHooks): Promise<StartupOutcome> {
  // A status line is only shown: it goes out ahead of the step it names (messages reach the shell in the
  // order they are sent), and the step does not wait for its answer.
  const status = (text: string) => void quietly(invoke("splash_status_update", { text }));
  let outcome: StartupOutcome = { ok: true };
  try {
    status("Checking configuration…");
    hooks.item("tools", "loading");
    const configured = await quietly(invoke("is_llm_configured"));
    hooks.item("tools", configured === true ? "done" : "error");

    status("Restoring memory…");
    hooks.item("memory", "loading");
    const records = await quietly(invoke("get_chat_history"));
    if (Array.isArray(records) && records.length > 0) hooks.history(records);
    hooks.item("memory", "done");
    const mode = await quietly(invoke("get_current_mode"));
    if (typeof mode === "string" && mode !== "") hooks.mode(mode);

    status("Loading model…");
    hooks.item("model", "loading");
    await quietly(invoke("preload_model"));
    hooks.item("model", "done");

    status("Loading tools…");
    hooks.item("ocr", "loading");
    await quietly(invoke("preload_ocr"));
    hooks.item("ocr", "done");

    const [tools, memory] = await Promise.all([
      quietly(invoke("get_tools")),
      quietly(invoke("get_memory_stats")),
    ]);
    hooks.stats({
      tools: Array.isArray(tools) ? tools.length : 0,
      memories: typeof memory?.total_entries === "number" ? memory.total_entries : 0,
    });
  } catch (e) {
    outcome = { ok: false, error: { kind: "init_failed", message: e instanceof Error ? e.message : String(e) } };
  }
  await quietly(invoke("finish_startup"));
  return outcome;
}
