// The scoped AI edit of selected steps: the canonical revision both sides compare, the request the agent
// gets, the checks a proposal must pass before the canvas shows it, and the field-by-field preview.
import { analyse, sourceText, visibleBefore, type InputDecl } from "./analysis";
import type { WfScopedEditProposal } from "../../generated/commands.gen";
import { allIds, findStep, isObject, kindOf, lanesOf, laneList, deepCopy, type RawStep } from "./model";
import { isLosslessNumber } from "../../lib/losslessJson";

export const MAX_DEPTH = 64;

/** JSON with object keys sorted and undefined fields dropped. */
export function canonicalJson(value: unknown): string {
  const go = (v: unknown): string => {
    if (v === null || typeof v !== "object") {
      const text = JSON.stringify(v);
      return text === undefined ? "null" : text;
    }
    if (isLosslessNumber(v)) return v.toString();
    if (Array.isArray(v)) return `[${v.map(go).join(",")}]`;
    const rec = v as Record<string, unknown>;
    const keys = Object.keys(rec)
      .filter((k) => rec[k] !== undefined)
      .sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${go(rec[k])}`).join(",")}}`;
  };
  return go(value);
}

export function revisionOf(steps: RawStep[], inputs: InputDecl[]): string {
  return canonicalJson({ steps, inputs });
}

export type ScopedRefusal = "stale_revision" | "outside_scope" | "invalid_proposal" | "invalid_selection";

export interface ScopedRequest {
  request_id: string;
  base_revision: string;
  steps: RawStep[];
  selected_ids: string[];
  instruction: string;
  inputs: Array<{ name: string; type: string; required: boolean; sensitive: boolean }>;
  variables: Array<{ step_id: string; variables: Array<{ name: string; source: string; maybe_unset: boolean }> }>;
}

export function buildScopedRequest(
  steps: RawStep[],
  inputs: InputDecl[],
  selected: string[],
  instruction: string,
  requestId: string,
): { ok: true; request: ScopedRequest } | { ok: false; reason: ScopedRefusal } {
  const ids = allIds(steps);
  if (selected.length === 0 || new Set(selected).size !== selected.length || selected.some((s) => !ids.has(s))) {
    return { ok: false, reason: "invalid_selection" };
  }
  const analysis = analyse(steps, inputs);
  return {
    ok: true,
    request: {
      request_id: requestId,
      base_revision: revisionOf(steps, inputs),
      steps: deepCopy(steps),
      selected_ids: [...selected],
      instruction,
      inputs: inputs.map((i) => ({ name: i.name, type: i.type ?? "string", required: i.required ?? false, sensitive: i.sensitive ?? false })),
      variables: selected.map((id) => ({
        step_id: id,
        variables: visibleBefore(analysis, id).map((v) => ({ name: v.name, source: sourceText(v.source), maybe_unset: v.maybeUnset })),
      })),
    },
  };
}

export interface ScopedUpdate {
  step_id: string;
  step: RawStep;
}

export interface Proposal {
  base_revision: string;
  summary?: string;
  updates: ScopedUpdate[];
}

function depthOf(v: unknown, depth = 0): number {
  if (depth > MAX_DEPTH) return depth;
  if (Array.isArray(v)) return v.reduce<number>((m, x) => Math.max(m, depthOf(x, depth + 1)), depth);
  if (isObject(v)) return Object.values(v).reduce<number>((m, x) => Math.max(m, depthOf(x, depth + 1)), depth);
  return depth;
}

// Only plain JSON values: what canonical JSON reads back as the same value.
function isPlainJson(v: unknown): boolean {
  if (v === null || typeof v === "string" || typeof v === "boolean") return true;
  if (typeof v === "number") return Number.isFinite(v);
  if (Array.isArray(v)) return v.every(isPlainJson);
  if (isObject(v)) return Object.getPrototypeOf(v) === Object.prototype && Object.values(v).every((x) => x !== undefined && isPlainJson(x));
  return false;
}

