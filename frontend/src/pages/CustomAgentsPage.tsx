// The custom-agent page: agents with a persona prompt, a greeting, knowledge paths and a grouped tool
// allowlist; saving, deleting and activating one (activation switches the chat to the custom mode).
import { useCallback, useEffect, useMemo, useState } from "react";
import { bridgeInvoke } from "../bridge";
import type { CustomAgentConfig } from "../generated/commands.gen";
import { useT } from "../lib/i18n";
import { checkedTools, errorText, groupTools, recordsOf, splitPaths, storedTools, str, type Rec } from "../lib/capability";
import "./capability.css";

interface Agent {
  id: string;
  name: string;
  l2_prompt: string;
  greeting: string;
  knowledge: string[];
  tools: string[] | undefined;
  created_at: string;
}

const BLANK: Agent = { id: "", name: "", l2_prompt: "", greeting: "", knowledge: [], tools: undefined, created_at: "" };

// The form's copy of a card: no tool list (every tool) stays undefined.
function readAgent(r: CustomAgentConfig): Agent {
  return { id: r.id, name: r.name, l2_prompt: r.l2_prompt, greeting: r.greeting, knowledge: r.knowledge, tools: r.tools, created_at: r.created_at };
}

async function readActive(): Promise<string | null> {
  const active = await bridgeInvoke("get_active_custom_agent").catch(() => null);
  return active?.id ?? null;
}

/** The page event the shell answers by switching the chat to the custom mode. */
export const CUSTOM_AGENT_ACTIVATED = "velkor:custom-agent-activated";

