// The intent form: stages of sub-steps the user describes for the open workflow, kept as a draft in the
// page's local storage, and the instruction the workflow-design agent gets from it.
import { recordText, tr } from "../../lib/i18n";

export const MAX_STAGES = 8;
export const MAX_STAGE_STEPS = 12;
export const MAX_STAGE_NAME = 40;
export const DRAFT_PREFIX = "velkor.workflow.intent.v1:";

export interface IntentStep {
  id: string;
  intent: string;
}
export interface IntentStage {
  id: string;
  name: string;
  steps: IntentStep[];
}

let counter = 0;
/** "intent-", the time in base 36, "-" and a running counter. */
export function intentId(now: () => number = Date.now): string {
  counter += 1;
  return `intent-${now().toString(36)}-${counter}`;
}

export function newStage(now?: () => number): IntentStage {
  return { id: intentId(now), name: "", steps: [{ id: intentId(now), intent: "" }] };
}

export function draftKey(pluginDir: string, workflowId: string): string {
  return DRAFT_PREFIX + JSON.stringify([pluginDir, workflowId]);
}

export type DraftRead = { ok: true; stages: IntentStage[] } | { ok: false; error: "Unsupported draft format" | "Invalid draft data" };

/** A stored draft as read back: {version: 1, stages} with unique string ids and text names and intents. */
export function readDraft(text: string | null): DraftRead {
  if (text === null) return { ok: true, stages: [] };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { ok: false, error: "Unsupported draft format" };
  }
  if (typeof value !== "object" || value === null || (value as { version?: unknown }).version !== 1 || !Array.isArray((value as { stages?: unknown }).stages)) {
    return { ok: false, error: "Unsupported draft format" };
  }
  const ids = new Set<string>();
  const unique = (id: unknown) => {
    if (typeof id !== "string" || id === "" || ids.has(id)) return false;
    ids.add(id);
    return true;
  };
  const stages: IntentStage[] = [];
  for (const s of (value as { stages: unknown[] }).stages) {
    const stage = s as { id?: unknown; name?: unknown; steps?: unknown } | null;
    if (!stage || !unique(stage.id) || typeof stage.name !== "string" || !Array.isArray(stage.steps)) return { ok: false, error: "Invalid draft data" };
    const steps: IntentStep[] = [];
    for (const st of stage.steps as unknown[]) {
      const step = st as { id?: unknown; intent?: unknown } | null;
      if (!step || !unique(step.id) || typeof step.intent !== "string") return { ok: false, error: "Invalid draft data" };
      steps.push({ id: step.id as string, intent: step.intent });
    }
    stages.push({ id: stage.id as string, name: stage.name, steps });
  }
  return { ok: true, stages };
}

export function writeDraft(stages: IntentStage[]): string {
  return JSON.stringify({ version: 1, stages });
}

/** Null when the form may be sent; else the dictionary key of what is missing. */
export function submitProblem(stages: IntentStage[]): string | null {
  const filled = (s: IntentStage) => s.steps.some((st) => st.intent.trim() !== "");
  if (stages.some((s) => s.name.trim() === "" && filled(s))) return "workflowCanvas.intent.nameMissing";
  if (!stages.some((s) => s.name.trim() !== "" && filled(s))) return "workflowCanvas.intent.empty";
  return null;
}

/** The stages sent: the named ones with non-blank sub-steps, trimmed. */
export function sentStages(stages: IntentStage[]): IntentStage[] {
  return stages
    .map((s) => ({ ...s, name: s.name.trim(), steps: s.steps.map((st) => ({ ...st, intent: st.intent.trim() })).filter((st) => st.intent !== "") }))
    .filter((s) => s.name !== "" && s.steps.length > 0);
}

/** The instruction put into the chat input. */
export function buildInstruction(workflowName: string, workflowId: string, stages: IntentStage[]): string {
  // The lead stays as the workflow prompt names it, whatever the page's language.
  const lines = [tr("canvas.intent.head", recordText("record.intent.lead"), workflowName || tr("canvas.intent.untitled"), workflowId), ""];
  const named = stages.some((s) => s.name.trim() !== "");
  if (named) {
    const blocks = stages.map((s, i) => {
      const head = s.name.trim() !== "" ? tr("canvas.intent.stage", i + 1, s.name.trim()) : tr("canvas.intent.stageUnnamed", i + 1);
      return [head, ...s.steps.filter((st) => st.intent.trim() !== "").map((st) => `- ${st.intent.trim()}`)].join("\n");
    });
    lines.push(blocks.join("\n\n"));
  } else {
    const all = stages.flatMap((s) => s.steps.map((st) => st.intent.trim()).filter((x) => x !== ""));
    lines.push(all.map((x, i) => `${i + 1}. ${x}`).join("\n"));
  }
  lines.push(
    "",
    tr("canvas.intent.requirements"),
    tr("canvas.intent.explore"),
    tr("canvas.intent.finish", workflowId),
  );
  return lines.join("\n");
}
