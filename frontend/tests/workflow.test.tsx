import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";

import { LosslessNumber } from "lossless-json";
import { translate } from "../src/lib/i18n";
import {
  applyPreset,
  checkField,
  cronOf,
  entriesOf,
  filterEntries,
  formOf,
  inputsOf,
  intervalError,
  loopSummary,
  parsePresets,
  presetOf,
  runPayload,
  toEntry,
  type InputDecl,
  type ScheduleForm,
} from "../src/pages/workflow/model";
import { EMPTY_RUN, finished, progressOf, reduceRunEvent, type RunPanelState } from "../src/pages/workflow/runPanel";
import { ChatAgentSettings, inlineConfigOf } from "../src/pages/workflow/ChatAgentSettings";
import { RunDialog } from "../src/pages/workflow/RunDialog";
import { ScheduleDialog } from "../src/pages/workflow/ScheduleDialog";
import type { Invoke } from "../src/bridge";
import nestedRun from "./fixtures/workflow-events/nested_run.json";
import rootedRun from "./fixtures/workflow-events/rooted_run.json";
import pausedRun from "./fixtures/workflow-events/paused_run.json";
import stoppedWhilePausedRun from "./fixtures/workflow-events/stopped_while_paused_run.json";
import timedOutRun from "./fixtures/workflow-events/timed_out_run.json";

afterEach(() => cleanup());

const zh = (key: string, ...args: Array<string | number>) => translate("zh", key, ...args);

const form = (change: Partial<ScheduleForm>): ScheduleForm => ({ ...formOf({}), ...change });

describe("the schedule form", () => {
  it.each([
    ["*/15 * * * *", { mode: "minutes", interval: 15 }],
    ["*/7 * * * *", { mode: "custom", custom: "*/7 * * * *" }],
    ["5 * * * *", { mode: "hourly", minute: 5 }],
    ["0 9 * * *", { mode: "daily", hour: 9, minute: 0 }],
    ["30 18 * * 1-5", { mode: "weekdays", hour: 18, minute: 30 }],
    ["0 8 * * 1", { mode: "weekly", weekday: 1 }],
    ["0 8 * * 0", { mode: "weekly", weekday: 0 }],
    ["0 8 * * 7", { mode: "weekly", weekday: 0 }],
    ["30 8 15 * *", { mode: "monthly", monthDay: 15, hour: 8, minute: 30 }],
    ["0 9 29 * *", { mode: "custom" }],
    ["0 9 * 1 *", { mode: "custom" }],
    ["61 9 * * *", { mode: "custom" }],
    ["0 9 * *", { mode: "custom" }],
  ])("opens %j as %j", (cron, expected) => {
    expect(formOf({ cron })).toMatchObject(expected);
  });

  it("takes interval_minutes over the cron", () => {
    expect(formOf({ cron: "0 9 * * *", interval_minutes: 45 })).toMatchObject({ mode: "minutes", interval: 45 });
  });

  it.each([
    [{ mode: "minutes", interval: 10 }, "*/10 * * * *"],
    [{ mode: "minutes", interval: 90 }, "*/60 * * * *"],
    [{ mode: "hourly", minute: 75 }, "59 * * * *"],
    [{ mode: "daily", hour: 25, minute: -3 }, "0 23 * * *"],
    [{ mode: "weekdays", hour: 7, minute: 5 }, "5 7 * * 1-5"],
    [{ mode: "weekly", hour: 8, minute: 0, weekday: 0 }, "0 8 * * 0"],
    [{ mode: "weekly", hour: 8, minute: 0, weekday: 9 }, "0 8 * * 6"],
    [{ mode: "monthly", hour: 8, minute: 30, monthDay: 31 }, "30 8 28 * *"],
    [{ mode: "custom", custom: "  1 2 3 4 5 " }, "1 2 3 4 5"],
  ] as Array<[Partial<ScheduleForm>, string]>)("writes %j as %j", (change, cron) => {
    expect(cronOf(form(change))).toBe(cron);
  });

  it.each(["*/15 * * * *", "5 * * * *", "0 9 * * *", "30 18 * * 1-5", "0 8 * * 3", "0 8 * * 0", "30 8 15 * *", "*/7 * * * *"])(
    "reads and writes %j back unchanged",
    (cron) => {
      expect(cronOf(formOf({ cron }))).toBe(cron);
    },
  );

  it("the day the form shows is the day the cron fires: Sunday reads 0 and 7, Monday 1", () => {
    expect(zh(`schedule.day.${formOf({ cron: "0 8 * * 7" }).weekday}`)).toBe("星期日");
    expect(zh(`schedule.day.${formOf({ cron: "0 8 * * 1" }).weekday}`)).toBe("星期一");
    expect(cronOf(form({ mode: "weekly", weekday: 1 }))).toMatch(/ 1$/);
  });

  it.each([
    [0, true],
    [1500, true],
    [2.5, true],
    [1, false],
    [1440, false],
  ])("interval %d in minutes mode: refused %s", (interval, refused) => {
    expect(intervalError(zh, form({ mode: "minutes", interval })) !== null).toBe(refused);
  });
});

