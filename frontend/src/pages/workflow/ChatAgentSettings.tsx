// The chat-agent settings sub-page: the saved agent templates, the inline settings of every workflow's chat
// steps (edited in place, written to the workflow), and the default maximum of reasoning rounds.
import { useCallback, useEffect, useState } from "react";
import { ArrowLeft } from "lucide-react";
import type { Invoke } from "../../bridge";
import type { ChatAgentConfig, ChatAgentInlineConfig, InlineChatAgentEntry } from "../../generated/commands.gen";
import { useT } from "../../lib/i18n";
import { commandError } from "../../lib/friendlyError";
import { entriesOf, isObject, type JsonObject } from "./model";
import "./workflow.css";

/** A saved profile as the page edits it: the goal as text, empty when the profile has none. */
export type Template = Omit<ChatAgentConfig, "goal"> & { goal: string };

export type InlineRow = InlineChatAgentEntry;

export function templateOf(v: ChatAgentConfig): Template {
  return { ...v, goal: v.goal ?? "" };
}

/** One entry per non-blank line. */
export function linesOf(text: string): string[] {
  return text
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l);
}

export interface InlineEdits {
  agent_id: string;
  persona: string;
  goal: string;
  constraints: string;
  requirements: string;
  knowledge: string;
}

/** The config sent for a step: its own settings with the edited fields replaced; an empty template
 * reference is left out, so the step follows the Active template. */
export function inlineConfigOf(config: ChatAgentInlineConfig, edits: InlineEdits): ChatAgentInlineConfig {
  const out: ChatAgentInlineConfig = { ...config };
  delete out.agent_id;
  if (edits.agent_id.trim()) out.agent_id = edits.agent_id.trim();
  const text = (key: "persona" | "goal", value: string) => {
    if (value.trim()) out[key] = value;
    else delete out[key];
  };
  text("persona", edits.persona);
  text("goal", edits.goal);
  const list = (key: "constraints" | "requirements" | "knowledge", value: string) => {
    const l = linesOf(value);
    if (l.length) out[key] = l;
    else delete out[key];
  };
  list("constraints", edits.constraints);
  list("requirements", edits.requirements);
  list("knowledge", edits.knowledge);
  return out;
}

function editsOf(config: ChatAgentInlineConfig): InlineEdits {
  return {
    agent_id: config.agent_id ?? "",
    persona: config.persona ?? "",
    goal: config.goal ?? "",
    constraints: (config.constraints ?? []).join("\n"),
    requirements: (config.requirements ?? []).join("\n"),
    knowledge: (config.knowledge ?? []).join("\n"),
  };
}

type Draft = { creating: boolean; id: string; name: string; persona: string; goal: string; constraints: string; requirements: string; knowledge: string; iterations: number };

/** The built-in default of a template's reasoning rounds, used while none is configured. */
const DEFAULT_ITERATIONS = 15;

/** The configured default rounds as `get_capabilities` answers them or the field holds them: a whole
 * number, else none. */
function roundsOf(v: unknown): number | null {
  const n = typeof v === "number" ? v : typeof v === "string" && /^\d+$/.test(v.trim()) ? Number(v.trim()) : Number.NaN;
  return Number.isInteger(n) && n >= 0 ? n : null;
}

/** A template's form; a new one starts at the configured default rounds, as a template without them gets. */
function draftOf(t: Template | null, defaultIterations: number): Draft {
  return {
    creating: t === null,
    id: t?.id ?? "",
    name: t?.name ?? "",
    persona: t?.persona ?? "",
    goal: t?.goal ?? "",
    constraints: (t?.constraints ?? []).join("\n"),
    requirements: (t?.requirements ?? []).join("\n"),
    knowledge: (t?.knowledge ?? []).join("\n"),
    iterations: t?.max_iterations ?? defaultIterations,
  };
}

