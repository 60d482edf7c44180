// The layers of the canvas and where their nodes go: the top layer holds the workflow's steps in one lane,
// every container opens a sub-layer with one lane per child list. Each lane is laid out by itself with dagre
// on its sequence edges and the lanes are placed side by side; positions the user dragged override the
// computed ones and are stored per layer.
import dagre, { type graphlib } from "@dagrejs/dagre";
import { findStep, isContainer, kindOf, lanesOf, stepId, ROOT_LAYER, type LaneName, type RawStep } from "./model";

export const NODE_SIZE = { plain: { w: 200, h: 64 }, container: { w: 220, h: 88 }, anchor: { w: 150, h: 40 } } as const;
export const LANE_GAP = 80;
const NODE_SEP = 48;
const RANK_SEP = 72;
const MARGIN = 24;

export interface LayerLane {
  lane: LaneName;
  steps: RawStep[];
}

/** The lanes of a layer, or null when the layer's container no longer exists. */
export function layerLanes(steps: RawStep[], layer: string): LayerLane[] | null {
  if (layer === ROOT_LAYER) return [{ lane: "main", steps }];
  const host = findStep(steps, layer);
  if (!host || !isContainer(host.step)) return null;
  return lanesOf(host.step);
}

/** The chain of layers from the top to `layer` (for the breadcrumbs and Alt+←). */
export function layerChain(steps: RawStep[], layer: string): string[] {
  if (layer === ROOT_LAYER) return [ROOT_LAYER];
  const host = findStep(steps, layer);
  if (!host) return [ROOT_LAYER];
  return [ROOT_LAYER, ...host.ancestors.map((a) => stepId(a.step)), layer];
}

export interface LaidNode {
  id: string;
  kind: "step" | "anchor";
  lane: LaneName;
  index: number;
  step?: RawStep;
  anchor?: AnchorKind;
  x: number;
  y: number;
  w: number;
  h: number;
}

/** The synthetic nodes: a lane's entry; in the top layer the workflow inputs; in a condition's or a loop's
 * lanes what decides them; at the end of a sub-layer's lanes where the flow goes next; and the variables
 * the layer's steps take from steps outside it. */
export type AnchorKind = "entry" | "inputs" | "condition" | "destination" | "outside";

export interface LaidLayer {
  nodes: LaidNode[];
  /** The sequence edges, and (`outside`) the edges from the outer-source anchor to the steps using them. */
  edges: Array<{ id: string; source: string; target: string; outside?: boolean }>;
  lanes: Array<{ lane: LaneName; x: number; y: number; w: number; h: number }>;
  direction: "LR" | "TB";
}

export type StoredLayout = { version: 1; layers: Record<string, { pos: Record<string, { x: number; y: number }> }> };

export function emptyLayout(): StoredLayout {
  return { version: 1, layers: {} };
}

/** A stored layout as read back: anything of another shape, or of another version than this canvas
 * writes, is an empty layout (the next save replaces it). */
export function readLayout(value: unknown): StoredLayout {
  const out = emptyLayout();
  if (typeof value !== "object" || value === null) return out;
  if ((value as { version?: unknown }).version !== out.version) return out;
  const layers = (value as { layers?: unknown }).layers;
  if (typeof layers !== "object" || layers === null) return out;
  for (const [layer, entry] of Object.entries(layers as Record<string, unknown>)) {
    const pos = (entry as { pos?: unknown } | null)?.pos;
    if (typeof pos !== "object" || pos === null) continue;
    const kept: Record<string, { x: number; y: number }> = {};
    for (const [node, p] of Object.entries(pos as Record<string, unknown>)) {
      const { x, y } = (p ?? {}) as { x?: unknown; y?: unknown };
      if (typeof x === "number" && typeof y === "number" && Number.isFinite(x) && Number.isFinite(y)) kept[node] = { x, y };
    }
    out.layers[layer] = { pos: kept };
  }
  return out;
}

export const entryId = (lane: LaneName) => `__entry:${lane}`;
export const conditionId = (lane: LaneName) => `__condition:${lane}`;
export const destinationId = (lane: LaneName) => `__destination:${lane}`;
export const INPUTS_ANCHOR = "__inputs";
export const OUTSIDE_ANCHOR = "__outside";

/** What a layer shows beside its steps: the workflow-inputs anchor (top layer) and the steps that use
 * variables from outside the layer (sub-layers). */
export interface LayerExtras {
  withInputs?: boolean;
  outside?: ReadonlyArray<{ name: string; consumers: readonly string[] }>;
}

type Placed = { at: Array<{ x: number; y: number }>; width: number; height: number };
type LaneNode = Omit<LaidNode, "x" | "y">;

// Laid-out pieces of lanes by their shape (direction and node sizes; where dagre puts the nodes of a chain
// does not depend on their names): an undo, an edit elsewhere or another piece of the same sizes finds the
// piece laid out before.
const placedPieces = new Map<string, Placed>();
const PLACED_LIMIT = 2048;

