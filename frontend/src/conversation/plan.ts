// The plan a successful `planner_create` reports in its output preview, read for the planner dialog.
// The preview is the model's tool output: anything that is not the expected shape yields no plan.
import type { PlanData, PlanTask } from "./types";
import { tr } from "../lib/i18n";

type Fields = Record<string, unknown>;

const text = (v: unknown, d = ""): string => (typeof v === "string" && v !== "" ? v : typeof v === "number" ? String(v) : d);

function task(raw: unknown): PlanTask | null {
  if (!raw || typeof raw !== "object") return null;
  const t = raw as Fields;
  const id = text(t.id);
  return {
    id,
    name: text(t.name, tr("planner.taskDefault", id)),
    understanding: text(t.understanding),
    status: "pending",
    priority: text(t.priority, "medium"),
  };
}

export function parsePlan(preview: string): PlanData | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(preview);
  } catch {
    return null;
  }
  return planOf(parsed);
}

// A plan whose output is longer than the preview the run sends: the tool writes the plan from the call's
// arguments (with its defaults: project "velkor", topic "untitled", goal type "code_generation", tasks
// numbered from 1), and the cut preview still begins with the path it wrote.
export function planFromCall(params: unknown, preview: string): PlanData | null {
  const path = /^\{"plan_path":("(?:[^"\\]|\\.)*")/.exec(preview);
  const literal = path?.[1];
  if (literal === undefined || !params || typeof params !== "object" || Array.isArray(params)) return null;
  let planPath: unknown;
  try {
    planPath = JSON.parse(literal);
  } catch {
    return null;
  }
  const args = params as Fields;
  const given = (v: unknown, d = ""): string => (typeof v === "string" ? v : d);
  const tasks = Array.isArray(args.tasks)
    ? args.tasks.map((raw, i) => {
        const t = (raw && typeof raw === "object" ? raw : {}) as Fields;
        return { id: i + 1, name: given(t.name), understanding: given(t.understanding) };
      })
    : [];
  return planOf({
    plan_path: planPath,
    plan: {
      project: given(args.project, "velkor"),
      topic: given(args.topic, "untitled"),
      requirement: given(args.requirement),
      status: "active",
      goal_type: given(args.goal_type, "code_generation"),
      context: given(args.context),
      tasks,
    },
  });
}

function planOf(parsed: unknown): PlanData | null {
  if (!parsed || typeof parsed !== "object") return null;
  const out = parsed as Fields;
  if (!out.plan || typeof out.plan !== "object" || typeof out.plan_path !== "string") return null;
  const plan = out.plan as Fields;
  const tasks = Array.isArray(plan.tasks) ? plan.tasks.map(task).filter((t): t is PlanTask => t !== null) : [];
  return {
    project: text(plan.project, "velkor"),
    topic: text(plan.topic, tr("planner.topicDefault")),
    goalType: text(plan.goalType ?? plan.goal_type, "code_generation"),
    requirement: text(plan.requirement),
    status: text(plan.status, "active"),
    context: text(plan.context),
    tasks,
    planPath: out.plan_path,
  };
}

export const TASK_SYMBOL: Record<string, string> = {
  pending: "○",
  in_progress: "●",
  completed: "✓",
  cancelled: "—",
  failed: "✗",
};

// The text keys of the priorities a task may have.
export const PRIORITY_LABEL: ReadonlyMap<string, string> = new Map([
  ["high", "planner.priority.high"],
  ["medium", "planner.priority.medium"],
  ["low", "planner.priority.low"],
]);

export function taskCounts(tasks: readonly PlanTask[]): { inProgress: number; completed: number; failed: number } {
  return {
    inProgress: tasks.filter((t) => t.status === "in_progress").length,
    completed: tasks.filter((t) => t.status === "completed").length,
    failed: tasks.filter((t) => t.status === "failed").length,
  };
}
