// The composer: a growing text area, send, and stop while a run is shown running.
import { useRef, useState } from "react";
import { useT } from "../lib/i18n";
import type { MobileController, View } from "./controller";

export const SEND_LOCK_MS = 800;

export function Composer({ c, view }: { c: MobileController; view: View }) {
  const t = useT();
  const [text, setText] = useState("");
  const [locked, setLocked] = useState(false);
  const [stopChoice, setStopChoice] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const offline = view.socket === "offline";
  const running = view.conv.activity.running;
  const name = typeof view.conv.identity?.assistantName === "string" && view.conv.identity.assistantName ? view.conv.identity.assistantName : "Velkor";
  const canSend = text.trim() !== "" && !offline && !locked;
  const send = () => {
    if (!canSend) return;
    const message = text;
    setText("");
    setLocked(true);
    const unlock = window.setTimeout(() => setLocked(false), SEND_LOCK_MS);
    void c.send(message).finally(() => {
      window.clearTimeout(unlock);
      setLocked(false);
    });
  };
  return (
    <footer className="m-composer">
      <textarea
        ref={area}
        rows={1}
        aria-label={t("mobile.messageInput")}
        value={text}
        placeholder={offline ? t("mobile.placeholderOffline") : t("mobile.placeholderSendTo", name)}
        onChange={(e) => {
          setText(e.target.value);
          const el = e.target;
          el.style.height = "auto";
          el.style.height = Math.min(el.scrollHeight, 120) + "px";
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing && e.keyCode !== 229) {
            e.preventDefault();
            send();
          }
        }}
      />
      {running && text.trim() === "" ? (
        <button type="button" className="m-send m-stop" aria-label={t("mobile.stop")} onClick={() => setStopChoice(true)}>
          ■
        </button>
      ) : (
        <button type="button" className="m-send" aria-label={t("mobile.send")} disabled={!canSend} onClick={send}>
          ➤
        </button>
      )}
      {stopChoice && (
        <div className="m-sheet-backdrop" onClick={() => setStopChoice(false)}>
          <div className="m-dialog" role="dialog" onClick={(e) => e.stopPropagation()}>
            <button type="button" onClick={() => setStopChoice(false)}>
              {t("input.keepRunning")}
            </button>
            <button
              type="button"
              onClick={() => {
                setStopChoice(false);
                void c.stop(false);
              }}
            >
              {t("input.gracefulStop")}
            </button>
            <button
              type="button"
              className="m-danger"
              onClick={() => {
                setStopChoice(false);
                void c.stop(true);
              }}
            >
              {t("input.forceStop")}
            </button>
          </div>
        </div>
      )}
    </footer>
  );
}
