// @vitest-environment jsdom
// The bridge and the notices it feeds: the main window's notices one at a time in their order, each for its
// level's time, then a short exit before the next, hovering holding one with the time it had left; what the
// bridge answers outside the shell; a native error as a person reads it.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TOAST_EXIT_MS, ToastView, useToasts, type Level } from "../src/components/Toasts";

let pushNotice: (text: string, level: Level) => void = () => undefined;

function Notices() {
  const { current, push, dismiss } = useToasts();
  pushNotice = push;
  return current ? <ToastView key={current.id} toast={current} onDone={dismiss} /> : null;
}

const shown = () => screen.queryByTestId("toast");
const advance = (ms: number) => act(() => void vi.advanceTimersByTime(ms));

describe("notices", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    render(<Notices />);
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it("the second info notice comes 200 ms after the first one's 3200 ms ran out", () => {
    act(() => {
      pushNotice("一", "info");
      pushNotice("二", "info");
    });
    expect(shown()?.textContent).toBe("一");
    advance(3199);
    expect(shown()?.className).not.toContain("exiting");
    advance(1);
    expect(shown()?.textContent).toBe("一");
    expect(shown()?.className).toContain("exiting");
    advance(TOAST_EXIT_MS - 1);
    expect(shown()?.textContent).toBe("一");
    advance(1);
    expect(shown()?.textContent).toBe("二");
    expect(shown()?.className).not.toContain("exiting");
  });

  it.each([
    ["warning", 5000],
    ["error", 5000],
    ["success", 3200],
  ] as const)("a %s notice stays %d ms", (level, ms) => {
    act(() => pushNotice("x", level));
    advance(ms - 1);
    expect(shown()?.className).not.toContain("exiting");
    advance(1);
    expect(shown()?.className).toContain("exiting");
  });

  it("hovering holds a notice with the time it had left; a click lets it go over its exit", () => {
    act(() => pushNotice("悬停", "info"));
    advance(1000);
    fireEvent.mouseEnter(shown() as HTMLElement);
    advance(10_000);
    expect(shown()?.className).not.toContain("exiting");
    fireEvent.mouseLeave(shown() as HTMLElement);
    advance(2199);
    expect(shown()?.className).not.toContain("exiting");
    advance(1);
    expect(shown()?.className).toContain("exiting");
    // Hovering while it leaves holds nothing.
    fireEvent.mouseEnter(shown() as HTMLElement);
    advance(TOAST_EXIT_MS);
    expect(shown()).toBeNull();

    act(() => pushNotice("点击", "error"));
    fireEvent.click(shown() as HTMLElement);
    expect(shown()?.className).toContain("exiting");
    advance(TOAST_EXIT_MS);
    expect(shown()).toBeNull();
  });
});

describe("the bridge outside the shell", () => {
  it("answers who the page is and that no model is configured; any other command null, without an error", async () => {
    const { bridgeInvoke } = await import("../src/bridge");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect(await bridgeInvoke("is_llm_configured")).toBe(false);
    expect(await bridgeInvoke("get_session_info")).toEqual({ version: "mobile", name: "Velkor", description: "Velkor Mobile" });
    expect(await bridgeInvoke("get_current_config")).toMatchObject({ api_key: "", model: "", provider: "", base_url: "" });
    expect(await bridgeInvoke("get_tools")).toBeNull();
    expect(warn).toHaveBeenCalledWith("[Bridge] No mock registered for get_tools, returning null");
    warn.mockRestore();
  });
});

describe("native errors as a person reads them", () => {
  it.each([
    ["automation_busy: 浏览器正在被占用，请稍后再试", "浏览器正在被占用，请稍后再试", true],
    ["automation_busy:旧任务未退出", "旧任务未退出", true],
    ["automation_busy", "automation_busy", true],
    ["automation_busy: ", "automation_busy: ", true],
    ["磁盘已满", "磁盘已满", false],
    ["run automation_busy: x", "run automation_busy: x", false],
  ])("%j reads %j (busy: %s)", async (text, shown, busy) => {
    const { backendErrorMessage, isAutomationBusy } = await import("../src/bridge");
    expect(backendErrorMessage(text)).toBe(shown);
    expect(backendErrorMessage(new Error(text))).toBe(shown);
    expect(isAutomationBusy(text)).toBe(busy);
  });
  it("null reads as nothing, and a refusal through the bridge reaches the pages without its lead", async () => {
    const { backendErrorMessage } = await import("../src/bridge");
    const { errorText } = await import("../src/lib/capability");
    const { friendlyError } = await import("../src/lib/friendlyError");
    expect(backendErrorMessage(null)).toBe("");
    const refused = new Error("IPC invoke wf_run failed: automation_busy: 桌面正在被占用，请稍后再试（当前：工作流）");
    expect(errorText(refused)).toBe("桌面正在被占用，请稍后再试（当前：工作流）");
    expect(friendlyError(refused)).toBe("桌面正在被占用，请稍后再试（当前：工作流）");
  });
});
