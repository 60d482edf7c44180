import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import CanvasWorkbenchPage from "../src/pages/canvas/CanvasWorkbenchPage";
import { saveWorkflow } from "../src/pages/canvas/actions";
import type { Invoke } from "../src/bridge";
import { ProblemsPanel, listTraces } from "../src/pages/canvas/Panels";
import { localChecks } from "../src/pages/canvas/checks";
import { DRAW_ALL_UP_TO } from "../src/pages/canvas/CanvasPage";
import { installTextShell, overTextForm } from "./fake_shell";
// What the debug and trace commands refuse with, as the program answers (tests/wfengine/debug_commands_test.cpp).
import refusals from "./fixtures/answers/debug_refusals.json";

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
function scripted(
  opts: {
    gate?: { locked: boolean; reason?: string };
    updatedAt?: () => string;
    steps?: unknown[];
    inputs?: unknown[];
    answers?: Record<string, (args: Record<string, unknown> | undefined) => unknown>;
  } = {},
) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const handlers = new Map<string, Handler[]>();
  let workflow: Record<string, unknown> = {
    id: "wf1",
    name: "Demo",
    status: "Draft",
    updated_at: "t0",
    steps: opts.steps ?? [{ id: "a", name: "A", on_error: "abort", do: { tool: "t", with: {} } }],
    run_history: [],
    ...(opts.inputs ? { inputs: opts.inputs } : {}),
  };
  window.__VELKOR__ = {
    async invoke(command, args) {
      calls.push([command, args]);
      const scriptedAnswer = opts.answers?.[command];
      if (scriptedAnswer) return scriptedAnswer(args);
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

// The inspector's field of that name, once the inspector shows it.
const inspectorField = (name: string) =>
  waitFor(() => {
    const el = document.querySelector<HTMLInputElement>(`[data-testid=canvas-inspector] [data-field='${name}']`);
    expect(el).not.toBeNull();
    return el!;
  });

const open = (runId?: string) =>
  render(<CanvasWorkbenchPage onClose={() => undefined} open={() => undefined} arg={runId ? { workflowId: "wf1", runId } : { workflowId: "wf1" }} />);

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

  it("clips a step's box to its border only while it shows lines of a run, which may not fit in it", async () => {
    const tool = (id: string) => ({ id, name: id.toUpperCase(), on_error: "abort", do: { tool: "t", with: {} } });
    const shell = scripted({ steps: [tool("a"), { id: "l", name: "L", on_error: "abort", do: { loop: { repeat: 2, max: 10, do: [tool("in")] } } }, tool("b"), tool("c")] });
    open();
    await screen.findByTestId("node-c");
    const clipped = () => ["a", "l", "b", "c"].filter((id) => screen.getByTestId(`node-${id}`).classList.contains("wfc-node-lines"));
    // Its kind and its name always fit: nothing is clipped before a run.
    expect(clipped()).toEqual([]);
    act(() => {
      shell.emit("workflow-event", { event: "run_started", run_id: "r", workflow_id: "wf1" });
      // a: its status; l: the count of its children running; b: its output alone; c: nothing.
      shell.emit("workflow-event", { event: "step_run_started", step_id: "a", step_name: "A" });
      shell.emit("workflow-event", { event: "step_run_started", step_id: "in", step_name: "IN" });
      shell.emit("workflow-event", { event: "step_run_output", step_id: "b", text: "a line longer than the box is wide" });
    });
    await waitFor(() => expect(clipped()).toEqual(["a", "l", "b"]));
  });
});

