// The HUD's phases: icon, how long a message stays, and colours per theme.
import { isAgentEvent } from "../generated/events.gen";

export type HudPhase =
  | "hidden"
  | "running"
  | "workflow"
  | "workflow_wait"
  | "security"
  | "info"
  | "success"
  | "warning"
  | "done"
  | "error";

interface PhaseStyle {
  autoHideMs: number | null;
  dark: string;
  light: string;
}

export const PHASES: Record<HudPhase, PhaseStyle> = {
  hidden: { autoHideMs: 0, dark: "#505060", light: "#9ca3af" },
  running: { autoHideMs: null, dark: "#60a5fa", light: "#111111" },
  workflow: { autoHideMs: null, dark: "#a78bfa", light: "#6d28d9" },
  workflow_wait: { autoHideMs: null, dark: "#fbbf24", light: "#d97706" },
  security: { autoHideMs: null, dark: "#ef4444", light: "#c62828" },
  info: { autoHideMs: 5000, dark: "#60a5fa", light: "#111111" },
  success: { autoHideMs: 5000, dark: "#34d399", light: "#2e7d32" },
  warning: { autoHideMs: 8000, dark: "#fbbf24", light: "#d97706" },
  done: { autoHideMs: 15000, dark: "#34d399", light: "#2e7d32" },
  error: { autoHideMs: 15000, dark: "#f87171", light: "#c62828" },
};

export const PATIENCE_MS = 60_000;
export const ELAPSED_CAP_MS = 90_000;

export function isPhase(p: string): p is HudPhase {
  return Object.prototype.hasOwnProperty.call(PHASES, p);
}

// Unknown phases show as info; the timer follows the phase as received, so an unknown one never hides.
export function shownPhase(received: string): HudPhase {
  return isPhase(received) ? received : "info";
}

export function autoHideFor(received: string): number | null {
  if (!isPhase(received) || received === "hidden") return null;
  return PHASES[received].autoHideMs;
}

export function errorMessageOf(error: unknown): string {
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && "message" in error) {
    const m = (error as { message: unknown }).message;
    if (typeof m === "string") return m;
  }
  return String(error);
}

export interface HudMessage {
  text: string;
  phase: string;
  stepKind?: string;
}

// A wait step's prompt: the run is held where it waits (as a pause holds it) until the user goes on, so the
// strip offers to go on, not to pause. A request for input waits too but holds no run: it keeps the toggle.
export function holdsTheRun(m: HudMessage): boolean {
  return m.phase === "workflow_wait" && m.stepKind === "wait";
}

// A message from either channel, or null when the payload is not one.
export function messageFromEvent(event: string, payload: unknown): HudMessage | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  if (event === "hud-update") {
    return { text: typeof p.text === "string" ? p.text : "", phase: typeof p.phase === "string" ? p.phase : "info" };
  }
  // An agent event as declared on the native side (generated/events.gen.ts).
  const e = p.event;
  if (!isAgentEvent(e) || e.type !== "hud_update") return null;
  const m: HudMessage = { text: typeof e.text === "string" ? e.text : "", phase: typeof e.phase === "string" ? e.phase : "info" };
  if (typeof e.step_kind === "string") m.stepKind = e.step_kind;
  return m;
}
