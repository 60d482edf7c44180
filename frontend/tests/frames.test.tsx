// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { ConversationSample } from "../src/components/MessageList";
import { afterNextFrame } from "../src/lib/frames";
import { warmUp } from "../src/lib/warmup";

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  document.body.innerHTML = "";
});

describe("after the next frame", () => {
  it("runs once, in a task after the frame's callbacks; without frames, once the bound has passed", () => {
    vi.useFakeTimers();
    const frameCallbacks: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => frameCallbacks.push(cb));

    const drawn = vi.fn();
    afterNextFrame(drawn, 100);
    expect(frameCallbacks).toHaveLength(1);
    frameCallbacks[0]?.(0);
    expect(drawn).not.toHaveBeenCalled();
    vi.advanceTimersByTime(0);
    expect(drawn).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(200);
    expect(drawn).toHaveBeenCalledTimes(1);

    const hidden = vi.fn();
    afterNextFrame(hidden, 100);
    vi.advanceTimersByTime(99);
    expect(hidden).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(hidden).toHaveBeenCalledTimes(1);
    frameCallbacks[1]?.(0);
    vi.advanceTimersByTime(10);
    expect(hidden).toHaveBeenCalledTimes(1);
  });
});

describe("warming the conversation view", () => {
  it("lays the sample out inside the page and leaves the page as it was", () => {
    document.body.innerHTML = '<div id="root"><p>page</p></div>';
    const before = document.body.innerHTML;
    let seen: { rows: number; inPage: boolean; text: string } | null = null;
    const spy = vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      seen = {
        rows: this.querySelectorAll(".msg").length,
        inPage: document.body.contains(this),
        text: this.textContent ?? "",
      };
      return new DOMRect();
    });

    warmUp(<ConversationSample />, "message-list");

    spy.mockRestore();
    expect(seen).not.toBeNull();
    expect(seen!.inPage).toBe(true);
    expect(seen!.rows).toBe(3);
    expect(seen!.text).toContain("示例");
    expect(document.body.innerHTML).toBe(before);
  });
});
