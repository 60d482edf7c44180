// The pure logic behind the planner, rating, first-run set-up, annotation editor, slash commands and the
// model selector.
import { describe, expect, it } from "vitest";
import { parsePlan } from "../src/conversation/plan";
import { applyAgentEvent, initialState } from "../src/conversation/reducer";
import { annotationSave, draftOf, splitKeywords } from "../src/lib/annotations";
import { configuredProviders, enhancedModeText, modelEntries } from "../src/lib/models";
import { onboardingArgs, providerChoices, type ProviderChoice } from "../src/lib/onboarding";
import { defaultGoal, ratingArgs } from "../src/lib/rating";
import { pickerItems, slashMatches } from "../src/lib/slash";
import type { TimelineItem } from "../src/conversation/types";
import type { Annotation } from "../src/generated/commands.gen";

const planOutput = JSON.stringify({
  plan_path: "/p/plan.md",
  plan: { project: "", topic: "迁移", goal_type: "refactor", requirement: "r", context: "c", tasks: [{ id: 2 }, { id: "3", name: "n", priority: "high" }, "x"] },
});

describe("planner", () => {
  it("reads the plan with its defaults, every task pending", () => {
    expect(parsePlan(planOutput)).toEqual({
      project: "velkor",
      topic: "迁移",
      goalType: "refactor",
      requirement: "r",
      status: "active",
      context: "c",
      tasks: [
        { id: "2", name: "方向-2", understanding: "", status: "pending", priority: "medium" },
        { id: "3", name: "n", understanding: "", status: "pending", priority: "high" },
      ],
      planPath: "/p/plan.md",
    });
  });

  it.each(["not json", "[]", JSON.stringify({ plan: {} }), JSON.stringify({ plan_path: "/x" }), "null"])(
    "output %s yields no plan",
    (preview) => expect(parsePlan(preview)).toBeNull(),
  );

  it("opens only for a successful planner_create", () => {
    const frames = (success: boolean, tool = "planner_create") => [
      { event: { type: "tool_call_start", call_id: "c", tool_name: tool, params: {} } },
      { event: { type: "tool_call_end", call_id: "c", tool_name: tool, success, output_preview: planOutput } },
    ];
    const run = (fs: unknown[]) => fs.reduce<ReturnType<typeof initialState>>((s, f) => applyAgentEvent(s, f, 1)[0], initialState());
    expect(run(frames(true)).plan?.topic).toBe("迁移");
    expect(run(frames(false)).plan).toBeNull();
    expect(run(frames(true, "planner_list")).plan).toBeNull();
  });

  // The run sends the first 5000 characters of a planner tool's output; a plan with long understandings
  // passes that, and its preview no longer parses.
  it("opens for a plan longer than its preview, from the call's arguments", () => {
    const params = {
      topic: "迁移",
      requirement: "全部数据进入新库",
      context: "旧库只读。".repeat(100),
      tasks: Array.from({ length: 8 }, (_, i) => ({ name: `步骤${i + 1}`, understanding: `第${i + 1}步的细节。`.repeat(80) })),
    };
    const output = JSON.stringify({
      plan_path: "/data/tasks/velkor/plans/迁移(1).plan.md",
      plan: { project: "velkor", ...params, status: "active", goal_type: "code_generation", tasks: params.tasks.map((t, i) => ({ id: i + 1, ...t })) },
    });
    const frames = (preview: string, truncated: boolean) => [
      { event: { type: "tool_call_start", call_id: "c", tool_name: "planner_create", params } },
      {
        event: {
          type: "tool_call_end", call_id: "c", tool_name: "planner_create", success: true,
          output_preview: preview, output_full_size: output.length, is_truncated: truncated,
        },
      },
    ];
    const run = (fs: unknown[]) => fs.reduce<ReturnType<typeof initialState>>((s, f) => applyAgentEvent(s, f, 1)[0], initialState());
    expect(output.length).toBeGreaterThan(5000);
    const plan = run(frames(output.slice(0, 5000), true)).plan;
    expect(plan).toEqual(parsePlan(output));
    expect(plan?.tasks).toHaveLength(8);
    expect(plan?.tasks[7]?.understanding).toBe(params.tasks[7]?.understanding);
    expect(plan?.planPath).toBe("/data/tasks/velkor/plans/迁移(1).plan.md");
    // A preview that is cut but is no plan's output opens nothing.
    expect(run(frames("{\"error\":\"x\"", true)).plan).toBeNull();
  });
});

