// The conversation screen: the top bar with the connection pill and its network dialog, the history
// banner, the messages, the cards that wait for an answer and the composer.
import { useRef, useState } from "react";
import { Mark } from "./Mark";
import { useT } from "../lib/i18n";
import type { MobileController, View } from "./controller";
import { MessageList } from "./MessageList";
import { Composer } from "./Composer";
import { Cards } from "./Cards";
import { Drawer, edgeSwipeOpens } from "./Drawer";
import { WorkflowPanel } from "./WorkflowPanel";
import { HomeHint } from "./HomeHint";
import { mmss, useTick } from "./tick";
import { setFontSize, setTheme, storedFontSize, storedTheme, type FontSize } from "./look";

function NetworkDialog({ c, view, onClose }: { c: MobileController; view: View; onClose(): void }) {
  const t = useT();
  const copy = (text: string) => {
    void navigator.clipboard?.writeText(text).then(
      () => c.toast(t("mobile.copied")),
      () => undefined,
    );
  };
  const lan = view.lanDialog;
  return (
    <div className="m-sheet-backdrop" onClick={onClose}>
      <div className="m-dialog" role="dialog" aria-label={t("mobile.netTitle")} onClick={(e) => e.stopPropagation()}>
        <h2>{t("mobile.netTitle")}</h2>
        <p className="m-muted">{t("mobile.netDesc")}</p>
        <div className="m-row">
          <span>{t("mobile.netHistory")}</span>
          <button type="button" onClick={() => void c.pullHistory()}>
            {t("mobile.netPull")}
          </button>
        </div>
        {view.route === "wan" && (
          <div className="m-row">
            <span>{t("mobile.networkSwitchLan")}</span>
            {lan.state === "ready" ? (
              <button type="button" className="m-primary" onClick={() => void c.jumpToLan(lan.url)}>
                {t("mobile.networkSwitchLanGo")}
              </button>
            ) : (
              <button type="button" disabled={lan.state === "resolving"} onClick={() => void c.openLanDialog()}>
                {lan.state === "resolving" ? t("mobile.networkSwitchLanBusy") : lan.state === "error" ? t("mobile.lanSwitchRetry") : t("mobile.networkSwitchLanGo")}
              </button>
            )}
          </div>
        )}
        {lan.state === "error" && <p className="m-error">{t("mobile.lanSwitchDialogError")}</p>}
        <div className="m-row">
          <span>{t("mobile.netDirect")}</span>
          <code>{view.relay.lan_url ?? t("mobile.netDirectNone")}</code>
          {view.relay.lan_url && (
            <button type="button" onClick={() => copy(view.relay.lan_url ?? "")}>
              {t("mobile.copy")}
            </button>
          )}
        </div>
        {view.relay.relay_url && (
          <div className="m-row">
            <span>{t("mobile.netRelay")}</span>
            <code>{view.relay.relay_url}</code>
            <button type="button" onClick={() => copy(view.relay.relay_url ?? "")}>
              {t("mobile.copy")}
            </button>
          </div>
        )}
        <div className="m-row">
          <button
            type="button"
            className="m-danger"
            onClick={() => {
              if (window.confirm(t("mobile.netResetConfirm"))) c.unpair(false);
            }}
          >
            {t("mobile.netReset")}
          </button>
          <span className="m-muted">{t("mobile.netResetTip")}</span>
        </div>
        <button type="button" onClick={onClose}>
          {t("mobile.netClose")}
        </button>
      </div>
    </div>
  );
}

export function ChatScreen({ c, view }: { c: MobileController; view: View }) {
  const t = useT();
  const [network, setNetwork] = useState(false);
  const [drawer, setDrawer] = useState(false);
  const [theme, setThemeState] = useState(storedTheme);
  const [fontMenu, setFontMenu] = useState(false);
  const [font, setFont] = useState<FontSize>(storedFontSize);
  const act = view.conv.activity;
  const now = useTick(act.running);
  const elapsed = act.startedAt === null ? 0 : (act.paused && act.pausedAt !== null ? act.pausedAt : now) - act.startedAt;
  const lastTool = act.tools[act.tools.length - 1]?.name;
  const status = view.socket === "online" ? t("mobile.connected") : view.socket === "connecting" ? t("mobile.connecting") : t("mobile.disconnected");
  // A swipe in from the right edge opens the drawer.
  const edge = useRef<{ x: number; y: number } | null>(null);
  return (
    <div
      className="m-app"
      onTouchStart={(e) => {
        const p = e.touches[0];
        edge.current = p && !drawer ? { x: p.clientX, y: p.clientY } : null;
      }}
      onTouchEnd={(e) => {
        const p = e.changedTouches[0];
        const from = edge.current;
        edge.current = null;
        if (from && p && edgeSwipeOpens(from.x, window.innerWidth, p.clientX - from.x, p.clientY - from.y)) setDrawer(true);
      }}
    >
      <header className="m-top">
        <button type="button" className="m-brand" aria-label={t("mobile.openDrawer")} onClick={() => setDrawer((d) => !d)}>
          <Mark className="m-mark-small" />
          Velkor
        </button>
        <button type="button" className="m-pill" data-route={view.route} data-socket={view.socket} onClick={() => setNetwork(true)}>
          {act.running ? (
            <>
              <span className="m-spinner" aria-hidden="true" />{" "}
              {(act.paused ? t("mobile.paused") : lastTool || t("mobile.executing")) + " " + mmss(elapsed)}
            </>
          ) : (
            <>
              <span className={"m-dot m-dot-" + view.socket} />
              {(view.route === "lan" ? t("mobile.connLan") : t("mobile.connRelay")) + " · " + status}
            </>
          )}
        </button>
        <button type="button" className="m-icon" aria-label={t("mobile.fontSize")} onClick={() => setFontMenu((m) => !m)}>
          Aa
        </button>
        <button
          type="button"
          className="m-icon"
          aria-label={theme === "dark" ? t("mobile.switchToLight") : t("mobile.switchToDark")}
          onClick={() => {
            const next = theme === "dark" ? "light" : "dark";
            setTheme(next);
            setThemeState(next);
          }}
        >
          {theme === "dark" ? "☀" : "☾"}
        </button>
        {fontMenu && (
          <div className="m-menu" role="menu" aria-label={t("mobile.fontSize")}>
            {(
              [
                ["standard", "mobile.fontStandard", 16],
                ["large", "mobile.fontLarge", 17],
                ["xlarge", "mobile.fontXlarge", 18],
              ] as const
            ).map(([size, key, px]) => (
              <button
                key={size}
                type="button"
                role="menuitemradio"
                aria-checked={font === size}
                onClick={() => {
                  setFontSize(size);
                  setFont(size);
                  setFontMenu(false);
                }}
              >
                {t(key)} <span style={{ fontSize: px }}>Aa</span>
              </button>
            ))}
          </div>
        )}
      </header>
      {view.historyError && (
        <button type="button" className="m-banner" onClick={() => void c.loadHistory(true)}>
          {view.historyError}
        </button>
      )}
      <HomeHint />
      <MessageList c={c} view={view} />
      <WorkflowPanel c={c} view={view} />
      <Cards c={c} view={view} />
      <Composer c={c} view={view} />
      {network && <NetworkDialog c={c} view={view} onClose={() => setNetwork(false)} />}
      {drawer && <Drawer c={c} view={view} onClose={() => setDrawer(false)} />}
    </div>
  );
}
