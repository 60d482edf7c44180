import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { bridgeInvoke } from "../src/bridge";
import { WorkflowHost } from "../src/pages/workflow/WorkflowHost";
import { requestRunDialog } from "../src/pages/workflow/gate";
import nestedRun from "./fixtures/workflow-events/nested_run.json";

afterEach(() => {
  cleanup();
  delete window.__VELKOR__;
});

const FLOWS = {
  workflows: [
    { id: "plain", name: "Plain", steps: [{ id: "a", name: "A", do: { sleep: 1 } }] },
    { id: "asks", name: "Asks", steps: [], inputs: [{ name: "city", type: "string", required: true }] },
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

function host(mode = "leader") {
  const props = {
    invoke: bridgeInvoke,
    mode,
    switchMode: vi.fn(async () => true),
    notify: vi.fn(),
    sendInstruction: vi.fn(async () => ({ ok: true })),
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
    const p = host("workflow");
    await waitFor(() => expect(s.listening()).toBe(true));
    s.emit({ ...nestedRun[0], workflow_id: "plain" });
    for (const e of nestedRun.slice(1)) s.emit(e);
    expect(screen.getAllByTestId("panel-step").map((e) => e.getAttribute("data-status"))).toEqual(["completed", "completed", "failed", "completed"]);
    fireEvent.keyDown(window, { key: "W", ctrlKey: true, shiftKey: true });
    expect(screen.getByTestId("steps-pill").textContent).toBe("工作流 · 4 步");
    fireEvent.click(screen.getByTestId("steps-pill"));
    fireEvent.click(screen.getByTestId("panel-rerun"));
    await waitFor(() => expect(p.sendInstruction).toHaveBeenCalledWith("启动工作流 plain", "已追加到当前执行"));
    expect(p.switchMode).not.toHaveBeenCalled();
    expect(p.notify).toHaveBeenCalledWith("启动工作流", "info");
  });

  it("starts a workflow with inputs through wf_run after switching to workflow mode", async () => {
    const s = shell({ file_access: true, web_search: true, system_automation: true });
    const p = host("leader");
    act(() => requestRunDialog("asks"));
    await waitFor(() => screen.getByTestId("run-dialog"));
    fireEvent.change(screen.getByPlaceholderText("文本"), { target: { value: "Oslo" } });
    fireEvent.click(screen.getByTestId("run-start"));
    await waitFor(() => expect(s.invoke).toHaveBeenCalledWith("wf_run", { id: "asks", fresh: false, inputs: { city: "Oslo" } }));
    expect(p.switchMode).toHaveBeenCalledWith("workflow");
    expect(p.close).toHaveBeenCalledWith("workflows");
    expect(p.notify).toHaveBeenCalledWith("切换到 Workflow 模式执行工作流", "info");
  });

  it("opens the security page instead of running while a needed permission is off", async () => {
    const s = shell({ file_access: true, web_search: true, system_automation: false });
    const p = host("workflow");
    act(() => requestRunDialog("asks"));
    await waitFor(() => screen.getByTestId("run-dialog"));
    fireEvent.change(screen.getByPlaceholderText("文本"), { target: { value: "Oslo" } });
    fireEvent.click(screen.getByTestId("run-start"));
    await waitFor(() => expect(p.open).toHaveBeenCalledWith("security"));
    expect(s.invoke).not.toHaveBeenCalledWith("wf_run", expect.anything());
    expect(screen.queryByTestId("run-dialog")).toBeNull();
  });
});