const decl = (d: Partial<InputDecl> & { name: string }): InputDecl => ({
  type: "string",
  required: false,
  sensitive: false,
  default: null,
  options: [],
  description: "",
  ...d,
});

describe("the run dialog's inputs", () => {
  it.each([
    [decl({ name: "n", type: "number", required: true }), "", { ok: false, error: "必填输入，未填写" }],
    [decl({ name: "n", type: "number" }), "", { ok: true, set: false }],
    [decl({ name: "n", type: "number" }), "1.5", { ok: true, set: true, value: 1.5 }],
    [decl({ name: "n", type: "number" }), "abc", { ok: false, error: "请输入有效数字" }],
    // Integers past 2^53 keep the digits typed; the safe ones and the others stay plain numbers.
    [decl({ name: "n", type: "number" }), " +0012345678901234567890 ", { ok: true, set: true, value: new LosslessNumber("12345678901234567890") }],
    [decl({ name: "n", type: "number" }), "-9007199254740993", { ok: true, set: true, value: new LosslessNumber("-9007199254740993") }],
    [decl({ name: "n", type: "number" }), "9007199254740991", { ok: true, set: true, value: 9007199254740991 }],
    [decl({ name: "n", type: "number" }), "1e21", { ok: true, set: true, value: 1e21 }],
    [decl({ name: "n", type: "number" }), "1e400", { ok: false, error: "请输入有效数字" }],
    [decl({ name: "j", type: "json" }), '[12345678901234567890, 1.5]', { ok: true, set: true, value: [new LosslessNumber("12345678901234567890"), 1.5] }],
    [decl({ name: "j", type: "json" }), '{"a":1}', { ok: true, set: true, value: { a: 1 } }],
    [decl({ name: "j", type: "json" }), "{a", { ok: false, error: "JSON 格式无效" }],
    [decl({ name: "e", type: "enum", options: ["x", "y"] }), "z", { ok: false, error: "值不在档位列表 [x, y]" }],
    [decl({ name: "b", type: "boolean", required: true }), false, { ok: true, set: true, value: false }],
    [decl({ name: "s" }), "text", { ok: true, set: true, value: "text" }],
  ])("checks %j with %j", (d, value, expected) => {
    expect(checkField(zh, d, value)).toEqual(expected);
  });

  it.each<[string, unknown]>([
    ["an object", { hosts: ["a", "b"] }],
    ["a string", "plain"],
    ["a string that reads as JSON", '{"a":1}'],
    ["a number", 7],
    ["false", false],
  ])("sends a json input's default that is %s as the value it is", (_what, value) => {
    const decls = [decl({ name: "j", type: "json", default: value })];
    expect(runPayload(zh, decls, {})).toEqual({ j: value });
  });

  it("sends only the inputs that are set", () => {
    const decls = [decl({ name: "a" }), decl({ name: "b", type: "number" }), decl({ name: "c", type: "boolean" })];
    expect(runPayload(zh, decls, { a: "", b: "2", c: true })).toEqual({ b: 2, c: true });
    expect(runPayload(zh, decls, { a: "", b: "x", c: true })).toBeNull();
  });

  it("reads declarations, keeping unknown types as text", () => {
    expect(inputsOf([{ name: "a", type: "weird" }, { type: "string" }, "x"]).map((d) => [d.name, d.type])).toEqual([["a", "string"]]);
  });

  it("keeps presets without sensitive values and applies only values whose type matches", () => {
    const decls = [decl({ name: "city" }), decl({ name: "token", sensitive: true }), decl({ name: "dry", type: "boolean" }), decl({ name: "n", type: "number", default: 3 })];
    const preset = presetOf("p", decls, { city: "Oslo", token: "secret", dry: true, n: "4" });
    expect(JSON.stringify(preset)).not.toContain("secret");
    const stored = parsePresets(
      JSON.stringify([
        preset,
        { name: "p", fields: { city: { type: "string", value: "dup" } } },
        { name: " ", fields: { city: { type: "string", value: "blank" } } },
        { name: "empty", fields: {} },
        { name: "mismatch", fields: { city: { type: "number", value: "1" }, dry: { type: "boolean", value: "yes" } } },
      ]),
    );
    expect(stored.map((p) => p.name)).toEqual(["p", "mismatch"]);
    expect(applyPreset(decls, stored[0]!)).toEqual({ city: "Oslo", token: "", dry: true, n: "4" });
    expect(applyPreset(decls, stored[1]!)).toEqual({ city: "", token: "", dry: false, n: "3" });
  });

  it("counts the steps the run panel will show, those inside containers included", () => {
    const entry = toEntry({
      id: "w",
      name: "W",
      steps: [
        { id: "group", name: "group", do: { seq: [{ id: "fetch", name: "fetch", do: { sleep: 1 } }, { id: "talk", name: "talk", do: { sleep: 1 } }] } },
        { id: "last", name: "last", do: { sleep: 1 } },
      ],
    });
    render(<RunDialog entry={entry} invoke={vi.fn() as unknown as Invoke} onStart={vi.fn()} onClose={() => undefined} />);
    expect(screen.getByTestId("run-dialog").querySelector("h3")?.textContent).toBe("W — 工作流 · 4 步");
  });

  // The newest run as the engine stores it: the note promises a resume only when the next run resumes.
  it.each([
    ["a failed run that completed a step", { status: { Error: "Agent error: boom" }, error: "Agent error: boom", steps: [{ step_id: "a", status: "Success" }, { step_id: "b", status: { Error: "Agent error: boom" } }] }, true],
    ["a run that went to its end with a skipped step", { status: { Error: "some steps skipped" }, steps: [{ step_id: "a", status: "Skipped" }, { step_id: "w", status: "Success" }] }, false],
    ["a run that failed at its first step", { status: { Error: "Agent error: boom" }, error: "Agent error: boom", steps: [{ step_id: "a", status: { Error: "Agent error: boom" } }] }, false],
    ["a run that succeeded", { status: "Success", steps: [{ step_id: "a", status: "Success" }] }, false],
  ])("shows the resume note for %s only when the run resumes", (_, record, resumes) => {
    const entry = toEntry({ id: "w", name: "W", steps: [{ id: "a", name: "a", do: { sleep: 1 } }], run_history: [record] });
    render(<RunDialog entry={entry} invoke={vi.fn() as unknown as Invoke} onStart={vi.fn()} onClose={() => undefined} />);
    expect(screen.queryByText(/上次运行失败/) !== null).toBe(resumes);
  });

  it("keeps '启动' disabled with '必填输入，未填写' for a blank required number", () => {
    const entry = toEntry({ id: "w", name: "W", steps: [], inputs: [{ name: "count", type: "number", required: true }] });
    const onStart = vi.fn();
    render(<RunDialog entry={entry} invoke={vi.fn() as unknown as Invoke} onStart={onStart} onClose={() => undefined} />);
    expect(screen.getByText("必填输入，未填写")).toBeTruthy();
    const start = screen.getByTestId("run-start") as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText("数字"), { target: { value: "3" } });
    expect(start.disabled).toBe(false);
    fireEvent.click(start);
    expect(onStart).toHaveBeenCalledWith({ count: 3 });
  });
});

