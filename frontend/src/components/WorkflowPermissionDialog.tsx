// "安全权限确认": switching to workflow mode with a tool permission off first asks to turn all three on, as
// the mode's workflows run unattended and cannot ask for one at a step.
import { ShieldCheck } from "lucide-react";
import { useCallback, useRef, useState, type ReactNode } from "react";
import type { Invoke } from "../bridge";
import type { Mode } from "../conversation/types";
import { useT } from "../lib/i18n";
import { closedRunPermissions } from "../pages/workflow/gate";
import type { Notify } from "../window/notices";

/** `switchMode` asking first, on the way into workflow mode, to turn the permissions on; the view to draw. */
export function useWorkflowPermissionSwitch(
  invoke: Invoke,
  current: Mode,
  switchMode: (mode: Mode) => Promise<boolean>,
  notify: Notify,
): [ReactNode, (mode: Mode) => Promise<boolean>] {
  const t = useT();
  const [asking, setAsking] = useState(false);
  const settle = useRef<((yes: boolean) => void) | null>(null);
  const answer = (yes: boolean) => {
    settle.current?.(yes);
    settle.current = null;
    setAsking(false);
  };

  const ask = useCallback(
    async (mode: Mode) => {
      if (mode !== "workflow" || current === "workflow") return switchMode(mode);
      const closed = await closedRunPermissions(invoke);
      if (closed !== null && closed.length > 0) {
        settle.current?.(false);
        setAsking(true);
        const yes = await new Promise<boolean>((resolve) => {
          settle.current = resolve;
        });
        if (!yes) return false;
        try {
          await invoke("set_tool_permissions", { fileAccess: true, webSearch: true, systemAutomation: true });
          window.dispatchEvent(
            new CustomEvent("velkor:tool-permissions-changed", { detail: { file_access: true, web_search: true, system_automation: true } }),
          );
        } catch (e) {
          notify(e instanceof Error ? e.message : String(e), "error");
          return false;
        }
      }
      return switchMode(mode);
    },
    [invoke, current, switchMode, notify],
  );

  const view = asking ? (
    <div className="modal-backdrop top" data-testid="workflow-permission-dialog">
      <div className="modal confirm-dialog" role="alertdialog" aria-modal="true" onKeyDown={(e) => e.key === "Escape" && answer(false)}>
        <h3>
          <ShieldCheck size={16} /> {t("workflowPermission.title")}
        </h3>
        <p>{t("workflowPermission.text")}</p>
        <div className="modal-buttons">
          <button data-testid="workflow-permission-cancel" onClick={() => answer(false)}>
            {t("common.cancel")}
          </button>
          <button className="primary" data-testid="workflow-permission-agree" autoFocus onClick={() => answer(true)}>
            {t("workflowPermission.agree")}
          </button>
        </div>
      </div>
    </div>
  ) : null;
  return [view, ask];
}
