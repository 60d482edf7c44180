import dagre from "@dagrejs/dagre";
import { describe, expect, it } from "vitest";
import { analyse, applyRename, outsideSources, previewRename, visibleBefore } from "../src/pages/canvas/analysis";
import { hasLegacyStep, isReadOnly, localChecks, mergeNative, pathSteps, problemText, recordedStepIds, type Problem } from "../src/pages/canvas/checks";
import { buildInstruction, draftKey, readDraft, sentStages, submitProblem, writeDraft, type IntentStage } from "../src/pages/canvas/intent";
import { chainGraph, dagreChain, dropIndex, layoutLayer, placeLane, pruneLayout, readLayout, NODE_SIZE, type LaidNode } from "../src/pages/canvas/layout";
import { applyEvents, emptyLive, replayState } from "../src/pages/canvas/live";
import { varChoices } from "../src/pages/canvas/Inspector";
import { getSmoothStepPath, Position } from "@xyflow/react";
import { conditionSummary, drawsAlike, edgeShape, handlesOf, markStore, needMeasuring, sameOrNext, type KnownBox } from "../src/pages/canvas/CanvasPage";
import { allIds, duplicateStep, findStep, newStep, newStepId, walk, type Located, type RawStep } from "../src/pages/canvas/model";
import { applyOp, checkOp, HISTORY_LIMIT, redo, startHistory, undo, type EditOp } from "../src/pages/canvas/ops";
import { applyProposal, buildScopedRequest, canonicalJson, checkProposal, fieldDiff, revisionOf } from "../src/pages/canvas/scoped";
import { translate } from "../src/lib/i18n";
import { debugSource, declareInput, defaultText, historyValues, inputProblem, pastInvocations, problemKeys, retype, shownTime, withDefaultText, type TraceRun } from "../src/pages/canvas/Panels";
import { parseLossless, stringifyLossless } from "../src/lib/losslessJson";
import { defaultValue } from "../src/pages/workflow/model";
import type { InputDecl } from "../src/pages/canvas/analysis";

const zh = (key: string, ...args: Array<string | number>) => translate("zh", key, ...args);

// Small step builders: a plain step, and containers holding their children.
const tool = (id: string, extra: Record<string, unknown> = {}): RawStep => ({ id, name: id, on_error: "abort", do: { tool: "t", with: {} }, ...extra });
const seq = (id: string, children: RawStep[]): RawStep => ({ id, name: id, do: { seq: children } });
const loop = (id: string, children: RawStep[], as?: string): RawStep => ({
  id,
  name: id,
  do: { loop: { ...(as ? { for_each: { items: { var: "list" }, as } } : { repeat: 2 }), max: 100, do: children } },
});
const cond = (id: string, then: RawStep[], otherwise: RawStep[] = []): RawStep => ({
  id,
  name: id,
  do: { if: { condition: { always: true }, then, else: otherwise } },
});
const brk = (id: string): RawStep => ({ id, name: id, do: { break: true } });
const uses = (id: string, text: string): RawStep => ({ id, name: id, do: { tool: "t", with: { text } } });

const ids = (steps: RawStep[]) => [...allIds(steps)];