describe("the canvas page, further", () => {
  it("renames the workflow on save from its title", async () => {
    const shell = scripted();
    open();
    await screen.findByText("Demo");
    fireEvent.click(screen.getByTestId("canvas-rename"));
    fireEvent.change(screen.getByTestId("canvas-name"), { target: { value: "Renamed" } });
    fireEvent.keyDown(screen.getByTestId("canvas-name"), { key: "Enter" });
    expect(screen.getByTestId("canvas-page").dataset.dirty).toBe("1");
    fireEvent.keyDown(window, { key: "s", ctrlKey: true });
    await screen.findByText("已保存，工作流已重命名为 Renamed");
    const saved = shell.calls.find((c) => c[0] === "wf_save")![1]!.workflow as { name: string; steps: unknown[] };
    expect(saved.name).toBe("Renamed");
    expect(saved.steps).toHaveLength(1);
    expect(screen.getByTestId("canvas-page").dataset.dirty).toBe("0");
    expect(screen.getByTestId("canvas-title").textContent).toBe("Renamed");
  });

  it("shows a scheduled run's record read-only, and says so when the record cannot be read", async () => {
    const record = { run_id: "r1", workflow_id: "wf1", status: { Error: "boom" }, steps: [{ step_id: "a", status: { Error: "boom" }, output_summary: "line 1\nline 2" }], step_names: { a: "A" } };
    const shell = scripted({ answers: { wf_schedule_history_get: (args) => (args?.runId === "r1" ? record : Promise.reject(new Error("Schedule run not found"))) } });
    open("r1");
    await waitFor(() => expect(screen.getByTestId("node-a").dataset.status).toBe("error"));
    expect(shell.calls.find((c) => c[0] === "wf_schedule_history_get")![1]).toEqual({ runId: "r1" });
    expect(screen.getByTestId("canvas-replay").textContent).toBe("历史运行回放");
    expect(screen.getByTestId("canvas-save")).toHaveProperty("disabled", true);
    expect(screen.queryByTestId("canvas-rename")).toBeNull();
    expect(screen.getByTestId("run-log").textContent).toContain("失败 · A · boom");
    // A live run of the workflow does not overwrite the replay.
    act(() => shell.emit("workflow-event", { event: "run_started", run_id: "r2", workflow_id: "wf1" }));
    expect(screen.getByTestId("node-a").dataset.status).toBe("error");
    cleanup();
    scripted({ answers: { wf_schedule_history_get: () => Promise.reject(new Error("Schedule run not found")) } });
    open("gone");
    await screen.findByText("读取历史运行记录失败");
  });

  it("a variable field offers the visible variables and a new one of the typed name", async () => {
    scripted({ steps: [{ id: "a", name: "A", capture: "city", do: { tool: "t", with: {} } }, { id: "b", name: "B", do: { tool: "t", with: {} } }] });
    open();
    await screen.findByText("Demo");
    fireEvent.click(screen.getByTestId("node-b"));
    const capture = await inspectorField("capture");
    act(() => capture.focus());
    await waitFor(() => expect(screen.getByTestId("var-menu-capture").textContent).toContain("引用已有变量"));
    expect(screen.getByTestId("var-menu-capture").textContent).toContain("city");
    fireEvent.change(capture, { target: { value: "town" } });
    expect(screen.getByTestId("var-new").textContent).toBe("＋新建变量 town");
    fireEvent.mouseDown(screen.getByTestId("var-new"));
    await waitFor(() => expect(screen.getByTestId("canvas-page").dataset.dirty).toBe("1"));
    fireEvent.keyDown(window, { key: "z", ctrlKey: true });
    await waitFor(() => expect(screen.getByTestId("canvas-page").dataset.dirty).toBe("0"));
  });

  // What the loop's list field writes is what the run reads: the text of a JSON array stays a literal list,
  // anything else names a variable.
  it.each<[string, unknown, string, unknown]>([
    ["a literal list edited", '["a","b"]', '["a","b","c"]', '["a","b","c"]'],
    ["a variable turned into a literal list", { var: "rows" }, "[1, 2]", "[1, 2]"],
    ["a variable renamed", { var: "rows" }, "cols", { var: "cols" }],
    ["a literal list turned into a variable", '["a"]', "rows", { var: "rows" }],
  ])("the loop's list field: %s", async (_name, before, typed, saved) => {
    const shell = scripted({ steps: [{ id: "L", name: "L", on_error: "abort", do: { loop: { for_each: { items: before, as: "x" }, max: 100, do: [] } } }] });
    open();
    await screen.findByText("Demo");
    fireEvent.click(screen.getByTestId("node-L"));
    const field = await inspectorField("do.loop.for_each.items");
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.blur(field);
    await waitFor(() => expect(screen.getByTestId("canvas-page").dataset.dirty).toBe("1"));
    fireEvent.keyDown(window, { key: "s", ctrlKey: true });
    await waitFor(() => expect(shell.names()).toContain("wf_save"));
    const steps = (shell.calls.find((c) => c[0] === "wf_save")![1]!.workflow as { steps: Array<{ do: { loop: { for_each: unknown } } }> }).steps;
    expect(steps[0]!.do.loop.for_each).toEqual({ items: saved, as: "x" });
  });

  it("takes a debug run's test values from a past invocation and names their source", async () => {
    const runs = [{ run_id: "old", status: "success", started_at: "2026-01-01T00:00:00Z", revision: "rev1", invocations: [{ id: 1, step_id: "a", status: "success" }, { id: 4, step_id: "a", status: "success" }] }];
    const shell = scripted({
      answers: {
        wf_trace_list: (args) => (args?.debug ? [] : runs),
        wf_trace_read: (args) => (args?.invocationId === 4 ? { variables_before: { x: 1 }, variables_after: { x: 2, y: "z" } } : null),
        wf_debug_run: () => ({ run_id: "dbg" }),
      },
    });
    open();
    await screen.findByText("Demo");
    fireEvent.click(screen.getByTestId("node-a"));
    fireEvent.click(await screen.findByTestId("inspector-debug"));
    fireEvent.click(await screen.findByTestId("debug-history-load"));
    // The past run is offered with its outcome in the page's words.
    expect((await screen.findByTestId("debug-history-run")).textContent).toMatch(/ · 成功$/);
    fireEvent.change(await screen.findByTestId("debug-history-phase"), { target: { value: "after" } });
    fireEvent.click(screen.getByTestId("debug-history-fill"));
    await waitFor(() => expect(JSON.parse((screen.getByTestId("debug-variables") as HTMLTextAreaElement).value)).toEqual({ x: 2, y: "z" }));
    fireEvent.click(screen.getByTestId("debug-start"));
    await waitFor(() => expect(shell.names()).toContain("wf_debug_run"));
    const request = (shell.calls.find((c) => c[0] === "wf_debug_run")![1] as { request: Record<string, unknown> }).request;
    expect(request.variables).toEqual({ x: 2, y: "z" });
    expect(request.source).toEqual({ kind: "history", run_id: "old", invocation_id: 4, revision: "rev1", phase: "after", modified: false });
  });

  it("sends a past run's test values past 2^53 to wf_debug_run with their digits", async () => {
    const runs = [{ run_id: "old", status: "success", started_at: "2026-01-01T00:00:00Z", revision: "rev1", invocations: [{ id: 1, step_id: "a", status: "success" }] }];
    // The native side's text of the invocation; the plain form carries it through script numbers, as the bridge does.
    const trace = `{"variables_before":{"chat_id":12345678901234567890,"ids":[-98765432109876543210],"n":1},"variables_after":{}}`;
    scripted({ answers: { wf_trace_list: (args) => (args?.debug ? [] : runs), wf_trace_read: () => JSON.parse(trace) as unknown, wf_debug_run: () => ({ run_id: "dbg" }) } });
    const sent: string[] = [];
    overTextForm({ wf_trace_read: trace }, { wf_debug_run: sent });
    open();
    await screen.findByText("Demo");
    fireEvent.click(screen.getByTestId("node-a"));
    fireEvent.click(await screen.findByTestId("inspector-debug"));
    fireEvent.click(await screen.findByTestId("debug-history-load"));
    await screen.findByTestId("debug-history-run");
    fireEvent.click(screen.getByTestId("debug-history-fill"));
    await waitFor(() => expect((screen.getByTestId("debug-variables") as HTMLTextAreaElement).value).toContain("12345678901234567890"));
    fireEvent.click(screen.getByTestId("debug-start"));
    await waitFor(() => expect(sent).toHaveLength(1));
    expect(sent[0]).toContain('"variables":{"chat_id":12345678901234567890,"ids":[-98765432109876543210],"n":1}');
    expect(sent[0]).toContain('"source":{"kind":"history","run_id":"old","invocation_id":1,"revision":"rev1","phase":"before","modified":false}');
  });
});

