// @vitest-environment jsdom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { PausePanel } from "../src/components/Composer";
import { ApprovalDialog, SECURITY_TIMEOUT_MS, SecurityDialog } from "../src/components/Dialogs";
import { ConversationController, type Invoke } from "../src/conversation/controller";
import { ConversationStore } from "../src/conversation/store";
import { applyAgentEvent, initialState } from "../src/conversation/reducer";
import { Cards } from "../src/mobile/Cards";
import type { MobileController, View } from "../src/mobile/controller";
import { applyPhoneEvent, initialPhoneState } from "../src/mobile/state";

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

function approvalDialog(asked: Parameters<typeof ApprovalDialog>[0]["request"], invoke: Invoke) {
  return <ApprovalDialog request={asked} invoke={invoke} onClose={() => undefined} cue={() => undefined} notify={() => undefined} />;
}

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

describe("the security prompt's approval for the conversation", () => {
  // The prompt as the window receives it, through the reducer, to what its 此对话全部允许 option says; and as
  // the phone receives it, through its state, to what its card says beside 此对话允许.
  const event = (fields: Record<string, unknown>) => ({ type: "security_check", action_id: "a1", params: "{}", risk: "high", reason: "r", ...fields });
  const windowSays = (fields: Record<string, unknown>) => {
    const [state] = applyAgentEvent(initialState(), { seq: 1, event: event(fields) }, 0);
    const view = render(<SecurityDialog request={state.security!} controller={controllerWith([]).controller} cue={() => undefined} />);
    const text = view.container.querySelector("[data-option=session]")!.textContent;
    cleanup();
    return text;
  };
  const phoneSays = (fields: Record<string, unknown>) => {
    const [conv] = applyPhoneEvent(initialPhoneState(), event(fields), 0);
    const view = render(<Cards c={{} as MobileController} view={{ conv } as View} />);
    const card = view.getByRole("region", { name: "approval" });
    const scope = card.querySelector(".m-scope")?.textContent ?? null;
    const described = view.getByRole("button", { name: "此对话允许" }).getAttribute("aria-describedby");
    cleanup();
    return { scope, described };
  };

  it.each([
    ["the whole tool", { tool: "system_shell" }, "同一工具在此对话中不再弹窗", null],
    ["the tool's pages at one address", { tool: "browser_navigate", session_scope: "private-page:127.0.0.1:5173" },
      "此对话中不再询问此工具打开 127.0.0.1:5173 上的页面", "此对话中不再询问此工具打开 127.0.0.1:5173 上的页面"],
    ["the tool's pages at an IPv6 address", { tool: "browser_new_tab", session_scope: "private-page:[::1]:8080" },
      "此对话中不再询问此工具打开 [::1]:8080 上的页面", "此对话中不再询问此工具打开 [::1]:8080 上的页面"],
    ["a private page whose address could not be read", { tool: "browser_navigate", session_scope: "private-page:?" },
      "此对话中不再询问同样的请求", "此对话中不再询问同样的请求"],
    ["another grant narrower than the tool", { tool: "x", session_scope: "other" }, "此对话中不再询问同样的请求", "此对话中不再询问同样的请求"],
  ])("says what it spares for %s, in the window and on the phone", (_what, fields, windowWords, phoneWords) => {
    const text = windowSays(fields);
    expect(text).toContain(windowWords);
    if ("session_scope" in fields) expect(text).not.toContain("同一工具");
    // The phone says nothing beside its button where the approval covers the whole tool, as its label does.
    const phone = phoneSays(fields);
    expect(phone.scope).toBe(phoneWords);
    expect(phone.described).toBe(phoneWords === null ? null : "m-session-scope");
  });
});