describe("edit operations", () => {
  const tree = (): RawStep[] => [tool("a"), loop("L", [tool("b"), uses("c", "{{item}}")]), seq("S", [tool("d")]), cond("I", [tool("e")], [tool("f")])];

  it.each<[string, EditOp, string | null]>([
    ["add without id", { type: "add", step: { id: "", do: { sleep: 1 } }, to: { parent: null, lane: "main" }, index: 0 }, "新步骤缺少 id"],
    ["add with an id used deep in the tree", { type: "add", step: tool("e"), to: { parent: null, lane: "main" }, index: 0 }, "步骤 id「e」已存在（全树必须唯一），请重新生成"],
    ["add into a lane a plain step lacks", { type: "add", step: tool("x"), to: { parent: "a", lane: "seq" }, index: 0 }, "目标位置不存在（宿主不是容器或泳道无效）"],
    ["add into the wrong lane of a container", { type: "add", step: tool("x"), to: { parent: "S", lane: "then" }, index: 0 }, "目标位置不存在（宿主不是容器或泳道无效）"],
    ["remove a missing step", { type: "remove", id: "zz" }, "步骤不存在"],
    ["remove the only step of a seq", { type: "remove", id: "d" }, "容器至少需要保留一个步骤（空容器无法通过校验）。请先添加新步骤，再删除本步骤。"],
    ["remove the only step of an else lane", { type: "remove", id: "f" }, null],
    ["move a container into itself", { type: "move", id: "L", to: { parent: "L", lane: "do" }, index: 0 }, "不能把容器移动到自己的子树内（会形成循环嵌套）"],
    ["move a container into its descendant", { type: "move", id: "S", to: { parent: "S", lane: "seq" }, index: 0 }, "不能把容器移动到自己的子树内（会形成循环嵌套）"],
    ["move a step using the loop item out of the loop", { type: "move", id: "c", to: { parent: null, lane: "main" }, index: 0 }, "该步骤引用了循环变量 {{item}}，移出循环后变量不存在。请先修改引用，或在目标循环中定义同名 item 变量。"],
    ["update to an id another step holds", { type: "update", id: "a", patch: { id: "b" } }, "id「b」已被其他步骤占用"],
    ["reorder a missing step", { type: "reorder", id: "zz", index: 0 }, "步骤不存在"],
  ])("refuses: %s", (_name, op, reason) => {
    const steps = tree();
    const checked = checkOp(steps, op);
    if (reason === null) {
      expect(checked.ok).toBe(true);
      return;
    }
    expect(checked.ok).toBe(false);
    if (!checked.ok) expect(zh(checked.reason.key, ...(checked.reason.args ?? []))).toBe(reason);
    expect(steps).toEqual(tree());
  });

  it("refuses moving break out of every loop, and lets it move between loops", () => {
    const steps = [loop("L1", [tool("x"), brk("b")]), loop("L2", [tool("y")])];
    const out = checkOp(steps, { type: "move", id: "b", to: { parent: null, lane: "main" }, index: 0 });
    expect(out.ok ? "" : zh(out.reason.key, ...(out.reason.args ?? []))).toBe("「break」仅可在循环（loop）内使用。请移动到其他 loop 容器内，或改用条件分支。");
    // A seq holding a break counts as well.
    const wrapped = [loop("L1", [tool("x"), seq("S", [brk("b")])])];
    expect(checkOp(wrapped, { type: "move", id: "S", to: { parent: null, lane: "main" }, index: 0 }).ok).toBe(false);
    expect(checkOp(steps, { type: "move", id: "b", to: { parent: "L2", lane: "do" }, index: 1 }).ok).toBe(true);
  });

  it("keeps loop variables when the target loop defines the same item", () => {
    const steps = [loop("L1", [tool("x"), uses("u", "{{row.name}} {{other}}")], "row"), loop("L2", [tool("y")], "row"), loop("L3", [tool("z")])];
    expect(checkOp(steps, { type: "move", id: "u", to: { parent: "L2", lane: "do" }, index: 0 }).ok).toBe(true);
    const out = checkOp(steps, { type: "move", id: "u", to: { parent: "L3", lane: "do" }, index: 0 });
    expect(out.ok ? "" : out.reason.args).toEqual(["{{row}}"]);
  });

  it.each([
    // [from index, to index, resulting order]: moving later counts the step in place, so the index drops by one
    [0, 2, ["b", "a", "c"]],
    [0, 3, ["b", "c", "a"]],
    [2, 0, ["c", "a", "b"]],
    [1, 99, ["a", "c", "b"]],
    [1, -5, ["b", "a", "c"]],
  ])("reorders within a lane from %i to %i", (from, to, order) => {
    const steps = [tool("a"), tool("b"), tool("c")];
    const id = steps[from]!.id as string;
    const out = checkOp(steps, { type: "reorder", id, index: to });
    expect(out.ok).toBe(true);
    if (out.ok) expect(out.apply().map((s) => s.id)).toEqual(order);
  });

  it("moves a step across lanes into a clamped index", () => {
    const out = checkOp(tree(), { type: "move", id: "a", to: { parent: "S", lane: "seq" }, index: 10 });
    expect(out.ok).toBe(true);
    if (out.ok) expect(ids(out.apply())).toEqual(["L", "b", "c", "S", "d", "a", "I", "e", "f"]);
  });

  it("asks before renaming an id that has run history, not otherwise", () => {
    const history = new Set(["a"]);
    const asked = checkOp(tree(), { type: "update", id: "a", patch: { id: "a2" } }, { historyIds: history });
    expect(asked.ok && asked.confirm?.key).toBe("workflowCanvas.op.confirmIdHistory");
    const quiet = checkOp(tree(), { type: "update", id: "b", patch: { id: "b2" } }, { historyIds: history });
    expect(quiet.ok && quiet.confirm).toBeUndefined();
  });

  it("asks before renaming a step that a run record names along its path, down to a call", () => {
    const steps = [...tree(), { id: "K", name: "K", do: { call: "other", with: {} } }, tool("z")];
    // The paths the run records keep: the workflow's own, a loop body's by iteration, a sequence's child
    // under it, a called workflow's step below the call.
    const history = recordedStepIds(["wf", "L#0/b", "S/d", "K/subcall-other/z"], steps, "wf");
    const asks = (id: string) => {
      const out = checkOp(steps, { type: "update", id, patch: { id: id + "2" } }, { historyIds: history });
      return out.ok && out.confirm?.key === "workflowCanvas.op.confirmIdHistory";
    };
    expect(Object.fromEntries(["b", "L", "d", "S", "K", "a", "c", "e", "z"].map((id) => [id, asks(id)]))).toEqual({
      b: true,
      L: true,
      d: true,
      S: true,
      K: true,
      a: false,
      c: false,
      e: false,
      z: false,
    });
  });

  it.each([
    // [new kind action, expected lane lists after, confirmation]
    ["seq", { seq: [] }, { "do.seq": ["e"] }, ["workflowCanvas.op.confirmKindDrop", [1, 1]]],
    ["if", { if: { condition: { always: true }, then: [], else: [] } }, { "do.if.then": ["e"], "do.if.else": ["f"] }, ["workflowCanvas.op.confirmKindKeep", [2]]],
    ["tool", { tool: "x", with: {} }, {}, ["workflowCanvas.op.confirmKindDrop", [0, 2]]],
  ])("changing a condition into %s keeps or drops its children", (_kind, action, lanes, [key, args]) => {
    const out = checkOp([cond("I", [tool("e")], [tool("f")])], { type: "changeKind", id: "I", action });
    expect(out.ok).toBe(true);
    if (!out.ok) return;
    expect(out.confirm).toEqual({ key, args });
    const step = out.apply()[0]!;
    for (const [path, want] of Object.entries(lanes)) {
      const list = path.split(".").reduce<unknown>((v, k) => (v as Record<string, unknown>)[k], step) as RawStep[];
      expect(list.map((s) => s.id)).toEqual(want);
    }
    if (Object.keys(lanes).length === 0) expect(ids([step])).toEqual(["I"]);
  });

  it("moves a loop's children into a new seq without asking to drop any", () => {
    const out = checkOp([loop("L", [tool("b"), tool("c")])], { type: "changeKind", id: "L", action: { seq: [] } });
    expect(out.ok && out.confirm).toEqual({ key: "workflowCanvas.op.confirmKindKeep", args: [2] });
    if (out.ok) expect(ids(out.apply())).toEqual(["L", "b", "c"]);
  });

  it("undoes and redoes; a new edit clears the redo stack; at most 100 undo steps", () => {
    let h = startHistory([tool("a")]);
    h = applyOp(h, { type: "add", step: tool("b"), to: { parent: null, lane: "main" }, index: 1 }).history;
    h = applyOp(h, { type: "remove", id: "a" }).history;
    expect(ids(h.present)).toEqual(["b"]);
    h = undo(h);
    expect(ids(h.present)).toEqual(["a", "b"]);
    h = undo(h);
    expect(ids(h.present)).toEqual(["a"]);
    expect(undo(h)).toBe(h);
    h = redo(h);
    expect(ids(h.present)).toEqual(["a", "b"]);
    h = applyOp(h, { type: "update", id: "a", patch: { name: "new" } }).history;
    expect(h.future).toEqual([]);
    expect(redo(h)).toBe(h);
    // A refused edit leaves the history alone.
    const refused = applyOp(h, { type: "remove", id: "zz" });
    expect(refused.history).toBe(h);
    expect(refused.reason?.key).toBe("workflowCanvas.op.noStep");
    for (let i = 0; i < 150; i++) h = applyOp(h, { type: "update", id: "a", patch: { name: `n${i}` } }).history;
    expect(h.past.length).toBe(HISTORY_LIMIT);
  });

  it.each<[string, EditOp]>([
    ["add into a loop", { type: "add", step: tool("x"), to: { parent: "L", lane: "do" }, index: 1 }],
    ["remove from a branch", { type: "remove", id: "f" }],
    ["move between containers", { type: "move", id: "b", to: { parent: "S", lane: "seq" }, index: 0 }],
    ["update a nested step", { type: "update", id: "e", patch: { name: "changed", do: { sleep: 2 } } }],
    ["update a container", { type: "update", id: "I", patch: { name: "changed" } }],
    ["change a container's kind", { type: "changeKind", id: "I", action: { seq: [] } }],
  ])("%s leaves the tree it was checked against as it was, and shares what it did not touch", (_name, op) => {
    const steps = tree();
    const out = checkOp(steps, op);
    expect(out.ok).toBe(true);
    if (!out.ok) return;
    const next = out.apply();
    expect(steps).toEqual(tree());
    expect(next).not.toEqual(steps);
    // The first top-level step is never on an edited path here: the new tree holds the very same object.
    expect(next[0]).toBe(steps[0]);
  });

  it.each<[string, RawStep[]]>([
    ["every container kind, nested", [tool("a"), loop("L", [tool("b"), seq("S", [cond("I", [tool("c")], [brk("d"), tool("e")])])]), { id: "W", name: "W", do: { wait: { auto: [tool("f")] } } }, tool("g")]],
    ["an id taken twice: the first in order wins", [seq("S", [tool("x"), tool("y")]), tool("x"), cond("I", [tool("y")])]],
    ["steps without ids and empty lanes", [{ name: "bare", do: { tool: "t" } }, loop("L", []), cond("I", [], [])]],
    ["no steps", []],
  ])("finds a step and reads the ids as a walk over every step does: %s", (_, steps) => {
    const visited: Located[] = [];
    walk(steps, (loc) => visited.push(loc));
    const walked = new Set(visited.map((l) => String(l.step.id ?? "")).filter((id) => id !== ""));
    expect(allIds(steps)).toEqual(walked);
    for (const id of [...walked, "missing", ""]) {
      const first = visited.find((l) => (typeof l.step.id === "string" ? l.step.id : "") === id) ?? null;
      const found = findStep(steps, id);
      expect(found).toEqual(first);
      // The very objects of the tree, so an edit applied to a copy finds its own steps and lists.
      if (first) {
        expect(found!.step).toBe(first.step);
        expect(found!.list).toBe(first.list);
      }
    }
  });

  it("gives new steps unique ids and duplicates with fresh ids throughout", () => {
    const taken = new Set(["tool_aaaaaa"]);
    let n = 0;
    // The first draw clashes, the second does not.
    const draws = [0, 0, 0, 0, 0, 0, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5];
    expect(newStepId("tool", new Set(["tool_000000"]), () => draws[n++] ?? 0)).toBe("tool_iiiiii");
    expect(newStepId("tool", new Set(["tool_000000"]), () => 0, () => 36 ** 3)).toBe("tool_1000");
    expect(newStep("loop", taken)).toMatchObject({ name: "", description: "", on_error: "abort", do: { loop: { repeat: 1, max: 100, do: [] } } });
    const original = loop("L", [tool("b"), seq("S", [tool("d")])]);
    const all = allIds([original]);
    const copy = duplicateStep(original, new Set(all));
    const copied = [...allIds([copy])];
    expect(copied).toHaveLength(4);
    for (const id of copied) expect(all.has(id)).toBe(false);
  });
});

