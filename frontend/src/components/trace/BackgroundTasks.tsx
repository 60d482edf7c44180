// The background processes a run left running: a chip in the chat header while any is kept, and its panel
// with each process and a way to end it.
import { Server, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import type { Invoke } from "../../bridge";
import type { BackgroundTaskView } from "../../generated/commands.gen";
import { formatClock } from "../../lib/format";
import { friendlyError } from "../../lib/friendlyError";
import { useT } from "../../lib/i18n";
import { useConfirm } from "../ConfirmDialog";
import type { Stage } from "../../conversation/types";
import type { Notify } from "../../window/notices";

const LIST_EVERY_MS = 2000;

/** "1h 5m", "3m 12s" or "42s". */
export function elapsedText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m ${s % 60}s`;
  return `${s}s`;
}

const clock = (ms: number): string => formatClock(ms, true);

interface Props {
  invoke: Invoke;
  stage: Stage;
  // Raised by the native side's word that its background tasks changed.
  version: number;
  notify: Notify;
}

export function BackgroundTasks({ invoke, stage, version, notify }: Props) {
  const t = useT();
  const [count, setCount] = useState(0);
  const [open, setOpen] = useState(false);
  const [tasks, setTasks] = useState<BackgroundTaskView[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirm, ask] = useConfirm();
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const recount = useCallback(() => {
    invoke("count_retained_background_tasks")
      .then((n) => live.current && setCount(typeof n === "number" ? n : 0))
      .catch((e: unknown) => console.warn("[BG] the retained tasks could not be counted:", e));
  }, [invoke]);

  const relist = useCallback(() => {
    invoke("list_background_tasks")
      .then((list) => {
        if (!live.current) return;
        setTasks(Array.isArray(list) ? list : []);
        setError(null);
      })
      .catch((e: unknown) => live.current && setError(friendlyError(e)));
  }, [invoke]);

  // At mount and each time the stage comes back to idle (a run's end or its interruption decides what is
  // kept), and on the native side's word whatever the stage: a run that sends a command to the background
  // says so while it goes on.
  const idle = stage === "idle";
  useEffect(() => {
    if (idle) recount();
  }, [idle, recount]);
  const heard = useRef(version);
  useEffect(() => {
    if (heard.current === version) return;
    heard.current = version;
    recount();
  }, [version, recount]);

  useEffect(() => {
    if (!open) return;
    relist();
    const timer = window.setInterval(relist, LIST_EVERY_MS);
    return () => window.clearInterval(timer);
  }, [open, relist]);

  const kill = async (task: BackgroundTaskView) => {
    if (!(await ask(t("backgroundTasks.confirmBody", task.command)))) return;
    try {
      const answer = await invoke("kill_background_task", { id: task.id });
      notify(typeof answer === "string" && answer.trim() !== "" ? answer : t("backgroundTasks.killSent"), "success");
    } catch (e) {
      notify(`${t("backgroundTasks.killFailed")}: ${friendlyError(e)}`, "error");
    }
    recount();
    relist();
  };

  if (count === 0 && !open) return null;
  return (
    <div className="bg-tasks-anchor">
      <button
        className="bg-tasks-chip"
        data-testid="bg-tasks-chip"
        title={t("backgroundTasks.title")}
        onClick={() => setOpen((o) => !o)}
      >
        <Server size={13} />
        <span>{t("backgroundTasks.indicator", count)}</span>
      </button>
      {open && (
        <div className="bg-tasks-panel" data-testid="bg-tasks-panel">
          <div className="bg-tasks-head">
            <strong>{t("backgroundTasks.title")}</strong>
            <button title={t("backgroundTasks.close")} data-testid="bg-tasks-close" onClick={() => setOpen(false)}>
              <X size={13} />
            </button>
          </div>
          {error && <div className="bg-tasks-error">{t("backgroundTasks.readFailed", error)}</div>}
          {tasks && tasks.length === 0 && <div className="muted">{t("backgroundTasks.empty")}</div>}
          {tasks?.map((task) => (
            <div key={task.id} className="bg-task" data-testid="bg-task" data-pid={task.pid}>
              <code className="bg-task-command">{task.command}</code>
              <div className="bg-task-meta">
                <span>{t("backgroundTasks.pid", task.pid)}</span>
                <span>{elapsedText(task.elapsed_ms)}</span>
                <span>{t("backgroundTasks.startedAt", clock(task.started_at_ms))}</span>
                {task.retain && <span className="bg-task-retained">{t("backgroundTasks.retained")}</span>}
              </div>
              {task.output_path && <div className="bg-task-path">{task.output_path}</div>}
              <button className="bg-task-kill" data-testid="bg-task-kill" onClick={() => void kill(task)}>
                {t("backgroundTasks.kill")}
              </button>
            </div>
          ))}
        </div>
      )}
      {confirm}
    </div>
  );
}
