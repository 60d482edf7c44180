// The editor of one workflow: the current layer drawn as a graph, the add-step palette, the inspector of the
// selected step, the problems and run-log panel, and the toolbar (save, check, run, undo, traces, intent form,
// AI edit). Every structural change goes through the checked edit operations and the undo history.
import { createContext, memo, startTransition, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type DragEvent as ReactDragEvent, type MouseEvent as ReactMouseEvent, type PointerEvent as ReactPointerEvent } from "react";
import {
  ReactFlow,
  ReactFlowProvider,
  Background,
  Controls,
  Handle,
  Position,
  getSmoothStepPath,
  useReactFlow,
  useReactFlowStoreApi,
  type Node,
  type Edge,
  type EdgeProps,
  type NodeProps,
  type ReactFlowState,
  type Viewport,
} from "@xyflow/react";
import { flushSync } from "react-dom";
import "@xyflow/react/dist/style.css";
import "./canvas.css";
import { bridgeInvoke, bridgeInvokeLossless, bridgeListen } from "../../bridge";
import { copyLossless, stringifyLossless } from "../../lib/losslessJson";
import { hasText, useT } from "../../lib/i18n";
import { localChecks, mergeNative, isReadOnly, hasLegacyStep, recordedStepIds, type Problem } from "./checks";
import { analyse, outsideSources, type Analysis, type InputDecl } from "./analysis";
import { readCondition } from "./checks";
import { readLayout, layoutLayer, layerChain, dropIndex, pruneLayout, emptyLayout, type StoredLayout, type LaidNode } from "./layout";
import {
  allIds,
  duplicateStep,
  isObject,
  findStep,
  isContainer,
  kindOf,
  newStep,
  stepId,
  stepName,
  walk,
  STEP_KINDS,
  ROOT_LAYER,
  type LaneName,
  type RawStep,
  type StepKind,
} from "./model";
import { checkOp, push, redo, startHistory, undo, type EditOp, type History, type Msg } from "./ops";
import { applyEvents, descendantCounts, emptyLive, replayState, type LiveState, type RunEvent, type StepStatus } from "./live";
import {
  lastRunFailed,
  lastRunPaused,
  readWorkflow,
  runWorkflow,
  saveWorkflow,
  validateWorkflow,
  type RawWorkflow,
  type Report,
} from "./actions";
import { Inspector, type FieldDraftError } from "./Inspector";
import { DebugPanel, InputsEditor, IntentForm, ProblemsPanel, ScopedEditPanel, TraceViewer, declareInput } from "./Panels";
import { RunDialog } from "../workflow/RunDialog";
import { toEntry } from "../workflow/model";

export const LAYOUT_SAVE_DELAY_MS = 600;

/** The inspector's field of that name, else of the nearest enclosing name that has one (a finding about
 * one tool parameter is shown at the parameters' field). Names are compared, never put into a selector. */
function fieldElement(field: string): HTMLElement | null {
  const fields = Array.from(document.querySelectorAll<HTMLElement>("[data-field]"));
  for (let name = field; name !== ""; name = name.includes(".") ? name.slice(0, name.lastIndexOf(".")) : "") {
    const found = fields.find((el) => el.dataset.field === name);
    if (found) return found;
  }
  return null;
}
const INSPECTOR_WIDTH_KEY = "wfc-inspector-width";

type Dialog =
  | { kind: "confirm"; msg: Msg; resolve(ok: boolean): void }
  | { kind: "runInputs"; inputs: InputDecl[]; resolve(v: Record<string, unknown> | null): void };

type Side = "inspector" | "inputs" | "traces" | "intent" | "scoped" | "debug" | null;

interface StepNodeData extends Record<string, unknown> {
  laid: LaidNode;
  label: string;
  kindLabel: string;
  status?: StepStatus;
  statusText?: string | undefined;
  output?: string[];
  counts?: { running: number; failed: number };
  countText?: string[];
}

type Mark = "error" | "warning";

/** The problem marks of the graph's steps by id, which every step node reads for itself: new checks draw
 * again only the nodes whose mark changed, and the graph's list of nodes stays as it was. */
export interface MarkStore {
  get(id: string): Mark | undefined;
  set(marks: ReadonlyMap<string, Mark>): void;
  subscribe(listener: () => void): () => void;
}

