// The installed plugin apps: open one in the plugin app host, enable or disable it, uninstall it, or install
// a package. Nothing opens a plugin the user did not choose here.
import { Download, ExternalLink, Power, Trash2 } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { bridgeInvoke } from "../bridge";
import { useConfirm } from "../components/ConfirmDialog";
import { commandError } from "../lib/friendlyError";
import { useT } from "../lib/i18n";
import { pluginApps, pluginServerPort, type PluginEntry } from "../lib/pluginApps";
import type { OverlayProps } from "../overlayTypes";
import { PluginIcon } from "./AppShellPage";

export default function PluginsPage({ onClose, open, notify }: OverlayProps) {
  const t = useT();
  const [confirmView, ask] = useConfirm();
  const [plugins, setPlugins] = useState<PluginEntry[] | null>(null);
  const [port, setPort] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);

  const refresh = useCallback(async () => {
    try {
      setPlugins(await pluginApps.list());
      setError(null);
    } catch (e) {
      setError(commandError(e, t("plugins.failed")));
    }
  }, [t]);

  useEffect(() => {
    void refresh();
    // Icons come from the phone server when it is already running; the list never starts it.
    void bridgeInvoke("mobile_server_status")
      .then((s) => {
        if (s?.running === true) setPort(s.port);
      })
      .catch(() => undefined);
  }, [refresh]);

  // The plugin commands reach no network: their refusals quote what the package or the user named (a count, an
  // id), which the network rules of friendlyError would take for a server's fault or an unreachable address.
  const act = async (work: () => Promise<unknown>, done?: string) => {
    try {
      await work();
      if (done) notify?.(done, "success");
    } catch (e) {
      notify?.(commandError(e, t("plugins.failed")), "error");
    }
    await refresh();
  };

  const install = async () => {
    const chosen = await bridgeInvoke("dialog_open", {
      multiple: false,
      filters: [{ name: t("plugins.installFilter"), extensions: ["velk", "zip"] }],
    }).catch(() => null);
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof path === "string" && path !== "") await act(() => pluginApps.install(path), t("plugins.installed"));
  };

  const openPlugin = async (p: PluginEntry) => {
    // The host loads the plugin from the phone server; starting it here lets the icons show on return.
    if (port === null) setPort(await pluginServerPort());
    onClose();
    open("pluginApp", { pluginId: p.id });
  };

  return (
    <div className="plugins-page" data-testid="plugins-page">
      <h3>{t("plugins.title")}</h3>
      <div className="plugins-actions">
        <button data-testid="plugin-install" onClick={() => void install()}>
          <Download size={14} /> {t("plugins.install")}
        </button>
      </div>
      {error && <div className="error-text">{error}</div>}
      {plugins && plugins.length === 0 && <div className="hint">{t("plugins.empty")}</div>}
      <ul className="plugin-list">
        {(plugins ?? []).map((p) => (
          <li key={p.id} className={`plugin-row${p.enabled === false ? " off" : ""}`} data-plugin-id={p.id}>
            {port !== null ? <PluginIcon port={port} plugin={p} size={28} /> : <PluginIcon port={0} plugin={{ id: p.id, icon: "" }} size={28} />}
            <div className="plugin-info">
              <strong>{p.name || p.id}</strong> <span className="muted">v{p.version}</span>
              {p.sample && (
                <span className="chip" data-testid="plugin-sample">
                  {t("plugins.sample")}
                </span>
              )}
              {p.enabled === false && <span className="chip">{t("plugins.disabled")}</span>}
              {p.description && <div className="muted">{p.description}</div>}
              <div className="muted">{p.permissions.length ? t("plugins.permissions", p.permissions.join(", ")) : t("plugins.noPermissions")}</div>
            </div>
            <div className="plugin-row-actions">
              <button data-testid="plugin-open" disabled={p.enabled === false} onClick={() => void openPlugin(p)}>
                <ExternalLink size={13} /> {t("plugins.open")}
              </button>
              <button data-testid="plugin-toggle" onClick={() => void act(() => pluginApps.setEnabled(p.id, p.enabled === false))}>
                <Power size={13} /> {p.enabled === false ? t("plugins.enable") : t("plugins.disable")}
              </button>
              <button
                data-testid="plugin-uninstall"
                onClick={() =>
                  void (async () => {
                    if (await ask(t("plugins.uninstallConfirm", p.name || p.id))) await act(() => pluginApps.uninstall(p.id), t("plugins.uninstalled"));
                  })()
                }
              >
                <Trash2 size={13} /> {t("plugins.uninstall")}
              </button>
            </div>
          </li>
        ))}
      </ul>
      {confirmView}
    </div>
  );
}
