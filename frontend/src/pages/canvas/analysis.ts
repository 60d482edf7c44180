// What the steps say about variables: the references inside a step's own fields ("{{name}}" spans,
// "{{inputs.x}}", condition operands {var: name}), the variables visible before every step with their source
// and whether they may be unset, and the rename of a variable across every expression.
import { copyLossless } from "../../lib/losslessJson";
import { findStep, isObject, kindOf, lanesOf, loopItemName, stepId, walk, ROOT_LAYER, type LaneName, type RawStep } from "./model";

export type InputDecl = {
  name: string;
  type?: string;
  required?: boolean;
  description?: string;
  sensitive?: boolean;
  default?: unknown;
  [key: string]: unknown;
};

export type VarSource =
  | { kind: "step"; stepId: string }
  | { kind: "input" }
  | { kind: "loop_item"; stepId: string }
  | { kind: "loop_index"; stepId: string };

export interface VisibleVar {
  name: string;
  source: VarSource;
  maybeUnset: boolean;
}

/** One place a variable is named: the root name, the field path inside the step and whether it is an
 * input ("inputs.x") reference. */
export interface Reference {
  root: string;
  input: boolean;
  path: string;
}

// The root name of a template span's inner text: "a.b | upper" → "a"; "inputs.x" → input x; ENV spans and
// literals name no variable.
function spanRoot(inner: string): { root: string; input: boolean } | null {
  const expr = (inner.split("|")[0] ?? "").trim();
  if (expr === "" || expr.startsWith("ENV:")) return null;
  const m = /^([A-Za-z_][A-Za-z0-9_]*)/.exec(expr);
  if (!m || m[1] === undefined) return null;
  if (m[1] === "inputs") {
    const rest = /^inputs\.([A-Za-z_][A-Za-z0-9_]*)/.exec(expr);
    return rest?.[1] !== undefined ? { root: rest[1], input: true } : null;
  }
  return { root: m[1], input: false };
}

export function templateSpans(text: string): Array<{ begin: number; end: number; inner: string }> {
  const out: Array<{ begin: number; end: number; inner: string }> = [];
  let at = 0;
  for (;;) {
    const begin = text.indexOf("{{", at);
    if (begin < 0) break;
    const close = text.indexOf("}}", begin + 2);
    if (close < 0) break;
    out.push({ begin, end: close + 2, inner: text.slice(begin + 2, close) });
    at = close + 2;
  }
  return out;
}

// Whether a value under `path` of a step's `do` is one of its child lists (those belong to the children).
function isLanePath(kind: string, path: string): boolean {
  return (
    (kind === "seq" && path === "do.seq") ||
    (kind === "loop" && path === "do.loop.do") ||
    (kind === "if" && (path === "do.if.then" || path === "do.if.else")) ||
    (kind === "wait" && path === "do.auto")
  );
}

/** Calls `visit` for each string and each {var} operand in the step's own fields (child steps excluded). */
function visitOwn(step: RawStep, visit: (value: string, path: string, isVar: boolean) => void): void {
  const kind = kindOf(step);
  const go = (value: unknown, path: string) => {
    if (isLanePath(kind, path)) return;
    if (typeof value === "string") visit(value, path, false);
    else if (Array.isArray(value)) value.forEach((v, i) => go(v, `${path}[${i}]`));
    else if (isObject(value)) {
      const keys = Object.keys(value);
      if (keys.length === 1 && keys[0] === "var" && typeof value.var === "string") {
        visit(value.var, `${path}.var`, true);
        return;
      }
      for (const k of keys) go(value[k], path === "" ? k : `${path}.${k}`);
    }
  };
  go(step.do, "do");
}

// A step's own references by the step: an edit gives the steps it changes new objects and shares the rest.
const ownReferences = new WeakMap<RawStep, readonly Reference[]>();

/** The references of the step's own fields. */
export function referencesOf(step: RawStep): readonly Reference[] {
  const known = ownReferences.get(step);
  if (known) return known;
  const out: Reference[] = [];
  visitOwn(step, (value, path, isVar) => {
    if (isVar) {
      const r = spanRoot(value);
      if (r) out.push({ ...r, path });
      return;
    }
    for (const span of templateSpans(value)) {
      const r = spanRoot(span.inner);
      if (r) out.push({ ...r, path });
    }
  });
  ownReferences.set(step, out);
  return out;
}

