import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { bridgeInvoke, bridgeInvokeLossless } from "../src/bridge";
import { WorkflowHost } from "../src/pages/workflow/WorkflowHost";
import WorkflowPage from "../src/pages/WorkflowPage";
import { announceWorkflowsChanged } from "../src/pages/workflow/model";
import { requestRunDialog } from "../src/pages/workflow/gate";
import { runWorkflow } from "../src/pages/canvas/actions";
import { translate } from "../src/lib/i18n";
import { installShell, installTextShell } from "./fake_shell";
import nestedRun from "./fixtures/workflow-events/nested_run.json";
import pausedResumedRun from "./fixtures/workflow-events/paused_resumed_run.json";

afterEach(() => {
  cleanup();
  delete window.__VELKOR__;
});

const FLOWS = {
  workflows: [
    { id: "plain", name: "Plain", steps: [{ id: "a", name: "A", do: { sleep: 1 } }] },
    {
      id: "asks",
      name: "Asks",
      steps: [{ id: "s", name: "总结", do: { seq: [{ id: "c", name: "总结一下", do: { chat: "总结" } }] } }],
      inputs: [{ name: "city", type: "string", required: true }],
    },
  ],
};

// The shell as the host sees it: wf_list, the permissions, and the workflow-event channel the test drives.
function shell(permissions: unknown) {
  const handlers: Array<(p: unknown) => void> = [];
  const invoke = vi.fn(async (command: string) => {
    if (command === "wf_list") return FLOWS;
    if (command === "get_tool_permissions") return permissions;
    return null;
  });
  window.__VELKOR__ = {
    invoke,
    listen: async (event, handler) => {
      if (event === "workflow-event") handlers.push(handler);
      return () => undefined;
    },
  };
  const emit = (p: unknown) => act(() => handlers.forEach((h) => h(p)));
  return { invoke, emit, listening: () => handlers.length > 0 };
}

// The host as the window gives it the bridge.
function host() {
  const props = {
    invoke: bridgeInvokeLossless,
    notify: vi.fn(),
    interrupt: vi.fn(async () => undefined),
    forceReset: vi.fn(async () => undefined),
    open: vi.fn(),
    close: vi.fn(),
    shortcutsEnabled: true,
  };
  render(<WorkflowHost {...props} />);
  return props;
}