describe("the debug panel's refusals", () => {
  // The native side's refusal of the command: the bridge script rejects with the command's own text.
  const refusing = (text: string) => () => {
    throw text;
  };
  const openDebug = async () => {
    open();
    await screen.findByText("Demo");
    fireEvent.click(screen.getByTestId("node-a"));
    fireEvent.click(await screen.findByTestId("inspector-debug"));
    return screen.getByTestId("canvas-debug");
  };
  const shownErrors = (panel: HTMLElement) => [...panel.querySelectorAll(".wfc-error")].map((e) => e.textContent);

  it("says in the page's words why a debug run did not start, and a refusal it has no words for as it stands", async () => {
    const cases: Array<[string, string]> = [
      [refusals.wf_debug_run["workflow deleted"], "工作流不存在或已被删除"],
      [refusals.wf_debug_run["step not in the steps"], "选中的节点不在本次调试的步骤中，请重新选择节点后再调试"],
      [refusals.wf_debug_run.busy, "当前有任务执行中，暂不可用！"],
    ];
    for (const [refusal, shown] of cases) {
      scripted({ answers: { wf_debug_run: refusing(refusal) } });
      const panel = await openDebug();
      fireEvent.click(within(panel).getByTestId("debug-start"));
      await waitFor(() => expect(shownErrors(panel)).toEqual([shown]));
      cleanup();
    }
  });

  it("says in the page's words why a past run's values could not be read", async () => {
    const runs = [{ run_id: "old", status: "success", started_at: "2026-01-01T00:00:00Z", revision: "rev1", invocations: [{ id: 1, step_id: "a", status: "success" }] }];
    scripted({ answers: { wf_trace_list: refusing(refusals.wf_trace_list["bad workflow id"]) } });
    let panel = await openDebug();
    fireEvent.click(within(panel).getByTestId("debug-history-load"));
    await waitFor(() => expect(shownErrors(panel)).toEqual(["读取运行记录失败：工作流 ID 无效，读不到它的运行记录"]));
    cleanup();

    scripted({ answers: { wf_trace_list: (args) => (args?.debug ? [] : runs), wf_trace_read: refusing(refusals.wf_trace_read["bad run id"]) } });
    panel = await openDebug();
    fireEvent.click(within(panel).getByTestId("debug-history-load"));
    fireEvent.click(await within(panel).findByTestId("debug-history-fill"));
    await waitFor(() => expect(shownErrors(panel)).toEqual(["读取运行记录失败：运行 ID 无效，读不到这次运行的记录"]));
  });
});

