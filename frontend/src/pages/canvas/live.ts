// Live run status from the run's events: each step's status and its last output lines, the run timeline
// and the log lines of the problems panel. Events are applied in batches, at most once per animation frame.
import { pathSteps } from "./checks";
import type { Msg } from "./ops";

export type StepStatus =
  | { state: "running" }
  | { state: "retrying"; attempt: number }
  | { state: "paused"; reason: string }
  | { state: "completed" }
  | { state: "skipped" }
  | { state: "error"; message: string };

export interface LogLine {
  level: "info" | "success" | "warning" | "error";
  text: Msg;
}

export interface LiveState {
  running: boolean;
  runId: string | null;
  statuses: Record<string, StepStatus>;
  outputs: Record<string, string[]>;
  timeline: Array<{ stepId: string; status: StepStatus["state"] }>;
  log: LogLine[];
  /** The last run's end: "Success", "Cancelled", "Paused", "Stopped" or an error text. */
  lastEnd: string | null;
}

export const TIMELINE_LIMIT = 500;
export const OUTPUT_LINES = 3;

export function emptyLive(): LiveState {
  return { running: false, runId: null, statuses: {}, outputs: {}, timeline: [], log: [], lastEnd: null };
}

/** One `workflow-event` payload (the generated WorkflowEvent is one), read field by field so a replayed or
 * older record with fields missing still applies. */
export type RunEvent = { event: string; [key: string]: unknown };

const str = (v: unknown) => (typeof v === "string" ? v : "");

function statusText(status: unknown): { kind: "completed" | "skipped" | "error"; message: string } {
  if (status === "Success") return { kind: "completed", message: "" };
  if (status === "Skipped") return { kind: "skipped", message: "" };
  if (typeof status === "object" && status !== null && "Error" in status) return { kind: "error", message: str((status as { Error: unknown }).Error) };
  return { kind: "completed", message: "" };
}

function runEndText(status: unknown): string {
  if (typeof status === "string") return status;
  if (typeof status === "object" && status !== null && "Error" in status) return str((status as { Error: unknown }).Error) || "Error";
  return "";
}

/** Applies a batch of events. `workflowId` picks this workflow's runs; `stepIds` are the steps of the open
 * workflow (events of sub-workflows' own steps do not set statuses). */
