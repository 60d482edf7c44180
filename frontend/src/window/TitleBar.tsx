// The window's own title bar (it has no system one): the agent's working sign, the product menu (feedback
// in the agent's browser, the update page), the version and the window's buttons.
import { Bot, Minus, Square, X } from "lucide-react";
import { useEffect, useState } from "react";
import { bridgeInvoke } from "../bridge";
import { useT } from "../lib/i18n";
import { FEEDBACK_URL, openExternal } from "../lib/links";

export function TitleBar({ working, onVersion }: { working: boolean; onVersion: () => void }) {
  const t = useT();
  const [version, setVersion] = useState("");
  const [menu, setMenu] = useState(false);
  useEffect(() => {
    bridgeInvoke("get_app_version")
      .then((info) => setVersion(typeof info?.version === "string" ? info.version : ""))
      .catch(() => undefined);
  }, []);
  return (
    <header
      className="titlebar"
      onMouseDown={(e) => {
        // The window has no system title bar: dragging the page's own moves it.
        if (e.button === 0 && !(e.target as HTMLElement).closest("button")) void bridgeInvoke("window_start_dragging");
      }}
      onDoubleClick={(e) => {
        if (!(e.target as HTMLElement).closest("button")) void bridgeInvoke("window_toggle_maximize");
      }}
    >
      <Bot size={16} className={working ? "agent-working" : "agent-idle"} data-testid="agent-state" />
      <button className="title" data-testid="product-menu" onClick={() => setMenu((m) => !m)}>
        Velkor
      </button>
      {menu && (
        <div className="product-menu" role="menu" onMouseLeave={() => setMenu(false)}>
          <button
            role="menuitem"
            data-testid="menu-feedback"
            onClick={() => {
              setMenu(false);
              void openExternal(FEEDBACK_URL);
            }}
          >
            {t("app.feedback")}
          </button>
          <button
            role="menuitem"
            data-testid="menu-version"
            onClick={() => {
              setMenu(false);
              onVersion();
            }}
          >
            {t("app.versionCheck")}
          </button>
        </div>
      )}
      <span className="version" id="app-version">
        {version}
      </span>
      <div className="buttons">
        <button title={t("titleBar.minimize")} onClick={() => void bridgeInvoke("window_minimize")}>
          <Minus size={14} />
        </button>
        <button title={t("titleBar.maximize")} onClick={() => void bridgeInvoke("window_toggle_maximize")}>
          <Square size={12} />
        </button>
        <button title={t("titleBar.close")} onClick={() => void bridgeInvoke("window_close")}>
          <X size={14} />
        </button>
      </div>
    </header>
  );
}
