// @vitest-environment jsdom
// Ctrl+P and Cmd+P never reach the web view's print, wherever the focus is; the page hears of them as
// `velkor-shortcut`. Other keys with P pass on as they were.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { holdPrintKey } from "../src/window/keyboard";

describe("the print key", () => {
  let release: () => void = () => undefined;
  let announced: unknown[] = [];
  const note = (e: Event) => announced.push((e as CustomEvent).detail);
  beforeEach(() => {
    document.body.innerHTML = `<textarea id="box"></textarea>`;
    announced = [];
    window.addEventListener("velkor-shortcut", note);
    release = holdPrintKey(document);
  });
  afterEach(() => {
    release();
    window.removeEventListener("velkor-shortcut", note);
  });

  it.each([
    [{ ctrlKey: true }, true],
    [{ metaKey: true }, true],
    [{ ctrlKey: true, key: "P" }, true],
    [{ shiftKey: true }, false],
    [{ ctrlKey: true, altKey: true }, false],
    [{}, false],
  ])("%j in a text field is held: %s", (keys, held) => {
    const box = document.getElementById("box") as HTMLTextAreaElement;
    let reached = false;
    box.addEventListener("keydown", () => (reached = true));
    const event = new KeyboardEvent("keydown", { key: "p", bubbles: true, cancelable: true, ...keys });
    box.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(held);
    expect(reached).toBe(!held);
    expect(announced).toEqual(held ? [{ key: "ctrl+p" }] : []);
  });
});
