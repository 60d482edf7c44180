// The structural edits of the canvas. Each edit is checked against the current tree and applied to a copy
// (the changed steps and the containers around them copied, the rest shared and never written), so every
// earlier tree in the history stays as it was; a refused edit names its reason (a dictionary key and its arguments) and changes nothing; some need
// the user's confirmation first. The history keeps at most 100 snapshots to undo.
import { subtreeReferences } from "./analysis";
import {
  allIds,
  copyForEdit,
  deepCopy,
  findStep,
  kindOf,
  laneAncestors,
  laneList,
  lanesOf,
  lanesOfKind,
  loopItemName,
  newAction,
  resolveLane,
  stepId,
  type LaneRef,
  type RawStep,
  type StepKind,
} from "./model";

/** A text for the user: a dictionary key and its arguments. */
export type Msg = { key: string; args?: Array<string | number> };

export type EditOp =
  | { type: "add"; step: RawStep; to: LaneRef; index: number }
  | { type: "remove"; id: string }
  | { type: "reorder"; id: string; index: number }
  | { type: "move"; id: string; to: LaneRef; index: number }
  | { type: "update"; id: string; patch: Record<string, unknown> }
  | { type: "changeKind"; id: string; action: Record<string, unknown> };

export type Checked = { ok: false; reason: Msg } | { ok: true; confirm?: Msg; apply: () => RawStep[] };

export interface EditContext {
  /** Step ids that appear in the run history (renaming one asks first). */
  historyIds?: ReadonlySet<string>;
}

const refuse = (key: string, ...args: Array<string | number>): Checked => ({ ok: false, reason: { key, args } });

const clamp = (i: number, len: number) => Math.max(0, Math.min(Number.isFinite(i) ? Math.trunc(i) : len, len));

/** Takes the step out of its list in `tree` (a copy) and gives it back. */
function detach(tree: RawStep[], id: string): RawStep {
  const loc = findStep(tree, id)!;
  loc.list.splice(loc.index, 1);
  return loc.step;
}

// The loops enclosing a lane, innermost last.
function enclosingLoops(chain: Array<{ step: RawStep; lane: string }>): RawStep[] {
  return chain.filter((c) => kindOf(c.step) === "loop").map((c) => c.step);
}

// break/continue steps of the subtree that no loop inside the subtree encloses.
function looseBreaks(step: RawStep): StepKind[] {
  const kind = kindOf(step);
  if (kind === "break" || kind === "continue") return [kind];
  if (kind === "loop") return [];
  return lanesOf(step).flatMap(({ steps }) => steps.flatMap(looseBreaks));
}

function sameLane(a: LaneRef, b: LaneRef): boolean {
  return a.parent === b.parent && a.lane === b.lane;
}

