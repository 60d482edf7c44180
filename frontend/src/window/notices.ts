// The main window's notices and sounds: a notice is a toast while the window is in front and goes to the
// HUD while it is behind others, where it is seen; sounds may play once the user has touched the page.
import { useCallback, useEffect, useRef } from "react";
import { bridgeInvoke, setNotBuiltNotice } from "../bridge";
import { useToasts, type Level } from "../components/Toasts";
import { translate, type Language } from "../lib/i18n";
import { setLinkFailureNotice } from "../lib/links";
import { primeAudio } from "../lib/sound";

export type Notify = (text: string, level: Level) => void;

export function useNotices(language: Language) {
  const { current: toast, push, dismiss, drop } = useToasts();
  const focused = useRef(document.hasFocus());

  const notify = useCallback<Notify>(
    (text, level) => {
      // Focus inside a page's frame (a plugin app) blurs this window's document but leaves the window in front.
      if (!focused.current && !document.hasFocus()) {
        void bridgeInvoke("hud_update", { text, phase: level }).catch(() => push(text, level));
        return;
      }
      push(text, level);
    },
    [push],
  );
  // A call to a command that is declared but not built yet tells the user so.
  useEffect(() => setNotBuiltNotice(() => notify(translate(language, "notice.notBuilt"), "info")), [notify, language]);
  // A link that neither browser opened says why.
  useEffect(() => setLinkFailureNotice((text) => notify(text, "warning")), [notify]);

  useEffect(() => {
    const onFocus = () => (focused.current = true);
    const onBlur = () => (focused.current = false);
    const prime = () => primeAudio();
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", onBlur);
    window.addEventListener("pointerdown", prime, { once: true });
    window.addEventListener("keydown", prime, { once: true });
    return () => {
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
    };
  }, []);

  return { toast, dismiss, drop, notify };
}
