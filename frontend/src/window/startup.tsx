// The main window's start-up: the native side's readiness items, the history and mode it starts with, and
// the work that follows once the conversation can be used and the user first acts (the canvas's module
// fetched, the conversation view warmed).
import { useCallback, useEffect, useRef, useState } from "react";
import { bridgeInvoke, bridgeListen } from "../bridge";
import { loadMarkdown } from "../components/Markdown";
import { ConversationSample } from "../components/MessageList";
import { restoreHistory } from "../conversation/history";
import type { ConversationStore } from "../conversation/store";
import type { Mode } from "../conversation/types";
import { LanguageContext, type Translate } from "../lib/i18n";
import { runStartup, type ItemKey, type ItemState } from "../lib/startup";
import { warmUp, whenIdle, whenUserActs } from "../lib/warmup";
import { OVERLAYS, prefetch } from "../overlays";

const WARM_UP_ROUNDS = 12;

const INITIAL_ITEMS: Record<ItemKey, ItemState> = { memory: "pending", tools: "pending", model: "pending", ocr: "pending" };

export type AppState = "loading" | "error" | "ready";

export function useStartup(store: ConversationStore) {
  const [appState, setAppState] = useState<AppState>("loading");
  const [initError, setInitError] = useState<{ kind: string; message: string } | null>(null);
  const [items, setItems] = useState(INITIAL_ITEMS);

  useEffect(() => {
    const skipped = bridgeListen("splash:skipped", () => setAppState("ready"));
    return () => void skipped.then((f) => f());
  }, []);

  const startup = useCallback(async () => {
    setAppState("loading");
    setItems(INITIAL_ITEMS);
    const outcome = await runStartup(bridgeInvoke, {
      item: (key, value) => setItems((old) => ({ ...old, [key]: value })),
      history: (records) => store.set((s) => ({ ...s, messages: restoreHistory(records) })),
      mode: (mode) => {
        if (mode === "leader" || mode === "workflow" || mode === "custom") store.set((s) => ({ ...s, mode: mode as Mode }));
      },
      stats: () => undefined,
    });
    if (outcome.ok) setAppState("ready");
    else {
      setInitError(outcome.error ?? { kind: "unknown", message: "" });
      setAppState("error");
    }
  }, [store]);

  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void startup();
  }, [startup]);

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