describe("the run traces", () => {
  it("shows a failed step's error in the output tab, and a step's output as it stands", async () => {
    const runs = [
      {
        run_id: "r1",
        status: "error",
        started_at: "2026-01-01T00:00:00Z",
        invocations: [{ id: 1, step_id: "a", status: "success" }, { id: 2, step_id: "b", status: "error" }],
      },
    ];
    const invocation = (output: string | null, error: string | null) => ({
      output, error, inputs: { tool: "t" }, variables_before: {}, variables_after: {}, attempts: [{ attempt: 1, output, error }], verification: null, definition: {},
    });
    scripted({
      steps: [{ id: "a", name: "A", do: { tool: "t", with: {} } }, { id: "b", name: "B", do: { tool: "t", with: {} } }],
      answers: {
        wf_trace_list: (args) => (args?.debug ? [] : runs),
        wf_trace_read: (args) => (args?.invocationId === 2 ? invocation(null, "tool t: file not found") : invocation("done", null)),
      },
    });
    open();
    await screen.findByText("Demo");
    fireEvent.click(screen.getByTestId("canvas-traces"));
    fireEvent.click(await screen.findByTestId("trace-inv-b"));
    await waitFor(() => expect(screen.getByTestId("trace-content").textContent).toBe("tool t: file not found"));
    expect(screen.getByTestId("trace-content").className).toBe("wfc-error");
    // The tabs stay the ones the trace has.
    expect([...document.querySelectorAll("[data-testid^=trace-tab-]")].map((b) => b.getAttribute("data-testid")!.slice(10))).toEqual([
      "output", "inputs", "variables_before", "variables_after", "attempts", "verification", "definition",
    ]);
    fireEvent.click(screen.getByTestId("trace-tab-inputs"));
    expect(JSON.parse(screen.getByTestId("trace-content").textContent!)).toEqual({ tool: "t" });
    fireEvent.click(screen.getByTestId("trace-inv-a"));
    fireEvent.click(screen.getByTestId("trace-tab-output"));
    await waitFor(() => expect(screen.getByTestId("trace-content").textContent).toBe("done"));
    expect(screen.getByTestId("trace-content").className).toBe("");
  });

  it("shows a trace's values past 2^53 with their digits", async () => {
    const runs = [{ run_id: "r1", status: "success", started_at: "2026-01-01T00:00:00Z", invocations: [{ id: 1, step_id: "a", status: "success" }] }];
    // The native side's text of the invocation; the plain form carries it through script numbers, as the bridge does.
    const trace = `{"output":{"chat_id":12345678901234567890},"error":null,"inputs":{"ids":[98765432109876543210]},"variables_before":{},"variables_after":{"last":-12345678901234567891}}`;
    scripted({ answers: { wf_trace_list: (args) => (args?.debug ? [] : runs), wf_trace_read: () => JSON.parse(trace) as unknown } });
    overTextForm({ wf_trace_read: trace });
    open();
    await screen.findByText("Demo");
    fireEvent.click(screen.getByTestId("canvas-traces"));
    fireEvent.click(await screen.findByTestId("trace-inv-a"));
    const cases: Array<[string, string]> = [
      ["output", '{\n  "chat_id": 12345678901234567890\n}'],
      ["inputs", '{\n  "ids": [\n    98765432109876543210\n  ]\n}'],
      ["variables_after", '{\n  "last": -12345678901234567891\n}'],
    ];
    for (const [tab, shown] of cases) {
      fireEvent.click(screen.getByTestId(`trace-tab-${tab}`));
      await waitFor(() => expect(screen.getByTestId("trace-content").textContent).toBe(shown));
    }
  });

  it("lists normal and debug runs that started within one second by their instant, newest first", async () => {
    // [run, debug run?, start]; expected newest first, runs at one instant in the order they were listed.
    const table: Array<[string, boolean, string]> = [
      ["whole", false, "2026-03-04T10:20:05Z"],
      ["half", false, "2026-03-04T10:20:05.5Z"],
      ["quarter", true, "2026-03-04T10:20:05.250Z"],
      ["nano-after-quarter", false, "2026-03-04T10:20:05.250000001Z"],
      ["just-before-tenth", true, "2026-03-04T10:20:05.099999999Z"],
      ["half-again", true, "2026-03-04T10:20:05.500000000Z"],
      ["next-second", true, "2026-03-04T10:20:06Z"],
      ["previous-second", false, "2026-03-04T10:20:04.999999999Z"],
    ];
    const listed = (debug: boolean) => table.filter((r) => r[1] === debug).map(([run_id, , started_at]) => ({ run_id, status: "success", started_at, invocations: [] }));
    scripted({ answers: { wf_trace_list: (args) => listed(!!args?.debug) } });
    const runs = await listTraces("wf1", "both");
    expect(runs.map((r) => r.run_id)).toEqual([
      "next-second", "half", "half-again", "nano-after-quarter", "quarter", "just-before-tenth", "whole", "previous-second",
    ]);
  });
});

describe("opening without a workflow", () => {
  it("opens the draft changed last by its instant, whatever fraction digits the times carry", async () => {
    // [id, status, last change]; the text of these times sorts otherwise than their instants do.
    const table: Array<[string, string, string]> = [
      ["whole", "Draft", "2026-03-04T10:20:05Z"],
      ["milli", "Draft", "2026-03-04T10:20:05.120Z"],
      ["nano-after-milli", "Draft", "2026-03-04T10:20:05.120000500Z"],
      ["before", "Draft", "2026-03-04T10:20:04.999999999Z"],
      ["published-later", "Published", "2026-03-04T10:20:06Z"],
      ["unreadable", "Draft", "soon"],
    ];
    const workflows = table.map(([id, status, updated_at]) => ({ id, name: `Name ${id}`, status, updated_at, steps: [], run_history: [] }));
    const shell = scripted({ answers: { wf_list: () => ({ workflows }) } });
    render(<CanvasWorkbenchPage onClose={() => undefined} open={() => undefined} />);
    await screen.findByText("Name nano-after-milli");
    expect(shell.names()).not.toContain("wf_save");
  });
});

