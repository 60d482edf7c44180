import { describe, expect, it } from "vitest";

import { takePaste, wholeDrop } from "../src/components/composer/intake";

// What the window shell answers for the files the latest drag from another program named.
const shell = (kept: unknown) => async (command: string) => {
  if (command !== "drop_read_files") throw new Error(`unexpected command ${command}`);
  if (kept instanceof Error) throw kept;
  return kept;
};

describe("a drop of several files from another program", () => {
  it.each([
    ["the shell's whole list, when it begins with the page's file", ["/h/a.pdf"], ["/h/a.pdf", "/h/b.txt"], ["/h/a.pdf", "/h/b.txt"]],
    ["the page's own, when the shell's list is another drag's", ["/h/a.pdf"], ["/h/x.pdf", "/h/y.txt"], ["/h/a.pdf"]],
    ["the page's own, when the shell kept nothing", ["/h/a.pdf"], [], ["/h/a.pdf"]],
    ["the page's own, when the shell kept no more than it", ["/h/a.pdf", "/h/b.txt"], ["/h/a.pdf"], ["/h/a.pdf", "/h/b.txt"]],
    ["the page's own, when the answer is not a list", ["/h/a.pdf"], null, ["/h/a.pdf"]],
    ["the page's own, when the shell could not answer", ["/h/a.pdf"], new Error("the window that sent the call is closed"), ["/h/a.pdf"]],
    ["nothing, for a drop of nothing", [], ["/h/a.pdf", "/h/b.txt"], []],
  ])("takes %s", async (_, page, kept, expected) => {
    expect(await wholeDrop(page as string[], shell(kept) as never)).toEqual(expected);
  });
});

// What the window shell reads off the clipboard: the owner's text as it gave it, and no files.
const clipboard = (text: unknown) => async (command: string) => {
  if (command === "clipboard_read_files") return [];
  if (command === "clipboard_read_text") return text;
  throw new Error(`unexpected command ${command}`);
};

describe("a paste of text", () => {
  const gtk = (text: string) => ({ files: [], hasFiles: false, empty: false, text });
  const bare = (text: string) => ({ files: [], hasFiles: false, empty: true, text });
  it.each([
    ["CR LF line ends the web view read as LF", gtk("a\nb\n"), "a\r\nb\r\n", "a\r\nb\r\n"],
    ["lone CRs the web view read as LF", gtk("10%\n100%"), "10%\r100%", "10%\r100%"],
    ["the rest of a text the web view ended at a NUL", bare("before"), "before\0after", "before\0after"],
    ["the page's text, when the clipboard holds another", gtk("a\nb"), "something else", "a\nb"],
    ["the page's text, when the clipboard has no text", gtk("a\nb"), null, "a\nb"],
  ])("keeps %s", async (_, clip, owned, expected) => {
    expect((await takePaste(clip, clipboard(owned) as never))?.text).toEqual(expected);
  });
});
