// The sub-task runs of a turn as the native run's ledger announces them (`task_runs`): the list the task
// panel shows, and one step per run in the turn's timeline, kept in step with the list.
import type { TaskItem, TaskRun, TimelineItem } from "./types";

type Fields = Record<string, unknown>;

const STATES: ReadonlySet<string> = new Set(["running", "completed", "failed", "interrupted"]);

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const count = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : undefined);

/** The runs of a `task_runs` event; an entry without a run id or with an unknown state is left out. */
export function parseTaskRuns(raw: unknown): TaskRun[] {
  if (!Array.isArray(raw)) return [];
  const runs: TaskRun[] = [];
  for (const entry of raw) {
    if (!entry || typeof entry !== "object") continue;
    const r = entry as Fields;
    const runId = text(r.run_id);
    const state = text(r.state);
    if (runId === "" || !STATES.has(state)) continue;
    const run: TaskRun = {
      runId,
      title: text(r.title),
      task: text(r.task),
      goalType: text(r.goal_type),
      attempt: count(r.attempt) ?? 1,
      state: state as TaskRun["state"],
      startedAt: count(r.started_at) ?? 0,
    };
    const duration = count(r.duration_ms);
    if (duration !== undefined) run.durationMs = duration;
    if (typeof r.ok === "boolean") run.ok = r.ok;
    if (typeof r.summary === "string") run.summary = r.summary;
    const origin = r.origin && typeof r.origin === "object" ? (r.origin as Fields) : null;
    const taskNo = count(origin?.task_no);
    if (taskNo !== undefined) run.planTaskNo = taskNo;
    runs.push(run);
  }
  return runs;
}

function stepStatus(run: TaskRun): TaskItem["status"] {
  if (run.state === "running") return "running";
  return run.ok === true ? "success" : "error";
}

/** The timeline with each run's step updated in place (by run id) and the runs it lacks appended. */
export function timelineWithRuns(timeline: readonly TimelineItem[], runs: readonly TaskRun[]): TimelineItem[] {
  const byId = new Map(runs.map((r) => [r.runId, r]));
  const seen = new Set<string>();
  const next: TimelineItem[] = timeline.map((item) => {
    if (item.kind !== "task") return item;
    const run = byId.get(item.runId);
    if (!run) return item;
    seen.add(run.runId);
    return { ...item, text: run.title, status: stepStatus(run), summary: run.summary ?? "" };
  });
  for (const run of runs) {
    if (seen.has(run.runId)) continue;
    next.push({ id: `task:${run.runId}`, kind: "task", runId: run.runId, text: run.title, status: stepStatus(run), summary: run.summary ?? "" });
  }
  return next;
}

/** What the leader asked of a sub-task, as the user reads it: the task message's own words, without the
 * context the sub-agent is given with them (the task chain's ids, the plan's excerpt, lessons of earlier runs). */
export function dispatchedText(task: string): string {
  const text = task.replace(/\r\n/g, "\n");
  const asked = TASK_MESSAGE.exec(text);
  return (asked?.[1] ?? text).trim();
}

// The task message the dispatcher writes for the sub-agent: the brief under its heading, then the context.
const TASK_MESSAGE = /^## 任务\n([\s\S]*?)(?:\n+## 参考上下文\n[\s\S]*)?$/;
