// "子智能体模型": the execution sub-agent's model; empty follows the default model.
import { useEffect, useState } from "react";
import { bridgeInvoke } from "../../bridge";
import { friendlyError } from "../../lib/friendlyError";
import { useT } from "../../lib/i18n";
import type { PageData } from "./pageData";

const MESSAGE_MS = 2500;

export default function AgentsView({ data }: { data: PageData }) {
  const t = useT();
  const [value, setValue] = useState("");
  const [message, setMessage] = useState("");
  useEffect(() => {
    bridgeInvoke("get_agent_models")
      .then((a) => {
        if (a?.exec) setValue(`${a.exec_provider}\u0000${a.exec}`);
      })
      .catch(() => undefined);
  }, []);
  useEffect(() => {
    if (!message) return;
    const timer = window.setTimeout(() => setMessage(""), MESSAGE_MS);
    return () => window.clearTimeout(timer);
  }, [message]);
  const save = async (v: string) => {
    setValue(v);
    const [provider, model] = v ? v.split("\u0000") : ["", ""];
    try {
      await bridgeInvoke("set_agent_model", { agent: "exec", model: model ?? "", ...(provider ? { provider } : {}) });
      setMessage(t("common.saved"));
    } catch (e) {
      setMessage(friendlyError(e, t("models.saveFailed")));
    }
  };
  return (
    <div className="agents-view" data-testid="agents-view">
      <section className="settings-section">
        <h3>{t("agents.exec")}</h3>
        <select data-field="exec-model" value={value} onChange={(e) => void save(e.target.value)}>
          <option value="">{t("agents.followDefault")}</option>
          {data.models.map((m) => (
            <option key={`${m.provider}/${m.id}`} value={`${m.provider}\u0000${m.id}`}>
              {m.id} · {m.provider}
            </option>
          ))}
        </select>
        {message && <div className="muted">{message}</div>}
      </section>
    </div>
  );
}
