// The canvas's own checks of a workflow (V1 to V14), run on every edit, and the merge of the native
// validator's diagnostics into the same problem list.
import { analyse, captureOf, referencesOf, rootOf, type Analysis, type InputDecl } from "./analysis";
import { isObject, kindOf, stepId, stepName, walk, type RawStep } from "./model";
import type { Msg } from "./ops";
import type { WfValidationDiagnostic } from "../../generated/commands.gen";

export type Severity = "error" | "warning";
export type ProblemGroup = "missing" | "invalid" | "structure" | "variables" | "runtime";

export interface Problem {
  code: string;
  severity: Severity;
  group: ProblemGroup;
  stepId?: string;
  /** The step's label as the message names it ("(未命名)" when it has neither name nor id). */
  stepLabel?: string;
  field?: string;
  text: Msg;
  /** Native diagnostics carry the validator's own text. */
  native?: boolean;
}

export const CONDITION_OPS = [
  "equals",
  "not_equals",
  "contains",
  "starts_with",
  "regex",
  "not_empty",
  "empty",
  "gt",
  "lt",
  "gte",
  "lte",
  "always",
] as const;

const CAPTURE_RE = /^[a-zA-Z_][a-zA-Z0-9_.]*$/;
const RESERVED_ROOTS = new Set(["inputs", "params", "_index"]);

function labelOf(step: RawStep): string {
  return stepName(step) || stepId(step) || "";
}

/** The operator and operands of a condition, or null when it is empty or not recognised. */
export function readCondition(c: unknown): { op: string; operands: unknown[] } | null {
  if (!isObject(c)) return null;
  const keys = Object.keys(c);
  const op = keys[0];
  if (keys.length !== 1 || op === undefined || !(CONDITION_OPS as readonly string[]).includes(op)) return null;
  const v = c[op];
  return { op, operands: Array.isArray(v) ? v : op === "always" ? [] : [v] };
}

function conditionProblems(c: unknown, field: string, push: (code: string, sev: Severity, group: ProblemGroup, text: Msg, field: string) => void) {
  const read = readCondition(c);
  if (!read) {
    push("V7", "error", "invalid", { key: "workflowCanvas.check.v7Empty" }, field);
    return;
  }
  const { op, operands } = read;
  if ((op === "not_empty" || op === "empty") && operands.length !== 1) {
    push("V7", "error", "invalid", { key: "workflowCanvas.check.v7One", args: [op] }, field);
  } else if (op !== "always" && op !== "not_empty" && op !== "empty" && operands.length < 2) {
    push("V7", "error", "invalid", { key: "workflowCanvas.check.v7Two", args: [op] }, field);
  }
  // A regex condition matches its second operand against the pattern of its first, as the run does; a
  // pattern read from a variable is known only then.
  const pattern = operands[0];
  if (op === "regex" && typeof pattern === "string" && pattern !== "") {
    try {
      new RegExp(pattern);
    } catch {
      push("V6", "error", "invalid", { key: "workflowCanvas.check.v6", args: [pattern] }, field);
    }
  }
}

export interface CheckInput {
  steps: RawStep[];
  inputs?: InputDecl[];
  /** The step ids of the last run's breakpoint records. */
  lastRunStepIds?: string[];
  /** The workflow's own id: a run keeps a record for the workflow as a whole under it. */
  workflowId?: string;
  /** The variable analysis of these steps and inputs, when the caller has it already. */
  analysis?: Analysis;
}