describe("the workflow list", () => {
  const answer = {
    workflows: [
      { id: "a", name: "Daily report", doc: "Mails the numbers", tags: ["mail", 3], status: "Ready", run_history: [{}, {}], updated_at: "2026-01-02T00:00:00Z" },
      { id: "b", name: "Backup", description: "Copies files", status: "Error", updated_at: 5 },
      { id: "c", name: "Other", status: "Strange", tags: ["Photos"] },
    ],
  };
  it("converts entries and filters by title, description or tag", () => {
    const entries = entriesOf(answer);
    expect(entries.map((e) => [e.status, e.run_count, e.tags])).toEqual([
      ["active", 2, ["mail"]],
      ["archived", 0, []],
      ["draft", 0, ["Photos"]],
    ]);
    expect(entries[0]!.updated_at).toBe(Date.parse("2026-01-02T00:00:00Z") / 1000);
    expect(entries[1]!.description).toBe("Copies files");
    expect(filterEntries(entries, "MAIL").map((e) => e.id)).toEqual(["a"]);
    expect(filterEntries(entries, "copies").map((e) => e.id)).toEqual(["b"]);
    expect(filterEntries(entries, "photo").map((e) => e.id)).toEqual(["c"]);
  });

  // The form the run takes: a list before a count before a stop condition (the canvas's new loop carries
  // repeat 1, kept when a list is given).
  it.each([
    [{ repeat: 3, do: [] }, "重复 3 次"],
    [{ for_each: { items: { var: "xs" }, as: "x" }, do: [] }, "遍历 x"],
    [{ repeat: 1, max: 100, for_each: { items: { var: "xs" }, as: "x" }, do: [] }, "遍历 x"],
    [{ repeat: 2, until: { always: true }, max: 5, do: [] }, "重复 2 次"],
    [{ until: { always: true }, max: 5, do: [] }, "循环直到条件满足"],
    [{ max: 7, do: [] }, "最多 7 次"],
  ])("summarises the loop %j", (loop, text) => {
    expect(loopSummary(zh, { id: "l", do: { loop } })).toBe(text);
  });
});

