// The page the canvas bench loads in WebKitGTK: a generated 300-step workflow with three levels of
// nesting served by a stand-in for the native side, opened in the real canvas page; then 100 edits
// (duplicating a step with Ctrl+D) and their 100 undos (Ctrl+Z), each timed, first with the graph alone and
// again with the step's inspector open. The figures go into the
// document's title as "result:" and JSON, which the bench's window prints.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
// The main window's own styles (its theme's colours among them): the canvas is drawn in that window, and
// without them its steps had neither border nor background, and every frame painted less than the user's.
import "../../frontend/src/main.css";
import CanvasWorkbenchPage from "../../frontend/src/pages/canvas/CanvasWorkbenchPage";
import { allIds } from "../../frontend/src/pages/canvas/model";
import { generate, serve } from "./workflow";

const mountedAt = performance.now();

// Built with SPLIT on (canvas_bench.py --split), each change's frame is taken apart: the page's own work up to
// the changed document, then the style of the changed node and the layout forced and timed one after the
// other, the wait for the frame's callbacks and what the frame does after them (painting and compositing).
declare const SPLIT: boolean;

const steps = generate();
serve(steps);

const frame = () => new Promise<number>((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0)));
const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

function nodeCount(): number {
  return document.querySelectorAll(".react-flow__node").length;
}

// The ids of the nodes in the document. A large layer draws only the nodes in view, so an edit shows as a
// node drawn that was not before (the copy, beside its original) and an undo as one that is gone, not as
// a change of the count.
function drawnIds(): Set<string> {
  return new Set(Array.from(document.querySelectorAll<HTMLElement>(".react-flow__node"), (e) => e.dataset.id ?? ""));
}

async function waitFor(check: () => boolean, what: string): Promise<void> {
  const deadline = performance.now() + 20000;
  while (!check()) {
    if (performance.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 1));
  }
}

// A frame taken apart after a change whose script has run: `probe` is an element the change touched.
interface Split {
  style: number[];
  layout: number[];
  wait: number[];
  paint: number[];
}
const split = (): Split => ({ style: [], layout: [], wait: [], paint: [] });
async function splitFrame(probe: Element | null, into: Split): Promise<number> {
  const a = performance.now();
  if (probe) getComputedStyle(probe).getPropertyValue("color");
  const b = performance.now();
  probe?.getBoundingClientRect();
  const c = performance.now();
  const [r, d] = await new Promise<[number, number]>((resolve) =>
    requestAnimationFrame(() => {
      const r = performance.now();
      setTimeout(() => resolve([r, performance.now()]), 0);
    }),
  );
  into.style.push(b - a);
  into.layout.push(c - b);
  into.wait.push(r - c);
  into.paint.push(d - r);
  return d;
}
const splitStats = (s: Split) => ({ style: stats(s.style).median, layout: stats(s.layout).median, wait: stats(s.wait).median, paint: stats(s.paint).median });

function stats(xs: number[]) {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q: number) => s[Math.min(s.length - 1, Math.floor(q * s.length))] ?? 0;
  // The page's clock counts whole milliseconds here (WebKit coarsens it), so a median of a hundred changes falls
  // on a whole millisecond too and hides a change smaller than that; the mean of the same hundred does not.
  const mean = s.length ? s.reduce((a, b) => a + b, 0) / s.length : 0;
  return { median: at(0.5), mean, p95: at(0.95), max: s[s.length - 1] ?? 0 };
}

