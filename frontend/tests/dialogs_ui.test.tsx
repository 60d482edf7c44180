// @vitest-environment jsdom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ApprovalDialog, SECURITY_TIMEOUT_MS, SecurityDialog } from "../src/components/Dialogs";
import { ConversationController, type Invoke } from "../src/conversation/controller";
import { ConversationStore } from "../src/conversation/store";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function controllerWith(calls: string[]) {
  const invoke: Invoke = async <T,>(command: string, _args?: unknown) => {
    calls.push(command);
    return null as T;
  };
  return { invoke, controller: new ConversationController(new ConversationStore(), invoke, () => undefined) };
}

const request = { actionId: "a1", tool: "system_shell", params: "{}", risk: "extreme", reason: "why" };

describe("security dialog", () => {
  it("denies by itself after five minutes without an answer", async () => {
    vi.useFakeTimers();
    const calls: string[] = [];
    const { controller } = controllerWith(calls);
    const view = render(<SecurityDialog request={request} controller={controller} cue={() => undefined} />);
    expect(view.getByTestId("risk-badge").textContent).toBe("中风险");
    await act(async () => vi.advanceTimersByTime(SECURITY_TIMEOUT_MS - 1));
    expect(calls).toEqual([]);
    await act(async () => vi.advanceTimersByTime(1));
    expect(calls).toEqual(["reject_security"]);
  });

  it("arrow keys wrap through the options and Enter chooses", async () => {
    const calls: string[] = [];
    const { controller } = controllerWith(calls);
    const view = render(<SecurityDialog request={request} controller={controller} cue={() => undefined} />);
    const dialog = view.getByTestId("security-dialog");
    fireEvent.keyDown(dialog, { key: "ArrowUp" });
    fireEvent.keyDown(dialog, { key: "ArrowUp" });
    await act(async () => {
      fireEvent.keyDown(dialog, { key: "Enter" });
    });
    expect(calls).toEqual(["approve_session_security"]);
  });
});

describe("approval dialog", () => {
  it("Enter does nothing for a desktop action and Escape rejects it", async () => {
    const calls: string[] = [];
    const { invoke } = controllerWith(calls);
    const view = render(
      <ApprovalDialog
        request={{ kind: "desktop_action", title: "点击", content: "确定", actionId: "x", tenetCount: 0 }}
        invoke={invoke}
        onClose={() => undefined}
        cue={() => undefined}
      />,
    );
    const dialog = view.getByTestId("approval-dialog");
    await act(async () => {
      fireEvent.keyDown(dialog, { key: "Enter" });
    });
    expect(calls).toEqual([]);
    await act(async () => {
      fireEvent.keyDown(dialog, { key: "Escape" });
    });
    expect(calls).toEqual(["reject_pending"]);
    expect(view.getByTestId("approval-result").textContent).toContain("已拒绝");
  });
});
