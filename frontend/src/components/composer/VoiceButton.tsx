// The input dock's voice control: the microphone button, its label while it listens, and its notice. Where
// voice input cannot run the control stays and its title says what is missing; a click says it again.
import { Mic, MicOff } from "lucide-react";
import { useLayoutEffect, useRef } from "react";
import { useT } from "../../lib/i18n";
import { voiceControl, type VoiceView } from "./voice";

const EDGE = 8;

// The notice is drawn above the button, from its right edge leftwards; a long one in a narrow window is
// moved back inside, so no part of it is cut at the window's edge.
function useInsideWindow(ref: React.RefObject<HTMLElement | null>, text: string) {
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const place = () => {
      el.style.transform = "";
      const r = el.getBoundingClientRect();
      const width = document.documentElement.clientWidth || window.innerWidth;
      let dx = 0;
      if (r.right > width - EDGE) dx = width - EDGE - r.right;
      if (r.left + dx < EDGE) dx = EDGE - r.left;
      const dy = r.top < EDGE ? EDGE - r.top : 0;
      if (dx !== 0 || dy !== 0) el.style.transform = `translate(${Math.round(dx)}px, ${Math.round(dy)}px)`;
    };
    place();
    window.addEventListener("resize", place);
    return () => window.removeEventListener("resize", place);
  }, [ref, text]);
}

export function VoiceButton({ view, onClick }: { view: VoiceView; onClick: () => void }) {
  const t = useT();
  const notice = useRef<HTMLSpanElement>(null);
  useInsideWindow(notice, view.message);
  if (!view.shown) return null;
  const { state, label } = voiceControl(view, t);
  return (
    <span className="voice-anchor">
      <button
        className="voice-button attach-button"
        data-testid="voice-button"
        data-state={state}
        title={label}
        aria-label={label}
        onClick={onClick}
      >
        {state === "unavailable" ? <MicOff size={16} /> : <Mic size={16} />}
        {view.state !== "idle" && <span className="voice-label">{label}</span>}
      </button>
      {view.message && (
        <span ref={notice} className="voice-message" data-testid="voice-message" role="status">
          {view.message}
        </span>
      )}
    </span>
  );
}