export function localChecks({ steps, inputs = [], lastRunStepIds = [], workflowId, analysis = analyse(steps, inputs) }: CheckInput): Problem[] {
  const out: Problem[] = [];
  const declared = new Set(inputs.map((i) => i.name));
  const seenIds = new Set<string>();
  const captured = new Set<string>();
  const existing = new Set<string>();
  const kinds = new Map<string, string>();
  walk(steps, ({ step, ancestors }) => {
    const id = stepId(step);
    const label = labelOf(step);
    const push = (code: string, severity: Severity, group: ProblemGroup, text: Msg, field?: string) =>
      out.push({ code, severity, group, ...(id ? { stepId: id } : {}), stepLabel: label, ...(field ? { field } : {}), text });
    if (id) existing.add(id);
    if (id) kinds.set(id, kindOf(step));
    // V1
    if (!id) push("V1", "error", "missing", { key: "workflowCanvas.check.v1Missing" }, "id");
    else if (seenIds.has(id)) push("V1", "error", "structure", { key: "workflowCanvas.check.v1Duplicate", args: [id] }, "id");
    if (id) seenIds.add(id);
    // The save refuses a step without a name; the code is the native validator's, so its finding is not
    // listed twice.
    if (stepName(step) === "") push("required", "error", "missing", { key: "workflowCanvas.check.nameMissing" }, "name");
    const kind = kindOf(step);
    const action = (isObject(step.do) ? step.do : {}) as Record<string, unknown>;
    // V13: a legacy step makes the canvas read-only.
    if (kind === "custom") {
      push("V13", "error", "structure", { key: "workflowCanvas.check.v13" });
      return;
    }
    // V2 and empty waits
    if (kind === "seq" && Array.isArray(action.seq) && action.seq.length === 0) {
      out.push({ code: "V2", severity: "warning", group: "structure", ...(id ? { stepId: id } : {}), text: { key: "workflowCanvas.check.v2", args: [label] } });
    }
    if (kind === "wait") {
      const prompt = typeof action.wait === "string" ? action.wait.trim() : "";
      const auto = Array.isArray(action.auto) ? action.auto : [];
      if (prompt === "" && auto.length === 0) {
        out.push({ code: "empty_wait", severity: "warning", group: "structure", ...(id ? { stepId: id } : {}), text: { key: "workflowCanvas.check.emptyWait", args: [label] } });
      }
    }
    // V3
    if ((kind === "break" || kind === "continue") && !ancestors.some((a) => kindOf(a.step) === "loop")) {
      push("V3", "error", "structure", { key: "workflowCanvas.check.v3", args: [kind] });
    }
    // V4 and undeclared inputs
    const visible = analysis.before.get(id) ?? new Map();
    const reported = new Set<string>();
    for (const ref of referencesOf(step)) {
      if (ref.input) {
        if (!declared.has(ref.root) && !reported.has(`in:${ref.root}`)) {
          reported.add(`in:${ref.root}`);
          push("input_reference", "error", "variables", { key: "workflowCanvas.check.inputRef", args: [ref.root] }, ref.path);
        }
        continue;
      }
      if (RESERVED_ROOTS.has(ref.root) || declared.has(ref.root) || visible.has(ref.root) || reported.has(ref.root)) continue;
      reported.add(ref.root);
      push("V4", "warning", "variables", { key: "workflowCanvas.check.v4", args: [ref.root] }, ref.path);
    }
    // V6 and V7
    if (kind === "if" && isObject(action.if)) conditionProblems(action.if.condition, "do.if.condition", push);
    if (kind === "assert" && isObject(action.assert)) conditionProblems(action.assert.condition, "do.assert.condition", push);
    if (kind === "loop" && isObject(action.loop)) {
      if (action.loop.until !== undefined && action.loop.until !== null) conditionProblems(action.loop.until, "do.loop.until", push);
      // V8
      const max = action.loop.max === undefined ? 100 : Number(action.loop.max);
      if (!(max >= 1 && max <= 10000)) push("V8", "warning", "invalid", { key: "workflowCanvas.check.v8", args: [String(action.loop.max)] }, "do.loop.max");
    }
    // V9 and V10
    const cap = typeof step.capture === "string" ? step.capture : null;
    if (cap !== null && cap !== "") {
      if (!CAPTURE_RE.test(cap)) push("V9", "error", "invalid", { key: "workflowCanvas.check.v9", args: [cap] }, "capture");
      const name = captureOf(step)!;
      if (captured.has(rootOf(name))) push("V10", "warning", "variables", { key: "workflowCanvas.check.v10", args: [name] }, "capture");
      captured.add(rootOf(name));
    }
    // V12
    if (kind === "call" && (typeof action.call !== "string" || action.call.trim() === "")) {
      push("V12", "error", "missing", { key: "workflowCanvas.check.v12" }, "do.call");
    }
  });
  // V14
  const gone = new Set(lastRunStepIds.filter((s) => s !== workflowId && !stepsOfPathExist(s, existing, kinds)));
  if (gone.size > 0) {
    out.push({ code: "V14", severity: "warning", group: "runtime", text: { key: "workflowCanvas.check.v14", args: [gone.size] } });
  }
  return out;
}

/** The step ids of a run record's path ("seq/loop#2/step", with "\\", "/" and "#" escaped inside ids), the
 * iteration marks left out. */
