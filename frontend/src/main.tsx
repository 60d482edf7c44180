import { LayoutDashboard, Palette } from "lucide-react";
import { StrictMode, useCallback, useMemo, useState } from "react";
import { createRoot } from "react-dom/client";
import { bridgeInvoke, bridgeInvokeLossless } from "./bridge";
import { Composer } from "./components/Composer";
import { useOpenings } from "./components/composer/dismiss";
import { ContextMenu } from "./components/ContextMenu";
import { CommandPalette, type PaletteAction } from "./components/CommandPalette";
import type { OverlayId } from "./overlayTypes";
import { AnnotationsDialog } from "./components/AnnotationsDialog";
import { ModelDialog } from "./components/ModelSelector";
import { Onboarding } from "./components/Onboarding";
import type { RatingTarget } from "./components/RatingDialog";
import { RefinePendingButton } from "./components/RefineDialog";
import { TenetsDialog } from "./components/TenetsDialog";
import { MessageList } from "./components/MessageList";
import { SessionRail } from "./components/SessionRail";
import { WorkflowHost } from "./pages/workflow/WorkflowHost";
import { ErrorBoundary, ErrorScreen, StartupScreen } from "./components/Screens";
import { ThinkingIndicator } from "./components/ThinkingIndicator";
import { ToastView } from "./components/Toasts";
import { ToolDock } from "./components/ToolDock";
import { BackgroundTasks } from "./components/trace/BackgroundTasks";
import { BrowserButton } from "./components/trace/BrowserButton";
import { TaskPanel } from "./components/trace/TaskPanel";
import { TracePanel, type TraceSource } from "./components/trace/TracePanel";
import { useTrace } from "./components/trace/useTrace";
import { useWorkflowPermissionSwitch } from "./components/WorkflowPermissionDialog";
import { ConversationStore, useConversation } from "./conversation/store";
import type { Message, Mode } from "./conversation/types";
import { toolSteps } from "./lib/rating";
import { isWebAddress, openExternal } from "./lib/links";
import { LanguageContext, SetLanguageContext, storedLanguage, tr, translate, whenLanguageReady } from "./lib/i18n";
import { playCue } from "./lib/sound";
import { windowPacer } from "./lib/frames";
import { installPdfRenderer } from "./lib/pdfRender";
import { themeStore } from "./lib/themes";
import { SkinLayer } from "./components/SkinLayer";
import { holdPrintKey, useShortcuts } from "./window/keyboard";
import { useNotices } from "./window/notices";
import { FramedPages, PanelPages } from "./window/OverlayLayer";
import { useOverlayStack } from "./window/overlayStack";
import { RunDialogs } from "./window/RunDialogs";
import { useConversationRun } from "./window/runState";
import { useSessionSwitching } from "./window/sessions";
import { useLanguage, useModelChoice } from "./window/settings";
import { beginStartup, useReadyWork, useStartup, whenToDraw, type StartupRun } from "./window/startup";
import { TitleBar } from "./window/TitleBar";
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