describe("local checks", () => {
  const codes = (steps: RawStep[], extra: Parameters<typeof localChecks>[0] = { steps }) => localChecks({ ...extra, steps }).map((p) => `${p.code}:${problemText(p, zh)}`);

  it.each<[string, RawStep[], string[]]>([
    ["V1 missing id", [{ id: "", name: "n", do: { sleep: 1 } }], ["V1:步骤「n」缺少 id"]],
    ["V1 duplicate id", [tool("a"), tool("a", { name: "" })], ["V1:步骤「a」步骤 id「a」重复（断点续连依赖全局唯一）", "required:步骤「a」缺少名称，填写后才能保存"]],
    ["a step without a name, which the save refuses", [tool("a", { name: "" }), { id: "b", do: { sleep: 1 } }], ["required:步骤「a」缺少名称，填写后才能保存", "required:步骤「b」缺少名称，填写后才能保存"]],
    ["V2 empty seq", [seq("S", [])], ["V2:容器「S」没有子步骤"]],
    ["empty wait", [{ id: "w", name: "w", do: { wait: " ", auto: [] } }], ["empty_wait:等待「w」没有提示或自动步骤，将立即通过"]],
    ["V3 break at the top", [brk("b")], ["V3:步骤「b」「break」仅可在循环（loop）内使用"]],
    ["V3 continue in a seq outside loops", [seq("S", [{ id: "c", name: "c", do: { continue: true } }])], ["V3:步骤「c」「continue」仅可在循环（loop）内使用"]],
    ["V4 a reference before its capture", [uses("u", "{{later}}"), tool("p", { capture: "later" })], ["V4:步骤「u」引用变量「later」尚未被先前步骤捕获（运行时可能由 inputs 注入）"]],
    ["undeclared input", [uses("u", "{{inputs.city}}")], ["input_reference:步骤「u」外部输入 city 尚未声明"]],
    // The first operand is the pattern, the second the text searched.
    ["V6 bad regex", [{ id: "i", name: "i", do: { if: { condition: { regex: ["(unclosed", { var: "x" }] }, then: [tool("t1")], else: [] } } }, ], ["V4:步骤「i」引用变量「x」尚未被先前步骤捕获（运行时可能由 inputs 注入）", "V6:步骤「i」正则不可编译: (unclosed"]],
    ["a regex searching a text that is no pattern", [{ id: "i", name: "i", do: { if: { condition: { regex: ["^a", "(unclosed"] }, then: [tool("t1")], else: [] } } }], []],
    ["V7 empty condition", [{ id: "a", name: "a", do: { assert: { condition: {} } } }], ["V7:步骤「a」条件为空或无法识别"]],
    ["V7 one operand", [{ id: "a", name: "a", do: { assert: { condition: { not_empty: ["x", "y"] } } } }], ["V7:步骤「a」条件 not_empty 需要 1 个操作数"]],
    ["V7 two operands", [{ id: "a", name: "a", do: { assert: { condition: { equals: ["x"] } } } }], ["V7:步骤「a」条件 equals 需要至少 2 个操作数"]],
    ["V8 loop max", [{ id: "L", name: "L", do: { loop: { repeat: 1, max: 20000, do: [tool("b")] } } }], ["V8:步骤「L」loop.max=20000 超出建议范围 1..=10000"]],
    ["V9 capture name", [tool("a", { capture: "9bad" })], ["V9:步骤「a」capture 名「9bad」不合规（^[a-zA-Z_][a-zA-Z0-9_.]*$）"]],
    ["V10 captured twice", [tool("a", { capture: "x" }), tool("b", { capture: "x" })], ["V10:步骤「b」变量「x」被重复捕获，先前值将被遮蔽"]],
    ["V12 call without target", [{ id: "c", name: "c", do: { call: "", with: {} } }], ["V12:步骤「c」call 目标 workflow_id 为空"]],
    ["V13 legacy step", [{ id: "old", name: "old", do: { click: { x: 1 } } }], ["V13:步骤「old」是旧格式（不兼容 V2），画布只读。请迁移为 V2 格式。"]],
    ["a clean workflow", [tool("a", { capture: "x" }), loop("L", [uses("u", "{{x}} {{item}} {{_index}}")])], []],
  ])("%s", (_name, steps, want) => {
    expect(codes(steps)).toEqual(want);
  });

  it("V14 counts breakpoint records of steps that are gone", () => {
    expect(codes([tool("a")], { steps: [], lastRunStepIds: ["a", "b", "c", "c"] })).toEqual([
      "V14:结构已变更：2 条历史断点记录引用的步骤已不存在，续跑将从变化处重新执行而非精确续点",
    ]);
    // The run's record of the workflow as a whole is no step that went away.
    expect(codes([tool("a")], { steps: [], lastRunStepIds: ["a", "wf"], workflowId: "wf" })).toEqual([]);
    // A first run records the steps inside containers by their paths, loop iterations and a called
    // workflow's steps included: none of them is gone.
    const nested = [seq("S", [tool("a")]), loop("L", [tool("b")]), { id: "C", name: "C", do: { call: "other" } }, tool("x/y")];
    const firstRun = ["S", "S/a", "L", "L#0/b", "L#1/b", "C", "C/other/inner", "x\\/y"];
    expect(codes(nested, { steps: [], lastRunStepIds: firstRun, workflowId: "wf" }).filter((c) => c.startsWith("V14"))).toEqual([]);
    expect(codes(nested, { steps: [], lastRunStepIds: [...firstRun, "S/gone", "L#0/gone"], workflowId: "wf" }).filter((c) => c.startsWith("V14"))).toEqual([
      "V14:结构已变更：2 条历史断点记录引用的步骤已不存在，续跑将从变化处重新执行而非精确续点",
    ]);
    expect(pathSteps("L#12/a\\#b\\\\c")).toEqual(["L", "a#b\\c"]);
  });

  it("declared inputs and unnamed steps", () => {
    expect(codes([uses("u", "{{inputs.city}} {{city}}")], { steps: [], inputs: [{ name: "city" }] })).toEqual([]);
    expect(codes([{ id: "", name: "", do: { sleep: 1 } }])).toEqual(["V1:步骤「(未命名)」缺少 id", "required:步骤「(未命名)」缺少名称，填写后才能保存"]);
  });

  it("merges native diagnostics by code and step, with dictionary texts where they exist", () => {
    const local = localChecks({ steps: [brk("b")] });
    const merged = mergeNative(
      local,
      [
        { code: "V3", step_id: "b", field_path: null, severity: "error", category: "structure", detail: "same finding" },
        { code: "tool_unknown", step_id: "b", field_path: null, severity: "warning", category: "missing", detail: "no such tool" },
        { code: "known", step_id: null, field_path: null, severity: "error", category: "variable", detail: "x" },
      ],
      (k) => k === "workflowEditor.diagnostic.known",
    );
    expect(merged.map((p) => [p.code, p.group, p.severity, p.text.key])).toEqual([
      ["V3", "structure", "error", "workflowCanvas.check.v3"],
      ["tool_unknown", "missing", "warning", "workflowEditor.diagnostic.generic"],
      ["known", "variables", "error", "workflowEditor.diagnostic.known"],
    ]);
    expect(problemText(merged[1]!, zh)).toBe("no such tool");
  });
});

