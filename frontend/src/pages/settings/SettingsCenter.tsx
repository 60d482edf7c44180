// The settings centre ("控制面板"): one navigation list of the program's settings and management pages and
// the selected page beside it. Pages load on first use; the models page and the canvas open full-window
// over the centre, which shows again when they close.
import { Suspense, lazy, useEffect, useRef, useState } from "react";
import { ExternalLink, X } from "lucide-react";
import { bridgeInvoke } from "../../bridge";
import { useT } from "../../lib/i18n";
import { EmbeddedPage, Loading } from "../../overlayFrame";
import type { OverlayProps } from "../../overlayTypes";
import { CENTRE_GROUPS, FIRST_ENTRY, centreEntry, focusableIn, nextFocus, type CentreEntryId } from "./logic";
import "./settings.css";

const SessionsPage = lazy(() => import("./SessionsPage"));
const SchedulesPage = lazy(() => import("./SchedulesPage"));
const DataDirsPage = lazy(() => import("./DataDirsPage"));
const LanguagePage = lazy(() => import("./LanguagePage"));
const OWN = { sessions: SessionsPage, schedules: SchedulesPage, dataDirs: DataDirsPage, language: LanguagePage };

export default function SettingsCenter({ onClose, open, notify }: OverlayProps) {
  const t = useT();
  const [selected, setSelected] = useState<CentreEntryId>(FIRST_ENTRY);
  const panel = useRef<HTMLDivElement>(null);

  // A modal dialog: it takes the focus, keeps Tab inside and gives the focus back when it closes.
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    panel.current?.focus();
    return () => {
      if (before && before.isConnected) before.focus();
    };
  }, []);

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      onClose();
      return;
    }
    if (e.key !== "Tab" || !panel.current) return;
    const target = nextFocus(focusableIn(panel.current), document.activeElement, e.shiftKey);
    e.preventDefault();
    target?.focus();
  };

  const choose = (id: CentreEntryId) => {
    const entry = centreEntry(id);
    if ("handOver" in entry.target) open(entry.target.handOver);
    else setSelected(id);
  };

  const target = centreEntry(selected).target;
  // The pages inside say what their actions did through the main window's notices, as they do in a frame of
  // their own.
  const pageProps = { onClose, open, ...(notify ? { notify } : {}) };
  let pane;
  if ("own" in target) {
    const Own = OWN[target.own];
    pane = (
      <Suspense fallback={<Loading />}>
        <Own {...pageProps} embedded />
      </Suspense>
    );
  } else if ("embed" in target) pane = <EmbeddedPage key={target.embed} id={target.embed} props={pageProps} />;

  return (
    <div className="settings-backdrop" data-testid="settings-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        className="settings-center"
        role="dialog"
        aria-modal="true"
        aria-label={t("settings.title")}
        tabIndex={-1}
        ref={panel}
        onKeyDown={onKeyDown}
        data-testid="settings-center"
      >
        <div
          className="settings-titlebar"
          onMouseDown={(e) => {
            if (e.button === 0 && !(e.target as HTMLElement).closest("button")) void bridgeInvoke("window_start_dragging");
          }}
        >
          <strong>{t("settings.title")}</strong>
          <button className="settings-close" aria-label={t("common.close")} data-testid="settings-close" onClick={onClose}>
            <X size={16} />
          </button>
        </div>
        <div className="settings-body">
          <nav className="settings-nav">
            {CENTRE_GROUPS.map((g) => (
              <div key={g.group} className="settings-group">
                <div className="settings-group-title">{t(`settings.group.${g.group}`)}</div>
                {g.entries.map((e) => {
                  const handOver = "handOver" in e.target;
                  return (
                    <button
                      key={e.id}
                      data-entry={e.id}
                      className={selected === e.id && !handOver ? "active" : ""}
                      title={handOver ? t("settings.openFull") : undefined}
                      onClick={() => choose(e.id)}
                    >
                      <span>{t(`settings.entry.${e.id}`)}</span>
                      {handOver && <ExternalLink size={12} aria-label={t("settings.openFull")} />}
                    </button>
                  );
                })}
              </div>
            ))}
          </nav>
          <section className="settings-pane" data-pane={selected}>
            <h2 className="settings-pane-title">{t(`settings.entry.${selected}`)}</h2>
            <div className="settings-pane-body">{pane}</div>
          </section>
        </div>
      </div>
    </div>
  );
}
