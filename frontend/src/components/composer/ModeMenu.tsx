// The mode chip and its menu: Leader, Workflow, each custom agent, and the way to the custom-agent page.
import { useCallback, useEffect, useRef, useState } from "react";
import { bridgeInvoke } from "../../bridge";
import type { CustomAgentConfig } from "../../generated/commands.gen";
import type { Mode, Stage } from "../../conversation/types";
import { friendlyError } from "../../lib/friendlyError";
import { useT } from "../../lib/i18n";
import { useDismiss } from "./dismiss";
import { MOOD_COLOURS, modeChipLabel } from "./rules";
import { moveStoredBookmarks, sendRelation } from "./mountSync";

const REPEAT_GUARD_MS = 500;

interface Props {
  mode: Mode;
  stage: Stage;
  mood: string;
  switchMode: (mode: Mode) => Promise<boolean>;
  openAgents: () => void;
  cue: (name: string) => void;
  notify: (text: string, level: "error") => void;
}

export function ModeMenu({ mode, stage, mood, switchMode, openAgents, cue, notify }: Props) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const [agents, setAgents] = useState<CustomAgentConfig[]>([]);
  const [active, setActive] = useState<CustomAgentConfig | null>(null);
  const [project, setProject] = useState("");
  const lastSwitch = useRef(0);
  const busy = stage !== "idle";

  const load = useCallback(async () => {
    const [list, current, dir] = await Promise.all([
      bridgeInvoke("list_custom_agents").catch(() => null),
      bridgeInvoke("get_active_custom_agent").catch(() => null),
      bridgeInvoke("get_project_dir").catch(() => null),
    ]);
    setAgents(Array.isArray(list) ? list : []);
    setActive(current ?? null);
    setProject(dir?.name ?? "");
  }, []);
  // The chip names the active agent in custom mode; the menu reads the list again each time it opens.
  useEffect(() => {
    if (mode === "custom") void load();
  }, [mode, load]);
  useEffect(() => {
    if (open) void load();
  }, [open, load]);
  // The native side hears the relation names, and takes the bookmarks an earlier version kept here.
  useEffect(() => {
    void sendRelation(bridgeInvoke);
    void moveStoredBookmarks(bridgeInvoke);
  }, []);
  const closeMenu = useCallback(() => setOpen(false), []);
  useDismiss(open, "[data-testid=mode-menu-anchor]", closeMenu);

  const choose = async (next: Mode, agent?: CustomAgentConfig) => {
    const now = Date.now();
    if (now - lastSwitch.current < REPEAT_GUARD_MS) return;
    lastSwitch.current = now;
    setOpen(false);
    cue("switch");
    if (agent) {
      try {
        const chosen = await bridgeInvoke("set_active_custom_agent", { id: agent.id });
        setActive(chosen ?? agent);
      } catch (e) {
        notify(friendlyError(e), "error");
        return;
      }
    }
    await switchMode(next);
  };

  return (
    <span className="mode-menu-anchor" data-testid="mode-menu-anchor">
      <button
        className="mode-chip"
        data-testid="mode-chip"
        data-mode={mode}
        disabled={busy}
        onClick={() => setOpen((v) => !v)}
      >
        {busy && <span className="mood-dot" style={{ background: MOOD_COLOURS[mood] ?? MOOD_COLOURS.idle }} />}
        {modeChipLabel(mode, active?.name)}
      </button>
      {open && (
        <div className="popover mode-menu" data-testid="mode-menu">
          {project && <div className="mode-project muted">{t("mode.project", project)}</div>}
          <button data-option="leader" className={mode === "leader" ? "selected" : ""} onClick={() => void choose("leader")}>
            <strong>{t("mode.leader")}</strong>
            <small>{t("mode.leaderDesc")}</small>
          </button>
          <button data-option="workflow" className={mode === "workflow" ? "selected" : ""} onClick={() => void choose("workflow")}>
            <strong>{t("mode.workflow")}</strong>
            <small>{t("mode.workflowDesc")}</small>
          </button>
          {agents.map((a) => (
            <button
              key={a.id}
              data-option="custom"
              data-agent={a.id}
              title={a.name}
              className={mode === "custom" && active?.id === a.id ? "selected" : ""}
              onClick={() => void choose("custom", a)}
            >
              <strong>{a.name}</strong>
              <small>{t("mode.customDesc")}</small>
            </button>
          ))}
          <button
            data-option="manage"
            onClick={() => {
              setOpen(false);
              openAgents();
            }}
          >
            {agents.length > 0 ? (
              <strong>{t("mode.manage")}</strong>
            ) : (
              <>
                <strong>{t("mode.custom")}</strong>
                <small>{t("mode.createDesc")}</small>
              </>
            )}
          </button>
        </div>
      )}
    </span>
  );
}
