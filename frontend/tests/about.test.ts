import { describe, expect, it } from "vitest";
import { changelogSection, rawUpdateMessage, updateErrorKind } from "../src/lib/changelog";
import { avatarOrder, ROUNDS } from "../src/lib/contributors";
import { newGame, placeFood, steer, step, tickMs, togglePause, type SnakeState } from "../src/lib/snake";

const LOG = `# Changelog

preface

## [Unreleased]

### Added
- later

## [v1.0.0] - 2026-12-19

- loose item
### Added
- first
  continued here
* second

---
### Removed

## [0.9.0] - 2026-11
### Fixed
- old
`;

describe("the change notes of a version", () => {
  it.each([
    ["1.0.0", [{ title: "", items: ["loose item"] }, { title: "Added", items: ["first continued here", "second"] }]],
    ["v1.0.0", [{ title: "", items: ["loose item"] }, { title: "Added", items: ["first continued here", "second"] }]],
    [" V0.9.0 ", [{ title: "Fixed", items: ["old"] }]],
    ["Unreleased", [{ title: "Added", items: ["later"] }]],
    ["2.0.0", null],
  ])("%j", (version, expected) => {
    expect(changelogSection(LOG, version)).toEqual(expected);
  });

  it.each([
    ["a heading with only a rule below", "## [1.0.0] - 2026-12-19\n---\n## [0.1.0]\n- x\n", []],
    ["a heading without a date", "## [1.0.0]\n### Added\n- x\n", [{ title: "Added", items: ["x"] }]],
    ["malformed headings are not releases", "## 1.0.0\n- no\n# [1.0.0]\n- no\n", null],
    ["a release heading with two words after the dash is not one", "## [1.0.0] - 19 Dec\n- no\n", null],
    ["text before any item is dropped", "## [1.0.0]\nintro\n- x\n", [{ title: "", items: ["x"] }]],
  ])("%s", (_what, log, expected) => {
    expect(changelogSection(log, "1.0.0")).toEqual(expected);
  });

  it("reads the program's own changelog for its running version", async () => {
    const text = (await import("../../CHANGELOG.md?raw")).default;
    expect(text.startsWith("# Changelog")).toBe(true);
    expect((changelogSection(text, "1.0.0") ?? []).length).toBeGreaterThan(0);
  });
});

describe("update failures", () => {
  it.each([
    ["updater: signature check failed: connection", "signature"],
    ["minisign: the key id differs", "signature"],
    ["the download failed: HTTP status 503", "network"],
    ["the update check timed out after 10000 ms", "network"],
    ["no target for this platform", "platform"],
    ["Permission denied", "permission"],
    ["something else", "other"],
  ])("%j is %s", (message, kind) => {
    expect(updateErrorKind(message)).toBe(kind);
  });

  it("cuts the raw message to 240 characters", () => {
    expect(rawUpdateMessage("短".repeat(240))).toBe("短".repeat(240));
    expect(rawUpdateMessage("长".repeat(241))).toBe("长".repeat(240) + "…");
  });
});

describe("the contributors", () => {
  it("puts the fixed accounts first and each account once", () => {
    const rounds = [
      { version: "2", contributors: [{ user: "b", contributions: [] }, { user: "a", contributions: [] }] },
      { version: "1", contributors: [{ user: "c", contributions: [] }, { user: "b", contributions: [] }] },
    ];
    expect(avatarOrder(rounds, ["a"])).toEqual(["a", "b", "c"]);
    expect(ROUNDS[0]?.date).toBeUndefined();
  });
});

describe("the snake game", () => {
  const fixed = () => 0;
  const running = (over: Partial<SnakeState>): SnakeState => ({ ...newGame(fixed), phase: "running", ...over });

  it("starts in the middle heading right, and a direction key starts it", () => {
    const g = newGame(fixed);
    expect(g.snake).toEqual([[10, 10], [9, 10], [8, 10]]);
    expect(g.phase).toBe("idle");
    expect(steer(g, "up").phase).toBe("running");
  });

  it("ignores a reversal", () => {
    const g = step(steer(running({}), "left"), fixed);
    expect(g.snake[0]).toEqual([11, 10]);
  });

  it.each([
    ["the wall", running({ snake: [[19, 5], [18, 5], [17, 5]] }), "over"],
    ["its own body", running({ snake: [[5, 5], [6, 5], [6, 6], [5, 6], [4, 6]], direction: "up", next: "down" }), "over"],
  ])("ends on %s", (_what, g, phase) => {
    expect(step(g, fixed).phase).toBe(phase);
  });

  it("moves into the cell its tail leaves", () => {
    const g = running({ snake: [[5, 5], [6, 5], [6, 6], [5, 6]], direction: "up", next: "down", food: [0, 0] });
    expect(step(g, fixed).phase).toBe("running");
  });

  it("grows and scores by level when it eats, and speeds up", () => {
    const g = step(running({ food: [11, 10], score: 50 }), fixed);
    expect(g.snake.length).toBe(4);
    expect(g.score).toBe(70);
    expect([tickMs(0), tickMs(50), tickMs(10_000)]).toEqual([180, 168, 50]);
  });

  it("wins when the food took the last free cell", () => {
    const snake: Array<[number, number]> = [];
    // Every cell but (0, 0) in a line the head at (1, 0) can follow, the food on the last one.
    for (let y = 0; y < 20; y++) for (let x = 0; x < 20; x++) if (x !== 0 || y !== 0) snake.push([x, y]);
    const head: [number, number] = [1, 0];
    const body = snake.filter((c) => !(c[0] === 1 && c[1] === 0));
    const g = running({ snake: [head, ...body], direction: "left", next: "left", food: [0, 0] });
    expect(placeFood([head, ...body, [0, 0]], Math.random)).toBeNull();
    expect(step(g, fixed).phase).toBe("won");
  });

  it("pauses and resumes with space", () => {
    const p = togglePause(running({}));
    expect(p.phase).toBe("paused");
    expect(step(p, fixed)).toBe(p);
    expect(togglePause(p).phase).toBe("running");
  });
});