export default function CustomAgentsPage() {
  const t = useT();
  const [agents, setAgents] = useState<Agent[]>([]);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [allTools, setAllTools] = useState<string[]>([]);
  const [form, setForm] = useState<Agent>(BLANK);
  const [knowledgeText, setKnowledgeText] = useState("");
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [message, setMessage] = useState<{ kind: "ok" | "error"; text: string } | null>(null);

  const select = useCallback((agent: Agent, tools: string[]) => {
    setForm(agent);
    setKnowledgeText(agent.knowledge.join("\n"));
    setChecked(checkedTools(agent.tools, tools));
    setConfirmDelete(false);
  }, []);

  const load = useCallback(
    async (selectId?: string) => {
      try {
        const [listed, active, tools] = await Promise.all([bridgeInvoke("list_custom_agents"), readActive(), bridgeInvoke("get_tools")]);
        const list = (listed ?? []).map(readAgent);
        const names = recordsOf(tools, "tools").map((r) => str(r.name)).filter(Boolean);
        setAgents(list);
        setActiveId(active);
        setAllTools(names);
        const chosen = list.find((a) => a.id === (selectId ?? active)) ?? list[0];
        select(chosen ?? BLANK, names);
      } catch (e) {
        setMessage({ kind: "error", text: errorText(e) });
      }
    },
    [select],
  );
  useEffect(() => void load(), [load]);

  const groups = useMemo(() => groupTools(allTools), [allTools]);
  const setAll = (on: boolean) => setChecked(new Set(on ? allTools : []));
  const flip = (names: string[]) =>
    setChecked((old) => {
      const next = new Set(old);
      for (const n of names) {
        if (next.has(n)) next.delete(n);
        else next.add(n);
      }
      return next;
    });

  const save = async (): Promise<Agent | null> => {
    if (!form.name.trim()) {
      setMessage({ kind: "error", text: t("custom.nameRequired") });
      return null;
    }
    const tools = storedTools(checked, allTools);
    const config: Rec = {
      id: form.id,
      name: form.name.trim(),
      l2_prompt: form.l2_prompt,
      greeting: form.greeting,
      knowledge: splitPaths(knowledgeText),
      created_at: form.created_at,
      updated_at: "",
    };
    // Every tool checked: no list at all (unrestricted); none checked: an empty list (no tool).
    if (tools !== undefined) config.tools = tools;
    try {
      const saved = await bridgeInvoke("save_custom_agent", { config });
      const agent = saved ? readAgent(saved) : null;
      await load(agent?.id);
      setMessage({ kind: "ok", text: t("custom.saved") });
      return agent;
    } catch (e) {
      setMessage({ kind: "error", text: t("custom.saveFailed") + errorText(e) });
      return null;
    }
  };

  const activate = async () => {
    const saved = await save();
    if (!saved) return;
    try {
      await bridgeInvoke("set_active_custom_agent", { id: saved.id });
      setActiveId(saved.id);
      window.dispatchEvent(new CustomEvent(CUSTOM_AGENT_ACTIVATED, { detail: { id: saved.id } }));
    } catch (e) {
      setMessage({ kind: "error", text: errorText(e) });
    }
  };

  const remove = async () => {
    setConfirmDelete(false);
    try {
      await bridgeInvoke("delete_custom_agent", { id: form.id });
      await load();
    } catch (e) {
      setMessage({ kind: "error", text: errorText(e) });
    }
  };

  return (
    <div className="cap-page cap-split" data-page="customAgents">
      <aside className="cap-side">
        <button className="cap-button primary" onClick={() => select(BLANK, allTools)}>
          {t("custom.new")}
        </button>
        {agents.map((a) => (
          <button key={a.id} className={`cap-side-item${a.id === form.id ? " selected" : ""}`} data-agent={a.id} onClick={() => select(a, allTools)}>
            <span>{a.name || t("custom.unnamed")}</span>
            {a.id === activeId && <span className="cap-badge">{t("custom.active")}</span>}
          </button>
        ))}
      </aside>
      <section className="cap-main">
        <h2>{t("custom.title")}</h2>
        <p className="cap-muted">{t("custom.lockedLayers")}</p>
        <label className="cap-field">
          <span>{t("custom.name")}</span>
          <input className="cap-input" name="name" value={form.name} onChange={(e) => setForm({ ...form, name: e.target.value })} />
        </label>
        <label className="cap-field">
          <span>{t("custom.l2")}</span>
          <textarea className="cap-input" name="l2_prompt" rows={5} value={form.l2_prompt} onChange={(e) => setForm({ ...form, l2_prompt: e.target.value })} />
        </label>
        <label className="cap-field">
          <span>{t("custom.greeting")}</span>
          <input className="cap-input" name="greeting" value={form.greeting} onChange={(e) => setForm({ ...form, greeting: e.target.value })} />
        </label>
        <label className="cap-field">
          <span>{t("custom.knowledge")}</span>
          <textarea className="cap-input" name="knowledge" rows={2} value={knowledgeText} onChange={(e) => setKnowledgeText(e.target.value)} />
        </label>
        <div className="cap-field">
          <div className="cap-row">
            <span>{t("custom.tools")}</span>
            <span className="cap-muted" data-testid="tools-checked">
              {checked.size}/{allTools.length}
            </span>
            <span className="cap-spacer" />
            <button className="cap-button" data-testid="tools-all" onClick={() => setAll(true)}>
              {t("custom.selectAll")}
            </button>
            <button className="cap-button" data-testid="tools-none" onClick={() => setAll(false)}>
              {t("custom.clear")}
            </button>
          </div>
          {groups.map((g) => (
            <fieldset key={g.group} className="cap-group" data-group={g.group}>
              <legend>
                {t(`custom.group.${g.group}`)}
                {g.tools.length >= 10 && (
                  <button className="link-button" onClick={() => flip(g.tools)}>
                    {t("custom.invert")}
                  </button>
                )}
              </legend>
              {g.tools.map((name) => (
                <label key={name} className="cap-check">
                  <input type="checkbox" data-tool={name} checked={checked.has(name)} onChange={() => flip([name])} />
                  {name}
                </label>
              ))}
            </fieldset>
          ))}
        </div>
        {message && <div className={message.kind === "ok" ? "cap-ok" : "cap-error"}>{message.text}</div>}
        <div className="cap-row">
          <button className="cap-button primary" data-testid="agent-save" onClick={() => void save()}>
            {t("common.save")}
          </button>
          <button className="cap-button" data-testid="agent-activate" onClick={() => void activate()}>
            {t("custom.activate")}
          </button>
          <span className="cap-spacer" />
          {form.id &&
            (confirmDelete ? (
              <>
                <span>{t("custom.confirmDelete")}</span>
                <button className="cap-button danger" onClick={() => void remove()}>
                  {t("common.delete")}
                </button>
                <button className="cap-button" onClick={() => setConfirmDelete(false)}>
                  {t("common.cancel")}
                </button>
              </>
            ) : (
              <button className="cap-button" onClick={() => setConfirmDelete(true)}>
                {t("common.delete")}
              </button>
            ))}
        </div>
      </section>
    </div>
  );
}
