// One provider: its key and address, connecting and saving, its models with their declarations, and for a
// custom instance with OAuth its sign-in.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Eye, EyeOff, RefreshCw, Star } from "lucide-react";
import { bridgeInvoke, bridgeListen } from "../../bridge";
import type { CommandArgs, OauthStatus, ProviderModelRefresh } from "../../generated/commands.gen";
import { friendlyError } from "../../lib/friendlyError";
import { useT } from "../../lib/i18n";
import { announceModelsChanged, favouriteModels, recentModels, rememberModel, toggleFavourite } from "../../lib/models";
import { readSetting, writeSetting } from "../../lib/storage";
import {
  contextWindowLabel,
  filterModels,
  isCustomId,
  orderModels,
  parseContextWindow,
  readModels,
  unionModels,
  type ModelRecord,
  type ProviderRecord,
} from "./logic";
import type { PageData } from "./pageData";
import { useNotice } from "./notice";

const HOT = ["GPT", "Claude", "Gemini", "DeepSeek", "Qwen", "Grok"];
const LOCAL_PRESETS: Array<[string, string]> = [
  ["Ollama", "http://localhost:11434/v1"],
  ["LM Studio", "http://localhost:1234/v1"],
  ["llama.cpp", "http://localhost:8080/v1"],
];
const STEPFUN_PRESETS: Array<[string, string]> = [
  ["models.stepfun.payg", "https://api.stepfun.com/v1"],
  ["models.stepfun.plan", "https://api.stepfun.com/step_plan/v1"],
];
const TRANSPORTS: Array<[string, string]> = [
  ["", "models.transport.default"],
  ["chat-completions", "Chat Completions"],
  ["responses", "Responses"],
  ["anthropic", "Anthropic Messages"],
];
type Transport = NonNullable<CommandArgs<"set_model_transport">["transport"]>;
const isTransport = (value: string): value is Transport => value === "chat-completions" || value === "responses" || value === "anthropic";
const LOCAL_MODELS_KEY = "velkor_local_models";
const LOCAL_CONTEXT_KEY = "velkor_local_context_window";

interface SyncReport {
  added: number;
  updated: number;
  removed: number;
  keptManual: number;
  updatedIds: string[];
  removedIds: string[];
}

function readReport(answer: ProviderModelRefresh): SyncReport {
  const r = answer.report;
  return {
    added: r.added,
    updated: r.updated,
    removed: r.removed,
    keptManual: r.kept_manual,
    updatedIds: r.updated_ids,
    removedIds: r.removed_ids,
  };
}