describe("opening and the problem list", () => {
  // The sidecar holds what the native side stored as it stands: only a layout of the canvas's own version
  // places the nodes; one of another version (or none) leaves the graph laid out as computed.
  it.each<[string, unknown, boolean]>([
    ["version 1", 1, true],
    ["version 2", 2, false],
    ["no version", undefined, false],
    ["version \"1\" as text", "1", false],
  ])("a stored layout of %s places the nodes only in the canvas's own version", async (_name, version, placed) => {
    const layout = { ...(version === undefined ? {} : { version }), layers: { root: { pos: { a: { x: 512, y: 256 } } } } };
    scripted({ answers: { wf_layout_get: () => layout } });
    open();
    await screen.findByText("Demo");
    const node = document.querySelector<HTMLElement>('.react-flow__node[data-id="a"]');
    expect(node).not.toBeNull();
    expect(node!.style.transform === "translate(512px,256px)").toBe(placed);
  });

  it("draws the stored positions with the loaded steps, and a legacy workflow is read-only before its checks have run", async () => {
    const layout = { version: 1, layers: { root: { pos: { a: { x: 512, y: 256 } } } } };
    scripted({ steps: [{ id: "a", name: "A", do: { tool: "t", with: {} } }, { id: "old", name: "Old", do: { shell: "ls" } }], answers: { wf_layout_get: () => layout } });
    open();
    await screen.findByText("Demo");
    expect(screen.getByText("只读")).toBeTruthy();
    expect(screen.queryByTestId("canvas-rename")).toBeNull();
    const node = document.querySelector<HTMLElement>('.react-flow__node[data-id="a"]');
    expect(node?.style.transform).toBe("translate(512px,256px)");
    await waitFor(() => expect(document.querySelector('[data-testid=problem-list] [data-code="V13"]')).not.toBeNull());
    expect(screen.getByText("只读")).toBeTruthy();
  });

  it("marks the steps with problems as the checks follow the edits", async () => {
    scripted({ steps: [{ id: "a", name: "A", capture: "x", do: { tool: "t", with: {} } }, { id: "b", name: "B", do: { tool: "t", with: { text: "{{nowhere}}" } } }] });
    open();
    await screen.findByText("Demo");
    const marked = () => [...document.querySelectorAll(".wfc-node.wfc-problem-warning")].map((n) => n.getAttribute("data-testid"));
    await waitFor(() => expect(marked()).toEqual(["node-b"]));
    fireEvent.click(screen.getByTestId("node-a"));
    fireEvent.keyDown(window, { key: "Escape" });
    // The copy captures x a second time.
    fireEvent.keyDown(window, { key: "d", ctrlKey: true });
    await waitFor(() => expect(marked()).toHaveLength(2));
    const copy = marked().find((id) => id !== "node-b")!;
    expect(copy).toMatch(/^node-tool_/);
    fireEvent.keyDown(window, { key: "z", ctrlKey: true });
    await waitFor(() => expect(marked()).toEqual(["node-b"]));
    expect(document.querySelector(`[data-testid="${copy}"]`)).toBeNull();
  });

  it("draws an edit before its checks run over the workflow, and checks a run of edits once it pauses", async () => {
    scripted({ steps: [{ id: "a", name: "A", capture: "x", do: { tool: "t", with: {} } }, { id: "b", name: "B", do: { tool: "t", with: { text: "{{nowhere}}" } } }] });
    open();
    await screen.findByText("Demo");
    const marked = () => document.querySelectorAll(".wfc-node.wfc-problem-warning").length;
    const rows = () => document.querySelectorAll("[data-testid=problem-list] li").length;
    // The loaded workflow's checks have run: B reads a variable nothing sets.
    await waitFor(() => expect(marked()).toBe(1));
    const before = rows();
    fireEvent.click(screen.getByTestId("node-a"));
    fireEvent.keyDown(window, { key: "Escape" });
    // Two copies in one go, each capturing x again: both are drawn at once, their checks come after.
    fireEvent.keyDown(window, { key: "d", ctrlKey: true });
    fireEvent.keyDown(window, { key: "d", ctrlKey: true });
    expect(document.querySelectorAll('[data-testid^="node-tool_"]')).toHaveLength(2);
    expect([marked(), rows()]).toEqual([1, before]);
    await waitFor(() => expect(marked()).toBe(3));
    expect(rows()).toBeGreaterThan(before);
  });

  it("keeps the rows of problems listed again when a problem is added before them", () => {
    const tool = (id: string, text: string) => ({ id, name: id, do: { tool: "t", with: { text } } });
    const before = localChecks({ steps: [tool("p", "{{one}}"), tool("q", "{{two}}")] });
    const after = localChecks({ steps: [tool("n", "{{zero}}"), tool("p", "{{one}}"), tool("q", "{{two}}")] });
    const props = { log: [], tab: "problems" as const, setTab: () => undefined, locate: () => undefined, declareInput: () => undefined };
    const view = render(<ProblemsPanel {...props} problems={before} />);
    const rows = () => [...view.container.querySelectorAll("[data-testid=problem-list] li")];
    const [one, two] = rows();
    expect(one!.textContent).toContain("one");
    view.rerender(<ProblemsPanel {...props} problems={after} />);
    const now = rows();
    expect(now.map((r) => r.textContent)).toEqual([expect.stringContaining("zero"), one!.textContent, two!.textContent]);
    expect(now[1]).toBe(one);
    expect(now[2]).toBe(two);
  });
});

