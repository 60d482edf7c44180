// A beat the page's periodic work keeps time by, so an idle page wakes for one timer only: the stage poll
// beats after each of its answers, and work that wants a slower pace (the session rail's shelf refresh)
// runs on the first beat once its own interval has passed.
export interface Beat {
  /** Calls `listener` on every beat from now on; answers the unsubscribe. */
  subscribe(listener: () => void): () => void;
  beat(): void;
}

export function createBeat(): Beat {
  const listeners = new Set<() => void>();
  return {
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    beat() {
      for (const listener of [...listeners]) listener();
    },
  };
}
