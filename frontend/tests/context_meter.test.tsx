// @vitest-environment jsdom
// The context meter once another conversation takes the window's place (a new chat, a switch on the session
// rail, a switch of mode) and once the conversation is condensed. The meter counts the conversation shown:
// it shows what it shows for a conversation that has had no turn, not the figures of the turn before.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ContextMeter } from "../src/components/composer/DockChips";
import { ConversationController, type Invoke } from "../src/conversation/controller";
import { ConversationStore, useConversation } from "../src/conversation/store";
import subTaskTurn from "./fixtures/events/sub_task_turn.json";
import { installShell } from "./fake_shell";

afterEach(() => {
  cleanup();
  delete (window as { __VELKOR__?: unknown }).__VELKOR__;
});

// The conversation the native side holds after the change: one question and its answer, from an earlier day.
const otherConversation = [
  { role: "user", content: "另一个会话的问题", timestamp: 1, message_id: "m1" },
  { role: "assistant", content: "另一个会话的回答", timestamp: 2, message_id: "m2" },
];
const answers: Record<string, unknown> = {
  get_context_limit: 200000,
  new_chat_session_cmd: null,
  get_chat_history: otherConversation,
};
const answer = async (command: string): Promise<unknown> => {
  if (!(command in answers)) throw new Error(`IPC invoke ${command} failed: Command ${command} not found`);
  return answers[command];
};
// The same answers for the page's commands (the meter's) and the controller's.
const asInvoke =
  (answerOf: (command: string) => Promise<unknown>): Invoke =>
  async <T,>(command: string, _args: Record<string, unknown> = {}) =>
    (await answerOf(command)) as T;

function Meter({ store }: { store: ConversationStore }) {
  const state = useConversation(store, (s) => s);
  return <ContextMeter state={state} refresh={0} onMarkRead={() => undefined} />;
}

// What the meter reads out: its figure, its level and the lines shown on hovering it.
function shown(view: ReturnType<typeof render>) {
  const meter = view.getByTestId("context-meter");
  return { text: meter.textContent, used: meter.getAttribute("data-used"), level: meter.getAttribute("data-level"), lines: meter.title.split("\n") };
}

async function meterOf(store: ConversationStore) {
  const view = render(<Meter store={store} />);
  await vi.waitFor(() => expect(view.getByTestId("context-meter").getAttribute("data-limit-known")).toBe("true"));
  return view;
}

describe("the context meter counts the conversation shown", () => {
  it.each<[string, (c: ConversationController) => Promise<unknown>, number]>([
    ["a new chat", (c) => c.newChat(null), 0],
    ["a switch on the session rail", (c) => c.reloadFromBackend(), 2],
    ["a switch of mode", (c) => c.showModeConversation("workflow"), 2],
  ])("after %s shows what a conversation without a turn shows", async (_path, change, messages) => {
    installShell(answer);
    const fresh = shown(await meterOf(new ConversationStore()));
    cleanup();

    const store = new ConversationStore();
    const controller = new ConversationController(store, asInvoke(answer), () => undefined);
    const view = await meterOf(store);
    // The recorded turn (a sub-task among its calls) ends, and the native side is idle again.
    act(() => {
      for (const frame of subTaskTurn) store.agentEvent(frame);
      store.nativeStage({ stage: "idle", seq: 1 });
    });
    const afterTurn = shown(view);
    expect(afterTurn.used).toBe("5750");
    expect(afterTurn.lines.length).toBeGreaterThan(fresh.lines.length);

    await act(async () => void (await change(controller)));
    expect(store.get().messages.length).toBe(messages);
    expect(shown(view)).toEqual(fresh);
    expect(fresh.used).toBe("0");
  });

  // The refine's own events, as the refine command sends them: only the summary's words of its run come through.
  it("after a refine no longer counts the conversation as it was before, nor more than it was", async () => {
    installShell(answer);
    const store = new ConversationStore();
    const view = await meterOf(store);
    let seq = 100;
    // While the turn runs and before the run has told the conversation's size, its first call's usage shows.
    const firstUsage = subTaskTurn.findIndex((f) => f.event.type === "token_usage");
    act(() => {
      for (const frame of subTaskTurn.slice(0, firstUsage + 1)) store.agentEvent(frame);
    });
    expect(shown(view).used).toBe("5000");
    act(() => {
      for (const frame of subTaskTurn.slice(firstUsage + 1)) store.agentEvent(frame);
      store.nativeStage({ stage: "idle", seq: 1 });
    });
    expect(shown(view).used).toBe("5750");
    act(() => {
      for (const event of [
        { type: "refine_executing" },
        { type: "llm_text_delta", text: "整理文件\n\n子任务整理好了文件。", is_thinking: false, from_task: false },
        { type: "session_refined", summary: "整理文件\n\n子任务整理好了文件。", message_count: 2, session_id: "s-1" },
        { type: "direct_response", message: "上下文已提炼（原始 2 条已存档）。" },
      ])
        store.agentEvent({ seq: ++seq, event });
    });
    expect(shown(view).used).toBe("0");
    expect(shown(view).lines).toContain("总 Token 0");
  });

  it("keeps the figures of a turn run while the read of a switch was on its way: the turn is the conversation read's", async () => {
    let historyAnswer: (value: unknown) => void = () => undefined;
    let reads = 0;
    const racing = async (command: string): Promise<unknown> => {
      if (command === "get_chat_history") return ++reads === 1 ? new Promise((resolve) => (historyAnswer = resolve)) : otherConversation;
      if (command === "get_execution_state") return { stage: store.get().nativeStage };
      if (command === "is_llm_configured") return true;
      if (command === "send_message_cmd") return { success: true, message: "", steps_count: 2 };
      return answer(command);
    };
    installShell(racing);
    const store = new ConversationStore();
    const controller = new ConversationController(store, asInvoke(racing), () => undefined);
    const view = await meterOf(store);
    const reload = controller.reloadFromBackend();
    const sent = controller.send("另一个会话的问题");
    await act(async () => {
      for (const frame of subTaskTurn) store.agentEvent(frame);
      await sent;
      historyAnswer(otherConversation.slice(0, 1));
      await reload;
      store.nativeStage({ stage: "idle", seq: 1 });
    });
    await vi.waitFor(() => expect(reads).toBe(2));
    await vi.waitFor(() => expect(store.get().messages.map((m) => m.content)).toEqual(otherConversation.map((r) => r.content)));
    expect(shown(view).used).toBe("5750");
    expect(shown(view).lines).toContain("步数 2");
  });
});