describe("locating what the native check found", () => {
  it("focuses the field a native finding points at, or the field that holds it", async () => {
    const diagnostics = [
      { code: "model", severity: "error", category: "structure", step_id: "c", field_path: "/do/with/model", detail: "Chat step 'C': 模型 'm' 不存在于 provider 'p'" },
      { code: "required", severity: "error", category: "missing", step_id: "t", field_path: "/do/with/a~1b", detail: "Tool step 'T' (t): 缺少必填参数 'a/b'" },
    ];
    scripted({
      steps: [
        { id: "c", name: "C", on_error: "abort", do: { chat: "hi", with: { screenshot: false, model: "m" } } },
        { id: "t", name: "T", on_error: "abort", do: { tool: "t", with: {} } },
      ],
      answers: { wf_validate: () => ({ passed: false, errors: diagnostics.map((d) => d.detail), warnings: [], diagnostics }) },
    });
    open();
    await screen.findByText("Demo");
    fireEvent.click(screen.getByTestId("canvas-validate"));
    for (const [code, step, field] of [
      ["model", "c", "do.with.model"],
      ["required", "t", "do.with"],
    ] as const) {
      const row = await waitFor(() => {
        const found = Array.from(document.querySelectorAll<HTMLElement>(`[data-code="${code}"]`)).find((li) => li.textContent?.includes(step === "c" ? "模型" : "a/b"));
        expect(found).toBeTruthy();
        return found!;
      });
      fireEvent.click(within(row).getByText("定位"));
      await waitFor(() => expect((document.activeElement as HTMLElement | null)?.dataset.field).toBe(field));
    }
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

describe("the inputs a workflow declares", () => {
  // What the save sends is what a schedule, a call step or the agent then runs with when no value is given.
  const savedDefault = async (shell: ReturnType<typeof scripted>) => {
    const before = shell.calls.filter((c) => c[0] === "wf_save").length;
    fireEvent.keyDown(window, { key: "s", ctrlKey: true });
    await waitFor(() => expect(shell.calls.filter((c) => c[0] === "wf_save").length).toBe(before + 1));
    const saves = shell.calls.filter((c) => c[0] === "wf_save");
    const workflow = saves[saves.length - 1]![1]!.workflow as { inputs: Array<{ default?: unknown }> };
    return workflow.inputs[0]!.default;
  };

  it("keeps a json input's default as the value its text writes, and leaves text that is no JSON out", async () => {
    const shell = scripted({ inputs: [{ name: "cfg", type: "json", required: false, sensitive: false, default: { retries: 3 } }] });
    open();
    await screen.findByText("Demo");
    fireEvent.click(screen.getByTestId("canvas-inputs"));
    const field = () => screen.getByLabelText<HTMLInputElement>("默认值");
    expect(field().value).toBe('{"retries":3}');

    // Passing through the field changes nothing; a save keeps the object.
    fireEvent.focus(field());
    fireEvent.blur(field());
    fireEvent.change(screen.getByLabelText("说明"), { target: { value: "d" } });
    expect(await savedDefault(shell)).toEqual({ retries: 3 });

    for (const [text, value] of [
      ['{"hosts": ["a", "b"]}', { hosts: ["a", "b"] }],
      ["7", 7],
      ['"plain"', "plain"],
    ] as const) {
      fireEvent.change(field(), { target: { value: text } });
      fireEvent.blur(field());
      expect(await savedDefault(shell)).toEqual(value);
    }

    fireEvent.change(field(), { target: { value: "{oops" } });
    fireEvent.blur(field());
    await screen.findByText("默认值必须是合法 JSON");
    expect(await savedDefault(shell)).toBe("plain");
  });

  it("collects a run's inputs in the run dialog, sending only the inputs given, each as its type", async () => {
    const shell = scripted({ inputs: [{ name: "n", type: "number", required: false, sensitive: false }, { name: "s", type: "string", required: false, sensitive: false }] });
    open();
    await screen.findByText("Demo");
    fireEvent.click(screen.getByTestId("canvas-run"));
    await screen.findByTestId("run-dialog");
    fireEvent.change(screen.getByPlaceholderText("数字"), { target: { value: "3" } });
    fireEvent.click(screen.getByTestId("run-start"));
    await waitFor(() => expect(shell.names()).toContain("wf_run"));
    // An input left empty is not given at all: the run takes its default, or goes without it.
    expect(shell.calls.find((c) => c[0] === "wf_run")![1]).toEqual({ id: "wf1", fresh: false, inputs: { n: 3 } });
  });

  it("hands a run's number and json inputs past 2^53 to wf_run with the digits typed", async () => {
    scripted({ inputs: [{ name: "n", type: "number", required: true, sensitive: false }, { name: "j", type: "json", required: true, sensitive: false }] });
    const runs: string[] = [];
    overTextForm({}, { wf_run: runs });
    open();
    await screen.findByText("Demo");
    fireEvent.click(screen.getByTestId("canvas-run"));
    await screen.findByTestId("run-dialog");
    fireEvent.change(screen.getByPlaceholderText("数字"), { target: { value: "12345678901234567890" } });
    fireEvent.change(document.querySelector("[data-input=j] textarea")!, { target: { value: '{"chat":-98765432109876543210}' } });
    fireEvent.click(screen.getByTestId("run-start"));
    await waitFor(() => expect(runs).toHaveLength(1));
    expect(runs[0]).toBe('{"id":"wf1","fresh":false,"inputs":{"n":12345678901234567890,"j":{"chat":-98765432109876543210}}}');
  });

  it("shows an enum input as one, and leaves its levels behind when its type changes", async () => {
    const shell = scripted({ inputs: [{ name: "level", type: "enum", required: false, sensitive: false, options: ["low", "high"], default: "low" }] });
    open();
    await screen.findByText("Demo");
    fireEvent.click(screen.getByTestId("canvas-inputs"));
    const type = screen.getByLabelText<HTMLSelectElement>("类型");
    expect(type.value).toBe("enum");
    fireEvent.change(type, { target: { value: "string" } });
    fireEvent.keyDown(window, { key: "s", ctrlKey: true });
    await waitFor(() => expect(shell.names()).toContain("wf_save"));
    const saved = shell.calls.find((c) => c[0] === "wf_save")![1]!.workflow as { inputs: unknown[] };
    expect(saved.inputs).toEqual([{ name: "level", type: "string", required: false, sensitive: false, default: "low" }]);
  });
});

describe("the graph's view and edges", () => {
  const viewport = () => document.querySelector<HTMLElement>(".react-flow__viewport")!.style.transform;
  // The graph fits a layer in an animation frame once its nodes are there; two frames later it has.
  const frames = () => act(() => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
  const loop = { id: "l", name: "L", on_error: "abort", do: { loop: { repeat: 2, max: 10, do: [{ id: "in", name: "In", on_error: "abort", do: { sleep: 1 } }] } } };

  it("fits a layer the first time it is seen, keeps the view on edits and gives a layer back its own view", async () => {
    scripted({ steps: [{ id: "a", name: "A", on_error: "abort", do: { sleep: 1 } }, loop] });
    open();
    await screen.findByTestId("node-a");
    // The graph writes the transform without spaces; compare it so, whatever its spacing.
    await waitFor(() => expect(viewport().replace(/\s+/g, "")).not.toBe("translate(0px,0px)scale(1)"));
    await frames();
    const top = viewport();
    fireEvent.click(screen.getByTestId("node-a"));
    fireEvent.keyDown(window, { key: "Escape" });
    // Duplicates widen the layer: a refit would zoom out; the view stays where it is.
    const count = () => document.querySelectorAll(".react-flow__node").length;
    const before = count();
    for (let i = 1; i <= 3; i++) {
      fireEvent.keyDown(window, { key: "d", ctrlKey: true });
      await waitFor(() => expect(count()).toBe(before + i));
    }
    await frames();
    expect(viewport()).toBe(top);
    fireEvent.doubleClick(screen.getByTestId("node-l"));
    await screen.findByTestId("node-in");
    await waitFor(() => expect(viewport()).not.toBe(top));
    fireEvent.click(screen.getByTestId("crumb-root"));
    await screen.findByTestId("node-a");
    await waitFor(() => expect(viewport()).toBe(top));
  });

  it("draws an edit, its undo and its redo with their edges within the key's own handling", async () => {
    scripted({ steps: [{ id: "a", name: "A", on_error: "abort", do: { sleep: 1 } }, { id: "b", name: "B", on_error: "abort", do: { sleep: 1 } }] });
    open();
    await screen.findByTestId("node-a");
    fireEvent.click(screen.getByTestId("node-a"));
    fireEvent.keyDown(window, { key: "Escape" });
    const nodes = () => document.querySelectorAll(".react-flow__node").length;
    const edges = () => document.querySelectorAll(".react-flow__edge").length;
    const before = { nodes: nodes(), edges: edges() };
    // Straight from the window, as the browser sends a key (no act() to flush what React left for later).
    const press = (init: KeyboardEventInit) => window.dispatchEvent(new KeyboardEvent("keydown", { ctrlKey: true, bubbles: true, ...init }));
    for (const [init, delta] of [
      [{ key: "d" }, 1],
      [{ key: "z" }, 0],
      [{ key: "z", shiftKey: true }, 1],
    ] as const) {
      press(init);
      expect([nodes(), edges()]).toEqual([before.nodes + delta, before.edges + delta]);
    }
    await frames();
  });

  it("clears the status line with the edit that follows it, within the key's own handling", async () => {
    scripted({ steps: [{ id: "a", name: "A", on_error: "abort", do: { sleep: 1 } }] });
    open();
    await screen.findByTestId("node-a");
    fireEvent.click(screen.getByTestId("canvas-validate"));
    await screen.findByTestId("canvas-status");
    fireEvent.click(screen.getByTestId("node-a"));
    fireEvent.keyDown(window, { key: "Escape" });
    const nodes = document.querySelectorAll(".react-flow__node").length;
    // Straight from the window, as the browser sends a key (no act() to flush what React left for later).
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "d", ctrlKey: true, bubbles: true }));
    expect(document.querySelectorAll(".react-flow__node").length).toBe(nodes + 1);
    expect(screen.queryByTestId("canvas-status")).toBeNull();
    await frames();
  });

  it("draws each sequence edge from the right side of a step to the left side of the next without measuring them", async () => {
    scripted({ steps: [{ id: "a", name: "A", on_error: "abort", do: { sleep: 1 } }, { id: "b", name: "B", on_error: "abort", do: { sleep: 1 } }, loop] });
    open();
    await screen.findByTestId("node-a");
    const box = (id: string) => {
      const node = document.querySelector<HTMLElement>(`.react-flow__node[data-id="${id}"]`)!;
      const [x, y] = /translate\((-?[\d.]+)px, ?(-?[\d.]+)px\)/.exec(node.style.transform)!.slice(1).map(Number);
      const inner = node.firstElementChild as HTMLElement;
      return { x: x!, y: y!, w: parseFloat(inner.style.width), h: parseFloat(inner.style.height) };
    };
    // jsdom lays nothing out: every edge drawn comes from the handles the nodes were handed.
    for (const [source, target] of [["a", "b"], ["b", "l"]] as const) {
      // The path as drawn: its points moved by the group that places it.
      const [path, place] = await waitFor(() => {
        const p = document.querySelector(`.react-flow__edge[data-id="${source}->${target}"] path`);
        expect(p).not.toBeNull();
        return [p!.getAttribute("d")!, p!.closest("g[transform]")?.getAttribute("transform") ?? ""] as const;
      });
      const [dx, dy] = /^translate\((-?[\d.]+)[ ,]\s*(-?[\d.]+)\)$/.exec(place)!.slice(1).map(Number);
      const [sx, sy, tx, ty] = /^M ?(-?[\d.]+)[ ,](-?[\d.]+).*L ?(-?[\d.]+)[ ,](-?[\d.]+)$/.exec(path)!.slice(1).map(Number);
      const s = box(source);
      const t = box(target);
      expect([sx! + dx!, sy! + dy!]).toEqual([s.x + s.w + 4, s.y + s.h / 2]);
      expect([tx! + dx!, ty! + dy!]).toEqual([t.x - 4, t.y + t.h / 2]);
    }
  });

  it("moves the edges after a step added before them without writing their paths again", async () => {
    scripted({ steps: [{ id: "a", name: "A", on_error: "abort", do: { sleep: 1 } }, { id: "b", name: "B", on_error: "abort", do: { sleep: 1 } }, { id: "c", name: "C", on_error: "abort", do: { sleep: 1 } }] });
    open();
    await screen.findByTestId("node-a");
    const edge = () => document.querySelector(`.react-flow__edge[data-id="b->c"]`)!;
    await waitFor(() => expect(edge().querySelector("path")).not.toBeNull());
    fireEvent.click(screen.getByTestId("node-a"));
    fireEvent.keyDown(window, { key: "Escape" });
    const paths = [...edge().querySelectorAll("path")];
    const shape = paths.map((p) => p.getAttribute("d"));
    const place = edge().querySelector("g[transform]")!.getAttribute("transform");
    const written: string[] = [];
    const watch = new MutationObserver((records) => written.push(...records.map((r) => r.attributeName ?? "")));
    watch.observe(edge(), { attributes: true, subtree: true });
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "d", ctrlKey: true, bubbles: true }));
    // The copy of a stands between a and b: b and c both moved one place along.
    await waitFor(() => expect(edge().querySelector("g[transform]")!.getAttribute("transform")).not.toBe(place));
    watch.disconnect();
    expect([...edge().querySelectorAll("path")]).toEqual(paths);
    expect(paths.map((p) => p.getAttribute("d"))).toEqual(shape);
    expect(written).not.toContain("d");
    await frames();
  });
});