export function applyEvents(state: LiveState, events: RunEvent[], workflowId: string): LiveState {
  let s = state;
  const log = (level: LogLine["level"], key: string, ...args: Array<string | number>) => {
    s = { ...s, log: [...s.log, { level, text: { key, args } }].slice(-TIMELINE_LIMIT) };
  };
  const setStatus = (stepId: string, status: StepStatus) => {
    s = {
      ...s,
      statuses: { ...s.statuses, [stepId]: status },
      timeline: [...s.timeline, { stepId, status: status.state }].slice(-TIMELINE_LIMIT),
    };
  };
  for (const e of events) {
    if (e.event === "run_started") {
      if (str(e.workflow_id) !== workflowId) continue;
      s = { ...emptyLive(), running: true, runId: str(e.run_id), lastEnd: null };
      log("info", "workflowCanvas.log.started");
      continue;
    }
    if (!s.running) continue;
    const stepId = str(e.step_id);
    const name = str(e.step_name) || stepId;
    switch (e.event) {
      case "step_run_started":
        setStatus(stepId, { state: "running" });
        log("info", "workflowCanvas.log.stepStarted", name);
        break;
      case "step_run_retry": {
        const attempt = typeof e.attempt === "number" ? e.attempt : 0;
        setStatus(stepId, { state: "retrying", attempt });
        log("warning", "workflowCanvas.log.retry", attempt);
        break;
      }
      case "step_run_output": {
        const lines = [...(s.outputs[stepId] ?? []), ...str(e.text).split("\n").filter((l) => l !== "")].slice(-OUTPUT_LINES);
        s = { ...s, outputs: { ...s.outputs, [stepId]: lines } };
        break;
      }
      case "step_run_completed": {
        const st = statusText(e.status);
        if (st.kind === "error") {
          setStatus(stepId, { state: "error", message: st.message });
          log("error", "workflowCanvas.log.failed", name, st.message);
        } else if (st.kind === "skipped") {
          setStatus(stepId, { state: "skipped" });
          log("info", "workflowCanvas.log.skipped", name);
        } else {
          setStatus(stepId, { state: "completed" });
          log("success", "workflowCanvas.log.completed", name);
        }
        break;
      }
      case "step_run_paused": {
        const reason = str(e.reason);
        if (reason === "debug_after_step") {
          log("warning", "workflowCanvas.log.breakpoint");
        } else {
          setStatus(stepId, { state: "paused", reason });
          log("warning", "workflowCanvas.log.paused", reason || name);
        }
        break;
      }
      case "error":
        if (str(e.message)) log("error", "workflowCanvas.log.errorMessage", str(e.message));
        else log("error", "workflowCanvas.log.error");
        break;
      case "sub_workflow_started":
        log("info", "workflowCanvas.log.subStarted", str(e.workflow_name) || str(e.workflow_id));
        break;
      case "sub_workflow_completed":
        log("info", "workflowCanvas.log.subCompleted", str(e.workflow_name) || str(e.workflow_id));
        break;
      case "run_completed": {
        const end = runEndText(e.status);
        const level = typeof e.status === "object" && e.status !== null ? "error" : end === "Success" ? "success" : "warning";
        log(level, "workflowCanvas.log.ended", end);
        s = { ...s, running: false, lastEnd: end };
        break;
      }
      default:
        break;
    }
  }
  return s;
}

/** Per container: how many of its descendants run and how many failed. */
export function descendantCounts(statuses: Record<string, StepStatus>, descendants: string[]): { running: number; failed: number } {
  let running = 0;
  let failed = 0;
  for (const id of descendants) {
    const st = statuses[id]?.state;
    if (st === "running" || st === "retrying") running += 1;
    else if (st === "error") failed += 1;
  }
  return { running, failed };
}

/** A finished run as the scheduler recorded it ({run_id, status, error, steps [{step_id, status,
 * output_summary}], step_names}), shown on the canvas the way its live events would have left it. */
export function replayState(record: unknown): LiveState | null {
  if (typeof record !== "object" || record === null) return null;
  const r = record as { run_id?: unknown; status?: unknown; steps?: unknown; step_names?: unknown };
  if (typeof r.run_id !== "string" || !Array.isArray(r.steps)) return null;
  const names = (typeof r.step_names === "object" && r.step_names !== null ? r.step_names : {}) as Record<string, unknown>;
  const events: RunEvent[] = [{ event: "run_started", workflow_id: "", run_id: r.run_id }];
  for (const step of r.steps) {
    if (typeof step !== "object" || step === null) continue;
    const s = step as { step_id?: unknown; status?: unknown; output_summary?: unknown };
    // A record names the execution by its path ("seq/loop#2/step"); the live events named the step itself.
    const path = str(s.step_id);
    if (path === "") continue;
    const onPath = pathSteps(path);
    const stepId = onPath[onPath.length - 1] ?? "";
    if (stepId === "") continue;
    const fields = { step_id: stepId, step_name: str(names[stepId]) };
    events.push({ event: "step_run_started", ...fields });
    if (typeof s.output_summary === "string" && s.output_summary !== "") events.push({ event: "step_run_output", ...fields, text: s.output_summary });
    // A step still "Running" in the record was cut off with its run: it keeps the running status.
    if (s.status !== "Running") events.push({ event: "step_run_completed", ...fields, status: s.status });
  }
  events.push({ event: "run_completed", status: r.status });
  return applyEvents(emptyLive(), events, "");
}
