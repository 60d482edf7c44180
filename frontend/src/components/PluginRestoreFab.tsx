// The floating button that brings a minimised plugin app back. It starts the phone server when it is not
// running, so the plugin's icon can show.
import { useEffect, useState } from "react";
import { useT } from "../lib/i18n";
import { pluginApps, pluginServerPort, type PluginEntry } from "../lib/pluginApps";
import { PluginIcon } from "../pages/AppShellPage";

export function PluginRestoreFab({ pluginId, onRestore }: { pluginId: string; onRestore(): void }) {
  const t = useT();
  const [port, setPort] = useState<number | null>(null);
  const [plugin, setPlugin] = useState<PluginEntry | null>(null);
  useEffect(() => {
    let live = true;
    void (async () => {
      const known = await pluginServerPort();
      if (!live || known === null) return;
      setPort(known);
      const entry = (await pluginApps.list().catch(() => [])).find((p) => p.id === pluginId);
      if (live && entry) setPlugin(entry);
    })();
    return () => {
      live = false;
    };
  }, [pluginId]);
  const label = t("plugins.restore", plugin?.name || pluginId);
  return (
    <button className="plugin-restore-fab" data-testid="plugin-restore" title={label} aria-label={label} onClick={onRestore}>
      <PluginIcon port={port ?? 0} plugin={port !== null && plugin ? plugin : { id: pluginId, icon: "" }} size={26} />
    </button>
  );
}
