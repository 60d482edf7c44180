import { describe, expect, it } from "vitest";
import { presentFaces, settleTextFaces, TEXT_FACES, TEXT_GENERIC } from "../src/lib/fonts";

// A canvas's measure as WebKit gives it: a font list is set in its first family that the machine has.
function machine(installed: Record<string, number>) {
  const asked: string[] = [];
  const measure = (font: string): number => {
    asked.push(font);
    const families = font.split(",").map((f) => f.trim().replace(/^"|"$/g, ""));
    const width = families.map((f) => installed[f]).find((w) => w !== undefined);
    if (width === undefined) throw new Error(`no face for ${font}`);
    return width;
  };
  return { measure, asked };
}

describe("the faces the window's text is set in", () => {
  it.each([
    ["neither face", { monospace: 100 }, "sans-serif"],
    ["the Chinese face only", { monospace: 100, "Noto Sans CJK SC": 91.5 }, '"Noto Sans CJK SC", sans-serif'],
    ["the Latin face only", { monospace: 100, "Noto Sans": 88 }, '"Noto Sans", sans-serif'],
    ["both, in the list's order", { monospace: 100, "Noto Sans": 88, "Noto Sans CJK SC": 91.5 }, '"Noto Sans CJK SC", "Noto Sans", sans-serif'],
  ])("with %s installed", (_, installed, list) => {
    const { measure, asked } = machine(installed);
    expect(presentFaces(TEXT_FACES, TEXT_GENERIC, measure)).toBe(list);
    // One measure for the fixed-width face and one for each face, whatever is installed.
    expect(asked).toHaveLength(TEXT_FACES.length + 1);
  });

  it("keeps the page's whole list where there is no canvas to measure on", () => {
    const doc = document.implementation.createHTMLDocument("");
    Object.defineProperty(doc, "createElement", { value: () => ({ getContext: () => null }) });
    settleTextFaces(doc);
    expect(doc.documentElement.style.getPropertyValue("--text-faces")).toBe("");
  });

  it("gives the page the list of the faces it measured", () => {
    const doc = document.implementation.createHTMLDocument("");
    const { measure } = machine({ monospace: 100, "Noto Sans CJK SC": 91.5 });
    const context = { font: "", measureText: () => ({ width: measure(context.font.replace(/^14px /, "")) }) };
    Object.defineProperty(doc, "createElement", { value: () => ({ getContext: () => context }) });
    settleTextFaces(doc);
    expect(doc.documentElement.style.getPropertyValue("--text-faces")).toBe('"Noto Sans CJK SC", sans-serif');
  });
});