export function ChatAgentSettings({ invoke, onBack }: { invoke: Invoke; onBack(): void }) {
  const t = useT();
  const [templates, setTemplates] = useState<Template[]>([]);
  const [active, setActive] = useState<string | null>(null);
  const [rows, setRows] = useState<InlineRow[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [inlineError, setInlineError] = useState<string | null>(null);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [saving, setSaving] = useState(false);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ key: string; edits: InlineEdits } | null>(null);
  const [maxIter, setMaxIter] = useState("");
  const [configuredIter, setConfiguredIter] = useState<number | null>(null);
  const [savedFlag, setSavedFlag] = useState(false);

  const loadTemplates = useCallback(async () => {
    try {
      const [list, act] = await Promise.all([invoke("chat_agent_list"), invoke("chat_agent_get_active")]);
      setTemplates((list ?? []).map(templateOf));
      setActive(act?.name ?? null);
    } catch (e) {
      setError(commandError(e));
    }
  }, [invoke]);

  const loadInline = useCallback(async () => {
    let entries;
    try {
      entries = entriesOf(await invoke("wf_list"));
    } catch (e) {
      setError(commandError(e));
      return;
    }
    const failures: string[] = [];
    const all: InlineRow[] = [];
    for (const w of entries) {
      try {
        all.push(...((await invoke("chat_agent_list_inline", { workflowId: w.id })) ?? []));
      } catch (e) {
        failures.push(`${w.title || w.id}: ${commandError(e)}`);
      }
    }
    setRows(all);
    setInlineError(failures.length ? t("chatAgent.inlineLoadFailed", failures.join("; ")) : null);
  }, [invoke, t]);

  useEffect(() => {
    void loadTemplates();
    void loadInline();
    invoke("get_capabilities")
      .then((caps) => {
        const v = isObject(caps) ? caps.chat_agent_max_iterations : undefined;
        if (typeof v === "number" || typeof v === "string") setMaxIter(String(v));
        setConfiguredIter(roundsOf(v));
      })
      .catch(() => undefined);
  }, [invoke, loadTemplates, loadInline]);

  const saveTemplate = async () => {
    if (!draft) return;
    if (!draft.id.trim() || !draft.name.trim()) return setError(t("chatAgent.idNameRequired"));
    const config: JsonObject = {
      id: draft.id.trim(),
      name: draft.name.trim(),
      persona: draft.persona,
      constraints: linesOf(draft.constraints),
      requirements: linesOf(draft.requirements),
      knowledge: linesOf(draft.knowledge),
      max_iterations: Math.max(1, Math.floor(draft.iterations) || 1),
    };
    if (draft.goal.trim()) config.goal = draft.goal;
    setSaving(true);
    try {
      await invoke("chat_agent_save", { config });
      setDraft(null);
      await loadTemplates();
    } catch (e) {
      setError(commandError(e));
    } finally {
      setSaving(false);
    }
  };

  const saveInline = async (row: InlineRow, edits: InlineEdits) => {
    try {
      await invoke("chat_agent_update_inline", { workflowId: row.workflow_id, stepId: row.step_id, config: inlineConfigOf(row.config, edits) });
      setEditing(null);
      await loadInline();
    } catch (e) {
      setInlineError(t("chatAgent.inlineSaveFailed", commandError(e)));
    }
  };

  const field = (label: string, key: keyof Omit<Draft, "creating" | "iterations">, placeholder?: string, area = false) =>
    draft && (
      <label>
        {label}
        {area ? (
          <textarea value={draft[key]} onChange={(e) => setDraft({ ...draft, [key]: e.target.value })} />
        ) : (
          <input placeholder={placeholder} value={draft[key]} onChange={(e) => setDraft({ ...draft, [key]: e.target.value })} />
        )}
      </label>
    );

  return (
    <div className="workflow-page chat-agent-page" data-testid="chat-agent-page">
      <header className="page-head">
        <button onClick={onBack} title={t("workflow.back")}>
          <ArrowLeft size={14} />
        </button>
        <h2>{t("chatAgent.title")}</h2>
      </header>
      {error && (
        <div className="banner error" onClick={() => setError(null)}>
          {error}
        </div>
      )}
      <section>
        <h4>
          {t("chatAgent.templates")}
          <button onClick={() => setDraft(draftOf(null, configuredIter ?? DEFAULT_ITERATIONS))}>{t("chatAgent.newShort")}</button>
        </h4>
        <p className="hint">{t("chatAgent.templatesDesc")}</p>
        {draft && (
          <div className="agent-form">
            {draft.creating && <h4>{t("chatAgent.new")}</h4>}
            {draft.creating && field(t("chatAgent.fieldId"), "id", "my-agent")}
            {field(t("chatAgent.fieldName"), "name", "My Agent")}
            {field(t("chatAgent.fieldPersona"), "persona", t("chatAgent.fieldPersonaPh"), true)}
            {field(t("chatAgent.fieldGoal"), "goal", t("chatAgent.fieldGoalPh"))}
            {field(t("chatAgent.fieldConstraints"), "constraints", undefined, true)}
            {field(t("chatAgent.fieldRequirements"), "requirements", undefined, true)}
            {field(t("chatAgent.fieldKnowledge"), "knowledge", undefined, true)}
            <label>
              {t("chatAgent.fieldIterations")}
              <input type="number" min={1} value={draft.iterations} onChange={(e) => setDraft({ ...draft, iterations: Number(e.target.value) })} />
            </label>
            <div className="modal-buttons">
              <button onClick={() => setDraft(null)}>{t("workflow.cancel")}</button>
              <button className="primary" disabled={saving} onClick={() => void saveTemplate()}>
                {draft.creating ? (saving ? t("chatAgent.creating") : t("chatAgent.create")) : saving ? t("chatAgent.saving") : t("chatAgent.save")}
              </button>
            </div>
          </div>
        )}
        {templates.length === 0 ? (
          <p className="empty">
            {t("chatAgent.noTemplates")} · {t("chatAgent.noTemplatesHint")}
          </p>
        ) : (
          <ul className="agent-cards">
            {templates.map((tpl) => (
              <li key={tpl.id} className="agent-card">
                <b>{tpl.name}</b> {active === tpl.name && <span className="tag active">{t("chatAgent.active")}</span>}
                <small className="hint">id: {tpl.id}</small>
                <p>{tpl.persona.slice(0, 80)}</p>
                <small>
                  {t("chatAgent.cardIterations", tpl.max_iterations)}
                  {t("chatAgent.cardRequirements", tpl.requirements.length)}
                  {t("chatAgent.cardKnowledge", tpl.knowledge.length)}
                </small>
                <div className="row-actions">
                  <button onClick={() => setDraft(draftOf(tpl, configuredIter ?? DEFAULT_ITERATIONS))}>{t("chatAgent.edit")}</button>
                  {active !== tpl.name && (
                    <button
                      onClick={async () => {
                        try {
                          await invoke("chat_agent_set_active", { name: tpl.name });
                          await loadTemplates();
                        } catch (e) {
                          setError(commandError(e));
                        }
                      }}
                    >
                      {t("chatAgent.setActive")}
                    </button>
                  )}
                  {deleting === tpl.id ? (
                    <button
                      className="danger"
                      onClick={async () => {
                        setDeleting(null);
                        try {
                          await invoke("chat_agent_delete", { name: tpl.name });
                          await loadTemplates();
                        } catch (e) {
                          setError(commandError(e));
                        }
                      }}
                    >
                      {t("chatAgent.confirmDelete")}
                    </button>
                  ) : (
                    <button onClick={() => setDeleting(tpl.id)}>{t("chatAgent.delete")}</button>
                  )}
                </div>
              </li>
            ))}
          </ul>
        )}
      </section>
      <section>
        <h4>{t("chatAgent.steps")}</h4>
        <p className="hint">{t("chatAgent.stepsDesc")}</p>
        {inlineError && <div className="banner error">{inlineError}</div>}
        {rows.length === 0 ? (
          <p className="empty">
            {t("chatAgent.noSteps")} · {t("chatAgent.noStepsHint")}
          </p>
        ) : (
          <ul className="agent-cards">
            {rows.map((row, i) => {
              const key = `${row.workflow_id}/${row.step_id}/${i}`;
              const c = row.config;
              const iterations = c.max_iterations !== undefined ? String(c.max_iterations) : t("chatAgent.iterationsDefault");
              return (
                <li key={key} className="agent-card" data-testid="inline-step" data-step-id={row.step_id}>
                  <b>{row.step_name}</b>
                  <small className="hint">{t("chatAgent.stepId", row.step_id.slice(0, 16))}</small>
                  <small>{t("chatAgent.workflowName", row.workflow_name)}</small>
                  <small>
                    {t("chatAgent.template", c.agent_id || "Active")}
                    {t("chatAgent.iterations", iterations)}
                  </small>
                  {c.persona && <p>{c.persona.slice(0, 100)}</p>}
                  <small>
                    {t("chatAgent.requirementCount", (c.requirements ?? []).length)} · {t("chatAgent.knowledgeCount", (c.knowledge ?? []).length)}
                  </small>
                  {editing?.key === key ? (
                    <div className="agent-form">
                      <label>
                        {t("chatAgent.refTemplate")}
                        <select value={editing.edits.agent_id} onChange={(e) => setEditing({ key, edits: { ...editing.edits, agent_id: e.target.value } })}>
                          <option value="">{t("chatAgent.defaultActive")}</option>
                          {templates.map((tpl) => (
                            <option key={tpl.id} value={tpl.id}>
                              {tpl.name}
                            </option>
                          ))}
                        </select>
                      </label>
                      {(
                        [
                          ["persona", "chatAgent.personaOverride"],
                          ["goal", "chatAgent.goalOverride"],
                          ["constraints", "chatAgent.constraintsOverride"],
                          ["requirements", "chatAgent.requirementsOverride"],
                          ["knowledge", "chatAgent.knowledgeOverride"],
                        ] as const
                      ).map(([k, label]) => (
                        <label key={k}>
                          {t(label)}
                          <textarea
                            data-testid={`inline-${k}`}
                            value={editing.edits[k]}
                            onChange={(e) => setEditing({ key, edits: { ...editing.edits, [k]: e.target.value } })}
                          />
                        </label>
                      ))}
                      <div className="modal-buttons">
                        <button onClick={() => setEditing(null)}>{t("workflow.cancel")}</button>
                        <button className="primary" data-testid="inline-save" onClick={() => void saveInline(row, editing.edits)}>
                          {t("chatAgent.save")}
                        </button>
                      </div>
                    </div>
                  ) : (
                    <div className="row-actions">
                      <button data-testid="inline-edit" onClick={() => setEditing({ key, edits: editsOf(c) })}>
                        {t("chatAgent.edit")}
                      </button>
                    </div>
                  )}
                </li>
              );
            })}
          </ul>
        )}
      </section>
      <section className="max-iter">
        <label>
          {t("chatAgent.maxIterations")}
          <input type="number" min={1} value={maxIter} onChange={(e) => setMaxIter(e.target.value)} />
        </label>
        <button
          onClick={async () => {
            try {
              await invoke("set_capability", { key: "chat_agent_max_iterations", value: maxIter.trim() });
              setConfiguredIter(roundsOf(maxIter));
              setSavedFlag(true);
              window.setTimeout(() => setSavedFlag(false), 2000);
            } catch (e) {
              setError(commandError(e));
            }
          }}
        >
          {t("chatAgent.save")}
        </button>
        {savedFlag && <span className="ok">{t("chatAgent.saved")}</span>}
      </section>
    </div>
  );
}
