// The first time the page shows a kind of content it pays for it several times over: the code that builds
// it runs cold, and the fonts, weights and sizes it uses are looked up and shaped for the first time. For the
// conversation that first time is the user's first message and the first streamed answer, where every
// millisecond shows. A sample laid out once while the page is idle moves that cost out of the way.
import type { ReactNode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";

// A round of warm-up either lays the sample out inside the page ("layout": the fonts, weights and sizes it
// uses are looked up and shaped, once), or only runs the code that builds it ("script": the renderer and
// the Markdown parser), in a box outside the document, which is never styled, laid out or painted. The
// script engine needs many passes before it compiles a function; the page's layout needs one.
export type WarmUpPass = "layout" | "script";

// Renders `sample` into a hidden box (inside the page for a "layout" pass), lays it out and removes it
// again, all in the one task: nothing else on the page (a script, an observer's later look) ever sees it.
export function warmUp(sample: ReactNode, className: string, pass: WarmUpPass = "layout"): void {
  const host = document.createElement("div");
  host.className = className;
  host.setAttribute("aria-hidden", "true");
  host.style.cssText = "position:fixed;left:0;top:0;width:100%;visibility:hidden;pointer-events:none;z-index:-1";
  if (pass === "layout") document.body.appendChild(host);
  const root = createRoot(host);
  try {
    flushSync(() => root.render(sample));
    if (pass === "layout") void host.getBoundingClientRect().height;
  } finally {
    root.unmount();
    host.remove();
  }
}

// Runs `task` once the page has nothing else to do (or after `fallbackMs` where idle callbacks are missing).
export function whenIdle(task: () => void, fallbackMs = 200): () => void {
  const w = window as Window & {
    requestIdleCallback?: (cb: () => void, options?: { timeout: number }) => number;
    cancelIdleCallback?: (id: number) => void;
  };
  if (typeof w.requestIdleCallback === "function" && typeof w.cancelIdleCallback === "function") {
    const id = w.requestIdleCallback(task, { timeout: 2000 });
    return () => w.cancelIdleCallback?.(id);
  }
  const id = window.setTimeout(task, fallbackMs);
  return () => window.clearTimeout(id);
}

// Runs `task` once, at the user's first key or press on the page: work for what the user may do next (a
// page's module fetched, the conversation's code compiled) waits until someone is there to do it, so a
// window left alone after start-up holds none of it. Returns the function that gives up waiting.
export function whenUserActs(task: () => void): () => void {
  const events = ["keydown", "pointerdown"] as const;
  const stop = () => {
    for (const name of events) window.removeEventListener(name, act, true);
  };
  function act() {
    stop();
    task();
  }
  for (const name of events) window.addEventListener(name, act, true);
  return stop;
}
