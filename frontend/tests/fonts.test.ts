import { afterEach, describe, expect, it, vi } from "vitest";
import { presentFaces, settleTextFaces } from "../src/lib/fonts";

const LIST = '"Noto Sans CJK SC", "Noto Sans", sans-serif';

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
    expect(presentFaces(LIST, measure)).toBe(list);
    // One measure for the fixed-width face and one for each face, whatever is installed.
    expect(asked).toHaveLength(3);
  });

  // The page's own list, as its style sheet gives it, and a canvas that measures as `canvas` does.
  function page(canvas: { getContext(kind: string): unknown }) {
    const style = document.createElement("style");
    style.textContent = `:root { --text-faces: ${LIST}; }`;
    document.head.append(style);
    const made = document.createElement.bind(document);
    vi.spyOn(document, "createElement").mockImplementation(((tag: string) =>
      tag === "canvas" ? canvas : made(tag)) as typeof document.createElement);
    return () => style.remove();
  }
  let cleanUp = () => undefined as void;
  afterEach(() => {
    vi.restoreAllMocks();
    cleanUp();
    document.documentElement.style.removeProperty("--text-faces");
  });

  it("keeps the page's whole list where there is no canvas to measure on", () => {
    cleanUp = page({ getContext: () => null });
    settleTextFaces();
    expect(document.documentElement.style.getPropertyValue("--text-faces")).toBe("");
  });

  it("gives the page the list of the faces it measured", () => {
    const { measure } = machine({ monospace: 100, "Noto Sans CJK SC": 91.5 });
    const context = { font: "", measureText: () => ({ width: measure(context.font.replace(/^14px /, "")) }) };
    cleanUp = page({ getContext: () => context });
    settleTextFaces();
    expect(document.documentElement.style.getPropertyValue("--text-faces")).toBe('"Noto Sans CJK SC", sans-serif');
  });
});
