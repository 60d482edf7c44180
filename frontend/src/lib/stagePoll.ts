// The stage poll: the page asks the native side for the run's stage at a pace while a run is on, and not at
// all while nothing runs. A run can start anywhere (this window, a phone, a schedule, a hand-off), so the
// native side announces every change of the stage and the announcement asks at once; the answer stays the
// authority. The next question waits for the answer to the last: an announcement during a question asks once
// more after it.
export interface StagePoll {
  /** Asks now, or once the question under way is answered. */
  ask(): void;
  /** Takes up the pace again after the stage changed other than by an answer (an event). */
  repace(): void;
  stop(): void;
}

export interface StagePollTimers {
  setTimeout(fn: () => void, ms: number): number;
  clearTimeout(id: number): void;
}

const windowTimers: StagePollTimers = {
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (id) => window.clearTimeout(id),
};

/**
 * `question` asks and takes in the answer; `pace` answers the wait before the next question, read after each
 * answer, or null when none follows until an announcement.
 */
export function startStagePoll(question: () => Promise<void>, pace: () => number | null, timers = windowTimers): StagePoll {
  let live = true;
  let asking = false;
  let again = false;
  let timer: number | undefined;
  let timerPace: number | null = null;

  const cancelTimer = () => {
    if (timer !== undefined) timers.clearTimeout(timer);
    timer = undefined;
    timerPace = null;
  };
  const schedule = () => {
    const wait = pace();
    if (timer !== undefined && wait === timerPace) return;
    cancelTimer();
    if (wait === null) return;
    timerPace = wait;
    timer = timers.setTimeout(() => {
      timer = undefined;
      timerPace = null;
      void run();
    }, wait);
  };
  const run = async () => {
    cancelTimer();
    asking = true;
    try {
      await question();
    } catch {
      // a failed question keeps the stage it had; the pace decides as before
    }
    asking = false;
    if (!live) return;
    if (again) {
      again = false;
      void run();
      return;
    }
    schedule();
  };

  return {
    ask() {
      if (!live) return;
      if (asking) again = true;
      else void run();
    },
    repace() {
      if (live && !asking) schedule();
    },
    stop() {
      live = false;
      cancelTimer();
    },
  };
}