describe("a long layer", () => {
  const chain = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `s${i}`, name: `S${i}`, on_error: "abort", do: { sleep: 1 } }));
  const drawn = () => screen.queryAllByTestId(/^node-/).map((e) => e.dataset.testid!.slice(5));

  it("draws only the nodes in view once it holds more than the graph draws whole", async () => {
    // The steps and the entry anchor: one node under the bound and one over it. The graph's box is 500 px
    // square in jsdom, far narrower than either chain even at the smallest zoom.
    for (const [steps, whole] of [
      [DRAW_ALL_UP_TO - 1, true],
      [DRAW_ALL_UP_TO, false],
    ] as const) {
      scripted({ steps: chain(steps) });
      open();
      await screen.findByTestId("node-s0");
      if (whole) expect(drawn()).toHaveLength(steps);
      else {
        expect(drawn().length).toBeLessThan(steps);
        expect(drawn()).not.toContain(`s${steps - 1}`);
      }
      cleanup();
    }
  });

  it("still shows an edit at once where the view is", async () => {
    scripted({ steps: chain(DRAW_ALL_UP_TO + 20) });
    open();
    // The fitted view shows the middle of the chain (the smallest zoom still cannot show all of it).
    await waitFor(() => expect(drawn()).toContain("s30"));
    fireEvent.click(screen.getByTestId("node-s30"));
    const before = drawn();
    fireEvent.keyDown(window, { key: "d", ctrlKey: true });
    // The copy goes right after its original, in view.
    await waitFor(() => expect(drawn().filter((id) => !before.includes(id))).toHaveLength(1));
    const copy = drawn().find((id) => !before.includes(id))!;
    fireEvent.keyDown(window, { key: "z", ctrlKey: true });
    await waitFor(() => expect(drawn()).not.toContain(copy));
    expect(drawn()).toEqual(before);
  });
});

