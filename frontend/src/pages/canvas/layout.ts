// The layers of the canvas and where their nodes go: the top layer holds the workflow's steps in one lane,
// every container opens a sub-layer with one lane per child list. Each lane is laid out by itself with dagre
// on its sequence edges and the lanes are placed side by side; positions the user dragged override the
// computed ones and are stored per layer.
import dagre from "@dagrejs/dagre";
import { findStep, isContainer, lanesOf, stepId, ROOT_LAYER, type LaneName, type RawStep } from "./model";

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
  anchor?: "entry" | "inputs";
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface LaidLayer {
  nodes: LaidNode[];
  edges: Array<{ id: string; source: string; target: string }>;
  lanes: Array<{ lane: LaneName; x: number; y: number; w: number; h: number }>;
  direction: "LR" | "TB";
}

export type StoredLayout = { version: 1; layers: Record<string, { pos: Record<string, { x: number; y: number }> }> };

export function emptyLayout(): StoredLayout {
  return { version: 1, layers: {} };
}

/** A stored layout as read back: anything of another shape is an empty layout. */
export function readLayout(value: unknown): StoredLayout {
  const out = emptyLayout();
  if (typeof value !== "object" || value === null) return out;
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
export const INPUTS_ANCHOR = "__inputs";

type Placed = { at: Array<{ x: number; y: number }>; width: number; height: number };

// Lane layouts by their shape (direction, node ids and sizes, edges): an undo, or an edit elsewhere, finds
// the lane as it was laid out before.
const placedLanes = new Map<string, Placed>();
const PLACED_LIMIT = 512;

// The top-left corners of one lane's nodes, laid out by dagre on the lane's sequence edges.
function placeLane(direction: "LR" | "TB", nodes: Array<Omit<LaidNode, "x" | "y">>, edges: Array<[string, string]>): Placed {
  const key = `${direction}|${nodes.map((n) => `${n.id}:${n.w}x${n.h}`).join(",")}|${edges.map((e) => e.join(">")).join(",")}`;
  const known = placedLanes.get(key);
  if (known) return known;
  const g = new dagre.graphlib.Graph();
  // A lane is a chain: the longest-path ranker gives it the ranks the network simplex would, for far less.
  g.setGraph({ rankdir: direction, nodesep: NODE_SEP, ranksep: RANK_SEP, marginx: MARGIN, marginy: MARGIN, ranker: "longest-path" });
  g.setDefaultEdgeLabel(() => ({}));
  for (const n of nodes) g.setNode(n.id, { width: n.w, height: n.h });
  for (const [a, b] of edges) g.setEdge(a, b);
  dagre.layout(g);
  const graph = g.graph();
  const placed: Placed = {
    at: nodes.map((n) => {
      const p = g.node(n.id);
      return { x: p.x - n.w / 2, y: p.y - n.h / 2 };
    }),
    width: graph.width ?? 0,
    height: graph.height ?? 0,
  };
  if (placedLanes.size >= PLACED_LIMIT) placedLanes.delete(placedLanes.keys().next().value as string);
  placedLanes.set(key, placed);
  return placed;
}

/** Lays out one layer. `withInputs` adds the workflow-inputs anchor to the top layer. */
export function layoutLayer(steps: RawStep[], layer: string, stored: StoredLayout, withInputs = false): LaidLayer {
  const lanes = layerLanes(steps, layer) ?? [];
  const direction = layer === ROOT_LAYER ? "LR" : "TB";
  const dragged = stored.layers[layer]?.pos ?? {};
  const nodes: LaidNode[] = [];
  const edges: LaidLayer["edges"] = [];
  const laneBoxes: LaidLayer["lanes"] = [];
  let offset = 0;
  for (const { lane, steps: list } of lanes) {
    const laneNodes: Array<Omit<LaidNode, "x" | "y">> = [];
    laneNodes.push({ id: entryId(lane), kind: "anchor", anchor: "entry", lane, index: -1, ...NODE_SIZE.anchor });
    if (withInputs && layer === ROOT_LAYER) laneNodes.push({ id: INPUTS_ANCHOR, kind: "anchor", anchor: "inputs", lane, index: -1, ...NODE_SIZE.anchor });
    let prev = entryId(lane);
    const laneEdges: Array<[string, string]> = [];
    list.forEach((step, index) => {
      const id = stepId(step) || `__unnamed:${lane}:${index}`;
      laneNodes.push({ id, kind: "step", lane, index, step, ...(isContainer(step) ? NODE_SIZE.container : NODE_SIZE.plain) });
      laneEdges.push([prev, id]);
      edges.push({ id: `${prev}->${id}`, source: prev, target: id });
      prev = id;
    });
    const placed = placeLane(direction, laneNodes, laneEdges);
    laneNodes.forEach((n, i) => {
      const at = placed.at[i]!;
      const computed = direction === "LR" ? { x: at.x, y: offset + at.y } : { x: offset + at.x, y: at.y };
      nodes.push({ ...n, ...(dragged[n.id] ?? computed) });
    });
    laneBoxes.push(direction === "LR" ? { lane, x: 0, y: offset, w: placed.width, h: placed.height } : { lane, x: offset, y: 0, w: placed.width, h: placed.height });
    offset += (direction === "LR" ? placed.height : placed.width) + LANE_GAP;
  }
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
    const live = new Set<string>([INPUTS_ANCHOR]);
    for (const { lane, steps: list } of lanes) {
      live.add(entryId(lane));
      for (const s of list) live.add(stepId(s));
    }
    const kept = Object.fromEntries(Object.entries(pos).filter(([id]) => live.has(id)));
    out.layers[layer] = { pos: kept };
  }
  return out;
}