describe("approval dialog", () => {
  it("Enter does nothing for a desktop action and Escape rejects it", async () => {
    const calls: string[] = [];
    const { invoke } = controllerWith(calls);
    const view = render(approvalDialog({ kind: "desktop_action", title: "点击", content: "确定", actionId: "x", tenetCount: 0 }, invoke));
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

// Enter on a button the user moved to with Tab presses that button (the browser's own press, which follows
// the key); the dialog's Enter, for its selected option or its default answer, must not answer first: Tab
// to 拒绝 and Enter approved the tool once, Tab to a principle's 拒绝 and Enter granted it, and Tab to the
// pause's 终止 and Enter let the run go on.
describe("Enter on a focused option", () => {
  const cases: Array<{ what: string; dialog: "security" | "tenet" | "pause"; focus: string; calls: string[] }> = [
    { what: "the security prompt's deny", dialog: "security", focus: "[data-option=deny]", calls: ["reject_security"] },
    { what: "the security prompt's close", dialog: "security", focus: ".modal-close", calls: ["reject_security"] },
    { what: "the security prompt's allow for the conversation", dialog: "security", focus: "[data-option=session]", calls: ["approve_session_security"] },
    { what: "the security prompt itself", dialog: "security", focus: "[data-testid=security-dialog]", calls: ["approve_once_security"] },
    { what: "a principle's reject", dialog: "tenet", focus: "[data-option=reject]", calls: ["reject_pending"] },
    { what: "a principle's dialog itself", dialog: "tenet", focus: "[data-testid=approval-dialog]", calls: ["approve_pending"] },
    { what: "the pause's terminate", dialog: "pause", focus: "[data-option=terminate]", calls: ["terminate_execution"] },
    { what: "the pause panel itself", dialog: "pause", focus: "[data-testid=pause-panel]", calls: ["continue_execution"] },
  ];
  it.each(cases)("answers with $what alone", async (c) => {
    const calls: string[] = [];
    const { invoke, controller } = controllerWith(calls);
    const view =
      c.dialog === "security"
        ? render(<SecurityDialog request={request} controller={controller} cue={() => undefined} />)
        : c.dialog === "pause"
          ? render(<PausePanel actionId="pause-1" controller={controller} />)
          : render(approvalDialog({ kind: "tenet", title: "原则", content: "先备份再删除", actionId: "p1", tenetCount: 3 }, invoke));
    const target = view.container.querySelector<HTMLElement>(c.focus)!;
    target.focus();
    await act(async () => {
      fireEvent.keyDown(target, { key: "Enter" });
      if (target instanceof HTMLButtonElement) fireEvent.click(target);
    });
    expect(calls).toEqual(c.calls);
  });
});

describe("the icon confirmation and the workflow permission confirmation", () => {
  const png = "iVBORw0KGgo=";

  it("shows the request's icon, captures a new one for it and sends the new file with the answer", async () => {
    const { installShell } = await import("./fake_shell");
    const { UserInputDialog } = await import("../src/components/Dialogs");
    const { waitFor } = await import("@testing-library/react");
    const calls: Array<[string, Record<string, unknown> | undefined]> = [];
    let capture: ((v: unknown) => void) | null = null;
    installShell(async (command, args) => {
      calls.push([command, args]);
      if (command === "read_image_base64") return { base64: png, mime: "image/png" };
      if (command === "start_overlay_mask") return 1;
      if (command === "take_capture_result") return new Promise((resolve) => (capture = resolve));
      return null;
    });
    const answers: Array<[string, Record<string, unknown>]> = [];
    const controller = { answer: async (command: string, args: Record<string, unknown>) => (answers.push([command, args]), true) } as unknown as ConversationController;
    const request = { actionId: "i1", title: "确认图标", prompt: "这是搜索图标吗？", sensitive: false, inputType: "icon_confirm", iconPath: "/caps/icon.png", defaultName: "搜索" };
    const view = render(<UserInputDialog request={request} controller={controller} cue={() => undefined} />);
    expect(view.container.querySelector(".icon-confirm .hint")?.textContent).toBe("图标预览");
    await waitFor(() => expect(view.getByTestId("icon-preview").getAttribute("src")).toBe(`data:image/png;base64,${png}`));
    expect(calls).toContainEqual(["read_image_base64", { imagePath: "/caps/icon.png" }]);
    const again = view.getByTestId("icon-recapture");
    expect(again.textContent).toBe("重新截取图标");
    fireEvent.click(again);
    await waitFor(() => expect(view.getByTestId("icon-recapture").textContent).toBe("截取中..."));
    expect(calls.some(([c, a]) => c === "start_overlay_mask" && a?.mode === "screenshot")).toBe(true);
    await waitFor(() => expect(capture).not.toBeNull());
    await act(async () => capture?.({ path: "/caps/new.png", region: { x: 1, y: 2, width: 3, height: 4 } }));
    await waitFor(() => expect(calls).toContainEqual(["read_image_base64", { imagePath: "/caps/new.png" }]));
    expect(view.getByTestId("icon-recapture").textContent).toBe("重新截取图标");
    await act(async () => {
      fireEvent.submit(view.container.querySelector("form.icon-confirm") as HTMLFormElement);
    });
    expect(answers).toEqual([["submit_user_input", { actionId: "i1", value: JSON.stringify({ name: "搜索", icon_path: "/caps/new.png" }) }]]);
  });

  it("asks without an icon to capture one", async () => {
    const { UserInputDialog } = await import("../src/components/Dialogs");
    const controller = { answer: async () => true } as unknown as ConversationController;
    const view = render(
      <UserInputDialog request={{ actionId: "i2", title: "t", prompt: "p", sensitive: false, inputType: "icon_confirm" }} controller={controller} cue={() => undefined} />,
    );
    expect(view.container.querySelector(".icon-confirm .hint")?.textContent).toBe("点击下方按钮截取图标");
    expect(view.queryByTestId("icon-preview")).toBeNull();
  });

  it.each([
    ["with a permission off it asks, and agreeing turns all three on before switching", { file_access: true, web_search: false, system_automation: true }, "agree", ["get_tool_permissions", "set_tool_permissions", "set_mode"]],
    ["cancelling keeps the mode", { file_access: false, web_search: false, system_automation: false }, "cancel", ["get_tool_permissions"]],
    ["with all on it switches without asking", { file_access: true, web_search: true, system_automation: true }, null, ["get_tool_permissions", "set_mode"]],
  ])("switching to workflow mode: %s", async (_, permissions, choice, want) => {
    const { renderHook, waitFor } = await import("@testing-library/react");
    const { useWorkflowPermissionSwitch } = await import("../src/components/WorkflowPermissionDialog");
    const calls: Array<[string, unknown]> = [];
    const invoke = (async (command: string, args?: unknown) => {
      calls.push([command, args]);
      return command === "get_tool_permissions" ? JSON.stringify(permissions) : null;
    }) as unknown as Invoke;
    const switchMode = async (mode: string) => (calls.push(["set_mode", { mode }]), true);
    const hook = renderHook(() => useWorkflowPermissionSwitch(invoke, "leader", switchMode, () => undefined));
    let result: Promise<boolean> | null = null;
    act(() => {
      result = hook.result.current[1]("workflow");
    });
    if (choice) {
      await waitFor(() => expect(hook.result.current[0]).not.toBeNull());
      const dialog = render(<>{hook.result.current[0]}</>);
      expect(dialog.getByTestId("workflow-permission-dialog").textContent).toContain(
        "Workflow 模式需要全部安全权限才能正常运行（文件读写、网络搜索、系统自动化）。是否同意开启全部权限？",
      );
      expect(dialog.getByTestId("workflow-permission-dialog").textContent).toContain("安全权限确认");
      expect(dialog.getByTestId("workflow-permission-agree").textContent).toBe("同意开启");
      fireEvent.click(dialog.getByTestId(`workflow-permission-${choice}`));
    }
    expect(await result).toBe(choice !== "cancel");
    expect(calls.map(([c]) => c)).toEqual(want);
    if (choice === "agree") expect(calls[1]?.[1]).toEqual({ fileAccess: true, webSearch: true, systemAutomation: true });
  });
});

describe("the step form", () => {
  it("takes at most 12 steps, needs a stage and one step, and sends them trimmed", async () => {
    const { UserInputDialog } = await import("../src/components/Dialogs");
    const answers: Array<[string, Record<string, unknown>]> = [];
    const controller = { answer: async (command: string, args: Record<string, unknown>) => (answers.push([command, args]), true) } as unknown as ConversationController;
    const request = { actionId: "s1", title: "阶段", prompt: "拆成子步骤", sensitive: false, inputType: "step_form", defaultStage: "" };
    const view = render(<UserInputDialog request={request} controller={controller} cue={() => undefined} />);
    const submit = () => view.getByText("确认提交") as HTMLButtonElement;
    const rows = () => view.container.querySelectorAll(".step-row input");
    expect(rows()).toHaveLength(1);
    for (let i = 0; i < 11; i++) fireEvent.click(view.getByText("+ 添加子步骤"));
    expect(rows()).toHaveLength(12);
    expect(view.queryByText("+ 添加子步骤")).toBeNull();
    expect(view.container.querySelector(".step-form .hint")?.textContent).toBe("每阶段最多 12 个子步骤");
    expect((rows()[11] as HTMLInputElement).placeholder).toBe("子步骤 12：描述这一步做什么");

    fireEvent.change(rows()[0]!, { target: { value: " 打开后台 " } });
    fireEvent.change(rows()[3]!, { target: { value: "输入密码" } });
    expect(submit().disabled).toBe(true);
    expect(submit().title).toBe("请填写阶段名与至少一个子步骤后再提交");
    fireEvent.change(view.getByTestId("stage-field"), { target: { value: "登录管理后台" } });
    expect(submit().disabled).toBe(false);
    await act(async () => void fireEvent.click(submit()));
    expect(answers).toEqual([["submit_user_input", { actionId: "s1", value: JSON.stringify({ stage: "登录管理后台", steps: ["打开后台", "输入密码"] }) }]]);
  });
});