/** The references of the step and all its descendants. */
export function subtreeReferences(step: RawStep): Reference[] {
  const out = [...referencesOf(step)];
  for (const { steps } of lanesOf(step)) for (const child of steps) out.push(...subtreeReferences(child));
  return out;
}

export function captureOf(step: RawStep): string | null {
  return typeof step.capture === "string" && step.capture !== "" ? step.capture : null;
}

/** The variables visible at one point: an immutable chain of the changes since the workflow's start, so a
 * step that captures a variable adds one link instead of copying every variable before it. */
export class VarScope {
  // Every so many links a scope keeps all its variables in one map, so a look-up stays short; the links
  // stay, so what a branch changed is read off the chain.
  private folded: Map<string, VisibleVar> | null = null;

  private constructor(
    private readonly parent: VarScope | null,
    private readonly own: ReadonlyMap<string, VisibleVar>,
    private readonly depth: number,
  ) {}

  static of(entries: ReadonlyMap<string, VisibleVar>): VarScope {
    return new VarScope(null, entries, 0);
  }

  get(name: string): VisibleVar | undefined {
    if (this.folded) return this.folded.get(name);
    return this.own.get(name) ?? this.parent?.get(name);
  }

  has(name: string): boolean {
    return this.get(name) !== undefined;
  }

  /** Every visible variable by name, the latest definition of each. */
  flat(): Map<string, VisibleVar> {
    if (this.folded) return new Map(this.folded);
    const out = this.parent ? this.parent.flat() : new Map<string, VisibleVar>();
    for (const [k, v] of this.own) out.set(k, v);
    return out;
  }

  values(): IterableIterator<VisibleVar> {
    return this.flat().values();
  }

  with(changes: ReadonlyMap<string, VisibleVar>): VarScope {
    if (changes.size === 0) return this;
    const next = new VarScope(this, changes, this.depth >= 16 ? 0 : this.depth + 1);
    if (next.depth === 0) next.folded = next.flat();
    return next;
  }

  /** What this scope defines or replaces compared with `outer`, one of its ancestors (names in `skip` left
   * out). */
  changesSince(outer: VarScope, skip: ReadonlySet<string> = new Set()): Map<string, VisibleVar> {
    if (outer === this) return new Map();
    const links: Array<ReadonlyMap<string, VisibleVar>> = [this.own];
    let at = this.parent;
    while (at !== null && at !== outer) {
      links.push(at.own);
      at = at.parent;
    }
    const out = new Map<string, VisibleVar>();
    if (at === null) {
      // Not derived from `outer`: compare every variable.
      for (const [name, v] of this.flat()) if (!skip.has(name) && outer.get(name) !== v) out.set(name, v);
      return out;
    }
    for (let i = links.length - 1; i >= 0; i--) for (const [name, v] of links[i]!) if (!skip.has(name)) out.set(name, v);
    for (const [name, v] of out) if (outer.get(name) === v) out.delete(name);
    return out;
  }
}

export interface Analysis {
  /** Per step id: the variables visible before it. */
  before: Map<string, VarScope>;
}

const CONTAINERS: ReadonlySet<string> = new Set(["seq", "loop", "if", "wait"]);

/** The variables visible before the step, as a list. */
export function visibleBefore(analysis: Analysis, id: string): VisibleVar[] {
  return [...(analysis.before.get(id)?.values() ?? [])];
}

function inputScope(inputs: InputDecl[]): VarScope {
  const scope = new Map<string, VisibleVar>();
  for (const i of inputs) {
    if (typeof i.name !== "string" || i.name === "") continue;
    scope.set(i.name, { name: i.name, source: { kind: "input" }, maybeUnset: !i.required && i.default === undefined });
  }
  return VarScope.of(scope);
}

