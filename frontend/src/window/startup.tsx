// The main window's start-up: the native side's readiness items, the history and mode it starts with, and
// the work that follows once the conversation can be used and the user first acts (the canvas's module
// fetched, the conversation view warmed).
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { bridgeInvoke, bridgeListen } from "../bridge";
import { loadMarkdown } from "../components/Markdown";
import { ConversationSample } from "../components/MessageList";
import { restoreHistory } from "../conversation/history";
import type { ConversationStore } from "../conversation/store";
import type { Mode } from "../conversation/types";
import { LanguageContext, type Translate } from "../lib/i18n";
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
}

// Asks the native side for start-up at once. The page's entry begins it before the first render, so its
// round trips to the shell go on while React draws the window instead of after.
export function beginStartup(store: ConversationStore): StartupRun {
  let items = INITIAL_ITEMS;
  const listeners = new Set<() => void>();
  const outcome = runStartup(bridgeInvoke, {
    item: (key, value) => {
      items = { ...items, [key]: value };
      for (const listener of [...listeners]) listener();
    },
    history: (records) => store.set((s) => ({ ...s, messages: restoreHistory(records) })),
    mode: (mode) => {
      if (mode === "leader" || mode === "workflow" || mode === "custom") store.set((s) => ({ ...s, mode: mode as Mode }));
    },
    stats: () => undefined,
  });
  return {
    items: () => items,
    watch: (listener) => {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    outcome,
  };
}

// The window follows the start-up its entry began (`first`), and a new one on each retry.
export function useStartup(store: ConversationStore, first: StartupRun) {
  const [appState, setAppState] = useState<AppState>("loading");
  const [initError, setInitError] = useState<{ kind: string; message: string } | null>(null);
  const [run, setRun] = useState(first);
  const items = useSyncExternalStore(run.watch, run.items);

  useEffect(() => {
    const skipped = bridgeListen("splash:skipped", () => setAppState("ready"));
    return () => void skipped.then((f) => f());
  }, []);

  useEffect(() => {
    let live = true;
    void run.outcome.then((outcome) => {
      if (!live) return;
      if (outcome.ok) setAppState("ready");
      else {
        setInitError(outcome.error ?? { kind: "unknown", message: "" });
        setAppState("error");
      }
    });
    return () => {
      live = false;
    };
  }, [run]);

  const startup = useCallback(async () => {
    const next = beginStartup(store);
    setAppState("loading");
    setRun(next);
    await next.outcome;
  }, [store]);

  return { appState, setAppState, initError, items, startup };
}

// Once the conversation can be used and the user first acts on the page (see whenUserActs): the canvas,
// the heaviest page, has its module fetched once the page is idle; the conversation's view is laid out
// once out of sight and its code run again a few times outside the page, until the script engine has
// compiled it (see warmUp). Before that the window holds neither: some 10 MiB of compiled code and
// script heap a window nobody has used yet does not need.
export function useReadyWork(appState: AppState, t: Translate) {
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
    if (!acted || warmed.current) return;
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
  }, [acted, t]);
}
