// The bench's workflow and the stand-in for the native side that serves it, shared by the bench's page
// and the screenshots' page (canvas_shots.py).
import type { RawStep } from "../../frontend/src/pages/canvas/model";

// 20 top-level steps, 10 of them loops; each loop holds 8 steps, 2 of them sequences; each sequence
// holds 8 steps, one a condition; each condition holds 2 steps: 20 + 80 + 160 + 40 = 300 steps.
export function generate(): RawStep[] {
  let n = 0;
  const plain = (): RawStep => ({ id: `s${n++}`, name: `step ${n}`, on_error: "abort", capture: `v${n}`, do: { tool: "echo", with: { text: `{{v${Math.max(0, n - 2)}}}` } } });
  const cond = (): RawStep => ({ id: `s${n++}`, name: `if ${n}`, on_error: "abort", do: { if: { condition: { not_empty: { var: "item" } }, then: [plain()], else: [plain()] } } });
  const seq = (): RawStep => ({ id: `s${n++}`, name: `seq ${n}`, on_error: "abort", do: { seq: [...Array.from({ length: 7 }, plain), cond()] } });
  const loop = (): RawStep => ({ id: `s${n++}`, name: `loop ${n}`, on_error: "abort", do: { loop: { repeat: 2, max: 100, do: [...Array.from({ length: 6 }, plain), seq(), seq()] } } });
  return Array.from({ length: 20 }, (_, i) => (i % 2 === 0 ? plain() : loop()));
}

/** Serves `steps` as the workflow "bench" to the page, as the native side would. */
export function serve(steps: RawStep[]): void {
  const workflow = { id: "bench", name: "bench", status: "Draft", updated_at: "t0", steps, inputs: [], run_history: [] };
  window.__VELKOR__ = {
    async invoke(command: string) {
      if (command === "wf_list") return { workflows: [workflow] };
      if (command === "wf_gate_status") return { locked: false };
      return null;
    },
    async listen() {
      return () => undefined;
    },
  };
}