const STREAMS: Record<string, unknown[]> = {
  "nested_run.json": nestedRun,
  "paused_run.json": pausedRun,
  "rooted_run.json": rootedRun,
  "stopped_while_paused_run.json": stoppedWhilePausedRun,
  "timed_out_run.json": timedOutRun,
};

function replay(name: string): RunPanelState[] {
  const events = STREAMS[name]!;
  const states: RunPanelState[] = [];
  let state = EMPTY_RUN;
  events.forEach((e, i) => {
    // Half the stream arrives as the event itself, half wrapped in a payload.
    state = reduceRunEvent(state, i % 2 ? { payload: e } : e, i).state;
    states.push(state);
  });
  return states;
}

describe("the steps panel's reduction of workflow-event", () => {
  it("follows a nested run with a failed step to its end", () => {
    const states = replay("nested_run.json");
    const during = states[7]!;
    expect(during.target).toBe("flow");
    expect(during.steps.map((s) => [s.id, s.status, s.depth, s.kind])).toEqual([
      ["group", "running", 0, "seq"],
      ["fetch", "completed", 1, "tool"],
      ["talk", "failed", 1, "chat_agent"],
    ]);
    const end = states[states.length - 1]!;
    // "last" was still running when the run failed: it did not complete.
    expect(end.steps.map((s) => [s.id, s.status])).toEqual([
      ["group", "completed"],
      ["fetch", "completed"],
      ["talk", "failed"],
      ["last", "failed"],
    ]);
    expect(end.steps[3]!.name).toBe("未知步骤");
    expect(end.steps[3]!.kind).toBe("tool");
    expect(end.target).toBeNull();
    expect(end.lastWorkflowId).toBe("flow");
    expect(progressOf(end.steps)).toEqual({ done: 2, failed: 2, total: 4 });
    expect(finished(end.steps)).toBe(true);
  });

  it("leaves out the sequence the engine runs the workflow as, so the panel counts the workflow's own steps", () => {
    const end = replay("rooted_run.json").pop()!;
    expect(end.steps.map((s) => [s.id, s.depth])).toEqual([
      ["prepare", 0],
      ["group", 0],
      ["inner", 1],
      ["finish", 0],
    ]);
    expect(progressOf(end.steps)).toEqual({ done: 4, failed: 0, total: 4 });
  });

  it("marks a pause and keeps the run target", () => {
    const end = replay("paused_run.json").pop()!;
    expect(end.paused).toBe(true);
    expect(end.target).toBe("ask");
    expect(end.steps.map((s) => [s.id, s.status])).toEqual([
      ["one", "completed"],
      ["gate", "paused"],
    ]);
    expect(finished(end.steps)).toBe(false);
  });

  // Streams of the program's own runs that ended with a step open, which hears no end of its own.
  it.each([
    ["stopped_while_paused_run.json", "stopped while held before its second step"],
    ["timed_out_run.json", "timed out during its second step"],
  ])("shows the step a run left open as not completed (%s: %s)", (name) => {
    const end = replay(name).pop()!;
    expect(end.steps.map((s) => [s.id, s.status])).toEqual([
      ["s1", "completed"],
      ["s2", "failed"],
    ]);
    expect(end.paused).toBe(false);
    expect(end.target).toBeNull();
    expect(progressOf(end.steps)).toEqual({ done: 1, failed: 1, total: 2 });
  });

  it("starts afresh on the next run_started and shows the panel again", () => {
    let state: RunPanelState = { ...replay("nested_run.json").pop()!, dismissed: true };
    const r = reduceRunEvent(state, { event: "run_started", run_id: "r2", workflow_id: "next" }, 0);
    state = r.state;
    expect(r.started).toBe(true);
    expect(state).toMatchObject({ steps: [], target: "next", lastWorkflowId: "next", dismissed: false, paused: false });
    expect(reduceRunEvent(state, "not an event", 0).state).toBe(state);
    expect(reduceRunEvent(state, { event: "step_run_completed", step_id: "x", status: "Failed" }, 0).state.steps[0]!.status).toBe("failed");
  });
});

