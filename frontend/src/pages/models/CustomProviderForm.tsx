// Creating or editing a custom (relay or gateway) provider: its name, protocol family, address, key,
// extra headers and optional OAuth sign-in settings.
import { useState } from "react";
import { Plus, Trash2 } from "lucide-react";
import { bridgeInvoke } from "../../bridge";
import { friendlyError } from "../../lib/friendlyError";
import { useT } from "../../lib/i18n";
import { customProviderArgs, customProviderId, type CustomForm, type ProviderRecord } from "./logic";
import { useNotice } from "./notice";

const ERROR_KEY = { name: "customProvider.nameRequired", url: "customProvider.urlRequired", oauthTriple: "customProvider.oauthTriple", port: "customProvider.portInvalid" } as const;

export default function CustomProviderForm({ editing, taken, onDone }: { editing: ProviderRecord | null; taken: ReadonlySet<string>; onDone(id: string): Promise<void> }) {
  const t = useT();
  const notify = useNotice();
  const [form, setForm] = useState<CustomForm>(() => ({
    displayName: editing?.name ?? "",
    providerType: editing?.providerType === "anthropic" ? "anthropic" : "custom",
    baseUrl: editing?.baseUrl ?? "",
    apiKey: "",
    headers: editing?.headers.length ? editing.headers : [["", ""]],
    oauth: editing?.oauth ?? { authorizeUrl: "", tokenUrl: "", clientId: "", scopes: "", usePkce: true, redirectPort: "" },
  }));
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<CustomForm>) => setForm((f) => ({ ...f, ...patch }));
  const setOauth = (patch: Partial<CustomForm["oauth"]>) => setForm((f) => ({ ...f, oauth: { ...f.oauth, ...patch } }));

  const submit = async () => {
    const id = editing ? editing.id : customProviderId(form.displayName, taken, Math.floor(Date.now() / 1000));
    const plan = customProviderArgs(form, id, Boolean(editing?.oauth));
    if ("error" in plan) {
      setError(t(ERROR_KEY[plan.error]));
      return;
    }
    setError("");
    setBusy(true);
    try {
      const answer = editing ? await bridgeInvoke("update_custom_provider", plan.args) : await bridgeInvoke("create_custom_provider", plan.args);
      // The edit answers the row it stored; the page's own id stands in outside the shell.
      const created = answer?.id || id;
      notify(editing ? t("customProvider.updated") : t("customProvider.created"), "success");
      await onDone(created);
      if (!editing) void bridgeInvoke("refresh_provider_models", { provider: created }).catch(() => undefined);
    } catch (e) {
      setError(friendlyError(e, t("customProvider.saveFailed")));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="custom-form" data-testid="custom-form">
      <h2>{editing ? editing.name : t("customProvider.title")}</h2>
      <label>
        {t("customProvider.displayName")}
        <input data-field="displayName" value={form.displayName} onChange={(e) => set({ displayName: e.target.value })} />
      </label>
      <label>
        {t("customProvider.providerType")}
        <select data-field="providerType" value={form.providerType} onChange={(e) => set({ providerType: e.target.value === "anthropic" ? "anthropic" : "custom" })}>
          <option value="custom">{t("customProvider.openai")}</option>
          <option value="anthropic">{t("customProvider.anthropic")}</option>
        </select>
      </label>
      <label>
        {t("customProvider.baseUrl")}
        <input data-field="baseUrl" value={form.baseUrl} onChange={(e) => set({ baseUrl: e.target.value })} />
      </label>
      <label>
        {t("customProvider.apiKey")}
        <input
          data-field="apiKey"
          type="password"
          autoComplete="off"
          placeholder={editing ? t("customProvider.keyKeep") : t("customProvider.keyOptional")}
          value={form.apiKey}
          onChange={(e) => set({ apiKey: e.target.value })}
        />
      </label>
      <div className="headers">
        <div className="muted">{t("customProvider.headers")}</div>
        {form.headers.map(([k, v], i) => (
          <div className="header-row" key={i}>
            <input
              data-field={`header-name-${i}`}
              placeholder={t("customProvider.headerName")}
              value={k}
              onChange={(e) => set({ headers: form.headers.map((h, j) => (j === i ? [e.target.value, h[1]] : h)) })}
            />
            <input
              data-field={`header-value-${i}`}
              placeholder={t("customProvider.headerValue")}
              value={v}
              onChange={(e) => set({ headers: form.headers.map((h, j) => (j === i ? [h[0], e.target.value] : h)) })}
            />
            <button aria-label={t("common.delete")} onClick={() => set({ headers: form.headers.filter((_, j) => j !== i) })}>
              <Trash2 size={12} />
            </button>
          </div>
        ))}
        <button data-testid="add-header" onClick={() => set({ headers: [...form.headers, ["", ""]] })}>
          <Plus size={12} /> {t("customProvider.addHeader")}
        </button>
      </div>
      <details className="oauth-section" open={Boolean(editing?.oauth)}>
        <summary>{t("customProvider.oauth")}</summary>
        <label>
          {t("customProvider.authorizeUrl")}
          <input data-field="authorizeUrl" value={form.oauth.authorizeUrl} onChange={(e) => setOauth({ authorizeUrl: e.target.value })} />
        </label>
        <label>
          {t("customProvider.tokenUrl")}
          <input data-field="tokenUrl" value={form.oauth.tokenUrl} onChange={(e) => setOauth({ tokenUrl: e.target.value })} />
        </label>
        <label>
          Client ID
          <input data-field="clientId" value={form.oauth.clientId} onChange={(e) => setOauth({ clientId: e.target.value })} />
        </label>
        <label>
          {t("customProvider.scopes")}
          <input data-field="scopes" value={form.oauth.scopes} onChange={(e) => setOauth({ scopes: e.target.value })} />
        </label>
        <label className="inline">
          <input type="checkbox" data-field="usePkce" checked={form.oauth.usePkce} onChange={(e) => setOauth({ usePkce: e.target.checked })} /> PKCE
        </label>
        <label>
          {t("customProvider.redirectPort")}
          <input data-field="redirectPort" value={form.oauth.redirectPort} onChange={(e) => setOauth({ redirectPort: e.target.value })} />
        </label>
      </details>
      {error && (
        <div className="form-error" data-testid="custom-error">
          {error}
        </div>
      )}
      <div className="modal-buttons">
        <button className="primary" data-testid="custom-save" disabled={busy} onClick={() => void submit()}>
          {editing ? t("common.save") : t("customProvider.create")}
        </button>
      </div>
    </div>
  );
}
