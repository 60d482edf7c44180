// The plugin app host: a top bar and a sandboxed frame loading the plugin from the phone server, with the
// message bridge between them. Minimising hides the host without unmounting it, so the plugin keeps running.
import { ArrowLeft, Minus, Puzzle } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { bridgeInvoke } from "../bridge";
import { useT } from "../lib/i18n";
import { pluginApps, pluginFileUrl, pluginServerPort, type PluginEntry } from "../lib/pluginApps";
import { PluginBridgeHost, fromPlugin } from "../lib/pluginBridge";
import { snapshotOf, useThemeState } from "../lib/themes";
import { commandError } from "../lib/friendlyError";
import type { OverlayProps } from "../overlayTypes";

/** A plugin's icon from the phone server; a generic icon when it has none. A picture that fails to load is
 * hidden (`hideFailed`, the host's top bar) or replaced by the generic icon. */
export function PluginIcon({
  port,
  plugin,
  size = 20,
  hideFailed = false,
}: {
  port: number;
  plugin: Pick<PluginEntry, "id" | "icon">;
  size?: number;
  hideFailed?: boolean;
}) {
  const [failed, setFailed] = useState(false);
  if (failed && hideFailed) return null;
  if (!plugin.icon || failed) return <Puzzle size={size} className="plugin-icon generic" />;
  return (
    <img
      className="plugin-icon"
      width={size}
      height={size}
      alt=""
      src={pluginFileUrl(port, plugin.id, plugin.icon)}
      onError={() => setFailed(true)}
    />
  );
}

export default function AppShellPage({ onClose, open, arg, notify, minimize, minimized }: OverlayProps) {
  const t = useT();
  // The interface language, as the dictionary in use names it.
  const language = t("plugins.locale");
  const pluginId = arg?.pluginId ?? "";
  const themeState = useThemeState();
  const snapshot = useMemo(() => snapshotOf(themeState), [themeState]);
  const [port, setPort] = useState<number | null>(null);
  const [plugin, setPlugin] = useState<PluginEntry | null>(null);
  const [error, setError] = useState<string | null>(null);
  const frame = useRef<HTMLIFrameElement>(null);
  // What the bridge reads at each message; a change of language or theme does not make a new bridge (a new
  // one would wait for a "ready" the running plugin has already sent).
  const latest = useRef({ snapshot, language, notify, t });
  latest.current = { snapshot, language, notify, t };
  const hostVersion = useRef<string | null>(null);

  useEffect(() => {
    let live = true;
    setPlugin(null);
    setPort(null);
    setError(null);
    void (async () => {
      const text = latest.current.t;
      const [known, app] = await Promise.all([pluginServerPort(), bridgeInvoke("get_app_version").catch(() => null)]);
      if (!live) return;
      hostVersion.current = typeof app?.version === "string" && app.version !== "" ? app.version : null;
      if (known === null) {
        setError(text("plugins.host.unavailable"));
        return;
      }
      try {
        const entry = (await pluginApps.list()).find((p) => p.id === pluginId);
        if (!live) return;
        if (!entry) {
          setError(text("plugins.host.missing"));
          return;
        }
        setPlugin(entry);
        setPort(known);
      } catch (e) {
        if (live) setError(commandError(e, text("plugins.failed")));
      }
    })();
    return () => {
      live = false;
    };
  }, [pluginId]);

  const bridge = useMemo(() => {
    if (!plugin || port === null) return null;
    return new PluginBridgeHost({
      pluginId: plugin.id,
      permissions: plugin.permissions,
      locale: () => latest.current.language,
      theme: () => latest.current.snapshot,
      hostVersion: () => hostVersion.current,
      post: (message) => frame.current?.contentWindow?.postMessage(message, "*"),
      toast: (text) => latest.current.notify?.(text, "info"),
      warn: (text) => latest.current.notify?.(text, "warning"),
      text: (key, ...args) => latest.current.t(key, ...args),
      apps: pluginApps,
      setTimeout: (fn, ms) => window.setTimeout(fn, ms),
      clearTimeout: (id) => window.clearTimeout(id),
    });
  }, [plugin, port]);

  useEffect(() => {
    if (!bridge) return;
    const onMessage = (e: MessageEvent) => {
      if (fromPlugin(e, port, frame.current?.contentWindow ?? null)) bridge.receive(e.data);
    };
    window.addEventListener("message", onMessage);
    return () => {
      window.removeEventListener("message", onMessage);
      bridge.close();
    };
  }, [bridge, port]);

  const sent = useRef(JSON.stringify(snapshot));
  useEffect(() => {
    const now = JSON.stringify(snapshot);
    if (now === sent.current) return;
    sent.current = now;
    bridge?.themeChanged(snapshot.base);
  }, [snapshot, bridge]);

  const title = plugin ? plugin.name || plugin.id : pluginId;
  return (
    <div className="plugin-host" data-testid="plugin-host" data-plugin={pluginId} data-minimized={minimized ? "true" : "false"}>
      <div className="plugin-bar">
        <button
          data-testid="plugin-back"
          onClick={() => {
            onClose();
            open("github");
          }}
        >
          <ArrowLeft size={14} /> {t("plugins.host.back")}
        </button>
        {plugin && port !== null && <PluginIcon port={port} plugin={plugin} hideFailed />}
        <strong>{title}</strong>
        {plugin && <span className="muted">v{plugin.version}</span>}
        <button className="plugin-minimize" data-testid="plugin-minimize" title={t("plugins.host.minimize")} onClick={() => minimize?.()}>
          <Minus size={14} /> {t("plugins.host.minimize")}
        </button>
      </div>
      <div className="plugin-body">
        {error ? (
          <div className="plugin-error" data-testid="plugin-error">
            {error}
          </div>
        ) : port === null || !plugin ? (
          <div className="overlay-loading">{t("plugins.host.loading")}</div>
        ) : (
          <iframe
            ref={frame}
            className="plugin-frame"
            data-testid="plugin-frame"
            sandbox="allow-scripts"
            referrerPolicy="no-referrer"
            title={title}
            src={pluginFileUrl(port, plugin.id)}
          />
        )}
      </div>
    </div>
  );
}
