// The pages open over the main window (the overlay registry's), in the order they were opened: each opens
// and closes on its own; the plugin app host stays mounted while minimised, so the plugin keeps running.
import { useCallback, useLayoutEffect, useState } from "react";
import { OPEN_PREVIEW_EVENT } from "../lib/links";
import { translate, type Language } from "../lib/i18n";
import { OVERLAYS, isBuilt } from "../overlays";
import type { OverlayArg, OverlayId } from "../overlayTypes";
import type { Notify } from "./notices";

export interface OpenOverlay {
  id: OverlayId;
  arg?: OverlayArg;
}

export function useOverlayStack(notify: Notify, language: Language) {
  const [overlays, setOverlays] = useState<OpenOverlay[]>([]);
  const [pluginMinimized, setPluginMinimized] = useState(false);

  const open = useCallback(
    (id: OverlayId, arg?: OverlayArg) => {
      if (!isBuilt(id)) {
        notify(translate(language, "slash.notInBuild"), "info");
        return;
      }
      if (id === "pluginApp") setPluginMinimized(false);
      setOverlays((shown) => [...shown.filter((o) => o.id !== id), arg ? { id, arg } : { id }]);
    },
    [notify, language],
  );
  const close = useCallback((id: OverlayId) => {
    if (id === "pluginApp") setPluginMinimized(false);
    setOverlays((shown) => shown.filter((o) => o.id !== id));
  }, []);

  // A file path clicked in the conversation opens the file preview, which may send annotations back. Heard
  // from the commit that puts the window in place, as the shortcuts are.
  useLayoutEffect(() => {
    const onPreview = (e: Event) => {
      const path = (e as CustomEvent<{ path?: unknown }>).detail?.path;
      if (typeof path === "string" && path !== "") open("preview", { path, view: "chat" });
    };
    window.addEventListener(OPEN_PREVIEW_EVENT, onPreview);
    return () => window.removeEventListener(OPEN_PREVIEW_EVENT, onPreview);
  }, [open]);

  return {
    overlays,
    open,
    close,
    settingsOpen: overlays.some((o) => o.id === "settings"),
    pluginMinimized,
    setPluginMinimized,
    // A page that fills the window: the notices sit at its bottom edge, clear of its tool bar.
    fullPageOpen: overlays.some((o) => OVERLAYS[o.id].frame === "full"),
  };
}
