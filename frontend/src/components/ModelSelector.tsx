// The composer's model chip and its "模型管理" dialog: the configured providers, each provider's models
// with their capability marks, switching the mode's model and its reasoning effort.
import { Cpu, X } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import type { Invoke } from "../conversation/controller";
import type { Mode } from "../conversation/types";
import { friendlyError } from "../lib/friendlyError";
import { useT } from "../lib/i18n";
import { readSetting, writeSetting } from "../lib/storage";
import {
  configuredProviders,
  contextLabel,
  enhancedModeText,
  modelEntries,
  rememberedModelKey,
  type ModelEntry,
  type ProviderRow,
} from "../lib/models";
import "./ModelSelector.css";

const CLOSE_AFTER_MS = 300;
const RECENT_KEY = "velkor_recent_models";
const FAVOURITES_KEY = "velkor_favorite_models";

function readList(key: string): string[] {
  try {
    const v: unknown = JSON.parse(readSetting(key) ?? "[]");
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

export function ModelChip({
  invoke,
  mode,
  disabled,
  onOpen,
  refresh,
}: {
  invoke: Invoke;
  mode: Mode;
  disabled?: boolean;
  onOpen: () => void;
  refresh: number;
}) {
  const t = useT();
  const [model, setModel] = useState("");
  useEffect(() => {
    let live = true;
    invoke("get_effective_model", { mode })
      .then((m) => live && setModel(m ?? ""))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [invoke, mode, refresh]);
  return (
    <button className="model-chip" data-testid="model-chip" disabled={disabled} title={t("models.title")} onClick={onOpen}>
      <Cpu size={12} /> {model || "—"}
    </button>
  );
}

export function ModelDialog({
  invoke,
  mode,
  onClose,
  onSwitched,
  cue,
}: {
  invoke: Invoke;
  mode: Mode;
  onClose: () => void;
  onSwitched: () => void;
  cue: (name: string) => void;
}) {
  const t = useT();
  const [providers, setProviders] = useState<ProviderRow[]>([]);
  const [models, setModels] = useState<ModelEntry[]>([]);
  const [active, setActive] = useState<string | null>(null);
  const [error, setError] = useState("");
  const [switching, setSwitching] = useState(false);
  const [effortProvider, setEffortProvider] = useState("");
  const [effort, setEffort] = useState("");
  const [enhanced, setEnhanced] = useState(t("models.reading"));

  useEffect(() => {
    void (async () => {
      try {
        const [supported, config, listed] = await Promise.all([
          invoke("get_supported_providers"),
          invoke("get_current_config"),
          invoke("list_models"),
        ]);
        const rows = configuredProviders(supported, config, (p) => readSetting(rememberedModelKey(p)));
        setProviders(rows);
        setModels(modelEntries(listed, readList(FAVOURITES_KEY)));
        setActive((a) => a ?? rows[0]?.id ?? null);
      } catch (e) {
        setError(friendlyError(e, t("models.loadFailed")));
      }
    })();
    invoke("get_provider_context", { mode })
      .then(async (ctx) => {
        const provider = ctx?.provider ?? "";
        setEffortProvider(provider);
        if (!provider) return;
        const stored = await invoke("get_reasoning_effort", { provider });
        setEffort(stored ?? "");
      })
      .catch(() => undefined);
    if (mode === "workflow") {
      invoke("get_workflow_enhanced_mode")
        .then((a) => setEnhanced(enhancedModeText(a)))
        .catch(() => setEnhanced(enhancedModeText(null)));
    }
  }, [invoke, mode, t]);

  const choose = useCallback(
    async (m: ModelEntry) => {
      if (switching) return;
      setSwitching(true);
      try {
        // The composer's switch is the default scope, not a per-mode binding (those live on the models page).
        await invoke("switch_model", { model: m.id, provider: m.provider, baseUrl: "", contextWindow: m.contextWindow, mode: "default" });
      } catch (e) {
        setSwitching(false);
        setError(t("models.switchFailed", friendlyError(e)));
        return;
      }
      cue("switch");
      writeSetting(rememberedModelKey(m.provider), m.id);
      writeSetting(RECENT_KEY, JSON.stringify([m.id, ...readList(RECENT_KEY).filter((x) => x !== m.id)].slice(0, 10)));
      onSwitched();
      window.setTimeout(onClose, CLOSE_AFTER_MS);
    },
    [cue, invoke, onClose, onSwitched, switching, t],
  );

  const setReasoning = async (value: string) => {
    try {
      await invoke("set_reasoning_effort", { provider: effortProvider, effort: value === "" ? null : value });
      setEffort(value);
    } catch (e) {
      setError(friendlyError(e, t("models.effortFailed")));
    }
  };

  const shown = models.filter((m) => m.provider === active);
  const efforts = models.find((m) => m.provider === effortProvider && m.efforts.length > 0)?.efforts ?? [];
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div
        className="modal model-dialog"
        data-testid="model-dialog"
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => e.key === "Escape" && onClose()}
      >
        <button className="modal-close" aria-label={t("common.close")} onClick={onClose}>
          <X size={14} />
        </button>
        <h3>{t("models.title")}</h3>
        {error && (
          <div className="form-error" data-testid="model-error">
            {error}
          </div>
        )}
        {mode === "workflow" && (
          <div className="chip enhanced" aria-label={t("models.enhancedLabel", enhanced)} title={t("models.enhancedTitle")}>
            {t("models.enhanced", enhanced)}
          </div>
        )}
        <div className="model-columns">
          <div className="provider-column">
            {providers.map((p) => (
              <button
                key={p.id}
                data-provider={p.id}
                className={p.id === active ? "selected" : ""}
                title={p.model ? `${p.name} · ${p.model}` : p.name}
                onMouseEnter={() => setActive(p.id)}
                onClick={() => setActive(p.id)}
              >
                <strong>{p.name}</strong>
                {p.model && <small>{p.model}</small>}
              </button>
            ))}
          </div>
          <div className="model-column">
            {shown.map((m) => (
              <button key={m.id} data-model={m.id} disabled={switching} title={m.id} onClick={() => void choose(m)}>
                <strong>{m.id}</strong>
                <small data-testid="model-marks">
                  {m.marks.map((mark) => (
                    <span key={mark} className="model-mark">
                      {mark}
                    </span>
                  ))}
                  {m.contextWindow === null ? (
                    <span className="model-mark unknown" data-window="unknown" title={t("models.windowUnknownTitle")}>
                      {t("models.windowUnknown")}
                    </span>
                  ) : (
                    <span className="model-mark" data-window={m.contextWindow}>
                      {t("models.window", contextLabel(m.contextWindow))}
                    </span>
                  )}
                </small>
              </button>
            ))}
          </div>
        </div>
        {efforts.length > 0 && (
          <label className="effort">
            {t("models.effort")}
            <select value={effort} onChange={(e) => void setReasoning(e.target.value)}>
              <option value="">{t("models.effortDefault")}</option>
              {efforts.map((e) => (
                <option key={e} value={e}>
                  {e === "high" ? t("models.effortHigh", e) : e}
                </option>
              ))}
            </select>
          </label>
        )}
        <div className="muted">{t("models.hint")}</div>
      </div>
    </div>
  );
}