describe("the inline chat-step settings sent back", () => {
  it.each([
    [
      "edits replace their fields and the others stay",
      { model: "m", temperature: 0.2, persona: "old", agent_id: "t1" },
      { agent_id: "t2", persona: "new", goal: "", constraints: "a\n\n b ", requirements: "", knowledge: "" },
      { model: "m", temperature: 0.2, persona: "new", agent_id: "t2", constraints: ["a", "b"] },
    ],
    [
      "an empty template reference is left out",
      { agent_id: "t1", goal: "g" },
      { agent_id: "", persona: "", goal: "g", constraints: "", requirements: "", knowledge: "k.md" },
      { goal: "g", knowledge: ["k.md"] },
    ],
    ["nothing set gives the empty record", {}, { agent_id: "", persona: "", goal: "", constraints: "", requirements: "", knowledge: "" }, {}],
  ])("%s", (_name, config, edits, sent) => {
    expect(inlineConfigOf(config, edits)).toEqual(sent);
  });
});

describe("the schedule dialog", () => {
  const entry = toEntry({ id: "w", name: "Nightly", steps: [], inputs: [{ name: "token", type: "string", sensitive: true, required: true }] });
  const invoker = (config: unknown) =>
    vi.fn(async (command: string) => {
      if (command === "wf_gate_status") return { locked: false, reason: "" };
      if (command === "wf_schedule_get")
        return { config, inputs: {}, sensitive_inputs: ["token"], eligible: true, ineligible_reason: null };
      if (command === "wf_schedule_preview") return ["2026-01-01T09:00:00Z"];
      return null;
    });

  it("opens a monthly schedule, keeps the stored sensitive input and saves it as preserved", async () => {
    const invoke = invoker({ cron: "30 8 15 * *", timezone: "UTC", enabled: true });
    render(<ScheduleDialog invoke={invoke as unknown as Invoke} entry={entry} onClose={() => undefined} />);
    await waitFor(() => expect((screen.getByTestId("schedule-mode") as HTMLSelectElement).value).toBe("monthly"));
    expect(screen.getByText("已保存敏感值，保存时保持不变")).toBeTruthy();
    await waitFor(() => expect(screen.getAllByTestId("schedule-next-time")).toHaveLength(1));
    // Named by its workflow, so that a kept interval schedule previews the grid it fires on.
    expect(invoke).toHaveBeenCalledWith("wf_schedule_preview", { config: { cron: "30 8 15 * *", timezone: "UTC", enabled: true }, id: "w" });
    fireEvent.click(screen.getByTestId("schedule-save"));
    await waitFor(() =>
      expect(invoke).toHaveBeenCalledWith("wf_schedule_set", {
        id: "w",
        config: { cron: "30 8 15 * *", timezone: "UTC", enabled: true },
        inputs: {},
        preserveSensitive: ["token"],
      }),
    );
  });

  // The user's sensitive answer a schedule keeps sealed, in an input the workflow does not mark sensitive.
  it("keeps a sealed answer of a plain input as a sensitive one: masked, typed as a password, saved as preserved", async () => {
    const plain = toEntry({
      id: "w",
      name: "Sign in",
      steps: [],
      inputs: [
        { name: "password", type: "string", required: true },
        { name: "user", type: "string", required: true },
      ],
    });
    const invoke = vi.fn(async (command: string) => {
      if (command === "wf_gate_status") return { locked: false, reason: "" };
      if (command === "wf_schedule_get")
        return { config: { cron: "0 9 * * *", timezone: "UTC", enabled: true }, inputs: { user: "ann" }, sensitive_inputs: ["password"], eligible: true, ineligible_reason: null };
      if (command === "wf_schedule_preview") return ["2026-01-01T09:00:00Z"];
      return null;
    });
    render(<ScheduleDialog invoke={invoke as unknown as Invoke} entry={plain} onClose={() => undefined} />);
    await waitFor(() => expect(screen.getByText("已保存敏感值，保存时保持不变")).toBeTruthy());
    const field = (name: string) => screen.getAllByTestId("schedule-input").find((row) => row.getAttribute("data-input") === name)!.querySelector("input:not([type=checkbox])") as HTMLInputElement;
    expect(field("password").type).toBe("password");
    expect(field("password").value).toBe("");
    expect(field("user").type).toBe("text");
    expect(field("user").value).toBe("ann");
    await waitFor(() => expect(screen.getAllByTestId("schedule-next-time")).toHaveLength(1));
    fireEvent.click(screen.getByTestId("schedule-save"));
    await waitFor(() =>
      expect(invoke).toHaveBeenCalledWith("wf_schedule_set", {
        id: "w",
        config: { cron: "0 9 * * *", timezone: "UTC", enabled: true },
        inputs: { user: "ann" },
        preserveSensitive: ["password"],
      }),
    );
    // A new answer typed over it stays a password field.
    fireEvent.change(field("password"), { target: { value: "n3w" } });
    expect(field("password").type).toBe("password");
  });

  it.each([
    [
      "a preview without an answer says so and blocks saving",
      { locked: false, reason: "" },
      null,
      (view: ReturnType<typeof render>) => expect(view.getByText("预览失败：后端无响应")).toBeTruthy(),
    ],
    [
      "a preview the native side refuses shows its reason and blocks saving",
      { locked: false, reason: "" },
      new Error("cron 无法解析"),
      (view: ReturnType<typeof render>) => expect(view.getByText("cron 无法解析")).toBeTruthy(),
    ],
    [
      "a running workflow leaves the schedule to be looked at only",
      { locked: true, reason: "workflow" },
      ["2026-01-01T09:00:00Z"],
      (view: ReturnType<typeof render>) => {
        expect(view.getByText("工作流正在运行，当前只能查看定时设置。")).toBeTruthy();
        expect((view.getByTestId("schedule-remove") as HTMLButtonElement).disabled).toBe(true);
        expect((view.container.querySelector("fieldset.schedule-body") as HTMLFieldSetElement).disabled).toBe(true);
      },
    ],
  ])("%s", async (_what, gate, preview, check) => {
    const invoke = vi.fn(async (command: string) => {
      if (command === "wf_gate_status") return gate;
      if (command === "wf_schedule_get")
        return { config: { cron: "0 9 * * *", timezone: "UTC", enabled: true }, inputs: {}, sensitive_inputs: [], eligible: true, ineligible_reason: null };
      if (command === "wf_schedule_preview") {
        if (preview instanceof Error) throw preview;
        return preview;
      }
      return null;
    });
    const view = render(<ScheduleDialog invoke={invoke as unknown as Invoke} entry={entry} onClose={() => undefined} />);
    await waitFor(() => expect(invoke).toHaveBeenCalledWith("wf_schedule_preview", expect.anything()));
    await waitFor(() => check(view));
    expect((view.getByTestId("schedule-save") as HTMLButtonElement).disabled).toBe(true);
  });

  it("a stored schedule that no longer fits the workflow's inputs shows why and can still be removed", async () => {
    const invoke = vi.fn(async (command: string) => {
      if (command === "wf_gate_status") return { locked: false, reason: "" };
      if (command === "wf_schedule_get") throw new Error("输入 'old' 未在目标工作流中声明");
      return null;
    });
    const onClose = vi.fn();
    render(<ScheduleDialog invoke={invoke as unknown as Invoke} entry={entry} onClose={onClose} />);
    await waitFor(() => expect(screen.getByText("输入 'old' 未在目标工作流中声明")).toBeTruthy());
    expect((screen.getByTestId("schedule-save") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByTestId("schedule-remove"));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(invoke).toHaveBeenCalledWith("wf_schedule_remove", { id: "w" });
  });

  // The native side's words quote what the user named (an input, a step); none of it is a network failure,
  // whatever words the names hold.
  it.each([
    ["wf_schedule_get", "Agent error: 输入 'timeout' 未在目标工作流中声明"],
    ["wf_schedule_get", "Agent error: 输入 'dns_lookup': 值类型必须是 number"],
    [
      "wf_schedule_set",
      "Agent error: 无法定时执行：步骤「reset cache」调用 request_user_input，会停下来等用户。定时运行必须能在无人介入下跑完——请去掉该环节，或改用手动运行。",
    ],
  ])("a refusal of %s is shown in the native side's words: %s", async (refusing, native) => {
    const invoke = vi.fn(async (command: string) => {
      if (command === refusing) throw new Error(`IPC invoke ${command} failed: ${native}`);
      if (command === "wf_gate_status") return { locked: false, reason: "" };
      if (command === "wf_schedule_get")
        return { config: { cron: "0 9 * * *", timezone: "UTC", enabled: true }, inputs: {}, sensitive_inputs: ["token"], eligible: true, ineligible_reason: null };
      if (command === "wf_schedule_preview") return ["2026-01-01T09:00:00Z"];
      return null;
    });
    render(<ScheduleDialog invoke={invoke as unknown as Invoke} entry={entry} onClose={() => undefined} />);
    if (refusing === "wf_schedule_set") {
      await waitFor(() => expect(screen.getAllByTestId("schedule-next-time")).toHaveLength(1));
      fireEvent.click(screen.getByTestId("schedule-save"));
    }
    await waitFor(() => expect(screen.getByText(native)).toBeTruthy());
  });

  // schedule_cron stores cron lines only: "*/30 * * * *" fires on the clock's half hours, where an interval
  // of 30 minutes would fire on a grid from the moment of saving.
  it("keeps a cron step on the clock when it is previewed and saved, and makes a changed one an interval", async () => {
    const stored = { cron: "*/30 * * * *", timezone: "UTC", enabled: true };
    const cases: Array<[string | null, Record<string, unknown>]> = [
      [null, stored],
      ["45", { ...stored, cron: "*/45 * * * *", interval_minutes: 45 }],
    ];
    for (const [interval, saved] of cases) {
      const invoke = invoker(stored);
      render(<ScheduleDialog invoke={invoke as unknown as Invoke} entry={entry} onClose={() => undefined} />);
      await waitFor(() => expect((screen.getByTestId("schedule-mode") as HTMLSelectElement).value).toBe("minutes"));
      if (interval !== null) fireEvent.change(screen.getByTestId("schedule-interval"), { target: { value: interval } });
      await waitFor(() => expect(invoke).toHaveBeenCalledWith("wf_schedule_preview", { config: saved, id: "w" }));
      fireEvent.click(screen.getByTestId("schedule-save"));
      await waitFor(() =>
        expect(invoke).toHaveBeenCalledWith("wf_schedule_set", { id: "w", config: saved, inputs: {}, preserveSensitive: ["token"] }),
      );
      cleanup();
    }
  });

  it("refuses saving an interval of 0 in minutes mode", async () => {
    const invoke = invoker({ cron: "*/5 * * * *", timezone: "UTC", enabled: true, interval_minutes: 5 });
    render(<ScheduleDialog invoke={invoke as unknown as Invoke} entry={entry} onClose={() => undefined} />);
    await waitFor(() => screen.getByTestId("schedule-interval"));
    fireEvent.change(screen.getByTestId("schedule-interval"), { target: { value: "0" } });
    expect(screen.getByText("请输入 1–1440 的整数分钟数")).toBeTruthy();
    expect((screen.getByTestId("schedule-save") as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("the chat-agent settings page", () => {
  it("creates a template from its form, names the workflows whose steps could not be read, and saves the default rounds", async () => {
    const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
      if (command === "chat_agent_list") return [];
      if (command === "chat_agent_get_active") return null;
      if (command === "wf_list") return { workflows: [{ id: "w1", name: "日报", steps: [] }, { id: "w2", name: "Backup", steps: [] }] };
      if (command === "chat_agent_list_inline") {
        if (args?.workflowId === "w2") throw new Error("文件损坏");
        return [{ workflow_id: "w1", workflow_name: "日报", step_id: "talk-0123456789abcdef-x", step_name: "总结", config: { persona: "简洁" } }];
      }
      if (command === "get_capabilities") return { chat_agent_max_iterations: 15 };
      return null;
    });
    render(<ChatAgentSettings invoke={invoke as unknown as Invoke} onBack={() => undefined} />);
    await waitFor(() => expect(screen.getByText("部分工作流的步骤配置读取失败：Backup: 文件损坏")).toBeTruthy());
    expect(screen.getByTestId("inline-step").textContent).toContain("step: talk-0123456789a…");
    expect(screen.getByText("暂无模板", { exact: false })).toBeTruthy();

    fireEvent.click(screen.getByText("新建"));
    const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
    type("ID（唯一标识）", " writer ");
    type("名称", "写手");
    type("Persona（身份定义）", "写短句");
    type("Goal（任务目标）", "   ");
    type("Constraints（约束条件，每行一条）", "不编造\n\n  只写中文 ");
    type("Knowledge（文件路径，每行一条）", "/k/style.md");
    type("迭代轮数", "3");
    fireEvent.click(screen.getByText("创建"));
    await waitFor(() =>
      expect(invoke).toHaveBeenCalledWith("chat_agent_save", {
        config: { id: "writer", name: "写手", persona: "写短句", constraints: ["不编造", "只写中文"], requirements: [], knowledge: ["/k/style.md"], max_iterations: 3 },
      }),
    );

    const rounds = screen.getByLabelText("默认最大推理轮数") as HTMLInputElement;
    expect(rounds.value).toBe("15");
    fireEvent.change(rounds, { target: { value: "20" } });
    fireEvent.click(rounds.closest("section")!.querySelector("button")!);
    await waitFor(() => expect(screen.getByText("已保存")).toBeTruthy());
    expect(invoke).toHaveBeenCalledWith("set_capability", { key: "chat_agent_max_iterations", value: "20" });
  });

  // A template saved without its rounds gets the configured default on the native side; one made on this
  // page starts from that same default, also right after it was changed here.
  it("starts a new template at the configured default rounds", async () => {
    const invoke = vi.fn(async (command: string) => {
      if (command === "chat_agent_list") return [];
      if (command === "wf_list") return { workflows: [] };
      if (command === "get_capabilities") return { model: "", chat_agent_max_iterations: 25 };
      return null;
    });
    render(<ChatAgentSettings invoke={invoke as unknown as Invoke} onBack={() => undefined} />);
    const rounds = screen.getByLabelText("默认最大推理轮数") as HTMLInputElement;
    await waitFor(() => expect(rounds.value).toBe("25"));
    const create = async (id: string, iterations: number) => {
      fireEvent.click(screen.getByText("新建"));
      expect((screen.getByLabelText("迭代轮数") as HTMLInputElement).value).toBe(String(iterations));
      fireEvent.change(screen.getByLabelText("ID（唯一标识）"), { target: { value: id } });
      fireEvent.change(screen.getByLabelText("名称"), { target: { value: id } });
      fireEvent.click(screen.getByText("创建"));
      await waitFor(() =>
        expect(invoke).toHaveBeenCalledWith("chat_agent_save", {
          config: { id, name: id, persona: "", constraints: [], requirements: [], knowledge: [], max_iterations: iterations },
        }),
      );
    };
    await create("a", 25);
    fireEvent.change(rounds, { target: { value: "8" } });
    fireEvent.click(rounds.closest("section")!.querySelector("button")!);
    await waitFor(() => expect(screen.getByText("已保存")).toBeTruthy());
    await create("b", 8);
  });
});
