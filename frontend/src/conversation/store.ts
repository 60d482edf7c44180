// The conversation model shared by the main window's components. Changes go through `update`, which
// computes the next state from the current one synchronously and then carries out the effects, so a
// change is applied once even where React would call an updater twice.
import { useSyncExternalStore } from "react";
import { applyAgentEvent, initialState, type Step } from "./reducer";
import type { ConversationState, Effect } from "./types";

export type EffectRunner = (effect: Effect) => void;

export class ConversationStore {
  private state: ConversationState = initialState();
  private readonly listeners = new Set<() => void>();
  private runner: EffectRunner = () => {};

  get = (): ConversationState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  setEffectRunner(runner: EffectRunner): void {
    this.runner = runner;
  }

  set(change: (s: ConversationState) => ConversationState): void {
    this.step((s) => [change(s), []]);
  }

  step(change: (s: ConversationState) => Step): void {
    const [next, effects] = change(this.state);
    if (next !== this.state) {
      this.state = next;
      for (const l of this.listeners) l();
    }
    for (const e of effects) this.runner(e);
  }

  agentEvent(payload: unknown): void {
    this.step((s) => applyAgentEvent(s, payload, Date.now()));
  }
}

export function useConversation<T>(store: ConversationStore, select: (s: ConversationState) => T): T {
  return useSyncExternalStore(store.subscribe, () => select(store.get()));
}
