// The phone page's screens: pairing, the boot screen while the route is found, and the conversation.
import { useEffect, useState, useSyncExternalStore } from "react";
import { Mark } from "./Mark";
import { LanguageContext, storedLanguage, translate, useT } from "../lib/i18n";
import type { MobileController, View } from "./controller";
import { ChatScreen } from "./ChatScreen";
import { useTick } from "./tick";
import { LinkPolicyContext, PHONE_LINKS } from "../components/markdownLinks";
import { ErrorBoundary } from "./ErrorBoundary";
import { FileImagesContext } from "./fileImages";

export function useView(c: MobileController): View {
  return useSyncExternalStore(c.subscribe, c.get);
}

function PairScreen({ c, view }: { c: MobileController; view: View }) {
  const t = useT();
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  useTick(view.pairLockUntil !== null);
  const left = c.pairSecondsLeft();
  const locked = left > 0;
  const submit = async () => {
    if (busy || locked || password.trim() === "") return;
    setBusy(true);
    try {
      await c.submitPassword(password);
    } finally {
      setBusy(false);
    }
  };
  return (
    <main className="m-pair">
      <Mark className="m-mark" />
      <h1>{t("mobile.pairTitle")}</h1>
      <p className="m-pair-desc">{view.invalid ? t("mobile.pairInvalid") : t("mobile.pairDesc")}</p>
      <ol className="m-pair-steps">
        <li>{t("mobile.pairStep1")}</li>
        <li>{t("mobile.pairStep2")}</li>
        <li>{t("mobile.pairStep3")}</li>
      </ol>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label htmlFor="m-pair-password">{t("mobile.pairInputLabel")}</label>
        <input
          id="m-pair-password"
          type="password"
          autoComplete="current-password"
          value={password}
          placeholder={t("mobile.pairInputPlaceholder")}
          onChange={(e) => setPassword(e.target.value)}
        />
        <button type="submit" className="m-primary" disabled={busy || locked || password.trim() === ""}>
          {locked ? t("mobile.pairTooManyRetry", left) : t("mobile.connect")}
        </button>
      </form>
      {view.pairMessage && (
        <p className="m-pair-error" role="alert">
          {locked ? t("mobile.pairTooManyAttempts", left) : view.pairMessage}
        </p>
      )}
    </main>
  );
}

function BootScreen({ c, view }: { c: MobileController; view: View }) {
  const t = useT();
  if (!view.slowBoot) {
    return (
      <main className="m-boot">
        <div className="m-spinner" aria-hidden="true" />
        <p>{view.phase === "loading" ? t("mobile.bootStarting") : t("mobile.bootConnecting")}</p>
      </main>
    );
  }
  return (
    <main className="m-boot">
      <div className="m-card">
        <h2>{t("mobile.bootTimeoutTitle")}</h2>
        <p>{t("mobile.bootTimeoutDesc")}</p>
        <button type="button" className="m-primary" onClick={() => void c.bootToLan()}>
          {t("mobile.networkSwitchLan")}
        </button>
        <button type="button" onClick={() => window.location.reload()}>
          {t("mobile.retry")}
        </button>
        <button type="button" onClick={() => c.unpair(false)}>
          {t("mobile.repair")}
        </button>
      </div>
    </main>
  );
}

// Holds the screen on while a run is shown running and the page is visible; taken again when it shows.
function useWakeLock(running: boolean): void {
  useEffect(() => {
    const nav = navigator as Navigator & { wakeLock?: { request(kind: "screen"): Promise<{ release(): Promise<void> }> } };
    if (!running || !nav.wakeLock) return;
    let lock: { release(): Promise<void> } | null = null;
    let live = true;
    const take = () => {
      if (document.visibilityState !== "visible" || lock) return;
      nav.wakeLock
        ?.request("screen")
        .then((l) => {
          if (live) lock = l;
          else void l.release();
        })
        .catch(() => undefined);
    };
    const onVisibility = () => {
      if (document.visibilityState === "visible") take();
      else if (lock) {
        void lock.release().catch(() => undefined);
        lock = null;
      }
    };
    take();
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      live = false;
      document.removeEventListener("visibilitychange", onVisibility);
      if (lock) void lock.release().catch(() => undefined);
    };
  }, [running]);
}

export function App({ c }: { c: MobileController }) {
  const view = useView(c);
  // The page language was set from the same choice when the page loaded (./language).
  const [language] = useState(() => storedLanguage() ?? "zh");
  const tr = (key: string, ...args: Array<string | number>) => translate(language, key, ...args);
  useEffect(() => {
    const back = () => {
      if (document.visibilityState === "visible") c.foreground();
    };
    document.addEventListener("visibilitychange", back);
    window.addEventListener("focus", back);
    window.addEventListener("pageshow", back);
    return () => {
      document.removeEventListener("visibilitychange", back);
      window.removeEventListener("focus", back);
      window.removeEventListener("pageshow", back);
    };
  }, [c]);
  useWakeLock(view.conv.activity.running);
  let screen;
  if (view.phase === "guide") screen = <PairScreen c={c} view={view} />;
  else if (view.phase === "loading" || view.route === "none") screen = <BootScreen c={c} view={view} />;
  else screen = <ChatScreen c={c} view={view} />;
  return (
    <LanguageContext.Provider value={tr}>
      <ErrorBoundary title={tr("mobile.renderErrorTitle")} description={tr("mobile.renderErrorDesc")} retry={tr("mobile.retry")}>
        <LinkPolicyContext.Provider value={PHONE_LINKS}>
          <FileImagesContext.Provider value={c.images}>{screen}</FileImagesContext.Provider>
        </LinkPolicyContext.Provider>
      </ErrorBoundary>
      {view.toast && (
        <div className="m-toast" role="status">
          {view.toast}
        </div>
      )}
    </LanguageContext.Provider>
  );
}
