// The empty conversation's greeting: the mark goes through what it does in a run (working, thinking,
// asking, done), settles and then looks toward the pointer; the name appears a letter at a time.
import { useEffect, useRef, useState, type CSSProperties } from "react";
import { Mark } from "../mobile/Mark";

export type LogoState = "working" | "thinking" | "confirm" | "success" | "idle";

// When each state begins (ms after the view shows); after the last the mark follows the pointer.
export const LOGO_STEPS: ReadonlyArray<readonly [LogoState, number]> = [
  ["working", 0],
  ["thinking", 1800],
  ["confirm", 3800],
  ["success", 5200],
  ["idle", 6500],
];
export const NAME = "VELKOR";
export const NAME_FROM_MS = 5350;
export const LETTER_EVERY_MS = 120;
// How far the mark leans toward the pointer, at the most (px).
const LOOK_PX = 6;

/** The mark's state and how many letters of the name show, `elapsed` ms after the view showed. */
export function welcomeAt(elapsed: number): { state: LogoState; letters: number } {
  let state: LogoState = "working";
  for (const [s, from] of LOGO_STEPS) if (elapsed >= from) state = s;
  const letters = elapsed < NAME_FROM_MS ? 0 : Math.min(NAME.length, Math.floor((elapsed - NAME_FROM_MS) / LETTER_EVERY_MS) + 1);
  return { state, letters };
}

// The moments at which what shows changes.
const MOMENTS = [
  ...LOGO_STEPS.map(([, at]) => at).filter((at) => at > 0),
  ...Array.from({ length: NAME.length }, (_, i) => NAME_FROM_MS + i * LETTER_EVERY_MS),
].sort((a, b) => a - b);

function useWelcomeClock(): number {
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    const start = Date.now();
    const timers = MOMENTS.map((at) => window.setTimeout(() => setElapsed(Math.max(at, Date.now() - start)), at));
    return () => timers.forEach((t) => window.clearTimeout(t));
  }, []);
  return elapsed;
}

export function WelcomeLogo() {
  const { state, letters } = welcomeAt(useWelcomeClock());
  const mark = useRef<HTMLDivElement>(null);
  const [look, setLook] = useState({ x: 0, y: 0 });
  const settled = state === "idle";
  useEffect(() => {
    if (!settled) return;
    const onMove = (e: MouseEvent) => {
      const r = mark.current?.getBoundingClientRect();
      if (!r) return;
      const dx = e.clientX - (r.left + r.width / 2);
      const dy = e.clientY - (r.top + r.height / 2);
      const d = Math.hypot(dx, dy);
      const k = d === 0 ? 0 : Math.min(LOOK_PX, d / 20) / d;
      setLook({ x: Math.round(dx * k * 10) / 10, y: Math.round(dy * k * 10) / 10 });
    };
    window.addEventListener("mousemove", onMove);
    return () => window.removeEventListener("mousemove", onMove);
  }, [settled]);
  return (
    <>
      <div
        ref={mark}
        className="welcome-logo"
        data-testid="welcome-logo"
        data-state={state}
        style={{ "--look-x": `${look.x}px`, "--look-y": `${look.y}px` } as CSSProperties}
        aria-hidden="true"
      >
        <Mark className="welcome-logo-mark" />
      </div>
      <div className="welcome-mark" data-testid="welcome-name" aria-label={NAME}>
        {NAME.split("").map((c, i) => (
          <span key={i} className="welcome-letter" data-shown={i < letters ? "true" : "false"} aria-hidden="true">
            {c}
          </span>
        ))}
      </div>
    </>
  );
}
