import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import CanvasWorkbenchPage from "../src/pages/canvas/CanvasWorkbenchPage";
import { saveWorkflow } from "../src/pages/canvas/actions";
import type { Invoke } from "../src/bridge";

beforeAll(() => {
  // The graph component measures its box; jsdom has no layout.
  class Observer {
    observe() {}
    unobserve() {}
    disconnect() {}
  }
  (globalThis as unknown as { ResizeObserver: unknown }).ResizeObserver = Observer;
  (globalThis as unknown as { DOMMatrixReadOnly: unknown }).DOMMatrixReadOnly = class {
    m22 = 1;
    constructor() {}
  };
});

afterEach(() => {
  cleanup();
  delete window.__VELKOR__;
});

type Handler = (payload: unknown) => void;

// A scripted native side: one workflow, a gate, and the calls it received.
function scripted(opts: { gate?: { locked: boolean; reason?: string }; updatedAt?: () => string } = {}) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const handlers = new Map<string, Handler[]>();
  let workflow: Record<string, unknown> = {
    id: "wf1",
    name: "Demo",
    status: "Draft",
    updated_at: "t0",
    steps: [{ id: "a", name: "A", on_error: "abort", do: { tool: "t", with: {} } }],
    run_history: [],
  };
  window.__VELKOR__ = {
    async invoke(command, args) {
      calls.push([command, args]);
      switch (command) {
        case "wf_list":
          return { workflows: [{ ...workflow, updated_at: opts.updatedAt?.() ?? workflow.updated_at }] };
        case "wf_layout_get":
          return null;
        case "wf_gate_status":
          return opts.gate ?? { locked: false };
        case "wf_save":
          workflow = { ...(args!.workflow as Record<string, unknown>), updated_at: "t1" };
          return { saved: true, report: { errors: [], warnings: [], diagnostics: [] } };
        case "wf_validate":
          return { passed: true, errors: [], warnings: [], diagnostics: [] };
        default:
          return null;
      }
    },
    async listen(event, handler) {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return () => undefined;
    },
  };
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload));
  return { calls, emit, names: () => calls.map((c) => c[0]) };
}

const open = () => render(<CanvasWorkbenchPage onClose={() => undefined} open={() => undefined} arg={{ workflowId: "wf1" }} />);

describe("the canvas page", () => {
  it("adds a step from the palette, refuses to run unsaved edits, saves, then runs", async () => {
    const shell = scripted();
    open();
    await screen.findByText("Demo");
    fireEvent.click(screen.getByTestId("canvas-palette"));
    fireEvent.doubleClick(screen.getByTestId("palette-sleep"));
    await waitFor(() => expect(screen.getByTestId("canvas-page").dataset.dirty).toBe("1"));
    fireEvent.click(screen.getByTestId("canvas-run"));
    await screen.findByText("有未保存的编辑，请先保存（Ctrl+S）再运行");
    expect(shell.names()).not.toContain("wf_run");
    fireEvent.keyDown(window, { key: "s", ctrlKey: true });
    await screen.findByText("已保存");
    const saved = shell.calls.find((c) => c[0] === "wf_save")![1]!.workflow as { steps: Array<{ do: unknown }> };
    expect(saved.steps.map((s) => s.do)).toEqual([{ tool: "t", with: {} }, { sleep: 1 }]);
    expect(screen.getByTestId("canvas-page").dataset.dirty).toBe("0");
    fireEvent.click(screen.getByTestId("canvas-run"));
    await waitFor(() => expect(shell.names()).toContain("wf_run"));
    expect(shell.calls.find((c) => c[0] === "wf_run")![1]).toEqual({ id: "wf1", fresh: false });
  });

  it("keeps the edits and names the gate while a workflow runs", async () => {
    const shell = scripted({ gate: { locked: true, reason: "workflow" } });
    open();
    await screen.findByText("Demo");
    fireEvent.click(screen.getByTestId("canvas-save"));
    await screen.findByText("工作流执行中，暂不可保存（编辑仍在画布上，执行结束后按 Ctrl+S 保存）");
    expect(shell.names()).not.toContain("wf_save");
  });

  it("shows live status once the run of this workflow starts", async () => {
    const shell = scripted();
    open();
    await screen.findByText("Demo");
    act(() => {
      shell.emit("workflow-event", { event: "run_started", run_id: "r", workflow_id: "wf1" });
      shell.emit("workflow-event", { event: "step_run_started", step_id: "a", step_name: "A" });
    });
    await waitFor(() => expect(screen.getByTestId("node-a").dataset.status).toBe("running"));
    expect(screen.getByTestId("run-log").textContent).toContain("开始 · A");
  });
});

describe("saving", () => {
  it("asks before overwriting changes made outside the canvas, and stops when declined", async () => {
    const calls: string[] = [];
    const invoke = (async (command: string) => {
      calls.push(command);
      if (command === "wf_gate_status") return { locked: false };
      if (command === "wf_list") return { workflows: [{ id: "w", name: "W", updated_at: "changed" }] };
      return { saved: true, report: {} };
    }) as unknown as Invoke;
    const asked: string[] = [];
    const outcome = await saveWorkflow({ invoke, confirm: async (m) => (asked.push(m.key), false) }, "w", "before", [], []);
    expect(outcome).toEqual({ kind: "cancelled" });
    expect(asked).toEqual(["workflowCanvas.changedOutside"]);
    expect(calls).not.toContain("wf_save");
  });

  it("reports a backend that does not answer, and a save the validator blocked", async () => {
    const answers: Record<string, unknown> = { wf_gate_status: { locked: false }, wf_list: { workflows: [{ id: "w", updated_at: "u" }] }, wf_save: null };
    const invoke = (async (command: string) => answers[command]) as unknown as Invoke;
    expect(await saveWorkflow({ invoke, confirm: async () => true }, "w", "u", [], [])).toEqual({ kind: "refused", msg: { key: "workflowCanvas.saveNoAnswer" } });
    answers.wf_save = { saved: false, report: { diagnostics: [{ code: "V3" }] } };
    expect(await saveWorkflow({ invoke, confirm: async () => true }, "w", "u", [], [])).toMatchObject({ kind: "blocked", report: { diagnostics: [{ code: "V3" }] } });
  });
});
