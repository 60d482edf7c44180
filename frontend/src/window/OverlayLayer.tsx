// The open pages drawn: the panels inside the chat column, the framed and full pages over the window, and
// the minimised plugin app's restore button.
import { PluginRestoreFab } from "../components/PluginRestoreFab";
import { OVERLAYS, OverlayView } from "../overlays";
import type { OverlayArg, OverlayId } from "../overlayTypes";
import type { Notify } from "./notices";
import type { OpenOverlay } from "./overlayStack";

interface Layer {
  overlays: readonly OpenOverlay[];
  open(id: OverlayId, arg?: OverlayArg): void;
  close(id: OverlayId): void;
  notify: Notify;
}

const pageProps = ({ open, close, notify }: Layer, o: OpenOverlay) => ({
  onClose: () => close(o.id),
  open,
  notify,
  ...(o.arg ? { arg: o.arg } : {}),
});

export function PanelPages(layer: Layer) {
  return (
    <>
      {layer.overlays
        .filter((o) => OVERLAYS[o.id].frame === "panel")
        .map((o) => (
          <OverlayView key={o.id} id={o.id} props={pageProps(layer, o)} />
        ))}
    </>
  );
}

export function FramedPages(layer: Layer & { pluginMinimized: boolean; setPluginMinimized(minimized: boolean): void }) {
  const { pluginMinimized, setPluginMinimized } = layer;
  const pluginOpen = layer.overlays.find((o) => o.id === "pluginApp");
  return (
    <>
      {layer.overlays
        .filter((o) => OVERLAYS[o.id].frame !== "panel")
        .map((o) =>
          o.id === "pluginApp" ? (
            <div key={o.id} className="plugin-slot" hidden={pluginMinimized}>
              <OverlayView
                id={o.id}
                props={{ ...pageProps(layer, o), minimize: () => setPluginMinimized(true), minimized: pluginMinimized }}
              />
            </div>
          ) : (
            <OverlayView key={o.id} id={o.id} props={pageProps(layer, o)} />
          ),
        )}
      {pluginOpen && pluginMinimized && (
        <PluginRestoreFab pluginId={pluginOpen.arg?.pluginId ?? ""} onRestore={() => setPluginMinimized(false)} />
      )}
    </>
  );
}
