// The HUD strip: what the assistant is doing while the main window is not in front, with pause, resume
// and stop for the workflow run that owns it.
import {
  CheckCircle2,
  Clock,
  Code2,
  CornerUpRight,
  Info,
  List,
  Loader2,
  MessageSquare,
  Pause,
  Play,
  RotateCcw,
  Square,
  Sun,
  Workflow,
  X,
  XCircle,
  AlertTriangle,
} from "lucide-react";
import { StrictMode, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { bridgeInvoke, bridgeListen } from "./bridge";
import { formatHudElapsed } from "./lib/format";
import { lookup, storedLanguage, type Language } from "./lib/lookup";
import { HUD_TEXTS } from "./lib/texts/hud";
import {
  autoHideFor,
  ELAPSED_CAP_MS,
  errorMessageOf,
  holdsTheRun,
  messageFromEvent,
  PATIENCE_MS,
  PHASES,
  shownPhase,
  type HudMessage,
  type HudPhase,
} from "./hud/phases";
import "./hud.css";

interface HudState {
  text: string;
  phase: HudPhase;
  paused: boolean;
  patience: boolean;
  stepKind?: string;
}

const STEP_ICONS: Record<string, ReactNode> = {
  tool: <Sun size={16} />,
  wait: <Clock size={16} />,
  chat_agent: <MessageSquare size={16} />,
  call: <CornerUpRight size={16} />,
  script: <Code2 size={16} />,
  seq: <List size={16} />,
  loop: <RotateCcw size={16} />,
};

function phaseIcon(state: HudState): ReactNode {
  if ((state.phase === "workflow" || state.phase === "workflow_wait") && state.stepKind && STEP_ICONS[state.stepKind]) {
    return STEP_ICONS[state.stepKind];
  }
  switch (state.phase) {
    case "running":
    case "workflow":
      return <Loader2 size={16} className="spin" />;
    case "workflow_wait":
      return <Workflow size={16} />;
    case "info":
      return <Info size={16} />;
    case "success":
    case "done":
      return <CheckCircle2 size={16} />;
    case "warning":
      return <AlertTriangle size={16} />;
    case "error":
      return <XCircle size={16} />;
    default:
      return null;
  }
}

function readTheme(): "light" | "dark" {
  try {
    return window.localStorage.getItem("velkor_theme") === "light" ? "light" : "dark";
  } catch {
    return "dark";
  }
}

const hide = () => bridgeInvoke("hud_hide").catch(() => undefined);

// The strip's texts in the language the user had chosen when the page loaded. The page takes its own table
// and the lookup rather than the interface dictionary the main window's pages share: it loads beside the
// main page in the same web process, and the dictionary's tables would be built a second time there.
let language: Language = "zh";

function t(key: string, ...args: Array<string | number>): string {
  return lookup(HUD_TEXTS, language, key, args);
}

function Hud() {
  const [state, setState] = useState<HudState>({ text: "", phase: "hidden", paused: false, patience: false });
  const [counter, setCounter] = useState(0);
  const [theme, setTheme] = useState(readTheme);
  const [elapsed, setElapsed] = useState(0);
  const hideTimer = useRef<number | null>(null);
  const textSince = useRef(Date.now());

  const accept = useCallback((m: HudMessage) => {
    if (hideTimer.current !== null) window.clearTimeout(hideTimer.current);
    hideTimer.current = null;
    const phase = shownPhase(m.phase);
    setState((old) => {
      if (old.text !== m.text) textSince.current = Date.now();
      const next: HudState = { text: m.text, phase, paused: holdsTheRun(m), patience: false };
      if (m.stepKind !== undefined) next.stepKind = m.stepKind;
      return next;
    });
    setCounter((c) => c + 1);
    if (phase === "hidden") {
      void hide();
      return;
    }
    const after = autoHideFor(m.phase);
    if (after !== null) {
      hideTimer.current = window.setTimeout(() => {
        hideTimer.current = null;
        void bridgeInvoke("hud_hide")
          .catch((e) => {
            console.warn("[HUD] hud_hide failed, retrying:", e);
            return hide();
          })
          .finally(() => setState((s) => ({ ...s, phase: "hidden" })));
      }, after);
    }
  }, []);

  useEffect(() => {
    const stops = [
      bridgeListen("hud-update", (p) => {
        const m = messageFromEvent("hud-update", p);
        if (m) accept(m);
      }),
      bridgeListen("velkor-event", (p) => {
        const m = messageFromEvent("velkor-event", p);
        if (m) accept(m);
      }),
    ];
    const onStorage = (e: StorageEvent) => e.key === "velkor_theme" && setTheme(readTheme());
    window.addEventListener("storage", onStorage);
    return () => {
      window.removeEventListener("storage", onStorage);
      for (const stop of stops) void stop.then((f) => f());
    };
  }, [accept]);

  // Patience: a running message left alone for a minute says the work is long, not stuck.
  useEffect(() => {
    if (state.phase !== "running") return;
    const timer = window.setTimeout(() => setState((s) => ({ ...s, patience: true })), PATIENCE_MS);
    return () => window.clearTimeout(timer);
  }, [state.phase, counter]);

  useEffect(() => {
    if (state.phase !== "running" && state.phase !== "workflow") {
      setElapsed(0);
      return;
    }
    const tick = () => setElapsed(Math.min(ELAPSED_CAP_MS, Date.now() - textSince.current));
    tick();
    const timer = window.setInterval(tick, 200);
    return () => window.clearInterval(timer);
  }, [state.phase, counter]);

  const control = async (command: "hud_pause" | "hud_resume" | "hud_stop", label: string) => {
    try {
      await bridgeInvoke(command);
      if (command === "hud_pause") setState((s) => ({ ...s, paused: true }));
      else if (command === "hud_resume") setState((s) => ({ ...s, paused: false }));
      else setState((s) => ({ ...s, phase: "done" }));
    } catch (e) {
      const message = errorMessageOf(e).replace(/^IPC invoke \S+ failed: /, "");
      setState({ text: t("hud.controlFailed", label, message), phase: "error", paused: false, patience: false });
    }
  };

  if (state.phase === "hidden") return <div className="hud-empty" data-testid="hud" data-phase="hidden" />;
  const colours = PHASES[state.phase];
  const accent = theme === "light" ? colours.light : colours.dark;
  const workflow = state.phase === "workflow" || state.phase === "workflow_wait";
  return (
    // A new phase is a new strip, painted whole: the sweep of a running phase is animated by the compositor,
    // and removing it repaints only where the page thinks it was, leaving a stale line at the strip's foot.
    <div
      key={state.phase}
      className={`hud theme-${theme}`}
      data-testid="hud"
      data-phase={state.phase}
      style={{ ["--accent" as string]: accent }}
      onMouseDown={(e) => {
        if (e.button === 0 && !(e.target as HTMLElement).closest("button")) void bridgeInvoke("window_start_dragging");
      }}
    >
      <span className="accent-bar" />
      <span className="icon" key={`i${counter}`}>
        {phaseIcon(state)}
      </span>
      <div className="content">
        <div className="text" key={`t${counter}`} id="hud-text">
          {state.patience ? t("hud.patience") : state.text}
        </div>
        <div className="meta">
          {elapsed > 0 && <span className="elapsed">{formatHudElapsed(elapsed)}</span>}
          {state.paused && <span className="paused">{t("hud.paused")}</span>}
        </div>
      </div>
      {workflow && (
        <div className="controls">
          {state.paused ? (
            <button title={t("hud.resume")} onClick={() => void control("hud_resume", t("hud.resume"))}>
              <Play size={12} />
            </button>
          ) : (
            <button title={t("hud.pause")} onClick={() => void control("hud_pause", t("hud.pause"))}>
              <Pause size={12} />
            </button>
          )}
          <button title={t("hud.stop")} onClick={() => void control("hud_stop", t("hud.stop"))}>
            <Square size={12} />
          </button>
        </div>
      )}
      <button
        className="close"
        title={t("hud.hide")}
        onClick={() => {
          void hide();
          setState((s) => ({ ...s, phase: "hidden" }));
        }}
      >
        <X size={10} />
      </button>
      {(state.phase === "running" || state.phase === "workflow") && <span className="sweep" />}
    </div>
  );
}

const root = document.getElementById("root");
if (root) {
  language = storedLanguage() ?? "zh";
  // The strip's dark surface is drawn another way where the views draw without compositing (hud.css).
  if (window.__VELKOR__?.drawing === "software") document.documentElement.dataset.drawing = "software";
  createRoot(root).render(
    <StrictMode>
      <Hud />
    </StrictMode>,
  );
}
