import { describe, expect, it } from "vitest";
import { displayMerge, restoreHistory } from "../src/conversation/history";
import type { Message } from "../src/conversation/types";

describe("restoring a saved conversation", () => {
  it("skips records seen before, merges consecutive assistant records keeping every part's text, and hands empty ones' steps on", () => {
    const records = [
      { role: "user", content: "问", message_id: "m1" },
      { role: "assistant", content: "", message_id: "m2", trace_items: [{ kind: "tool", name: "Read", status: "ok", params: '{"path":"/a"}' }] },
      { role: "assistant", content: "答一", message_id: "m3" },
      { role: "assistant", content: "答二", message_id: "m4", trace_items: [{ kind: "thinking", text: "t" }] },
      { role: "user", content: "重复", message_id: "m1" },
      { role: "refine", content: "摘要", message_id: "m5" },
    ];
    const restored = restoreHistory(records);
    expect(restored.map((m) => [m.id, m.role, m.content])).toEqual([
      ["m1", "user", "问"],
      ["m3", "assistant", "答一\n\n答二"],
      ["m5", "refine", "摘要"],
    ]);
    expect(restored[1]?.traceItems).toEqual([
      expect.objectContaining({ kind: "tool_call", toolName: "Read", status: "success", params: { path: "/a" } }),
      expect.objectContaining({ kind: "thinking", text: "t" }),
    ]);
    expect(restored[2]?.refineStatus).toBe("completed");
  });

  it("keeps where a user's message was sent from, a plugin's name shown as it is live", () => {
    const restored = restoreHistory([
      { role: "user", content: "手机", source: "mobile" },
      { role: "user", content: "插件", source: "plugin:日历" },
      { role: "user", content: "桌面" },
    ]);
    expect(restored.map((m) => [m.source, m.sourceLabel])).toEqual([
      ["mobile", undefined],
      ["plugin:日历", "日历"],
      [undefined, undefined],
    ]);
  });

  it("gives steps of a trailing empty assistant record to the previous one", () => {
    const restored = restoreHistory([
      { role: "assistant", content: "答", message_id: "a" },
      { role: "user", content: "u", message_id: "b" },
      { role: "assistant", content: " ", message_id: "c", trace_items: [{ kind: "tool", name: "X", status: "fail" }] },
    ]);
    expect(restored).toHaveLength(2);
    expect(restored[0]?.traceItems?.[0]).toMatchObject({ toolName: "X", status: "error" });
  });

  it.each([
    ["every figure", { durationMs: 1500, inputTokens: 1200, contextStartTokens: 18000, genTps: 57.25, ttftMs: 0 }, { durationMs: 1500, inputTokens: 1200, contextStartTokens: 18000, genTps: 57.25, ttftMs: 0 }],
    ["a rate that was not finite", { toolCalls: 2, genTps: null, ttftMs: null }, { toolCalls: 2 }],
    ["no figure at all", {}, {}],
    ["figures of the wrong kind", { durationMs: "1500", iterations: true }, {}],
  ])("keeps the finite numbers of a record's figures: %s", (_name, meta, kept) => {
    const [message] = restoreHistory([{ role: "user", content: "q", meta }]);
    expect(message?.meta).toEqual(kept);
  });

  it("offers 重试 again on a question whose turn failed before any step, also once another was asked after it", () => {
    const restored = restoreHistory([
      { role: "user", content: "第一问" },
      { role: "assistant", content: "key refused", kind: "turn_error", steps_count: 0 },
      { role: "user", content: "第二问" },
      { role: "assistant", content: "走了两步后失败", kind: "turn_error", steps_count: 2 },
      { role: "user", content: "第三问", kind: "unanswered_question" },
      { role: "assistant", content: "bad request", kind: "turn_error", steps_count: 0 },
      { role: "user", content: "第四问" },
      { role: "assistant", content: "答" },
    ]);
    expect(restored.filter((m) => m.role === "user").map((m) => [m.content, m.failed === true])).toEqual([
      ["第一问", true],
      ["第二问", false],
      ["第三问", true],
      ["第四问", false],
    ]);
  });

  it("reads nothing from something that is not a list", () => {
    expect(restoreHistory(null)).toEqual([]);
    expect(restoreHistory({ role: "user" })).toEqual([]);
  });
});

describe("display merge", () => {
  const m = (id: string, role: Message["role"], content: string, extra: Partial<Message> = {}): Message => ({
    id,
    role,
    content,
    timestamp: Number(id.replace(/\D/g, "")) || 0,
    runtime: "done",
    ...extra,
  });
  it("shows consecutive assistant messages as one under the first id and hides empty ones", () => {
    const shown = displayMerge([
      m("u1", "user", "q"),
      m("a2", "assistant", "\n一\n"),
      m("a3", "assistant", "二", { images: ["data:image/png;base64,AA"] }),
      m("u4", "user", "q2"),
      m("a5", "assistant", "  "),
    ]);
    expect(shown.map((x) => [x.id, x.content])).toEqual([
      ["u1", "q"],
      ["a2", "一\n\n二"],
      ["u4", "q2"],
    ]);
    expect(shown[1]?.timestamp).toBe(2);
    expect(shown[1]?.images).toEqual(["data:image/png;base64,AA"]);
  });
  it("drops duplicate message ids and shows a reply under its alias", () => {
    const shown = displayMerge([
      m("x1", "user", "a", { message_id: "k" }),
      m("x2", "user", "a", { message_id: "k" }),
      m("x3", "assistant", "r", { reply_id: "alias" }),
    ]);
    expect(shown.map((x) => x.id)).toEqual(["x1", "alias"]);
  });
});
