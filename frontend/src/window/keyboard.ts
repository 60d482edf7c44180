// The main window's shortcuts: Ctrl+L to the chat input, Ctrl+N a new chat (neither while the settings centre
// is open), Ctrl+K the palette (the workflows page in workflow mode), Escape closes the newest framed page
// (the palette and dialogs handle their own).
import { useLayoutEffect } from "react";
import type { ConversationController } from "../conversation/controller";
import type { Mode } from "../conversation/types";
import { OVERLAYS } from "../overlays";
import type { OverlayId } from "../overlayTypes";
import type { OpenOverlay } from "./overlayStack";

export interface Shortcuts {
  controller: ConversationController;
  mode: Mode;
  overlays: readonly OpenOverlay[];
  settingsOpen: boolean;
  palette: boolean;
  togglePalette(): void;
  open(id: OverlayId): void;
  close(id: OverlayId): void;
}

// The keys are heard from the commit that puts the window in place (layout effects run in it), not from a
// task after it: a key pressed as the window first shows is not lost.
export function useShortcuts({ controller, mode, overlays, settingsOpen, palette, togglePalette, open, close }: Shortcuts) {
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const ctrl = e.ctrlKey || e.metaKey;
      if (!ctrl || e.shiftKey || settingsOpen) return;
      const k = e.key.toLowerCase();
      if (k === "l") {
        e.preventDefault();
        document.querySelector<HTMLTextAreaElement>("[data-testid=composer-input]")?.focus();
      } else if (k === "n") {
        e.preventDefault();
        void controller.newChat(null);
      } else if (k === "o") {
        e.preventDefault();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [controller, settingsOpen]);

  // Also while the settings centre is open.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.shiftKey || e.key.toLowerCase() !== "k") return;
      e.preventDefault();
      if (mode === "workflow") open("workflows");
      else togglePalette();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [mode, open, togglePalette]);

  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || palette || e.defaultPrevented) return;
      const top = [...overlays].reverse().find((o) => OVERLAYS[o.id].frame !== "panel" && OVERLAYS[o.id].frame !== "full");
      if (!top) return;
      e.preventDefault();
      close(top.id);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [overlays, palette, close]);
}