describe("variable analysis", () => {
  const visible = (steps: RawStep[], id: string, inputs = [] as Parameters<typeof analyse>[1]) =>
    Object.fromEntries(visibleBefore(analyse(steps, inputs), id).map((v) => [v.name, `${v.source.kind}${v.maybeUnset ? "?" : ""}`]));

  it.each<[string, RawStep[], string, Record<string, string>]>([
    ["a capture is visible after its step", [tool("a", { capture: "x" }), tool("b")], "b", { x: "step" }],
    ["and not before it", [tool("a", { capture: "x" })], "a", {}],
    ["both branches capture: certain", [cond("I", [tool("t", { capture: "x" })], [tool("e", { capture: "x" })]), tool("after")], "after", { x: "step" }],
    ["one branch captures: may be unset", [cond("I", [tool("t", { capture: "x" })], [tool("e")]), tool("after")], "after", { x: "step?" }],
    ["inside a branch it is certain", [cond("I", [tool("t", { capture: "x" }), tool("t2")])], "t2", { x: "step" }],
    ["set before, reset in a branch: still certain", [tool("a", { capture: "x" }), cond("I", [tool("t", { capture: "x" })]), tool("after")], "after", { x: "step" }],
    ["loop item and index inside the body", [loop("L", [tool("b")], "row")], "b", { row: "loop_item", _index: "loop_index" }],
    ["loop default item name", [loop("L", [tool("b")])], "b", { item: "loop_item", _index: "loop_index" }],
    ["loop variables end with the loop; captures in it may be unset", [loop("L", [tool("b", { capture: "y" })]), tool("after")], "after", { y: "step?" }],
    ["a container's own capture after it", [seq("S", [tool("b")]), tool("after")], "after", {}],
    ["seq captures stay certain", [seq("S", [tool("b", { capture: "y" })]), tool("after")], "after", { y: "step" }],
    // Long runs of captures, inside and around containers, so the scopes are folded on the way.
    [
      "forty captures in a loop body may all be unset after it; those before stay certain",
      [...Array.from({ length: 20 }, (_, i) => tool(`p${i}`, { capture: `p${i}` })), loop("L", Array.from({ length: 40 }, (_, i) => tool(`b${i}`, { capture: i === 39 ? "p3" : `y${i}` }))), tool("after")],
      "after",
      { ...Object.fromEntries(Array.from({ length: 20 }, (_, i) => [`p${i}`, i === 3 ? "step?" : "step"])), ...Object.fromEntries(Array.from({ length: 39 }, (_, i) => [`y${i}`, "step?"])) },
    ],
    [
      "thirty captures in both branches stay certain after them",
      [cond("I", Array.from({ length: 30 }, (_, i) => tool(`t${i}`, { capture: `x${i}` })), Array.from({ length: 30 }, (_, i) => tool(`e${i}`, { capture: `x${29 - i}` }))), tool("after")],
      "after",
      Object.fromEntries(Array.from({ length: 30 }, (_, i) => [`x${i}`, "step"])),
    ],
  ])("%s", (_name, steps, id, want) => {
    expect(visible(steps, id)).toEqual(want);
  });

  it("inputs without a default and not required may be unset", () => {
    expect(visible([tool("a")], "a", [{ name: "req", required: true }, { name: "opt" }, { name: "dflt", default: 1 }])).toEqual({ req: "input", opt: "input?", dflt: "input" });
  });

  it("a rename changes expressions after the capture and only them, as one change", () => {
    const steps: RawStep[] = [
      tool("a", { capture: "city" }),
      uses("u", "weather in {{ city }} and {{city.name | upper}}, not city or {{cityx}}"),
      { id: "s", name: "s", do: { script: { runtime: "python", code: "print(city) # {{city}}" } } },
      { id: "i", name: "i", do: { if: { condition: { equals: [{ var: "city" }, "city"] }, then: [tool("t")], else: [] } } },
    ];
    const hits = previewRename(steps, "a", "city", "town");
    expect(hits.map((h) => [h.stepId, h.path, h.after, h.ambiguous])).toEqual([
      ["u", "do.with.text", "weather in {{ town }} and {{town.name | upper}}, not city or {{cityx}}", false],
      ["s", "do.script.code", "print(city) # {{town}}", false],
      ["i", "do.if.condition.equals[0].var", "town", false],
    ]);
    const renamed = applyRename(steps, "a", "city", "town", new Set(hits.filter((h) => h.stepId !== "s").map((h) => h.key)));
    expect(renamed[0]!.capture).toBe("town");
    expect((renamed[1]!.do as { with: { text: string } }).with.text).toContain("{{ town }}");
    expect((renamed[2]!.do as { script: { code: string } }).script.code).toBe("print(city) # {{city}}");
    expect((renamed[3]!.do as { if: { condition: unknown } }).if.condition).toEqual({ equals: [{ var: "town" }, "city"] });
    expect(steps[0]!.capture).toBe("city");
  });

  it("marks a reference ambiguous where another source of the name is visible", () => {
    const steps: RawStep[] = [tool("a", { capture: "x" }), tool("b", { capture: "x" }), uses("u", "{{x}}")];
    expect(previewRename(steps, "a", "x", "y").map((h) => [h.stepId, h.ambiguous])).toEqual([["u", true]]);
  });
});

