// The shell's part of running workflows: the run dialog a page asks for, starting the run (`wf_run`, as the
// canvas's 运行 does, with the note on the steps a switched-off permission will fail), and the steps panel
// following `workflow-event`, with its restore pill and Ctrl+Shift+W.
import { useCallback, useEffect, useRef, useState } from "react";
import { bridgeListen, type Invoke } from "../../bridge";
import { useT } from "../../lib/i18n";
import type { OverlayArg, OverlayId } from "../../overlayTypes";
import { RUN_DIALOG_EVENT, errorText, startNote } from "./gate";
import { entriesOf, rawWorkflowOf, type JsonObject, type WorkflowEntry } from "./model";
import { RunDialog } from "./RunDialog";
import { EMPTY_RUN, reduceRunEvent, type RunPanelState } from "./runPanel";
import { StepsPanel, StepsPill } from "./StepsPanel";

type Level = "info" | "success" | "warning" | "error";

export interface WorkflowHostProps {
  invoke: Invoke;
  notify(text: string, level: Level): void;
  interrupt(): Promise<void>;
  forceReset(): Promise<void>;
  open(id: OverlayId, arg?: OverlayArg): void;
  close(id: OverlayId): void;
  shortcutsEnabled: boolean;
}

export function WorkflowHost(props: WorkflowHostProps) {
  const { invoke, notify } = props;
  const t = useT();
  const [dialog, setDialog] = useState<WorkflowEntry | null>(null);
  const [run, setRun] = useState<RunPanelState>(EMPTY_RUN);
  const [definition, setDefinition] = useState<JsonObject[] | undefined>(undefined);
  const propsRef = useRef(props);
  propsRef.current = props;

  const openDialog = useCallback(
    async (workflowId: string) => {
      try {
        const entry = entriesOf(await invoke("wf_list")).find((e) => e.id === workflowId);
        if (entry) setDialog(entry);
        else notify(t("workflow.readNoAnswer"), "error");
      } catch (e) {
        notify(errorText(e), "error");
      }
    },
    [invoke, notify, t],
  );

  useEffect(() => {
    const onAsk = (e: Event) => {
      const id = (e as CustomEvent<{ workflowId?: unknown }>).detail?.workflowId;
      if (typeof id === "string" && id) void openDialog(id);
    };
    window.addEventListener(RUN_DIALOG_EVENT, onAsk);
    return () => window.removeEventListener(RUN_DIALOG_EVENT, onAsk);
  }, [openDialog]);

  // Starting a workflow: the dialog and the page close and the engine runs it, as the canvas's 运行 does; the
  // conversation and its mode are left as they are.
  const startFromDialog = async (entry: WorkflowEntry, inputs: Record<string, unknown> | null) => {
    setDialog(null);
    propsRef.current.close("workflows");
    const note = await startNote(invoke, entry.steps);
    try {
      await invoke("wf_run", inputs ? { id: entry.id, fresh: false, inputs } : { id: entry.id, fresh: false });
    } catch (e) {
      notify(t("workflow.startFailed", errorText(e)), "error");
      return;
    }
    notify(t("workflow.starting"), "info");
    if (note) notify(t(note.key, ...note.args), "warning");
  };

  useEffect(() => {
    const stop = bridgeListen("workflow-event", (payload) => {
      const now = Date.now();
      setRun((old) => reduceRunEvent(old, payload, now).state);
    });
    return () => void stop.then((f) => f());
  }, []);

  // The last workflow's definition, for the parameters of its steps.
  useEffect(() => {
    if (!run.lastWorkflowId) return;
    let live = true;
    invoke("wf_list")
      .then((answer) => {
        const raw = rawWorkflowOf(answer, run.lastWorkflowId!);
        if (live) setDefinition(raw && Array.isArray(raw.steps) ? (raw.steps as JsonObject[]) : undefined);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [invoke, run.lastWorkflowId]);

  // Ctrl+Shift+W hides or shows the panel while a run has steps.
  const hasSteps = run.steps.length > 0;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || !e.shiftKey || e.key.toLowerCase() !== "w") return;
      if (!propsRef.current.shortcutsEnabled || !hasSteps) return;
      e.preventDefault();
      setRun((r) => ({ ...r, dismissed: !r.dismissed }));
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [hasSteps]);

  const actions = {
    pause: () => {
      if (run.target) void invoke("wf_pause", { id: run.target }).catch((e) => notify(errorText(e), "error"));
    },
    resume: () => {
      const id = run.target ?? run.lastWorkflowId;
      if (id) void invoke("wf_resume", { id }).catch((e) => notify(errorText(e), "error"));
    },
    // A workflow without inputs starts again at once; one with inputs asks for them again.
    rerun: () => {
      const id = run.lastWorkflowId;
      if (!id) return;
      void (async () => {
        try {
          const entry = entriesOf(await invoke("wf_list")).find((e) => e.id === id);
          if (!entry) notify(t("workflow.readNoAnswer"), "error");
          else if (entry.inputs.length === 0) await startFromDialog(entry, null);
          else setDialog(entry);
        } catch (e) {
          notify(errorText(e), "error");
        }
      })();
    },
    stop: () => {
      if (run.target) void invoke("wf_stop", { id: run.target }).catch((e) => notify(t("workflow.panel.stopFailed", errorText(e)), "error"));
      else void props.interrupt().catch((e: unknown) => notify(t("workflow.panel.stopFailed", errorText(e)), "error"));
    },
    emergency: () => void props.forceReset(),
    hide: () => setRun((r) => ({ ...r, dismissed: true })),
  };

  return (
    <>
      {hasSteps && !run.dismissed && <StepsPanel run={run} {...(definition ? { definition } : {})} actions={actions} />}
      {hasSteps && run.dismissed && <StepsPill run={run} onRestore={() => setRun((r) => ({ ...r, dismissed: false }))} />}
      {dialog && (
        <RunDialog entry={dialog} invoke={invoke} onClose={() => setDialog(null)} onStart={(inputs) => void startFromDialog(dialog, inputs)} />
      )}
    </>
  );
}