describe("rating", () => {
  const timeline: TimelineItem[] = [
    { id: "1", kind: "tool_call", toolName: "Read", params: {}, status: "success", output: "", durationMs: 12 },
    { id: "2", kind: "text", text: "t" },
    { id: "3", kind: "tool_call", toolName: "Write", params: {}, status: "error", output: "" },
  ];

  it("sends the question as goal, the tools and a quote of the rated reply", () => {
    const args = ratingArgs({ goal: "g", rating: 5, comment: "好", question: "问题", reply: "答".repeat(400) }, "state goal", timeline, "s1");
    expect(args.goal).toBe("问题");
    expect(args.toolsSummary).toBe("Read, Write");
    expect(JSON.parse(args.stepsJson)).toEqual([
      { tool: "Read", durationMs: 12, success: true },
      { tool: "Write", durationMs: 0, success: false },
    ]);
    expect(args.comment).toBe(`好\n\n---\n相关回复: ${"答".repeat(300)}`);
    expect(args.sessionId).toBe("s1");
  });

  it("falls back from a blank goal to the run's goal, then to the default", () => {
    expect(ratingArgs({ goal: " ", rating: 3, comment: "" }, "run goal", [], "").goal).toBe("run goal");
    expect(ratingArgs({ goal: "", rating: 3, comment: "" }, "", [], "").goal).toBe("未命名任务");
    expect(defaultGoal("  ")).toBe("未命名任务");
    expect(Array.from(defaultGoal("字".repeat(100)))).toHaveLength(80);
  });
});

describe("first-run set-up", () => {
  const providers = providerChoices([
    { id: "openai", name: "openai", display_name: "OpenAI", provider_type: "openai", default_model: "gpt-4o", base_url: "https://api.openai.com/v1" },
    { id: "custom", name: "custom", provider_type: "custom" },
    { bogus: true },
  ]);
  const [openai, custom] = providers as [ProviderChoice, ProviderChoice];

  it("lists the providers it can use", () => {
    expect(providers.map((p) => [p.id, p.name, p.custom])).toEqual([
      ["openai", "OpenAI", false],
      ["custom", "custom", true],
    ]);
  });

  it.each([
    [openai, { apiKey: "", model: "m", baseUrl: "" }, "请输入 API Key"],
    [openai, { apiKey: "k", model: " ", baseUrl: "" }, "请输入模型名称"],
    [custom, { apiKey: "k", model: "m", baseUrl: "" }, "请输入 API 接入点"],
    [custom, { apiKey: "k", model: "m", baseUrl: "not a url" }, "请输入有效的 HTTP 或 HTTPS API 接入点"],
    [custom, { apiKey: "k", model: "m", baseUrl: "ftp://models.example/v1" }, "请输入有效的 HTTP 或 HTTPS API 接入点"],
  ])("refuses %#", (provider, form, error) => {
    expect(onboardingArgs(provider, form)).toEqual({ error });
  });

  it("sends the provider's own address, or the one entered for a custom provider", () => {
    expect(onboardingArgs(openai, { apiKey: " k ", model: "gpt-4o", baseUrl: "http://ignored" })).toEqual({
      args: { apiKey: "k", model: "gpt-4o", provider: "openai", baseUrl: "https://api.openai.com/v1", contextWindow: null },
    });
    expect(onboardingArgs(custom, { apiKey: "k", model: "m", baseUrl: "http://127.0.0.1:8080/v1" })).toMatchObject({
      args: { provider: "custom", baseUrl: "http://127.0.0.1:8080/v1" },
    });
  });
});

describe("annotation editor", () => {
  it("splits alias keywords at every separator the panel accepts", () => {
    expect(splitKeywords("a, b，c、d\ne,, ")).toEqual(["a", "b", "c", "d", "e"]);
  });

  it("adds with the alias keywords; an edit updates, or saves in place when its alias keywords changed", () => {
    const draft = { ...draftOf(null), keyword: " k ", keywords: "x，y", description: "d", paths: "/a\n\n/b", tags: "t1, t2", priority: "7" };
    expect(annotationSave(draft, null)).toEqual({
      command: "add_annotation",
      args: { keyword: "k", description: "d", paths: ["/a", "/b"], tags: ["t1", "t2"], group: "custom", priority: 7, keywords: ["x", "y"] },
    });
    const stored = { keyword: "k", keywords: ["x", "y"] } as Annotation;
    const update = annotationSave({ ...draft, priority: "high" }, stored);
    expect(update).toMatchObject({ command: "update_annotation", args: { priority: 0 } });
    expect("args" in update && "keywords" in update.args).toBe(false);
    for (const keywords of ["x", "x, y, z", "y, x", ""]) {
      expect(annotationSave({ ...draft, keywords }, stored), keywords).toMatchObject({ command: "add_annotation", args: { keyword: "k", keywords: splitKeywords(keywords) } });
    }
  });

  it("edits an annotation under the keyword it is stored with, spaces and all", () => {
    const stored = { keyword: " foo ", keywords: ["x"], description: "old", paths: [], tags: [], group: "custom", priority: 0 } as unknown as Annotation;
    const draft = { ...draftOf(stored), description: "d" };
    expect(annotationSave(draft, stored)).toMatchObject({ command: "update_annotation", args: { keyword: " foo " } });
    expect(annotationSave({ ...draft, keywords: "y" }, stored)).toMatchObject({ command: "add_annotation", args: { keyword: " foo ", keywords: ["y"] } });
  });

  it("requires the keyword and the description", () => {
    expect(annotationSave({ ...draftOf(null), keyword: "k" }, null)).toEqual({ error: "关键词和描述为必填项" });
    expect(annotationSave({ ...draftOf(null), description: "d" }, null)).toEqual({ error: "关键词和描述为必填项" });
  });
});