describe("layout", () => {
  const steps = [tool("a"), loop("L", [tool("b"), tool("c")]), cond("I", [tool("e")], [tool("f"), tool("g")])];

  it("lays the top layer out left to right and sub-layers top to bottom, lanes side by side", () => {
    const top = layoutLayer(steps, "root", readLayout(null));
    expect(top.direction).toBe("LR");
    const xs = ["a", "L", "I"].map((id) => top.nodes.find((n) => n.id === id)!.x);
    expect(xs[0]! < xs[1]! && xs[1]! < xs[2]!).toBe(true);
    expect(top.nodes.find((n) => n.id === "L")).toMatchObject(NODE_SIZE.container);
    expect(top.nodes.find((n) => n.id === "a")).toMatchObject(NODE_SIZE.plain);
    expect(top.nodes.find((n) => n.id === "__entry:main")).toMatchObject(NODE_SIZE.anchor);
    const sub = layoutLayer(steps, "I", readLayout(null));
    expect(sub.direction).toBe("TB");
    expect(sub.lanes.map((l) => l.lane)).toEqual(["then", "else"]);
    const [then, otherwise] = sub.lanes;
    expect(otherwise!.x).toBe(then!.x + then!.w + 80);
    const f = sub.nodes.find((n) => n.id === "f")!;
    const g = sub.nodes.find((n) => n.id === "g")!;
    expect(g.y).toBeGreaterThan(f.y);
    expect(f.x).toBeGreaterThanOrEqual(otherwise!.x);
  });

  it("dragged positions override the computed ones; positions of gone nodes are pruned", () => {
    const stored = readLayout({ version: 1, layers: { root: { pos: { a: { x: 5, y: 7 }, gone: { x: 1, y: 1 }, bad: { x: "1" } } }, Z: { pos: { q: { x: 0, y: 0 } } } } });
    const top = layoutLayer(steps, "root", stored);
    expect(top.nodes.find((n) => n.id === "a")).toMatchObject({ x: 5, y: 7 });
    expect(pruneLayout(stored, steps)).toEqual({ version: 1, layers: { root: { pos: { a: { x: 5, y: 7 } } } } });
    expect(readLayout("junk")).toEqual({ version: 1, layers: {} });
  });

  // A lane is laid out in pieces end to end: the same corners and size as dagre gives the whole chain.
  it.each<[string, "LR" | "TB", number, boolean]>([
    ["an empty top lane", "LR", 0, false],
    ["a short top lane with the inputs anchor", "LR", 3, true],
    ["a long top lane of mixed boxes", "LR", 60, false],
    ["a long top lane with the inputs anchor", "LR", 45, true],
    ["a long sub-lane of mixed boxes", "TB", 70, false],
  ])("a lane laid out in pieces is placed as dagre places it whole: %s", (_name, direction, count, inputs) => {
    const nodes: Array<Omit<LaidNode, "x" | "y">> = [];
    if (inputs) nodes.push({ id: "__inputs", kind: "anchor", anchor: "inputs", lane: "main", index: -1, ...NODE_SIZE.anchor });
    nodes.push({ id: "__entry:main", kind: "anchor", anchor: "entry", lane: "main", index: -1, ...NODE_SIZE.anchor });
    for (let i = 0; i < count; i++) nodes.push({ id: `n${i}`, kind: "step", lane: "main", index: i, ...(i % 3 === 1 ? NODE_SIZE.container : NODE_SIZE.plain) });
    const pieced = placeLane(direction, nodes);
    const whole = dagreChain(direction, nodes);
    expect(pieced.width).toBeCloseTo(whole.width, 6);
    expect(pieced.height).toBeCloseTo(whole.height, 6);
    pieced.at.forEach((p, i) => {
      expect(p.x).toBeCloseTo(whole.at[i]!.x, 6);
      expect(p.y).toBeCloseTo(whole.at[i]!.y, 6);
    });
  });

  // The chain's order handed to dagre stands in for its crossing reduction: the corners and size are those
  // dagre finds by itself.
  it.each<[string, "LR" | "TB", Array<keyof typeof NODE_SIZE>]>([
    ["one box", "LR", ["anchor"]],
    ["a top lane of mixed boxes", "LR", ["anchor", "anchor", "plain", "container", "plain", "plain", "container"]],
    ["a sub-lane with its anchors", "TB", ["anchor", "anchor", "container", "plain", "container", "anchor"]],
    ["a long sub-lane", "TB", Array.from({ length: 30 }, (_, i) => (i % 4 === 0 ? "container" : "plain"))],
  ])("a chain is laid out as dagre lays it out with its own ordering: %s", (_name, direction, sizes) => {
    // Sizes of their own (a pixel more across), so the chain is laid out here and not read from the cache.
    const nodes = sizes.map((k, i): Omit<LaidNode, "x" | "y"> => ({ id: `c${i}`, kind: "step", lane: "main", index: i, w: NODE_SIZE[k].w + 1, h: NODE_SIZE[k].h + 1 }));
    const fast = dagreChain(direction, nodes);
    const g = chainGraph(direction, nodes);
    dagre.layout(g);
    expect(fast.width).toBeCloseTo(g.graph().width ?? NaN, 6);
    expect(fast.height).toBeCloseTo(g.graph().height ?? NaN, 6);
    nodes.forEach((n, i) => {
      expect(fast.at[i]!.x).toBeCloseTo(g.node(String(i)).x - n.w / 2, 6);
      expect(fast.at[i]!.y).toBeCloseTo(g.node(String(i)).y - n.h / 2, 6);
    });
  });

  it("the drop index follows the node centres", () => {
    const top = layoutLayer([tool("a"), tool("b"), tool("c")], "root", readLayout(null));
    const b = top.nodes.find((n) => n.id === "b")!;
    const c = top.nodes.find((n) => n.id === "c")!;
    expect(dropIndex(top, "main", "a", { x: c.x + c.w, y: c.y })).toBe(2);
    expect(dropIndex(top, "main", "c", { x: 0, y: 0 })).toBe(0);
    expect(dropIndex(top, "main", "", { x: b.x + b.w / 2 + 1, y: 0 })).toBe(2);
  });
});

describe("scoped edit", () => {
  const steps = [tool("a", { capture: "x" }), seq("S", [tool("b")]), tool("c")];

  it("the revision is canonical: sorted keys, undefined fields dropped", () => {
    expect(canonicalJson({ b: 1, a: { d: undefined, c: [2, { z: 1, y: 2 }] } })).toBe('{"a":{"c":[2,{"y":2,"z":1}]},"b":1}');
    expect(revisionOf([{ name: "n", id: "i" }], [])).toBe(revisionOf([{ id: "i", name: "n", extra: undefined }], []));
  });

  it("the revision and the input defaults keep integers past 2^53 with their digits", () => {
    const text = '{"a":[-9223372036854775808,1.5],"b":12345678901234567890}';
    expect(canonicalJson(parseLossless(text))).toBe(text);
    const big = parseLossless("12345678901234567890");
    for (const type of ["number", "json"]) {
      const input: InputDecl = { name: "id", type, default: big };
      expect(inputProblem([input], 0)).toBeNull();
      expect(defaultText(input)).toBe("12345678901234567890");
      expect(retype(input, type).default).toBe(big);
      // The run dialog starts from the same digits.
      expect(defaultValue({ name: "id", type: type as "number", default: big } as Parameters<typeof defaultValue>[0])).toBe("12345678901234567890");
    }
    expect(stringifyLossless(withDefaultText({ name: "j", type: "json" }, '{"id":98765432109876543210}')!.default)).toBe('{"id":98765432109876543210}');
  });

  it("builds the request with the variables visible before each selected step", () => {
    const built = buildScopedRequest(steps, [{ name: "city", type: "string", required: true }], ["c"], "do it", "r1");
    expect(built.ok && built.request.variables).toEqual([{ step_id: "c", variables: [{ name: "city", source: "input", maybe_unset: false }, { name: "x", source: "step:a", maybe_unset: false }] }]);
    expect(built.ok && built.request.inputs).toEqual([{ name: "city", type: "string", required: true, sensitive: false }]);
    for (const bad of [[], ["c", "c"], ["nope"]]) expect(buildScopedRequest(steps, [], bad, "x", "r")).toEqual({ ok: false, reason: "invalid_selection" });
  });

  const request = { selected_ids: ["a", "S"] };
  const base = revisionOf(steps, []);
  it.each<[string, unknown, string]>([
    ["an older revision", { base_revision: revisionOf([tool("old")], []), updates: [] }, "stale_revision"],
    ["a step outside the selection", { base_revision: base, updates: [{ step_id: "c", step: tool("c") }] }, "outside_scope"],
    ["the same step twice", { base_revision: base, updates: [{ step_id: "a", step: tool("a") }, { step_id: "a", step: tool("a") }] }, "outside_scope"],
    ["a changed id", { base_revision: base, updates: [{ step_id: "a", step: tool("a2") }] }, "outside_scope"],
    ["a name that is no text", { base_revision: base, updates: [{ step_id: "a", step: { ...tool("a"), name: 3 } }] }, "invalid_proposal"],
    ["a kind change of a step with children", { base_revision: base, updates: [{ step_id: "S", step: tool("S") }] }, "invalid_proposal"],
    ["a value JSON cannot hold", { base_revision: base, updates: [{ step_id: "a", step: { ...tool("a"), timeout_secs: Infinity } }] }, "invalid_proposal"],
  ])("refuses %s", (_name, proposal, reason) => {
    expect(checkProposal(proposal as never, request, { steps, inputs: [] })).toEqual({ ok: false, reason });
  });

  it("refuses nesting deeper than 64 levels", () => {
    let deep: unknown = "x";
    for (let i = 0; i < 70; i++) deep = { n: deep };
    const proposal = { base_revision: base, updates: [{ step_id: "a", step: { ...tool("a"), description: deep } }] };
    expect(checkProposal(proposal as never, request, { steps, inputs: [] })).toEqual({ ok: false, reason: "invalid_proposal" });
  });

  it("applies a valid proposal keeping a container's children, and previews it field by field", () => {
    const proposal = { base_revision: base, updates: [{ step_id: "S", step: { id: "S", name: "renamed", do: { seq: [] } } }, { step_id: "a", step: { ...steps[0]!, name: "A!" } }] };
    expect(checkProposal(proposal, request, { steps, inputs: [] })).toEqual({ ok: true });
    const next = applyProposal(steps, proposal);
    expect(ids(next)).toEqual(["a", "S", "b", "c"]);
    expect(findStep(next, "S")!.step.name).toBe("renamed");
    expect(fieldDiff(steps[0]!, proposal.updates[1]!.step)).toEqual([{ path: "name", before: '"a"', after: '"A!"' }]);
  });
});