// The main window: its concerns' hooks (window/) composed, and the chat with its pages drawn.
function App({ store, begun }: { store: ConversationStore; begun: StartupRun }) {
  const { language, setLanguage, t } = useLanguage();
  const { appState, setAppState, initError, items, configured, providers, startup } = useStartup(store, begun);
  const { toast, dismiss, drop, notify } = useNotices(language);
  const state = useConversation(store, (s) => s);
  const pages = useOverlayStack(notify, language);
  const { overlays, open: openOverlay, close: closeOverlay, settingsOpen } = pages;
  const models = useModelChoice(appState, configured, openOverlay);
  const controller = useConversationRun(store, { notify, drop });
  const showModeConversation = useCallback((mode: Mode) => controller.showModeConversation(mode), [controller]);
  const { switchProject, switchMode } = useSessionSwitching(store, notify, language, showModeConversation);
  // The chat's own mode switch asks to turn the permissions on before workflow mode; a workflow started from
  // its pages says instead which are off (WorkflowHost).
  const [permissionDialog, switchModeAsking] = useWorkflowPermissionSwitch(bridgeInvoke, state.mode, switchMode, notify);
  useReadyWork(appState, t, state.stage !== "idle");

  const cue = useCallback((name: string) => playCue(name), []);
  const [rating, setRating] = useState<RatingTarget | null>(null);
  const [smallDialog, setSmallDialog] = useState<"tenets" | "annotations" | null>(null);
  const [palette, setPalette] = useState(false);
  const trace = useTrace(state);
  // The run whose ended strip the user put away.
  const [stripDismissed, setStripDismissed] = useState(-1);
  const togglePalette = useCallback(() => setPalette((p) => !p), []);
  useShortcuts({
    controller,
    mode: state.mode,
    overlays,
    settingsOpen,
    palette,
    togglePalette,
    open: openOverlay,
    close: closeOverlay,
    closeTrace: trace.choice !== null ? trace.close : null,
  });
  // Whatever opens over the window, however it was opened, closes the input dock's menus.
  useOpenings([
    ...overlays.map((o) => o.id),
    ...(palette ? ["palette"] : []),
    ...(smallDialog ? [smallDialog] : []),
    ...(models.dialog ? ["modelDialog"] : []),
    ...(rating ? ["rating"] : []),
    ...(permissionDialog ? ["workflowPermissions"] : []),
  ]);

  const { openModels, setDialog: setModelDialog } = models;
  const runPalette = useCallback(
    (action: PaletteAction) => {
      if ("overlay" in action) {
        if (action.overlay === "models") openModels();
        else openOverlay(action.overlay);
      } else void controller.forceReset();
    },
    [openOverlay, openModels, controller],
  );

  const retry = useCallback((m: Message) => void controller.retry(m.content, m.id), [controller]);
  const continueAnswer = useCallback(() => void controller.send(tr("message.continueRequest")), [controller]);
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

  const shownTrace: TraceSource | null =
    trace.choice === null
      ? null
      : trace.choice.kind === "reply"
        ? trace.choice.source
        : {
            items: state.timeline,
            durationMs: state.stage === "running" ? undefined : state.liveMeta.durationMs,
            startedAtMs: state.liveMeta.startedAtMs,
            endedBy: state.endedBy,
          };
  const rateTrace = () => {
    if (!shownTrace || trace.key === null) return;
    const key = trace.key;
    setRating({
      goal: trace.choice?.kind === "live" ? state.goal : "",
      steps: toolSteps(shownTrace.items),
      durationMs: shownTrace.durationMs ?? 0,
      onRated: () => trace.markRated(key),
    });
  };

  const slash = useCallback(
    (label: string) => {
      if (label === "/new") void controller.newChat(null);
      else if (label === "/reset") void controller.forceReset();
      else if (label === "/models") openModels();
      else if (SLASH_OVERLAYS[label]) openOverlay(SLASH_OVERLAYS[label]);
      else notify(translate(language, "slash.notInBuild"), "info");
    },
    [controller, notify, language, openOverlay, openModels],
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
              openModels();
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
              <BackgroundTasks invoke={bridgeInvoke} stage={state.stage} version={state.backgroundTasksVersion} notify={notify} />
              {state.pendingRefine && <RefinePendingButton pending={state.pendingRefine} controller={controller} />}
              <div className="chat-header-actions">
                <BrowserButton invoke={bridgeInvoke} running={state.stage === "running"} notify={notify} />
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
            <PanelPages overlays={overlays} open={openOverlay} close={closeOverlay} notify={notify} />
            <div className="chat-body">
            {models.onboarding ? (
              <Onboarding
                invoke={bridgeInvoke}
                offered={providers()}
                mode={state.mode}
                notify={notify}
                onDone={models.onboarded}
              />
            ) : (
              <MessageList
                messages={state.messages}
                stage={state.stage}
                timeline={state.timeline}
                streamingId={state.streamingId}
                onRetry={retry}
                onRate={rate}
                onTrace={trace.openReply}
                onContinue={continueAnswer}
                resume={resume}
              />
            )}
            {shownTrace && (
              <TracePanel
                key={trace.key ?? ""}
                source={trace.key ?? ""}
                {...shownTrace}
                processing={trace.choice?.kind === "live" && state.stage === "running"}
                completed={trace.choice?.kind === "reply" || state.completed}
                progress={state.progress}
                rated={trace.key !== null && trace.rated.has(trace.key)}
                onRate={rateTrace}
                onClose={trace.close}
              />
            )}
            <TaskPanel runs={state.taskRuns} besideTrace={shownTrace !== null} />
            </div>
            {!(stripDismissed === state.runCounter && state.stage !== "running") && (
              <ThinkingIndicator
                state={state}
                onOpen={() => {
                  cue("switch");
                  trace.openLive();
                }}
                onDismiss={() => setStripDismissed(state.runCounter)}
              />
            )}
            <Composer
              state={state}
              controller={controller}
              notify={notify}
              cue={cue}
              onSlash={slash}
              onOpenDialog={setSmallDialog}
              onOpenModels={() => setModelDialog(true)}
              modelRefresh={models.refresh}
              switchMode={switchModeAsking}
              openPage={(page) => openOverlay(page)}
            />
            <WorkflowHost
              invoke={bridgeInvokeLossless}
              notify={notify}
              interrupt={() => controller.interrupt()}
              forceReset={() => controller.forceReset()}
              open={openOverlay}
              close={closeOverlay}
              shortcutsEnabled={!settingsOpen}
            />
          </main>
        )}
        {appState === "ready" && <ContextMenu notify={notify} />}
        <RunDialogs
          state={state}
          store={store}
          controller={controller}
          cue={cue}
          notify={notify}
          rating={rating}
          onRatingClosed={() => setRating(null)}
        />
        {permissionDialog}
        {smallDialog === "tenets" && <TenetsDialog invoke={bridgeInvoke} notify={notify} onClose={() => setSmallDialog(null)} />}
        {smallDialog === "annotations" && (
          <AnnotationsDialog invoke={bridgeInvoke} notify={notify} onClose={() => setSmallDialog(null)} />
        )}
        {models.dialog && (
          <ModelDialog
            invoke={bridgeInvoke}
            mode={state.mode}
            cue={cue}
            onClose={() => setModelDialog(false)}
            onSwitched={models.modelsChanged}
          />
        )}
        <FramedPages
          overlays={overlays}
          open={openOverlay}
          close={closeOverlay}
          notify={notify}
          pluginMinimized={pages.pluginMinimized}
          setPluginMinimized={pages.setPluginMinimized}
        />
        {appState === "ready" && <ToolDock open={openOverlay} notify={notify} />}
        {palette && <CommandPalette onRun={runPalette} onClose={() => setPalette(false)} cue={cue} />}
        <div className={pages.fullPageOpen ? "toasts over-page" : "toasts"}>
          {toast && <ToastView key={toast.id} toast={toast} onDone={dismiss} />}
        </div>
      </div>
      </SetLanguageContext.Provider>
    </LanguageContext.Provider>
  );
}

bootTheme();
gateLinks();
holdPrintKey(document);
installPdfRenderer();
const store = new ConversationStore();
store.setPacer(windowPacer);
const root = document.getElementById("root");
if (root) {
  // Start-up goes to the native side before the first render: its answers come while React draws.
  const begun = beginStartup(store);
  const render = () =>
    createRoot(root).render(
      <StrictMode>
        <ErrorBoundary>
          <App store={store} begun={begun} />
        </ErrorBoundary>
      </StrictMode>,
    );
  // The English texts are loaded before a first render in English.
  whenLanguageReady(storedLanguage() ?? "zh", () => whenToDraw(begun, render));
}
