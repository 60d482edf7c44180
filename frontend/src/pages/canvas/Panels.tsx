// The canvas's side panels: problems and run log, workflow inputs, run traces, the debug run of a step,
// the scoped AI edit and the intent form.
import { memo, useCallback, useEffect, useRef, useState } from "react";
import { bridgeInvoke, bridgeInvokeLossless, bridgeListen } from "../../bridge";
import { isLosslessNumber, parseLossless, stringifyLossless } from "../../lib/losslessJson";
import type { WfTraceInvocation, WfTraceInvocationSummary, WfTraceRun } from "../../generated/commands.gen";
import { pageTime, useT } from "../../lib/i18n";
import { errorText, knownText, parseObject, refusalText, type RawWorkflow } from "./actions";
import type { InputDecl } from "./analysis";
import { localChecks, problemText, type Problem, type ProblemGroup } from "./checks";
import {
  MAX_STAGES,
  MAX_STAGE_NAME,
  MAX_STAGE_STEPS,
  buildInstruction,
  draftKey,
  intentId,
  newStage,
  readDraft,
  sentStages,
  submitProblem,
  writeDraft,
  type IntentStage,
} from "./intent";
import { newestFirst } from "./instants";
import type { LogLine } from "./live";
import { findStep, isObject, kindOf, stepName, walk, type RawStep } from "./model";
import { applyProposal, buildScopedRequest, checkProposal, fieldDiff, readProposal, type Proposal, type ScopedRequest } from "./scoped";

// ---- problems and run log ----------------------------------------------------------------------------

const GROUPS: Array<ProblemGroup | "all"> = ["all", "missing", "invalid", "structure", "variables", "runtime"];

/** A key per problem that follows what the problem says and where, not its place in the list: a problem
 * listed again after an edit keeps its row while problems before it come and go. Equal problems are told
 * apart by their order. */
export function problemKeys(problems: readonly Problem[]): string[] {
  const seen = new Map<string, number>();
  return problems.map((p) => {
    const base = JSON.stringify([p.code, p.severity, p.group, p.stepId ?? null, p.stepLabel ?? null, p.field ?? null, p.native === true, p.text.key, p.text.args ?? []]);
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    return `${base}#${n}`;
  });
}

// One problem's row; drawn again only when the problem says something else (its key) or a handler changes.
const ProblemRow = memo(
  function ProblemRow({ problem: p, locate, declareInput }: { rowKey: string; problem: Problem; locate(p: Problem): void; declareInput(name: string): void }) {
    const t = useT();
    return (
      <li className={`wfc-${p.severity}`} data-code={p.code}>
        <span>
          [{p.code}] {p.native ? `${t("workflowCanvas.nativeCheck")} · ` : ""}
          {problemText(p, t)}
        </span>
        {p.code === "input_reference" && typeof p.text.args?.[0] === "string" && (
          <button data-testid="problem-declare-input" onClick={() => declareInput(String(p.text.args?.[0]))}>{t("workflowCanvas.inputs.add")}</button>
        )}
        {p.stepId && <button onClick={() => locate(p)}>{t("workflowCanvas.locate")}</button>}
      </li>
    );
  },
  (a, b) => a.rowKey === b.rowKey && a.locate === b.locate && a.declareInput === b.declareInput,
);

