// The steps panel's view of a running workflow, reduced from the `workflow-event` stream.
import { tr } from "../../lib/i18n";

export type RunStepStatus = "pending" | "running" | "completed" | "failed" | "paused";

export interface RunStep {
  id: string;
  name: string;
  status: RunStepStatus;
  depth: number;
  kind: string;
  /** When the step first appeared (page clock, ms), for its short highlight. */
  addedAt: number;
}

export interface RunPanelState {
  steps: RunStep[];
  /** The workflow whose run is followed; stop and pause act on it. Forgotten when the run ends. */
  target: string | null;
  lastWorkflowId: string | null;
  paused: boolean;
  dismissed: boolean;
  /** The run's root was announced (and left out): the steps' depths count from below it. */
  rooted: boolean;
}

export const EMPTY_RUN: RunPanelState = { steps: [], target: null, lastWorkflowId: null, paused: false, dismissed: false, rooted: false };

function text(v: unknown, fallback = ""): string {
  return typeof v === "string" && v ? v : fallback;
}

/** The event record of a window event: its payload, or the event itself, carries `event`. */
export function eventOf(payload: unknown): Record<string, unknown> | null {
  if (typeof payload !== "object" || payload === null) return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.event === "string") return p;
  if (typeof p.payload === "object" && p.payload !== null && typeof (p.payload as Record<string, unknown>).event === "string") {
    return p.payload as Record<string, unknown>;
  }
  return null;
}

function failedStatus(status: unknown): boolean {
  if (status === "Failed") return true;
  return typeof status === "object" && status !== null && "Error" in status;
}

/** A run that ended without succeeding (failed, stopped, timed out): a step it left open did not complete. */
export function runFailed(status: unknown): boolean {
  return failedStatus(status) || status === "Cancelled";
}

function upsert(steps: RunStep[], id: string, change: (s: RunStep) => RunStep, fresh: () => RunStep): RunStep[] {
  const at = steps.findIndex((s) => s.id === id);
  if (at < 0) return [...steps, change(fresh())];
  const next = steps.slice();
  next[at] = change(steps[at]!);
  return next;
}

export interface Reduced {
  state: RunPanelState;
  /** A run began: the shell marks workflow activity and shows the panel. */
  started?: boolean;
}

/** The engine runs a workflow as one sequence named after it, announced under the workflow's own id at
 * depth 0 before its steps (at depth 1 and deeper). That sequence is the run itself, which run_started and
 * run_completed already stand for: counted as a step, the panel would show one step more than the workflow
 * has (and than its run dialog says). */
export function isRunRoot(e: Record<string, unknown>, workflowId: string | null): boolean {
  return workflowId !== null && e.step_id === workflowId && (e.depth === 0 || e.depth === undefined);
}

/** The depth a step is drawn at: under a root left out, from 0 for the workflow's own steps. */
function shownDepth(e: Record<string, unknown>, rooted: boolean): number {
  const depth = typeof e.depth === "number" ? e.depth : 0;
  return rooted && depth > 0 ? depth - 1 : depth;
}

export function reduceRunEvent(state: RunPanelState, payload: unknown, now: number): Reduced {
  const e = eventOf(payload);
  if (!e) return { state };
  if (e.event !== "run_started" && isRunRoot(e, state.target)) return { state: state.rooted ? state : { ...state, rooted: true } };
  const id = text(e.step_id);
  const fresh = (): RunStep => ({
    id,
    name: text(e.step_name, tr("workflow.unknownStep")),
    status: "pending",
    depth: shownDepth(e, state.rooted),
    kind: text(e.kind, "tool"),
    addedAt: now,
  });
  switch (e.event) {
    case "run_started": {
      const wf = text(e.workflow_id) || null;
      return {
        state: { steps: [], target: wf, lastWorkflowId: wf ?? state.lastWorkflowId, paused: false, dismissed: false, rooted: false },
        started: true,
      };
    }
    // A paused run goes on with its paused step announced again: the pause is over.
    case "step_run_started":
      if (!id) return { state };
      return { state: { ...state, paused: false, steps: upsert(state.steps, id, (s) => ({ ...s, status: "running" }), fresh) } };
    case "step_run_completed":
      if (!id) return { state };
      return {
        state: {
          ...state,
          steps: upsert(state.steps, id, (s) => ({ ...s, status: failedStatus(e.status) ? "failed" : "completed" }), fresh),
        },
      };
    case "step_run_paused":
      return {
        state: {
          ...state,
          paused: true,
          steps: id ? upsert(state.steps, id, (s) => ({ ...s, status: "paused" }), fresh) : state.steps,
        },
      };
    // A step still open hears no end of its own (a time-out drops it, a stop ends a pause before it ran):
    // it ends as the run did.
    case "run_completed": {
      const ended: RunStepStatus = runFailed(e.status) ? "failed" : "completed";
      const open = (s: RunStep) => s.status === "running" || s.status === "pending" || s.status === "paused";
      return {
        state: {
          ...state,
          paused: false,
          target: null,
          steps: state.steps.map((s) => (open(s) ? { ...s, status: ended } : s)),
        },
      };
    }
    default:
      return { state };
  }
}

export interface Progress {
  done: number;
  failed: number;
  total: number;
}

export function progressOf(steps: readonly RunStep[]): Progress {
  let done = 0;
  let failed = 0;
  for (const s of steps) {
    if (s.status === "completed") done += 1;
    else if (s.status === "failed") failed += 1;
  }
  return { done, failed, total: steps.length };
}

/** Every step is completed or failed: the panel offers a rerun. */
export function finished(steps: readonly RunStep[]): boolean {
  return steps.length > 0 && steps.every((s) => s.status === "completed" || s.status === "failed");
}
