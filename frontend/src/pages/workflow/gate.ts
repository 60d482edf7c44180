// The busy gate of the workflow surfaces: while a workflow or another task runs, run, canvas and creation
// are unavailable. It is polled while a workflows page or schedule dialog is open and re-read before acting.
import { useCallback, useEffect, useState } from "react";
import type { Invoke } from "../../bridge";
import { isObject } from "./model";

export const GATE_POLL_MS = 1500;

export interface Gate {
  locked: boolean;
  reason: string;
}

const OPEN: Gate = { locked: false, reason: "" };

export async function readGate(invoke: Invoke): Promise<Gate> {
  try {
    const answer = await invoke("wf_gate_status");
    if (!isObject(answer)) return OPEN;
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

/** The tool permissions a run needs: file access, web search and system automation; null when unreadable. */
export async function runPermissionsOn(invoke: Invoke): Promise<boolean | null> {
  try {
    let answer: unknown = await invoke("get_tool_permissions");
    if (typeof answer === "string") answer = JSON.parse(answer) as unknown;
    if (!isObject(answer)) return null;
    const on = (a: string, b: string) => answer[a] === true || (answer as Record<string, unknown>)[b] === true;
    return on("file_access", "fileAccess") && on("web_search", "webSearch") && on("system_automation", "systemAutomation");
  } catch {
    return null;
  }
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
