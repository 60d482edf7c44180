import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { CommandPalette, PALETTE_ITEMS, paletteMatches } from "../src/components/CommandPalette";
import { translate } from "../src/lib/i18n";

const zh = (key: string) => translate("zh", key);
const en = (key: string) => translate("en", key);

describe("the command palette", () => {
  it.each([
    ["", zh, PALETTE_ITEMS.map((i) => i.id)],
    ["模型", zh, ["models"]],
    ["GITHUB", zh, ["plugins"]],
    ["workflows, runs", en, ["workflows"]],
    ["蛇", zh, ["snake-game"]],
    ["nothing like this", zh, []],
  ])("filters %j by label or description", (filter, text, ids) => {
    expect(paletteMatches(PALETTE_ITEMS, filter, text).map((i) => i.id)).toEqual(ids);
  });

  it("has a text for every item, description and category", () => {
    for (const item of PALETTE_ITEMS)
      for (const key of [`cmd.${item.id}`, `cmd.${item.id}.desc`, `cmd.category.${item.category}`]) expect(zh(key)).not.toBe(key);
  });

  it("moves with the arrows, wraps, runs with Enter and closes with Escape", () => {
    const onRun = vi.fn();
    const onClose = vi.fn();
    const cue = vi.fn();
    render(<CommandPalette onRun={onRun} onClose={onClose} cue={cue} />);
    const input = screen.getByRole("textbox");
    fireEvent.keyDown(input, { key: "ArrowUp" });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onRun).toHaveBeenCalledWith({ overlay: "snake" });
    expect(cue.mock.calls.map((c) => c[0])).toEqual(["session", "send"]);
    fireEvent.change(input, { target: { value: "没有这一项" } });
    expect(screen.getByText("没有匹配的结果")).toBeTruthy();
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onRun).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(input, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
