// The canvas's view of a workflow's steps: raw step records (kept as the program wrote them, so fields the
// canvas does not know pass through a save unchanged), their kinds, the lanes of container steps and the
// walks over the whole tree that the edit operations, the checks and the layout share.

import { copyLossless } from "../../lib/losslessJson";

export type StepKind =
  | "tool"
  | "seq"
  | "loop"
  | "if"
  | "call"
  | "wait"
  | "chat"
  | "script"
  | "assert"
  | "mcp"
  | "sleep"
  | "break"
  | "continue"
  | "custom";

export const STEP_KINDS: ReadonlyArray<Exclude<StepKind, "custom">> = [
  "tool",
  "seq",
  "loop",
  "if",
  "call",
  "wait",
  "chat",
  "script",
  "assert",
  "mcp",
  "sleep",
  "break",
  "continue",
];

/** A step as stored: {id, name, description, on_error, capture, timeout_secs, do}; `do` keyed by kind. */
export type RawStep = { id?: unknown; name?: unknown; description?: unknown; do?: unknown; [key: string]: unknown };

export type LaneName = "main" | "seq" | "do" | "then" | "else" | "auto";

/** Where a step list lives: the top lane (parent null) or a lane of a container step. */
export type LaneRef = { parent: string | null; lane: LaneName };

/** The layer id of the top layer; a container's sub-layer is named by the container's id. */
export const ROOT_LAYER = "root";

export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function stepId(step: RawStep): string {
  return typeof step.id === "string" ? step.id : "";
}

export function stepName(step: RawStep): string {
  return typeof step.name === "string" ? step.name : "";
}

// Kinds by action object: an edit gives a step whose kind it changes a new `do`.
const kinds = new WeakMap<object, StepKind>();

/** The step's kind: the one known kind key of its `do`; anything else (legacy or unknown) is "custom". */
export function kindOf(step: RawStep): StepKind {
  const action = step.do;
  if (!isObject(action)) return "custom";
  const known = kinds.get(action);
  if (known) return known;
  const kind = readKind(action);
  kinds.set(action, kind);
  return kind;
}

function readKind(action: Record<string, unknown>): StepKind {
  const present = STEP_KINDS.filter((k) => k in action);
  const kind = present[0];
  if (present.length !== 1 || kind === undefined) return "custom";
  if (kind === "seq" && !Array.isArray(action.seq)) return "custom";
  if (kind === "loop" && !(isObject(action.loop) && Array.isArray(action.loop.do))) return "custom";
  if (kind === "if" && !(isObject(action.if) && Array.isArray(action.if.then))) return "custom";
  return kind;
}

export const CONTAINER_KINDS: ReadonlySet<StepKind> = new Set(["seq", "loop", "if", "wait"]);

export function isContainer(step: RawStep): boolean {
  return CONTAINER_KINDS.has(kindOf(step));
}

/** The lanes a kind opens, in lane order. */
export function lanesOfKind(kind: StepKind): LaneName[] {
  switch (kind) {
    case "seq":
      return ["seq"];
    case "loop":
      return ["do"];
    case "if":
      return ["then", "else"];
    case "wait":
      return ["auto"];
    default:
      return [];
  }
}

/** The step list of one lane of a container (created empty when the container lacks it and `create`). */
export function laneList(step: RawStep, lane: LaneName, create = false): RawStep[] | null {
  const kind = kindOf(step);
  if (!lanesOfKind(kind).includes(lane)) return null;
  const action = step.do as Record<string, unknown>;
  let holder: Record<string, unknown>;
  let key: string;
  if (kind === "seq") [holder, key] = [action, "seq"];
  else if (kind === "wait") [holder, key] = [action, "auto"];
  else [holder, key] = [action[kind] as Record<string, unknown>, lane];
  const list = holder[key];
  if (Array.isArray(list)) return list as RawStep[];
  if (!create) return [];
  const fresh: RawStep[] = [];
  holder[key] = fresh;
  return fresh;
}

