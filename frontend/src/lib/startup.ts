// The main page's start-up: it reports each step on the splash, loads the conversation and warms the
// models while its window is still hidden, and tells how it went once every step has answered, whatever
// failed on the way (the window then ends start-up, see window/startup).
import type { Invoke } from "../conversation/controller";

export type ItemKey = "memory" | "tools" | "model" | "ocr";
export type ItemState = "pending" | "loading" | "done" | "error";

export interface StartupHooks {
  item(key: ItemKey, state: ItemState): void;
  history(records: unknown): void;
  mode(mode: string): void;
  // Whether a model is configured (false when the question failed too); start-up waits for what it returns.
  configured?(configured: boolean): Promise<unknown> | void;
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
  // The steps need nothing of one another: all are asked at once, in the order the splash names them,
  // each reports when its own answer comes, and start-up ends once all have answered. Asked one after
  // another, every step waited a round trip to the shell for the one before it.
  const steps: Array<Promise<unknown>> = [];
  let outcome: StartupOutcome = { ok: true };
  try {
    status("Checking configuration…");
    hooks.item("tools", "loading");
    steps.push(
      quietly(invoke("is_llm_configured")).then((configured) => {
        hooks.item("tools", configured === true ? "done" : "error");
        return hooks.configured?.(configured === true);
      }),
    );

    status("Restoring memory…");
    hooks.item("memory", "loading");
    steps.push(
      quietly(invoke("get_chat_history")).then((records) => {
        if (Array.isArray(records) && records.length > 0) hooks.history(records);
        hooks.item("memory", "done");
      }),
    );
    steps.push(
      quietly(invoke("get_current_mode")).then((mode) => {
        if (typeof mode === "string" && mode !== "") hooks.mode(mode);
      }),
    );

    status("Loading model…");
    hooks.item("model", "loading");
    steps.push(quietly(invoke("preload_model")).then(() => hooks.item("model", "done")));

    status("Loading tools…");
    hooks.item("ocr", "loading");
    steps.push(quietly(invoke("preload_ocr")).then(() => hooks.item("ocr", "done")));

    steps.push(
      Promise.all([quietly(invoke("get_tools")), quietly(invoke("get_memory_stats"))]).then(([tools, memory]) =>
        hooks.stats({
          tools: Array.isArray(tools) ? tools.length : 0,
          memories: typeof memory?.total_entries === "number" ? memory.total_entries : 0,
        }),
      ),
    );
  } catch (e) {
    outcome = failed(e);
  }
  // Every step has answered (or failed) before start-up ends; the first that failed names the outcome.
  for (const settled of await Promise.allSettled(steps)) {
    if (settled.status === "rejected" && outcome.ok) outcome = failed(settled.reason);
  }
  return outcome;
}

function failed(e: unknown): StartupOutcome {
  return { ok: false, error: { kind: "init_failed", message: e instanceof Error ? e.message : String(e) } };
}
