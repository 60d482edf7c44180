// The version and update page: the running version with its change notes, then check, download, verify
// and restart.
import { useEffect, useRef, useState } from "react";
import { bridgeInvoke, bridgeListen } from "../bridge";
import { changelogSection, rawUpdateMessage, updateErrorKind, type ChangeGroup } from "../lib/changelog";
import { hasText, useT } from "../lib/i18n";
import type { OverlayProps } from "../overlayTypes";

const CHECK_TIMEOUT_MS = 10_000;
const DOWNLOAD_TIMEOUT_MS = 600_000;
const STALL_MS = 10_000;

export interface DownloadProgress {
  received: number;
  total: number; // 0: unknown
}

/** The download's whole percentage (at most 100), or null while the length is unknown. */
export function percentOf(p: DownloadProgress): number | null {
  if (p.total <= 0) return null;
  return Math.min(100, Math.floor((p.received * 100) / p.total));
}

type Check =
  | { state: "idle" }
  | { state: "checking" }
  | { state: "latest" }
  | { state: "available"; version: string; notes: string }
  | { state: "installing"; version: string; notes: string }
  | { state: "installed"; version: string }
  | { state: "error"; message: string };

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e ?? "");
}

/** The call's answer, or a rejection naming the time-out once `ms` have passed without one. */
function bounded<T>(call: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: number | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = window.setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms);
  });
  return Promise.race([call, timeout]).finally(() => window.clearTimeout(timer));
}

export default function UpdatePage({ embedded }: Pick<OverlayProps, "embedded">) {
  const t = useT();
  const [version, setVersion] = useState<string | null>(null);
  const [notes, setNotes] = useState<ChangeGroup[] | "loading" | "failed">("loading");
  const [check, setCheck] = useState<Check>({ state: "idle" });
  const [progress, setProgress] = useState<DownloadProgress>({ received: 0, total: 0 });
  const [stalled, setStalled] = useState(false);
  const stallTimer = useRef<number | undefined>(undefined);
  const installing = check.state === "installing";

  // While downloading, each report moves the bar and restarts the stall watch.
  useEffect(() => {
    if (!installing) return;
    const watch = () => {
      window.clearTimeout(stallTimer.current);
      setStalled(false);
      stallTimer.current = window.setTimeout(() => setStalled(true), STALL_MS);
    };
    watch();
    const stop = bridgeListen("update:progress", (report) => {
      watch();
      if (report.event === "Started") setProgress({ received: 0, total: report.contentLength ?? 0 });
      else if (report.event === "Progress") setProgress((p) => ({ ...p, received: p.received + (report.chunkLength ?? 0) }));
      else if (report.event === "Finished") setProgress((p) => ({ received: Math.max(p.received, p.total), total: p.total || 1 }));
    });
    return () => {
      window.clearTimeout(stallTimer.current);
      setStalled(false);
      void stop.then((f) => f());
    };
  }, [installing]);

  useEffect(() => {
    let live = true;
    void (async () => {
      try {
        const info = await bridgeInvoke("get_app_version");
        const v = typeof info?.version === "string" ? info.version : null;
        if (!live) return;
        setVersion(v);
        const log = (await bridgeInvoke("get_changelog")) ?? "";
        if (live) setNotes(v === null ? [] : (changelogSection(log, v) ?? []));
      } catch {
        if (live) setNotes("failed");
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  const runCheck = async () => {
    setCheck({ state: "checking" });
    try {
      const offer = await bounded(bridgeInvoke("check_update"), CHECK_TIMEOUT_MS, "the update check");
      if (offer?.available && offer.version !== undefined) setCheck({ state: "available", version: offer.version, notes: offer.notes ?? "" });
      else setCheck({ state: "latest" });
    } catch (e) {
      setCheck({ state: "error", message: messageOf(e) });
    }
  };

  const install = async (version: string, notes: string) => {
    setProgress({ received: 0, total: 0 });
    setCheck({ state: "installing", version, notes });
    try {
      await bounded(bridgeInvoke("install_update"), DOWNLOAD_TIMEOUT_MS, "the update download");
      setCheck({ state: "installed", version });
    } catch (e) {
      setCheck({ state: "error", message: messageOf(e) });
    }
  };

  // The change notes' section names are the release history's own (English, as it is kept); the page shows
  // the ones it knows in the window's language and any other as written.
  const groupTitle = (title: string) => {
    const key = `update.group.${title.trim().toLowerCase()}`;
    return hasText(key) ? t(key) : title;
  };

  return (
    <div className="update-page" data-testid="update-page">
      {!embedded && <h3>{t("update.title")}</h3>}
      <p className="update-version">
        {t("update.current")} <strong data-testid="update-current">{version === null ? "—" : `v${version}`}</strong>
      </p>
      <section className="update-notes">
        <h4>{t("update.notesTitle")}</h4>
        {notes === "loading" ? (
          <p className="muted">{t("common.loading")}</p>
        ) : notes === "failed" ? (
          <p className="muted">{t("update.notesFailed")}</p>
        ) : notes.length === 0 ? (
          <p className="muted" data-testid="update-notes-empty">{t("update.notesEmpty")}</p>
        ) : (
          notes.map((g, i) => (
            <div key={i} className="update-group">
              {g.title && <h5 data-group={g.title}>{groupTitle(g.title)}</h5>}
              <ul>
                {g.items.map((item, j) => (
                  <li key={j}>{item}</li>
                ))}
              </ul>
            </div>
          ))
        )}
      </section>
      <section className="update-check" data-testid="update-check" data-state={check.state}>
        {check.state === "idle" && <p className="muted">{t("update.intro")}</p>}
        {check.state === "checking" && <p>{t("update.checking")}</p>}
        {check.state === "latest" && <p>{t("update.upToDate")}</p>}
        {(check.state === "available" || check.state === "installing") && (
          <>
            <p>{t("update.found", check.version)}</p>
            {check.notes && <pre className="update-offer-notes">{check.notes}</pre>}
          </>
        )}
        {check.state === "installing" && (
          <div className="update-progress">
            <p>{t("update.downloading", percentOf(progress) === null ? "…" : `${percentOf(progress)}%`)}</p>
            {percentOf(progress) === null ? <progress /> : <progress max={100} value={percentOf(progress) ?? 0} />}
            {stalled && <p className="update-stalled">{t("update.stalled")}</p>}
          </div>
        )}
        {check.state === "installed" && <p>{t("update.installed")}</p>}
        {check.state === "error" && (
          <div className="update-error" data-testid="update-error" data-kind={updateErrorKind(check.message)}>
            <p>{t(`update.error.${updateErrorKind(check.message)}`)}</p>
            <p className="update-raw">{rawUpdateMessage(check.message)}</p>
          </div>
        )}
        <div className="modal-buttons">
          {(check.state === "idle" || check.state === "latest" || check.state === "error") && (
            <button className="primary" data-testid="update-check-button" onClick={() => void runCheck()}>
              {check.state === "error" ? t("update.retry") : t("update.check")}
            </button>
          )}
          {check.state === "available" && (
            <button className="primary" data-testid="update-install" onClick={() => void install(check.version, check.notes)}>
              {t("update.install")}
            </button>
          )}
          {check.state === "installed" && (
            <button className="primary" data-testid="update-restart" onClick={() => void bridgeInvoke("restart_app")}>
              {t("update.restart")}
            </button>
          )}
        </div>
      </section>
    </div>
  );
}
