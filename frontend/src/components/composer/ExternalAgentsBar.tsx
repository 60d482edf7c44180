// The external agents at work, above the input: one dot and icon per agent that is not idle (or was pinned
// in this page's life). The statuses are read every 3 s only while the page is visible and there is
// something to follow (a run, or an agent not idle): an idle window keeps no timer for it. The icons come
// from the agents' registry, read when an agent first shows (and again after it was saved).
import { Bot, Plus } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { bridgeInvoke } from "../../bridge";
import type { AgentDeliverable, ExternalAgentView } from "../../generated/commands.gen";
import { autoIconSource, isCustomIcon } from "../../lib/capability";
import { openFilePreview } from "../../lib/links";
import { friendlyError } from "../../lib/friendlyError";
import { useT } from "../../lib/i18n";

const POLL_MS = 3000;
/** With no agent shown, the bar stays this long after the pointer leaves its zone, then fades out. */
export const LINGER_MS = 10_000;
export const FADE_MS = 600;

const STATES = new Set(["idle", "dispatched", "in_progress", "ready", "done", "blocked", "cancelled", "error", "uninitialized"]);

export interface AgentStatus {
  agent: string;
  state: string;
  taskId: string;
  hidden: boolean;
  summary: string;
  reportPath: string;
}

const str = (v: unknown) => (typeof v === "string" ? v : "");

export function agentStatuses(answer: unknown): AgentStatus[] {
  if (!Array.isArray(answer)) return [];
  return answer.flatMap((r): AgentStatus[] => {
    if (!r || typeof r !== "object") return [];
    const o = r as Record<string, unknown>;
    const agent = str(o.agent);
    if (agent === "") return [];
    const last = o.last_event && typeof o.last_event === "object" ? (o.last_event as Record<string, unknown>) : {};
    return [
      {
        agent,
        state: str(o.state) || "idle",
        taskId: str(o.task_id),
        hidden: o.hidden === true,
        summary: str(last.summary),
        reportPath: str(last.report_path),
      },
    ];
  });
}

/** The agents the bar shows: not hidden and not idle, plus those pinned during this page's life. */
export function shownAgents(all: readonly AgentStatus[], pinned: ReadonlySet<string>): AgentStatus[] {
  return all.filter((a) => !a.hidden && (a.state !== "idle" || pinned.has(a.agent)));
}