export function checkOp(steps: RawStep[], op: EditOp, ctx: EditContext = {}): Checked {
  switch (op.type) {
    case "add": {
      const id = stepId(op.step);
      if (!id) return refuse("workflowCanvas.op.noId");
      const existing = allIds(steps);
      const clash = [id, ...allIds([op.step])].find((d) => existing.has(d));
      if (clash !== undefined) return refuse("workflowCanvas.op.idExists", clash);
      if (resolveLane(steps, op.to) === null) return refuse("workflowCanvas.op.noTarget");
      return {
        ok: true,
        apply: () => {
          const tree = copyForEdit(steps, [op.to.parent]);
          const list = resolveLane(tree, op.to, true)!;
          list.splice(clamp(op.index, list.length), 0, deepCopy(op.step));
          return tree;
        },
      };
    }
    case "remove": {
      const loc = findStep(steps, op.id);
      if (!loc) return refuse("workflowCanvas.op.noStep");
      if (loc.at.parent !== null && loc.at.lane !== "else" && loc.list.length === 1) {
        return refuse("workflowCanvas.op.lastChild");
      }
      return {
        ok: true,
        apply: () => {
          const tree = copyForEdit(steps, [loc.at.parent]);
          detach(tree, op.id);
          return tree;
        },
      };
    }
    case "reorder": {
      const loc = findStep(steps, op.id);
      if (!loc) return refuse("workflowCanvas.op.noStep");
      return checkOp(steps, { type: "move", id: op.id, to: loc.at, index: op.index }, ctx);
    }
    case "move": {
      const loc = findStep(steps, op.id);
      if (!loc) return refuse("workflowCanvas.op.noStep");
      const chain = laneAncestors(steps, op.to);
      if (chain === null || resolveLane(steps, op.to) === null) return refuse("workflowCanvas.op.noTarget");
      if (op.to.parent !== null && (op.to.parent === op.id || chain.some((c) => stepId(c.step) === op.id))) {
        return refuse("workflowCanvas.op.intoItself");
      }
      if (!sameLane(loc.at, op.to)) {
        const targetLoops = enclosingLoops(chain);
        const loose = looseBreaks(loc.step);
        if (loose.length > 0 && targetLoops.length === 0) return refuse("workflowCanvas.op.breakOutside", loose[0] ?? "break");
        const sourceItems = new Set(enclosingLoops(loc.ancestors).map(loopItemName));
        const targetItems = new Set(targetLoops.map(loopItemName));
        const lost = [...new Set(subtreeReferences(loc.step).filter((r) => !r.input).map((r) => r.root))].filter(
          (name) => sourceItems.has(name) && !targetItems.has(name),
        );
        if (lost.length > 0) return refuse("workflowCanvas.op.loopVars", lost.map((n) => `{{${n}}}`).join("、"));
      }
      return {
        ok: true,
        apply: () => {
          const tree = copyForEdit(steps, [loc.at.parent, op.to.parent]);
          let index = op.index;
          if (sameLane(loc.at, op.to) && index > loc.index) index -= 1;
          const moved = detach(tree, op.id);
          const list = resolveLane(tree, op.to, true)!;
          list.splice(clamp(index, list.length), 0, moved);
          return tree;
        },
      };
    }
    case "update": {
      const loc = findStep(steps, op.id);
      if (!loc) return refuse("workflowCanvas.op.noStep");
      const newId = op.patch.id;
      let confirm: Msg | undefined;
      if (typeof newId === "string" && newId !== op.id) {
        if (newId === "") return refuse("workflowCanvas.op.noId");
        if (allIds(steps).has(newId)) return refuse("workflowCanvas.op.idTaken", newId);
        if (ctx.historyIds?.has(op.id)) confirm = { key: "workflowCanvas.op.confirmIdHistory" };
      }
      return {
        ok: true,
        ...(confirm ? { confirm } : {}),
        apply: () => {
          const tree = copyForEdit(steps, [op.id]);
          const target = findStep(tree, op.id)!.step;
          for (const [k, v] of Object.entries(deepCopy(op.patch))) {
            if (v === undefined) delete target[k];
            else target[k] = v;
          }
          return tree;
        },
      };
    }
    case "changeKind": {
      const loc = findStep(steps, op.id);
      if (!loc) return refuse("workflowCanvas.op.noStep");
      const probe: RawStep = { id: op.id, do: deepCopy(op.action) };
      const newKind = kindOf(probe);
      const target = lanesOfKind(newKind)[0];
      let kept = 0;
      let dropped = 0;
      for (const { lane, steps: children } of lanesOf(loc.step)) {
        if (lane === "else" && newKind !== "if") dropped += children.length;
        else if (target) kept += children.length;
        else dropped += children.length;
      }
      const confirm: Msg | undefined =
        dropped > 0
          ? { key: "workflowCanvas.op.confirmKindDrop", args: [kept, dropped] }
          : kept > 0
            ? { key: "workflowCanvas.op.confirmKindKeep", args: [kept] }
            : undefined;
      return {
        ok: true,
        ...(confirm ? { confirm } : {}),
        apply: () => {
          const tree = copyForEdit(steps, [op.id]);
          const step = findStep(tree, op.id)!.step;
          const old = lanesOf(step);
          step.do = deepCopy(op.action);
          if (target) {
            const main = laneList(step, target, true)!;
            const elseList = newKind === "if" ? laneList(step, "else", true)! : null;
            for (const { lane, steps: children } of old) {
              if (lane === "else") elseList?.push(...children);
              else main.push(...children);
            }
          }
          return tree;
        },
      };
    }
  }
}

/** The action a kind change to `kind` installs. */
export function actionForKind(kind: Exclude<StepKind, "custom">): Record<string, unknown> {
  return newAction(kind);
}

// ---- history ----------------------------------------------------------------------------------------

export const HISTORY_LIMIT = 100;

export interface History {
  present: RawStep[];
  past: RawStep[][];
  future: RawStep[][];
}

export function startHistory(steps: RawStep[]): History {
  return { present: steps, past: [], future: [] };
}

/** The new tree becomes the present; the old one is kept to undo (at most 100); the redo stack is cleared. */
export function push(h: History, next: RawStep[]): History {
  const past = [...h.past, h.present];
  if (past.length > HISTORY_LIMIT) past.splice(0, past.length - HISTORY_LIMIT);
  return { present: next, past, future: [] };
}

export function undo(h: History): History {
  const previous = h.past[h.past.length - 1];
  if (previous === undefined) return h;
  return { present: previous, past: h.past.slice(0, -1), future: [h.present, ...h.future] };
}

export function redo(h: History): History {
  const [next, ...future] = h.future;
  if (next === undefined) return h;
  return { present: next, past: [...h.past, h.present], future };
}

/** Checks and applies one edit without a confirmation step (tests and the benchmark; the page asks first). */
export function applyOp(h: History, op: EditOp, ctx?: EditContext): { history: History; reason?: Msg; confirm?: Msg } {
  const checked = checkOp(h.present, op, ctx);
  if (!checked.ok) return { history: h, reason: checked.reason };
  return { history: push(h, checked.apply()), ...(checked.confirm ? { confirm: checked.confirm } : {}) };
}
