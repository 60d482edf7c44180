// The sub-tasks the run dispatched: a small panel the user can drag aside (its place is kept), one row per
// run, and a run's detail: what it was told and what it delivered.
import { X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { dispatchedText } from "../../conversation/tasks";
import type { TaskRun } from "../../conversation/types";
import { formatDuration } from "../../lib/format";
import { useT, type Translate } from "../../lib/i18n";
import { Markdown } from "../Markdown";

const POSITION_KEY = "task_track_pos";

interface Position {
  x: number;
  y: number;
}

function storedPosition(): Position | null {
  try {
    const raw: unknown = JSON.parse(window.localStorage.getItem(POSITION_KEY) ?? "null");
    if (raw && typeof raw === "object") {
      const { x, y } = raw as Record<string, unknown>;
      if (typeof x === "number" && typeof y === "number" && Number.isFinite(x) && Number.isFinite(y)) return { x, y };
    }
  } catch {
    // a damaged entry: the panel takes its default place
  }
  return null;
}

// Inside the window, whatever was stored or dragged: at least a strip of the panel stays reachable.
function clamp(p: Position, width: number, height: number): Position {
  return {
    x: Math.min(Math.max(0, p.x), Math.max(0, window.innerWidth - Math.min(width, 120))),
    y: Math.min(Math.max(0, p.y), Math.max(0, window.innerHeight - Math.min(height, 40))),
  };
}

/** The panel's title: the running run's title, the first of several and their count, or standing by. */
export function taskTitle(runs: readonly TaskRun[], t: Translate): string {
  const running = runs.filter((r) => r.state === "running");
  if (running.length === 1) return running[0]?.title ?? "";
  if (running.length > 1) return t("taskBubble.several", running[0]?.title ?? "", running.length);
  return t("taskBubble.idle");
}

const STATE_KEY: Record<TaskRun["state"], string> = {
  running: "taskBubble.running",
  completed: "taskBubble.completed",
  failed: "taskBubble.failedState",
  interrupted: "taskBubble.interruptedState",
};

// The goal types the leader gives a sub-task, by the names the user reads.
const GOAL_KEYS: Record<string, string> = {
  project_analysis: "taskBubble.goal.projectAnalysis",
  code_generation: "taskBubble.goal.codeGeneration",
  debug_diagnose: "taskBubble.goal.debugDiagnose",
  file_operation: "taskBubble.goal.fileOperation",
  research_query: "taskBubble.goal.researchQuery",
  scripting_exec: "taskBubble.goal.scriptingExec",
};

/** The panel of the turn's sub-tasks; beside an open trace panel it takes its place at the trace's left
 * (where the user dragged it stands again once the trace closes). */
export function TaskPanel({ runs, besideTrace = false }: { runs: readonly TaskRun[]; besideTrace?: boolean }) {
  const t = useT();
  const box = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<Position | null>(storedPosition);
  const [detail, setDetail] = useState<string | null>(null);
  const drag = useRef<{ dx: number; dy: number } | null>(null);
  // Dragged while beside the trace: it stands where the user put it.
  const [movedBeside, setMovedBeside] = useState(false);
  useEffect(() => {
    if (!besideTrace) setMovedBeside(false);
  }, [besideTrace]);

  useEffect(() => {
    const move = (e: MouseEvent) => {
      const d = drag.current;
      const el = box.current;
      if (!d || !el) return;
      setPos(clamp({ x: e.clientX - d.dx, y: e.clientY - d.dy }, el.offsetWidth, el.offsetHeight));
    };
    const up = () => {
      if (!drag.current) return;
      drag.current = null;
      const el = box.current;
      if (el) window.localStorage.setItem(POSITION_KEY, JSON.stringify({ x: el.offsetLeft, y: el.offsetTop }));
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
    return () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
  }, []);

  if (runs.length === 0) return null;
  const finished = runs.filter((r) => r.state !== "running").length;
  const failed = runs.filter((r) => r.state === "failed").length;
  const interrupted = runs.filter((r) => r.state === "interrupted").length;
  const open = runs.find((r) => r.runId === detail) ?? null;
  const place = pos && (!besideTrace || movedBeside) ? clamp(pos, box.current?.offsetWidth ?? 280, box.current?.offsetHeight ?? 120) : null;
  const goal = open ? (GOAL_KEYS[open.goalType] ? t(GOAL_KEYS[open.goalType] as string) : open.goalType) : "";
  return (
    <div
      ref={box}
      className={`task-panel${besideTrace ? " beside-trace" : ""}`}
      data-testid="task-panel"
      style={place ? { left: place.x, top: place.y, right: "auto", bottom: "auto" } : undefined}
    >
      <div
        className="task-panel-head"
        data-testid="task-panel-head"
        onMouseDown={(e) => {
          const el = box.current;
          if (!el || e.button !== 0) return;
          drag.current = { dx: e.clientX - el.offsetLeft, dy: e.clientY - el.offsetTop };
          if (besideTrace) {
            setPos({ x: el.offsetLeft, y: el.offsetTop });
            setMovedBeside(true);
          }
          e.preventDefault();
        }}
      >
        <span className="task-panel-title" data-testid="task-panel-title">
          {taskTitle(runs, t)}
        </span>
        <span className="task-panel-count" data-testid="task-panel-count">
          {finished}/{runs.length}
          {failed > 0 && t("taskBubble.failed", failed)}
          {interrupted > 0 && t("taskBubble.interrupted", interrupted)}
        </span>
      </div>
      <div className="task-panel-bar">
        <i style={{ width: `${(finished / runs.length) * 100}%` }} />
      </div>
      <ul className="task-rows">
        {runs.map((r) => (
          <li key={r.runId}>
            <button
              className={`task-row state-${r.state}${detail === r.runId ? " open" : ""}`}
              data-testid="task-row"
              data-state={r.state}
              onClick={() => setDetail((d) => (d === r.runId ? null : r.runId))}
            >
              <span className="task-state">{t(STATE_KEY[r.state])}</span>
              <span className="task-title">{r.title}</span>
              {r.attempt > 1 && <span className="task-attempt">#{r.attempt}</span>}
              {r.planTaskNo !== undefined && <span className="task-plan">{t("taskBubble.planTask", r.planTaskNo)}</span>}
              {r.durationMs !== undefined && <span className="task-duration">{formatDuration(r.durationMs)}</span>}
            </button>
          </li>
        ))}
      </ul>
      {open && (
        <div className="task-detail" data-testid="task-detail">
          <div className="task-detail-head">
            <span className={`task-state state-${open.state}`}>{t(STATE_KEY[open.state])}</span>
            <span>{t("taskBubble.attempt", open.attempt)}</span>
            {goal && <span className="task-goal">{goal}</span>}
            <button title={t("taskBubble.close")} onClick={() => setDetail(null)}>
              <X size={12} />
            </button>
          </div>
          <h5>{t("taskBubble.dispatched")}</h5>
          <div className="task-detail-text">
            <Markdown text={dispatchedText(open.task)} />
          </div>
          <h5>{t("taskBubble.delivered")}</h5>
          <div className="task-detail-text" data-testid="task-delivery">
            {open.summary && open.summary.trim() !== "" ? (
              <Markdown text={open.summary} />
            ) : (
              <span className="muted">{t(open.state === "running" ? "taskBubble.pending" : "taskBubble.nothing")}</span>
            )}
          </div>
        </div>
      )}
    </div>
  );
}
