// The canvas overlay: opens the given workflow, else the most recently updated draft, else a new one, and
// hosts the editor. Leaving asks the editor's guard first, which confirms when edits are unsaved.
import { useCallback, useEffect, useRef, useState } from "react";
import { bridgeInvoke } from "../../bridge";
import type { WorkflowInput } from "../../generated/commands.gen";
import { useT } from "../../lib/i18n";
import type { OverlayProps } from "../../overlayTypes";
import { errorText, listWorkflows } from "./actions";
import CanvasPage from "./CanvasPage";
import { newestFirst } from "./instants";

function newWorkflowId(): string {
  return typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `wf-${Date.now().toString(36)}`;
}

export default function CanvasWorkbenchPage(props: OverlayProps) {
  const t = useT();
  const [workflowId, setWorkflowId] = useState<string | null>(props.arg?.workflowId ?? null);
  const [error, setError] = useState("");
  const guard = useRef<() => boolean>(() => true);

  useEffect(() => {
    if (workflowId) return;
    let live = true;
    void (async () => {
      try {
        const list = await listWorkflows(bridgeInvoke);
        const drafts = list.filter((w) => w.status === "Draft").sort((a, b) => newestFirst(a.updated_at, b.updated_at));
        if (drafts[0]) {
          if (live) setWorkflowId(drafts[0].id);
          return;
        }
        const id = newWorkflowId();
        const workflow = { id, name: t("workflowCanvas.untitled"), status: "Draft", steps: [] } as WorkflowInput;
        const answer = await bridgeInvoke("wf_save", { workflow });
        if (!live) return;
        if (answer === null) setError(t("workflowCanvas.createFailed"));
        else setWorkflowId(id);
      } catch (e) {
        if (live) setError(`${t("workflowCanvas.createFailed")}: ${errorText(e)}`);
      }
    })();
    return () => {
      live = false;
    };
  }, [workflowId, t]);

  const { onClose } = props;
  const leave = useCallback(() => {
    if (guard.current()) onClose();
  }, [onClose]);

  if (!workflowId) {
    return (
      <div className="wfc-page wfc-opening" data-testid="canvas-opening">
        <span>{error || t("common.loading")}</span>
        <button onClick={onClose}>{t("workflowCanvas.close")}</button>
      </div>
    );
  }
  return (
    <CanvasPage
      key={`${workflowId}:${props.arg?.runId ?? ""}`}
      workflowId={workflowId}
      replayRunId={props.arg?.runId}
      onLeave={leave}
      onForceClose={onClose}
      setGuard={(g) => {
        guard.current = g;
      }}
    />
  );
}
