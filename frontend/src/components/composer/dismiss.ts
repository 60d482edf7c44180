// A menu of the input dock goes away as a menu does: on Escape, on a press outside it (the appearance
// panel's button, a page behind it), and when the palette opens over it (Ctrl+K).
import { useEffect } from "react";

export function useDismiss(open: boolean, anchor: string, close: () => void): void {
  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => {
      if (!(e.target instanceof Element) || !e.target.closest(anchor)) close();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape" || ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "k")) close();
    };
    window.addEventListener("mousedown", down);
    window.addEventListener("keydown", key, true);
    return () => {
      window.removeEventListener("mousedown", down);
      window.removeEventListener("keydown", key, true);
    };
  }, [open, anchor, close]);
}
