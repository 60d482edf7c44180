// The plan a planner_create call made: its goal, the current understanding and one card per task. All of
// it is the model's text and is shown as text.
import { X } from "lucide-react";
import { useEffect, useState } from "react";
import { PRIORITY_LABEL, TASK_SYMBOL, taskCounts } from "../conversation/plan";
import type { PlanData } from "../conversation/types";
import { useT, type Translate } from "../lib/i18n";

const CLOSE_MS = 250;

function priorityText(t: Translate, priority: string): string {
  const key = PRIORITY_LABEL.get(priority);
  return key ? t(key) : priority;
}

export function PlannerModal({ plan, onClose }: { plan: PlanData; onClose: () => void }) {
  const t = useT();
  const [closing, setClosing] = useState(false);
  useEffect(() => {
    if (!closing) return;
    const timer = window.setTimeout(onClose, CLOSE_MS);
    return () => window.clearTimeout(timer);
  }, [closing, onClose]);
  const counts = taskCounts(plan.tasks);
  return (
    <div
      className={`modal-backdrop${closing ? " closing" : ""}`}
      data-testid="planner-backdrop"
      onClick={() => setClosing(true)}
      onKeyDown={(e) => e.key === "Escape" && setClosing(true)}
    >
      <div className="modal planner-modal" data-testid="planner-modal" onClick={(e) => e.stopPropagation()}>
        <button className="modal-close" aria-label={t("common.close")} onClick={() => setClosing(true)}>
          <X size={14} />
        </button>
        <h3 data-testid="planner-topic">{plan.topic}</h3>
        <div className="planner-meta">
          <span className="chip">{plan.project}</span>
          <span className="chip">{plan.goalType}</span>
          <span className="chip">{plan.status === "active" ? t("planner.active") : t("planner.archived")}</span>
        </div>
        <section>
          <h4>{t("planner.goal")}</h4>
          <div className="plain" data-testid="planner-requirement">
            {plan.requirement}
          </div>
        </section>
        <section>
          <h4>{t("planner.context")}</h4>
          <div className="plain">{plan.context}</div>
        </section>
        <section>
          <h4>
            {t("planner.tasks", plan.tasks.length)}
            <small className="planner-counts">
              {t("planner.counts", counts.inProgress, counts.completed, counts.failed)}
            </small>
          </h4>
          <div className="planner-tasks">
            {plan.tasks.map((task) => (
              <div key={task.id} className="planner-task" data-testid="planner-task" data-status={task.status}>
                <div className="planner-task-head">
                  <span className="planner-symbol">{TASK_SYMBOL[task.status] ?? "○"}</span>
                  <strong>{task.name}</strong>
                  <span className={`chip priority-${task.priority}`}>{priorityText(t, task.priority)}</span>
                </div>
                {task.understanding && <div className="plain">{task.understanding}</div>}
              </div>
            ))}
          </div>
        </section>
        {plan.planPath && <div className="planner-path">{plan.planPath}</div>}
      </div>
    </div>
  );
}