describe("live status", () => {
  const ev = (event: string, fields: Record<string, unknown> = {}) => ({ event, ...fields });

  it("follows a run of this workflow and ignores others", () => {
    let s = applyEvents(emptyLive(), [ev("run_started", { run_id: "r", workflow_id: "other" }), ev("step_run_started", { step_id: "a" })], "wf");
    expect(s.running).toBe(false);
    expect(s.statuses).toEqual({});
    s = applyEvents(
      s,
      [
        ev("run_started", { run_id: "r", workflow_id: "wf" }),
        ev("step_run_started", { step_id: "a", step_name: "A" }),
        ev("step_run_output", { step_id: "a", text: "1\n2" }),
        ev("step_run_output", { step_id: "a", text: "3\n4" }),
        ev("step_run_retry", { step_id: "a", attempt: 2 }),
        ev("step_run_completed", { step_id: "a", step_name: "A", status: { Error: "boom" } }),
        ev("step_run_paused", { step_id: "b", step_name: "B", reason: "debug_after_step" }),
        ev("step_run_completed", { step_id: "c", step_name: "C", status: "Skipped" }),
        ev("run_completed", { run_id: "r", status: "Paused" }),
      ],
      "wf",
    );
    expect(s.statuses).toEqual({ a: { state: "error", message: "boom" }, c: { state: "skipped" } });
    expect(s.outputs.a).toEqual(["2", "3", "4"]);
    expect(s.running).toBe(false);
    expect(s.lastEnd).toBe("Paused");
    expect(s.log.map((l) => zh(l.text.key, ...(l.text.args ?? [])))).toEqual([
      "工作流开始运行",
      "开始 · A",
      "第 2 次重试",
      "失败 · A · boom",
      "暂停 · 选中节点已执行完毕",
      "跳过 · C",
      "运行结束 · Paused",
    ]);
    expect(s.log.at(-1)!.level).toBe("warning");
  });

  it("keeps at most 500 timeline entries", () => {
    const events = [ev("run_started", { workflow_id: "wf" }), ...Array.from({ length: 600 }, (_, i) => ev("step_run_started", { step_id: `s${i}` }))];
    expect(applyEvents(emptyLive(), events, "wf").timeline).toHaveLength(500);
  });
});

describe("intent form", () => {
  const stage = (name: string, ...intents: string[]): IntentStage => ({ id: `s-${name}-${intents.length}`, name, steps: intents.map((x, i) => ({ id: `${name}-${i}`, intent: x })) });

  it.each<[string, IntentStage[], string | null]>([
    ["nothing filled", [stage("", "")], "workflowCanvas.intent.empty"],
    ["a name without sub-steps", [stage("A", " ")], "workflowCanvas.intent.empty"],
    ["sub-steps without a name", [stage("A", "x"), stage(" ", "y")], "workflowCanvas.intent.nameMissing"],
    ["one named stage", [stage("A", "x"), stage("", "")], null],
  ])("%s", (_name, stages, problem) => {
    expect(submitProblem(stages)).toBe(problem);
  });

  it("builds the instruction from the named stages, trimmed", () => {
    const stages = sentStages([stage(" 登录 ", " 打开页面 ", "", "输入密码"), stage("空", " "), stage("导出", "下载报表")]);
    expect(buildInstruction("", "wf-1", stages)).toBe(
      [
        "[意图表单→工作流] 请把以下意图整理为可执行 V2 工作流「未命名工作流」（id=wf-1）：",
        "",
        "阶段1「登录」",
        "- 打开页面",
        "- 输入密码",
        "",
        "阶段2「导出」",
        "- 下载报表",
        "",
        "要求：意图解析、步骤前置与重置、循环合并、异常分支、缺失参数补偿；",
        "若某步涉及界面操作细节不确定，请先在实际界面探索跑通再固化；",
        "完成后覆写 plugin/workflows/wf-1/workflow.json（保留 id=wf-1）并跑通验证。",
      ].join("\n"),
    );
    expect(buildInstruction("W", "x", [stage("", "a", "b")]).split("\n").slice(2, 4)).toEqual(["1. a", "2. b"]);
  });

  it("stores the draft under the plugin folder and workflow and refuses other shapes", () => {
    expect(draftKey("/p/plugin", "wf")).toBe('velkor.workflow.intent.v1:["/p/plugin","wf"]');
    const stages = [stage("A", "x")];
    expect(readDraft(writeDraft(stages))).toEqual({ ok: true, stages });
    expect(readDraft(null)).toEqual({ ok: true, stages: [] });
    for (const bad of ["not json", "[]", '{"version":2,"stages":[]}']) expect(readDraft(bad)).toEqual({ ok: false, error: "Unsupported draft format" });
    for (const bad of [
      { version: 1, stages: [{ id: "a", name: "A", steps: [{ id: "a", intent: "x" }] }] },
      { version: 1, stages: [{ id: "a", name: 3, steps: [] }] },
      { version: 1, stages: [{ id: "a", name: "A", steps: [{ id: "b", intent: null }] }] },
    ])
      expect(readDraft(JSON.stringify(bad))).toEqual({ ok: false, error: "Invalid draft data" });
  });
});

describe("workflow inputs", () => {
  it.each<[string, InputDecl[], string | null]>([
    ["a valid declaration", [{ name: "city", type: "string" }], null],
    ["a name that is no identifier", [{ name: "9city" }], "名称必须匹配 [A-Za-z_][A-Za-z0-9_]*"],
    ["a reserved name", [{ name: "params" }], "该名称由运行时保留"],
    ["a name used twice", [{ name: "a" }, { name: "a" }], "名称重复"],
    ["a number default that is no number", [{ name: "n", type: "number", default: Number.NaN }], "默认值必须是数字"],
    ["a json default that is a string", [{ name: "j", type: "json", default: "{oops" }], null],
  ])("%s", (_name, inputs, want) => {
    const problem = inputProblem(inputs, 0);
    expect(problem === null ? null : zh(problem)).toBe(want);
  });

  it("a type change drops a default that no longer fits; an undeclared reference can be declared once", () => {
    expect(retype({ name: "n", type: "string", default: "x" }, "number")).toEqual({ name: "n", type: "number" });
    expect(retype({ name: "n", type: "number", default: 3 }, "json")).toEqual({ name: "n", type: "json", default: 3 });
    // The levels belong to an enum input only: the save refuses them on any other type.
    expect(retype({ name: "e", type: "enum", options: ["low", "high"], default: "low" }, "string")).toEqual({ name: "e", type: "string", default: "low" });
    const once = declareInput([], "city");
    expect(once).toEqual([{ name: "city", type: "string", required: false, sensitive: false }]);
    expect(declareInput(once, "city")).toBe(once);
  });
});

