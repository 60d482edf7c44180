// The workflows page: the stored workflows with search, creation on the canvas, inline rename, delete, run,
// canvas and schedule, and the chat-agent settings sub-page.
import { useCallback, useEffect, useRef, useState } from "react";
import { Bot, CalendarClock, Play, Plus, Search, Trash2, Pencil, Workflow as WorkflowIcon } from "lucide-react";
import { bridgeInvoke, bridgeInvokeLossless, bridgeListen } from "../bridge";
import { useT } from "../lib/i18n";
import { commandError } from "../lib/friendlyError";
import type { OverlayProps } from "../overlayTypes";
import { countSteps, type RawStep } from "./canvas/model";
import { gateText, requestRunDialog, useGate } from "./workflow/gate";
import { WORKFLOWS_CHANGED_EVENT, ageText, changesTheList, entriesOf, filterEntries, isObject, rawWorkflowOf, scheduleOn, type WorkflowEntry } from "./workflow/model";
import { ScheduleDialog } from "./workflow/ScheduleDialog";
import { ChatAgentSettings } from "./workflow/ChatAgentSettings";
import "./workflow/workflow.css";

function newId(): string {
  return typeof crypto !== "undefined" && "randomUUID" in crypto
    ? crypto.randomUUID()
    : `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
}

/** The errors of a save report joined, or the fallback. */
export function reportErrors(answer: unknown, fallback: string): string {
  const report = isObject(answer) && isObject(answer.report) ? answer.report : null;
  const errors = report && Array.isArray(report.errors) ? report.errors : [];
  const texts = errors
    .map((e) => (typeof e === "string" ? e : isObject(e) && typeof e.message === "string" ? e.message : isObject(e) ? JSON.stringify(e) : ""))
    .filter((e) => e);
  return texts.length ? texts.join("；") : fallback;
}

export default function WorkflowPage({ open, arg }: OverlayProps) {
  const t = useT();
  const invoke = bridgeInvoke;
  const [entries, setEntries] = useState<WorkflowEntry[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [query, setQuery] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; text: string } | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [schedule, setSchedule] = useState<WorkflowEntry | null>(null);
  const [subPage, setSubPage] = useState(false);
  const { gate, recheck } = useGate(invoke);

  // A scheduled run's replay (from the schedule history) is shown on the canvas, read-only.
  const replayWorkflow = arg?.view === "replay" ? arg.workflowId : undefined;
  const replayRun = arg?.view === "replay" ? arg.runId : undefined;
  const replayed = useRef("");
  useEffect(() => {
    if (!replayWorkflow || !replayRun || replayed.current === replayRun) return;
    replayed.current = replayRun;
    open("canvas", { workflowId: replayWorkflow, runId: replayRun });
  }, [replayWorkflow, replayRun, open]);

  const load = useCallback(async () => {
    try {
      setEntries(entriesOf(await invoke("wf_list")));
      setLoaded(true);
    } catch (e) {
      setError(commandError(e));
    }
  }, [invoke]);
  useEffect(() => void load(), [load]);
  // The rows' step and run counts follow a save on the canvas and a run's start and end while the list
  // stays open beneath them.
  useEffect(() => {
    const reload = () => void load();
    window.addEventListener(WORKFLOWS_CHANGED_EVENT, reload);
    const stop = bridgeListen("workflow-event", (payload) => {
      if (changesTheList(payload)) reload();
    });
    return () => {
      window.removeEventListener(WORKFLOWS_CHANGED_EVENT, reload);
      void stop.then((f) => f());
    };
  }, [load]);

  const passGate = async () => {
    const g = await recheck();
    if (g.locked) setError(gateText(t, g));
    return !g.locked;
  };

  const create = async () => {
    if (!(await passGate())) return;
    const workflow = {
      id: newId(),
      name: t("workflow.untitled"),
      status: "Draft" as const,
      steps: [],
      doc: null,
      schedule: null,
      run_history: [],
      dry_run: false,
    };
    let answer: unknown;
    try {
      answer = await invoke("wf_save", { workflow });
    } catch (e) {
      setError(commandError(e, t("workflow.createFailed")));
      return;
    }
    if (answer === null || answer === undefined) return setError(t("workflow.createNoAnswer"));
    if (!isObject(answer) || answer.saved !== true) return setError(reportErrors(answer, t("workflow.createFailed")));
    await load();
    open("canvas", { workflowId: workflow.id });
  };

  const rename = async () => {
    const r = renaming;
    setRenaming(null);
    if (!r) return;
    const name = r.text.trim();
    const entry = entries.find((e) => e.id === r.id);
    if (!name || !entry || name === entry.title) return;
    try {
      const raw = rawWorkflowOf(await bridgeInvokeLossless("wf_list"), r.id);
      if (!raw) return setError(t("workflow.readNoAnswer"));
      const answer = await bridgeInvokeLossless("wf_save", { workflow: { ...raw, name } as never });
      if (!isObject(answer) || answer.saved !== true) return setError(reportErrors(answer, t("workflow.renameFailed")));
    } catch (e) {
      setError(commandError(e, t("workflow.renameFailed")));
      return;
    }
    await load();
  };

  const remove = async (id: string) => {
    setDeleting(null);
    try {
      await invoke("wf_delete", { id });
    } catch (e) {
      setError(commandError(e));
      return;
    }
    await load();
  };

  if (subPage) return <ChatAgentSettings invoke={invoke} onBack={() => setSubPage(false)} />;

  const shown = filterEntries(entries, query);
  const now = Date.now();
  return (
    <div className="workflow-page" data-testid="workflow-page">
      <header className="page-head">
        <h2>
          <WorkflowIcon size={18} /> {t("workflow.title")}
        </h2>
        <label className="search">
          <Search size={14} />
          <input data-testid="workflow-search" placeholder={t("workflow.search")} value={query} onChange={(e) => setQuery(e.target.value)} />
        </label>
        <button data-testid="open-chat-agent" onClick={() => setSubPage(true)}>
          <Bot size={14} /> {t("workflow.chatAgent")}
        </button>
        <button className="primary" data-testid="workflow-create" title={t("workflow.createTip")} disabled={gate.locked} onClick={() => void create()}>
          <Plus size={14} /> {t("workflow.create")}
        </button>
      </header>
      {gate.locked && (
        <div className="banner warning" data-testid="workflow-gate">
          {gateText(t, gate)}
        </div>
      )}
      {error && (
        <div className="banner error" data-testid="workflow-error" onClick={() => setError(null)}>
          {error}
        </div>
      )}
      {loaded && entries.length === 0 && <p className="empty">{t("workflow.empty")}</p>}
      <ul className="workflow-list">
        {shown.map((e) => {
          const line = [
            t("workflow.stepCount", countSteps(e.steps as RawStep[])),
            t("workflow.runCount", e.run_count),
            ...e.tags.map((tag) => `#${tag}`),
            ageText(t, e.updated_at, now),
          ]
            .filter((part) => part !== "")
            .join(" · ");
          return (
            <li key={e.id} className="workflow-row" data-testid="workflow-row" data-workflow-id={e.id}>
              <div className="row-main">
                <div className="row-title">
                  {renaming?.id === e.id ? (
                    <input
                      autoFocus
                      data-testid="workflow-rename-input"
                      value={renaming.text}
                      onChange={(ev) => setRenaming({ id: e.id, text: ev.target.value })}
                      onKeyDown={(ev) => {
                        if (ev.key === "Enter") void rename();
                        if (ev.key === "Escape") {
                          ev.stopPropagation();
                          setRenaming(null);
                        }
                      }}
                      onBlur={() => void rename()}
                    />
                  ) : (
                    <b data-testid="workflow-title">{e.title}</b>
                  )}
                  <span className={`status-badge status-${e.status}`}>{t(`workflow.status.${e.status}`)}</span>
                  {e.schedule && (
                    <span className={`status-badge ${scheduleOn(e) ? "on" : "off"}`} data-testid="schedule-badge">
                      {scheduleOn(e) ? t("workflow.scheduleOn") : t("workflow.scheduleOff")}
                    </span>
                  )}
                </div>
                {e.description && <p className="row-desc">{e.description}</p>}
                <small className="row-meta">{line}</small>
              </div>
              <div className="row-actions">
                <button
                  data-testid="workflow-run"
                  disabled={gate.locked}
                  onClick={async () => {
                    if (await passGate()) requestRunDialog(e.id);
                  }}
                >
                  <Play size={13} /> {t("workflow.run")}
                </button>
                <button
                  data-testid="workflow-canvas"
                  disabled={gate.locked}
                  onClick={async () => {
                    if (await passGate()) open("canvas", { workflowId: e.id });
                  }}
                >
                  {t("workflow.canvas")}
                </button>
                <button data-testid="workflow-schedule" onClick={() => setSchedule(e)}>
                  <CalendarClock size={13} /> {t("workflow.schedule")}
                </button>
                <button title={t("workflow.rename")} data-testid="workflow-rename" onClick={() => setRenaming({ id: e.id, text: e.title })}>
                  <Pencil size={13} />
                </button>
                {deleting === e.id ? (
                  <>
                    <button className="danger" data-testid="workflow-delete-confirm" onClick={() => void remove(e.id)}>
                      {t("workflow.confirmDelete")}
                    </button>
                    <button onClick={() => setDeleting(null)}>{t("workflow.cancel")}</button>
                  </>
                ) : (
                  <button title={t("workflow.delete")} data-testid="workflow-delete" onClick={() => setDeleting(e.id)}>
                    <Trash2 size={13} />
                  </button>
                )}
              </div>
            </li>
          );
        })}
      </ul>
      {schedule && (
        <ScheduleDialog
          invoke={bridgeInvokeLossless}
          entry={schedule}
          onClose={() => {
            setSchedule(null);
            void load();
          }}
        />
      )}
    </div>
  );
}
