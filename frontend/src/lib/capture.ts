// One screen capture through the capture overlay, as every main-window page runs it: start_overlay_mask
// with a mode answers the capture's number, then take_capture_result is polled every 500 ms for that
// number until it answers something. A capture that a later one replaced answers "cancelled", so a poller
// never takes another capture's result.
import { bridgeInvoke } from "../bridge";
import type { CaptureResult } from "../generated/commands.gen";
import type { Reference } from "../conversation/types";

export const CAPTURE_POLL_MS = 500;

export type { CaptureRegion, CaptureResult } from "../generated/commands.gen";

/** Starts a capture; its number. A failed start rejects with the native text. */
export async function startCapture(mode: string): Promise<number> {
  const number = await bridgeInvoke("start_overlay_mask", { mode });
  return typeof number === "number" ? number : 0;
}

export interface PollOptions {
  /** Polling stops (answering null) once this says the caller no longer waits. */
  alive?: () => boolean;
  /** Polling stops with this error after so many milliseconds. */
  timeoutMs?: number;
  timeoutText?: string;
  pollMs?: number;
}

const sleep = (ms: number) => new Promise<void>((ok) => window.setTimeout(ok, ms));

/** Polls for capture `capture`'s result. A failing poll rejects (the caller shows it). */
export async function pollCapture(capture: number, options: PollOptions = {}): Promise<CaptureResult | null> {
  const alive = options.alive ?? (() => true);
  const deadline = options.timeoutMs !== undefined ? Date.now() + options.timeoutMs : Infinity;
  while (alive()) {
    const taken = await bridgeInvoke("take_capture_result", capture > 0 ? { capture } : {});
    if (taken) return taken;
    if (Date.now() > deadline) throw new Error(options.timeoutText ?? "timeout");
    await sleep(options.pollMs ?? CAPTURE_POLL_MS);
  }
  return null;
}

/** Start and poll in one; null when the caller stopped waiting. */
export async function runCapture(mode: string, options: PollOptions = {}): Promise<CaptureResult | null> {
  const capture = await startCapture(mode);
  return pollCapture(capture, options);
}

/** The page event the tool dock sends with a screenshot for the conversation: {path, region, base64}. */
export const CAPTURE_RESULT_EVENT = "velkor:capture-result";

const whole = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? Math.round(v) : 0);

/**
 * The reference a screenshot becomes in the composer: the picture's path is its id (the native side names
 * the picture to the model by it), the label its file name and size, the region and the picture beside.
 */
export function captureReference(detail: unknown): Reference | null {
  if (!detail || typeof detail !== "object") return null;
  const d = detail as { path?: unknown; region?: unknown; base64?: unknown };
  if (typeof d.path !== "string" || d.path === "") return null;
  const g = d.region && typeof d.region === "object" ? (d.region as Record<string, unknown>) : {};
  const region = { x: whole(g.x), y: whole(g.y), width: whole(g.width), height: whole(g.height) };
  const name = d.path.split(/[\\/]/).pop() || d.path;
  return {
    type: "capture",
    id: d.path,
    label: `${name} (${region.width}×${region.height})`,
    meta: { region, base64: typeof d.base64 === "string" && d.base64 !== "" ? d.base64 : null },
  };
}