describe("slash commands", () => {
  it.each([
    ["/sk", ["/skills"]],
    ["/", 13],
    ["/RE", ["/reset"]],
    ["/zzz", []],
  ])("%s offers the matching commands", (typed, expected) => {
    const labels = slashMatches(typed)?.map((c) => c.label);
    if (typeof expected === "number") expect(labels).toHaveLength(expected);
    else expect(labels).toEqual(expected);
  });

  it.each(["hello", "/sk ills", " /new", ""])("%j opens no menu", (typed) => expect(slashMatches(typed)).toBeNull());

  it("maps each listing to picker items and drops rows without an id", () => {
    expect(pickerItems("skill", [{ name: "pdf", display_name: "PDF 工具", description: "d" }, { display_name: "x" }])).toEqual([
      { id: "pdf", label: "PDF 工具", desc: "d" },
    ]);
    expect(pickerItems("knowledge", [{ rel_path: "a/b.md", snippet: "s" }])).toEqual([{ id: "a/b.md", label: "a/b.md", desc: "s" }]);
    expect(pickerItems("workflow", { workflows: [{ id: "w1", title: "日报" }] })).toEqual([{ id: "w1", label: "日报", desc: "" }]);
    expect(pickerItems("workflow", "garbage")).toEqual([]);
  });
});

describe("model selector", () => {
  it("lists favourites first with their capability marks", () => {
    const list = modelEntries(
      [
        { id: "a", provider: "p", supports_vision: true, supports_streaming: true, context_window: 128000, reasoning_efforts: ["low", "high"] },
        { id: "b", provider: "p", supports_audio: true, supports_image_generation: true },
        { provider: "p" },
      ],
      { p: ["b"] },
    );
    expect(list.map((m) => [m.id, m.marks, m.contextWindow])).toEqual([
      ["b", ["音频", "图像"], null],
      ["a", ["视觉", "流式"], 128000],
    ]);
  });

  it("offers configured providers (and the local one) with the model remembered for each", () => {
    const rows = configuredProviders(
      [{ id: "openai", display_name: "OpenAI", default_model: "gpt-4o" }, { id: "local" }, { id: "other" }, { id: "mock" }],
      { provider: "mock", model: "mock-model", configured_providers: ["openai"] },
      (p) => (p === "openai" ? "gpt-4.1" : null),
    );
    expect(rows).toEqual([
      { id: "openai", name: "OpenAI", model: "gpt-4.1" },
      { id: "local", name: "local", model: "" },
      { id: "mock", name: "mock", model: "mock-model" },
    ]);
  });

  it.each([
    [null, "服务不可用"],
    [{ enabled: true, configured: true, status: "Service-Unavailable" }, "服务不可用"],
    [{ enabled: true, configured: true, status: "unsupported_platform" }, "当前平台未支持"],
    [{ enabled: true, configured: true, status: "needs-accessibility" }, "需辅助功能权限"],
    [{ enabled: true, configured: false, status: "" }, "主模型"],
    [{ enabled: true, configured: true, status: "compatibility" }, "主模型"],
    [{ enabled: false, configured: false, status: "running" }, "未配置"],
    [{ enabled: false, configured: true, status: " Previewing " }, "预览"],
    [{ enabled: true, configured: true, status: "needs_incremental_authorization" }, "需要增量授权"],
    [{ enabled: true, configured: true, status: "executing" }, "执行中"],
    [{ enabled: true, configured: true, status: "cancelled" }, "已停止"],
    [{ enabled: true, configured: true, status: "ok" }, "可用"],
    [{ enabled: false, configured: true, status: "ok" }, "已关闭"],
  ])("enhanced mode %j reads %s", (answer, text) => expect(enhancedModeText(answer)).toBe(text));

  it("has the English texts too", () => {
    expect(enhancedModeText({ enabled: true, configured: true, status: "" }, "en")).toBe("Ready");
  });
});