export function deliverableTime(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

/** The agent's dot tooltip: its name, its state in words and, when it has one, the task id. */
export function agentTooltip(a: AgentStatus, t: (key: string) => string): string {
  const state = STATES.has(a.state) ? t(`extAgents.state.${a.state}`) : a.state;
  return [a.agent, state, a.taskId].filter((part) => part !== "").join(" · ");
}

/** The picture an agent's icon names: its custom picture, or for "auto" the program it launches; none for
 * the built-in glyph (the default "bot", or a name the registry keeps). */
export function iconSource(agent: Pick<ExternalAgentView, "icon" | "open" | "process">): string | null {
  const icon = str(agent.icon).trim();
  if (icon === "auto") return autoIconSource(str(agent.open), str(agent.process));
  return isCustomIcon(icon) ? icon : null;
}

/** The icon pictures (data URLs) of the agents named, by key; an agent without a picture, or one not read
 * yet, has none. `forget` reads an agent's icon again the next time it shows. */
function useAgentIcons(keys: readonly string[]) {
  // The picture path of each agent read from the registry (null: the glyph).
  const [sources, setSources] = useState<Record<string, string | null>>({});
  // Each path's picture ("" when it cannot be read).
  const [pictures, setPictures] = useState<Record<string, string>>({});
  const unread = keys.filter((k) => !(k in sources)).join("\n");
  useEffect(() => {
    if (unread === "") return;
    let live = true;
    const settle = (found: Record<string, string | null>) => {
      if (!live) return;
      for (const key of unread.split("\n")) if (!(key in found)) found[key] = null;
      setSources((old) => ({ ...old, ...found }));
    };
    bridgeInvoke("list_external_agents")
      .then((list) => {
        const found: Record<string, string | null> = {};
        for (const agent of Array.isArray(list) ? list : []) {
          if (agent && typeof agent === "object" && str(agent.key) !== "") found[agent.key] = iconSource(agent);
        }
        settle(found);
      })
      .catch(() => settle({}));
    return () => {
      live = false;
    };
  }, [unread]);
  const unfetched = [...new Set(keys.map((k) => sources[k]).filter((p): p is string => !!p && !(p in pictures)))].join("\n");
  useEffect(() => {
    if (unfetched === "") return;
    let live = true;
    for (const path of unfetched.split("\n")) {
      const keep = (url: unknown) => live && setPictures((old) => ({ ...old, [path]: typeof url === "string" ? url : "" }));
      bridgeInvoke("extract_agent_icon", { path }).then(keep, () => keep(""));
    }
    return () => {
      live = false;
    };
  }, [unfetched]);
  const picture = (key: string) => {
    const path = sources[key];
    return path ? pictures[path] || "" : "";
  };
  const forget = useCallback((key: string) => {
    setSources((old) => {
      const next = { ...old };
      delete next[key];
      return next;
    });
  }, []);
  return { picture, forget };
}

type Reveal = "hidden" | "shown" | "fading";

/** Hovering the zone reveals the bar; leaving it starts the linger, then the fade. */
function useHoverReveal() {
  const [reveal, setReveal] = useState<Reveal>("hidden");
  const timer = useRef<number | undefined>(undefined);
  const stop = () => {
    if (timer.current !== undefined) window.clearTimeout(timer.current);
    timer.current = undefined;
  };
  useEffect(() => stop, []);
  const enter = () => {
    stop();
    setReveal("shown");
  };
  const leave = () => {
    stop();
    timer.current = window.setTimeout(() => {
      setReveal("fading");
      timer.current = window.setTimeout(() => {
        timer.current = undefined;
        setReveal("hidden");
      }, FADE_MS);
    }, LINGER_MS);
  };
  return { reveal, enter, leave };
}

function usePageVisible(): boolean {
  const [visible, setVisible] = useState(() => document.visibilityState !== "hidden");
  useEffect(() => {
    const on = () => setVisible(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", on);
    return () => document.removeEventListener("visibilitychange", on);
  }, []);
  return visible;
}

interface Props {
  running: boolean;
  openPage: () => void;
  notify: (text: string, level: "success" | "error") => void;
}

export function ExternalAgentsBar({ running, openPage, notify }: Props) {
  const t = useT();
  const visible = usePageVisible();
  const [statuses, setStatuses] = useState<AgentStatus[]>([]);
  const [pinned, setPinned] = useState<Set<string>>(() => new Set());
  const [open, setOpen] = useState<string | null>(null);
  const [deliverables, setDeliverables] = useState<AgentDeliverable[]>([]);
  const shown = shownAgents(statuses, pinned);
  const icons = useAgentIcons(shown.map((a) => a.agent));
  const { forget } = icons;
  const hover = useHoverReveal();
  const follow = visible && (running || shown.some((a) => a.state !== "idle"));

  const read = useCallback(async () => {
    try {
      setStatuses(agentStatuses(await bridgeInvoke("list_agent_statuses")));
    } catch {
      // the last statuses stay
    }
  }, []);
  useEffect(() => {
    if (visible) void read();
  }, [visible, running, read]);
  useEffect(() => {
    if (!follow) return;
    const timer = window.setInterval(() => void read(), POLL_MS);
    return () => window.clearInterval(timer);
  }, [follow, read]);
  useEffect(() => {
    const onPin = (e: Event) => {
      const agent = (e as CustomEvent<{ agent?: unknown }>).detail?.agent;
      if (typeof agent !== "string" || agent === "") return;
      // Pinned after a save: its icon may have changed.
      forget(agent);
      setPinned((old) => new Set(old).add(agent));
      void read();
    };
    window.addEventListener("velkor:ext-agent-pinned", onPin);
    return () => window.removeEventListener("velkor:ext-agent-pinned", onPin);
  }, [read, forget]);
  useEffect(() => {
    if (!open) return;
    let live = true;
    bridgeInvoke("list_agent_deliverables", { agent: open })
      .then((list) => live && setDeliverables(Array.isArray(list) ? list : []))
      .catch(() => live && setDeliverables([]));
    return () => {
      live = false;
    };
  }, [open]);

  const current = shown.find((a) => a.agent === open) ?? null;
  const remove = async (agent: string) => {
    try {
      await bridgeInvoke("notify_ext_agent_removed", { agent });
      setPinned((old) => {
        const next = new Set(old);
        next.delete(agent);
        return next;
      });
      setOpen(null);
      notify(t("extAgents.removedNotice"), "success");
      void read();
    } catch (e) {
      notify(friendlyError(e), "error");
    }
  };
  const deleteOne = async (agent: string, d: AgentDeliverable) => {
    if (!window.confirm(t("extAgents.confirmDeliverable", d.name))) return;
    try {
      await bridgeInvoke("delete_agent_deliverable", { agent, relPath: d.rel_path });
      setDeliverables((old) => old.filter((x) => x.rel_path !== d.rel_path));
    } catch (e) {
      notify(`${t("extAgents.deleteFailed")}: ${friendlyError(e)}`, "error");
    }
  };
  const group = (kind: string, title: string) => {
    const items = deliverables.filter((d) => d.kind === kind);
    if (items.length === 0 || !current) return null;
    return (
      <div className="deliverables">
        <div className="muted">{title}</div>
        {items.map((d) => (
          <div key={d.rel_path} className="deliverable">
            <button className="link" onClick={() => openFilePreview(d.path)}>
              {d.name}
            </button>
            <small>
              {deliverableTime(d.modified)} · {sizeText(d.size)}
            </small>
            <button onClick={() => void deleteOne(current.agent, d)}>×</button>
          </div>
        ))}
      </div>
    );
  };
  return (
    <div
      className="ext-agents-bar"
      data-testid="ext-agents-bar"
      data-reveal={shown.length > 0 ? "shown" : hover.reveal}
      onMouseEnter={hover.enter}
      onMouseLeave={hover.leave}
    >
      {shown.map((a) => (
        <button
          key={a.agent}
          className="ext-agent"
          data-agent={a.agent}
          data-state={a.state}
          title={agentTooltip(a, t)}
          onClick={() => setOpen((v) => (v === a.agent ? null : a.agent))}
        >
          <span className="state-dot" data-state={a.state} />
          {icons.picture(a.agent) ? (
            <img className="ext-agent-icon" src={icons.picture(a.agent)} alt="" />
          ) : (
            <Bot className="ext-agent-icon" data-icon="bot" size={14} aria-hidden />
          )}
          {a.agent}
        </button>
      ))}
      <button className="ext-agent-add" title={t("extAgents.openPage")} onClick={openPage}>
        <Plus size={12} />
      </button>
      {current && (
        <div className="popover ext-agent-popover" data-testid="ext-agent-popover">
          {current.summary && <div>{current.summary}</div>}
          {current.reportPath && (
            <button className="link" onClick={() => openFilePreview(current.reportPath)}>
              {current.reportPath}
            </button>
          )}
          {group("report", t("extAgents.reports"))}
          {group("artifact", t("extAgents.artifacts"))}
          <button onClick={() => void remove(current.agent)}>{t("extAgents.removeFromBar")}</button>
        </div>
      )}
    </div>
  );
}