describe("anchors", () => {
  const steps: RawStep[] = [
    tool("a", { capture: "city" }),
    loop("L", [uses("b", "{{item}} {{city}} {{inputs.key}}"), cond("I", [uses("c", "{{city}} {{_index}} {{own}}")], [tool("e")]), tool("own", { capture: "own" })], "item"),
  ];
  const anchorsOf = (layer: string, outside: Array<{ name: string; consumers: string[] }> = []) =>
    layoutLayer(steps, layer, readLayout(null), { outside }).nodes.filter((n) => n.kind === "anchor").map((n) => `${n.lane}:${n.anchor}`);

  it.each<[string, string, string[]]>([
    ["the top layer has its entry only", "root", ["main:entry"]],
    ["a loop's body: entry, what decides it, where it goes", "L", ["do:entry", "do:condition", "do:destination"]],
    ["each branch of a condition", "I", ["then:entry", "then:condition", "then:destination", "else:entry", "else:condition", "else:destination"]],
  ])("%s", (_name, layer, want) => {
    expect(anchorsOf(layer)).toEqual(want);
  });

  it("the anchors are on the lane's chain: entry, condition, the steps, destination", () => {
    const laid = layoutLayer(steps, "I", readLayout(null));
    expect(laid.edges.filter((e) => e.id.includes("then") || e.target === "c").map((e) => `${e.source}>${e.target}`)).toEqual([
      "__entry:then>__condition:then",
      "__condition:then>c",
      "c>__destination:then",
    ]);
  });

  it.each<[string, string, Array<{ name: string; consumers: string[] }>]>([
    // b uses the top step's capture; the loop's own item and inputs are no outside sources.
    ["a loop body takes the capture before the loop", "L", [{ name: "city", consumers: ["b", "I"] }]],
    // c uses the outer capture and the enclosing loop's index; `own` is captured later inside the loop.
    ["a branch takes the outer capture and the enclosing loop's index", "I", [{ name: "city", consumers: ["c"] }, { name: "_index", consumers: ["c"] }]],
    ["the top layer has none", "root", []],
  ])("outer sources: %s", (_name, layer, want) => {
    expect(outsideSources(steps, analyse(steps, [{ name: "key", required: true }]), layer)).toEqual(want);
  });

  it("the outer-source anchor stands first in a sub-layer and links to the steps using them", () => {
    const laid = layoutLayer(steps, "L", readLayout(null), { outside: [{ name: "city", consumers: ["b", "I"] }] });
    expect(laid.nodes[0]).toMatchObject({ id: "__outside", anchor: "outside" });
    expect(laid.edges.filter((e) => e.outside).map((e) => e.target)).toEqual(["b", "I"]);
    expect(pruneLayout(readLayout({ version: 1, layers: { L: { pos: { __outside: { x: 1, y: 2 }, "__condition:do": { x: 3, y: 4 } } } } }), steps).layers.L!.pos).toEqual({
      __outside: { x: 1, y: 2 },
      "__condition:do": { x: 3, y: 4 },
    });
  });

  it.each<[string, RawStep, string]>([
    ["a comparison of a variable and a literal", { id: "i", do: { if: { condition: { equals: [{ var: "x" }, "ok"] }, then: [], else: [] } } }, "equals {{x}}, ok"],
    ["always", cond("i", []), "always"],
    // A loop runs one form, a list before a count before a stop condition; the others' members are not read.
    ["a loop over items with a stop condition", { id: "l", do: { loop: { for_each: { items: { var: "rows" }, as: "r" }, until: { not_empty: { var: "done" } }, do: [] } } }, "for_each {{rows}}"],
    ["a new loop given a list", { id: "l", do: { loop: { repeat: 1, max: 100, do: [], for_each: { items: { var: "rows" }, as: "item" } } } }, "for_each {{rows}}"],
    ["a counted loop", loop("l", []), "repeat 2"],
    ["a counted loop with a stop condition", { id: "l", do: { loop: { repeat: 3, until: { always: true }, do: [] } } }, "repeat 3"],
    ["a loop until a condition", { id: "l", do: { loop: { until: { not_empty: { var: "done" } }, max: 5, do: [] } } }, "until not_empty {{done}}"],
  ])("the condition anchor reads: %s", (_name, step, want) => {
    expect(conditionSummary(step)).toBe(want);
  });
});

describe("variable candidates", () => {
  const visible = visibleBefore(analyse([tool("a", { capture: "city" }), tool("b")], [{ name: "key", required: true }]), "b");

  it.each<[string, string, string[], string | null]>([
    ["nothing typed: every visible variable, nothing to create", "", ["inputs.key", "city"], null],
    ["a part of a name filters them and offers the new name", "ci", ["city"], "ci"],
    ["an existing name is no new variable", "city", ["city"], null],
    ["an input is written with its prefix", "inputs.key", ["inputs.key"], null],
    ["an undeclared input can be named", "inputs.other", [], "inputs.other"],
    ["a name that is no variable name is not offered", "1x", [], null],
  ])("%s", (_name, typed, existing, create) => {
    const got = varChoices(visible, typed);
    expect(got.existing.map((v) => (v.source.kind === "input" ? `inputs.${v.name}` : v.name))).toEqual(existing);
    expect(got.create).toBe(create);
  });
});

describe("replay and debug test values", () => {
  // A record as wf_schedule_history_get answers it, and the statuses the canvas shows for it by node.
  const replayed = (status: unknown, steps: Array<Record<string, unknown>>, step_names: Record<string, string>) =>
    replayState({ run_id: "r", status, steps, step_names })!;
  const states = (shown: ReturnType<typeof replayed>) => Object.fromEntries(Object.entries(shown.statuses).map(([k, v]) => [k, v.state]));
  const lines = (shown: ReturnType<typeof replayed>) => shown.log.map((l) => zh(l.text.key, ...(l.text.args ?? [])));

  it("a scheduled run's record shows as its events would have left the canvas", () => {
    const shown = replayed(
      "Cancelled",
      [
        { step_id: "a", status: "Success", output_summary: "one\ntwo\nthree\nfour" },
        { step_id: "b", status: "Skipped" },
        { step_id: "c", status: { Error: "bad" } },
        { step_id: "d", status: "Running" },
      ],
      { a: "A" },
    );
    expect(shown.running).toBe(false);
    expect(states(shown)).toEqual({ a: "completed", b: "skipped", c: "error", d: "running" });
    expect(shown.outputs.a).toEqual(["two", "three", "four"]);
    expect(shown.lastEnd).toBe("Cancelled");
    expect(lines(shown)).toContain("完成 · A");
    expect(replayState(null)).toBeNull();
    expect(replayState({ run_id: "r" })).toBeNull();
  });

  it("a record's steps inside containers, loops and calls show on their own nodes", () => {
    // The records name each execution by its path: "/" between steps, "#n" for a loop's pass, a backslash escaping.
    const paths: Array<[string, unknown]> = [
      ["group/inner", "Success"], ["group", "Success"], ["each#0/body", { Error: "first" }], ["each#1/body", "Success"],
      ["sub/subcall-helper/h", "Skipped"], ["a\\/b/c\\#d", "Success"],
    ];
    const steps = paths.map(([step_id, status]) => ({ step_id, status, ...(step_id === "group/inner" ? { output_summary: "in" } : {}) }));
    const shown = replayed("Success", steps, { inner: "内", body: "体" });
    expect(states(shown)).toEqual({ inner: "completed", group: "completed", body: "completed", h: "skipped", "c#d": "completed" });
    expect(shown.outputs.inner).toEqual(["in"]);
    expect(lines(shown)).toContain("完成 · 内");
    expect(lines(shown).filter((l) => l.includes(" · 体"))).toHaveLength(4);
  });

  const run = (id: string, invocations: TraceRun["invocations"]): TraceRun => ({ run_id: id, status: "success", revision: `rev-${id}`, invocations });

  it("past invocations: the runs that executed the step, each with its last invocation", () => {
    const runs = [run("new", [{ id: 1, step_id: "x", status: "success" }]), run("mid", [{ id: 2, step_id: "a", status: "success" }, { id: 7, step_id: "a", status: "error" }])];
    expect(pastInvocations(runs, "a").map((p) => [p.run.run_id, p.invocationId])).toEqual([["mid", 7]]);
  });

  it.each<[string, unknown, "before" | "after", string | null]>([
    ["the variables before", { variables_before: { x: 1 }, variables_after: { x: 2 } }, "before", '{\n  "x": 1\n}'],
    ["the variables after", { variables_before: { x: 1 }, variables_after: { x: 2 } }, "after", '{\n  "x": 2\n}'],
    ["a trace without them", { output: "o" }, "after", null],
    ["no trace", null, "before", null],
  ])("test values from a trace: %s", (_name, trace, phase, want) => {
    expect(historyValues(trace, phase)).toBe(want);
  });

  it("the request's source: manual, or the invocation the values came from and whether they were changed", () => {
    const taken = { run: run("r", []), invocationId: 3, phase: "before" as const, text: "{}" };
    expect(debugSource(null, "{}")).toEqual({ kind: "manual" });
    expect(debugSource(taken, "{}")).toEqual({ kind: "history", run_id: "r", invocation_id: 3, revision: "rev-r", phase: "before", modified: false });
    expect(debugSource(taken, '{"x":1}')).toMatchObject({ modified: true });
  });
});

