// The stage poll on its own: its pace while a run is on, no timer while idle, an announcement asking at once,
// and never two questions at once.
import { afterEach, describe, expect, it, vi } from "vitest";
import { startStagePoll } from "../src/lib/stagePoll";

afterEach(() => {
  vi.useRealTimers();
});

// A question the test answers by hand, counting how many are open at once.
function questions() {
  const open: Array<() => void> = [];
  let asked = 0;
  let most = 0;
  return {
    ask: () =>
      new Promise<void>((resolve) => {
        asked++;
        open.push(resolve);
        most = Math.max(most, open.length);
      }),
    answer: async () => {
      open.shift()?.();
      await vi.advanceTimersByTimeAsync(0);
    },
    get asked() {
      return asked;
    },
    get most() {
      return most;
    },
  };
}

// A poll at a pace the test sets, idle at first, after its first question is answered.
async function answeredOnce() {
  vi.useFakeTimers();
  const q = questions();
  const pace: { now: number | null } = { now: null };
  const poll = startStagePoll(q.ask, () => pace.now);
  poll.ask();
  await q.answer();
  expect(q.asked).toBe(1);
  return { q, pace, poll };
}

describe("the stage poll", () => {
  it.each([
    ["idle", null, 0],
    ["running", 1500, 1],
    ["finalizing", 300, 1],
  ])("after an answer while %s it waits %s ms for the next question", async (_, pace, timers) => {
    vi.useFakeTimers();
    const q = questions();
    const poll = startStagePoll(q.ask, () => pace);
    poll.ask();
    await q.answer();
    expect(vi.getTimerCount()).toBe(timers);
    await vi.advanceTimersByTimeAsync(10 * 1500);
    expect(q.asked).toBe(pace === null ? 1 : 2);
    poll.stop();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("asks at once on an announcement, once more after the answer when it came during a question, never twice at once", async () => {
    const { q, pace, poll } = await answeredOnce();

    // Two announcements while the question is open make one more question, after its answer.
    poll.ask();
    poll.ask();
    poll.ask();
    expect(q.asked).toBe(2);
    await q.answer();
    expect(q.asked).toBe(3);
    pace.now = 1500;
    await q.answer();
    expect(vi.getTimerCount()).toBe(1);

    // An announcement while a timer waits asks now and leaves one timer.
    poll.ask();
    expect(q.asked).toBe(4);
    expect(vi.getTimerCount()).toBe(0);
    await q.answer();
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(1500);
    expect(q.asked).toBe(5);
    expect(q.most).toBe(1);

    // The run ends: no timer after the answer, and none after a stop.
    pace.now = null;
    await q.answer();
    expect(vi.getTimerCount()).toBe(0);
    poll.stop();
    poll.ask();
    expect(q.asked).toBe(5);
  });

  it("takes up the pace when the stage changes by an event, without moving a timer of the same pace", async () => {
    const { q, pace, poll } = await answeredOnce();
    expect(vi.getTimerCount()).toBe(0);

    pace.now = 1500;
    poll.repace();
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(1000);
    poll.repace();
    await vi.advanceTimersByTimeAsync(500);
    expect(q.asked).toBe(2);

    // A repace during a question leaves the pace to the answer.
    poll.repace();
    expect(vi.getTimerCount()).toBe(0);
    pace.now = null;
    await q.answer();
    expect(vi.getTimerCount()).toBe(0);
    poll.stop();
  });

  it("goes on after a question that fails", async () => {
    vi.useFakeTimers();
    let asked = 0;
    const poll = startStagePoll(
      async () => {
        asked++;
        throw new Error("bridge gone");
      },
      () => 300,
    );
    poll.ask();
    await vi.advanceTimersByTimeAsync(300 * 3);
    expect(asked).toBe(4);
    poll.stop();
  });
});
