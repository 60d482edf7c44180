// @vitest-environment jsdom
// An answer the provider cut (its length limit, its filter) or a refusal: marked under the answer live and
// when the conversation is read back, with the way to ask the model to go on where it was cut.
import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MessageList } from "../src/components/MessageList";
import { restoreHistory } from "../src/conversation/history";
import { applyAgentEvent, initialState } from "../src/conversation/reducer";
import type { ConversationState, Effect, Message } from "../src/conversation/types";

afterEach(cleanup);

// The state and the effects after the events, in order.
const replay = (events: readonly Record<string, unknown>[]) =>
  events.reduce<{ state: ConversationState; effects: Effect[] }>(
    (was, event, i) => {
      const [state, effects] = applyAgentEvent(was.state, { seq: i + 1, event }, 1_000);
      return { state, effects: [...was.effects, ...effects] };
    },
    { state: initialState(), effects: [] },
  );

const started = { type: "execution_started", step_index: 0, goal: "g", tools: [], source: "user", mode: "leader" };
const completed = (extra: Record<string, unknown>) => ({
  type: "execution_completed",
  output: { result_message: "写到一半" },
  total_calls: 0,
  ...extra,
});

describe("an answer the provider ended", () => {
  it.each([
    ["cut at its length", "length", "回答因长度上限被截断", true],
    ["cut by a filter", "content_filter", "回答因内容过滤被截断", true],
    ["refused", "refusal", "模型拒绝了这个请求", false],
  ])("%s is marked on the turn and told as such, not as a finished task", (_name, reason, note, canContinue) => {
    const { state, effects } = replay([started, { type: "llm_text_delta", text: "写到一半" }, completed({ stop_reason: reason, stop_note: note })]);
    const answer = state.messages.find((m) => m.role === "assistant");
    expect(answer?.content).toBe("写到一半");
    expect(answer?.stop).toEqual({ note, canContinue });
    expect(effects).toContainEqual({ kind: "notice", text: note, level: "warning" });
    expect(effects.some((e) => e.kind === "notice" && e.level === "success")).toBe(false);
  });

  it("a whole answer carries no mark", () => {
    const { state } = replay([started, { type: "llm_text_delta", text: "完" }, completed({})]);
    expect(state.messages.find((m) => m.role === "assistant")?.stop).toBeUndefined();
  });

  it("read back, the mark is on the answer it followed, not an answer of its own", () => {
    const restored = restoreHistory([
      { role: "user", content: "写长文", message_id: "u1" },
      { role: "assistant", content: "写到一半", message_id: "a1" },
      { role: "assistant", kind: "answer_cut", content: "回答因长度上限被截断" },
      { role: "user", content: "说个坏话", message_id: "u2" },
      { role: "assistant", content: "模型拒绝了这个请求", message_id: "a2" },
      { role: "assistant", kind: "answer_refused", content: "模型拒绝了这个请求" },
    ]);
    expect(restored.map((m) => [m.role, m.content, m.stop])).toEqual([
      ["user", "写长文", undefined],
      ["assistant", "写到一半", { note: "回答因长度上限被截断", canContinue: true }],
      ["user", "说个坏话", undefined],
      ["assistant", "模型拒绝了这个请求", { note: "模型拒绝了这个请求", canContinue: false }],
    ]);
  });

  it("the last cut answer offers to go on while nothing runs; a refusal and an older cut do not", () => {
    const cut = { note: "回答因长度上限被截断", canContinue: true };
    const messages: Message[] = [
      { id: "u1", role: "user", content: "一", timestamp: 1, runtime: "done" },
      { id: "a1", role: "assistant", content: "前半", timestamp: 2, runtime: "done", stop: cut },
      { id: "u2", role: "user", content: "二", timestamp: 3, runtime: "done" },
      { id: "a2", role: "assistant", content: "又一半", timestamp: 4, runtime: "done", stop: cut },
    ];
    const onContinue = vi.fn();
    const view = render(
      <MessageList messages={messages} stage="idle" timeline={[]} streamingId={null} onRetry={() => undefined} onContinue={onContinue} />,
    );
    expect(view.getAllByTestId("msg-stop").map((e) => e.textContent)).toEqual(["回答因长度上限被截断", "回答因长度上限被截断继续"]);
    const buttons = view.getAllByTestId("continue-button");
    expect(buttons).toHaveLength(1);
    fireEvent.click(buttons[0]!);
    expect(onContinue).toHaveBeenCalledWith(expect.objectContaining({ id: "a2" }));

    view.rerender(
      <MessageList
        messages={[...messages.slice(0, 3), { ...messages[3]!, stop: { note: "模型拒绝了这个请求", canContinue: false } }]}
        stage="idle"
        timeline={[]}
        streamingId={null}
        onRetry={() => undefined}
        onContinue={onContinue}
      />,
    );
    expect(view.queryAllByTestId("continue-button")).toHaveLength(0);
    expect(view.getAllByTestId("msg-stop").at(-1)?.textContent).toBe("模型拒绝了这个请求");
  });
});