describe("work the page keeps or puts off", () => {
  const legacy = (id: string): RawStep => ({ id, name: id, do: { shell: "ls" } });
  it.each<[string, RawStep[], boolean]>([
    ["current steps only", [tool("a"), loop("L", [tool("b")]), cond("I", [tool("c")], [brk("d")])], false],
    ["a legacy step on top", [tool("a"), legacy("x")], true],
    ["a legacy step deep in a branch", [loop("L", [seq("S", [cond("I", [], [legacy("x")])])])], true],
    ["a step without an action", [{ id: "bare", name: "bare" }], true],
    ["two kinds in one action", [{ id: "both", do: { tool: "t", sleep: 1 } }], true],
    ["no steps", [], false],
  ])("the steps say read-only exactly when their checks would: %s", (_, steps, expected) => {
    expect(hasLegacyStep(steps)).toBe(expected);
    expect(isReadOnly(localChecks({ steps }))).toBe(expected);
  });

  it("a problem keeps its row key while problems before it come and go, and equal problems get keys of their own", () => {
    const [first, second] = localChecks({ steps: [uses("p", "{{nowhere}}"), uses("q", "{{elsewhere}}")] });
    const added: Problem = { ...first!, stepId: "n", stepLabel: "n" };
    const before = problemKeys([first!, second!]);
    const after = problemKeys([added, { ...first! }, { ...second! }]);
    expect(after.slice(1)).toEqual(before);
    expect(new Set(after).size).toBe(3);
    const twice = problemKeys([first!, { ...first! }]);
    expect(twice[0]).not.toBe(twice[1]);
    // Anything the row shows changes its key.
    for (const changed of [{ ...first!, text: { ...first!.text, args: ["other"] } }, { ...first!, severity: "error" as const }, { ...first!, native: true }, { ...first!, field: "capture" }]) {
      expect(problemKeys([changed])[0]).not.toBe(problemKeys([first!])[0]);
    }
  });

  it("a step node is drawn again for new data or selection, not for a new place", () => {
    const laid: LaidNode = { id: "a", kind: "step", lane: "main", index: 0, step: tool("a"), x: 0, y: 0, ...NODE_SIZE.plain };
    const data = { laid, label: "a", kindLabel: "tool" };
    const props = { id: "a", type: "step", data, selected: false, positionAbsoluteX: 10, positionAbsoluteY: 20, zIndex: 0, dragging: false };
    const moved = { ...props, positionAbsoluteX: 300, positionAbsoluteY: 40, zIndex: 1 };
    expect(drawsAlike(props, moved)).toBe(true);
    expect(drawsAlike(props, { ...props, data: { ...data } })).toBe(false);
    expect(drawsAlike(props, { ...props, selected: true })).toBe(false);
  });

  it("the problem marks tell their readers of new marks, and only of new ones", () => {
    const store = markStore();
    const seen: Array<string | undefined> = [];
    const stop = store.subscribe(() => seen.push(store.get("a")));
    const marks = new Map([["a", "warning" as const]]);
    store.set(marks);
    store.set(marks);
    store.set(new Map([["a", "error" as const]]));
    stop();
    store.set(new Map());
    expect(seen).toEqual(["warning", "error"]);
    expect(store.get("a")).toBeUndefined();
  });

  it.each<[string, [number, number, number, number], Position, Position]>([
    ["along a chain, left to right", [224, 52, 296, 52], Position.Right, Position.Left],
    ["to a step lower and behind", [980.5, 44, 120.25, 388], Position.Right, Position.Left],
    ["down a lane", [110, 88, 110, 248], Position.Bottom, Position.Top],
    ["to a step dragged up and aside", [-40, 300, 500, -12.5], Position.Bottom, Position.Top],
    ["from the outer sources across", [75, 40, 1210, 612], Position.Right, Position.Left],
  ])("a sequence edge moved into place draws xyflow's smooth-step edge: %s", (_, [sx, sy, tx, ty], from, to) => {
    const numbers = (d: string) => (d.match(/-?\d+(\.\d+)?(e-?\d+)?/g) ?? []).map(Number);
    const drawn = numbers(edgeShape(tx - sx, ty - sy, from, to)).map((v, i) => v + (i % 2 === 0 ? sx : sy));
    const theirs = numbers(getSmoothStepPath({ sourceX: sx, sourceY: sy, sourcePosition: from, targetX: tx, targetY: ty, targetPosition: to })[0]);
    expect(drawn).toHaveLength(theirs.length);
    drawn.forEach((v, i) => expect(v).toBeCloseTo(theirs[i]!, 9));
    // The same shape anywhere: an edit that moves both ends alike leaves the path as it was.
    expect(edgeShape(tx - sx, ty - sy, from, to)).toBe(edgeShape(tx + 272 - (sx + 272), ty - sy, from, to));
  });

  it("the graph measures again only a box it was not given or whose size is not the one given", () => {
    const given = (w: number, h: number): KnownBox => {
      const handles = handlesOf({ w, h });
      return { measured: { width: w, height: h }, internals: { handleBounds: { source: [handles[1]], target: [handles[0]] }, userNode: { handles } } };
    };
    const known = new Map<string, KnownBox>([
      ["same", given(200, 64)],
      ["grown", given(200, 64)],
      ["unsized", { measured: {}, internals: { userNode: {} } }],
      ["no handles", { measured: { width: 200, height: 64 }, internals: { handleBounds: { source: [], target: [] }, userNode: {} } }],
      ["handles unknown", { measured: { width: 200, height: 64 }, internals: { userNode: { handles: handlesOf({ w: 200, h: 64 }) } } }],
    ]);
    const box = (offsetWidth: number, offsetHeight: number) => ({ nodeElement: { offsetWidth, offsetHeight } });
    const updates = new Map([
      ["same", box(200, 64)],
      ["grown", box(200, 80)],
      ["unsized", box(200, 64)],
      ["no handles", box(200, 64)],
      ["handles unknown", box(200, 64)],
      ["gone", box(200, 64)],
    ]);
    const left = needMeasuring(updates, (id) => known.get(id));
    expect([...left.keys()]).toEqual(["grown", "unsized", "no handles", "handles unknown", "gone"]);
    expect(left.get("grown")).toBe(updates.get("grown"));
    expect(needMeasuring(new Map([["same", box(200, 64)]]), (id) => known.get(id)).size).toBe(0);
  });

  it("a list of the same items keeps its identity, any other list is taken as new", () => {
    const a = { id: "a" };
    const b = { id: "b" };
    const prev = [a, b];
    expect(sameOrNext(prev, [a, b])).toBe(prev);
    for (const next of [[a], [a, b, a], [b, a], [a, { id: "b" }]]) expect(sameOrNext(prev, next)).toBe(next);
    const first = [a];
    expect(sameOrNext(null, first)).toBe(first);
  });
});

describe("the trace list's times", () => {
  it.each([
    // The record's nanoseconds and zone become the local time as the page writes times.
    ["2026-12-29T05:10:38.242608947Z", new Date(Date.UTC(2026, 11, 29, 5, 10, 38)).toLocaleString("zh-CN", { hour12: false })],
    ["not a time", "not a time"],
    [undefined, ""],
  ])("%s reads %s", (at, shown) => {
    expect(shownTime(at)).toBe(shown);
  });
});
