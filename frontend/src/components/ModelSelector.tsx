// The composer's model chip and its "模型管理" dialog: the configured providers, each provider's models
// with their capability marks, switching the mode's model and its reasoning effort.
import { Cpu, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import type { Invoke } from "../conversation/controller";
import type { Mode } from "../conversation/types";
import { friendlyError } from "../lib/friendlyError";
import { useT } from "../lib/i18n";
import { readSetting } from "../lib/storage";
import {
  configuredProviders,
  contextLabel,
  effortReachesRequests,
  enhancedModeText,
  favouriteModels,
  modelEntries,
  rememberedModelKey,
  rememberModel,
  type ModelEntry,
  type ProviderRow,
} from "../lib/models";
import "./ModelSelector.css";

const CLOSE_AFTER_MS = 300;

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

export const ENHANCED_REFRESH_EVENT = "velkor:workflow-enhanced-mode-refresh";
export const ENHANCED_CHANGED_EVENT = "velkor:workflow-enhanced-mode-changed";

function emptyAnswer(answer: unknown): boolean {
  return answer === null || answer === undefined || typeof answer !== "object" || Object.keys(answer).length === 0;
}

/** The enhanced-decision state of workflow mode, as its chip says it: read when shown, again when the
 * window gets the focus, when the page shows again and on the refresh word; a page that changed it hands
 * the new state over directly. A read overtaken by a later one (or by a handed state) is dropped. */
export function useEnhancedMode(invoke: Invoke, shown: boolean): { text: string; failure: string } {
  const t = useT();
  const [state, setState] = useState({ text: t("models.reading"), failure: "" });
  const asked = useRef(0);
  useEffect(() => {
    if (!shown) return;
    let live = true;
    const read = () => {
      const mine = ++asked.current;
      setState({ text: t("models.reading"), failure: "" });
      invoke("get_workflow_enhanced_mode")
        .then((answer) => {
          if (!live || mine !== asked.current) return;
          if (emptyAnswer(answer)) setState({ text: enhancedModeText(null), failure: t("models.enhancedEmpty") });
          else setState({ text: enhancedModeText(answer), failure: "" });
        })
        .catch((e: unknown) => {
          if (live && mine === asked.current) setState({ text: enhancedModeText(null), failure: friendlyError(e) });
        });
    };
    const onVisible = () => {
      if (document.visibilityState === "visible") read();
    };
    const onChanged = (e: Event) => {
      const carried = (e as CustomEvent<{ state?: unknown }>).detail?.state;
      asked.current += 1;
      setState(emptyAnswer(carried) ? { text: enhancedModeText(null), failure: t("models.enhancedEmpty") } : { text: enhancedModeText(carried), failure: "" });
    };
    read();
    window.addEventListener("focus", read);
    document.addEventListener("visibilitychange", onVisible);
    window.addEventListener(ENHANCED_REFRESH_EVENT, read);
    window.addEventListener(ENHANCED_CHANGED_EVENT, onChanged);
    return () => {
      live = false;
      window.removeEventListener("focus", read);
      document.removeEventListener("visibilitychange", onVisible);
      window.removeEventListener(ENHANCED_REFRESH_EVENT, read);
      window.removeEventListener(ENHANCED_CHANGED_EVENT, onChanged);
    };
  }, [invoke, shown, t]);
  return state;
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
  const [supported, setSupported] = useState<unknown>(null);
  const [active, setActive] = useState<string | null>(null);
  const [error, setError] = useState("");
  const [switching, setSwitching] = useState(false);
  const [effortProvider, setEffortProvider] = useState("");
  const [effortModel, setEffortModel] = useState("");
  const [effort, setEffort] = useState("");
  const enhanced = useEnhancedMode(invoke, mode === "workflow");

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
        setSupported(supported);
        setModels(modelEntries(listed, favouriteModels()));
        setActive((a) => a ?? rows[0]?.id ?? null);
      } catch (e) {
        setError(friendlyError(e, t("models.loadFailed")));
      }
    })();
    invoke("get_provider_context", { mode })
      .then(async (ctx) => {
        const provider = ctx?.provider ?? "";
        setEffortProvider(provider);
        setEffortModel(ctx?.model ?? "");
        if (!provider) return;
        const stored = await invoke("get_reasoning_effort", { provider });
        setEffort(stored ?? "");
      })
      .catch(() => undefined);
  }, [invoke, mode, t]);

  const choose = useCallback(
    async (m: ModelEntry) => {
      if (switching) return;
      setSwitching(true);
      try {
        // The composer's switch is the default scope, not a per-mode binding (those live on the models page).
        // No context window goes with it: the listed one is what the configuration or discovery knows, and
        // handing it over would store it as the user's own and keep later discoveries from correcting it.
        await invoke("switch_model", { model: m.id, provider: m.provider, baseUrl: "", contextWindow: null, mode: "default" });
      } catch (e) {
        setSwitching(false);
        setError(t("models.switchFailed", friendlyError(e)));
        return;
      }
      cue("switch");
      // The same record the models page keeps: its cards follow the provider's recent use.
      rememberModel(m.provider, m.id);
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
  // The efforts the mode's own model accepts: the effort is the provider's, but a model that takes none is
  // offered none (another model's list would be sent with every request to this one). A stored effort the
  // list lacks still goes with every request, so it is shown as chosen, and can be cleared, rather than
  // hidden behind the provider default. A provider whose requests carry no effort is offered none: the
  // choice would be stored and change nothing.
  const inUse = models.find((m) => m.provider === effortProvider && m.id === effortModel);
  const sent = effortReachesRequests(supported, effortProvider, inUse?.transport ?? "");
  const listed = sent ? (inUse?.efforts ?? []) : [];
  const unlisted = sent && effort !== "" && !listed.includes(effort);
  const efforts = unlisted ? [...listed, effort] : listed;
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
          <button
            className="chip enhanced"
            data-testid="enhanced-mode"
            data-failed={enhanced.failure ? "true" : undefined}
            aria-label={t("models.enhancedLabel", enhanced.text)}
            title={enhanced.failure ? `${t("models.enhancedTitle")}\n${enhanced.failure}` : t("models.enhancedTitle")}
            onClick={() => {
              onClose();
              window.dispatchEvent(new CustomEvent("velkor-nav-models", { detail: { view: "dravik" } }));
            }}
          >
            {t("models.enhanced", enhanced.text)}
          </button>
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
                  {!listed.includes(e) ? t("models.effortUnlisted", e) : e === "high" ? t("models.effortHigh", e) : e}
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
