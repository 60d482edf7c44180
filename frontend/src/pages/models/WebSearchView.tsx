// "网页搜索源": the built-in free sources only, or a configured provider's official search and fetch
// services first (falling back to the free sources on error, rate limit or exhausted balance).
import { useEffect, useState } from "react";
import { bridgeInvoke } from "../../bridge";
import { friendlyError } from "../../lib/friendlyError";
import { useT } from "../../lib/i18n";
import type { PageData } from "./pageData";

const MESSAGE_MS = 3000;

export default function WebSearchView({ data }: { data: PageData }) {
  const t = useT();
  const [value, setValue] = useState("");
  const [message, setMessage] = useState("");
  useEffect(() => {
    bridgeInvoke("get_capabilities")
      .then((c) => {
        setValue(c?.web_search_source ?? "");
      })
      .catch(() => undefined);
  }, []);
  useEffect(() => {
    if (!message) return;
    const timer = window.setTimeout(() => setMessage(""), MESSAGE_MS);
    return () => window.clearTimeout(timer);
  }, [message]);
  const configured = new Set(data.config?.configured_providers ?? []);
  const offered = data.providers.filter((p) => p.providerType === "deepseek" && configured.has(p.id));
  const save = async (v: string) => {
    setValue(v);
    try {
      await bridgeInvoke("set_capability_binding", { kind: "web_search_source", model: v, provider: "" });
      setMessage(t("common.saved"));
    } catch (e) {
      setMessage(friendlyError(e, t("models.saveFailed")));
    }
  };
  return (
    <div className="search-view" data-testid="search-view">
      <section className="settings-section">
        <h3>{t("search.title")}</h3>
        <select data-field="search-source" value={value} onChange={(e) => void save(e.target.value)}>
          <option value="">{t("search.off")}</option>
          {offered.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
        <div className="muted">{offered.length === 0 ? t("search.howToAdd") : t("search.explain")}</div>
        {message && <div className="muted">{message}</div>}
      </section>
    </div>
  );
}