async function main() {
  // The top layer: 20 steps and the entry anchor. Its first paint is the first frame whose rendering finds
  // its nodes in the document, timed as the floor page times its own first frame (the task after the
  // frame's callbacks); every frame from the start is looked at, so the one that draws them is not missed.
  const deadline = performance.now() + 20000;
  const drawn = new Promise<number>((resolve, reject) => {
    const look = () => {
      if (nodeCount() >= 21) setTimeout(() => resolve(performance.now()), 0);
      else if (performance.now() > deadline) reject(new Error("timed out waiting for the top layer's nodes"));
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  const host = document.getElementById("root")!;
  // Mounted in the script's own task, as the window opens the page from a click or a key (an update of a
  // discrete event is drawn at once), not in a task of its own after a first, empty frame.
  const root = createRoot(host);
  flushSync(() => root.render(<CanvasWorkbenchPage onClose={() => undefined} open={() => undefined} arg={{ workflowId: "bench" }} />));
  const painted = await drawn;
  const firstPaint = { fromNavigation: painted, fromMount: painted - mountedAt };

  const target = document.querySelector<HTMLElement>('[data-id="s0"]')!;
  const key = (k: string) => window.dispatchEvent(new KeyboardEvent("keydown", { key: k, ctrlKey: true, bubbles: true }));
  // The floor beside the edits: a line of the bench's own, over the page, changed 100 times and each change
  // timed to the next frame as an edit is. It is what any change costs this window at that moment, so
  // the edits' frames read against it on a machine whose load comes and goes.
  const line = document.body.appendChild(document.createElement("div"));
  line.style.cssText = "position:fixed;right:4px;bottom:4px;font:11px sans-serif;pointer-events:none";
  const floor = async () => {
    const out: number[] = [];
    const parts = split();
    for (let i = 0; i < 100; i++) {
      const start = performance.now();
      line.textContent = `change ${i}`;
      out.push((SPLIT ? await splitFrame(line, parts) : await frame()) - start);
      await settle();
    }
    return SPLIT ? { ...stats(out), split: splitStats(parts) } : stats(out);
  };
  // 100 edits, then their 100 undos, each timed to the changed document and to the next frame.
  const series = async () => {
    const out = { edit: [] as number[], editToFrame: [] as number[], undo: [] as number[], undoToFrame: [] as number[] };
    const parts = { edit: split(), undo: split() };
    for (const [k, adds, w, f, p] of [
      ["d", true, out.edit, out.editToFrame, parts.edit],
      ["z", false, out.undo, out.undoToFrame, parts.undo],
    ] as const) {
      for (let i = 0; i < 100; i++) {
        const before = drawnIds();
        const start = performance.now();
        key(k);
        // An edit draws a node that was not drawn before; an undo takes one away.
        const changed = adds
          ? () => [...drawnIds()].some((id) => !before.has(id))
          : () => {
              const now = drawnIds();
              return [...before].some((id) => !now.has(id));
            };
        await waitFor(changed, `edit ${i}`);
        w.push(performance.now() - start);
        if (SPLIT) {
          // The copy for an edit; for an undo, the last node drawn, which the undo moved back.
          const added = [...drawnIds()].find((id) => !before.has(id));
          const nodes = document.querySelectorAll(".react-flow__node");
          const probe = added !== undefined ? document.querySelector(`[data-id="${added}"]`) : nodes[nodes.length - 1] ?? null;
          f.push((await splitFrame(probe, p)) - start);
        } else f.push((await frame()) - start);
        await settle();
      }
    }
    const figures = { edit: stats(out.edit), editToFrame: stats(out.editToFrame), undo: stats(out.undo), undoToFrame: stats(out.undoToFrame), floor: await floor() };
    return SPLIT ? { ...figures, split: { edit: splitStats(parts.edit), undo: splitStats(parts.undo) }, elements: document.querySelectorAll(".react-flow *").length } : figures;
  };
  // The graph alone: the click selects the step and opens the inspector, which Escape closes again.
  target.click();
  await frame();
  window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  await frame();
  const graph = await series();
  // With the selected step's inspector open beside the graph.
  target.click();
  await frame();
  const inspector = await series();
  const total = allIds(steps).size;
  // The window reads the result from the title, which reaches it cut at 1,000 characters: figures to a tenth
  // of a millisecond keep it well inside that.
  const tenths = (_key: string, v: unknown) => (typeof v === "number" ? Math.round(v * 10) / 10 : v);
  document.title = `result:${JSON.stringify({ steps: total, firstPaint, graph, inspector }, tenths)}`;
}

main().catch((e) => {
  document.title = `error:${e instanceof Error ? e.message : String(e)}`;
});
