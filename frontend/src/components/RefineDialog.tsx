// Context compaction in the window: the suggestion dialog (or its spinner while a refine runs), and the
// chat header's button for a suggestion the user put off, with the forced-threshold slider.
import { Layers, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { ConversationController } from "../conversation/controller";
import { forceFloorPercent, usageLine, usageTone } from "../conversation/refine";
import type { PendingRefine, RefineInfo } from "../conversation/types";
import { useT } from "../lib/i18n";
import { entersTheSelection } from "./dialogKeys";

export function RefineSuggestion({
  info,
  running,
  controller,
  notify,
  onDismiss,
}: {
  info: RefineInfo;
  running: boolean;
  controller: ConversationController;
  notify: (text: string, level: "info") => void;
  onDismiss: () => void;
}) {
  const t = useT();
  const [selection, setSelection] = useState(0);
  const line = usageLine(info);
  const choose = (i: number) => void (i === 0 ? controller.refineNow() : controller.skipRefine());
  // The suggestion takes the keyboard as it shows; the run's events and its own selection redraw it, and the
  // focus stays where the user puts it (the composer behind it stays usable).
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!running) root.current?.focus();
  }, [running]);
  if (running) {
    return (
      <div className="modal-backdrop">
        <div className="modal refine-dialog" data-testid="refine-dialog" data-state="running">
          <button
            className="modal-close"
            title={t("refine.background")}
            aria-label={t("common.close")}
            onClick={() => {
              notify(t("refine.background"), "info");
              onDismiss();
            }}
          >
            <X size={14} />
          </button>
          <h3>
            <span className="spinner" /> {t("refine.running")}
          </h3>
          <div className="refine-desc">{t("refine.runningDesc")}</div>
        </div>
      </div>
    );
  }
  const options = [
    { label: t("refine.start"), desc: t("refine.startDesc"), key: "start" },
    { label: t("refine.skip"), desc: t("refine.skipDesc"), key: "skip" },
  ];
  return (
    <div className="modal-backdrop">
      <div
        className="modal refine-dialog"
        data-testid="refine-dialog"
        data-state="suggest"
        tabIndex={-1}
        ref={root}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown" || e.key === "ArrowUp") setSelection((v) => 1 - v);
          else if (entersTheSelection(e)) choose(selection);
          else if (e.key === "Escape") choose(1);
        }}
      >
        <h3>
          {t("refine.title")} <span className="chip">{t("refine.badge")}</span>
          <span className="chip" data-testid="refine-percent">
            {info.usagePercent}%
          </span>
        </h3>
        <div className="refine-desc">{t("refine.desc")}</div>
        <div className="refine-usage">{t("refine.usage", line.percent, line.used, line.limit)}</div>
        <div className="usage-bar">
          <div className={`tone-${usageTone(info.usagePercent)}`} style={{ width: `${Math.min(100, info.usagePercent)}%` }} />
        </div>
        <div className="options">
          {options.map((o, i) => (
            <button key={o.key} data-option={o.key} className={i === selection ? "selected" : ""} onClick={() => choose(i)}>
              <strong>{o.label}</strong>
              <small>{o.desc}</small>
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}

export function RefinePendingButton({ pending, controller }: { pending: PendingRefine; controller: ConversationController }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const floor = forceFloorPercent(pending);
  const max = Math.round(pending.forceMax * 100);
  const value = Math.round(pending.forceThreshold * 100);
  return (
    <span className="refine-pending">
      <button className="header-button" data-testid="refine-pending" onClick={() => setOpen((v) => !v)}>
        <Layers size={14} /> {pending.usagePercent}%
        {pending.skippedTurns > 0 && <span className="badge">{pending.skippedTurns > 99 ? "99+" : pending.skippedTurns}</span>}
      </button>
      {open && (
        <div className="popover refine-confirm" data-testid="refine-confirm">
          <div>{t("refine.confirm", pending.usagePercent)}</div>
          {pending.tier === "large" && (
            <label className="refine-slider">
              {t("refine.forceSlider")} {value}%
              <input
                type="range"
                min={floor}
                max={max}
                step={5}
                value={Math.max(floor, value)}
                onChange={(e) => void controller.setRefineThreshold(Number(e.target.value) / 100)}
              />
              {floor > Math.round(pending.forceMin * 100) && (
                <small>{t("refine.forceFloorRaised", floor, pending.usagePercent)}</small>
              )}
              <small>{t("refine.forceHint")}</small>
            </label>
          )}
          <div className="modal-buttons">
            <button
              className="primary"
              onClick={() => {
                setOpen(false);
                void controller.refineNow();
              }}
            >
              {t("refine.start")}
            </button>
            <button onClick={() => setOpen(false)}>{t("common.cancel")}</button>
          </div>
        </div>
      )}
    </span>
  );
}
