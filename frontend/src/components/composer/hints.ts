// What the empty input box says: a workflow conversation that cannot run (the desktop's switches are off)
// says so and takes no text; a workflow conversation asks for its workflow; a refine suggestion waiting
// asks to be answered first; otherwise four hints take turns, each fading into the next.
import { useEffect, useState } from "react";
import type { Invoke } from "../../bridge";
import type { Mode } from "../../conversation/types";

export const HINT_KEYS = ["input.hint.shortcuts", "input.hint.commandsQueue", "input.hint.modes", "input.hint.desktop"] as const;
export const HINT_EVERY_MS = 30_000;
export const HINT_FADE_MS = 500;

export interface BoxHint {
  key: string;
  // The box takes no text (and nothing is sent) while this hint stands.
  locked: boolean;
}

/** The hint of the box, by precedence. `automation` is the system-automation switch (null while unknown,
 * which locks nothing). */
export function boxHint(mode: Mode, automation: boolean | null, refineOpen: boolean, turn: number): BoxHint {
  if (mode === "workflow" && automation === false) return { key: "input.placeholder.workflowLocked", locked: true };
  if (mode === "workflow") return { key: "input.placeholder.workflow", locked: false };
  if (refineOpen) return { key: "input.placeholder.refine", locked: false };
  return { key: HINT_KEYS[((turn % HINT_KEYS.length) + HINT_KEYS.length) % HINT_KEYS.length] as string, locked: false };
}

/** The turn of the rotating hints and whether it is fading out: every 30 s the hint fades for 500 ms and
 * the next one shows. The hints turn while someone can see them (the window has the focus and shows): a
 * window left behind others keeps no timer, so its processes sleep. */
export function useRotatingHint(): { turn: number; fading: boolean } {
  const [turn, setTurn] = useState(0);
  const [fading, setFading] = useState(false);
  useEffect(() => {
    let every: number | undefined;
    let fade: number | undefined;
    const stop = () => {
      window.clearInterval(every);
      window.clearTimeout(fade);
      every = undefined;
      setFading(false);
    };
    const start = () => {
      if (every !== undefined) return;
      every = window.setInterval(() => {
        setFading(true);
        fade = window.setTimeout(() => {
          setTurn((n) => n + 1);
          setFading(false);
        }, HINT_FADE_MS);
      }, HINT_EVERY_MS);
    };
    const follow = () => (document.hasFocus() && document.visibilityState === "visible" ? start() : stop());
    follow();
    window.addEventListener("focus", follow);
    window.addEventListener("blur", follow);
    document.addEventListener("visibilitychange", follow);
    return () => {
      stop();
      window.removeEventListener("focus", follow);
      window.removeEventListener("blur", follow);
      document.removeEventListener("visibilitychange", follow);
    };
  }, []);
  return { turn, fading };
}

function automationOf(answer: unknown): boolean | null {
  let a = answer;
  if (typeof a === "string") {
    try {
      a = JSON.parse(a) as unknown;
    } catch {
      return null;
    }
  }
  if (!a || typeof a !== "object") return null;
  const fields = a as Record<string, unknown>;
  const v = fields.system_automation ?? fields.systemAutomation;
  return typeof v === "boolean" ? v : null;
}

/** The system-automation switch as the native side keeps it: read at mount, when the window gets the
 * focus, when the page shows again and when a page says it changed the switches (its word carries them). */
export function useAutomationSwitch(invoke: Invoke): boolean | null {
  const [automation, setAutomation] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    let asked = 0;
    const read = () => {
      const mine = ++asked;
      invoke("get_tool_permissions")
        .then((answer) => live && mine === asked && setAutomation(automationOf(answer)))
        .catch((e: unknown) => console.warn("[Composer] the tool permissions could not be read:", e));
    };
    const onVisible = () => {
      if (document.visibilityState === "visible") read();
    };
    const onChanged = (e: Event) => {
      const carried = automationOf((e as CustomEvent<unknown>).detail);
      if (carried === null) read();
      else {
        asked += 1;
        setAutomation(carried);
      }
    };
    read();
    window.addEventListener("focus", read);
    document.addEventListener("visibilitychange", onVisible);
    window.addEventListener("velkor:tool-permissions-changed", onChanged);
    return () => {
      live = false;
      window.removeEventListener("focus", read);
      document.removeEventListener("visibilitychange", onVisible);
      window.removeEventListener("velkor:tool-permissions-changed", onChanged);
    };
  }, [invoke]);
  return automation;
}
