// Short sine cues. The audio output is primed by the first pointer or key press, as browsers require.
// Between cues the output is suspended: a running AudioContext keeps the web process's audio threads
// rendering silence, which costs a steady share of a core while the window idles.

type Tone = [frequency: number, start: number, duration: number, peak: number];

const CUES: Record<string, Tone[]> = {
  send: [[523.25, 0, 0.08, 0.16], [783.99, 0.045, 0.1, 0.1]],
  session: [[880, 0, 0.06, 0.09]],
  done: [[659.25, 0, 0.12, 0.14], [987.77, 0.09, 0.18, 0.12], [1975.53, 0.09, 0.14, 0.04]],
  switch: [[783.99, 0, 0.07, 0.12], [1046.5, 0.06, 0.09, 0.09]],
  deny: [[523.25, 0, 0.14, 0.12], [392, 0.07, 0.16, 0.09]],
  error: [[440, 0, 0.16, 0.11], [329.63, 0.13, 0.18, 0.1], [261.63, 0.28, 0.24, 0.09]],
  retry: [[392, 0, 0.1, 0.12], [261.63, 0.16, 0.16, 0.12]],
  request: [[783.99, 0, 0.2, 0.06], [1046.5, 0.1, 0.24, 0.06]],
  confirm: [[880, 0, 0.16, 0.06], [659.25, 0.09, 0.22, 0.05]],
  approval: [[1046.5, 0, 0.15, 0.06], [1318.5, 0.08, 0.15, 0.06], [1567.98, 0.16, 0.26, 0.06]],
};

let context: AudioContext | null = null;
// Tones scheduled and not yet ended; at zero the output is suspended.
let sounding = 0;

function track(osc: OscillatorNode): void {
  sounding += 1;
  osc.onended = () => {
    sounding = Math.max(0, sounding - 1);
    if (sounding === 0 && context && context.state === "running") void context.suspend().catch(() => undefined);
  };
}

export function primeAudio(): void {
  if (context || typeof window.AudioContext !== "function") return;
  try {
    context = new window.AudioContext();
    // The output starts with the first sound played, which takes several milliseconds of the page's
    // thread: a silent one here keeps that off the first cue (the send cue sits on the way to the answer).
    const osc = context.createOscillator();
    const gain = context.createGain();
    gain.gain.value = 0;
    osc.connect(gain).connect(context.destination);
    track(osc);
    osc.start();
    osc.stop(context.currentTime + 0.01);
  } catch {
    context = null;
  }
}

export function playCue(name: string): void {
  const tones = CUES[name];
  if (!tones || !context) return;
  // A suspended output's clock stands still: tones scheduled now start as it resumes.
  if (context.state === "suspended") void context.resume().catch(() => undefined);
  const now = context.currentTime;
  for (const [freq, start, duration, peak] of tones) {
    const osc = context.createOscillator();
    const gain = context.createGain();
    osc.type = "sine";
    osc.frequency.value = freq;
    const t0 = now + start;
    gain.gain.setValueAtTime(0.0001, t0);
    gain.gain.linearRampToValueAtTime(peak, t0 + 0.02);
    gain.gain.exponentialRampToValueAtTime(0.0001, t0 + duration);
    osc.connect(gain).connect(context.destination);
    track(osc);
    osc.start(t0);
    osc.stop(t0 + duration + 0.02);
  }
}
