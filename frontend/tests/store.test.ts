import { describe, expect, it } from "vitest";
import { ConversationStore, type ViewPacer } from "../src/conversation/store";
import type { ConversationState, Effect } from "../src/conversation/types";
import textAnswer from "./fixtures/events/text_answer.json";

// A pacer whose "soon" tasks and frames the test runs by hand.
function handPacer() {
  const soon: Array<() => void> = [];
  const frames: Array<() => void> = [];
  const pacer: ViewPacer = { soon: (t) => soon.push(t), afterFrame: (t) => frames.push(t) };
  const run = (queue: Array<() => void>) => {
    for (const task of queue.splice(0)) task();
  };
  return { pacer, soon, frames, runSoon: () => run(soon), drawFrame: () => run(frames) };
}

// A store as the window uses it, and what its view was told: the state it read at each notification.
function watched(pacer: ViewPacer | null) {
  const store = new ConversationStore();
  store.setPacer(pacer);
  const effects: Effect[] = [];
  store.setEffectRunner((e) => effects.push(e));
  const told: ConversationState[] = [];
  store.subscribe(() => told.push(store.get()));
  return { store, effects, told };
}

const frames = textAnswer as unknown[];
const typeOf = (f: unknown) => (f as { event: { type: string } }).event.type;
const upToText = frames.slice(0, frames.findIndex((f) => typeOf(f) === "llm_text_delta"));
const answerText = (s: ConversationState | undefined) => s?.messages.find((m) => m.role === "assistant")?.content ?? "";

describe("what the view hears of a streamed answer", () => {
  it("without a pacer, every change at once", () => {
    const { store, told } = watched(null);
    for (const f of frames) store.agentEvent(f);
    expect(told.length).toBe(frames.length);
  });

  it("the events before the text together, the first text at once, the rest after the frame that shows it", () => {
    const hand = handPacer();
    const { store, told, effects } = watched(hand.pacer);

    for (const f of upToText) store.agentEvent(f);
    expect(told).toHaveLength(0);
    expect(store.get().stage).toBe("running");
    hand.runSoon();
    expect(told).toHaveLength(1);

    const rest = frames.slice(upToText.length);
    store.agentEvent(rest[0]);
    expect(told).toHaveLength(2);
    const first = answerText(told[1]);
    expect(first).not.toBe("");

    for (const f of rest.slice(1)) store.agentEvent(f);
    expect(told).toHaveLength(2);
    expect(effects.filter((e) => e.kind === "notice")).toEqual([]);
    expect(store.get().stage).toBe("finalizing");

    hand.drawFrame();
    expect(told).toHaveLength(3);
    expect(answerText(told[2]).startsWith(first)).toBe(true);
    expect(told[2]?.stage).toBe("finalizing");
    expect(effects).toContainEqual({ kind: "notice", text: "执行完成", level: "success" });

    // Text that came while waiting starts another wait; nothing more is left to tell after it.
    hand.drawFrame();
    expect(told).toHaveLength(3);
    expect(hand.frames).toHaveLength(0);
    expect(hand.soon).toHaveLength(0);
  });

  it("a change the page makes itself is shown at once and takes the waiting events with it", () => {
    const hand = handPacer();
    const { store, told } = watched(hand.pacer);
    store.agentEvent(upToText[0]);
    store.set((s) => ({ ...s, goal: "typed" }));
    expect(told).toHaveLength(1);
    expect(told[0]).toMatchObject({ goal: "typed", lastSeq: (upToText[0] as { seq: number }).seq });
    hand.runSoon();
    expect(told).toHaveLength(1);
  });
});
