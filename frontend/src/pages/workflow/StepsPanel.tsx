// The workflow steps panel: the steps of the running workflow as they start and end, with pause, resume,
// rerun, stop and the emergency reset; a pill restores it when it is hidden.
import { useEffect, useRef, useState } from "react";
import { Check, ChevronDown, Circle, Loader, Pause, X } from "lucide-react";
import { hasText, useT } from "../../lib/i18n";
import { stringifyLossless } from "../../lib/losslessJson";
import { finished, progressOf, type RunPanelState, type RunStep } from "./runPanel";
import { isObject, type JsonObject } from "./model";
import "./workflow.css";

const HIGHLIGHT_MS = 1800;

/** A step kind as the canvas names it (the engine reports a chat step as chat_agent); an unknown kind as it
 * came. */
function kindLabel(kind: string, t: (key: string) => string): string {
  const key = `workflowCanvas.kind.${kind === "chat_agent" ? "chat" : kind}`;
  return hasText(key) ? t(key) : kind;
}

function Symbol({ status }: { status: RunStep["status"] }) {
  switch (status) {
    case "running":
      return <Loader size={12} className="spin" />;
    case "completed":
      return <Check size={12} className="ok" />;
    case "failed":
      return <X size={12} className="fail" />;
    case "paused":
      return <Pause size={12} />;
    default:
      return <Circle size={12} className="muted" />;
  }
}

/** The parameters of a step of the last workflow's definition, found by id anywhere in its tree. */
function paramsOf(steps: JsonObject[] | undefined, id: string): JsonObject | null {
  for (const s of steps ?? []) {
    if (s.id === id) {
      const action = isObject(s.do) ? s.do : null;
      const params = action && isObject(action.with) ? action.with : null;
      return params && Object.keys(params).length ? params : null;
    }
    const action = isObject(s.do) ? s.do : null;
    if (!action) continue;
    const lists: unknown[] = [action.seq, isObject(action.loop) ? action.loop.do : null, isObject(action.if) ? action.if.then : null, isObject(action.if) ? action.if.else : null, action.auto];
    for (const l of lists) {
      if (!Array.isArray(l)) continue;
      const found = paramsOf(l.filter(isObject), id);
      if (found) return found;
    }
  }
  return null;
}

export interface StepsPanelActions {
  pause(): void;
  resume(): void;
  rerun(): void;
  stop(): void;
  emergency(): void;
  hide(): void;
}

export function StepsPanel({ run, definition, actions }: { run: RunPanelState; definition?: JsonObject[]; actions: StepsPanelActions }) {
  const t = useT();
  const [confirm, setConfirm] = useState<"stop" | "emergency" | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [, tick] = useState(0);
  const list = useRef<HTMLOListElement>(null);
  const { done, failed, total } = progressOf(run.steps);
  const running = run.steps.find((s) => s.status === "running");
  // The run is forgotten as it ends: nothing is left to stop.
  const ended = run.target === null;

  useEffect(() => {
    if (!running) return;
    const node = Array.from(list.current?.children ?? []).find((el) => el.getAttribute("data-step-id") === running.id);
    node?.scrollIntoView?.({ block: "nearest" });
  }, [running]);
  // New steps lose their highlight after a moment.
  const newest = run.steps.reduce((m, s) => Math.max(m, s.addedAt), 0);
  useEffect(() => {
    if (!newest) return;
    const timer = window.setTimeout(() => tick((n) => n + 1), HIGHLIGHT_MS);
    return () => window.clearTimeout(timer);
  }, [newest]);
  const now = Date.now();

  return (
    <section className="steps-panel" data-testid="steps-panel">
      <header>
        <b>{t("workflow.runTitle", total)}</b>
        <span className="progress-text" data-testid="steps-progress">
          {done}/{total}
        </span>
        {failed > 0 && <span className="badge">{t("workflow.panel.failedCount", failed)}</span>}
        {run.paused && <span className="tag">{t("workflow.panel.paused")}</span>}
        <span className="spacer" />
        {run.paused ? (
          <button data-testid="panel-resume" onClick={actions.resume}>
            {t("workflow.panel.resume")}
          </button>
        ) : finished(run.steps) ? (
          <button data-testid="panel-rerun" onClick={actions.rerun}>
            {t("workflow.panel.rerun")}
          </button>
        ) : (
          <button data-testid="panel-pause" onClick={actions.pause}>
            {t("workflow.panel.pause")}
          </button>
        )}
        <button data-testid="panel-stop" disabled={ended} onClick={() => setConfirm("stop")}>
          {t("workflow.panel.stop")}
        </button>
        <button data-testid="panel-emergency" className="danger" disabled={ended} onClick={() => setConfirm("emergency")}>
          {t("workflow.panel.emergency")}
        </button>
        <button title={t("workflow.panel.hide")} onClick={actions.hide}>
          <ChevronDown size={14} />
        </button>
      </header>
      <div className="progress-bar">
        <span className="ok" style={{ width: total ? `${(done / total) * 100}%` : 0 }} />
        <span className="fail" style={{ width: total ? `${(failed / total) * 100}%` : 0 }} />
      </div>
      {confirm && (
        <div className="panel-confirm">
          <span>{confirm === "stop" ? t("workflow.panel.stopConfirm") : t("workflow.panel.emergencyConfirm")}</span>
          <button onClick={() => setConfirm(null)}>{t("workflow.cancel")}</button>
          <button
            className="danger"
            onClick={() => {
              setConfirm(null);
              if (confirm === "stop") actions.stop();
              else actions.emergency();
            }}
          >
            {confirm === "stop" ? t("workflow.panel.stop") : t("workflow.panel.emergency")}
          </button>
        </div>
      )}
      <ol ref={list}>
        {run.steps.map((s) => {
          const params = open === s.id ? paramsOf(definition, s.id) : null;
          return (
            <li
              key={s.id}
              data-step-id={s.id}
              data-status={s.status}
              data-testid="panel-step"
              className={`panel-step status-${s.status}${now - s.addedAt < HIGHLIGHT_MS ? " fresh" : ""}`}
              style={{ paddingLeft: 8 + s.depth * 20 }}
              onClick={() => setOpen(open === s.id ? null : s.id)}
            >
              <Symbol status={s.status} />
              <span className="step-name">{s.name}</span>
              {s.kind !== "tool" && <span className="kind-badge">{kindLabel(s.kind, t)}</span>}
              {params && <pre className="step-params">{stringifyLossless(params, 2)}</pre>}
            </li>
          );
        })}
      </ol>
    </section>
  );
}

export function StepsPill({ run, onRestore }: { run: RunPanelState; onRestore(): void }) {
  const t = useT();
  return (
    <button className="pill steps-pill" data-testid="steps-pill" onClick={onRestore}>
      {t("workflow.runTitle", run.steps.length)}
      {run.paused && <b>{t("workflow.panel.paused")}</b>}
    </button>
  );
}
