// The turns of the conversation as marks beside the list: where the reader is, what each turn asked and
// answered, and a way to jump to it. Turns count from the last compaction on.
import { useEffect, useState, type RefObject } from "react";
import type { Message } from "../../conversation/types";
import { cut } from "../../lib/format";
import { useT } from "../../lib/i18n";

const SPACING = 10;
const MARGIN = 14;
const ACTIVE_AT = 0.35;
const BOTTOM_SLACK = 4;

export interface Turn {
  n: number;
  // The user message that opens the turn.
  id: string;
  prompt: string;
  response: string;
}

/** The turns after the last compaction: each user message opens one, the assistant texts after it answer. */
export function railTurns(shown: readonly Message[]): Turn[] {
  let from = 0;
  for (let i = shown.length - 1; i >= 0; i--) {
    if (shown[i]?.role === "refine") {
      from = i + 1;
      break;
    }
  }
  const turns: Array<{ id: string; prompt: string; answers: string[] }> = [];
  for (const m of shown.slice(from)) {
    if (m.role === "user") turns.push({ id: m.id, prompt: m.content.trim(), answers: [] });
    else if (m.role === "assistant" && turns.length > 0 && m.content.trim() !== "") turns[turns.length - 1]?.answers.push(m.content.trim());
  }
  return turns.map((t, i) => ({ n: i + 1, id: t.id, prompt: cut(t.prompt, 120), response: cut(t.answers.join("  "), 240) }));
}

function reducedMotion(): boolean {
  return window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
}

function anchorOf(list: HTMLElement, id: string): HTMLElement | null {
  return list.querySelector<HTMLElement>(`[data-testid=msg-user][data-id="${CSS.escape(id)}"]`);
}

/** The turn the reader is at: the last whose message lies above 35 % of the view, or the last at the bottom. */
function activeTurn(list: HTMLElement, turns: readonly Turn[]): number {
  if (list.scrollHeight - list.scrollTop - list.clientHeight <= BOTTOM_SLACK) return turns.length - 1;
  const line = list.getBoundingClientRect().top + list.clientHeight * ACTIVE_AT;
  let active = 0;
  turns.forEach((turn, i) => {
    const el = anchorOf(list, turn.id);
    if (el && el.getBoundingClientRect().top <= line) active = i;
  });
  return active;
}

export function TurnRail({ turns, list }: { turns: readonly Turn[]; list: RefObject<HTMLDivElement | null> }) {
  const t = useT();
  const [active, setActive] = useState(turns.length - 1);
  const [hover, setHover] = useState<number | null>(null);

  useEffect(() => {
    const el = list.current;
    if (!el) return;
    let frame: number | null = null;
    const update = () => {
      frame = null;
      setActive(activeTurn(el, turns));
    };
    const onScroll = () => {
      if (frame === null) frame = window.requestAnimationFrame(update);
    };
    update();
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      el.removeEventListener("scroll", onScroll);
      if (frame !== null) window.cancelAnimationFrame(frame);
    };
  }, [list, turns]);

  if (turns.length < 2) return null;
  const height = MARGIN * 2 + SPACING * (turns.length - 1);
  const shownTurn = hover !== null ? turns[hover] : undefined;
  return (
    <nav className="turn-rail" data-testid="turn-rail" style={{ height }} onMouseLeave={() => setHover(null)}>
      {turns.map((turn, i) => (
        <button
          key={turn.id}
          className={`turn-mark${i === active ? " active" : ""}`}
          data-testid="turn-mark"
          data-turn={turn.n}
          aria-label={t("turnRail.turn", turn.n)}
          style={{ top: MARGIN + i * SPACING }}
          onMouseEnter={() => setHover(i)}
          onFocus={() => setHover(i)}
          onClick={() => {
            const el = list.current && anchorOf(list.current, turn.id);
            el?.scrollIntoView({ block: "start", behavior: reducedMotion() ? "auto" : "smooth" });
          }}
        />
      ))}
      {shownTurn && (
        <div className="turn-preview" data-testid="turn-preview" style={{ top: MARGIN + (hover ?? 0) * SPACING }}>
          <div className="turn-preview-n">{t("turnRail.turn", shownTurn.n)}</div>
          <div className="turn-preview-prompt">{shownTurn.prompt}</div>
          {shownTurn.response && <div className="turn-preview-response">{shownTurn.response}</div>}
        </div>
      )}
    </nav>
  );
}
