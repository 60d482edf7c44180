// The image worker's size and quality rules and the attachment limit.
import { describe, expect, it } from "vitest";
import { fitting, nextQuality, scaledSize } from "../src/mobile/imageRules";

describe("image rules", () => {
  it.each([
    [4000, 3000, 1920, 1440],
    [3000, 4000, 1440, 1920],
    [800, 600, 800, 600],
    [10000, 1, 1920, 1],
    [0, 0, 1, 1],
  ])("%i×%i becomes %i×%i", (w, h, ww, hh) => {
    expect(scaledSize(w, h)).toEqual({ width: ww, height: hh });
  });

  it("lowers the quality 0.8, 0.65, 0.5, 0.35 and stops", () => {
    const seen = [0.8];
    for (let q = nextQuality(0.8); q !== null; q = nextQuality(q)) seen.push(q);
    expect(seen).toEqual([0.8, 0.65, 0.5, 0.35]);
  });

  it("takes only what fits beside the attached images", () => {
    expect(fitting(4, 12)).toBe(5);
    expect(fitting(9, 3)).toBe(0);
    expect(fitting(0, 2)).toBe(2);
  });
});