// What `inner` defines or replaces compared with `outer` (names in `skip` left out).
function changesOf(inner: VarScope, outer: VarScope, skip: ReadonlySet<string> = new Set()): Map<string, VisibleVar> {
  return inner === outer ? new Map() : inner.changesSince(outer, skip);
}

function markMaybe(changes: Map<string, VisibleVar>): Map<string, VisibleVar> {
  for (const [name, v] of changes) changes.set(name, { ...v, maybeUnset: true });
  return changes;
}

/** Every step's visible variables: workflow inputs from the start; a step's capture after it; a loop's item
 * and `_index` inside its body; what a branch or a loop body captures may be unset after it (a variable is
 * certain after a condition only when both branches capture it, or it was certain before). */
export function analyse(steps: RawStep[], inputs: InputDecl[] = []): Analysis {
  const before = new Map<string, VarScope>();
  const runList = (list: RawStep[], scope: VarScope): VarScope => {
    let current = scope;
    for (const step of list) current = runStep(step, current);
    return current;
  };
  const runStep = (step: RawStep, scope: VarScope): VarScope => {
    const id = stepId(step);
    if (id) before.set(id, scope);
    const kind = kindOf(step);
    const cap = captureOf(step);
    if (!cap && !CONTAINERS.has(kind)) return scope;
    let after = scope;
    if (kind === "seq") {
      after = runList(lanesOf(step)[0]?.steps ?? [], scope);
    } else if (kind === "wait") {
      after = scope.with(markMaybe(changesOf(runList(lanesOf(step)[0]?.steps ?? [], scope), scope)));
    } else if (kind === "loop") {
      const item = loopItemName(step);
      const body = scope.with(
        new Map<string, VisibleVar>([
          [item, { name: item, source: { kind: "loop_item", stepId: id }, maybeUnset: false }],
          ["_index", { name: "_index", source: { kind: "loop_index", stepId: id }, maybeUnset: false }],
        ]),
      );
      const inner = runList(lanesOf(step)[0]?.steps ?? [], body);
      after = scope.with(markMaybe(changesOf(inner, body, new Set([item, "_index"]))));
    } else if (kind === "if") {
      const [then, otherwise] = lanesOf(step);
      const a = changesOf(runList(then?.steps ?? [], scope), scope);
      const b = changesOf(runList(otherwise?.steps ?? [], scope), scope);
      const merged = new Map<string, VisibleVar>();
      for (const name of new Set([...a.keys(), ...b.keys()])) {
        const was = scope.get(name);
        const va = a.get(name);
        const vb = b.get(name);
        const certainBefore = was !== undefined && !was.maybeUnset;
        const certainBoth = va !== undefined && vb !== undefined && !va.maybeUnset && !vb.maybeUnset;
        const v = (va ?? vb) as VisibleVar;
        merged.set(name, { ...v, maybeUnset: !(certainBefore || certainBoth) });
      }
      after = scope.with(merged);
    }
    if (cap) after = after.with(new Map([[rootOf(cap), { name: rootOf(cap), source: { kind: "step" as const, stepId: id }, maybeUnset: false }]]));
    return after;
  };
  runList(steps, inputScope(inputs));
  return { before };
}

/** The variables a sub-layer's steps take from outside it (captured by a step outside the container, or an
 * enclosing loop's item or index), each with the layer's steps that use it (in them or their children). */
export function outsideSources(steps: RawStep[], analysis: Analysis, layer: string): Array<{ name: string; consumers: string[] }> {
  if (layer === ROOT_LAYER) return [];
  const host = findStep(steps, layer);
  if (!host) return [];
  const inside = new Set<string>();
  walk([host.step], ({ step }) => inside.add(stepId(step)));
  const out = new Map<string, string[]>();
  for (const { steps: list } of lanesOf(host.step)) {
    for (const child of list) {
      const id = stepId(child);
      const scope = analysis.before.get(id);
      if (!id || !scope) continue;
      for (const ref of subtreeReferences(child)) {
        if (ref.input) continue;
        const v = scope.get(ref.root);
        if (!v || v.source.kind === "input" || inside.has(v.source.stepId)) continue;
        const users = out.get(ref.root) ?? [];
        if (!users.includes(id)) users.push(id);
        out.set(ref.root, users);
      }
    }
  }
  return [...out].map(([name, consumers]) => ({ name, consumers }));
}

