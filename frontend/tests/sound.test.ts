import { describe, expect, it } from "vitest";

// A stand-in for the browser's audio output: it records the state changes and lets the test end tones.
class FakeContext {
  static last: FakeContext | null = null;
  state: "running" | "suspended" = "running";
  currentTime = 0;
  destination = {};
  calls: string[] = [];
  oscillators: Array<{ onended: (() => void) | null }> = [];
  constructor() {
    FakeContext.last = this;
  }
  createOscillator() {
    const osc = { type: "", frequency: { value: 0 }, onended: null as (() => void) | null, connect: (n: unknown) => n, start() {}, stop() {} };
    this.oscillators.push(osc);
    return osc;
  }
  createGain() {
    const param = { value: 0, setValueAtTime() {}, linearRampToValueAtTime() {}, exponentialRampToValueAtTime() {} };
    return { gain: param, connect: (n: unknown) => n };
  }
  suspend() {
    this.calls.push("suspend");
    this.state = "suspended";
    return Promise.resolve();
  }
  resume() {
    this.calls.push("resume");
    this.state = "running";
    return Promise.resolve();
  }
  endAll() {
    for (const o of this.oscillators.splice(0)) o.onended?.();
  }
}

describe("the sound cues", () => {
  it("suspend the audio output once every tone has ended and resume it for the next cue", async () => {
    (window as unknown as { AudioContext: unknown }).AudioContext = FakeContext;
    const { primeAudio, playCue } = await import("../src/lib/sound");
    primeAudio();
    const ctx = FakeContext.last as FakeContext;
    expect(ctx.state).toBe("running");
    ctx.endAll();
    expect(ctx.calls).toEqual(["suspend"]);

    playCue("done");
    expect(ctx.calls).toEqual(["suspend", "resume"]);
    // Until the last of the cue's three tones ends the output keeps running.
    const [first, ...rest] = ctx.oscillators.splice(0);
    first?.onended?.();
    expect(ctx.state).toBe("running");
    for (const o of rest) o.onended?.();
    expect(ctx.calls).toEqual(["suspend", "resume", "suspend"]);
    expect(ctx.state).toBe("suspended");
  });
});
