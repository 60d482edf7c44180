// The workflow panel over a run's events: the count of finished steps, the steps, and the controls that
// go to the workflow routes.
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render } from "@testing-library/react";
import { WorkflowPanel } from "../src/mobile/WorkflowPanel";
import type { MobileController, View } from "../src/mobile/controller";
import { applyWorkflowEvent, initialPhoneState } from "../src/mobile/state";

const wf = (event: string, extra: Record<string, unknown> = {}) => ({ type: "workflow_event", event, workflow_id: "w1", ...extra });

describe("workflow panel", () => {
  afterEach(cleanup);
  it("counts finished steps, shows nested depth and sends pause and stop", () => {
    let conv = initialPhoneState();
    for (const e of [
      wf("run_started"),
      wf("step_run_started", { step_id: "a", step_name: "抓取" }),
      wf("step_run_completed", { step_id: "a", status: "Completed" }),
      wf("step_run_started", { step_id: "b", step_name: "汇总", depth: 1 }),
    ])
      conv = applyWorkflowEvent(conv, e);
    const workflow = vi.fn(async () => undefined);
    const c = { workflow, dismissWorkflow: vi.fn() } as unknown as MobileController;
    const { getByText, container } = render(<WorkflowPanel c={c} view={{ conv, workflowBusy: false } as unknown as View} />);
    expect(getByText("工作流执行中")).toBeTruthy();
    expect(getByText("1/2")).toBeTruthy();
    expect(container.textContent).toContain("汇总 · 1");
    fireEvent.click(getByText("暂停"));
    fireEvent.click(getByText("终止"));
    expect(workflow.mock.calls).toEqual([["pause"], ["stop"]]);
  });

  it("shows the waiting line before any step and no controls once done", () => {
    let conv = applyWorkflowEvent(initialPhoneState(), wf("run_started"));
    const c = {} as MobileController;
    const first = render(<WorkflowPanel c={c} view={{ conv, workflowBusy: false } as unknown as View} />);
    expect(first.getByText("等待步骤开始…")).toBeTruthy();
    first.unmount();
    conv = applyWorkflowEvent(conv, wf("run_completed"));
    const done = render(<WorkflowPanel c={c} view={{ conv, workflowBusy: false } as unknown as View} />);
    expect(done.getByText("已完成")).toBeTruthy();
    expect(done.queryByText("暂停")).toBeNull();
  });
});
