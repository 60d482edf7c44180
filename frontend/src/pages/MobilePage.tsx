// The phone connection page: the phone server's switch, the pairing password and QR code, the local-network
// address, the peer-to-peer guide, the official relay and an own relay node, and maintenance.
import { Laptop, Smartphone } from "lucide-react";
import { QRCodeCanvas } from "qrcode.react";
import { useCallback, useEffect, useMemo, useRef, useState, type ChangeEvent, type ReactNode } from "react";
import { bridgeInvoke } from "../bridge";
import { useConfirm } from "../components/ConfirmDialog";
import { useT } from "../lib/i18n";
import { publicEntryOf, troubledParts, readRelay, readServer, refusedByRelay, routeOf, scanLink, shortError, type Channel, type RelayStatus, type ServerStatus } from "../lib/phoneLink";
import type { OverlayProps } from "../overlayTypes";

const POLL_MS = 5000;
const RECHECK_MS = 2000;
const SETTLE_MS = 800;
const COPIED_MS = 1500;

type Section = "password" | "qr" | "lan" | "p2p" | "relay" | "vps";

export default function MobilePage({ notify }: OverlayProps) {
  const t = useT();
  const [confirmView, ask] = useConfirm();
  const [server, setServer] = useState<ServerStatus | null>(null);
  const [relay, setRelay] = useState<RelayStatus | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [open, setOpen] = useState<Section>("password");
  const [password, setPassword] = useState("");
  const [node, setNode] = useState({ url: "", token: "", publicUrl: "" });
  const [nodeError, setNodeError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [changes, setChanges] = useState(0);
  const timers = useRef<number[]>([]);
  const live = useRef(true);

  const report = useCallback((e: unknown) => notify?.(shortError(e), "error"), [notify]);

  const refresh = useCallback(async () => {
    const answer = await bridgeInvoke("mobile_server_status").catch(() => null);
    if (!live.current) return;
    const s = readServer(answer);
    setServer(s);
    setFailure(s ? null : t("mobile.statusFailed"));
    const r = await bridgeInvoke("relay_client_status").catch(() => null);
    if (live.current) setRelay(readRelay(r));
  }, [t]);

  const later = useCallback(
    (ms: number) => {
      timers.current.push(window.setTimeout(() => void refresh(), ms));
    },
    [refresh],
  );

  useEffect(() => {
    live.current = true;
    const pending = timers.current;
    void refresh();
    return () => {
      live.current = false;
      for (const id of pending) window.clearTimeout(id);
    };
  }, [refresh]);

  const running = server?.running === true;
  // Phones reach the server only while it listens on the network; a server that hosts plugin pages alone
  // (on loopback) leaves phone access off.
  const phoneOn = running && server?.listenAll === true;
  const passwordSet = server?.passwordSet === true;
  // The code carries the caller token the relay asks of a phone; without one (not issued yet) the bare
  // address, where the relay's own page asks for it.
  const publicUrl = relay?.scanUrl || relay?.publicUrl || "";
  const link = useMemo(
    () => (phoneOn && passwordSet && publicUrl ? scanLink(publicUrl, Date.now()) : null),
    [phoneOn, passwordSet, publicUrl],
  );

  // While the server runs with the relay on, the page follows the channels every 5 s.
  useEffect(() => {
    if (!phoneOn || !relay?.enabled) return;
    const id = window.setInterval(() => void refresh(), POLL_MS);
    return () => window.clearInterval(id);
  }, [phoneOn, relay?.enabled, refresh]);

  // Until a scan link exists, every change is checked once more 2 s later.
  useEffect(() => {
    if (changes === 0 || link) return;
    const id = window.setTimeout(() => void refresh(), RECHECK_MS);
    return () => window.clearTimeout(id);
  }, [changes, link, refresh]);

  const changed = () => setChanges((n) => n + 1);

  const toggleServer = async () => {
    try {
      if (phoneOn) await bridgeInvoke("mobile_server_stop");
      else {
        await bridgeInvoke("mobile_server_start", {});
        // Without a relay configured the local route is all there is: nothing to switch on, nothing to report.
        if (relay?.configured) await bridgeInvoke("relay_client_set_enabled", { enabled: true }).catch(report);
      }
    } catch (e) {
      report(e);
    }
    await refresh();
    later(SETTLE_MS);
    changed();
  };

  const enableRelay = async () => {
    await bridgeInvoke("relay_client_set_enabled", { enabled: true }).catch(report);
    await refresh();
    changed();
  };

  const savePassword = async () => {
    try {
      await bridgeInvoke("mobile_password_set", { password });
      setPassword("");
      if (!relay?.enabled && relay?.configured) await bridgeInvoke("relay_client_set_enabled", { enabled: true }).catch(report);
    } catch (e) {
      report(e);
    }
    await refresh();
    later(SETTLE_MS);
    later(2500);
    changed();
  };

  // Each field's change is taken into the form as it stands, not as the last render saw it.
  const editNode = (field: keyof typeof node) => (e: ChangeEvent<HTMLInputElement>) => {
    const value = e.target.value;
    setNode((n) => ({ ...n, [field]: value }));
  };

  const saveNode = async () => {
    if (node.url.trim() === "") {
      setNodeError(t("mobile.vpsEmpty"));
      return;
    }
    setNodeError(null);
    try {
      // The public entry left empty is the node's own (its host on the relay's public port), as the form
      // says: the stored one belongs to the node the desktop used before and would stay.
      const publicUrl = node.publicUrl.trim() || publicEntryOf(node.url);
      await bridgeInvoke("relay_client_update_node", { url: node.url.trim(), token: node.token, publicUrl });
      notify?.(t("mobile.vpsSaved"), "success");
    } catch (e) {
      report(e);
    }
    await refresh();
    later(1500);
    changed();
  };

  const resetNode = async () => {
    if (!(await ask(t("mobile.vpsResetConfirm")))) return;
    try {
      await bridgeInvoke("relay_client_reset_official");
      setNode({ url: "", token: "", publicUrl: "" });
    } catch (e) {
      report(e);
    }
    await refresh();
    changed();
  };

  const maintain = async (question: string, run: () => Promise<unknown>) => {
    if (!(await ask(question))) return;
    try {
      await run();
      notify?.(t("mobile.done"), "success");
    } catch (e) {
      report(e);
    }
    await refresh();
    changed();
  };

  const copy = async (value: string, mark = false) => {
    try {
      await navigator.clipboard.writeText(value);
      if (mark) {
        setCopied(true);
        window.setTimeout(() => live.current && setCopied(false), COPIED_MS);
      } else notify?.(t("mobile.copied"), "success");
    } catch (e) {
      report(e);
    }
  };

  const route = routeOf(server, relay);
  const troubles = troubledParts(server, relay);
  const channelText = (c: Channel | null) => {
    if (!c || !c.status) return t("mobile.unknown");
    if (c.status === "connected") return t("mobile.connected");
    if (c.status === "retrying") return t("mobile.retrying", c.attempts);
    if (c.status === "fault") return `${t("mobile.fault")}${c.reason ? `：${c.reason}` : ""}`;
    if (c.status === "disabled") return t("mobile.channelOff");
    return c.status;
  };

  const section = (id: Section, title: ReactNode, body: ReactNode) => (
    <section className={`mobile-section${open === id ? " open" : ""}`} data-section={id}>
      <button className="mobile-section-head" onClick={() => setOpen(id)}>
        {title}
      </button>
      {open === id && <div className="mobile-section-body">{body}</div>}
    </section>
  );

  let qrBody: ReactNode;
  if (link) {
    qrBody = (
      <div className="mobile-qr">
        <div className="qr-box" data-testid="mobile-qr" data-link={link}>
          <QRCodeCanvas value={link} size={150} level="M" fgColor="#000000" bgColor="#ffffff" marginSize={2} />
        </div>
        <button onClick={() => void copy(link)}>{t("mobile.copyLink")}</button>
      </div>
    );
  } else if (phoneOn && passwordSet && relay?.enabled) qrBody = <div className="hint" data-testid="qr-waiting">{t("mobile.qrWaiting")}</div>;
  else if (phoneOn && passwordSet && relay && !relay.configured) qrBody = <div className="hint" data-testid="qr-no-relay">{t("mobile.qrNoRelay")}</div>;
  else if (phoneOn && passwordSet)
    qrBody = (
      <div className="hint">
        {t("mobile.qrRelayOff")} <button onClick={() => void enableRelay()}>{t("mobile.qrEnableRelay")}</button>
      </div>
    );
  else qrBody = <div className="hint">{t("mobile.qrNeedPassword")}</div>;

  return (
    <div className="mobile-page" data-testid="mobile-page" data-route={route}>
      <div className="mobile-head">
        <div>
          <h3>{t("mobile.title")}</h3>
          <div className="hint" data-testid="mobile-hint">
            {phoneOn ? t("mobile.on") : t("mobile.off")}
          </div>
        </div>
        <label className="switch">
          <input type="checkbox" data-testid="mobile-switch" checked={phoneOn} onChange={() => void toggleServer()} />
          <span />
        </label>
      </div>
      {failure && <div className="error-text">{failure}</div>}
      <div className="mobile-topology" data-testid="mobile-route">
        <Laptop size={18} aria-label={t("mobile.desktop")} />
        <span className={`route route-${route}`}>{t(`mobile.route.${route}`)}</span>
        <Smartphone size={18} aria-label={t("mobile.phone")} className={phoneOn && server?.paired ? "ready" : ""}>
          <title>{phoneOn && server?.paired ? t("mobile.phoneReady") : t("mobile.phoneOff")}</title>
        </Smartphone>
      </div>
      {troubles.length > 0 && (
        <div className="warn-text route-fault" data-testid="mobile-route-fault">
          {troubles.map(({ part, channel: c }) => `${t(part === "relay" ? "mobile.channelRelay" : "mobile.channelTunnel")}${channelText(c)}`).join(t("mobile.partJoin"))}
        </div>
      )}
      {running && (
        <div className="hint" data-testid="mobile-listen">
          {server?.listenAll ? t("mobile.listenAll") : t("mobile.listenLoopback")}
        </div>
      )}
      {section(
        "password",
        <>
          ① {t("mobile.password")} <span className="chip">{t("mobile.required")}</span>
        </>,
        <>
          <form
            className="row"
            onSubmit={(e) => {
              e.preventDefault();
              void savePassword();
            }}
          >
            <input
              type="password"
              data-testid="mobile-password"
              autoComplete="new-password"
              placeholder={t("mobile.passwordPlaceholder")}
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
            <button type="submit" data-testid="mobile-password-save">
              {t("mobile.save")}
            </button>
          </form>
          <div className="hint" data-testid="password-state">
            {passwordSet ? t("mobile.passwordSet") : t("mobile.passwordUnset")}
          </div>
        </>,
      )}
      {section(
        "qr",
        <>② {t("mobile.qr")}</>,
        <>
          {qrBody}
          <ol className="hint">
            <li>{t("mobile.qrStep1")}</li>
            <li>{t("mobile.qrStep2")}</li>
            <li>{t("mobile.qrStep3")}</li>
          </ol>
        </>,
      )}
      {section(
        "lan",
        t("mobile.lan"),
        <>
          {server?.lanUrl ? (
            <div className="row">
              <code data-testid="mobile-lan">{server.lanUrl}</code>
              <button onClick={() => void copy(server.lanUrl ?? "", true)}>{copied ? t("mobile.copied") : t("mobile.copyAddress")}</button>
            </div>
          ) : (
            <div className="hint">{t("mobile.lanOff")}</div>
          )}
          <div className="warn-text">{t("mobile.lanPlain")}</div>
        </>,
      )}
      {section(
        "p2p",
        t("mobile.p2p"),
        <ol className="hint">
          <li>{t("mobile.p2pGuide1")}</li>
          <li>{t("mobile.p2pGuide2")}</li>
          <li>{t("mobile.p2pNote")}</li>
        </ol>,
      )}
      {section(
        "relay",
        t("mobile.relay"),
        <dl className="mobile-relay" data-testid="mobile-relay">
          <dt>{t("mobile.relayServer")}</dt>
          <dd>{relay?.publicUrl || "—"}</dd>
          <dt>{t("mobile.deviceId")}</dt>
          <dd>{relay?.deviceId || "—"}</dd>
          <dt>{t("mobile.channelRelay")}</dt>
          <dd data-testid="relay-channel">{channelText(relay?.relay ?? null)}</dd>
          <dt>{t("mobile.channelTunnel")}</dt>
          <dd data-testid="tunnel-channel">{channelText(relay?.tunnel ?? null)}</dd>
          {(refusedByRelay(relay?.relay ?? null) || refusedByRelay(relay?.tunnel ?? null)) && (
            <dd className="warn-text">{t("mobile.tokenMismatch")}</dd>
          )}
        </dl>,
      )}
      {section(
        "vps",
        t("mobile.vps"),
        <div className="mobile-vps">
          <ol className="hint" data-testid="vps-hint">
            <li>{t("mobile.vpsGuide1", relay?.deviceId || "—")}</li>
            <li>{t("mobile.vpsGuide2")}</li>
            <li>{t("mobile.vpsGuide3")}</li>
          </ol>
          <input data-testid="vps-url" placeholder={t("mobile.vpsUrl")} value={node.url} onChange={editNode("url")} />
          <input
            type="password"
            data-testid="vps-token"
            placeholder={t("mobile.vpsToken")}
            value={node.token}
            onChange={editNode("token")}
          />
          <input
            data-testid="vps-public"
            placeholder={t("mobile.vpsPublic")}
            value={node.publicUrl}
            onChange={editNode("publicUrl")}
          />
          {nodeError && <div className="error-text">{nodeError}</div>}
          <div className="row">
            <button data-testid="vps-save" onClick={() => void saveNode()}>
              {t("mobile.vpsSave")}
            </button>
            <button onClick={() => void resetNode()}>{t("mobile.vpsReset")}</button>
          </div>
        </div>,
      )}
      <section className="mobile-section maintenance">
        <h4>{t("mobile.maintenance")}</h4>
        <div className="row">
          <button onClick={() => void maintain(t("mobile.rotateConfirm"), () => bridgeInvoke("relay_caller_token_rotate"))}>{t("mobile.rotate")}</button>
          <button onClick={() => void maintain(t("mobile.resetConfirm"), () => bridgeInvoke("mobile_token_regenerate"))}>{t("mobile.resetPairing")}</button>
        </div>
      </section>
      {confirmView}
    </div>
  );
}
