// A menu of the input dock goes away as a menu does: on Escape, on a press outside it (a page behind it),
// and whenever any other layer of the window opens over it (the palette, a page, a dialog), however that
// was opened: a click, a key, the keyboard on a focused button, a command from the native side.
import { useEffect, useRef } from "react";

const openingHeard = new Set<() => void>();

/** Tells the open menus that a layer of the window opened. */
export function announceOpening(): void {
  for (const heard of [...openingHeard]) heard();
}

/** Announces each layer among `open` (names of what the window shows over itself) that was not open before. */
export function useOpenings(open: readonly string[]): void {
  const before = useRef<readonly string[]>([]);
  const key = open.join("\n");
  useEffect(() => {
    const fresh = open.some((name) => !before.current.includes(name));
    before.current = open;
    if (fresh) announceOpening();
    // The names are compared by their joined key: a new array of the same names is no opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
}

export function useDismiss(open: boolean, anchor: string, close: () => void): void {
  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => {
      if (!(e.target instanceof Element) || !e.target.closest(anchor)) close();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    window.addEventListener("mousedown", down);
    window.addEventListener("keydown", key, true);
    openingHeard.add(close);
    return () => {
      window.removeEventListener("mousedown", down);
      window.removeEventListener("keydown", key, true);
      openingHeard.delete(close);
    };
  }, [open, anchor, close]);
}