export function lanesOf(step: RawStep): Array<{ lane: LaneName; steps: RawStep[] }> {
  return lanesOfKind(kindOf(step)).map((lane) => ({ lane, steps: laneList(step, lane) ?? [] }));
}

/** One step found in the tree: the step, the list holding it, its index there and the chain of its
 * enclosing containers (outermost first) with the lane each one holds it in. */
export interface Located {
  step: RawStep;
  list: RawStep[];
  index: number;
  at: LaneRef;
  ancestors: Array<{ step: RawStep; lane: LaneName }>;
}

/** Visits every step, depth first in lane order. */
export function walk(steps: RawStep[], visit: (loc: Located) => void): void {
  const go = (list: RawStep[], at: LaneRef, ancestors: Located["ancestors"]) => {
    list.forEach((step, index) => {
      visit({ step, list, index, at, ancestors });
      for (const { lane, steps: children } of lanesOf(step)) {
        go(children, { parent: stepId(step), lane }, [...ancestors, { step, lane }]);
      }
    });
  };
  go(steps, { parent: null, lane: "main" }, []);
}

/** How many steps a workflow has, those inside containers included: what its run shows step by step, and
 * the one count the list, the run dialog and the run panel give. */
export function countSteps(steps: RawStep[]): number {
  let n = 0;
  walk(steps, () => void n++);
  return n;
}

/** The first step with the id, in the order `walk` visits them. The search ends there: the page looks up
 * the selected step at every edit, and it is most often near the top of a long workflow. */
export function findStep(steps: RawStep[], id: string): Located | null {
  const go = (list: RawStep[], at: LaneRef, ancestors: Located["ancestors"]): Located | null => {
    for (let index = 0; index < list.length; index++) {
      if (!(index in list)) continue;
      const step = list[index]!;
      if (stepId(step) === id) return { step, list, index, at, ancestors };
      for (const { lane, steps: children } of lanesOf(step)) {
        const found = go(children, { parent: stepId(step), lane }, [...ancestors, { step, lane }]);
        if (found) return found;
      }
    }
    return null;
  };
  return go(steps, { parent: null, lane: "main" }, []);
}

// Every step, in the order `walk` visits them, without the place of each, which reading the steps alone
// does not need: an edit reads every id of the workflow twice.
function eachStep(list: RawStep[], visit: (step: RawStep) => void): void {
  list.forEach((step) => {
    visit(step);
    for (const { steps: children } of lanesOf(step)) eachStep(children, visit);
  });
}

export function allIds(steps: RawStep[]): Set<string> {
  const ids = new Set<string>();
  eachStep(steps, (step) => {
    const id = stepId(step);
    if (id) ids.add(id);
  });
  return ids;
}

/** The list a lane reference names, or null when there is no such lane. */
export function resolveLane(steps: RawStep[], at: LaneRef, create = false): RawStep[] | null {
  if (at.parent === null) return at.lane === "main" ? steps : null;
  const host = findStep(steps, at.parent);
  if (!host) return null;
  return laneList(host.step, at.lane, create);
}

/** The lane's enclosing chain: the host container and its own ancestors (outermost first). */
export function laneAncestors(steps: RawStep[], at: LaneRef): Array<{ step: RawStep; lane: LaneName }> | null {
  if (at.parent === null) return [];
  const host = findStep(steps, at.parent);
  if (!host) return null;
  return [...host.ancestors, { step: host.step, lane: at.lane }];
}

export function deepCopy<T>(value: T): T {
  return copyLossless(value);
}

