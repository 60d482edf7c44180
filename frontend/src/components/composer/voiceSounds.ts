// The voice control's sweeps. Each sound gets an audio context of its own that is closed once the sound has
// played: the control is used now and then, and an open context keeps audio threads busy while idle.

interface Sweep {
  type: OscillatorType;
  from: number;
  to: number;
  level: number;
  delay: number;
}

const SOUNDS: Record<"start" | "end" | "error", { sweeps: Sweep[]; duration: number; peak: number }> = {
  start: {
    duration: 0.12,
    peak: 0.14,
    sweeps: [
      { type: "sine", from: 440, to: 659, level: 1, delay: 0 },
      { type: "sine", from: 880, to: 1318, level: 0.25, delay: 0.03 },
    ],
  },
  end: {
    duration: 0.15,
    peak: 0.14,
    sweeps: [
      { type: "sine", from: 659, to: 262, level: 1, delay: 0 },
      { type: "sine", from: 330, to: 131, level: 0.2, delay: 0.02 },
    ],
  },
  error: { duration: 0.18, peak: 0.1, sweeps: [{ type: "triangle", from: 220, to: 175, level: 1, delay: 0 }] },
};

export function playVoiceSound(name: keyof typeof SOUNDS): void {
  if (typeof window.AudioContext !== "function") return;
  const sound = SOUNDS[name];
  let ctx: AudioContext;
  try {
    ctx = new window.AudioContext();
  } catch {
    return;
  }
  const now = ctx.currentTime;
  let end = now;
  for (const s of sound.sweeps) {
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    const t0 = now + s.delay;
    const t1 = t0 + sound.duration;
    osc.type = s.type;
    osc.frequency.setValueAtTime(s.from, t0);
    osc.frequency.exponentialRampToValueAtTime(s.to, t1);
    gain.gain.setValueAtTime(0.0001, t0);
    gain.gain.linearRampToValueAtTime(sound.peak * s.level, t0 + 0.012);
    gain.gain.exponentialRampToValueAtTime(0.0001, t1);
    osc.connect(gain).connect(ctx.destination);
    osc.start(t0);
    osc.stop(t1 + 0.02);
    end = Math.max(end, t1 + 0.02);
  }
  window.setTimeout(() => void ctx.close().catch(() => undefined), Math.ceil((end - now) * 1000) + 50);
}