export const ProblemsPanel = memo(function ProblemsPanel({
  problems,
  log,
  tab,
  setTab,
  locate,
  declareInput,
}: {
  problems: Problem[];
  log: LogLine[];
  tab: "problems" | "logs";
  setTab(tab: "problems" | "logs"): void;
  locate(p: Problem): void;
  declareInput(name: string): void;
}) {
  const t = useT();
  const [group, setGroup] = useState<ProblemGroup | "all">("all");
  const shown = problems.filter((p) => group === "all" || p.group === group);
  return (
    <section className="wfc-problems" data-testid="canvas-problems">
      <div className="wfc-tabs">
        <button className={tab === "problems" ? "active" : ""} data-testid="tab-problems" onClick={() => setTab("problems")}>
          {t("workflowCanvas.problems")} ({problems.length})
        </button>
        <button className={tab === "logs" ? "active" : ""} data-testid="tab-logs" onClick={() => setTab("logs")}>
          {t("workflowCanvas.logs")}
        </button>
        {tab === "problems" &&
          GROUPS.map((g) => (
            <button key={g} className={`wfc-group${g === group ? " active" : ""}`} onClick={() => setGroup(g)}>
              {t(`workflowCanvas.group.${g}`)}
            </button>
          ))}
      </div>
      {tab === "problems" ? (
        <ul className="wfc-problem-list" data-testid="problem-list">
          {shown.length === 0 && <li>{t("workflowCanvas.noProblems")}</li>}
          {problemKeys(shown).map((key, i) => (
            <ProblemRow key={key} rowKey={key} problem={shown[i]!} locate={locate} declareInput={declareInput} />
          ))}
        </ul>
      ) : (
        <ul className="wfc-log" data-testid="run-log">
          {log.map((l, i) => (
            <li key={i} className={`wfc-log-${l.level}`}>
              {t(l.text.key, ...(l.text.args ?? []))}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
});

// ---- workflow inputs ---------------------------------------------------------------------------------

const INPUT_TYPES = ["string", "number", "boolean", "path", "json"] as const;

/** What is wrong with one declaration (a dictionary key), or null. */
export function inputProblem(inputs: InputDecl[], index: number): string | null {
  const i = inputs[index];
  if (!i) return null;
  if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(i.name)) return "workflowCanvas.inputs.badName";
  if (["inputs", "params", "_index"].includes(i.name)) return "workflowCanvas.inputs.reserved";
  if (inputs.some((o, j) => j !== index && o.name === i.name)) return "workflowCanvas.inputs.duplicate";
  if (i.default !== undefined && i.type === "number" && !((typeof i.default === "number" && Number.isFinite(i.default)) || isLosslessNumber(i.default))) return "workflowCanvas.inputs.badNumber";
  return null;
}

/** The text the default field shows: a json input's default as its JSON text (a string in quotes), any
 * other default as typed. */
export function defaultText(i: InputDecl): string {
  if (i.default === undefined) return "";
  if (i.type === "json" || typeof i.default !== "string") return stringifyLossless(i.default);
  return i.default;
}

/** The declaration with the default field's text taken in, or null when a json input's text is no JSON.
 * A json input keeps the value the text writes: the runs that take the default without the run dialog
 * (a schedule, a call step, the agent) get the same value the dialog would send. */
export function withDefaultText(i: InputDecl, text: string): InputDecl | null {
  const next = { ...i };
  if (text === "") {
    delete next.default;
    return next;
  }
  if (i.type === "json") {
    try {
      next.default = parseLossless(text);
    } catch {
      return null;
    }
  } else if (i.type === "number") next.default = Number(text);
  else if (i.type === "boolean") next.default = text === "true";
  else next.default = text;
  return next;
}

/** A declaration with its type changed: a default that does not fit the new type is dropped, and so are
 * the levels of an enum input, which the save refuses on any other type. */
export function retype(i: InputDecl, type: string): InputDecl {
  const next: InputDecl = { ...i, type };
  if (type !== "enum") delete next.options;
  const d = i.default;
  const fits =
    d === undefined ||
    (type === "number" && (typeof d === "number" || isLosslessNumber(d))) ||
    (type === "boolean" && typeof d === "boolean") ||
    ((type === "string" || type === "path") && typeof d === "string") ||
    type === "json";
  if (!fits) delete next.default;
  return next;
}

/** The inputs with `name` declared as a string input (unchanged when it is declared already). */
export function declareInput(inputs: InputDecl[], name: string): InputDecl[] {
  if (inputs.some((i) => i.name === name)) return inputs;
  return [...inputs, { name, type: "string", required: false, sensitive: false }];
}

export function InputsEditor({ inputs, onChange, focus }: { inputs: InputDecl[]; onChange(next: InputDecl[]): void; focus?: string | null }) {
  const t = useT();
  // Rows whose default field holds text that is no JSON (a json input keeps its last valid default).
  const [badDefault, setBadDefault] = useState<Partial<Record<number, true>>>({});
  const markDefault = (n: number, bad: boolean) =>
    setBadDefault((old) => (!!old[n] === bad ? old : { ...old, [n]: bad || undefined }));
  const set = (i: number, next: InputDecl) => onChange(inputs.map((x, j) => (j === i ? next : x)));
  const reorder = (next: InputDecl[]) => {
    setBadDefault({});
    onChange(next);
  };
  const move = (i: number, d: number) => {
    const next = [...inputs];
    const [x] = next.splice(i, 1);
    if (x) next.splice(i + d, 0, x);
    reorder(next);
  };
  return (
    <div className="wfc-inputs" data-testid="canvas-inputs-editor">
      <strong>{t("workflowCanvas.inputs")}</strong>
      {inputs.length === 0 && <p>{t("workflowCanvas.inputs.none")}</p>}
      {inputs.map((i, n) => {
        const problem = inputProblem(inputs, n) ?? (badDefault[n] ? "workflowCanvas.inputs.badJson" : null);
        return (
          <div className="wfc-input" key={n}>
            <input aria-label={t("workflowCanvas.inputs.name")} data-input={i.name} autoFocus={focus === i.name} value={i.name} onChange={(e) => set(n, { ...i, name: e.target.value })} />
            <select
              aria-label={t("workflowCanvas.inputs.type")}
              value={i.type ?? "string"}
              onChange={(e) => {
                markDefault(n, false);
                set(n, retype(i, e.target.value));
              }}
            >
              {/* An enum input (written outside the canvas) shows its own type; its levels are not edited here. */}
              {[...INPUT_TYPES, ...(i.type === "enum" ? ["enum"] : [])].map((x) => <option key={x} value={x}>{x}</option>)}
            </select>
            <label><input type="checkbox" checked={!!i.required} onChange={(e) => set(n, { ...i, required: e.target.checked })} />{t("workflowCanvas.inputs.required")}</label>
            <label><input type="checkbox" checked={!!i.sensitive} onChange={(e) => set(n, { ...i, sensitive: e.target.checked })} />{t("workflowCanvas.inputs.sensitive")}</label>
            <input
              key={`${i.type ?? "string"}:${defaultText(i)}`}
              aria-label={t("workflowCanvas.inputs.default")}
              placeholder={t("workflowCanvas.inputs.default")}
              defaultValue={defaultText(i)}
              onBlur={(e) => {
                const next = withDefaultText(i, e.target.value);
                markDefault(n, next === null);
                if (next) set(n, next);
              }}
            />
            <input aria-label={t("workflowCanvas.inputs.description")} placeholder={t("workflowCanvas.inputs.description")} value={i.description ?? ""} onChange={(e) => set(n, { ...i, description: e.target.value })} />
            <button disabled={n === 0} onClick={() => move(n, -1)}>{t("workflowCanvas.inputs.up")}</button>
            <button disabled={n === inputs.length - 1} onClick={() => move(n, 1)}>{t("workflowCanvas.inputs.down")}</button>
            <button onClick={() => reorder(inputs.filter((_, j) => j !== n))}>{t("workflowCanvas.delete")}</button>
            {problem && <em className="wfc-error">{t(problem)}</em>}
          </div>
        );
      })}
      <button onClick={() => onChange([...inputs, { name: `input${inputs.length + 1}`, type: "string", required: false, sensitive: false }])}>
        {t("workflowCanvas.inputs.add")}
      </button>
    </div>
  );
}

// ---- traces ------------------------------------------------------------------------------------------

/** A run of `wf_trace_list`, as far as the panels read it (a replayed record may lack the optional parts). */
/** A recorded run's start as the user reads times (the record keeps RFC 3339 with nanoseconds). */
export function shownTime(at: string | undefined): string {
  const ms = Date.parse(at ?? "");
  return Number.isNaN(ms) ? (at ?? "") : pageTime(new Date(ms));
}

export type TraceRun = Pick<WfTraceRun, "run_id" | "status"> & Partial<Pick<WfTraceRun, "started_at" | "debug" | "revision">> & {
  invocations: Array<Pick<WfTraceInvocationSummary, "id" | "step_id" | "status"> & Partial<Pick<WfTraceInvocationSummary, "step_name">>>;
};

function readRuns(value: unknown, debug: boolean): TraceRun[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((r): r is Record<string, unknown> => isObject(r) && typeof r.run_id === "string")
    .map((r) => ({
      run_id: r.run_id as string,
      status: String(r.status ?? ""),
      started_at: typeof r.started_at === "string" ? r.started_at : "",
      debug,
      revision: typeof r.revision === "string" ? r.revision : "",
      invocations: Array.isArray(r.invocations) ? (r.invocations.filter(isObject) as TraceRun["invocations"]) : [],
    }));
}

const TRACE_TABS = ["output", "inputs", "variables_before", "variables_after", "attempts", "verification", "definition"] as const;
const TRACE_TAB_KEYS: Record<(typeof TRACE_TABS)[number], string> = {
  output: "workflowCanvas.trace.output",
  inputs: "workflowCanvas.trace.inputs",
  variables_before: "workflowCanvas.trace.before",
  variables_after: "workflowCanvas.trace.after",
  attempts: "workflowCanvas.trace.attempts",
  verification: "workflowCanvas.trace.verification",
  definition: "workflowCanvas.trace.definition",
};

export async function listTraces(workflowId: string, which: "normal" | "debug" | "both"): Promise<TraceRun[]> {
  const out: TraceRun[] = [];
  if (which !== "debug") out.push(...readRuns(await bridgeInvoke("wf_trace_list", { workflowId, debug: false }), false));
  if (which !== "normal") out.push(...readRuns(await bridgeInvoke("wf_trace_list", { workflowId, debug: true }), true));
  // Newest start first; runs that started at the same instant keep their order.
  return out.sort((a, b) => newestFirst(a.started_at, b.started_at));
}

export function InvocationView({ workflowId, run, invocationId }: { workflowId: string; run: TraceRun; invocationId: number }) {
  const t = useT();
  const [tab, setTab] = useState<(typeof TRACE_TABS)[number]>("output");
  const [trace, setTrace] = useState<WfTraceInvocation | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    let live = true;
    bridgeInvokeLossless("wf_trace_read", { workflowId, runId: run.run_id, debug: !!run.debug, invocationId })
      .then((v) => live && setTrace(v && typeof v === "object" ? v : null))
      .catch((e) => live && setError(errorText(e)));
    return () => {
      live = false;
    };
  }, [workflowId, run, invocationId]);
  if (error) return <div className="wfc-error">{t("workflowCanvas.trace.failed", refusalText(error, t))}</div>;
  // A step that failed has no output; its error text is what it left.
  const failed = tab === "output" && typeof trace?.output !== "string" && typeof trace?.error === "string";
  const value = failed ? trace?.error : trace?.[tab];
  return (
    <div className="wfc-invocation" data-testid="trace-invocation">
      <div className="wfc-tabs">
        {TRACE_TABS.map((k) => (
          <button key={k} className={k === tab ? "active" : ""} data-testid={`trace-tab-${k}`} onClick={() => setTab(k)}>
            {t(TRACE_TAB_KEYS[k])}
          </button>
        ))}
      </div>
      <pre data-testid="trace-content" className={failed ? "wfc-error" : undefined}>{typeof value === "string" ? value : stringifyLossless(value ?? null, 2)}</pre>
    </div>
  );
}

// A run's and a step's outcome as the trace list names them; a state it does not know stands as written.
const TRACE_STATUS_KEYS: Record<string, string> = {
  running: "workflowCanvas.trace.status.running",
  paused: "workflowCanvas.trace.status.paused",
  success: "workflowCanvas.trace.status.success",
  error: "workflowCanvas.trace.status.error",
  cancelled: "workflowCanvas.trace.status.cancelled",
  interrupted: "workflowCanvas.trace.status.interrupted",
  completed_with_skips: "workflowCanvas.trace.status.skipped",
};

export function traceStatus(status: string, t: (k: string) => string): string {
  return knownText(TRACE_STATUS_KEYS, status, t);
}

export function TraceViewer({ workflowId }: { workflowId: string }) {
  const t = useT();
  const [which, setWhich] = useState<"normal" | "debug" | "both">("both");
  const [runs, setRuns] = useState<TraceRun[]>([]);
  const [chosen, setChosen] = useState<{ run: TraceRun; invocation: number } | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    let live = true;
    listTraces(workflowId, which)
      .then((r) => live && setRuns(r))
      .catch((e) => live && setError(errorText(e)));
    return () => {
      live = false;
    };
  }, [workflowId, which]);
  return (
    <div className="wfc-traces" data-testid="canvas-traces-panel">
      <div className="wfc-tabs">
        {(["normal", "debug", "both"] as const).map((w) => (
          <button key={w} className={w === which ? "active" : ""} onClick={() => setWhich(w)}>
            {t(`workflowCanvas.trace.${w}`)}
          </button>
        ))}
      </div>
      {error && <div className="wfc-error">{t("workflowCanvas.trace.failed", refusalText(error, t))}</div>}
      {runs.length === 0 && <p>{t("workflowCanvas.trace.none")}</p>}
      <ul className="wfc-trace-runs" data-testid="trace-runs">
        {runs.map((r) => (
          <li key={`${r.debug ? "d" : "n"}:${r.run_id}`}>
            <div>
              {r.debug ? "🐞 " : ""}
              {shownTime(r.started_at)} · {traceStatus(r.status, t)}
            </div>
            <ul>
              {r.invocations.map((inv) => (
                <li key={inv.id}>
                  <button data-testid={`trace-inv-${inv.step_id}`} onClick={() => setChosen({ run: r, invocation: inv.id })}>
                    {inv.step_name || inv.step_id} · {traceStatus(inv.status, t)}
                  </button>
                </li>
              ))}
            </ul>
          </li>
        ))}
      </ul>
      {chosen && <InvocationView workflowId={workflowId} run={chosen.run} invocationId={chosen.invocation} />}
    </div>
  );
}

// ---- debug runs --------------------------------------------------------------------------------------

export const DEBUG_POLL_MS = 1500;
const DEBUG_STATUS_KEYS: Record<string, string> = {
  running: "workflowCanvas.debug.status.running",
  paused: "workflowCanvas.debug.status.paused",
  success: "workflowCanvas.debug.status.success",
  error: "workflowCanvas.debug.status.error",
  cancelled: "workflowCanvas.debug.status.cancelled",
  interrupted: "workflowCanvas.debug.status.interrupted",
  completed_with_skips: "workflowCanvas.debug.status.skipped",
};

/** The checks before a debug run of the steps in scope: the local errors, blank names and delays that are
 * not positive (dictionary texts). */
export function debugPreflight(scope: RawStep[], inputs: InputDecl[], t: (k: string, ...a: Array<string | number>) => string): string[] {
  const out = localChecks({ steps: scope, inputs })
    .filter((p) => p.severity === "error")
    .map((p) => problemText(p, t));
  walk(scope, ({ step }) => {
    const label = stepName(step) || String(step.id ?? "");
    if (stepName(step).trim() === "") out.push(t("workflowCanvas.check.step", label || t("workflowCanvas.unnamed")) + t("workflowCanvas.debug.blankName"));
    if (kindOf(step) === "sleep" && !(Number((step.do as { sleep?: unknown }).sleep) > 0)) out.push(t("workflowCanvas.check.step", label) + t("workflowCanvas.debug.badSleep"));
  });
  return out;
}

/** Test values taken from a past invocation of the step: which run and invocation, before or after it, and
 * the text they were filled in as (an edit of it afterwards counts as modified). */
export interface TakenValues {
  run: TraceRun;
  invocationId: number;
  phase: "before" | "after";
  text: string;
}

/** The variables of a read invocation before or after it, as the test-value text; null when the trace has
 * none to give. */
export function historyValues(trace: unknown, phase: "before" | "after"): string | null {
  if (!isObject(trace)) return null;
  const vars = trace[phase === "before" ? "variables_before" : "variables_after"];
  return isObject(vars) ? stringifyLossless(vars, 2) : null;
}

/** The debug request's `source`: manual, or the past invocation the test values came from. */
export function debugSource(taken: TakenValues | null, text: string): Record<string, unknown> {
  if (!taken) return { kind: "manual" };
  return {
    kind: "history",
    run_id: taken.run.run_id,
    invocation_id: taken.invocationId,
    revision: taken.run.revision ?? "",
    phase: taken.phase,
    modified: text !== taken.text,
  };
}

/** The past runs that executed the step, each with its last invocation of it (newest run first). */
export function pastInvocations(runs: TraceRun[], stepId: string): Array<{ run: TraceRun; invocationId: number }> {
  const out: Array<{ run: TraceRun; invocationId: number }> = [];
  for (const run of runs) {
    const inv = run.invocations.filter((i) => i.step_id === stepId).pop();
    if (inv) out.push({ run, invocationId: inv.id });
  }
  return out;
}

// Fills the test values from a past invocation of the step.
function HistoryValues({ workflowId, stepId, take }: { workflowId: string; stepId: string; take(v: TakenValues): void }) {
  const t = useT();
  const [past, setPast] = useState<Array<{ run: TraceRun; invocationId: number }> | null>(null);
  const [chosen, setChosen] = useState(0);
  const [phase, setPhase] = useState<"before" | "after">("before");
  const [error, setError] = useState("");
  const load = async () => {
    setError("");
    try {
      setPast(pastInvocations(await listTraces(workflowId, "both"), stepId));
      setChosen(0);
    } catch (e) {
      setError(t("workflowCanvas.trace.failed", refusalText(errorText(e), t)));
    }
  };
  const fill = async () => {
    const pick = past?.[chosen];
    if (!pick) return;
    try {
      const trace = await bridgeInvokeLossless("wf_trace_read", { workflowId, runId: pick.run.run_id, debug: !!pick.run.debug, invocationId: pick.invocationId });
      const text = historyValues(trace, phase);
      if (text === null) return setError(t("workflowCanvas.debug.historyNone"));
      setError("");
      take({ run: pick.run, invocationId: pick.invocationId, phase, text });
    } catch (e) {
      setError(t("workflowCanvas.trace.failed", refusalText(errorText(e), t)));
    }
  };
  return (
    <div className="wfc-history-values" data-testid="debug-history">
      {past === null ? (
        <button data-testid="debug-history-load" onClick={() => void load()}>{t("workflowCanvas.debug.fromHistory")}</button>
      ) : past.length === 0 ? (
        <p>{t("workflowCanvas.debug.historyNone")}</p>
      ) : (
        <>
          <select data-testid="debug-history-run" value={chosen} onChange={(e) => setChosen(Number(e.target.value))}>
            {past.map((p, i) => (
              <option key={`${p.run.debug ? "d" : "n"}:${p.run.run_id}`} value={i}>
                {p.run.debug ? "🐞 " : ""}
                {shownTime(p.run.started_at)} · {traceStatus(p.run.status, t)}
              </option>
            ))}
          </select>
          <select data-testid="debug-history-phase" value={phase} onChange={(e) => setPhase(e.target.value as "before" | "after")}>
            <option value="before">{t("workflowCanvas.trace.before")}</option>
            <option value="after">{t("workflowCanvas.trace.after")}</option>
          </select>
          <button data-testid="debug-history-fill" onClick={() => void fill()}>{t("workflowCanvas.debug.fill")}</button>
        </>
      )}
      {error && <div className="wfc-error">{error}</div>}
    </div>
  );
}

export function DebugPanel({ workflowId, steps, inputs, raw, stepId }: { workflowId: string; steps: RawStep[]; inputs: InputDecl[]; raw: RawWorkflow | null; stepId: string }) {
  const t = useT();
  const [mode, setMode] = useState<"node" | "through">("node");
  const [vars, setVars] = useState("{}");
  const [taken, setTaken] = useState<TakenValues | null>(null);
  const [runtimeInputs, setRuntimeInputs] = useState("{}");
  const [useRetry, setUseRetry] = useState(false);
  const [errors, setErrors] = useState<string[]>([]);
  const [runId, setRunId] = useState<string | null>(null);
  const [run, setRun] = useState<TraceRun | null>(null);
  const [message, setMessage] = useState("");
  // A pause the program confirmed: the run's trace still reads "running" while it waits.
  const [userPaused, setUserPaused] = useState(false);

  const start = async () => {
    const variables = parseObject(vars);
    const runtime = parseObject(runtimeInputs);
    if (!variables) return setErrors([t("workflowCanvas.debug.badVariables")]);
    if (!runtime) return setErrors([t("workflowCanvas.debug.badInputs")]);
    const loc = findStep(steps, stepId);
    const scope = mode === "node" && loc ? [loc.step] : steps;
    const pre = debugPreflight(scope, inputs, t);
    if (pre.length > 0) return setErrors(pre);
    try {
      const report = await bridgeInvokeLossless("wf_validate", { workflow: { ...(raw ?? { id: workflowId, name: "" }), steps: scope, inputs } as never });
      if (isObject(report) && report.passed === false) {
        return setErrors([t("workflowCanvas.debug.preflightFailed"), ...((report.errors as string[] | undefined) ?? [])]);
      }
      setErrors([]);
      const answer = await bridgeInvokeLossless("wf_debug_run", {
        request: {
          workflow_id: workflowId,
          steps,
          inputs,
          selected_step_id: stepId,
          mode,
          variables,
          runtime_inputs: runtime,
          use_retry_policy: useRetry,
          source: debugSource(taken, vars),
        },
      });
      const id = answer && typeof answer === "object" && typeof answer.run_id === "string" ? answer.run_id : null;
      if (!id) return setMessage(t("workflowCanvas.debug.noRunId"));
      setRunId(id);
      setRun(null);
      setUserPaused(false);
      setMessage("");
    } catch (e) {
      setErrors([refusalText(errorText(e), t)]);
    }
  };

  // A run "through" the step stops after it (the program says so in the run's events): it then waits to be
  // resumed like a paused one.
  useEffect(() => {
    if (!runId) return;
    const stop = bridgeListen("workflow-event", (e) => {
      if (e.event === "step_run_paused" && e.reason === "debug_after_step") setUserPaused(true);
    });
    return () => void stop.then((f) => f());
  }, [runId]);

  // While the run lasts its trace is polled.
  const active = runId !== null && (run === null || run.status === "running" || run.status === "paused");
  useEffect(() => {
    if (!active || !runId) return;
    let live = true;
    const poll = async () => {
      try {
        const found = readRuns(await bridgeInvoke("wf_trace_list", { workflowId, debug: true }), true).find((r) => r.run_id === runId);
        if (live && found) setRun({ ...found, status: pausedAware(found) });
      } catch {
        /* the next poll tries again */
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), DEBUG_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [active, runId, workflowId]);

  const control = async (action: "pause" | "resume" | "cancel") => {
    if (!runId) return;
    try {
      await bridgeInvoke("wf_debug_control", { workflowId, runId, action });
      setMessage("");
      if (action === "pause") setUserPaused(true);
      if (action === "resume") setUserPaused(false);
    } catch {
      setMessage(t("workflowCanvas.debug.unconfirmed"));
    }
  };

  const shownStatus = run && (run.status === "running" || run.status === "paused") && userPaused ? "paused" : run?.status;
  const last = run?.invocations.filter((i) => i.step_id === stepId).pop() ?? null;
  return (
    <div className="wfc-debug" data-testid="canvas-debug">
      <label className="wfc-field">
        <select data-testid="debug-mode" value={mode} onChange={(e) => setMode(e.target.value as "node" | "through")}>
          <option value="node">{t("workflowCanvas.debug.modeNode")}</option>
          <option value="through">{t("workflowCanvas.debug.modeThrough")}</option>
        </select>
      </label>
      <label className="wfc-field">
        <span>{t("workflowCanvas.debug.variables")}</span>
        <textarea rows={3} data-testid="debug-variables" value={vars} onChange={(e) => setVars(e.target.value)} />
      </label>
      <HistoryValues
        workflowId={workflowId}
        stepId={stepId}
        take={(v) => {
          setTaken(v);
          setVars(v.text);
        }}
      />
      <label className="wfc-field">
        <span>{t("workflowCanvas.debug.inputs")}</span>
        <textarea rows={3} value={runtimeInputs} onChange={(e) => setRuntimeInputs(e.target.value)} />
      </label>
      <label>
        <input type="checkbox" checked={useRetry} onChange={(e) => setUseRetry(e.target.checked)} />
        {t("workflowCanvas.debug.retry")}
      </label>
      <div className="wfc-inspector-actions">
        <button data-testid="debug-start" disabled={active} onClick={() => void start()}>{t("workflowCanvas.debug.start")}</button>
        <button data-testid="debug-pause" disabled={!active || shownStatus === "paused"} onClick={() => void control("pause")}>{t("workflowCanvas.debug.pause")}</button>
        <button data-testid="debug-resume" disabled={!active || shownStatus !== "paused"} onClick={() => void control("resume")}>{t("workflowCanvas.debug.resume")}</button>
        <button data-testid="debug-cancel" disabled={!active} onClick={() => void control("cancel")}>{t("workflowCanvas.debug.cancel")}</button>
      </div>
      {errors.map((e) => <div className="wfc-error" key={e}>{e}</div>)}
      {message && <div className="wfc-error">{message}</div>}
      {run && (
        <div data-testid="debug-status" data-status={shownStatus}>
          {t(DEBUG_STATUS_KEYS[shownStatus ?? "running"] ?? "workflowCanvas.debug.status.running")}
        </div>
      )}
      {run && last && <InvocationView workflowId={workflowId} run={run} invocationId={last.id} />}
    </div>
  );
}

// A run whose trace says running while one invocation waits paused reads as paused.
function pausedAware(run: TraceRun): string {
  if (run.status === "running" && run.invocations.some((i) => i.status === "paused")) return "paused";
  return run.status;
}

// ---- scoped AI edit ----------------------------------------------------------------------------------

export function ScopedEditPanel({ steps, inputs, selected, onApply }: { steps: RawStep[]; inputs: InputDecl[]; selected: string[]; onApply(next: RawStep[]): void }) {
  const t = useT();
  const [instruction, setInstruction] = useState("");
  const [phase, setPhase] = useState<"idle" | "waiting" | "correcting">("idle");
  const [proposal, setProposal] = useState<{ request: ScopedRequest; proposal: Proposal } | null>(null);
  const [message, setMessage] = useState("");
  const requestId = useRef<string | null>(null);
  const current = useRef({ steps, inputs });
  current.current = { steps, inputs };

  useEffect(() => {
    const stop = bridgeListen("workflow-edit-progress", (p) => {
      if (p.request_id === requestId.current && p.phase === "correcting") setPhase("correcting");
    });
    return () => void stop.then((f) => f());
  }, []);

  const send = async () => {
    const id = intentId();
    const built = buildScopedRequest(steps, inputs, selected, instruction, id);
    if (!built.ok) return setMessage(t(`workflowCanvas.scoped.${built.reason}`));
    requestId.current = id;
    setPhase("waiting");
    setMessage("");
    setProposal(null);
    try {
      const answer = readProposal(await bridgeInvokeLossless("wf_propose_scoped_edit", { request: built.request }));
      if (requestId.current !== id) return;
      if (!answer) return setMessage(t("workflowCanvas.scoped.invalid_proposal"));
      const verdict = checkProposal(answer, built.request, current.current);
      if (!verdict.ok) return setMessage(t(`workflowCanvas.scoped.${verdict.reason}`));
      setProposal({ request: built.request, proposal: answer });
    } catch (e) {
      setMessage(t("workflowCanvas.scoped.failed", errorText(e)));
    } finally {
      if (requestId.current === id) setPhase("idle");
    }
  };

  return (
    <div className="wfc-scoped" data-testid="canvas-scoped-panel">
      <label className="wfc-field">
        <span>{t("workflowCanvas.scoped.instruction")}</span>
        <textarea rows={4} value={instruction} onChange={(e) => setInstruction(e.target.value)} />
      </label>
      <button disabled={phase !== "idle" || instruction.trim() === ""} onClick={() => void send()}>{t("workflowCanvas.scoped.send")}</button>
      {phase === "waiting" && <div>{t("workflowCanvas.scoped.waiting")}</div>}
      {phase === "correcting" && <div>{t("workflowCanvas.scoped.correcting")}</div>}
      {message && <div className="wfc-error">{message}</div>}
      {proposal && (
        <div className="wfc-preview" data-testid="scoped-preview">
          <strong>{t("workflowCanvas.scoped.preview")}</strong>
          {proposal.proposal.summary && <p>{proposal.proposal.summary}</p>}
          {proposal.proposal.updates.map((u) => {
            const before = findStep(steps, u.step_id)?.step ?? {};
            return (
              <table key={u.step_id}>
                <caption>{u.step_id}</caption>
                <tbody>
                  {fieldDiff(before, u.step).map((d) => (
                    <tr key={d.path}>
                      <td>{d.path}</td>
                      <td className="wfc-before">{d.before}</td>
                      <td className="wfc-after">{d.after}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            );
          })}
          <button
            onClick={() => {
              const verdict = checkProposal(proposal.proposal, proposal.request, current.current);
              if (!verdict.ok) {
                setMessage(t(`workflowCanvas.scoped.${verdict.reason}`));
                setProposal(null);
                return;
              }
              onApply(applyProposal(steps, proposal.proposal));
              setProposal(null);
            }}
          >
            {t("workflowCanvas.apply")}
          </button>
          <button onClick={() => setProposal(null)}>{t("workflowCanvas.cancel")}</button>
        </div>
      )}
    </div>
  );
}

// ---- intent form -------------------------------------------------------------------------------------

async function pluginDir(): Promise<string | null> {
  const dirs = await bridgeInvoke("list_data_dirs");
  return (dirs ?? []).find((d) => d.key === "plugin")?.path ?? null;
}

export function IntentForm({ workflowId, workflowName, save, close }: { workflowId: string; workflowName: string; save(): Promise<boolean>; close(): void }) {
  const t = useT();
  const [key, setKey] = useState<string | null>(null);
  const [stages, setStages] = useState<IntentStage[]>([]);
  const [error, setError] = useState("");
  const [confirmClear, setConfirmClear] = useState(false);

  useEffect(() => {
    let live = true;
    void pluginDir()
      .then((dir) => {
        if (!live) return;
        if (!dir) return setError(t("workflowCanvas.intent.noWorkspace"));
        const k = draftKey(dir, workflowId);
        setKey(k);
        const read = readDraft(window.localStorage.getItem(k));
        if (!read.ok) setError(read.error);
        else setStages(read.stages.length > 0 ? read.stages : [newStage()]);
      })
      .catch(() => live && setError(t("workflowCanvas.intent.noWorkspace")));
    return () => {
      live = false;
    };
  }, [workflowId, t]);

  const change = useCallback(
    (next: IntentStage[]) => {
      setStages(next);
      if (!key) return;
      try {
        window.localStorage.setItem(key, writeDraft(next));
      } catch (e) {
        setError(t("workflowCanvas.intent.writeFailed", errorText(e)));
      }
    },
    [key, t],
  );

  const problem = submitProblem(stages);
  const submit = async () => {
    if (problem) return setError(t(problem));
    try {
      if (!(await save())) throw new Error(t("workflowCanvas.saveNoAnswer"));
      const text = buildInstruction(workflowName, workflowId, sentStages(stages));
      close();
      window.dispatchEvent(new CustomEvent("velkor:append-to-chat", { detail: { text, mode: "workflow" } }));
    } catch (e) {
      setError(t("workflowCanvas.intent.submitFailed", errorText(e)));
    }
  };

  if (!key) return <div className="wfc-intent">{error}</div>;
  return (
    <div className="wfc-intent" data-testid="canvas-intent-form">
      <strong>{t("workflowCanvas.intent")}</strong>
      {stages.map((s, si) => (
        <fieldset key={s.id} className="wfc-stage">
          <input
            data-testid={`intent-stage-${si}`}
            placeholder={t("workflowCanvas.intent.stage")}
            maxLength={MAX_STAGE_NAME}
            value={s.name}
            onChange={(e) => change(stages.map((x) => (x.id === s.id ? { ...x, name: e.target.value.slice(0, MAX_STAGE_NAME) } : x)))}
          />
          {s.steps.map((st, i) => (
            <input
              key={st.id}
              data-testid={`intent-step-${si}-${i}`}
              placeholder={t("workflowCanvas.intent.step")}
              value={st.intent}
              onChange={(e) => change(stages.map((x) => (x.id === s.id ? { ...x, steps: x.steps.map((y) => (y.id === st.id ? { ...y, intent: e.target.value } : y)) } : x)))}
            />
          ))}
          <button
            disabled={s.steps.length >= MAX_STAGE_STEPS}
            title={t("workflowCanvas.intent.maxSteps", MAX_STAGE_STEPS)}
            onClick={() => change(stages.map((x) => (x.id === s.id ? { ...x, steps: [...x.steps, { id: intentId(), intent: "" }] } : x)))}
          >
            {t("workflowCanvas.intent.addStep")}
          </button>
        </fieldset>
      ))}
      <button disabled={stages.length >= MAX_STAGES} title={t("workflowCanvas.intent.maxStages", MAX_STAGES)} onClick={() => change([...stages, newStage()])}>
        {t("workflowCanvas.intent.addStage")}
      </button>
      <p className="wfc-hint">{t("workflowCanvas.intent.keep")}</p>
      {error && <div className="wfc-error" data-testid="intent-error">{error}</div>}
      <div className="wfc-inspector-actions">
        <button data-testid="intent-submit" onClick={() => void submit()}>{t("workflowCanvas.intent.submit")}</button>
        {confirmClear ? (
          <button
            onClick={() => {
              if (key) window.localStorage.removeItem(key);
              setStages([newStage()]);
              setConfirmClear(false);
            }}
          >
            {t("workflowCanvas.intent.clearConfirm")}
          </button>
        ) : (
          <button onClick={() => setConfirmClear(true)}>{t("workflowCanvas.intent.clear")}</button>
        )}
      </div>
    </div>
  );
}
