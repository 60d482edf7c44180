// The canvas's conversations with the program: reading the raw workflow, saving with the gate and the
// changed-outside check, the native check, starting a run and a debug run. The page passes in the bridge
// call and its own confirmation, so each flow reads as the steps it takes.
import { commandFailureText, type Invoke } from "../../bridge";
import { parseLossless } from "../../lib/losslessJson";
import type { WfValidationReport, WorkflowInput } from "../../generated/commands.gen";
import type { InputDecl } from "./analysis";
import { isObject, type RawStep } from "./model";
import type { Msg } from "./ops";
import { startNote } from "../workflow/gate";
import { announceWorkflowsChanged } from "../workflow/model";

export type RawWorkflow = {
  id: string;
  name?: string;
  status?: string;
  steps?: RawStep[];
  inputs?: InputDecl[];
  updated_at?: string | null;
  run_history?: Array<{ run_id?: string; status?: unknown; steps?: Array<{ step_id?: string }> }>;
  [key: string]: unknown;
};

/** The native check's report (`wf_validate`, and within `wf_save`'s answer). */
export type Report = WfValidationReport;

export function errorText(e: unknown): string {
  return commandFailureText(e);
}

/** The catalogue's text for a word the program sends (a state, a code) that `keys` knows, else the word. */
export function knownText(keys: Record<string, string>, word: string, t: (key: string) => string): string {
  const key = keys[word];
  return key ? t(key) : word;
}

// The debug and trace commands refuse with a code: the codes a person meets in the panels are said in the
// page's words, any other refusal's text as it stands.
const REFUSAL_KEYS: Record<string, string> = {
  workflow_not_found: "workflowCanvas.notFound",
  debug_step_not_found: "workflowCanvas.refusal.debugStepNotFound",
  invalid_workflow_id: "workflowCanvas.refusal.invalidWorkflowId",
  invalid_run_id: "workflowCanvas.refusal.invalidRunId",
};

export function refusalText(text: string, t: (key: string) => string): string {
  return knownText(REFUSAL_KEYS, text, t);
}

export async function listWorkflows(invoke: Invoke): Promise<RawWorkflow[]> {
  const answer = await invoke("wf_list");
  const list = isObject(answer) ? (answer as { workflows?: unknown }).workflows : null;
  return Array.isArray(list) ? (list.filter((w) => isObject(w) && typeof w.id === "string") as RawWorkflow[]) : [];
}

export async function readWorkflow(invoke: Invoke, id: string): Promise<RawWorkflow | null> {
  return (await listWorkflows(invoke)).find((w) => w.id === id) ?? null;
}

/** The gate's refusal for saving or running, or null when open. */
export async function gateRefusal(invoke: Invoke, purpose: "save" | "run"): Promise<Msg | null> {
  const gate = await invoke("wf_gate_status");
  if (!gate || typeof gate !== "object" || gate.locked !== true) return null;
  const workflow = gate.reason === "workflow";
  if (purpose === "save") return { key: workflow ? "workflowCanvas.gateSaveWorkflow" : "workflowCanvas.gateSaveTask" };
  return { key: workflow ? "workflowCanvas.gateRunWorkflow" : "workflowCanvas.gateRunTask" };
}

export function withEdits(raw: RawWorkflow, steps: RawStep[], inputs: InputDecl[], name?: string): WorkflowInput {
  const out: Record<string, unknown> = { ...raw, steps, inputs };
  if (name !== undefined) out.name = name;
  return out as unknown as WorkflowInput;
}

export interface SaveDeps {
  invoke: Invoke;
  confirm(msg: Msg): Promise<boolean>;
}

export type SaveOutcome =
  | { kind: "refused"; msg: Msg }
  | { kind: "cancelled" }
  | { kind: "blocked"; report: Report; updatedAt: string | null }
  | { kind: "saved"; report: Report; updatedAt: string | null; msg: Msg };