describe("large integers in a workflow", () => {
  // The native side speaks JSON text through the bridge's text form: an id past 2^53 goes out and comes back
  // with its own digits. The canvas must hand it back as it was read.
  const BIG = "12345678901234567890";
  const LOW = "-9223372036854775808";
  function textShell() {
    const saves: string[] = [];
    let stored = `{"id":"wf1","name":"Demo","status":"Draft","updated_at":"t0","run_history":[],"steps":[{"id":"a","name":"A","on_error":"abort","do":{"tool":"send","with":{"chat_id":${BIG},"low":${LOW},"n":3,"f":1.5}}}]}`;
    const answer = (command: string, argsText: string): string => {
      switch (command) {
        case "wf_list":
          return `{"workflows":[${stored}]}`;
        case "wf_gate_status":
          return `{"locked":false}`;
        case "wf_save": {
          saves.push(argsText);
          const at = argsText.indexOf('"workflow":');
          stored = argsText.slice(at + '"workflow":'.length, -1);
          return `{"saved":true,"report":{"errors":[],"warnings":[],"diagnostics":[]}}`;
        }
        case "wf_validate":
          return `{"passed":true,"errors":[],"warnings":[],"diagnostics":[]}`;
        default:
          return "null";
      }
    };
    installTextShell(answer);
    return { saves };
  }

  it("keeps an id's digits through an edit of another field, and one written in the inspector", async () => {
    const { saves } = textShell();
    open();
    await screen.findByText("Demo");
    fireEvent.click(screen.getByTestId("node-a"));
    const params = await inspectorField("do.with");
    expect(params.value).toContain(`"chat_id": ${BIG}`);
    const name = await inspectorField("name");
    fireEvent.change(name, { target: { value: "Send" } });
    fireEvent.blur(name);
    await waitFor(() => expect(screen.getByTestId("canvas-page").dataset.dirty).toBe("1"));
    fireEvent.keyDown(window, { key: "s", ctrlKey: true });
    await screen.findByText("已保存");
    expect(saves[0]).toContain(`"name":"Send"`);
    expect(saves[0]).toContain(`"with":{"chat_id":${BIG},"low":${LOW},"n":3,"f":1.5}`);

    const edited = await inspectorField("do.with");
    fireEvent.change(edited, { target: { value: `{"chat_id": 98765432109876543210, "n": 4}` } });
    fireEvent.blur(edited);
    await waitFor(() => expect(screen.getByTestId("canvas-page").dataset.dirty).toBe("1"));
    fireEvent.keyDown(window, { key: "s", ctrlKey: true });
    await waitFor(() => expect(saves.length).toBe(2));
    expect(saves[1]).toContain(`"with":{"chat_id":98765432109876543210,"n":4}`);
    expect(saves[1]).toContain(`"name":"Send"`);
  });
});