describe("the shell's workflow runs", () => {
  it("follows a run, hides to the pill on Ctrl+Shift+W, and reruns a workflow without inputs at once", async () => {
    const s = shell(JSON.stringify({ file_access: true, web_search: true, system_automation: true }));
    const p = host();
    await waitFor(() => expect(s.listening()).toBe(true));
    s.emit({ ...nestedRun[0], workflow_id: "plain" });
    for (const e of nestedRun.slice(1)) s.emit(e);
    expect(screen.getAllByTestId("panel-step").map((e) => e.getAttribute("data-status"))).toEqual(["completed", "completed", "failed", "failed"]);
    // A finished run: its kinds named as the canvas names them, nothing left to stop.
    const badges = Array.from(document.querySelectorAll(".kind-badge")).map((b) => b.textContent ?? "");
    expect(badges.length).toBeGreaterThan(0);
    for (const b of badges) expect(b).toMatch(/[\u4e00-\u9fff]/);
    expect((screen.getByTestId("panel-stop") as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTestId("panel-emergency") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(window, { key: "W", ctrlKey: true, shiftKey: true });
    expect(screen.getByTestId("steps-pill").textContent).toBe("工作流 · 4 步");
    fireEvent.click(screen.getByTestId("steps-pill"));
    fireEvent.click(screen.getByTestId("panel-rerun"));
    // As the canvas's 运行: the engine runs it; no instruction goes to the chat's model.
    await waitFor(() => expect(s.invoke).toHaveBeenCalledWith("wf_run", { id: "plain", fresh: false }));
    expect(p.notify).toHaveBeenCalledWith("启动工作流", "info");
  });

  it("stops the run it follows after asking, says why a stop failed, and resets everything only after its own question", async () => {
    const s = shell({ file_access: true, web_search: true, system_automation: true });
    s.invoke.mockImplementation(async (command: string) => {
      if (command === "wf_list") return FLOWS;
      if (command === "wf_stop") throw new Error("运行已结束");
      return null;
    });
    const p = host();
    await waitFor(() => expect(s.listening()).toBe(true));
    s.emit({ event: "run_started", run_id: "r1", workflow_id: "plain" });
    s.emit({ event: "step_run_started", step_id: "a", step_name: "A", depth: 0, kind: "tool" });
    fireEvent.click(screen.getByTestId("panel-stop"));
    expect(document.querySelector(".panel-confirm span")?.textContent).toBe("确定终止当前执行？未保存的结果将丢失。");
    fireEvent.click(screen.getByText("取消"));
    expect(document.querySelector(".panel-confirm")).toBeNull();
    expect(s.invoke).not.toHaveBeenCalledWith("wf_stop", expect.anything());
    fireEvent.click(screen.getByTestId("panel-stop"));
    fireEvent.click(document.querySelector(".panel-confirm .danger") as HTMLElement);
    await waitFor(() => expect(p.notify).toHaveBeenCalledWith("终止失败：运行已结束", "error"));
    expect(s.invoke).toHaveBeenCalledWith("wf_stop", { id: "plain" });
    expect(p.interrupt).not.toHaveBeenCalled();

    fireEvent.click(screen.getByTestId("panel-emergency"));
    expect(document.querySelector(".panel-confirm span")?.textContent).toBe("确定重置整个会话状态？将清空当前执行与全部上下文。");
    expect(p.forceReset).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector(".panel-confirm .danger") as HTMLElement);
    expect(p.forceReset).toHaveBeenCalledTimes(1);
  });

  // The stream a run paused with wf_pause and resumed with wf_resume emits (recorded on the native side): once
  // the paused step is announced again the run goes on, and the panel can pause it again.
  it("pauses and resumes the run it follows, and offers pausing again once the run goes on", async () => {
    const s = shell({ file_access: true, web_search: true, system_automation: true });
    host();
    await waitFor(() => expect(s.listening()).toBe(true));
    const paused = pausedResumedRun.findIndex((e) => e.event === "step_run_paused");
    for (const e of pausedResumedRun.slice(0, paused + 1)) s.emit(e);
    expect(screen.getByTestId("steps-panel").textContent).toContain("已暂停");
    fireEvent.click(screen.getByTestId("panel-resume"));
    expect(s.invoke).toHaveBeenCalledWith("wf_resume", { id: "wf" });
    s.emit(pausedResumedRun[paused + 1]);
    expect(screen.queryByTestId("panel-resume")).toBeNull();
    expect(screen.getByTestId("steps-panel").textContent).not.toContain("已暂停");
    expect(screen.getAllByTestId("panel-step").map((e) => e.getAttribute("data-status"))).toEqual(["completed", "running"]);
    fireEvent.click(screen.getByTestId("panel-pause"));
    expect(s.invoke).toHaveBeenCalledWith("wf_pause", { id: "wf" });
    for (const e of pausedResumedRun.slice(paused + 2)) s.emit(e);
    expect(screen.getAllByTestId("panel-step").map((e) => e.getAttribute("data-status"))).toEqual(["completed", "completed"]);
    expect(screen.getByTestId("panel-rerun")).toBeTruthy();
  });

  it("starts a workflow with inputs through wf_run, leaving the conversation's mode alone", async () => {
    const s = shell({ file_access: true, web_search: true, system_automation: true });
    const p = host();
    act(() => requestRunDialog("asks"));
    await waitFor(() => screen.getByTestId("run-dialog"));
    fireEvent.change(screen.getByPlaceholderText("文本"), { target: { value: "Oslo" } });
    fireEvent.click(screen.getByTestId("run-start"));
    await waitFor(() => expect(s.invoke).toHaveBeenCalledWith("wf_run", { id: "asks", fresh: false, inputs: { city: "Oslo" } }));
    expect(s.invoke).not.toHaveBeenCalledWith("set_mode", expect.anything());
    expect(p.close).toHaveBeenCalledWith("workflows");
    expect(p.notify).toHaveBeenCalledWith("启动工作流", "info");
  });

  // Chat and account ids past 2^53, typed into the dialog or given as an input's default, reach the run with
  // the digits the user sees; the run panel shows a step's arguments with theirs.
  it("hands a number and a json input past 2^53 to wf_run with their digits", async () => {
    const listed = `{"workflows":[{"id":"ids","name":"Ids","steps":[{"id":"send","name":"Send","do":{"tool":"send","with":{"chat_id":32345678901234567890}}}],"inputs":[
      {"name":"id","type":"number","required":true},{"name":"payload","type":"json"},{"name":"kept","type":"number","default":22345678901234567890}]}]}`;
    const runs: string[] = [];
    const s = installShell(
      async () => null,
      async (command, argsText) => {
        if (command === "wf_list") return listed;
        if (command === "get_tool_permissions") return `{"file_access":true,"web_search":true,"system_automation":true}`;
        if (command === "wf_run") runs.push(argsText);
        return "null";
      },
    );
    host();
    act(() => requestRunDialog("ids"));
    await waitFor(() => screen.getByTestId("run-dialog"));
    const field = (name: string, tag: string) => document.querySelector(`[data-input="${name}"] ${tag}`) as HTMLInputElement;
    expect(field("kept", "input").value).toBe("22345678901234567890");
    fireEvent.change(field("id", "input"), { target: { value: " 12345678901234567890 " } });
    fireEvent.change(field("payload", "textarea"), { target: { value: '{"chat":98765432109876543210,"ids":[-12345678901234567891,7]}' } });
    fireEvent.click(screen.getByTestId("run-start"));
    await waitFor(() => expect(runs).toHaveLength(1));
    expect(runs[0]).toBe(
      '{"id":"ids","fresh":false,"inputs":{"id":12345678901234567890,"payload":{"chat":98765432109876543210,"ids":[-12345678901234567891,7]},"kept":22345678901234567890}}',
    );
    act(() => s.announce("workflow-event", { event: "run_started", run_id: "r1", workflow_id: "ids" }));
    act(() => s.announce("workflow-event", { event: "step_run_started", step_id: "send", step_name: "Send", depth: 0, kind: "tool" }));
    fireEvent.click(await waitFor(() => screen.getByTestId("panel-step")));
    await waitFor(() => expect(document.querySelector(".step-params")?.textContent).toContain('"chat_id": 32345678901234567890'));
  });

  // One rule wherever a workflow starts: a switched-off permission does not stop the run, and the user is told
  // which one is off and which steps it touches: the chat steps, whose tool calls needing it are refused. Tool
  // steps run as written, so a workflow without chat steps gets no note.
  it("starts the run with a permission off and names it and the chat steps, on the list's dialog and on the canvas alike", async () => {
    const chat = [{ id: "s", name: "总结", do: { seq: [{ id: "c", name: "总结一下", do: { chat: "总结" } }] } }];
    const cases: Array<[Record<string, boolean> | null, string | null]> = [
      [{ file_access: true, web_search: true, system_automation: true }, null],
      [
        { file_access: true, web_search: false, system_automation: false },
        "「网络检索」「系统命令与桌面」权限当前已关闭：工作流无人值守，不会中途询问，对话步骤「总结一下」中需要它的工具调用会被拒绝",
      ],
      [null, "无法检查安全权限"],
    ];
    for (const [permissions, said] of cases) {
      const s = shell(permissions ?? "not json");
      const p = host();
      act(() => requestRunDialog("asks"));
      await waitFor(() => screen.getByTestId("run-dialog"));
      fireEvent.change(screen.getByPlaceholderText("文本"), { target: { value: "Oslo" } });
      fireEvent.click(screen.getByTestId("run-start"));
      await waitFor(() => expect(s.invoke).toHaveBeenCalledWith("wf_run", { id: "asks", fresh: false, inputs: { city: "Oslo" } }));
      expect(p.open).not.toHaveBeenCalledWith("security");
      const warned = p.notify.mock.calls.filter((c) => c[1] === "warning").map((c) => String(c[0]));
      if (said === null) expect(warned).toEqual([]);
      else expect(warned.some((w) => w.startsWith(said))).toBe(true);

      const canvas = await runWorkflow(
        { invoke: bridgeInvoke, dirty: () => false, revision: () => 0, collectInputs: async () => ({}) },
        { id: "plain", steps: chat },
        [],
      );
      expect(canvas.ok).toBe(true);
      expect(s.invoke).toHaveBeenCalledWith("wf_run", { id: "plain", fresh: false });
      const note = canvas.ok ? canvas.note : null;
      if (said === null) expect(note).toBeNull();
      else expect(translate("zh", note?.key ?? "", ...(note?.args ?? [])).startsWith(said)).toBe(true);
      cleanup();
    }
    shell({ file_access: false, web_search: false, system_automation: false });
    const tools = await runWorkflow(
      { invoke: bridgeInvoke, dirty: () => false, revision: () => 0, collectInputs: async () => ({}) },
      { id: "plain", steps: [{ id: "w", name: "写入报告", do: { tool: "Write", with: { path: "a", content: "x" } } }] },
      [],
    );
    expect(tools.ok && tools.note).toBeNull();
  });
});

// The list stays open beneath the canvas and the run panel: its rows follow a save and a run without a
// reload of the page.
describe("the workflow list", () => {
  // The page over a store holding the one workflow `stored`; the handlers are its workflow-event listeners.
  // `bound`: whether the engine holds the stored schedule; by default whenever the workflow names one.
  function openList(stored: Record<string, unknown>, bound: () => boolean = () => stored.schedule != null): Array<(p: unknown) => void> {
    const handlers: Array<(p: unknown) => void> = [];
    window.__VELKOR__ = {
      invoke: vi.fn(async (command: string) => (command === "wf_list" ? { workflows: [stored], scheduled: bound() ? [stored.id] : [] } : null)),
      listen: async (event, handler) => {
        if (event === "workflow-event") handlers.push(handler);
        return () => undefined;
      },
    };
    render(<WorkflowPage onClose={vi.fn()} open={vi.fn()} />);
    return handlers;
  }

  it("counts the steps after a save on the canvas and the runs after a run ends", async () => {
    const stored: Record<string, unknown> = { id: "w", name: "整理", status: "Draft", steps: [], run_history: [] };
    const handlers = openList(stored);
    const row = () => screen.getByTestId("workflow-row").textContent ?? "";
    await waitFor(() => expect(row()).toContain("0 步 · 运行 0 次"));
    stored.steps = [{ id: "a", name: "A", do: { sleep: 1 } }, { id: "b", name: "B", do: { sleep: 1 } }];
    act(() => announceWorkflowsChanged());
    await waitFor(() => expect(row()).toContain("2 步 · 运行 0 次"));
    stored.run_history = [{ run_id: "r1", status: "Success", steps: [] }];
    await waitFor(() => expect(handlers.length).toBeGreaterThan(0));
    act(() => handlers.forEach((h) => h({ event: "run_completed", workflow_id: "w" })));
    await waitFor(() => expect(row()).toContain("2 步 · 运行 1 次"));
    // A container's steps count, as the run dialog and the run panel count them.
    stored.steps = [{ id: "a", name: "A", do: { sleep: 1 } }, { id: "g", name: "G", do: { seq: [{ id: "i", name: "I", do: { sleep: 1 } }] } }];
    act(() => announceWorkflowsChanged());
    await waitFor(() => expect(row()).toContain("3 步 · 运行 1 次"));
  });

  // A definition written by hand has no times in the list answer: its row shows no age, not the epoch.
  it("shows the age of a workflow that has a time and none for one that has not", async () => {
    const cases: Array<[Record<string, unknown>, string]> = [
      [{}, "0 步 · 运行 0 次"],
      [{ updated_at: new Date(Date.now() - 5 * 60_000).toISOString() }, "0 步 · 运行 0 次 · 5 分钟前"],
    ];
    for (const [times, line] of cases) {
      cleanup();
      openList({ id: "w", name: "整理", status: "Draft", steps: [], run_history: [], ...times });
      await waitFor(() => expect(screen.getByTestId("workflow-row").textContent ?? "").toContain(line));
      expect(screen.getByTestId("workflow-row").textContent ?? "").not.toContain(`${line} ·`);
    }
  });

  // A start that could not set a schedule again leaves the workflow's own copy: the badge says what fires.
  it("shows a schedule as on only while the scheduler holds it and it is enabled", async () => {
    const cases: Array<[boolean, boolean, string]> = [
      [true, true, "定时启用"],
      [true, false, "定时停用"],
      [false, true, "定时停用"],
    ];
    for (const [bound, enabled, badge] of cases) {
      cleanup();
      const schedule = { cron: "0 9 * * *", timezone: "UTC", enabled };
      openList({ id: "w", name: "整理", status: "Draft", steps: [], run_history: [], schedule }, () => bound);
      await waitFor(() => expect(screen.getByTestId("schedule-badge").textContent).toBe(badge));
    }
  });

  it("shows a schedule set or removed elsewhere (the model's schedule_cron) while it stays open", async () => {
    const stored: Record<string, unknown> = { id: "w", name: "整理", status: "Draft", steps: [], run_history: [], schedule: null };
    const handlers = openList(stored);
    await waitFor(() => expect(screen.getByTestId("workflow-row")).toBeTruthy());
    await waitFor(() => expect(handlers.length).toBeGreaterThan(0));
    expect(screen.queryByTestId("schedule-badge")).toBeNull();
    // As the engine sends them: the status change alone, without the workflow's id.
    const cases: Array<[unknown, boolean, string | null]> = [
      [{ event: "status_change", status: "schedule_set" }, true, "定时启用"],
      [{ event: "status_change", status: "schedule_removed" }, false, null],
    ];
    for (const [event, scheduled, badge] of cases) {
      stored.schedule = scheduled ? { cron: "0 9 * * *", timezone: "UTC", enabled: true } : null;
      act(() => handlers.forEach((h) => h(event)));
      await waitFor(() => expect(screen.queryByTestId("schedule-badge")?.textContent ?? null).toBe(badge));
    }
  });
});

describe("a schedule on the workflow list", () => {
  // The stored inputs of a schedule read back with their digits, and the ones typed are stored with theirs.
  it("stores a number and a json input past 2^53 with their digits", async () => {
    const listed = `{"workflows":[{"id":"w","name":"整理","status":"Draft","run_history":[],"steps":[],"inputs":[{"name":"id","type":"number"},{"name":"payload","type":"json"}]}]}`;
    const sets: string[] = [];
    // The native side's texts; the plain form carries them through script numbers, as the bridge does.
    const answer = (command: string, argsText: string): string => {
      if (command === "wf_list") return listed;
      if (command === "wf_gate_status") return `{"locked":false,"reason":""}`;
      if (command === "wf_schedule_get")
        return `{"config":{"cron":"0 9 * * *","timezone":"UTC","enabled":true},"inputs":{"id":22345678901234567890,"payload":{"chat":98765432109876543210}},"sensitive_inputs":[],"eligible":true,"ineligible_reason":null}`;
      if (command === "wf_schedule_preview") return `["2026-01-01T09:00:00Z"]`;
      if (command === "wf_schedule_set") sets.push(argsText);
      return "null";
    };
    installShell(async (command, args) => JSON.parse(answer(command, JSON.stringify(args ?? {}))) as unknown, async (command, argsText) => answer(command, argsText));
    render(<WorkflowPage onClose={vi.fn()} open={vi.fn()} />);
    fireEvent.click(await waitFor(() => screen.getByTestId("workflow-schedule")));
    const field = (name: string, tag: string) => document.querySelector(`[data-testid="schedule-input"][data-input="${name}"] ${tag}`) as HTMLInputElement;
    await waitFor(() => expect(field("id", "input[type=text]").value).toBe("22345678901234567890"));
    expect(field("payload", "textarea").value).toBe('{\n  "chat": 98765432109876543210\n}');
    fireEvent.change(field("id", "input[type=text]"), { target: { value: "12345678901234567890" } });
    await waitFor(() => expect((screen.getByTestId("schedule-save") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByTestId("schedule-save"));
    await waitFor(() => expect(sets).toHaveLength(1));
    expect(sets[0]).toContain(`"inputs":{"id":12345678901234567890,"payload":{"chat":98765432109876543210}}`);
  });
});

describe("creating and renaming on the workflow list", () => {
  const stored = { id: "w", name: "整理", status: "Draft", steps: [], run_history: [], doc: null, schedule: null, dry_run: false };
  function native(save: (workflow: Record<string, unknown>) => unknown, list: () => unknown = () => ({ workflows: [stored] })) {
    const saved: Array<Record<string, unknown>> = [];
    window.__VELKOR__ = {
      invoke: vi.fn(async (command: string, args?: Record<string, unknown>) => {
        if (command === "wf_list") return list();
        if (command === "wf_gate_status") return { locked: false, reason: "" };
        if (command === "wf_save") {
          const workflow = args?.workflow as Record<string, unknown>;
          saved.push(workflow);
          return save(workflow);
        }
        return null;
      }),
      listen: async () => () => undefined,
    };
    return saved;
  }
  const shown = async () => {
    const open = vi.fn();
    render(<WorkflowPage onClose={vi.fn()} open={open} />);
    await waitFor(() => expect(screen.getByTestId("workflow-row")).toBeTruthy());
    return open;
  };

  it.each([
    ["no answer", () => null, "工作流创建失败：后端无响应"],
    ["a refused save names the report's errors", () => ({ saved: false, report: { errors: ["名称重复", { message: "步骤为空" }] } }), "名称重复；步骤为空"],
    ["a refusal without errors", () => ({ saved: false, report: { errors: [] } }), "工作流创建失败"],
  ])("画布新建 with %s says so and opens nothing", async (_what, save, text) => {
    native(save);
    const open = await shown();
    fireEvent.click(screen.getByTestId("workflow-create"));
    await waitFor(() => expect(screen.getByTestId("workflow-error").textContent).toBe(text));
    expect(open).not.toHaveBeenCalled();
  });

  it("画布新建 saves an untitled draft and opens the canvas on it", async () => {
    const saved = native(() => ({ saved: true, report: { errors: [] } }));
    const open = await shown();
    fireEvent.click(screen.getByTestId("workflow-create"));
    await waitFor(() => expect(open).toHaveBeenCalledWith("canvas", { workflowId: saved[0]!.id }));
    expect(saved[0]).toEqual({ id: expect.stringMatching(/^[0-9a-f-]{36}$/), name: "未命名工作流", status: "Draft", steps: [], doc: null, schedule: null, run_history: [], dry_run: false });
  });

  it.each([
    ["the workflow is gone", () => ({ workflows: [] }), () => ({ saved: true }), "读取工作流失败：后端无响应"],
    ["a refused save", () => ({ workflows: [stored] }), () => ({ saved: false }), "重命名失败，请重试"],
  ])("a rename when %s says so", async (_what, listLater, save, text) => {
    let reads = 0;
    native(save, () => (++reads === 1 ? { workflows: [stored] } : listLater()));
    await shown();
    fireEvent.click(screen.getByTestId("workflow-rename"));
    const field = screen.getByTestId("workflow-rename-input");
    fireEvent.change(field, { target: { value: " 每日整理 " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(screen.getByTestId("workflow-error").textContent).toBe(text));
  });

  it("a rename saves the stored workflow under the new name", async () => {
    const saved = native(() => ({ saved: true }));
    await shown();
    fireEvent.click(screen.getByTestId("workflow-rename"));
    fireEvent.change(screen.getByTestId("workflow-rename-input"), { target: { value: " 每日整理 " } });
    fireEvent.keyDown(screen.getByTestId("workflow-rename-input"), { key: "Enter" });
    await waitFor(() => expect(saved).toEqual([{ ...stored, name: "每日整理" }]));
  });

  it("a rename keeps a step argument's integer past 2^53 with its digits", async () => {
    // The native side's texts; the plain form carries them through script numbers, as the bridge does.
    const saves: string[] = [];
    const listed = `{"workflows":[{"id":"w","name":"整理","status":"Draft","run_history":[],"steps":[{"id":"a","do":{"tool":"send","with":{"chat_id":12345678901234567890}}}]}]}`;
    const answer = (command: string, argsText: string): string => {
      if (command === "wf_list") return listed;
      if (command === "wf_gate_status") return `{"locked":false,"reason":""}`;
      if (command === "wf_save") saves.push(argsText);
      return command === "wf_save" ? `{"saved":true}` : "null";
    };
    installTextShell(answer);
    await shown();
    fireEvent.click(screen.getByTestId("workflow-rename"));
    fireEvent.change(screen.getByTestId("workflow-rename-input"), { target: { value: "每日整理" } });
    fireEvent.keyDown(screen.getByTestId("workflow-rename-input"), { key: "Enter" });
    await waitFor(() => expect(saves.length).toBe(1));
    expect(saves[0]).toContain(`"with":{"chat_id":12345678901234567890}`);
    expect(saves[0]).toContain(`"name":"每日整理"`);
  });
});
