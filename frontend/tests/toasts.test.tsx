// @vitest-environment jsdom
// The main window's notices: one at a time in their order, each for its level's time, then a short exit
// before the next; hovering holds one with the time it had left. And what the bridge answers outside the shell.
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