export function pathSteps(path: string): string[] {
  const out: string[] = [];
  let current = "";
  let inIteration = false;
  for (let i = 0; i < path.length; i++) {
    const c = path[i]!;
    if (c === "\\" && i + 1 < path.length) {
      if (!inIteration) current += path[++i];
      else i++;
    } else if (c === "/") {
      out.push(current);
      current = "";
      inIteration = false;
    } else if (c === "#") {
      inIteration = true;
    } else if (!inIteration) {
      current += c;
    }
  }
  out.push(current);
  return out;
}

/** The ids of this canvas's steps that the run records name: every step on a record's path (a nested step's
 * record runs through its containers, a loop body's through the loop), down to a call, below which the path
 * runs through the called workflow's own steps. The workflow's own record is left out. */
export function recordedStepIds(paths: readonly string[], steps: RawStep[], workflowId: string): Set<string> {
  const kinds = new Map<string, string>();
  walk(steps, ({ step }) => {
    const id = stepId(step);
    if (id) kinds.set(id, kindOf(step));
  });
  const out = new Set<string>();
  for (const path of paths) {
    if (path === workflowId) continue;
    for (const id of pathSteps(path)) {
      out.add(id);
      if (kinds.get(id) === "call") break;
    }
  }
  return out;
}

// A record names a step that is gone when a step on its path is no longer there; below a call the path
// runs through the called workflow's own steps, which this canvas does not hold.
function stepsOfPathExist(path: string, existing: ReadonlySet<string>, kinds: ReadonlyMap<string, string>): boolean {
  for (const id of pathSteps(path)) {
    if (!existing.has(id)) return false;
    if (kinds.get(id) === "call") return true;
  }
  return true;
}

/** Whether the canvas must stay read-only (a legacy step is present). */
export function isReadOnly(problems: Problem[]): boolean {
  return problems.some((p) => p.code === "V13");
}

/** Whether the steps hold a legacy step, read off the steps themselves: what `isReadOnly` says of their
 * local checks, before those have run. */
export function hasLegacyStep(steps: RawStep[]): boolean {
  let legacy = false;
  walk(steps, ({ step }) => {
    if (!legacy && kindOf(step) === "custom") legacy = true;
  });
  return legacy;
}

/** One finding of the native check, as `wf_validate` and `wf_save` report it. */
export type NativeDiagnostic = WfValidationDiagnostic;

export function groupOfCategory(category: string | undefined): ProblemGroup {
  switch (category) {
    case "missing":
    case "required":
      return "missing";
    case "invalid":
      return "invalid";
    case "variable":
    case "variables":
      return "variables";
    case "runtime":
      return "runtime";
    default:
      return "structure";
  }
}

/** The inspector's name of the field a native finding points at: its JSON pointer into the step
 * ("/do/with/model", "~1" for "/" and "~0" for "~" inside a segment) as the dotted path the fields are
 * named by ("do.with.model"). */
export function fieldOfPointer(pointer: string): string {
  return pointer
    .split("/")
    .slice(1)
    .map((segment) => segment.replaceAll("~1", "/").replaceAll("~0", "~"))
    .join(".");
}

/** The native report's diagnostics added to the local problems; a native finding of the same code on the
 * same step as a local one is the same problem and is not listed twice. Native findings are never merged
 * with each other: two of one code on one step (two missing fields, two undeclared inputs) are two problems.
 * Codes with a dictionary text use it, others the validator's own detail. */
export function mergeNative(local: Problem[], diagnostics: NativeDiagnostic[], hasText: (key: string) => boolean): Problem[] {
  const seen = new Set(local.map((p) => `${p.code}|${p.stepId ?? ""}`));
  const out = [...local];
  for (const d of diagnostics) {
    const code = d.code || "validation";
    if (seen.has(`${code}|${d.step_id ?? ""}`)) continue;
    const dictKey = `workflowEditor.diagnostic.${code}`;
    out.push({
      code,
      severity: d.severity === "warning" ? "warning" : "error",
      group: groupOfCategory(d.category),
      ...(d.step_id ? { stepId: d.step_id } : {}),
      ...(d.field_path ? { field: fieldOfPointer(d.field_path) } : {}),
      text: hasText(dictKey) ? { key: dictKey } : { key: "workflowEditor.diagnostic.generic", args: [d.detail ?? code] },
      native: true,
    });
  }
  return out;
}

/** The problem's full text: "步骤「label」" and the rule's text for a step, the rule's text otherwise. */
export function problemText(p: Problem, t: (key: string, ...args: Array<string | number>) => string): string {
  const body = t(p.text.key, ...(p.text.args ?? []));
  if (p.stepLabel === undefined) return body;
  return t("workflowCanvas.check.step", p.stepLabel || t("workflowCanvas.unnamed")) + body;
}