/** Saves the edited steps: the gate first, then the changed-outside check, then `wf_save`. */
export async function saveWorkflow(
  deps: SaveDeps,
  id: string,
  knownUpdatedAt: string | null,
  steps: RawStep[],
  inputs: InputDecl[],
  rename?: string,
): Promise<SaveOutcome> {
  const { invoke } = deps;
  try {
    const gate = await gateRefusal(invoke, "save");
    if (gate) return { kind: "refused", msg: gate };
    const raw = await readWorkflow(invoke, id);
    if (!raw) return { kind: "refused", msg: { key: "workflowCanvas.notFound" } };
    if ((raw.updated_at ?? null) !== knownUpdatedAt && !(await deps.confirm({ key: "workflowCanvas.changedOutside" }))) {
      return { kind: "cancelled" };
    }
    const answer = await invoke("wf_save", { workflow: withEdits(raw, steps, inputs, rename) });
    if (!answer || typeof answer !== "object") return { kind: "refused", msg: { key: "workflowCanvas.saveNoAnswer" } };
    const report = (isObject(answer.report) ? answer.report : {}) as Report;
    const after = await readWorkflow(invoke, id);
    const updatedAt = after?.updated_at ?? null;
    if (answer.saved !== true) return { kind: "blocked", report, updatedAt };
    announceWorkflowsChanged();
    return {
      kind: "saved",
      report,
      updatedAt,
      msg: rename !== undefined && rename !== raw.name ? { key: "workflowCanvas.savedRenamed", args: [rename] } : { key: "workflowCanvas.saved" },
    };
  } catch (e) {
    return { kind: "refused", msg: { key: "workflowCanvas.saveFailed", args: [errorText(e)] } };
  }
}

export async function validateWorkflow(invoke: Invoke, raw: RawWorkflow, steps: RawStep[], inputs: InputDecl[]): Promise<Report | null> {
  const answer = await invoke("wf_validate", { workflow: withEdits(raw, steps, inputs) });
  return isObject(answer) ? (answer as Report) : null;
}

/** Whether the last run ended in an error (a run then starts over). */
export function lastRunFailed(raw: RawWorkflow | null): boolean {
  const status = raw?.run_history?.[0]?.status;
  return isObject(status) && "Error" in status;
}

export function lastRunPaused(raw: RawWorkflow | null): boolean {
  return raw?.run_history?.[0]?.status === "Paused";
}

export interface RunDeps {
  invoke: Invoke;
  /** Whether the canvas holds unsaved edits now. */
  dirty(): boolean;
  /** The edit counter, to see edits made while the gate was asked. */
  revision(): number;
  /** Collects the run inputs when inputs are declared; null when the user cancels. */
  collectInputs(inputs: InputDecl[]): Promise<Record<string, unknown> | null>;
}

export async function runWorkflow(
  deps: RunDeps,
  raw: RawWorkflow,
  inputs: InputDecl[],
): Promise<{ ok: true; note: Msg | null } | { ok: false; msg: Msg } | { ok: false; cancelled: true }> {
  if (deps.dirty()) return { ok: false, msg: { key: "workflowCanvas.runUnsaved" } };
  const before = deps.revision();
  try {
    const gate = await gateRefusal(deps.invoke, "run");
    if (gate) return { ok: false, msg: gate };
    if (deps.revision() !== before || deps.dirty()) return { ok: false, msg: { key: "workflowCanvas.runEdited" } };
    let values: Record<string, unknown> | undefined;
    if (inputs.length > 0) {
      const got = await deps.collectInputs(inputs);
      if (got === null) return { ok: false, cancelled: true };
      values = got;
    }
    const fresh = lastRunFailed(raw);
    const note = await startNote(deps.invoke, Array.isArray(raw.steps) ? raw.steps.filter(isObject) : []);
    await deps.invoke("wf_run", values ? { id: raw.id, fresh, inputs: values } : { id: raw.id, fresh });
    return { ok: true, note };
  } catch (e) {
    return { ok: false, msg: { key: "workflowCanvas.runFailed", args: [errorText(e)] } };
  }
}

/** Parses a JSON object typed by the user, or null when it is not one; integers past 2^53 keep their
 * digits (lib/losslessJson.ts). */
export function parseObject(text: string): Record<string, unknown> | null {
  if (text.trim() === "") return {};
  try {
    const v: unknown = parseLossless(text);
    return isObject(v) ? v : null;
  } catch {
    return null;
  }
}
