// "增强判断模型": the two decision services, dravik (cloud) and sovel (self-hosted): address, model, key,
// time-out, retries and the fall-back to the primary model; a test saves first, then asks the service.
import { useCallback, useEffect, useRef, useState } from "react";
import { bridgeInvoke, invokeCall, type CommandCall } from "../../bridge";
import { friendlyError } from "../../lib/friendlyError";
import { useT } from "../../lib/i18n";
import { Switch } from "../settings/SecurityPage";
import { decisionArgs, decisionTestPassed, readDecisionConfig, type DecisionForm } from "./logic";
import { useNotice } from "./notice";

type Service = "dravik" | "sovel";

// A saved change of the decision services changes the enhanced state workflow mode shows: the page hands
// the new state to the indicator.
function announceEnhancedMode(): void {
  bridgeInvoke("get_workflow_enhanced_mode")
    .then((state) => window.dispatchEvent(new CustomEvent("velkor:workflow-enhanced-mode-changed", { detail: { state } })))
    .catch(() => window.dispatchEvent(new Event("velkor:workflow-enhanced-mode-refresh")));
}
const ERROR_KEY = { keyRequired: "dravik.keyRequired", timeout: "dravik.timeoutRange", retries: "dravik.retriesRange" } as const;

function saveCall(service: Service, args: Record<string, unknown>): CommandCall {
  // decisionArgs gives exactly the keys each command declares.
  return service === "dravik"
    ? ({ command: "save_dravik_config", args } as unknown as CommandCall)
    : ({ command: "save_sovel_config", args } as unknown as CommandCall);
}

export default function DecisionView() {
  const t = useT();
  const notify = useNotice();
  const [service, setService] = useState<Service>("dravik");
  // The form as read for one service: a tab shows only its own service's values, never the other tab's while
  // its own are read, and an answer for a tab left meanwhile is dropped.
  const [loaded, setLoaded] = useState<{ service: Service; form: DecisionForm } | null>(null);
  const form = loaded !== null && loaded.service === service ? loaded.form : null;
  const wanted = useRef<Service>(service);
  const [busy, setBusy] = useState(false);

  const load = useCallback(async (s: Service) => {
    wanted.current = s;
    setLoaded(null);
    let next: DecisionForm;
    try {
      const answer = s === "dravik" ? await bridgeInvoke("get_dravik_config") : await bridgeInvoke("get_sovel_config");
      next = readDecisionConfig(answer, s);
    } catch (e) {
      next = readDecisionConfig(null, s);
      if (wanted.current === s) notify(friendlyError(e, t("dravik.loadFailed")), "error");
    }
    if (wanted.current === s) setLoaded({ service: s, form: next });
  }, [notify, t]);
  useEffect(() => void load(service), [load, service]);

  const save = async (): Promise<boolean> => {
    if (!form) return false;
    const plan = decisionArgs(form, service);
    if ("error" in plan) {
      notify(t(ERROR_KEY[plan.error]), "error");
      return false;
    }
    try {
      await invokeCall(bridgeInvoke, saveCall(service, plan.args));
      announceEnhancedMode();
      notify(t("dravik.saved"), "success");
      const saved = { ...form, apiKey: "", hasKey: form.hasKey || form.apiKey.trim() !== "" };
      setLoaded((l) => (l !== null && l.service === service ? { service, form: saved } : l));
      return true;
    } catch (e) {
      notify(friendlyError(e, t("models.saveFailed")), "error");
      return false;
    }
  };

  const test = async () => {
    setBusy(true);
    try {
      if (!(await save())) return;
      const answer = service === "dravik" ? await bridgeInvoke("test_dravik_connection") : await bridgeInvoke("test_sovel_connection");
      // A service that answered but could not choose says why in the answer, as a refusal does in its error.
      if (decisionTestPassed(answer)) notify(t("dravik.testOk"), "success");
      else notify(friendlyError(answer?.message ?? "", t("dravik.testFailed")), "error");
    } catch (e) {
      notify(friendlyError(e, t("dravik.testFailed")), "error");
    } finally {
      setBusy(false);
    }
  };

  const clearKey = async () => {
    try {
      if (service === "dravik") await bridgeInvoke("clear_dravik_api_key");
      else await bridgeInvoke("clear_sovel_api_key");
      announceEnhancedMode();
      await load(service);
    } catch (e) {
      notify(friendlyError(e, t("models.saveFailed")), "error");
    }
  };

  const set = (patch: Partial<DecisionForm>) =>
    setLoaded((l) => (l !== null && l.service === service ? { service, form: { ...l.form, ...patch } } : l));
  return (
    <div className="decision-view" data-testid="decision-view">
      <div className="segmented">
        <button data-tab="dravik" className={service === "dravik" ? "active" : ""} onClick={() => setService("dravik")}>
          dravik{t("dravik.cloud")}
        </button>
        <button data-tab="sovel" className={service === "sovel" ? "active" : ""} onClick={() => setService("sovel")}>
          sovel{t("dravik.selfHosted")}
        </button>
      </div>
      {form && (
        <div className="decision-form" data-service={service}>
          <label>
            {t("dravik.baseUrl")}
            <input data-field="baseUrl" value={form.baseUrl} onChange={(e) => set({ baseUrl: e.target.value })} />
          </label>
          <label>
            {t("dravik.model")}
            <input data-field="model" value={form.model} onChange={(e) => set({ model: e.target.value })} />
          </label>
          {service === "sovel" && (
            <div className="settings-row">
              <span>{t("dravik.enabled")}</span>
              <Switch on={form.enabled} label={t("dravik.enabled")} testId="sovel-enabled" onChange={(on) => set({ enabled: on })} />
            </div>
          )}
          <label>
            API Key
            <input
              data-field="apiKey"
              type="password"
              autoComplete="off"
              placeholder={form.hasKey ? t("models.keyStoredPlaceholder") : service === "sovel" ? t("models.keyOptional") : ""}
              value={form.apiKey}
              onChange={(e) => set({ apiKey: e.target.value })}
            />
          </label>
          {form.hasKey && (
            <span className="key-saved">
              {t("models.keyStored")} <button onClick={() => void clearKey()}>{t("models.clearKey")}</button>
            </span>
          )}
          <label>
            {t("dravik.timeout")}
            <input data-field="timeoutMs" value={form.timeoutMs} onChange={(e) => set({ timeoutMs: e.target.value })} />
          </label>
          <label>
            {t("dravik.retries")}
            <input data-field="maxRetries" value={form.maxRetries} onChange={(e) => set({ maxRetries: e.target.value })} />
          </label>
          <div className="settings-row">
            <span>{t("dravik.fallback")}</span>
            <Switch on={form.fallback} label={t("dravik.fallback")} onChange={(on) => set({ fallback: on })} />
          </div>
          <small className="muted">{t("dravik.privacy")}</small>
          <div className="modal-buttons">
            <button disabled={busy} data-testid="decision-test" onClick={() => void test()}>
              {t("dravik.test")}
            </button>
            <button className="primary" data-testid="decision-save" onClick={() => void save()}>
              {t("common.save")}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
