// The floating card of a workflow run: its state and step count, the steps when expanded, and pause,
// resume and stop while it runs.
import { useState } from "react";
import { useT } from "../lib/i18n";
import type { MobileController, View } from "./controller";
import type { WorkflowStep } from "./state";

const ICON: Record<WorkflowStep["status"], string> = { running: "◌", paused: "⏸", completed: "✓", failed: "✕" };

export function WorkflowPanel({ c, view }: { c: MobileController; view: View }) {
  const t = useT();
  const [open, setOpen] = useState(true);
  const run = view.conv.workflowRun;
  if (!run || view.conv.workflowDismissed) return null;
  const finished = run.steps.filter((s) => s.status === "completed" || s.status === "failed").length;
  const label = run.done ? t("mobile.wfCompleted") : run.isPaused ? t("mobile.wfPaused") : t("mobile.wfRunning");
  return (
    <section className="m-card m-workflow" aria-label={label}>
      <div className="m-row">
        <span className={run.done ? "" : "m-spinner"} aria-hidden="true" />
        <strong>{label}</strong>
        <span className="m-muted">
          {finished}/{run.steps.length}
        </span>
        <button type="button" aria-label={open ? t("mobile.wfCollapse") : t("mobile.wfExpand")} onClick={() => setOpen((o) => !o)}>
          {open ? "▾" : "▸"}
        </button>
        <button type="button" aria-label={t("mobile.wfClose")} onClick={() => c.dismissWorkflow()}>
          ×
        </button>
      </div>
      {open && (
        <>
          {run.steps.length === 0 ? (
            <p className="m-muted">{t("mobile.wfWaitingSteps")}</p>
          ) : (
            <ul className="m-steps">
              {run.steps.map((s) => (
                <li key={s.id} data-status={s.status}>
                  <span aria-hidden="true">{ICON[s.status]}</span> {s.name}
                  {s.depth > 0 && <span className="m-muted">{" · " + s.depth}</span>}
                </li>
              ))}
            </ul>
          )}
          {run.message && <p className="m-error">{run.message}</p>}
          {!run.done && (
            <div className="m-actions">
              <button type="button" disabled={view.workflowBusy} onClick={() => void c.workflow(run.isPaused ? "resume" : "pause")}>
                {run.isPaused ? t("mobile.wfResume") : t("mobile.wfPause")}
              </button>
              <button type="button" className="m-danger" disabled={view.workflowBusy} onClick={() => void c.workflow("stop")}>
                {t("mobile.wfTerminate")}
              </button>
            </div>
          )}
        </>
      )}
    </section>
  );
}
