// The busy gate of the workflow surfaces: while a workflow or another task runs, run, canvas and creation
// are unavailable. It is polled while a workflows page or schedule dialog is open and re-read before acting.
import { useCallback, useEffect, useState } from "react";
import type { Invoke } from "../../bridge";
import { tr } from "../../lib/i18n";
import { childSteps, isObject, type JsonObject } from "./model";

export const GATE_POLL_MS = 1500;

export interface Gate {
  locked: boolean;
  reason: string;
}

const OPEN: Gate = { locked: false, reason: "" };

export async function readGate(invoke: Invoke): Promise<Gate> {
  try {
    const answer = await invoke("wf_gate_status");
    if (!answer || typeof answer !== "object") return OPEN;
    return { locked: answer.locked === true, reason: typeof answer.reason === "string" ? answer.reason : "" };
  } catch {
    return OPEN;
  }
}

/** The text a locked gate shows. */
export function gateText(t: (key: string) => string, gate: Gate): string {
  return gate.reason === "workflow" ? t("workflow.gateWorkflow") : t("workflow.gateOther");
}

export function useGate(invoke: Invoke): { gate: Gate; recheck(): Promise<Gate> } {
  const [gate, setGate] = useState<Gate>(OPEN);
  useEffect(() => {
    let live = true;
    let timer: number | undefined;
    const tick = async () => {
      const g = await readGate(invoke);
      if (!live) return;
      setGate((old) => (old.locked === g.locked && old.reason === g.reason ? old : g));
      timer = window.setTimeout(() => void tick(), GATE_POLL_MS);
    };
    void tick();
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [invoke]);
  const recheck = useCallback(async () => {
    const g = await readGate(invoke);
    setGate(g);
    return g;
  }, [invoke]);
  return { gate, recheck };
}

/** The tool permission switches a workflow's steps may need. */
export const RUN_PERMISSIONS = ["file_access", "web_search", "system_automation"] as const;
export type RunPermission = (typeof RUN_PERMISSIONS)[number];

/** The switches of RUN_PERMISSIONS that are off; null when the permissions cannot be read. */
export async function closedRunPermissions(invoke: Invoke): Promise<RunPermission[] | null> {
  try {
    let answer: unknown = await invoke("get_tool_permissions");
    if (typeof answer === "string") answer = JSON.parse(answer) as unknown;
    if (!isObject(answer)) return null;
    const camel: Record<RunPermission, string> = { file_access: "fileAccess", web_search: "webSearch", system_automation: "systemAutomation" };
    const fields = answer as Record<string, unknown>;
    return RUN_PERMISSIONS.filter((p) => fields[p] !== true && fields[camel[p]] !== true);
  } catch {
    return null;
  }
}

/** The chat steps, nested ones too, by name (else id): a chat step's model calls tools on its own, and
 * while the run is unattended a call that needs a switch that is off is refused. Tool steps run as the
 * user wrote them, whatever the switches. */
export function chatSteps(steps: readonly JsonObject[]): string[] {
  const out: string[] = [];
  const walk = (list: readonly JsonObject[]) => {
    for (const step of list) {
      if (isObject(step.do) && "chat" in step.do) out.push(typeof step.name === "string" && step.name ? step.name : String(step.id ?? ""));
      walk(childSteps(step));
    }
  };
  walk(steps);
  return out;
}

/** The one rule of every place that starts a workflow (the list's run dialog, the canvas): the run starts
 * at once, since not every workflow needs every permission, and the user is told beforehand, as a text key
 * and its arguments, which switches are off and which of the workflow's steps that touches: its chat
 * steps, whose tool calls needing a switch that is off are refused (a run is unattended and cannot ask).
 * Null when none is off or the workflow has no chat step. */
export function runPermissionNote(
  closed: readonly RunPermission[] | null,
  steps: readonly JsonObject[],
): { key: string; args: string[] } | null {
  if (closed === null) return { key: "workflow.permissionsUnreadable", args: [] };
  const chats = chatSteps(steps);
  if (closed.length === 0 || chats.length === 0) return null;
  return {
    key: "workflow.permissionChatSteps",
    args: [closed.map((p) => `「${tr(`security.${p}`)}」`).join(""), chats.map((s) => `「${s}」`).join("")],
  };
}

/** The note for starting `steps` with the switches as they are now. */
export async function startNote(invoke: Invoke, steps: readonly JsonObject[]): Promise<{ key: string; args: string[] } | null> {
  return runPermissionNote(await closedRunPermissions(invoke), steps);
}

export function errorText(e: unknown): string {
  const raw = e instanceof Error ? e.message : String(e ?? "");
  const at = raw.indexOf("failed:");
  return at >= 0 ? raw.slice(at + 7).trim() : raw;
}

/** The page event through which a page hands a workflow to the shell's run dialog. */
export const RUN_DIALOG_EVENT = "velkor:workflow-run-dialog";

export function requestRunDialog(workflowId: string): void {
  window.dispatchEvent(new CustomEvent(RUN_DIALOG_EVENT, { detail: { workflowId } }));
}