function localModels(): string[] {
  try {
    const v = JSON.parse(readSetting(LOCAL_MODELS_KEY) ?? "[]") as unknown;
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

export function ProviderView({ provider, data, hasKey, onEdit }: { provider: ProviderRecord; data: PageData; hasKey: boolean; onEdit(): void }) {
  const t = useT();
  const notify = useNotice();
  const id = provider.id;
  const local = id === "local";
  const custom = isCustomId(id);
  const [key, setKey] = useState("");
  const [showKey, setShowKey] = useState(false);
  const [storedBase, setStoredBase] = useState<string | null>(null);
  const [base, setBase] = useState("");
  const [probed, setProbed] = useState<ModelRecord[]>([]);
  const [filter, setFilter] = useState("");
  const [report, setReport] = useState<SyncReport | null>(null);
  const [adding, setAdding] = useState("");
  const [busy, setBusy] = useState(false);
  const [favs, setFavs] = useState(() => favouriteModels()[id] ?? []);
  const [recent, setRecent] = useState(() => recentModels(id));
  const [editingCw, setEditingCw] = useState<string | null>(null);
  const [cwText, setCwText] = useState("");
  const [locals, setLocals] = useState(localModels);
  const [localCw, setLocalCw] = useState(() => readSetting(LOCAL_CONTEXT_KEY) ?? "");
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const current = data.config?.provider === id ? data.config.model : "";

  useEffect(() => {
    bridgeInvoke("get_provider_base_url", { provider: id })
      .then((b) => {
        if (!live.current) return;
        const v = b ?? "";
        setStoredBase(v);
        setBase(v || provider.baseUrl);
      })
      .catch(() => live.current && setStoredBase(""));
  }, [id, provider.baseUrl]);

  // A built-in provider with a key refreshes its list quietly, once while the page is open: on its first view,
  // or when its key is saved here (the models 连接 fetched are then stored, and every role list offers them).
  useEffect(() => {
    if (local || custom || !hasKey || data.refreshed.has(id)) return;
    data.refreshed.add(id);
    bridgeInvoke("refresh_provider_models", { provider: id })
      .then((a) => {
        // The page's lists take the stored models whichever view is open by then (the roles' view among
        // them, opened before the refresh came back).
        void data.reload();
        if (live.current) setProbed(readModels(a?.models));
      })
      .catch(() => undefined);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id, hasKey]);

  useEffect(() => {
    const stop = bridgeListen("model-metadata-updated", (p) => {
      const named = p && typeof p === "object" ? (p as Record<string, unknown>).provider : undefined;
      if (named === id) void data.reload();
    });
    return () => void stop.then((f) => f());
  }, [id, data]);

  const stored = useMemo(() => data.models.filter((m) => m.provider === id), [data.models, id]);
  const all = useMemo(() => {
    const list = unionModels(probed, data.models, id);
    if (local) for (const m of locals) if (!list.some((x) => x.id === m)) list.push({ ...blankModel(m, id) });
    return list;
  }, [probed, data.models, id, local, locals]);
  const shown = useMemo(() => orderModels(filterModels(all, filter), favs, recent), [all, filter, favs, recent]);

  const baseChanged = storedBase !== null && base.trim() !== "" && base.trim() !== storedBase;
  // Only a provider whose address the page offers sends one; the others use their stored or default address.
  const showsAddress = local || custom || id === "stepfun";
  const baseArg = showsAddress && base.trim() ? { baseUrl: base.trim() } : {};

  const connect = async () => {
    if (key.trim() === "" && baseChanged && !local) {
      // The stored key never goes to another address: the user types it again for the new one.
      notify(t("models.keyAgainForAddress"), "warning");
      return;
    }
    setBusy(true);
    try {
      const answer = await bridgeInvoke("list_provider_models", { apiKey: key.trim(), provider: id, ...baseArg });
      if (!live.current) return;
      const list = readModels(answer).map((m) => ({ ...m, provider: m.provider || id }));
      if (list.length === 0) {
        notify(t("models.noModels"), "error");
        return;
      }
      setProbed(list);
      notify(t("models.connected", list.length), "success");
    } catch (e) {
      if (live.current) notify(friendlyError(e, t("models.connectFailed")), "error");
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const saveKey = async () => {
    const typed = key.trim();
    if (typed === "" && !local && !custom) {
      // An empty field keeps the stored key; without one there is nothing to save.
      notify(hasKey ? t("models.keyKept") : t("models.keyRequired"), hasKey ? "info" : "error");
      return;
    }
    const model = all.some((m) => m.id === current) ? current : all[0]?.id;
    if (!model) {
      notify(t("models.connectFirst"), "error");
      return;
    }
    try {
      await bridgeInvoke("configure_llm", { apiKey: typed, model, provider: id, ...baseArg });
      announceModelsChanged();
      setKey("");
      notify(t("models.keySaved"), "success");
      await data.reload();
    } catch (e) {
      notify(friendlyError(e, t("models.saveFailed")), "error");
    }
  };

  const clearKey = async () => {
    if (!window.confirm(`${t("models.clearKeyConfirm")}\n${t("models.clearKeyKeeps")}`)) return;
    try {
      await bridgeInvoke("clear_provider_api_key", { provider: id });
      notify(t("models.keyCleared"), "success");
      await data.reload();
    } catch (e) {
      notify(friendlyError(e, t("models.saveFailed")), "error");
    }
  };

  const clearOld = async () => {
    if (!window.confirm(t("models.clearOldConfirm"))) return;
    try {
      const n = await bridgeInvoke("clear_provider_models", { provider: id });
      const count = n ?? 0;
      notify(count === 0 ? t("models.nothingToClear") : t("models.clearedOld", count), "success");
      setProbed([]);
      await data.reload();
    } catch (e) {
      notify(friendlyError(e, t("models.saveFailed")), "error");
    }
  };

  const sync = async () => {
    setBusy(true);
    try {
      const answer = await bridgeInvoke("refresh_provider_models", { provider: id, ...baseArg, sync: true });
      if (!live.current) return;
      setProbed(readModels(answer?.models));
      setReport(answer && readReport(answer));
      await data.reload();
    } catch (e) {
      if (live.current) notify(friendlyError(e, t("models.refreshFailed")), "error");
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const addModel = async () => {
    const modelId = adding.trim();
    if (modelId === "") {
      notify(t("models.modelIdRequired"), "error");
      return;
    }
    if (local) {
      if (all.some((m) => m.id === modelId)) {
        notify(t("models.localDuplicate", modelId), "error");
        return;
      }
      const next = [...locals, modelId];
      writeSetting(LOCAL_MODELS_KEY, JSON.stringify(next));
      setLocals(next);
      setAdding("");
      await choose(blankModel(modelId, id));
      return;
    }
    try {
      await bridgeInvoke("add_provider_model", { provider: id, modelId });
      setAdding("");
      notify(t("models.added", modelId), "success");
      await data.reload();
    } catch (e) {
      notify(friendlyError(e, t("models.saveFailed")), "error");
    }
  };

  const removeLocal = (modelId: string) => {
    if (!window.confirm(t("models.localRemoveConfirm", modelId))) return;
    const next = locals.filter((m) => m !== modelId);
    writeSetting(LOCAL_MODELS_KEY, JSON.stringify(next));
    setLocals(next);
  };

  const choose = async (m: ModelRecord) => {
    if (data.loading) {
      notify(t("models.providersLoading"), "warning");
      return;
    }
    const typed = key.trim();
    const localDefault = Number(readSetting(LOCAL_CONTEXT_KEY) ?? "");
    const cw = local && m.contextWindow === null && Number.isFinite(localDefault) && localDefault > 0 ? { contextWindow: localDefault } : {};
    try {
      if (typed) await bridgeInvoke("configure_llm", { apiKey: typed, model: m.id, provider: id, ...baseArg, ...cw });
      else {
        // A switch goes only to a model the configuration lists: one 连接 showed but not stored yet (a custom
        // provider's list is stored on its creation only) is stored with the provider's list first.
        if (!local && !stored.some((s) => s.id === m.id)) await bridgeInvoke("refresh_provider_models", { provider: id, ...baseArg });
        await bridgeInvoke("switch_model", { model: m.id, provider: id, ...baseArg, ...cw, mode: "default" });
      }
      announceModelsChanged();
      rememberModel(id, m.id);
      setRecent(recentModels(id));
      setKey("");
      notify(t("models.switched", m.id), "success");
      await data.reload();
    } catch (e) {
      notify(friendlyError(e, t("models.useFailed")), "error");
    }
  };

  const declare = async (m: ModelRecord, kind: "vision" | "image", on: boolean) => {
    try {
      if (kind === "vision") await bridgeInvoke("set_model_supports_vision", { provider: id, model: m.id, supportsVision: on });
      else await bridgeInvoke("set_model_supports_image_generation", { provider: id, model: m.id, supportsImageGeneration: on });
      await data.reload();
    } catch (e) {
      notify(friendlyError(e, t("models.saveFailed")), "error");
    }
  };

  const saveContext = async (m: ModelRecord) => {
    const parsed = parseContextWindow(cwText);
    setEditingCw(null);
    if ("error" in parsed) {
      notify(parsed.error === "notPositive" ? t("models.cwPositive") : t("models.cwRange"), "error");
      return;
    }
    try {
      await bridgeInvoke("set_model_context_window", { provider: id, model: m.id, contextWindow: parsed.tokens });
      announceModelsChanged();
      notify(t("models.cwSaved", contextWindowLabel(parsed.tokens)), "success");
      await data.reload();
    } catch (e) {
      notify(friendlyError(e, t("models.saveFailed")), "error");
    }
  };

  const setTransport = async (m: ModelRecord, transport: string) => {
    try {
      // The protocol is one of the provider kinds' names; no value goes back to the provider's own.
      await bridgeInvoke("set_model_transport", { provider: id, model: m.id, ...(isTransport(transport) ? { transport } : {}) });
      if (m.id === current) await bridgeInvoke("switch_model", { model: m.id, provider: id, mode: "default" });
      await data.reload();
    } catch (e) {
      notify(friendlyError(e, t("models.saveFailed")), "error");
    }
  };

  return (
    <div className="provider-view" data-testid="provider-view" data-provider={id}>
      <div className="provider-head">
        <h2>{provider.name}</h2>
        {custom && (
          <button data-testid="custom-edit" onClick={onEdit}>
            {t("common.edit")}
          </button>
        )}
      </div>
      {showsAddress && (
        <div className="field-row">
          <label>
            {t("models.baseUrl")}
            <input data-field="baseUrl" value={base} onChange={(e) => setBase(e.target.value)} />
          </label>
          {(local ? LOCAL_PRESETS : id === "stepfun" ? STEPFUN_PRESETS : []).map(([label, url]) => (
            <button key={url} className="chip-button" onClick={() => setBase(url)}>
              {label.startsWith("models.") ? t(label) : label}
            </button>
          ))}
        </div>
      )}
      {(local || custom) && baseChanged && (
        <div className="warn-line" data-testid="stale-address">
          {t("models.addressChanged")}
          <button onClick={() => void clearOld()}>{t("models.clearOld")}</button>
        </div>
      )}
      <div className="field-row key-row">
        <label>
          {t("models.apiKey")}
          <span className="key-input">
            <input
              data-field="apiKey"
              type={showKey ? "text" : "password"}
              value={key}
              autoComplete="off"
              placeholder={hasKey ? t("models.keyStoredPlaceholder") : local ? t("models.keyOptional") : ""}
              onChange={(e) => setKey(e.target.value)}
            />
            <button className="icon-button" aria-label={showKey ? t("models.hideKey") : t("models.showKey")} onClick={() => setShowKey((s) => !s)}>
              {showKey ? <EyeOff size={14} /> : <Eye size={14} />}
            </button>
          </span>
        </label>
        {hasKey && (
          <span className="key-saved" data-testid="key-saved">
            {t("models.keyStored")}
          </span>
        )}
        <button data-testid="connect" disabled={busy} onClick={() => void connect()}>
          {t("models.connect")}
        </button>
        <button className="primary" data-testid="save-key" onClick={() => void saveKey()}>
          {t("common.save")}
        </button>
        {hasKey && <button onClick={() => void clearKey()}>{t("models.clearKey")}</button>}
      </div>
      <small className="muted">{t("models.keyLocal")}</small>
      {custom && provider.oauth && <OauthRow provider={id} />}

      <div className="models-list-head">
        <h3>{t("models.available")}</h3>
        <input data-field="filter" placeholder={t("models.filter")} value={filter} onChange={(e) => setFilter(e.target.value)} />
        <button data-testid="sync" disabled={busy} onClick={() => void sync()}>
          <RefreshCw size={12} /> {t("models.refresh")}
        </button>
      </div>
      <div className="hot-chips">
        <span className="muted">{t("models.hot")}</span>
        {HOT.map((w) => (
          <button key={w} className="chip-button" onClick={() => setFilter(w)}>
            {w}
          </button>
        ))}
      </div>
      {report && (
        <div className="sync-summary" data-testid="sync-summary">
          <button className="link-button" onClick={() => setReport(null)}>
            ×
          </button>
          <div>{t("models.syncSummary", report.added, report.updated, report.removed)}</div>
          {report.updatedIds.length > 0 && <small>{t("models.syncUpdated", report.updatedIds.join(", "))}</small>}
          {report.removedIds.length > 0 && <small>{t("models.syncRemoved", report.removedIds.join(", "))}</small>}
          <small>{t("models.syncKeptManual", report.keptManual)}</small>
        </div>
      )}
      <div className="add-row">
        <input
          data-field="addModel"
          placeholder={local ? t("models.addLocal") : t("models.addManual")}
          value={adding}
          onChange={(e) => setAdding(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && void addModel()}
        />
        <button data-testid="add-model" onClick={() => void addModel()}>
          {local ? t("models.addLocal") : t("models.addManualButton")}
        </button>
      </div>
      {local && (
        <label className="field-row">
          {t("models.localContext")}
          <input
            type="number"
            min={1024}
            max={10000000}
            step={1024}
            value={localCw}
            onChange={(e) => {
              setLocalCw(e.target.value);
              const n = Math.floor(Number(e.target.value));
              if (Number.isFinite(n) && n > 0) writeSetting(LOCAL_CONTEXT_KEY, String(n));
            }}
          />
        </label>
      )}
      <div className="model-cards">
        {shown.map((m) => {
          const fav = favs.includes(m.id);
          const chips = [
            { key: "vision", lit: m.vision, label: t("models.chip.vision"), toggle: () => void declare(m, "vision", !m.vision) },
            { key: "image", lit: m.imageGeneration, label: t("models.chip.image"), toggle: () => void declare(m, "image", !m.imageGeneration) },
            ...(m.efforts > 0 ? [{ key: "reasoning", lit: true, label: `${t("models.chip.reasoning")} ${m.efforts}`, toggle: null }] : []),
            ...(m.audio ? [{ key: "audio", lit: true, label: t("models.chip.audio"), toggle: null }] : []),
          ].sort((a, b) => Number(b.lit) - Number(a.lit));
          return (
            <div
              key={m.id}
              className={`model-card ${m.id === current ? "current" : ""}`}
              data-model={m.id}
              role="button"
              tabIndex={0}
              onClick={(e) => {
                if ((e.target as HTMLElement).closest("button, input, select")) return;
                void choose(m);
              }}
              onKeyDown={(e) => e.key === "Enter" && e.target === e.currentTarget && void choose(m)}
            >
              <div className="model-card-head">
                <span className="model-id">{m.id}</span>
                {id === "opencode-go" && <span className="badge">GO</span>}
                {m.manual && <span className="badge">{t("models.manual")}</span>}
                <button
                  className={`star ${fav ? "on" : ""}`}
                  aria-label={t("models.favourite")}
                  onClick={() => {
                    const all2 = toggleFavourite(id, m.id);
                    setFavs(all2[id] ?? []);
                  }}
                >
                  <Star size={13} />
                </button>
                {local && locals.includes(m.id) && (
                  <button className="link-button" onClick={() => removeLocal(m.id)}>
                    {t("common.delete")}
                  </button>
                )}
              </div>
              <div className="model-chips">
                {chips.map((c) =>
                  c.toggle ? (
                    <button key={c.key} data-chip={c.key} className={`cap-chip ${c.lit ? "lit" : ""}`} onClick={c.toggle}>
                      {c.label}
                    </button>
                  ) : (
                    <span key={c.key} data-chip={c.key} className="cap-chip lit">
                      {c.label}
                    </span>
                  ),
                )}
              </div>
              <div className="model-card-foot">
                {editingCw === m.id ? (
                  <input
                    className="cw-input"
                    data-field="contextWindow"
                    type="number"
                    step={0.001}
                    min={0.1}
                    max={10000}
                    autoFocus
                    value={cwText}
                    onChange={(e) => setCwText(e.target.value)}
                    onKeyDown={(e) => {
                      if (e.key === "Enter") (e.target as HTMLInputElement).blur();
                      else if (e.key === "Escape") {
                        e.stopPropagation();
                        setEditingCw(null);
                      }
                    }}
                    onBlur={() => editingCw === m.id && void saveContext(m)}
                  />
                ) : (
                  <button
                    className="cw-label"
                    data-testid="context-window"
                    title={t("models.cwEdit")}
                    onClick={() => {
                      setCwText(m.contextWindow ? String(m.contextWindow / 1000) : "");
                      setEditingCw(m.id);
                    }}
                  >
                    {contextWindowLabel(m.contextWindow)}
                  </button>
                )}
                <select data-field="transport" value={m.transport} onChange={(e) => void setTransport(m, e.target.value)}>
                  {TRANSPORTS.map(([v, label]) => (
                    <option key={v} value={v}>
                      {label.startsWith("models.") ? t(label) : label}
                    </option>
                  ))}
                </select>
              </div>
            </div>
          );
        })}
      </div>
      {stored.length === 0 && probed.length === 0 && !local && <div className="muted">{t("models.noneYet")}</div>}
    </div>
  );
}

function blankModel(modelId: string, provider: string): ModelRecord {
  return { id: modelId, provider, vision: false, imageGeneration: false, audio: false, contextWindow: null, transport: "", manual: true, efforts: 0 };
}

function OauthRow({ provider }: { provider: string }) {
  const t = useT();
  const notify = useNotice();
  // Undefined until the first answer: the state is not shown before it is known.
  const [status, setStatus] = useState<OauthStatus | null | undefined>(undefined);
  const refresh = useCallback(() => {
    bridgeInvoke("oauth_status", { provider })
      .then((s) => setStatus(s))
      .catch(() => setStatus(null));
  }, [provider]);
  useEffect(() => {
    refresh();
    const stop = bridgeListen("oauth-login-result", (p) => {
      const r = p && typeof p === "object" ? (p as Record<string, unknown>) : {};
      if (r.provider !== provider) return;
      refresh();
      if (r.ok === true) notify(t("models.oauthOk"), "success");
      else notify(typeof r.error === "string" && r.error ? r.error : t("models.oauthFailed"), "error");
    });
    return () => void stop.then((f) => f());
  }, [provider, refresh, notify, t]);

  const state = status === undefined
    ? ""
    : !status || status.configured !== true
    ? t("models.oauth.unconfigured")
    : status.needs_login === true && status.logged_in === true
      ? t("models.oauth.renew")
      : status.logged_in === true
        ? t("models.oauth.signedIn")
        : t("models.oauth.signedOut");
  const expires = typeof status?.expires_at === "number" ? new Date(status.expires_at * 1000).toLocaleString() : "";

  const signIn = async () => {
    try {
      const url = (await bridgeInvoke("oauth_begin", { provider }))?.authorize_url ?? "";
      if (!url) throw new Error(t("models.oauthFailed"));
      await bridgeInvoke("open_external", { url });
    } catch (e) {
      notify(friendlyError(e, t("models.oauthFailed")), "error");
    }
  };
  const signOut = async () => {
    try {
      await bridgeInvoke("oauth_logout", { provider });
      refresh();
    } catch (e) {
      notify(friendlyError(e, t("models.oauthFailed")), "error");
    }
  };
  return (
    <div className="oauth-row" data-testid="oauth-row">
      <span data-testid="oauth-state">{state}</span>
      {expires && <small className="muted">{t("models.oauth.expires", expires)}</small>}
      <button data-testid="oauth-sign-in" onClick={() => void signIn()}>
        {t("models.oauth.signIn")}
      </button>
      {status?.logged_in === true && <button onClick={() => void signOut()}>{t("models.oauth.signOut")}</button>}
    </div>
  );
}
