// The main window's start-up: the native side's readiness items, the history and mode it starts with, and
// the work that follows once the conversation can be used and the user first acts (the canvas's module
// fetched, the conversation view warmed).
import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { bridgeInvoke, bridgeListen } from "../bridge";
import { loadMarkdown } from "../components/Markdown";
import { ConversationSample } from "../components/MessageList";
import { restoreHistory } from "../conversation/history";
import type { ConversationStore } from "../conversation/store";
import type { Mode } from "../conversation/types";
import { LanguageContext, type Translate } from "../lib/i18n";
import { onboardingDone, type ProvidersAnswer } from "../lib/onboarding";
import { runStartup, type ItemKey, type ItemState, type StartupOutcome } from "../lib/startup";
import { warmUp, whenIdle, whenUserActs } from "../lib/warmup";
import { OVERLAYS, prefetch } from "../overlays";

const WARM_UP_ROUNDS = 12;

const INITIAL_ITEMS: Record<ItemKey, ItemState> = { memory: "pending", tools: "pending", model: "pending", ocr: "pending" };

export type AppState = "loading" | "error" | "ready";

// A start-up asked of the native side: its readiness items as they change, and how it ended.
export interface StartupRun {
  items(): Record<ItemKey, ItemState>;
  watch(listener: () => void): () => void;
  outcome: Promise<StartupOutcome>;
  // How it ended, once it has.
  settled(): StartupOutcome | null;
  // Whether the user sent the splash away before it ended ("后台下载"): the window is in use from then on.
  skipped(): boolean;
  // Whether a model is configured (null until the answer came).
  configured(): boolean | null;
  // On a first run, the providers the set-up offers, asked with the other steps so that the set-up is the
  // window's first drawing, whole.
  providers(): ProvidersAnswer | null;
}