function hasChildren(step: RawStep): boolean {
  return lanesOf(step).some((l) => l.steps.length > 0);
}

/** Reads an answer of wf_propose_scoped_edit as a proposal, or null when it has another shape. */
export function readProposal(value: WfScopedEditProposal | null): Proposal | null {
  if (!value || typeof value !== "object" || typeof value.base_revision !== "string" || !Array.isArray(value.updates)) return null;
  const updates: ScopedUpdate[] = [];
  for (const u of value.updates) {
    if (!isObject(u) || typeof u.step_id !== "string" || !isObject(u.step)) return null;
    updates.push({ step_id: u.step_id, step: u.step as RawStep });
  }
  return { base_revision: value.base_revision, ...(typeof value.summary === "string" ? { summary: value.summary } : {}), updates };
}

/** Whether the proposal may be shown and applied to the current tree. */
export function checkProposal(
  proposal: Proposal,
  request: Pick<ScopedRequest, "selected_ids">,
  current: { steps: RawStep[]; inputs: InputDecl[] },
): { ok: true } | { ok: false; reason: ScopedRefusal } {
  if (proposal.base_revision !== revisionOf(current.steps, current.inputs)) return { ok: false, reason: "stale_revision" };
  const selected = new Set(request.selected_ids);
  const done = new Set<string>();
  for (const u of proposal.updates) {
    if (!selected.has(u.step_id) || done.has(u.step_id)) return { ok: false, reason: "outside_scope" };
    done.add(u.step_id);
    const original = findStep(current.steps, u.step_id);
    if (!original) return { ok: false, reason: "outside_scope" };
    if (u.step.id !== u.step_id) return { ok: false, reason: "outside_scope" };
    if (typeof u.step.name !== "string") return { ok: false, reason: "invalid_proposal" };
    if (depthOf(u.step) > MAX_DEPTH || !isPlainJson(u.step)) return { ok: false, reason: "invalid_proposal" };
    if (hasChildren(original.step) && kindOf(original.step) !== kindOf(u.step)) return { ok: false, reason: "invalid_proposal" };
  }
  return { ok: true };
}

/** The tree with the proposal's steps in place of the selected ones; a container keeps its children. */
export function applyProposal(steps: RawStep[], proposal: Proposal): RawStep[] {
  const tree = deepCopy(steps);
  for (const u of proposal.updates) {
    const loc = findStep(tree, u.step_id);
    if (!loc) continue;
    const next = deepCopy(u.step);
    if (kindOf(next) === kindOf(loc.step)) {
      for (const { lane, steps: children } of lanesOf(loc.step)) {
        if (children.length === 0) continue;
        const list = laneList(next, lane, true);
        if (list) list.splice(0, list.length, ...children);
      }
    }
    loc.list[loc.index] = next;
  }
  return tree;
}

/** The differences of one step's own fields: each changed path with its value before and after. */
export function fieldDiff(before: RawStep, after: RawStep): Array<{ path: string; before: string; after: string }> {
  const flat = (v: unknown, path: string, out: Map<string, string>, kind: string) => {
    if ((kind === "seq" && path === "do.seq") || (kind === "loop" && path === "do.loop.do") || (kind === "if" && (path === "do.if.then" || path === "do.if.else")) || (kind === "wait" && path === "do.auto")) return;
    if (isObject(v) && Object.keys(v).length > 0) for (const [k, x] of Object.entries(v)) flat(x, path ? `${path}.${k}` : k, out, kind);
    else out.set(path, v === undefined ? "" : canonicalJson(v));
  };
  const a = new Map<string, string>();
  const b = new Map<string, string>();
  flat(before, "", a, kindOf(before));
  flat(after, "", b, kindOf(after));
  const out: Array<{ path: string; before: string; after: string }> = [];
  for (const path of [...new Set([...a.keys(), ...b.keys()])].sort()) {
    const x = a.get(path) ?? "";
    const y = b.get(path) ?? "";
    if (x !== y) out.push({ path, before: x, after: y });
  }
  return out;
}