/** The first name of a dotted capture ("a.b" is stored under a). */
export function rootOf(name: string): string {
  return name.split(".")[0] ?? name;
}

/** The text the scoped edit request and the inspector use for a source. */
export function sourceText(source: VarSource): string {
  switch (source.kind) {
    case "input":
      return "input";
    case "step":
      return `step:${source.stepId}`;
    case "loop_item":
      return `loop_item:${source.stepId}`;
    case "loop_index":
      return `loop_index:${source.stepId}`;
  }
}

// ---- rename ----------------------------------------------------------------------------------------

/** One expression a rename would change. `ambiguous` when the old name is also defined by some other source
 * visible there, so the user decides whether that reference means the renamed variable. */
export interface RenameHit {
  stepId: string;
  path: string;
  before: string;
  after: string;
  ambiguous: boolean;
  key: string;
}

function renameInSpan(inner: string, from: string, to: string): string {
  return inner.replace(new RegExp(`^(\\s*)${escapeRe(from)}(?=$|[\\s.|\\[])`), `$1${to}`);
}

function escapeRe(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

function renameText(text: string, from: string, to: string): string {
  let out = "";
  let at = 0;
  for (const span of templateSpans(text)) {
    out += text.slice(at, span.begin) + "{{" + renameInSpan(span.inner, from, to) + "}}";
    at = span.end;
  }
  return out + text.slice(at);
}

/** The expressions that renaming the variable `from` (captured by step `ownerId`) to `to` changes: every
 * reference after the owner; references where another source of the same name is also visible are marked
 * ambiguous. Plain text and code outside expressions are never touched. */
export function previewRename(steps: RawStep[], ownerId: string, from: string, to: string): RenameHit[] {
  const analysis = analyse(steps);
  const hits: RenameHit[] = [];
  const visit = (list: RawStep[]) => {
    for (const step of list) {
      const id = stepId(step);
      const visible = analysis.before.get(id)?.get(from);
      const fromOwner = visible?.source.kind === "step" && visible.source.stepId === ownerId;
      visitOwn(step, (value, path, isVar) => {
        const after = isVar ? renameInSpan(value, from, to) : renameText(value, from, to);
        if (after === value) return;
        if (!visible) return;
        hits.push({ stepId: id, path, before: value, after, ambiguous: !fromOwner, key: `${id}:${path}` });
      });
      for (const { steps: children } of lanesOf(step)) visit(children);
    }
  };
  visit(steps);
  return hits;
}

/** The steps with the chosen hits applied and the owner's capture renamed (one change). */
export function applyRename(steps: RawStep[], ownerId: string, from: string, to: string, chosen: ReadonlySet<string>): RawStep[] {
  const copy = copyLossless(steps);
  const go = (list: RawStep[]) => {
    for (const step of list) {
      const id = stepId(step);
      if (id === ownerId && typeof step.capture === "string" && rootOf(step.capture) === from) {
        step.capture = to + step.capture.slice(from.length);
      }
      const kind = kindOf(step);
      const rewrite = (value: unknown, path: string): unknown => {
        if (isLanePath(kind, path)) return value;
        if (typeof value === "string") return chosen.has(`${id}:${path}`) ? renameText(value, from, to) : value;
        if (Array.isArray(value)) return value.map((v, i) => rewrite(v, `${path}[${i}]`));
        if (isObject(value)) {
          const keys = Object.keys(value);
          if (keys.length === 1 && keys[0] === "var" && typeof value.var === "string") {
            return chosen.has(`${id}:${path}.var`) ? { var: renameInSpan(value.var, from, to) } : value;
          }
          const out: Record<string, unknown> = {};
          for (const k of keys) out[k] = rewrite(value[k], path === "" ? k : `${path}.${k}`);
          return out;
        }
        return value;
      };
      step.do = rewrite(step.do, "do");
      for (const { steps: children } of lanesOf(step)) go(children);
    }
  };
  go(copy);
  return copy;
}

export type { LaneName };
