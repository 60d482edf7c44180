import { Minus, Square, X, Bot, LayoutDashboard, Palette } from "lucide-react";
import { StrictMode, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { createRoot } from "react-dom/client";
import { bridgeInvoke, bridgeListen, setNotBuiltNotice } from "./bridge";
import { Composer } from "./components/Composer";
import { ContextMenu } from "./components/ContextMenu";
import { CommandPalette, type PaletteAction } from "./components/CommandPalette";
import { OVERLAYS, OverlayView, isBuilt, prefetch } from "./overlays";
import type { OverlayArg, OverlayId } from "./overlayTypes";
import { AnnotationsDialog } from "./components/AnnotationsDialog";
import { ApprovalDialog, SecurityDialog, UserInputDialog } from "./components/Dialogs";
import { ModelDialog } from "./components/ModelSelector";
import { Onboarding } from "./components/Onboarding";
import { PlannerModal } from "./components/PlannerModal";
import { RatingDialog, type RatingTarget } from "./components/RatingDialog";
import { RefinePendingButton, RefineSuggestion } from "./components/RefineDialog";
import { TenetsDialog } from "./components/TenetsDialog";
import { loadMarkdown } from "./components/Markdown";
import { ConversationSample, MessageList } from "./components/MessageList";
import { SessionRail } from "./components/SessionRail";
import { WorkflowHost } from "./pages/workflow/WorkflowHost";
import { ErrorBoundary, ErrorScreen, StartupScreen } from "./components/Screens";
import { ThinkingIndicator } from "./components/ThinkingIndicator";
import { ToastView, useToasts, type Level } from "./components/Toasts";
import { ToolDock } from "./components/ToolDock";
import { ConversationController } from "./conversation/controller";
import { restoreHistory } from "./conversation/history";
import { ConversationStore, useConversation } from "./conversation/store";
import { REFINE_STALL_MS } from "./conversation/refine";
import type { Effect, Message, Mode } from "./conversation/types";
import { ONBOARDING_KEY } from "./lib/onboarding";
import { readSetting } from "./lib/storage";
import { toolSteps } from "./lib/rating";
import { OPEN_PREVIEW_EVENT, isWebAddress, openExternal } from "./lib/links";
import { LanguageContext, SetLanguageContext, setPageLanguage, storedLanguage, translate, useT, type Language } from "./lib/i18n";
import { playCue, primeAudio } from "./lib/sound";
import { runStartup, type ItemKey, type ItemState } from "./lib/startup";
import { warmUp, whenIdle } from "./lib/warmup";
import { windowPacer } from "./lib/frames";
import { installPdfRenderer } from "./lib/pdfRender";
import { themeStore } from "./lib/themes";
import { SkinLayer } from "./components/SkinLayer";
import { PluginRestoreFab } from "./components/PluginRestoreFab";
import "./main.css";

// The slash commands that open a page.
const SLASH_OVERLAYS: Record<string, OverlayId> = {
  "/themes": "appearance",
  "/security": "security",
  "/browser": "browser",
  "/memories": "memories",
  "/soul": "soul",
  "/help": "help",
  "/snake": "snake",
};

const REFINE_CHECK_MS = 5000;
// The script engine compiles a function only once it has run a good many times: a single pass leaves the
// Markdown parser and the row rendering interpreted, several passes (one per idle moment) do not.
const WARM_UP_ROUNDS = 12;

function onboardingDone(): boolean {
  return readSetting(ONBOARDING_KEY) === "true";
}

// The stored theme, before the first render; without one, the system's light or dark preference.
function bootTheme(): void {
  const light = window.matchMedia?.("(prefers-color-scheme: light)").matches;
  themeStore().load(light ? "light" : "dark");
}

// Every link of the page leaves through the gate, whoever rendered it.
function gateLinks(): void {
  document.addEventListener(
    "click",
    (e) => {
      const a = (e.target as Element | null)?.closest?.("a");
      if (!a) return;
      const href = a.getAttribute("href");
      // A file the page itself made (a theme export) is saved, not opened.
      if (a.hasAttribute("download") && href?.startsWith("blob:")) return;
      e.preventDefault();
      if (isWebAddress(href)) void openExternal(href);
    },
    true,
  );
}

function TitleBar({ working, onVersion }: { working: boolean; onVersion: () => void }) {
  const t = useT();
  const [version, setVersion] = useState("");
  const [menu, setMenu] = useState(false);
  useEffect(() => {
    bridgeInvoke("get_app_version")
      .then((info) => setVersion(typeof info?.version === "string" ? info.version : ""))
      .catch(() => undefined);
  }, []);
  return (
    <header
      className="titlebar"
      onMouseDown={(e) => {
        // The window has no system title bar: dragging the page's own moves it.
        if (e.button === 0 && !(e.target as HTMLElement).closest("button")) void bridgeInvoke("window_start_dragging");
      }}
      onDoubleClick={(e) => {
        if (!(e.target as HTMLElement).closest("button")) void bridgeInvoke("window_toggle_maximize");
      }}
    >
      <Bot size={16} className={working ? "agent-working" : "agent-idle"} data-testid="agent-state" />
      <button className="title" data-testid="product-menu" onClick={() => setMenu((m) => !m)}>
        Velkor
      </button>
      {menu && (
        <div className="product-menu" role="menu" onMouseLeave={() => setMenu(false)}>
          <button
            role="menuitem"
            data-testid="menu-version"
            onClick={() => {
              setMenu(false);
              onVersion();
            }}
          >
            {t("app.versionCheck")}
          </button>
        </div>
      )}
      <span className="version" id="app-version">
        {version}
      </span>
      <div className="buttons">
        <button title={t("titleBar.minimize")} onClick={() => void bridgeInvoke("window_minimize")}>
          <Minus size={14} />
        </button>
        <button title={t("titleBar.maximize")} onClick={() => void bridgeInvoke("window_toggle_maximize")}>
          <Square size={12} />
        </button>
        <button title={t("titleBar.close")} onClick={() => void bridgeInvoke("window_close")}>
          <X size={14} />
        </button>
      </div>
    </header>
  );
}

const INITIAL_ITEMS: Record<ItemKey, ItemState> = { memory: "pending", tools: "pending", model: "pending", ocr: "pending" };

function App({ store }: { store: ConversationStore }) {
  const [language, setLanguage] = useState<Language>(() => storedLanguage() ?? "zh");
  useEffect(() => {
    if (storedLanguage()) return;
    bridgeInvoke("get_language")
      .then((l) => (l === "en" || l === "zh") && setLanguage(l))
      .catch(() => undefined);
  }, []);
  // The texts made outside React (the conversation's notices and messages) follow the same choice; set
  // while rendering, so nothing this render starts reads the previous language.
  setPageLanguage(language);
  const t = useCallback((key: string, ...args: Array<string | number>) => translate(language, key, ...args), [language]);
  const [appState, setAppState] = useState<"loading" | "error" | "ready">("loading");
  const [initError, setInitError] = useState<{ kind: string; message: string } | null>(null);
  const [items, setItems] = useState(INITIAL_ITEMS);
  const { current: toast, push, dismiss, drop } = useToasts();
  const focused = useRef(document.hasFocus());
  const state = useConversation(store, (s) => s);
  const [modelRefresh, setModelRefresh] = useState(0);
  // The open overlays in the order they were opened; each opens and closes on its own.
  const [overlays, setOverlays] = useState<Array<{ id: OverlayId; arg?: OverlayArg }>>([]);
  const settingsOpen = overlays.some((o) => o.id === "settings");
  // The plugin app host stays mounted while minimised, so the plugin keeps running.
  const [pluginMinimized, setPluginMinimized] = useState(false);
  const pluginOpen = overlays.find((o) => o.id === "pluginApp");

  // With the window behind others a notice goes to the HUD, where it is seen.
  const notify = useCallback(
    (text: string, level: Level) => {
      // Focus inside a page's frame (a plugin app) blurs this window's document but leaves the window in front.
      if (!focused.current && !document.hasFocus()) {
        void bridgeInvoke("hud_update", { text, phase: level }).catch(() => push(text, level));
        return;
      }
      push(text, level);
    },
    [push],
  );
  const controller = useMemo(() => new ConversationController(store, bridgeInvoke, notify), [store, notify]);
  // A new run makes the last one's completion notice stale: it would stand over the new run's first steps.
  useEffect(() => {
    if (state.runCounter > 0) drop("success");
  }, [state.runCounter, drop]);
  // A call to a command that is declared but not built yet tells the user so.
  useEffect(() => setNotBuiltNotice(() => notify(translate(language, "notice.notBuilt"), "info")), [notify, language]);

  useEffect(() => {
    store.setEffectRunner((effect: Effect) => {
      switch (effect.kind) {
        case "notice":
          notify(effect.text, effect.level);
          break;
        case "cue":
          playCue(effect.name);
          break;
        case "focus-main":
          window.focus();
          break;
        case "reload-page":
          window.setTimeout(() => window.location.reload(), 1200);
          break;
        case "reload-history":
          void controller.reloadFromBackend();
          break;
        case "open-tenet-approval":
          void (async () => {
            try {
              const [details, tenets] = await Promise.all([
                bridgeInvoke("get_pending_details", { actionId: effect.actionId }),
                bridgeInvoke("get_tenets"),
              ]);
              store.set((s) => ({
                ...s,
                approval: {
                  kind: details?.kind === "desktop_action" ? "desktop_action" : "tenet",
                  title: details?.title ?? "",
                  content: details?.content ?? "",
                  actionId: effect.actionId,
                  tenetCount: typeof tenets?.count === "number" ? tenets.count : 0,
                },
              }));
            } catch (e) {
              console.warn("[Approval] details of the proposal unavailable:", e);
            }
          })();
          break;
        case "seq-gap":
          console.warn(`[Events] sequence gap: expected ${effect.expected}, got ${effect.got}`);
          break;
        case "execute-refine":
          void controller.executeRefine();
          break;
        case "set-refine-threshold":
          void controller.setRefineThreshold(effect.value, false);
          break;
        case "phase-reset":
          // The recording phase of an ended run goes; a run that started meanwhile keeps its phase.
          window.setTimeout(
            () => store.set((s) => (!s.executionActive && s.phase === "recording" ? { ...s, phase: "" } : s)),
            effect.after,
          );
          break;
        case "mood-reset":
          // Only the refine's own mood fades; a run that started meanwhile keeps its mood.
          window.setTimeout(
            () => store.set((s) => (!s.executionActive && (s.mood === "success" || s.mood === "error") ? { ...s, mood: "idle" } : s)),
            effect.after,
          );
          break;
      }
    });
  }, [store, notify, controller]);

  useEffect(() => {
    const onFocus = () => (focused.current = true);
    const onBlur = () => (focused.current = false);
    const prime = () => primeAudio();
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", onBlur);
    window.addEventListener("pointerdown", prime, { once: true });
    window.addEventListener("keydown", prime, { once: true });
    const stops = [
      bridgeListen("velkor-event", (payload) => store.agentEvent(payload)),
      bridgeListen("mobile-security-resolved", (p) =>
        store.set((s) => (s.security?.actionId === p?.action_id ? { ...s, security: null } : s)),
      ),
      bridgeListen("mobile-user-input-resolved", (p) =>
        store.set((s) => (s.userInput?.actionId === p?.action_id ? { ...s, userInput: null } : s)),
      ),
      bridgeListen("splash:skipped", () => setAppState("ready")),
      bridgeListen("model-metadata-updated", () => setModelRefresh((n) => n + 1)),
    ];
    return () => {
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
      for (const stop of stops) void stop.then((f) => f());
    };
  }, [store]);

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

  // The native side announces every change of its run's stage, wherever the run started (this window, a
  // phone, a schedule, a hand-off), and the page follows the announcements: nothing asks while a run is on
  // or while nothing runs. The page reads the stage once, when the announcements are heard, so no change
  // falls between; a reconnected window reloads the page and reads it again.
  useEffect(() => {
    const heard = bridgeListen("execution-stage", (payload) => store.nativeStage(payload));
    void heard.then(() => controller.readStage());
    return () => void heard.then((f) => f());
  }, [controller, store]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const ctrl = e.ctrlKey || e.metaKey;
      if (!ctrl || e.shiftKey || settingsOpen) return;
      const k = e.key.toLowerCase();
      if (k === "l") {
        e.preventDefault();
        document.querySelector<HTMLTextAreaElement>("[data-testid=composer-input]")?.focus();
      } else if (k === "n") {
        e.preventDefault();
        void controller.newChat(null);
      } else if (k === "o") {
        e.preventDefault();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [controller, settingsOpen]);

  const cue = useCallback((name: string) => playCue(name), []);
  const [rating, setRating] = useState<RatingTarget | null>(null);
  const [smallDialog, setSmallDialog] = useState<"tenets" | "annotations" | null>(null);
  const [modelDialog, setModelDialog] = useState(false);
  const [refineHidden, setRefineHidden] = useState(false);
  const [onboarding, setOnboarding] = useState(false);

  const [palette, setPalette] = useState(false);
  const openOverlay = useCallback(
    (id: OverlayId, arg?: OverlayArg) => {
      if (!isBuilt(id)) {
        notify(translate(language, "slash.notInBuild"), "info");
        return;
      }
      if (id === "pluginApp") setPluginMinimized(false);
      setOverlays((open) => [...open.filter((o) => o.id !== id), arg ? { id, arg } : { id }]);
    },
    [notify, language],
  );
  const closeOverlay = useCallback((id: OverlayId) => {
    if (id === "pluginApp") setPluginMinimized(false);
    setOverlays((open) => open.filter((o) => o.id !== id));
  }, []);
  const runPalette = useCallback(
    (action: PaletteAction) => {
      if ("overlay" in action) {
        if (action.overlay === "models" && !isBuilt("models")) setModelDialog(true);
        else openOverlay(action.overlay);
      } else void controller.forceReset();
    },
    [openOverlay, controller],
  );

  // Ctrl+K opens the palette (the workflows page in workflow mode), also while the settings centre is open.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.shiftKey || e.key.toLowerCase() !== "k") return;
      e.preventDefault();
      if (state.mode === "workflow") openOverlay("workflows");
      else setPalette((p) => !p);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [state.mode, openOverlay]);

  // Escape closes the newest framed page (the palette and dialogs handle their own).
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || palette || e.defaultPrevented) return;
      const top = [...overlays].reverse().find((o) => OVERLAYS[o.id].frame !== "panel" && OVERLAYS[o.id].frame !== "full");
      if (!top) return;
      e.preventDefault();
      closeOverlay(top.id);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [overlays, palette, closeOverlay]);

  // Pages ask for the models page by a page-internal event.
  useEffect(() => {
    const onNav = (e: Event) => {
      const view = (e as CustomEvent<{ view?: string }>).detail?.view;
      if (isBuilt("models")) openOverlay("models", view === "dravik" ? { view } : undefined);
      else setModelDialog(true);
    };
    window.addEventListener("velkor-nav-models", onNav);
    return () => window.removeEventListener("velkor-nav-models", onNav);
  }, [openOverlay]);

  // A file path clicked in the conversation opens the file preview, which may send annotations back.
  useEffect(() => {
    const onPreview = (e: Event) => {
      const path = (e as CustomEvent<{ path?: unknown }>).detail?.path;
      if (typeof path === "string" && path !== "") openOverlay("preview", { path, view: "chat" });
    };
    window.addEventListener(OPEN_PREVIEW_EVENT, onPreview);
    return () => window.removeEventListener(OPEN_PREVIEW_EVENT, onPreview);
  }, [openOverlay]);

  // Activating a custom agent on its page switches the chat to the custom mode.
  useEffect(() => {
    const onActivated = () => {
      store.set((s) => ({ ...s, mode: "custom" as Mode }));
      bridgeInvoke("set_mode", { mode: "custom" }).catch((e: unknown) => notify(e instanceof Error ? e.message : String(e), "error"));
    };
    window.addEventListener("velkor:custom-agent-activated", onActivated);
    return () => window.removeEventListener("velkor:custom-agent-activated", onActivated);
  }, [store, notify]);

  // A page that puts text into the chat input may name the mode it is meant for (the canvas's intent form:
  // workflow mode); the conversation switches to it.
  useEffect(() => {
    const onAppend = (e: Event) => {
      const mode = (e as CustomEvent<{ mode?: unknown }>).detail?.mode;
      if (mode !== "leader" && mode !== "workflow" && mode !== "custom") return;
      store.set((s) => ({ ...s, mode }));
      void bridgeInvoke("set_mode", { mode }).catch(() => undefined);
    };
    window.addEventListener("velkor:append-to-chat", onAppend);
    return () => window.removeEventListener("velkor:append-to-chat", onAppend);
  }, [store]);

  // The canvas is the heaviest page: its module is fetched once the page is idle.
  useEffect(() => {
    if (appState !== "ready" || !OVERLAYS.canvas.load) return;
    return whenIdle(() => prefetch("canvas"));
  }, [appState]);

  // The first-run set-up shows until a model is configured (or the user skips it for now).
  useEffect(() => {
    if (appState !== "ready" || onboardingDone()) return;
    let live = true;
    bridgeInvoke("is_llm_configured")
      .then((configured) => live && setOnboarding(configured !== true))
      .catch(() => live && setOnboarding(true));
    return () => {
      live = false;
    };
  }, [appState]);

  // Once the conversation can be used, its view is laid out once out of sight and its code run again a few
  // times outside the page, until the script engine has compiled it (see warmUp).
  const warmed = useRef(false);
  useEffect(() => {
    if (appState !== "ready" || warmed.current) return;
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
  }, [appState, t]);

  useEffect(() => setRefineHidden(false), [state.refine]);

  // Only a running refine can stall: the check ticks while one runs.
  useEffect(() => {
    if (!state.refineRunning) return;
    const timer = window.setInterval(() => controller.resetStalledRefine(Date.now(), REFINE_STALL_MS), REFINE_CHECK_MS);
    return () => window.clearInterval(timer);
  }, [controller, state.refineRunning]);

  const retry = useCallback((m: Message) => void controller.retry(m.content, m.id), [controller]);
  const resume = useMemo(
    () => ({ available: () => controller.hasResumeCandidate(), run: () => controller.resumeLast() }),
    [controller],
  );
  const rate = useCallback((m: Message, question: string | undefined) => {
    const target: RatingTarget = {
      reply: m.content,
      steps: toolSteps(m.traceItems ?? []),
      durationMs: m.meta?.durationMs ?? 0,
    };
    if (question !== undefined) target.question = question;
    setRating(target);
  }, []);

  // The session rail and the workflow runs change the project and the mode the conversation runs in.
  const switchProject = useCallback(
    async (path: string, name: string) => {
      try {
        await bridgeInvoke("set_project_dir", { path });
        notify(translate(language, "sessionRail.projectSwitched", name), "success");
        return true;
      } catch (e) {
        notify(e instanceof Error ? e.message : String(e), "error");
        return false;
      }
    },
    [notify, language],
  );
  const switchMode = useCallback(
    async (mode: Mode) => {
      try {
        await bridgeInvoke("set_mode", { mode });
      } catch (e) {
        notify(e instanceof Error ? e.message : String(e), "error");
        return false;
      }
      store.set((s) => ({ ...s, mode }));
      return true;
    },
    [notify, store],
  );

  const slash = useCallback(
    (label: string) => {
      if (label === "/new") void controller.newChat(null);
      else if (label === "/reset") void controller.forceReset();
      else if (label === "/models") {
        if (isBuilt("models")) openOverlay("models");
        else setModelDialog(true);
      } else if (SLASH_OVERLAYS[label]) openOverlay(SLASH_OVERLAYS[label]);
      else notify(translate(language, "slash.notInBuild"), "info");
    },
    [controller, notify, language, openOverlay],
  );

  return (
    <LanguageContext.Provider value={t}>
      <SetLanguageContext.Provider value={setLanguage}>
        <SkinLayer />
      <div className="app" data-app-state={appState}>
        <TitleBar working={state.stage === "running"} onVersion={() => openOverlay("update")} />
        {appState === "loading" ? (
          <StartupScreen items={items} />
        ) : appState === "error" ? (
          <ErrorScreen
            kind={initError?.kind ?? "unknown"}
            {...(initError?.message ? { detail: initError.message } : {})}
            onRetry={() => void startup()}
            onSettings={() => {
              setAppState("ready");
              if (isBuilt("models")) openOverlay("models");
              else setModelDialog(true);
            }}
          />
        ) : (
          <main className="chat">
            <SessionRail
              invoke={bridgeInvoke}
              stage={state.stage}
              mood={state.mood}
              mode={state.mode}
              cue={cue}
              onSessionChanged={() => controller.reloadFromBackend()}
              onNewChat={(title) => controller.newChat(title)}
              onSwitchProject={switchProject}
              onModeSwitched={(mode) => store.set((s) => ({ ...s, mode }))}
            />
            <div className="chat-header" data-testid="chat-header">
              {state.pendingRefine && <RefinePendingButton pending={state.pendingRefine} controller={controller} />}
              <div className="chat-header-actions">
                <button data-testid="open-appearance" title={t("chatHeader.appearance")} onClick={() => openOverlay("appearance")}>
                  <Palette size={14} />
                  <span>{t("chatHeader.appearance")}</span>
                </button>
                <button data-testid="open-settings" title={t("chatHeader.settings")} onClick={() => openOverlay("settings")}>
                  <LayoutDashboard size={14} />
                  <span>{t("chatHeader.settings")}</span>
                </button>
              </div>
            </div>
            {overlays
              .filter((o) => OVERLAYS[o.id].frame === "panel")
              .map((o) => (
                <OverlayView
                  key={o.id}
                  id={o.id}
                  props={{ onClose: () => closeOverlay(o.id), open: openOverlay, notify, ...(o.arg ? { arg: o.arg } : {}) }}
                />
              ))}
            {onboarding ? (
              <Onboarding
                invoke={bridgeInvoke}
                mode={state.mode}
                notify={notify}
                onDone={() => {
                  setOnboarding(false);
                  setModelRefresh((n) => n + 1);
                }}
              />
            ) : (
              <MessageList
                messages={state.messages}
                stage={state.stage}
                timeline={state.timeline}
                streamingId={state.streamingId}
                onRetry={retry}
                onRate={rate}
                resume={resume}
              />
            )}
            <ThinkingIndicator state={state} />
            <Composer
              state={state}
              controller={controller}
              notify={notify}
              cue={cue}
              onSlash={slash}
              onOpenDialog={setSmallDialog}
              onOpenModels={() => setModelDialog(true)}
              modelRefresh={modelRefresh}
              switchMode={switchMode}
              openPage={(page) => openOverlay(page)}
            />
            <WorkflowHost
              invoke={bridgeInvoke}
              mode={state.mode}
              switchMode={switchMode}
              notify={notify}
              sendInstruction={(text, appendNotice) => controller.send(text, { modeOverride: "workflow", appendNotice })}
              interrupt={() => controller.interrupt()}
              forceReset={() => controller.forceReset()}
              open={openOverlay}
              close={closeOverlay}
              shortcutsEnabled={!settingsOpen}
            />
          </main>
        )}
        {appState === "ready" && <ContextMenu notify={notify} />}
        {state.security && <SecurityDialog request={state.security} controller={controller} cue={cue} />}
        {state.approval && (
          <ApprovalDialog
            request={state.approval}
            invoke={bridgeInvoke}
            cue={cue}
            onClose={() => store.set((s) => ({ ...s, approval: null }))}
          />
        )}
        {state.userInput && (
          <UserInputDialog request={state.userInput} controller={controller} cue={cue} />
        )}
        {state.plan && <PlannerModal plan={state.plan} onClose={() => store.set((s) => ({ ...s, plan: null }))} />}
        {rating && <RatingDialog target={rating} onSave={(input) => controller.rate(input)} onClose={() => setRating(null)} />}
        {state.refine && !refineHidden && (
          <RefineSuggestion
            info={state.refine}
            running={state.refineRunning}
            controller={controller}
            notify={notify}
            onDismiss={() => setRefineHidden(true)}
          />
        )}
        {smallDialog === "tenets" && <TenetsDialog invoke={bridgeInvoke} notify={notify} onClose={() => setSmallDialog(null)} />}
        {smallDialog === "annotations" && (
          <AnnotationsDialog invoke={bridgeInvoke} notify={notify} onClose={() => setSmallDialog(null)} />
        )}
        {modelDialog && (
          <ModelDialog
            invoke={bridgeInvoke}
            mode={state.mode}
            cue={cue}
            onClose={() => setModelDialog(false)}
            onSwitched={() => setModelRefresh((n) => n + 1)}
          />
        )}
        {overlays
          .filter((o) => OVERLAYS[o.id].frame !== "panel")
          .map((o) =>
            o.id === "pluginApp" ? (
              <div key={o.id} className="plugin-slot" hidden={pluginMinimized}>
                <OverlayView
                  id={o.id}
                  props={{
                    onClose: () => closeOverlay(o.id),
                    open: openOverlay,
                    notify,
                    minimize: () => setPluginMinimized(true),
                    minimized: pluginMinimized,
                    ...(o.arg ? { arg: o.arg } : {}),
                  }}
                />
              </div>
            ) : (
              <OverlayView
                key={o.id}
                id={o.id}
                props={{ onClose: () => closeOverlay(o.id), open: openOverlay, notify, ...(o.arg ? { arg: o.arg } : {}) }}
              />
            ),
          )}
        {pluginOpen && pluginMinimized && (
          <PluginRestoreFab pluginId={pluginOpen.arg?.pluginId ?? ""} onRestore={() => setPluginMinimized(false)} />
        )}
        {appState === "ready" && <ToolDock open={openOverlay} notify={notify} />}
        {palette && <CommandPalette onRun={runPalette} onClose={() => setPalette(false)} cue={cue} />}
        <div className={overlays.some((o) => OVERLAYS[o.id].frame === "full") ? "toasts over-page" : "toasts"}>
          {toast && <ToastView key={toast.id} toast={toast} onDone={dismiss} />}
        </div>
      </div>
      </SetLanguageContext.Provider>
    </LanguageContext.Provider>
  );
}

bootTheme();
gateLinks();
installPdfRenderer();
const store = new ConversationStore();
store.setPacer(windowPacer);
const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <ErrorBoundary>
        <App store={store} />
      </ErrorBoundary>
    </StrictMode>,
  );
}
