// A run that goes quiet: while the native side processes a message the page hears its events one after
// another; when none has come for a while the log says so, first as a warning, then as a stall.
import type { ConversationStore } from "./store";

export const SILENCE_CHECK_MS = 5000;
export const QUIET_MS = 8000;
export const STALL_MS = 30_000;

export type Silence = "quiet" | "stall";

/** Watches the store while a run is processing and tells `warn` once of each stage of a silence (a new
 * event starts the count again). Answers the function that stops watching. */
export function watchEventSilence(
  store: ConversationStore,
  warn: (level: Silence, silentMs: number) => void,
  clock: () => number = Date.now,
): () => void {
  // When processing was first seen (the silence counts from there until the first event), the event the
  // warnings so far were about, and the last stage told.
  let since: number | null = null;
  let about: number | null = null;
  let told: Silence | null = null;
  // The check ticks only while a run is processing: an idle window keeps no timer.
  let timer: ReturnType<typeof setInterval> | undefined;
  const follow = () => {
    if (store.get().stage !== "running") {
      since = null;
      told = null;
      if (timer !== undefined) clearInterval(timer);
      timer = undefined;
      return;
    }
    since ??= clock();
    timer ??= setInterval(check, SILENCE_CHECK_MS);
  };
  const check = () => {
    follow();
    const s = store.get();
    if (since === null) {
      told = null;
      return;
    }
    const heard = s.lastEventAt !== null && s.lastEventAt > since ? s.lastEventAt : since;
    if (heard !== about) {
      about = heard;
      told = null;
    }
    const silent = clock() - heard;
    const level: Silence | null = silent >= STALL_MS ? "stall" : silent >= QUIET_MS ? "quiet" : null;
    if (level === null || level === told || (told === "stall" && level === "quiet")) return;
    told = level;
    warn(level, silent);
  };
  follow();
  const unsubscribe = store.subscribe(follow);
  return () => {
    if (timer !== undefined) clearInterval(timer);
    unsubscribe();
  };
}

export function logSilence(level: Silence, silentMs: number): void {
  const seconds = Math.round(silentMs / 1000);
  if (level === "stall") console.warn(`[Events] stall: no agent event for ${seconds} s while processing`);
  else console.warn(`[Events] no agent event for ${seconds} s while processing`);
}
