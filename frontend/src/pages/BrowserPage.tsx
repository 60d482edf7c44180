// The browser page: whether the agent's browser tools use the managed browser or a browser the user runs
// with a debugging port, found by detection.
import { useCallback, useEffect, useState } from "react";
import { bridgeInvoke } from "../bridge";
import type { BrowserConnection, DetectedBrowser } from "../generated/commands.gen";
import { useT } from "../lib/i18n";
import { bareAddress, errorText, probeDetail, str } from "../lib/capability";
import "./capability.css";

type Probe = { state: "idle" } | { state: "probing" } | { state: "ok"; text: string } | { state: "failed" };

export default function BrowserPage() {
  const t = useT();
  const [mode, setMode] = useState<"managed" | "external">("managed");
  const [conn, setConn] = useState<Partial<BrowserConnection>>({});
  const [probe, setProbe] = useState<Probe>({ state: "idle" });
  const [found, setFound] = useState<DetectedBrowser[] | null>(null);
  const [detecting, setDetecting] = useState(false);
  const [notice, setNotice] = useState("");

  const test = useCallback(async (url: string) => {
    setProbe({ state: "probing" });
    try {
      const answer = await bridgeInvoke("test_browser_cdp_url", { url });
      setProbe({ state: "ok", text: probeDetail(answer ?? "") });
    } catch {
      setProbe({ state: "failed" });
    }
  }, []);

  useEffect(() => {
    bridgeInvoke("get_browser_connection")
      .then((c) => {
        setConn(c ?? {});
        if (c?.url) {
          setMode("external");
          void test(c.url);
        }
      })
      .catch((e: unknown) => setNotice(errorText(e)));
  }, [test]);

  const switchToManaged = async () => {
    setMode("managed");
    if (!str(conn.url)) return; // nothing stored: nothing to change
    try {
      await bridgeInvoke("set_browser_cdp_url", { url: "" });
      setConn({});
      setProbe({ state: "idle" });
      setNotice(t("browser.backToManaged"));
    } catch (e) {
      setNotice(errorText(e));
    }
  };

  const detect = async () => {
    setDetecting(true);
    try {
      setFound((await bridgeInvoke("detect_cdp_browsers")) ?? []);
    } catch (e) {
      setFound([]);
      setNotice(errorText(e));
    } finally {
      setDetecting(false);
    }
  };

  const choose = async (b: DetectedBrowser) => {
    const url = b.url;
    const identity = { name: b.name, exe_path: b.exe_path, user_data_dir: b.user_data_dir || null };
    try {
      await bridgeInvoke("set_browser_cdp_url", { url, identity });
      setConn({ url, ...identity });
      setNotice(t("browser.savedConnected", b.name || bareAddress(url)));
      void test(url);
    } catch (e) {
      setNotice(errorText(e));
    }
  };

  const url = str(conn.url);
  return (
    <div className="cap-page" data-page="browser">
      <header className="cap-head">
        <h2>{t("browser.section")}</h2>
      </header>
      <p className="cap-muted">{t("browser.sectionHint")}</p>
      <div className="cap-row">
        <button className={`cap-chip${mode === "managed" ? " selected" : ""}`} data-mode="managed" onClick={() => void switchToManaged()}>
          {t("browser.managed")}
        </button>
        <button className={`cap-chip${mode === "external" ? " selected" : ""}`} data-mode="external" onClick={() => setMode("external")}>
          {t("browser.external")}
        </button>
      </div>
      {notice && (
        <div className="cap-ok" data-testid="browser-notice">
          {notice}
        </div>
      )}
      {mode === "external" && (
        <section className="cap-sub">
          <h3>{t("browser.connectTitle")}</h3>
          {url && (
            <div className="cap-card" data-testid="browser-current">
              <div className="cap-card-head">
                <strong>{str(conn.name) || bareAddress(url)}</strong>
                <code className="cap-muted">{url}</code>
                <span className="cap-spacer" />
                {probe.state === "failed" ? (
                  <>
                    <span className="cap-badge danger">{t("browser.stale")}</span>
                    <button className="cap-button" onClick={() => void switchToManaged()}>
                      {t("browser.switchBack")}
                    </button>
                  </>
                ) : (
                  <span className="cap-badge">{t("browser.inUse")}</span>
                )}
              </div>
              <p className="cap-text" data-testid="browser-probe">
                {probe.state === "probing" && t("browser.probing")}
                {probe.state === "ok" && t("browser.connected", probe.text)}
                {probe.state === "failed" && t("browser.unreachable")}
              </p>
            </div>
          )}
          <ol className="cap-list">
            <li>{t("browser.guide1")}</li>
            <li>{t("browser.guide2")}</li>
          </ol>
          <button className="cap-button primary" data-testid="browser-detect" disabled={detecting} onClick={() => void detect()}>
            {t("browser.detect")}
          </button>
          {found !== null &&
            (found.length === 0 ? (
              <p className="cap-muted">{t("browser.noneFound")}</p>
            ) : (
              <ul className="cap-cards" data-testid="browser-found">
                {found.map((b) => (
                  <li key={b.url} className="cap-card">
                    <button className="cap-card-head plain" data-url={b.url} onClick={() => void choose(b)}>
                      <strong>{b.name}</strong>
                      <code className="cap-muted">{b.url}</code>
                      <span className="cap-spacer" />
                      <span className="cap-muted">
                        {b.version} · {t("browser.pages", b.pages.length)}
                      </span>
                    </button>
                  </li>
                ))}
              </ul>
            ))}
        </section>
      )}
    </div>
  );
}
