// The main window's shortcuts: Ctrl+L to the chat input, Ctrl+N a new chat (neither while the settings centre
// is open), Ctrl+K the palette (the workflows page in workflow mode), Escape closes the newest framed page, a
// full-window page on top that has no Escape of its own, or else the execution trace over the chat (the
// palette and dialogs handle their own).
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
  // Closes the trace panel over the chat; null while none is open.
  closeTrace?: (() => void) | null;
}

// What closes on Escape by itself when open over the chat: dialogs, the session drawer and the menus.
const ESCAPE_OWNERS = [
  ".modal-backdrop",
  "[role=dialog]",
  "[role=alertdialog]",
  "[data-testid=session-rail]",
  "[data-testid=plus-menu]",
  "[data-testid=mode-menu]",
  "[data-testid=context-menu]",
  "[data-testid=stop-choice]",
  "[data-testid=append-queue]",
  "[data-testid=model-dialog]",
].join(", ");

// Ctrl+P (Cmd+P) never reaches the web view's print: it is stopped as the page loads, before anything
// mounts, and announced as the page event `velkor-shortcut` {key: "ctrl+p"}. (Shift+P is left to the
// page: stopped in text fields too, no capital P could be typed.)
export function holdPrintKey(doc: Document): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (!(e.ctrlKey || e.metaKey) || e.shiftKey || e.altKey || e.key.toLowerCase() !== "p") return;
    e.preventDefault();
    e.stopPropagation();
    doc.defaultView?.dispatchEvent(new CustomEvent("velkor-shortcut", { detail: { key: "ctrl+p" } }));
  };
  doc.addEventListener("keydown", onKey, true);
  return () => doc.removeEventListener("keydown", onKey, true);
}

// The keys are heard from the commit that puts the window in place (layout effects run in it), not from a
// task after it: a key pressed as the window first shows is not lost.
export function useShortcuts({ controller, mode, overlays, settingsOpen, palette, togglePalette, open, close, closeTrace = null }: Shortcuts) {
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
      const newest = overlays[overlays.length - 1];
      const top =
        newest && OVERLAYS[newest.id].frame === "full" && OVERLAYS[newest.id].escapeCloses
          ? newest
          : [...overlays].reverse().find((o) => OVERLAYS[o.id].frame !== "panel" && OVERLAYS[o.id].frame !== "full");
      if (top) {
        e.preventDefault();
        close(top.id);
        return;
      }
      // Nothing over the chat but its trace: no page, dialog, drawer or menu that Escape is for.
      if (!closeTrace || overlays.length > 0 || document.querySelector(ESCAPE_OWNERS)) return;
      e.preventDefault();
      closeTrace();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [overlays, palette, close, closeTrace]);
}
