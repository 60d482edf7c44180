// The external-agent page: the registry of agent programs tasks are handed off to, one form per agent, with
// the dispatch sequence checked before it is saved.
import { useCallback, useEffect, useState } from "react";
import { bridgeInvoke } from "../bridge";
import type { ExternalAgentView } from "../generated/commands.gen";
import { useT } from "../lib/i18n";
import { autoIconSource, checkDispatchSteps, errorText, keyProblem, stepsText } from "../lib/capability";
import "./capability.css";

const MODES = ["background", "embedded", "standalone", "web"] as const;
// The pictures extract_agent_icon reads: an icon file or a program it refuses is not offered.
const ICON_EXTS = ["png", "jpg", "jpeg", "webp", "gif", "bmp"];

interface Form {
  key: string;
  display_name: string;
  icon: string;
  dir: string;
  mode: string;
  open: string;
  args: string;
  process: string;
  description: string;
  launch: string;
  window_hint: string;
  steps: string;
}

const BLANK: Form = {
  key: "",
  display_name: "",
  icon: "auto",
  dir: "",
  mode: "embedded",
  open: "",
  args: "",
  process: "",
  description: "",
  launch: "",
  window_hint: "",
  steps: "",
};

function formOf(r: ExternalAgentView): Form {
  return {
    key: r.key,
    display_name: r.display_name,
    icon: r.icon || "auto",
    dir: r.dir,
    mode: r.mode || "embedded",
    open: r.open,
    args: r.args,
    process: r.process,
    description: r.description,
    launch: r.launch,
    window_hint: r.window_hint,
    steps: stepsText(r.dispatch_steps),
  };
}

/** The page event announcing a saved agent, which the bar above the input pins (detail {agent: its key}). */
export const EXT_AGENT_PINNED = "velkor:ext-agent-pinned";

