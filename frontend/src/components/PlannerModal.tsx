// The plan a planner_create call made: its goal, the current understanding and one card per task. All of
// it is the model's text and is shown as text.
import { X } from "lucide-react";
import { useEffect, useState } from "react";
import { PRIORITY_LABEL, TASK_SYMBOL, taskCounts } from "../conversation/plan";
import type { PlanData } from "../conversation/types";

const CLOSE_MS = 250;

export function PlannerModal({ plan, onClose }: { plan: PlanData; onClose: () => void }) {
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
        <button className="modal-close" aria-label="关闭" onClick={() => setClosing(true)}>
          <X size={14} />
        </button>
        <h3 data-testid="planner-topic">{plan.topic}</h3>
        <div className="planner-meta">
          <span className="chip">{plan.project}</span>
          <span className="chip">{plan.goalType}</span>
          <span className="chip">{plan.status === "active" ? "● 活跃" : "○ 归档"}</span>
        </div>
        <section>
          <h4>目标与成功标准</h4>
          <div className="plain" data-testid="planner-requirement">
            {plan.requirement}
          </div>
        </section>
        <section>
          <h4>现状理解（核心）</h4>
          <div className="plain">{plan.context}</div>
        </section>
        <section>
          <h4>
            任务（{plan.tasks.length} 项）
            <small className="planner-counts">
              进行中 {counts.inProgress} · 已完成 {counts.completed} · 失败 {counts.failed}
            </small>
          </h4>
          <div className="planner-tasks">
            {plan.tasks.map((t) => (
              <div key={t.id} className="planner-task" data-testid="planner-task" data-status={t.status}>
                <div className="planner-task-head">
                  <span className="planner-symbol">{TASK_SYMBOL[t.status] ?? "○"}</span>
                  <strong>{t.name}</strong>
                  <span className={`chip priority-${t.priority}`}>{PRIORITY_LABEL[t.priority] ?? t.priority}</span>
                </div>
                {t.understanding && <div className="plain">{t.understanding}</div>}
              </div>
            ))}
          </div>
        </section>
        {plan.planPath && <div className="planner-path">{plan.planPath}</div>}
      </div>
    </div>
  );
}