// Asks the native side for start-up at once. The page's entry begins it before the first render, so its
// round trips to the shell go on while React draws the window instead of after.
export function beginStartup(store: ConversationStore): StartupRun {
  let items = INITIAL_ITEMS;
  let settled: StartupOutcome | null = null;
  let skipped = false;
  let configured: boolean | null = null;
  let providers: ProvidersAnswer | null = null;
  const listeners = new Set<() => void>();
  const changed = () => {
    for (const listener of [...listeners]) listener();
  };
  // Heard from the start: the splash can be sent away before the window has drawn anything.
  const unlisten = bridgeListen("splash:skipped", () => {
    skipped = true;
    changed();
  });
  const outcome = runStartup(bridgeInvoke, {
    item: (key, value) => {
      items = { ...items, [key]: value };
      changed();
    },
    history: (records) => store.set((s) => ({ ...s, messages: restoreHistory(records) })),
    mode: (mode) => {
      if (mode === "leader" || mode === "workflow" || mode === "custom") store.set((s) => ({ ...s, mode: mode as Mode }));
    },
    stats: () => undefined,
    configured: (answer) => {
      configured = answer;
      changed();
      if (answer || onboardingDone()) return;
      return bridgeInvoke("get_supported_providers").then(
        (list) => void (providers = { answer: list }),
        (error: unknown) => void (providers = { error }),
      );
    },
  }).then((ended) => {
    settled = ended;
    void unlisten.then((f) => f());
    changed();
    return ended;
  });
  return {
    items: () => items,
    watch: (listener) => {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    outcome,
    settled: () => settled,
    skipped: () => skipped,
    configured: () => configured,
    providers: () => providers,
  };
}

function failureOf(outcome: StartupOutcome | null): { kind: string; message: string } | null {
  return outcome && !outcome.ok ? (outcome.error ?? { kind: "unknown", message: "" }) : null;
}

function stateOf(run: StartupRun): AppState {
  const settled = run.settled();
  if (settled) return settled.ok ? "ready" : "error";
  return run.skipped() ? "ready" : "loading";
}

// The main window waits hidden behind the splash. The page draws once start-up has ended (its first drawing
// is then the conversation or the error screen), or sooner once the window shows or the user sends the
// splash away (its loading screen then follows the steps): a loading screen drawn in a window that start-up
// ends before it shows is work nobody sees, on the way to the window's first frame.
export function whenToDraw(run: StartupRun, draw: () => void): void {
  let drawn = false;
  const stop = () => {
    unwatch();
    document.removeEventListener("visibilitychange", check);
  };
  const check = () => {
    if (drawn || (stateOf(run) === "loading" && document.visibilityState !== "visible")) return;
    drawn = true;
    stop();
    draw();
  };
  const unwatch = run.watch(check);
  document.addEventListener("visibilitychange", check);
  check();
}

// The window follows the start-up its entry began (`first`), and a new one on each retry. Start-up ends
// (the splash closes and the main window shows) once the window has put in place what start-up ended
// with, so the window shows that, not what it drew before.
export function useStartup(store: ConversationStore, first: StartupRun) {
  const [run, setRun] = useState(first);
  const [appState, setAppState] = useState<AppState>(() => stateOf(first));
  const [initError, setInitError] = useState(() => failureOf(first.settled()));
  const items = useSyncExternalStore(run.watch, run.items);
  const configured = useSyncExternalStore(run.watch, run.configured);

  // The run's end (or the splash sent away before it) moves the window on; the user's own moves after the
  // end (the error screen's way to the settings) stand.
  useEffect(() => {
    let ended = false;
    const follow = () => {
      const settled = run.settled();
      if (settled && !ended) {
        ended = true;
        setInitError(failureOf(settled));
        setAppState(settled.ok ? "ready" : "error");
      } else if (!settled && run.skipped()) {
        setAppState((s) => (s === "loading" ? "ready" : s));
      }
    };
    follow();
    return run.watch(follow);
  }, [run]);

  const ended = useRef<StartupRun | null>(null);
  useLayoutEffect(() => {
    if (appState === "loading" || ended.current === run) return;
    ended.current = run;
    void bridgeInvoke("finish_startup").catch(() => undefined);
    // The window's first layout (some 40 ms here, nearly all of it work done once: its fonts and text
    // shaping; a second layout takes 1 ms) runs now, while the shell maps the window, rather than once the
    // shown window asks for its first frame.
    void document.documentElement.getBoundingClientRect();
  }, [appState, run]);

  const startup = useCallback(async () => {
    const next = beginStartup(store);
    setAppState("loading");
    setRun(next);
    await next.outcome;
  }, [store]);

  return { appState, setAppState, initError, items, configured, providers: run.providers, startup };
}

// Once the conversation can be used and the user first acts on the page (see whenUserActs): the canvas,
// the heaviest page, has its module fetched once the page is idle; the conversation's view is laid out
// once out of sight and its code run again a few times outside the page, until the script engine has
// compiled it (see warmUp). Before that the window holds neither: some 10 MiB of compiled code and
// script heap a window nobody has used yet does not need. The rounds stop once a run begins (`running`):
// its own answer then builds the view for real, and rounds left for after it would only keep the page's
// thread and the compiler busy in the seconds after the answer, when the window should be at rest.
export function useReadyWork(appState: AppState, t: Translate, running: boolean) {
  const [acted, setActed] = useState(false);
  useEffect(() => {
    if (appState !== "ready" || acted) return;
    return whenUserActs(() => setActed(true));
  }, [appState, acted]);

  useEffect(() => {
    if (!acted || !OVERLAYS.canvas.load) return;
    return whenIdle(() => prefetch("canvas"));
  }, [acted]);

  const warmed = useRef(false);
  useEffect(() => {
    if (running) warmed.current = true;
  }, [running]);
  useEffect(() => {
    if (!acted || warmed.current || running) return;
    warmed.current = true;
    const sample = (
      <LanguageContext.Provider value={t}>
        <ConversationSample />
      </LanguageContext.Provider>
    );
    let left = WARM_UP_ROUNDS;
    let live = true;
    let cancel = () => {};
    const round = () => {
      warmUp(sample, "message-list", left === WARM_UP_ROUNDS ? "layout" : "script");
      if (--left > 0) cancel = whenIdle(round);
    };
    // Start-up is over: the Markdown renderer loads now, and the rounds warm it once it is there.
    void loadMarkdown().then(() => {
      if (live) cancel = whenIdle(round);
    });
    return () => {
      live = false;
      cancel();
    };
  }, [acted, t, running]);
}