// A chain has one node on each of dagre's ranks (its own nodes and the dummies dagre puts between them), so
// it has one order only: handed to dagre, it spares the crossing-reduction sweeps, which cost the most of a
// first layout (the code still cold) and cannot change a chain.
const CHAIN_ORDER = {
  customOrder(graph: graphlib.Graph) {
    const taken = new Map<number, number>();
    for (const v of graph.nodes()) {
      const node = graph.node(v) as { rank?: number; order?: number };
      const rank = node.rank ?? 0;
      const order = taken.get(rank) ?? 0;
      node.order = order;
      taken.set(rank, order + 1);
    }
  },
};

/** The dagre graph of a chain of boxes, node `i` linked to node `i + 1`. */
export function chainGraph(direction: "LR" | "TB", nodes: ReadonlyArray<{ w: number; h: number }>): graphlib.Graph {
  const g = new dagre.graphlib.Graph();
  // A lane is a chain: the longest-path ranker gives it the ranks the network simplex would, for far less.
  g.setGraph({ rankdir: direction, nodesep: NODE_SEP, ranksep: RANK_SEP, marginx: MARGIN, marginy: MARGIN, ranker: "longest-path" });
  g.setDefaultEdgeLabel(() => ({}));
  nodes.forEach((n, i) => {
    g.setNode(String(i), { width: n.w, height: n.h });
    if (i > 0) g.setEdge(String(i - 1), String(i));
  });
  return g;
}

// The top-left corners of a chain of nodes laid out by dagre on its sequence edges (the inputs anchor, when
// present, comes first, before the entry).
export function dagreChain(direction: "LR" | "TB", nodes: LaneNode[]): Placed {
  const key = `${direction}|${nodes.map((n) => `${n.w}x${n.h}`).join(",")}`;
  const known = placedPieces.get(key);
  if (known) return known;
  const g = chainGraph(direction, nodes);
  dagre.layout(g, CHAIN_ORDER);
  const graph = g.graph();
  const placed: Placed = {
    at: nodes.map((n, i) => {
      const p = g.node(String(i));
      return { x: p.x - n.w / 2, y: p.y - n.h / 2 };
    }),
    width: graph.width ?? 0,
    height: graph.height ?? 0,
  };
  if (placedPieces.size >= PLACED_LIMIT) placedPieces.delete(placedPieces.keys().next().value as string);
  placedPieces.set(key, placed);
  return placed;
}

// Where a lane is cut into pieces: after a step whose id hashes to a multiple of PIECE (so the cuts move
// with the steps, not with their indexes), and at the latest after PIECE_MAX nodes. One dagre run costs
// about half a millisecond per node and more for the first: an edit lays out the piece it falls in, and
// pieces of the same sizes are laid out once.
const PIECE = 4;
const PIECE_MAX = 8;

function cutAfter(id: string): boolean {
  let h = 2166136261;
  for (let i = 0; i < id.length; i++) h = Math.imul(h ^ id.charCodeAt(i), 16777619);
  return (h >>> 0) % PIECE === 0;
}

// The top-left corners of one lane's nodes: the pieces laid out by dagre and put end to end, a rank
// separation apart along the lane and centred on one line across it, as dagre lays out the whole chain.
export function placeLane(direction: "LR" | "TB", nodes: LaneNode[]): Placed {
  const pieces: LaneNode[][] = [];
  let piece: LaneNode[] = [];
  for (const n of nodes) {
    piece.push(n);
    if (n.kind === "step" && (piece.length >= PIECE_MAX || cutAfter(n.id))) {
      pieces.push(piece);
      piece = [];
    }
  }
  if (piece.length > 0 || pieces.length === 0) pieces.push(piece);
  if (pieces.length === 1) return dagreChain(direction, nodes);
  const along = direction === "LR" ? (n: { w: number; h: number }) => n.w : (n: { w: number; h: number }) => n.h;
  const across = direction === "LR" ? (n: { w: number; h: number }) => n.h : (n: { w: number; h: number }) => n.w;
  const laneAcross = Math.max(...nodes.map(across));
  const at: Placed["at"] = [];
  let start = 0;
  for (const p of pieces) {
    const placed = dagreChain(direction, p);
    const pieceAcross = Math.max(...p.map(across));
    const shift = (laneAcross - pieceAcross) / 2;
    placed.at.forEach((pos) => {
      const a = direction === "LR" ? pos.x : pos.y;
      const c = (direction === "LR" ? pos.y : pos.x) + shift;
      const moved = start + a;
      at.push(direction === "LR" ? { x: moved, y: c } : { x: c, y: moved });
    });
    const last = p[p.length - 1]!;
    const lastAt = placed.at[p.length - 1]!;
    start += (direction === "LR" ? lastAt.x : lastAt.y) + along(last) + RANK_SEP - MARGIN;
  }
  const end = start - RANK_SEP + 2 * MARGIN;
  const size = laneAcross + 2 * MARGIN;
  return direction === "LR" ? { at, width: end, height: size } : { at, width: size, height: end };
}