// A copy of one step that an edit may change: its own fields copied deeply, its lanes as new lists whose
// steps are shared unless they lie on the edited path too.
function copyStep(step: RawStep, onPath: ReadonlySet<string>): RawStep {
  const kind = kindOf(step);
  const out: RawStep = { ...step };
  if (!CONTAINER_KINDS.has(kind)) {
    out.do = deepCopy(step.do);
    return out;
  }
  const action: Record<string, unknown> = { ...(step.do as Record<string, unknown>) };
  if (kind === "loop" || kind === "if") action[kind] = { ...(action[kind] as Record<string, unknown>) };
  out.do = action;
  for (const lane of lanesOfKind(kind)) {
    const holder = (kind === "loop" || kind === "if" ? action[kind] : action) as Record<string, unknown>;
    const key = kind === "seq" ? "seq" : kind === "wait" ? "auto" : lane;
    const list = holder[key];
    if (Array.isArray(list)) holder[key] = copyList(list as RawStep[], onPath);
  }
  return out;
}

function copyList(list: RawStep[], onPath: ReadonlySet<string>): RawStep[] {
  return list.map((s) => (onPath.has(stepId(s)) ? copyStep(s, onPath) : s));
}

/** A new tree that an edit of the steps `ids` may change in place: those steps, their enclosing containers
 * and the lists holding them are copies; every other step is shared with `steps`, which stays as it was. */
export function copyForEdit(steps: RawStep[], ids: Array<string | null>): RawStep[] {
  const onPath = new Set<string>();
  for (const id of ids) {
    if (id === null) continue;
    const loc = findStep(steps, id);
    if (!loc) continue;
    for (const a of loc.ancestors) onPath.add(stepId(a.step));
    onPath.add(id);
  }
  return copyList(steps, onPath);
}

/** The loop's item variable name (default "item"). */
export function loopItemName(step: RawStep): string {
  const loop = (step.do as Record<string, unknown> | undefined)?.loop;
  if (isObject(loop) && isObject(loop.for_each) && typeof loop.for_each.as === "string" && loop.for_each.as !== "") {
    return loop.for_each.as;
  }
  return "item";
}

const ID_CHARS = "0123456789abcdefghijklmnopqrstuvwxyz";

/** A new id for a step of `kind`: the kind, "_" and 6 random characters, drawn again while taken. */
export function newStepId(kind: string, taken: ReadonlySet<string>, random: () => number = Math.random, now: () => number = Date.now): string {
  for (let i = 0; i < 64; i++) {
    let tail = "";
    for (let c = 0; c < 6; c++) tail += ID_CHARS[Math.floor(random() * ID_CHARS.length) % ID_CHARS.length];
    const id = `${kind}_${tail}`;
    if (!taken.has(id)) return id;
  }
  return `${kind}_${now().toString(36)}`;
}

/** The action of a new step of each kind. */
export function newAction(kind: Exclude<StepKind, "custom">): Record<string, unknown> {
  switch (kind) {
    case "tool":
      return { tool: "", with: {} };
    case "seq":
      return { seq: [] };
    case "loop":
      return { loop: { repeat: 1, max: 100, do: [] } };
    case "if":
      return { if: { condition: { always: true }, then: [], else: [] } };
    case "call":
      return { call: "", with: {} };
    case "wait":
      return { wait: "", auto: [] };
    case "chat":
      return { chat: "", with: {} };
    case "script":
      return { script: { runtime: "python", code: "" } };
    case "assert":
      return { assert: { condition: { always: true } } };
    case "mcp":
      return { mcp: { server: "", tool: "", with: {} } };
    case "sleep":
      return { sleep: 1 };
    case "break":
      return { break: true };
    case "continue":
      return { continue: true };
  }
}

export function newStep(kind: Exclude<StepKind, "custom">, taken: ReadonlySet<string>, random?: () => number): RawStep {
  return { id: newStepId(kind, taken, random), name: "", description: "", on_error: "abort", do: newAction(kind) };
}

/** A copy of the step whose every step (itself and its descendants) has a new id. */
export function duplicateStep(step: RawStep, taken: Set<string>, random?: () => number): RawStep {
  const copy = deepCopy(step);
  const renew = (s: RawStep) => {
    const kind = kindOf(s);
    const id = newStepId(kind === "custom" ? "step" : kind, taken, random);
    taken.add(id);
    s.id = id;
    for (const { steps } of lanesOf(s)) steps.forEach(renew);
  };
  renew(copy);
  return copy;
}
