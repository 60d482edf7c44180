// "定时运行历史": the runs the scheduler started, filtered by workflow, status and start date, fifty to a
// page, with their replay and a clean-up of what the filter selects.
import { useCallback, useEffect, useRef, useState } from "react";
import { bridgeInvoke } from "../../bridge";
import type { ScheduleRunRecord } from "../../generated/commands.gen";
import { commandError } from "../../lib/friendlyError";
import { pageTime, useT } from "../../lib/i18n";
import type { OverlayProps } from "../../overlayTypes";
import {
  HISTORY_STATUSES,
  historyFilter,
  pageCount,
  runDuration,
  runResult,
  runStatus,
  type HistoryFilterForm,
} from "./logic";
import "./settings.css";

type Run = ScheduleRunRecord;
const str = (v: unknown) => (typeof v === "string" ? v : "");

function readWorkflows(answer: unknown): Array<{ id: string; title: string }> {
  const a = answer as Record<string, unknown> | null;
  const list = Array.isArray(answer) ? answer : Array.isArray(a?.workflows) ? (a?.workflows as unknown[]) : [];
  return list.flatMap((raw) => {
    const w = raw && typeof raw === "object" ? (raw as Record<string, unknown>) : null;
    if (!w || typeof w.id !== "string") return [];
    return [{ id: w.id, title: str(w.title) || str(w.name) || w.id }];
  });
}

export default function SchedulesPage({ open, embedded }: OverlayProps) {
  const t = useT();
  const [workflows, setWorkflows] = useState<Array<{ id: string; title: string }>>([]);
  const [form, setForm] = useState<HistoryFilterForm>({ workflowId: "", status: "", from: "", to: "" });
  const [page, setPage] = useState(0);
  const [runs, setRuns] = useState<Run[]>([]);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const asked = useRef(0);

  useEffect(() => {
    bridgeInvoke("wf_list")
      .then((a) => setWorkflows(readWorkflows(a)))
      .catch(() => undefined);
  }, []);

  const load = useCallback(async () => {
    const ask = ++asked.current;
    setLoading(true);
    setError("");
    try {
      const answer = await bridgeInvoke("wf_schedule_history_list", { filter: historyFilter(form, page) });
      if (ask !== asked.current) return;
      if (!answer || typeof answer !== "object") {
        setRuns([]);
        setTotal(0);
        setError(t("scheduleHistory.noAnswer"));
      } else {
        setRuns(Array.isArray(answer.runs) ? answer.runs : []);
        setTotal(typeof answer.total === "number" ? answer.total : 0);
      }
    } catch (e) {
      if (ask === asked.current) setError(commandError(e, t("scheduleHistory.loadFailed")));
    } finally {
      if (ask === asked.current) setLoading(false);
    }
  }, [form, page, t]);

  useEffect(() => void load(), [load]);

  // Every change of a filter starts again at the first page.
  const change = (patch: Partial<HistoryFilterForm>) => {
    setForm((f) => ({ ...f, ...patch }));
    setPage(0);
  };

  const clean = async () => {
    if (!window.confirm(t("scheduleHistory.clearConfirm"))) return;
    try {
      await bridgeInvoke("wf_schedule_history_delete", { filter: historyFilter(form, 0) });
    } catch (e) {
      setError(commandError(e, t("scheduleHistory.clearFailed")));
    }
    if (page === 0) void load();
    else setPage(0);
  };

  const pages = pageCount(total);
  const filtered = form.workflowId !== "" || form.status !== "" || form.from !== "" || form.to !== "";
  return (
    <div className={`settings-page schedules-page ${embedded ? "embedded" : ""}`} data-testid="schedules-page">
      <div className="schedule-filters">
        <select data-field="workflow" value={form.workflowId} onChange={(e) => change({ workflowId: e.target.value })}>
          <option value="">{t("scheduleHistory.allWorkflows")}</option>
          {workflows.map((w) => (
            <option key={w.id} value={w.id}>
              {w.title}
            </option>
          ))}
        </select>
        <select data-field="status" value={form.status} onChange={(e) => change({ status: e.target.value })}>
          <option value="">{t("scheduleHistory.allStatuses")}</option>
          {HISTORY_STATUSES.map((s) => (
            <option key={s} value={s}>
              {runStatus(s, t)}
            </option>
          ))}
        </select>
        <input type="date" data-field="from" value={form.from} aria-label={t("scheduleHistory.from")} onChange={(e) => change({ from: e.target.value })} />
        <input type="date" data-field="to" value={form.to} aria-label={t("scheduleHistory.to")} onChange={(e) => change({ to: e.target.value })} />
        <button data-testid="schedule-clear" disabled={loading || total === 0} onClick={() => void clean()}>
          {t("scheduleHistory.clear")}
        </button>
      </div>
      {error && <div className="form-error">{error}</div>}
      {runs.length === 0 && !error ? (
        loading ? (
          <p className="muted schedule-empty">{t("common.loading")}</p>
        ) : (
          <div className="schedule-empty" data-testid="schedule-empty">
            <strong>{t(filtered ? "scheduleHistory.noMatch" : "scheduleHistory.empty")}</strong>
            <span className="muted">{t(filtered ? "scheduleHistory.noMatchHint" : "scheduleHistory.emptyHint")}</span>
          </div>
        )
      ) : (
        <table className="schedule-table">
          <thead>
            <tr>
              <th>{t("scheduleHistory.workflow")}</th>
              <th>{t("scheduleHistory.startedAt")}</th>
              <th>{t("scheduleHistory.duration")}</th>
              <th>{t("scheduleHistory.status")}</th>
              <th>{t("scheduleHistory.result")}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {runs.map((run) => {
              const started = new Date(str(run.started_at));
              return (
                <tr key={str(run.run_id)} data-run={str(run.run_id)}>
                  <td>
                    <div>{str(run.workflow_title)}</div>
                    <small className="muted">{str(run.workflow_id)}</small>
                  </td>
                  <td>{Number.isNaN(started.getTime()) ? "-" : pageTime(started)}</td>
                  <td>{runDuration(run.started_at, run.finished_at, t)}</td>
                  <td>{runStatus(run.status, t)}</td>
                  <td className="schedule-result">{runResult(run, t)}</td>
                  <td>
                    <button onClick={() => open("workflows", { workflowId: str(run.workflow_id), runId: str(run.run_id), view: "replay" })}>
                      {t("scheduleHistory.replay")}
                    </button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {total > 50 && (
        <div className="schedule-pager">
          <button disabled={page === 0} onClick={() => setPage((p) => Math.max(0, p - 1))}>
            {t("scheduleHistory.prev")}
          </button>
          <span>
            {page + 1} / {pages}
          </span>
          <button disabled={page + 1 >= pages} onClick={() => setPage((p) => p + 1)}>
            {t("scheduleHistory.next")}
          </button>
        </div>
      )}
    </div>
  );
}