/** Lays out one layer with its anchors. */
export function layoutLayer(steps: RawStep[], layer: string, stored: StoredLayout, extras: LayerExtras = {}): LaidLayer {
  const lanes = layerLanes(steps, layer) ?? [];
  const hostKind = layer === ROOT_LAYER ? null : kindOf(findStep(steps, layer)?.step ?? {});
  const decided = hostKind === "if" || hostKind === "loop";
  const outside = layer === ROOT_LAYER ? [] : (extras.outside ?? []).filter((o) => o.consumers.length > 0);
  const direction = layer === ROOT_LAYER ? "LR" : "TB";
  const dragged = stored.layers[layer]?.pos ?? {};
  const nodes: LaidNode[] = [];
  const edges: LaidLayer["edges"] = [];
  const laneBoxes: LaidLayer["lanes"] = [];
  let offset = 0;
  lanes.forEach(({ lane, steps: list }, laneIndex) => {
    const laneNodes: LaneNode[] = [];
    const anchor = (id: string, kind: AnchorKind): LaneNode => ({ id, kind: "anchor", anchor: kind, lane, index: -1, ...NODE_SIZE.anchor });
    if (laneIndex === 0 && extras.withInputs && layer === ROOT_LAYER) laneNodes.push(anchor(INPUTS_ANCHOR, "inputs"));
    if (laneIndex === 0 && outside.length > 0) laneNodes.push(anchor(OUTSIDE_ANCHOR, "outside"));
    laneNodes.push(anchor(entryId(lane), "entry"));
    let prev = entryId(lane);
    const link = (id: string) => {
      edges.push({ id: `${prev}->${id}`, source: prev, target: id });
      prev = id;
    };
    if (decided) {
      laneNodes.push(anchor(conditionId(lane), "condition"));
      link(conditionId(lane));
    }
    list.forEach((step, index) => {
      const id = stepId(step) || `__unnamed:${lane}:${index}`;
      laneNodes.push({ id, kind: "step", lane, index, step, ...(isContainer(step) ? NODE_SIZE.container : NODE_SIZE.plain) });
      link(id);
    });
    if (layer !== ROOT_LAYER) {
      laneNodes.push(anchor(destinationId(lane), "destination"));
      link(destinationId(lane));
    }
    const placed = placeLane(direction, laneNodes);
    laneNodes.forEach((n, i) => {
      const at = placed.at[i]!;
      const computed = direction === "LR" ? { x: at.x, y: offset + at.y } : { x: offset + at.x, y: at.y };
      nodes.push({ ...n, ...(dragged[n.id] ?? computed) });
    });
    laneBoxes.push(direction === "LR" ? { lane, x: 0, y: offset, w: placed.width, h: placed.height } : { lane, x: offset, y: 0, w: placed.width, h: placed.height });
    offset += (direction === "LR" ? placed.height : placed.width) + LANE_GAP;
  });
  const shown = new Set(nodes.map((n) => n.id));
  const consumers = new Set(outside.flatMap((o) => o.consumers).filter((id) => shown.has(id)));
  for (const id of consumers) edges.push({ id: `${OUTSIDE_ANCHOR}->${id}`, source: OUTSIDE_ANCHOR, target: id, outside: true });
  return { nodes, edges, lanes: laneBoxes, direction };
}

/** The drop index in a lane for a node dragged to `centre`: the number of other nodes of the lane whose
 * centre lies before it along the layer's direction. */
export function dropIndex(layer: LaidLayer, lane: LaneName, draggedId: string, centre: { x: number; y: number }): number {
  const along = (n: { x: number; y: number; w: number; h: number }) => (layer.direction === "LR" ? n.x + n.w / 2 : n.y + n.h / 2);
  const c = layer.direction === "LR" ? centre.x : centre.y;
  return layer.nodes.filter((n) => n.kind === "step" && n.lane === lane && n.id !== draggedId && along(n) < c).length;
}

/** The layout with positions of nodes that no longer exist dropped (and layers of containers gone). */
export function pruneLayout(layout: StoredLayout, steps: RawStep[]): StoredLayout {
  const out = emptyLayout();
  for (const [layer, { pos }] of Object.entries(layout.layers)) {
    const lanes = layerLanes(steps, layer);
    if (!lanes) continue;
    const live = new Set<string>([INPUTS_ANCHOR, OUTSIDE_ANCHOR]);
    for (const { lane, steps: list } of lanes) {
      for (const id of [entryId(lane), conditionId(lane), destinationId(lane)]) live.add(id);
      for (const s of list) live.add(stepId(s));
    }
    const kept = Object.fromEntries(Object.entries(pos).filter(([id]) => live.has(id)));
    out.layers[layer] = { pos: kept };
  }
  return out;
}
