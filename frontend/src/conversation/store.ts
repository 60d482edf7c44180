// The conversation model shared by the main window's components. Changes go through `update`, which
// computes the next state from the current one synchronously and then carries out the effects, so a
// change is applied once even where React would call an updater twice.
import { useSyncExternalStore } from "react";
import { applyAgentEvent, applyExecutionState, initialState, settleStage, type Step } from "./reducer";
import type { ConversationState, Effect } from "./types";

export type EffectRunner = (effect: Effect) => void;

// When the view hears of changes. The window's pacer; tests and other pages leave it out, and the view then
// hears of every change at once.
export interface ViewPacer {
  // Runs `task` once the page has drawn its next frame (after a bound where the page draws none).
  afterFrame(task: () => void): void;
  // Runs `task` in a task of its own, after the tasks already waiting.
  soon(task: () => void): void;
}

// How a change came: set by the page itself, an agent event, or an agent event carrying streamed text.
type Change = "set" | "event" | "text";

// A run's events come as a stream of small scripts, each a task of its own, and each change the view hears
// of renders the page again. So the view hears of agent events once the tasks already waiting have run (one
// render for what came together), of streamed text at once, and of what follows text only after the frame
// that shows it: a fast model sends many pieces between two frames, and a reply's last piece comes with
// its usage, figures and completion, none of which may keep the reader from the words. The state itself
// takes every change as it comes, so whoever reads it sees the latest.
function streamsText(payload: unknown): boolean {
  const event = (payload as { event?: { type?: unknown; text?: unknown } } | null)?.event;
  return event?.type === "llm_text_delta" && typeof event.text === "string" && event.text !== "";
}

export class ConversationStore {
  private state: ConversationState = initialState();
  private readonly listeners = new Set<() => void>();
  private runner: EffectRunner = () => {};
  private pacer: ViewPacer | null = null;
  // What the view waits for, whether a change waits to be told (and brought text), and the effects that
  // wait with it while the view waits for a frame (a notice or a cue belongs to what the view shows).
  private waiting: "none" | "soon" | "frame" = "none";
  private changed = false;
  private changedText = false;
  private heldEffects: Effect[] = [];

  get = (): ConversationState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  setEffectRunner(runner: EffectRunner): void {
    this.runner = runner;
  }

  setPacer(pacer: ViewPacer | null): void {
    this.pacer = pacer;
  }

  set(change: (s: ConversationState) => ConversationState): void {
    this.step((s) => [change(s), []]);
  }

  step(change: (s: ConversationState) => Step, how: Change = "set"): void {
    const [changed, effects] = change(this.state);
    const next = settleStage(changed);
    if (next !== this.state) {
      this.state = next;
      this.changes(how);
    }
    if (this.waiting === "frame") this.heldEffects.push(...effects);
    else for (const e of effects) this.runner(e);
  }

  /** The native side's word on its run's stage: an answer of `get_execution_state` or an announcement. */
  nativeStage(answer: unknown): void {
    this.set((s) => applyExecutionState(s, answer));
  }

  agentEvent(payload: unknown): void {
    this.step((s) => applyAgentEvent(s, payload, Date.now()), streamsText(payload) ? "text" : "event");
  }

  private changes(how: Change): void {
    const pacer = this.pacer;
    if (pacer === null) {
      this.tell();
      return;
    }
    if (this.waiting === "frame") {
      this.changed = true;
      this.changedText ||= how === "text";
      return;
    }
    if (how === "event") {
      this.changed = true;
      if (this.waiting === "none") {
        this.waiting = "soon";
        pacer.soon(() => this.release("soon"));
      }
      return;
    }
    this.tell();
    if (how === "text") {
      this.waiting = "frame";
      pacer.afterFrame(() => this.release("frame"));
    } else {
      this.waiting = "none";
    }
  }

  private tell(): void {
    this.changed = false;
    this.changedText = false;
    for (const l of this.listeners) l();
  }

  private release(awaited: "soon" | "frame"): void {
    if (this.waiting !== awaited) return;  // already told, or now waiting for a frame
    this.waiting = "none";
    const effects = this.heldEffects;
    this.heldEffects = [];
    if (this.changed) this.changes(this.changedText ? "text" : "set");
    for (const e of effects) this.runner(e);
  }
}

export function useConversation<T>(store: ConversationStore, select: (s: ConversationState) => T): T {
  return useSyncExternalStore(store.subscribe, () => select(store.get()));
}
