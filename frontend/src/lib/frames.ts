import type { ViewPacer } from "../conversation/store";

// Runs `task` in a task of its own once the page has drawn its next frame. A page that draws no frames (a
// hidden or minimised window) gets `task` after `boundMs` all the same.
export function afterNextFrame(task: () => void, boundMs = 100): void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    window.clearTimeout(bound);
    task();
  };
  const bound = window.setTimeout(run, boundMs);
  // An animation-frame callback runs before the frame is drawn; the timer it sets runs after.
  window.requestAnimationFrame(() => window.setTimeout(run, 0));
}

export const windowPacer: ViewPacer = {
  afterFrame: (task) => afterNextFrame(task),
  soon: (task) => void window.setTimeout(task, 0),
};