export function markStore(): MarkStore {
  let marks: ReadonlyMap<string, Mark> = new Map();
  const listeners = new Set<() => void>();
  return {
    get: (id) => marks.get(id),
    set(next) {
      if (next === marks) return;
      marks = next;
      for (const l of [...listeners]) l();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

const Marks = createContext<MarkStore | null>(null);
const NO_STORE = () => () => undefined;

function useMark(id: string): Mark | undefined {
  const store = useContext(Marks);
  return useSyncExternalStore(store ? store.subscribe : NO_STORE, () => store?.get(id));
}

/** Whether a node shows lines of a run (its status, its children's counts, its last output): the lines that
 * may not fit in its box. Its kind and its name always do. */
export function hasRunLines(data: Pick<StepNodeData, "statusText" | "countText" | "output">): boolean {
  return !!data.statusText || (data.countText?.length ?? 0) > 0 || (data.output?.length ?? 0) > 0;
}

function StepNode({ data, selected }: NodeProps<Node<StepNodeData>>) {
  const { laid } = data;
  const state = data.status?.state ?? "idle";
  const mark = useMark(laid.id);
  const problem = laid.kind === "step" ? mark : undefined;
  return (
    <div
      className={`wfc-node wfc-kind-${laid.kind === "step" ? kindOf(laid.step!) : "anchor"} wfc-state-${state}${selected ? " selected" : ""}${problem ? ` wfc-problem-${problem}` : ""}${hasRunLines(data) ? " wfc-node-lines" : ""}`}
      data-testid={laid.kind === "step" ? `node-${laid.id}` : `anchor-${laid.id}`}
      data-status={state}
      style={{ width: laid.w, height: laid.h }}
    >
      <Handle type="target" position={Position.Left} isConnectable={false} />
      {laid.kind === "step" && <div className="wfc-node-kind">{data.kindLabel}</div>}
      <div className="wfc-node-name">{data.label}</div>
      {data.statusText && <div className="wfc-node-status">{data.statusText}</div>}
      {data.countText?.map((c) => (
        <div className="wfc-node-counts" key={c}>
          {c}
        </div>
      ))}
      {data.output && data.output.length > 0 && (
        <div className="wfc-node-output">
          {data.output.map((l, i) => (
            <div key={i}>{l}</div>
          ))}
        </div>
      )}
      <Handle type="source" position={Position.Right} isConnectable={false} />
    </div>
  );
}

/** Whether a step node draws the same: its drawing follows only its data and whether it is selected, not
 * the place the graph hands it as well (a step added before it moves it without drawing it again). */
export function drawsAlike(a: Pick<NodeProps<Node<StepNodeData>>, "data" | "selected">, b: Pick<NodeProps<Node<StepNodeData>>, "data" | "selected">): boolean {
  return a.data === b.data && a.selected === b.selected;
}

const NODE_TYPES = { step: memo(StepNode, drawsAlike) };

/** The path of a smooth-step edge whose target lies `dx`, `dy` from its source, drawn from the origin: the
 * same path wherever the edge stands, so it is worked out (and written into the page) only when its shape
 * changes. */
export function edgeShape(dx: number, dy: number, from: Position, to: Position): string {
  return getSmoothStepPath({ sourceX: 0, sourceY: 0, sourcePosition: from, targetX: dx, targetY: dy, targetPosition: to })[0];
}

interface EdgeShapeProps {
  dx: number;
  dy: number;
  from: Position;
  to: Position;
  style: EdgeProps["style"];
  interactionWidth: number | undefined;
}

// The drawn line and the wider, invisible one that takes the pointer, as xyflow's own edges draw them.
const EdgePaths = memo(function EdgePaths({ dx, dy, from, to, style, interactionWidth = 20 }: EdgeShapeProps) {
  const path = edgeShape(dx, dy, from, to);
  return (
    <>
      <path d={path} fill="none" className="react-flow__edge-path" style={style} />
      {interactionWidth ? <path d={path} fill="none" strokeOpacity={0} strokeWidth={interactionWidth} className="react-flow__edge-interaction" /> : null}
    </>
  );
});

/** A sequence edge: xyflow's smooth-step edge with its path moved into place. An edit that moves both of an
 * edge's ends alike (every step after the one added, removed or moved) changes only where it stands, one
 * attribute, instead of working its path out again and writing it twice. */
function SequenceEdge({ sourceX, sourceY, targetX, targetY, sourcePosition = Position.Bottom, targetPosition = Position.Top, style, interactionWidth }: EdgeProps) {
  return (
    <g transform={`translate(${sourceX},${sourceY})`}>
      <EdgePaths dx={targetX - sourceX} dy={targetY - sourceY} from={sourcePosition} to={targetPosition} style={style} interactionWidth={interactionWidth} />
    </g>
  );
}

const EDGE_TYPES = { sequence: SequenceEdge };

// The drawn handle's box (xyflow's stylesheet: 6 px and a 1 px border, centred on the node's side).
const HANDLE_BOX = 8;

/** Where a step node's two handles sit, as the graph would measure them in its box: given with the node,
 * the graph draws its edges at once instead of reading the handles back from the page after each change. */
export function handlesOf(n: Pick<LaidNode, "w" | "h">): NonNullable<Node["handles"]> {
  const half = HANDLE_BOX / 2;
  return [
    { type: "target", position: Position.Left, x: -half, y: n.h / 2 - half, width: HANDLE_BOX, height: HANDLE_BOX },
    { type: "source", position: Position.Right, x: n.w - half, y: n.h / 2 - half, width: HANDLE_BOX, height: HANDLE_BOX },
  ];
}

/** What the graph knows of a node's box: its size, and the handles it was given and their bounds. */
export interface KnownBox {
  measured: { width?: number | undefined; height?: number | undefined };
  internals: { handleBounds?: unknown; userNode: { handles?: unknown } };
}

/** The nodes of a measure the graph asks for whose measure can tell it anything: all but those it was given
 * with their size and handles whose box still has that size. */
export function needMeasuring<U extends { nodeElement: Pick<HTMLElement, "offsetWidth" | "offsetHeight"> }>(
  updates: ReadonlyMap<string, U>,
  known: (id: string) => KnownBox | undefined,
): Map<string, U> {
  const left = new Map<string, U>();
  for (const [id, update] of updates) {
    const n = known(id);
    const same = !!n && !!n.internals.userNode.handles && !!n.internals.handleBounds &&
      update.nodeElement.offsetWidth === n.measured.width && update.nodeElement.offsetHeight === n.measured.height;
    if (!same) left.set(id, update);
  }
  return left;
}

type Measure = ReactFlowState["updateNodeInternals"];

/** The graph measures every node box it is handed as soon as the page has laid it out (a step added, one that
 * comes into view), the size and handles it was given or not, and stores each measured node again: the
 * graph's nodes and edges then render a second time inside the frame that draws the edit. The nodes here all
 * come with their size and handles (a box of fixed size, `handlesOf`), so only a box whose size is not the
 * one given is measured, and a fit of the view, which waits for a measure, gets it as before. */
function useKnownBoxes() {
  const { optionsStore, nodesStore } = useReactFlowStoreApi();
  useLayoutEffect(() => {
    const measure = optionsStore.getState().updateNodeInternals;
    const changedOnly: Measure = (updates, params) => {
      if (optionsStore.getState().fitViewQueued) return measure(updates, params);
      const { nodeLookup } = nodesStore.getState();
      const left = needMeasuring(updates, (id) => nodeLookup.get(id));
      if (left.size > 0) measure(left, params);
    };
    optionsStore.setState({ updateNodeInternals: changedOnly });
    return () => {
      if (optionsStore.getState().updateNodeInternals === changedOnly) optionsStore.setState({ updateNodeInternals: measure });
    };
  }, [optionsStore, nodesStore]);
}
const NO_STEPS: RawStep[] = [];
const NO_INPUTS: InputDecl[] = [];

// The checks of one version of the workflow, and what they were worked out from.
interface Checked {
  steps: RawStep[];
  inputs: InputDecl[];
  lastRunIds: string[];
  analysis: Analysis;
  local: Problem[];
}

function runChecks(steps: RawStep[], inputs: InputDecl[], lastRunIds: string[], workflowId: string): Checked {
  const analysis = analyse(steps, inputs);
  return { steps, inputs, lastRunIds, analysis, local: localChecks({ steps, inputs, lastRunStepIds: lastRunIds, workflowId, analysis }) };
}

/** `next`, or `prev` when both hold the same items in the same order (the graph then has nothing to redo). */
export function sameOrNext<T>(prev: T[] | null, next: T[]): T[] {
  if (prev === null || prev.length !== next.length) return next;
  for (let i = 0; i < next.length; i++) if (prev[i] !== next[i]) return next;
  return prev;
}
const PRO_OPTIONS = { hideAttribution: true };
// The graph's background and zoom controls, one element for the page's life: an edit's render of the
// editor leaves them alone instead of drawing them again with the new nodes.
const GRAPH_CHROME = (
  <>
    <Background />
    <Controls showInteractive={false} />
  </>
);

/** A layer of more nodes than this draws only the nodes and edges in view: an edit early in a long chain
 * moves every node after it, and off-screen ones would be rendered, laid out and given new edge paths for
 * nothing. A smaller layer fits in view anyway, and drawing all of it spares working out what is in view at
 * every frame of a pan or zoom. */
export const DRAW_ALL_UP_TO = 40;

const operandText = (o: unknown) => (isObject(o) && typeof o.var === "string" ? `{{${o.var}}}` : typeof o === "string" ? o : stringifyLossless(o));

/** What decides a condition's or a loop's lanes, in short: the operator and operands; the loop's items or
 * count and its stop condition. */
export function conditionSummary(step: RawStep): string {
  const action = (isObject(step.do) ? step.do : {}) as Record<string, unknown>;
  const cond = (c: unknown) => {
    const read = readCondition(c);
    if (!read) return "?";
    return read.operands.length === 0 ? read.op : `${read.op} ${read.operands.map(operandText).join(", ")}`;
  };
  if (isObject(action.if)) return cond(action.if.condition);
  if (isObject(action.loop)) {
    const loop = action.loop;
    // The one form the run takes, in the order it picks them: the members of the others are not read.
    if (isObject(loop.for_each)) return `for_each ${operandText(loop.for_each.items)}`;
    if (loop.repeat !== undefined && loop.repeat !== null) return `repeat ${String(loop.repeat)}`;
    if (loop.until !== undefined && loop.until !== null) return `until ${cond(loop.until)}`;
    return "repeat 1";
  }
  return "";
}

function isTyping(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  return el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT" || el.isContentEditable || !!el.closest?.("[role=dialog]");
}

function descendantIds(step: RawStep): string[] {
  const out: string[] = [];
  walk([step], ({ step: s }) => {
    if (s !== step) out.push(stepId(s));
  });
  return out;
}

export interface CanvasPageProps {
  workflowId: string;
  /** A scheduled run to show, read-only, instead of editing. */
  replayRunId?: string | undefined;
  onLeave(): void;
  onForceClose(): void;
  setGuard(guard: () => boolean): void;
}

export default function CanvasPage(props: CanvasPageProps) {
  return (
    <ReactFlowProvider>
      <Editor {...props} />
    </ReactFlowProvider>
  );
}

function Editor({ workflowId, replayRunId, onLeave, onForceClose, setGuard }: CanvasPageProps) {
  const t = useT();
  const flow = useReactFlow();
  useKnownBoxes();
  const [raw, setRaw] = useState<RawWorkflow | null>(null);
  const [loadError, setLoadError] = useState("");
  const [history, setHistory] = useState<History>(() => startHistory([]));
  const [inputs, setInputs] = useState<InputDecl[]>([]);
  const [savedSteps, setSavedSteps] = useState<RawStep[] | null>(null);
  const [savedInputs, setSavedInputs] = useState<InputDecl[]>([]);
  // The workflow's name as edited in the title; a save with another name renames the workflow.
  const [name, setName] = useState("");
  const [savedName, setSavedName] = useState("");
  const [naming, setNaming] = useState(false);
  const replay = replayRunId !== undefined && replayRunId !== "";
  const updatedAt = useRef<string | null>(null);
  const [layout, setLayout] = useState<StoredLayout>(emptyLayout);
  const [layer, setLayer] = useState(ROOT_LAYER);
  const [selected, setSelected] = useState<string[]>([]);
  const [side, setSide] = useState<Side>(null);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [status, setStatus] = useState<Msg | null>(null);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [nativeDiagnostics, setNativeDiagnostics] = useState<Report["diagnostics"]>([]);
  const [panelTab, setPanelTab] = useState<"problems" | "logs">("problems");
  const [focusInput, setFocusInput] = useState<string | null>(null);
  const [live, setLive] = useState<LiveState>(emptyLive);
  const [inspectorWidth, setInspectorWidth] = useState(() => {
    const stored = Number(window.localStorage.getItem(INSPECTOR_WIDTH_KEY));
    return Number.isFinite(stored) && stored >= 360 && stored <= 720 ? stored : 420;
  });
  const resizeSide = useCallback((down: ReactPointerEvent) => {
    const startX = down.clientX;
    const startWidth = inspectorWidth;
    const move = (e: PointerEvent) => setInspectorWidth(Math.max(360, Math.min(720, startWidth + startX - e.clientX)));
    const up = (e: PointerEvent) => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      const width = Math.max(360, Math.min(720, startWidth + startX - e.clientX));
      try {
        window.localStorage.setItem(INSPECTOR_WIDTH_KEY, String(width));
      } catch {
        /* the width is only a preference */
      }
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  }, [inspectorWidth]);
  const draftError = useRef<FieldDraftError | null>(null);
  const editCount = useRef(0);
  const viewports = useRef(new Map<string, Viewport>());

  const steps = history.present;
  const dirty = savedSteps !== null && (steps !== savedSteps || inputs !== savedInputs || name !== savedName);
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;

  // ---- loading ----
  // Asked for as soon as the page is in the document, before its first frame; the stored layout is read
  // beside the workflow, so the graph is laid out once, with both.
  useLayoutEffect(() => {
    let live = true;
    void (async () => {
      try {
        const storedLayout = bridgeInvoke("wf_layout_get", { id: workflowId }).catch(() => null);
        const wf = await readWorkflow(bridgeInvokeLossless, workflowId);
        if (!live) return;
        if (!wf) {
          setLoadError(t("workflowCanvas.notFound"));
          return;
        }
        const stored = await storedLayout;
        if (!live) return;
        const s = Array.isArray(wf.steps) ? copyLossless(wf.steps) : [];
        const i = Array.isArray(wf.inputs) ? copyLossless(wf.inputs) : [];
        updatedAt.current = wf.updated_at ?? null;
        // Drawn at once: the loaded graph is the first frame when the answer comes before it.
        flushSync(() => {
          setRaw(wf);
          setHistory(startHistory(s));
          setSavedSteps(s);
          setInputs(i);
          setSavedInputs(i);
          setName(wf.name ?? "");
          setSavedName(wf.name ?? "");
          setLayout(readLayout(stored));
        });
        if (replayRunId) {
          const record = await bridgeInvoke("wf_schedule_history_get", { runId: replayRunId }).catch(() => null);
          if (!live) return;
          const shown = replayState(record);
          if (shown) {
            setLive(shown);
            setPanelTab("logs");
          } else setStatus({ key: "workflowCanvas.historyFailed" });
        }
      } catch (e) {
        if (live) setLoadError(String(e instanceof Error ? e.message : e));
      }
    })();
    return () => {
      live = false;
    };
  }, [workflowId, replayRunId, t]);

  useEffect(() => {
    setGuard(() => !dirtyRef.current || window.confirm(t("workflowCanvas.leaveConfirm")));
  }, [setGuard, t]);

  // ---- checks ----
  const lastRunIds = useMemo(
    () => (raw?.run_history?.[0]?.steps ?? []).map((s) => s.step_id).filter((s): s is string => typeof s === "string"),
    [raw],
  );
  // The checks go over the whole workflow: they follow an edit once its frame has been drawn and the next
  // frame finds no newer edit, worked out in a task of their own and shown in a render of their own, so an
  // edit shows first, an edit that comes meanwhile is not held up by a render of checks already stale, and
  // edits that come one after the other (a held key, a run of undos) are checked together when they pause.
  // A loaded workflow's first checks likewise wait until its graph has been drawn.
  const [checked, setChecked] = useState<Checked | null>(null);
  useEffect(() => {
    if (!raw || (checked?.steps === steps && checked.inputs === inputs && checked.lastRunIds === lastRunIds)) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => {
        timer = setTimeout(() => {
          const next = runChecks(steps, inputs, lastRunIds, workflowId);
          startTransition(() => setChecked(next));
        }, 0);
      });
    });
    return () => {
      cancelAnimationFrame(frame);
      if (timer !== null) clearTimeout(timer);
    };
  }, [raw, checked, steps, inputs, lastRunIds, workflowId]);
  const unchecked = useMemo(() => runChecks(NO_STEPS, NO_INPUTS, lastRunIds, workflowId), [lastRunIds, workflowId]);
  const checking = checked !== null;
  const { steps: checkedSteps, analysis, local } = checked ?? unchecked;
  const problems: Problem[] = useMemo(() => mergeNative(local, nativeDiagnostics ?? [], hasText), [local, nativeDiagnostics]);
  // Until the checks run, the steps themselves say whether a legacy step keeps the canvas read-only.
  const readOnly = (checking ? isReadOnly(local) : hasLegacyStep(steps)) || replay;
  const historyIds = useMemo(() => recordedStepIds(lastRunIds, steps, workflowId), [lastRunIds, steps, workflowId]);

  // ---- edits ----
  const confirm = useCallback((msg: Msg) => new Promise<boolean>((resolve) => setDialog({ kind: "confirm", msg, resolve })), []);
  const commit = useCallback((next: RawStep[], clearStatus: boolean) => {
    editCount.current += 1;
    // Drawn at once, in the task of the key or click: the graph takes the new nodes in the same pass
    // instead of after a yield to the browser. An edit's cleared status line goes in the same pass: set
    // after it, it would render the whole editor once more before the key's task ends.
    flushSync(() => {
      setHistory((h) => push(h, next));
      if (clearStatus) setStatus(null);
    });
  }, []);
  const commitSteps = useCallback((next: RawStep[]) => commit(next, false), [commit]);
  const edit = useCallback(
    async (op: EditOp): Promise<boolean> => {
      if (readOnly) return false;
      const checked = checkOp(history.present, op, { historyIds });
      if (!checked.ok) {
        setStatus(checked.reason ?? { key: "workflowCanvas.op.refused" });
        return false;
      }
      if (checked.confirm && !(await confirm(checked.confirm))) return false;
      commit(checked.apply(), true);
      return true;
    },
    [history.present, historyIds, confirm, commit, readOnly],
  );
  const doUndo = useCallback(() => {
    editCount.current += 1;
    flushSync(() => setHistory(undo));
  }, []);
  const doRedo = useCallback(() => {
    editCount.current += 1;
    flushSync(() => setHistory(redo));
  }, []);

  // ---- layout ----
  // The outer sources follow the deferred analysis; the layout is redone only when they change.
  const outsideNow = useMemo(() => outsideSources(checkedSteps, analysis, layer), [checkedSteps, analysis, layer]);
  const outsideKey = outsideNow.map((o) => `${o.name}:${o.consumers.join(",")}`).join("|");
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const outside = useMemo(() => outsideNow, [outsideKey]);
  const laid = useMemo(
    () => layoutLayer(steps, layer, layout, { withInputs: inputs.length > 0, outside }),
    [steps, layer, layout, inputs.length, outside],
  );
  const anchorLabel = useCallback(
    (n: LaidNode): string => {
      const host = layer === ROOT_LAYER ? null : findStep(steps, layer);
      switch (n.anchor) {
        case "inputs":
          return t("workflowCanvas.anchor.inputs");
        case "outside":
          return `${t("workflowCanvas.anchor.outside")} · ${outside.map((o) => o.name).join(", ")}`;
        case "condition":
          return `${t("workflowCanvas.anchor.condition")} · ${host ? conditionSummary(host.step) : ""}`;
        case "destination": {
          if (host && kindOf(host.step) === "loop") return `${t("workflowCanvas.anchor.destination")} · ${t("workflowCanvas.kind.continue")}`;
          const next = host ? host.list[host.index + 1] : undefined;
          return `${t("workflowCanvas.anchor.destination")} · ${next ? stepName(next) || stepId(next) : t("workflowCanvas.back")}`;
        }
        default:
          return `${t("workflowCanvas.anchor.entry")} · ${t(`workflowCanvas.lane.${n.lane}`)}`;
      }
    },
    [layer, steps, outside, t],
  );
  const layoutTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const scheduleLayoutSave = useCallback(
    (next: StoredLayout) => {
      if (layoutTimer.current) clearTimeout(layoutTimer.current);
      layoutTimer.current = setTimeout(() => {
        void bridgeInvoke("wf_layout_save", { id: workflowId, layout: pruneLayout(next, steps) }).catch(() => undefined);
      }, LAYOUT_SAVE_DELAY_MS);
    },
    [workflowId, steps],
  );
  useEffect(() => () => {
    if (layoutTimer.current) clearTimeout(layoutTimer.current);
  }, []);

  const kindLabel = useCallback((k: StepKind) => t(`workflowCanvas.kind.${k}`), [t]);
  const statusLabel = useCallback(
    (s: StepStatus | undefined) => {
      if (!s) return undefined;
      if (s.state === "retrying") return t("workflowCanvas.status.retrying", s.attempt);
      if (s.state === "error") return `${t("workflowCanvas.status.error")}${s.message ? ` · ${s.message}` : ""}`;
      return t(`workflowCanvas.status.${s.state}`);
    },
    [t],
  );
  const problemOf = useMemo(() => {
    const m = new Map<string, "error" | "warning">();
    for (const p of problems) if (p.stepId && m.get(p.stepId) !== "error") m.set(p.stepId, p.severity);
    return m;
  }, [problems]);
  const [marks] = useState(markStore);
  useLayoutEffect(() => marks.set(problemOf), [marks, problemOf]);

  // A node whose inputs did not change keeps its object, so the graph leaves it alone.
  // A node that only moved keeps its data, so its drawing is left alone and only its place changes.
  const nodeCache = useRef(new Map<string, { key: unknown[]; node: Node<StepNodeData> }>());
  // When no node changed, the list itself stays the same, so the graph does not go over its nodes again.
  const lastNodes = useRef<Node<StepNodeData>[] | null>(null);
  const nodes: Node<StepNodeData>[] = useMemo(
    () =>
      (lastNodes.current = sameOrNext(lastNodes.current, laid.nodes.map((n) => {
        const isSelected = selected.includes(n.id);
        const label = n.kind === "anchor" ? anchorLabel(n) : "";
        const key = [n.step, n.w, n.h, n.lane, live.statuses[n.id], live.outputs[n.id], isSelected, readOnly, t,
          n.step && isContainer(n.step) ? live.statuses : null, label];
        const cached = nodeCache.current.get(n.id);
        if (cached && cached.key.length === key.length && cached.key.every((k, i) => k === key[i])) {
          if (cached.node.position.x === n.x && cached.node.position.y === n.y) return cached.node;
          const moved = { ...cached.node, position: { x: n.x, y: n.y } };
          nodeCache.current.set(n.id, { key, node: moved });
          return moved;
        }
        const data: StepNodeData = { laid: n, label: "", kindLabel: "" };
        if (n.kind === "anchor") data.label = label;
        else {
          const s = n.step!;
          data.label = stepName(s) || stepId(s) || t("workflowCanvas.unnamed");
          data.kindLabel = kindLabel(kindOf(s));
          const st = live.statuses[n.id];
          if (st) {
            data.status = st;
            data.statusText = statusLabel(st);
          }
          const output = live.outputs[n.id];
          if (output) data.output = output;
          if (isContainer(s)) {
            const c = descendantCounts(live.statuses, descendantIds(s));
            const texts: string[] = [];
            if (c.running > 0) texts.push(t("workflowCanvas.childRunning", c.running));
            if (c.failed > 0) texts.push(t("workflowCanvas.childFailed", c.failed));
            data.countText = texts;
          }
        }
        // The box's size is known (the node draws itself at it): given with the node, the graph neither hides
        // a changed node until it has measured it again nor forgets where its handles are.
        const node: Node<StepNodeData> = {
          id: n.id,
          type: "step",
          position: { x: n.x, y: n.y },
          measured: { width: n.w, height: n.h },
          handles: handlesOf(n),
          data,
          draggable: !readOnly && n.kind === "step",
          selectable: n.kind === "step",
          selected: isSelected,
        };
        nodeCache.current.set(n.id, { key, node });
        return node;
      }))),
    [laid, t, kindLabel, statusLabel, live, selected, readOnly, anchorLabel],
  );
  // An edge is named by its ends: the same edge keeps its object from one layout to the next.
  const edgeCache = useRef(new Map<string, Edge>());
  const lastEdges = useRef<Edge[] | null>(null);
  const edges: Edge[] = useMemo(
    () =>
      (lastEdges.current = sameOrNext(lastEdges.current, laid.edges.map((e) => {
        let edge = edgeCache.current.get(e.id);
        if (!edge) {
          edge = { id: e.id, source: e.source, target: e.target, type: "sequence", ...(e.outside ? { className: "wfc-edge-outside", style: { strokeDasharray: "4 4" } } : {}) };
          edgeCache.current.set(e.id, edge);
        }
        return edge;
      }))),
    [laid],
  );

  // Each layer keeps its own viewport: a layer seen for the first time is fitted once, and from then on it
  // keeps the view it had, the fitted one or the user's. An edit leaves the view where it is: a refit would
  // change the whole pane's scale and draw every node again.
  const loaded = raw !== null;
  useEffect(() => {
    if (!loaded) return;
    const vp = viewports.current.get(layer);
    const id = requestAnimationFrame(() => {
      if (vp) void flow.setViewport(vp);
      else {
        void flow.fitView({ padding: 0.2, maxZoom: 1 }).then(() => {
          if (!viewports.current.has(layer)) viewports.current.set(layer, flow.getViewport());
        });
      }
    });
    return () => cancelAnimationFrame(id);
  }, [layer, flow, loaded]);

  // The step the inspector shows stays in sight: the side panel narrows the graph's pane when it opens, and
  // a step just added or picked near the pane's edge would stand cut off where the panel begins. The view
  // moves by what is hidden, at its scale, once the pane has its new width.
  const shown = side === "inspector" && selected.length === 1 ? selected[0] : undefined;
  useEffect(() => {
    if (shown === undefined) return;
    const id = requestAnimationFrame(() => {
      const pane = document.querySelector<HTMLElement>("[data-testid=canvas-graph]")?.getBoundingClientRect();
      const node = Array.from(document.querySelectorAll<HTMLElement>(".react-flow__node"))
        .find((el) => el.dataset.id === shown)
        ?.getBoundingClientRect();
      // A pane not laid out yet (no width) has nothing to keep the step inside.
      if (!pane || !node || pane.width === 0 || pane.height === 0) return;
      const margin = 24;
      const dx = node.right > pane.right - margin ? node.right - pane.right + margin : node.left < pane.left + margin ? node.left - pane.left - margin : 0;
      const dy = node.bottom > pane.bottom - margin ? node.bottom - pane.bottom + margin : node.top < pane.top + margin ? node.top - pane.top - margin : 0;
      if (dx === 0 && dy === 0) return;
      const vp = flow.getViewport();
      void flow.setViewport({ x: vp.x - dx, y: vp.y - dy, zoom: vp.zoom }, { duration: 150 });
    });
    return () => cancelAnimationFrame(id);
  }, [shown, side, inspectorWidth, flow]);

  // The graph is handed one drop handler for the page's life (a new one after each edit would be set into
  // its store again in the edit's pass); it reads the current layout and edit from here.
  const dragStop = useRef<(node: Node) => void>(() => undefined);
  dragStop.current = (node: Node) => {
    const n = laid.nodes.find((x) => x.id === node.id);
    if (!n || n.kind !== "step") return;
    const centre = { x: node.position.x + n.w / 2, y: node.position.y + n.h / 2 };
    const index = dropIndex(laid, n.lane, n.id, centre);
    if (index !== n.index) {
      void edit({ type: "reorder", id: n.id, index: index > n.index ? index + 1 : index });
      return;
    }
    const next: StoredLayout = {
      version: 1,
      layers: { ...layout.layers, [layer]: { pos: { ...(layout.layers[layer]?.pos ?? {}), [n.id]: { x: node.position.x, y: node.position.y } } } },
    };
    setLayout(next);
    scheduleLayoutSave(next);
  };
  const onNodeDragStop = useCallback((_: unknown, node: Node) => dragStop.current(node), []);

  const laneAt = useCallback(
    (point: { x: number; y: number }): LaneName => {
      const box = laid.lanes.find((l) => point.x >= l.x && point.x <= l.x + l.w && point.y >= l.y && point.y <= l.y + l.h);
      return (box ?? laid.lanes[0])?.lane ?? "main";
    },
    [laid],
  );

  const addStep = useCallback(
    async (kind: Exclude<StepKind, "custom">, lane?: LaneName, index?: number) => {
      const step = newStep(kind, allIds(steps));
      const target = lane ?? laid.lanes[0]?.lane ?? "main";
      const list = laid.nodes.filter((n) => n.kind === "step" && n.lane === target);
      const ok = await edit({ type: "add", step, to: { parent: layer === ROOT_LAYER ? null : layer, lane: target }, index: index ?? list.length });
      if (ok) setSelected([stepId(step)]);
    },
    [steps, laid, layer, edit],
  );

  const onDrop = useCallback(
    (e: ReactDragEvent) => {
      const kind = e.dataTransfer.getData("application/x-velkor-step") as Exclude<StepKind, "custom">;
      if (!STEP_KINDS.includes(kind)) return;
      e.preventDefault();
      const point = flow.screenToFlowPosition({ x: e.clientX, y: e.clientY });
      const lane = laneAt(point);
      void addStep(kind, lane, dropIndex(laid, lane, "", point));
    },
    [flow, laneAt, laid, addStep],
  );

  // ---- save, check, run ----
  const [saving, setSaving] = useState(false);
  const nameRef = useRef(name);
  nameRef.current = name;
  const focusDraftError = useCallback(() => {
    const d = draftError.current;
    if (!d) return false;
    const loc = findStep(steps, d.stepId);
    if (loc) setLayer(loc.at.parent ?? ROOT_LAYER);
    setSelected([d.stepId]);
    setSide("inspector");
    setStatus({ key: "workflowCanvas.fixFirst", args: [d.field, d.error] });
    requestAnimationFrame(() => document.querySelector<HTMLElement>(`[data-field="${d.field}"]`)?.focus());
    return true;
  }, [steps]);

  const save = useCallback(async () => {
    if (saving || !raw || readOnly) return;
    if (focusDraftError()) return;
    setSaving(true);
    const sentSteps = steps;
    const sentInputs = inputs;
    const sentName = name.trim() === "" ? savedName : name;
    const outcome = await saveWorkflow({ invoke: bridgeInvokeLossless, confirm }, workflowId, updatedAt.current, sentSteps, sentInputs, sentName !== savedName ? sentName : undefined);
    setSaving(false);
    if (outcome.kind === "refused") return setStatus(outcome.msg);
    if (outcome.kind === "cancelled") return;
    updatedAt.current = outcome.updatedAt;
    setNativeDiagnostics(outcome.report.diagnostics ?? []);
    if (outcome.kind === "blocked") {
      setPanelTab("problems");
      return setStatus({ key: "workflowCanvas.saveBlocked" });
    }
    setSavedSteps(sentSteps);
    setSavedInputs(sentInputs);
    setSavedName(sentName);
    if (name.trim() === "") setName(sentName);
    const fresh = await readWorkflow(bridgeInvokeLossless, workflowId).catch(() => null);
    if (fresh) setRaw(fresh);
    const later = history.present !== sentSteps || inputs !== sentInputs || nameRef.current !== sentName;
    setStatus(later ? { key: "workflowCanvas.savedEarlier" } : outcome.msg);
  }, [saving, raw, readOnly, focusDraftError, steps, inputs, name, savedName, confirm, workflowId, history.present]);

  const validate = useCallback(async () => {
    if (!raw) return;
    const at = editCount.current;
    try {
      const report = await validateWorkflow(bridgeInvokeLossless, raw, steps, inputs);
      if (editCount.current !== at) return;
      if (!report) return setStatus({ key: "workflowCanvas.validNoAnswer" });
      setNativeDiagnostics(report.diagnostics ?? []);
      setStatus({ key: report.passed ? "workflowCanvas.validPassed" : "workflowCanvas.validFailed" });
    } catch {
      setStatus({ key: "workflowCanvas.validNoAnswer" });
    }
  }, [raw, steps, inputs]);

  const run = useCallback(async () => {
    if (!raw) return;
    if (focusDraftError()) return;
    const result = await runWorkflow(
      {
        invoke: bridgeInvokeLossless,
        dirty: () => dirtyRef.current,
        revision: () => editCount.current,
        collectInputs: (decls) => new Promise((resolve) => setDialog({ kind: "runInputs", inputs: decls, resolve })),
      },
      raw,
      inputs,
    );
    if (!result.ok && "msg" in result) setStatus(result.msg);
    if (result.ok) {
      setPanelTab("logs");
      if (result.note) setStatus(result.note);
    }
  }, [raw, inputs, focusDraftError]);

  // ---- live status, applied once per animation frame ----
  const queue = useRef<RunEvent[]>([]);
  const frame = useRef<number | null>(null);
  useEffect(() => {
    // A replay shows the recorded run, not the live ones.
    if (replay) return;
    const stop = bridgeListen("workflow-event", (payload) => {
      queue.current.push(payload);
      if (frame.current !== null) return;
      frame.current = requestAnimationFrame(() => {
        frame.current = null;
        const batch = queue.current;
        queue.current = [];
        setLive((s) => {
          const next = applyEvents(s, batch, workflowId);
          if (!s.running && next.running) setPanelTab("logs");
          if (s.running && !next.running) void readWorkflow(bridgeInvokeLossless, workflowId).then((w) => w && setRaw(w)).catch(() => undefined);
          return next;
        });
      });
    });
    return () => {
      void stop.then((f) => f());
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    };
  }, [workflowId, replay]);

  // ---- keyboard ----
  const selectedStep = selected.length === 1 && selected[0] !== undefined ? findStep(steps, selected[0]) : null;
  const keyHandler = useRef<(e: KeyboardEvent) => void>(() => undefined);
  keyHandler.current = (e: KeyboardEvent) => {
    const ctrl = e.ctrlKey || e.metaKey;
    if (ctrl && e.key.toLowerCase() === "s") {
      e.preventDefault();
      void save();
      return;
    }
    if (isTyping(e.target) || dialog) return;
    if (ctrl && e.key.toLowerCase() === "z" && !e.shiftKey) {
      e.preventDefault();
      doUndo();
    } else if (ctrl && ((e.key.toLowerCase() === "z" && e.shiftKey) || e.key.toLowerCase() === "y")) {
      e.preventDefault();
      doRedo();
    } else if (ctrl && e.key.toLowerCase() === "d") {
      e.preventDefault();
      if (selectedStep) {
        const copy = duplicateStep(selectedStep.step, allIds(steps));
        void edit({ type: "add", step: copy, to: selectedStep.at, index: selectedStep.index + 1 });
      }
    } else if (e.altKey && e.key === "ArrowLeft") {
      const chain = layerChain(steps, layer);
      const parent = chain[chain.length - 2];
      if (parent !== undefined) setLayer(parent);
    } else if (ctrl || e.altKey) {
      return;
    } else if (e.key === "n" || e.key === "N") {
      setPaletteOpen((o) => !o);
    } else if (e.key === "Enter" && selectedStep) {
      setSide("inspector");
    } else if ((e.key === "Delete" || e.key === "Backspace") && selected.length > 0) {
      void (async () => {
        for (const id of selected) if (!(await edit({ type: "remove", id }))) break;
        setSelected([]);
      })();
    } else if (e.key === "r" || e.key === "R") {
      void run();
    } else if (e.key === "Escape") {
      if (side && side !== "inspector") setSide(null);
      else if (paletteOpen) setPaletteOpen(false);
      else if (side === "inspector") setSide(null);
      else setSelected([]);
    }
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => keyHandler.current(e);
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // The graph's and the panel's handlers stay the same functions from one render to the next (the graph
  // renders every node again for a new handler); they read the current state from here.
  const current = useRef({ laid, side, steps, layer });
  current.current = { laid, side, steps, layer };
  const onNodeClick = useCallback((e: ReactMouseEvent, n: Node) => {
    if (!current.current.laid.nodes.find((x) => x.id === n.id && x.kind === "step")) return;
    setSelected((old) => (e.shiftKey ? (old.includes(n.id) ? old.filter((x) => x !== n.id) : [...old, n.id]) : [n.id]));
    if (current.current.side === null) setSide("inspector");
  }, []);
  const onNodeDoubleClick = useCallback((_: ReactMouseEvent, n: Node) => {
    const loc = findStep(current.current.steps, n.id);
    if (loc && isContainer(loc.step)) {
      setLayer(n.id);
      setSelected([]);
    }
  }, []);
  const onPaneClick = useCallback(() => setSelected([]), []);
  const onMoveEnd = useCallback((event: MouseEvent | TouchEvent | null, vp: Viewport) => {
    // Only a move of the user's own (a fit moves without an event).
    if (event) viewports.current.set(current.current.layer, vp);
  }, []);
  const declareInputFromProblem = useCallback((name: string) => {
    editCount.current += 1;
    setInputs((old) => declareInput(old, name));
    setFocusInput(name);
    setSide("inputs");
  }, []);
  const locateProblem = useCallback((p: Problem) => {
    if (!p.stepId) return;
    const loc = findStep(current.current.steps, p.stepId);
    if (!loc) return;
    setLayer(loc.at.parent ?? ROOT_LAYER);
    setSelected([p.stepId]);
    setSide("inspector");
    if (p.field) requestAnimationFrame(() => fieldElement(p.field!)?.focus());
  }, []);

  // ---- the page ----
  if (loadError) {
    return (
      <div className="wfc-page wfc-opening" data-testid="canvas-error">
        <span>{loadError}</span>
        <button onClick={onForceClose}>{t("workflowCanvas.close")}</button>
      </div>
    );
  }
  const chain = layerChain(steps, layer);
  const runLabel = lastRunPaused(raw) ? t("workflowCanvas.resume") : t("workflowCanvas.run");
  const runHint = lastRunFailed(raw) ? t("workflowCanvas.runFreshHint") : t("workflowCanvas.runResumeHint");
  return (
    <div className="wfc-page" data-testid="canvas-page" data-dirty={dirty ? "1" : "0"}>
      <header className="wfc-toolbar">
        {naming ? (
          <input
            className="wfc-title"
            data-testid="canvas-name"
            aria-label={t("workflowCanvas.renameWorkflow")}
            placeholder={t("workflowCanvas.untitled")}
            value={name}
            autoFocus
            onFocus={(e) => e.target.select()}
            onChange={(e) => setName(e.target.value)}
            onBlur={() => setNaming(false)}
            onKeyDown={(e) => e.key === "Enter" && setNaming(false)}
          />
        ) : (
          <strong className="wfc-title" data-testid="canvas-title" onDoubleClick={() => !readOnly && setNaming(true)}>
            {name || t("workflowCanvas.untitled")}
          </strong>
        )}
        {!readOnly && !naming && (
          <button data-testid="canvas-rename" title={t("workflowCanvas.renameWorkflow")} onClick={() => setNaming(true)}>
            ✎
          </button>
        )}
        {replay && <span className="wfc-readonly" data-testid="canvas-replay">{t("workflowCanvas.replaying")}</span>}
        {dirty && <span className="wfc-dirty">{t("workflowCanvas.dirty")}</span>}
        {readOnly && <span className="wfc-readonly">{t("workflowCanvas.readOnly")}</span>}
        <nav className="wfc-crumbs">
          {chain.map((l) => {
            const host = l === ROOT_LAYER ? null : findStep(steps, l);
            return (
              <button key={l} data-testid={`crumb-${l}`} onClick={() => setLayer(l)} disabled={l === layer}>
                {host ? stepName(host.step) || l : t("workflowCanvas.lane.main")}
              </button>
            );
          })}
        </nav>
        <span className="wfc-spacer" />
        <button data-testid="canvas-palette" onClick={() => setPaletteOpen((o) => !o)}>{t("workflowCanvas.palette")}</button>
        <button data-testid="canvas-undo" onClick={doUndo} disabled={history.past.length === 0}>{t("workflowCanvas.undo")}</button>
        <button data-testid="canvas-redo" onClick={doRedo} disabled={history.future.length === 0}>{t("workflowCanvas.redo")}</button>
        <button data-testid="canvas-inputs" onClick={() => setSide(side === "inputs" ? null : "inputs")}>{t("workflowCanvas.inputs")}</button>
        <button data-testid="canvas-save" onClick={() => void save()} disabled={saving || readOnly}>{t("workflowCanvas.save")}</button>
        <button data-testid="canvas-validate" onClick={() => void validate()}>{t("workflowCanvas.validate")}</button>
        <button data-testid="canvas-run" title={runHint} onClick={() => void run()}>{runLabel}</button>
        <button data-testid="canvas-traces" onClick={() => setSide(side === "traces" ? null : "traces")}>{t("workflowCanvas.traces")}</button>
        <button data-testid="canvas-scoped" onClick={() => setSide(side === "scoped" ? null : "scoped")} disabled={selected.length === 0 || readOnly}>{t("workflowCanvas.scopedEdit")}</button>
        <button data-testid="canvas-intent" onClick={() => setSide(side === "intent" ? null : "intent")}>{t("workflowCanvas.intent")}</button>
        <button data-testid="canvas-close" onClick={onLeave}>{t("workflowCanvas.close")}</button>
      </header>
      {status && (
        <div className="wfc-status" data-testid="canvas-status">
          {t(status.key, ...(status.args ?? []))}
        </div>
      )}
      <div className="wfc-body">
        {paletteOpen && (
          <aside className="wfc-palette" data-testid="canvas-palette-list">
            {STEP_KINDS.map((k) => (
              <div
                key={k}
                className="wfc-palette-item"
                data-testid={`palette-${k}`}
                draggable
                onDragStart={(e) => {
                  e.dataTransfer.setData("application/x-velkor-step", k);
                  e.dataTransfer.effectAllowed = "copy";
                }}
                onDoubleClick={() => void addStep(k)}
              >
                {kindLabel(k)}
              </div>
            ))}
          </aside>
        )}
        <main className="wfc-graph" data-testid="canvas-graph" onDragOver={(e) => e.preventDefault()} onDrop={onDrop}>
          <Marks.Provider value={marks}>
            <ReactFlow
              nodes={nodes}
              edges={edges}
              nodeTypes={NODE_TYPES}
              edgeTypes={EDGE_TYPES}
              onNodeDragStop={onNodeDragStop}
              onNodeClick={onNodeClick}
              onNodeDoubleClick={onNodeDoubleClick}
              onPaneClick={onPaneClick}
              onMoveEnd={onMoveEnd}
              nodesConnectable={false}
              deleteKeyCode={null}
              minZoom={0.1}
              onlyRenderVisibleElements={nodes.length > DRAW_ALL_UP_TO}
              proOptions={PRO_OPTIONS}
            >
              {GRAPH_CHROME}
            </ReactFlow>
          </Marks.Provider>
        </main>
        {side && (
          <aside className="wfc-side" style={{ width: inspectorWidth }} data-testid={`canvas-side-${side}`}>
            <div className="wfc-side-handle" onPointerDown={resizeSide} />
            {side === "inspector" && selectedStep && (
              <Inspector
                key={stepId(selectedStep.step)}
                steps={steps}
                inputs={inputs}
                analysis={analysis}
                located={selectedStep}
                readOnly={readOnly}
                edit={edit}
                commitSteps={commitSteps}
                confirm={confirm}
                setDraftError={(d) => {
                  draftError.current = d;
                }}
                openDebug={() => setSide("debug")}
                enter={() => {
                  setLayer(stepId(selectedStep.step));
                  setSelected([]);
                }}
              />
            )}
            {side === "inputs" && <InputsEditor inputs={inputs} focus={focusInput} onChange={(next) => { editCount.current += 1; setInputs(next); }} />}
            {side === "traces" && <TraceViewer workflowId={workflowId} />}
            {side === "debug" && selectedStep && (
              <DebugPanel workflowId={workflowId} steps={steps} inputs={inputs} raw={raw} stepId={stepId(selectedStep.step)} />
            )}
            {side === "scoped" && (
              <ScopedEditPanel steps={steps} inputs={inputs} selected={selected} onApply={(next) => commitSteps(next)} />
            )}
            {side === "intent" && raw && (
              <IntentForm
                workflowId={workflowId}
                workflowName={name || raw.name || ""}
                save={async () => {
                  if (!dirtyRef.current) return true;
                  await save();
                  return !dirtyRef.current;
                }}
                close={onForceClose}
              />
            )}
          </aside>
        )}
      </div>
      <ProblemsPanel declareInput={declareInputFromProblem} problems={problems} log={live.log} tab={panelTab} setTab={setPanelTab} locate={locateProblem} />
      {dialog?.kind === "confirm" && (
        <div className="wfc-modal" role="dialog" aria-modal="true" data-testid="canvas-confirm">
          <p>{t(dialog.msg.key, ...(dialog.msg.args ?? []))}</p>
          <div className="wfc-modal-buttons">
            <button data-testid="canvas-confirm-ok" onClick={() => { dialog.resolve(true); setDialog(null); }}>{t("workflowCanvas.confirm")}</button>
            <button data-testid="canvas-confirm-cancel" onClick={() => { dialog.resolve(false); setDialog(null); }}>{t("workflowCanvas.cancel")}</button>
          </div>
        </div>
      )}
      {dialog?.kind === "runInputs" && raw && (
        <RunDialog
          entry={toEntry({ ...raw, steps, inputs: dialog.inputs })}
          invoke={bridgeInvokeLossless}
          onStart={(v) => {
            dialog.resolve(v ?? {});
            setDialog(null);
          }}
          onClose={() => {
            dialog.resolve(null);
            setDialog(null);
          }}
        />
      )}
    </div>
  );
}

