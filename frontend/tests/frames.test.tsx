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
  // A layout pass builds the sample inside the page and lays it out; a script pass runs the same code in a
  // box outside the document, which nothing styles, lays out or paints. Either leaves the page as it was.
  it.each([
    ["layout", true],
    ["script", false],
  ] as const)("a %s pass builds the sample (inside the page: %s) and leaves the page as it was", (pass, inPage) => {
    document.body.innerHTML = '<div id="root"><p>page</p></div>';
    const before = document.body.innerHTML;
    let seen: { rows: number; inPage: boolean; text: string } | null = null;
    const probe = (el: HTMLElement | null) => {
      const host = el?.parentElement;
      if (host) seen = { rows: host.querySelectorAll(".msg").length, inPage: document.body.contains(host), text: host.textContent ?? "" };
    };
    const measured = vi.spyOn(HTMLElement.prototype, "getBoundingClientRect");

    warmUp(
      <>
        <ConversationSample />
        <i ref={probe} />
      </>,
      "message-list",
      pass,
    );

    expect(seen).not.toBeNull();
    expect(seen!.inPage).toBe(inPage);
    expect(seen!.rows).toBe(3);
    expect(seen!.text).toContain("示例");
    expect(measured).toHaveBeenCalledTimes(inPage ? 1 : 0);
    expect(document.body.innerHTML).toBe(before);
  });
});
