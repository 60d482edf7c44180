import { describe, expect, it } from "vitest";

import { wholeDrop } from "../src/components/composer/intake";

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