export default function ExternalAgentsPage() {
  const t = useT();
  const [agents, setAgents] = useState<ExternalAgentView[]>([]);
  const [form, setForm] = useState<Form>(BLANK);
  const [saved, setSaved] = useState(false); // the form shows a stored agent: its key is fixed
  const [techOpen, setTechOpen] = useState(false);
  const [problem, setProblem] = useState("");
  const [notice, setNotice] = useState<{ kind: "ok" | "error"; text: string } | null>(null);
  const [confirmKey, setConfirmKey] = useState<string | null>(null);
  const [icons, setIcons] = useState<Record<string, string>>({});

  const pick = (r: ExternalAgentView | null) => {
    setForm(r ? formOf(r) : BLANK);
    setSaved(r !== null);
    setProblem("");
  };

  const load = useCallback(async (keep?: string) => {
    try {
      const list = (await bridgeInvoke("list_external_agents")) ?? [];
      setAgents(list);
      const chosen = list.find((a) => a.key === keep) ?? list[0] ?? null;
      setForm(chosen ? formOf(chosen) : BLANK);
      setSaved(chosen !== null);
    } catch {
      setNotice({ kind: "error", text: t("extAgents.loadFailed") });
    }
  }, [t]);
  useEffect(() => void load(), [load]);

  // An automatic icon is taken from the launch path or the process field once per path.
  const source = form.icon === "auto" ? autoIconSource(form.open, form.process) : null;
  useEffect(() => {
    if (!source || source in icons) return;
    let live = true;
    bridgeInvoke("extract_agent_icon", { path: source })
      .then((url) => live && setIcons((old) => ({ ...old, [source]: url ?? "" })))
      .catch(() => {
        if (!live) return;
        setIcons((old) => ({ ...old, [source]: "" }));
        setNotice({ kind: "error", text: t("extAgents.iconFailed") });
      });
    return () => {
      live = false;
    };
  }, [source, icons, t]);

  const chooseIcon = async () => {
    const chosen = await bridgeInvoke("dialog_open", { multiple: false, filters: [{ name: "icon", extensions: ICON_EXTS }] }).catch(() => null);
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof path === "string" && path) setForm((f) => ({ ...f, icon: path }));
  };

  const save = async () => {
    setProblem("");
    if (!form.display_name.trim()) return setProblem(t("extAgents.needName"));
    const bad = keyProblem(form.key);
    if (bad === "missing") return setProblem(t("extAgents.needKey"));
    if (bad === "chars") return setProblem(t("extAgents.keyChars"));
    const steps = checkDispatchSteps(form.steps);
    if (!steps.ok) {
      return setProblem(`${t("extAgents.steps")}: ${t(steps.problem === "array" ? "extAgents.stepsArray" : "extAgents.stepsTool")}`);
    }
    const key = form.key.trim();
    // The keys older files carry and the page no longer offers go back as they were read: the registry
    // writes an agent only from what a save sends.
    const stored = saved ? agents.find((a) => a.key === key) : undefined;
    const agent = {
      ...stored,
      key,
      display_name: form.display_name.trim(),
      // A built-in glyph the registry keeps ("bot") stays as it is; only a picture counts as custom.
      icon: form.icon === "auto" ? "auto" : form.icon.trim() || "auto",
      dir: form.dir.trim(),
      mode: form.mode,
      open: form.open.trim(),
      args: form.args.trim(),
      process: form.process.trim(),
      description: form.description.trim(),
      launch: form.launch.trim(),
      window_hint: form.window_hint.trim(),
      dispatch_steps: steps.steps,
    };
    try {
      await bridgeInvoke("upsert_external_agent", { agent });
      window.dispatchEvent(new CustomEvent(EXT_AGENT_PINNED, { detail: { agent: key } }));
      await load(key);
      setNotice({ kind: "ok", text: t("extAgents.saved") });
      window.setTimeout(() => setNotice((n) => (n?.kind === "ok" ? null : n)), 2500);
    } catch (e) {
      setNotice({ kind: "error", text: `${t("extAgents.saveFailed")}: ${errorText(e)}` });
    }
  };

  const remove = async (key: string) => {
    setConfirmKey(null);
    try {
      await bridgeInvoke("delete_external_agent", { key });
      await load();
    } catch (e) {
      setNotice({ kind: "error", text: `${t("extAgents.deleteFailed")}: ${errorText(e)}` });
    }
  };

  const field = (name: keyof Form, label: string, hint?: string, multiline = false) => (
    <label className="cap-field">
      <span>{t(label)}</span>
      {multiline ? (
        <textarea className="cap-input" name={name} rows={name === "steps" ? 6 : 3} value={form[name]} onChange={(e) => setForm({ ...form, [name]: e.target.value })} />
      ) : (
        <input
          className="cap-input"
          name={name}
          value={form[name]}
          disabled={name === "key" && saved}
          onChange={(e) => setForm({ ...form, [name]: e.target.value })}
        />
      )}
      {hint && <small className="cap-muted">{t(hint)}</small>}
    </label>
  );

  const iconUrl = source ? icons[source] : null;
  return (
    <div className="cap-page" data-page="externalAgents">
      <header className="cap-head">
        <h2>{t("extAgents.title")}</h2>
      </header>
      <div className="cap-chips">
        <button className={`cap-chip${!saved ? " selected" : ""}`} onClick={() => pick(null)}>
          {t("extAgents.add")}
        </button>
        {agents.map((a) => {
          const key = a.key;
          return (
            <span key={key} className={`cap-chip${saved && form.key === key ? " selected" : ""}`} data-agent={key}>
              <button className="plain" onClick={() => pick(a)}>
                {key}
              </button>
              <button className="plain" aria-label={t("common.delete")} onClick={() => setConfirmKey(key)}>
                ×
              </button>
            </span>
          );
        })}
      </div>
      {confirmKey && (
        <div className="cap-confirm">
          <span>{t("extAgents.confirmDelete")}</span>
          <button className="cap-button danger" onClick={() => void remove(confirmKey)}>
            {t("common.delete")}
          </button>
          <button className="cap-button" onClick={() => setConfirmKey(null)}>
            {t("common.cancel")}
          </button>
        </div>
      )}
      <div className="cap-form">
        {field("display_name", "extAgents.name")}
        {field("key", "extAgents.key", "extAgents.keyHint")}
        <div className="cap-field">
          <span>{t("extAgents.icon")}</span>
          <div className="cap-row">
            <label className="cap-check">
              <input type="radio" checked={form.icon === "auto"} onChange={() => setForm({ ...form, icon: "auto" })} />
              {t("extAgents.iconAuto")}
            </label>
            <label className="cap-check">
              <input type="radio" checked={form.icon !== "auto"} onChange={() => void chooseIcon()} />
              {t("extAgents.iconCustom")}
            </label>
            {iconUrl && <img className="cap-icon" src={iconUrl} alt="" />}
            {form.icon !== "auto" && <code className="cap-muted">{form.icon}</code>}
          </div>
        </div>
        <label className="cap-field">
          <span>{t("extAgents.mode")}</span>
          <select className="cap-input" name="mode" value={form.mode} onChange={(e) => setForm({ ...form, mode: e.target.value })}>
            {MODES.map((m) => (
              <option key={m} value={m}>
                {t(`extAgents.mode.${m}`)}
              </option>
            ))}
          </select>
        </label>
        {field("open", "extAgents.open")}
        {field("args", "extAgents.args")}
        {field("process", "extAgents.process")}
        {field("dir", "extAgents.dir")}
        {field("description", "extAgents.description", "extAgents.descriptionHint", true)}
        <details className="cap-details" open={techOpen} onToggle={(e) => setTechOpen((e.target as HTMLDetailsElement).open)}>
          <summary>{t("extAgents.tech")}</summary>
          {field("launch", "extAgents.launch", "extAgents.launchHint")}
          {field("window_hint", "extAgents.windowHint", "extAgents.windowHintHint")}
          {field("steps", "extAgents.steps", "extAgents.stepsHint", true)}
        </details>
        {problem && (
          <div className="cap-error" role="alert">
            {problem}
          </div>
        )}
        {notice && <div className={notice.kind === "ok" ? "cap-ok" : "cap-error"}>{notice.text}</div>}
        <div className="cap-row">
          <button className="cap-button primary" data-testid="ext-save" onClick={() => void save()}>
            {t("common.save")}
          </button>
        </div>
      </div>
    </div>
  );
}
