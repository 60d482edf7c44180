// First run: choose a model provider, give its key (and, for a custom provider, its address) and the model.
import { useEffect, useRef, useState } from "react";
import type { Invoke } from "../conversation/controller";
import { friendlyError } from "../lib/friendlyError";
import { useT } from "../lib/i18n";
import { rememberedModelKey } from "../lib/models";
import { writeSetting } from "../lib/storage";
import {
  ONBOARDING_KEY,
  onboardingArgs,
  providerChoices,
  skipWarning,
  type OnboardingForm,
  type ProvidersAnswer,
  type ProviderChoice,
} from "../lib/onboarding";

// `offered`: the providers' answer as start-up already has it; without it the set-up asks.
export function Onboarding({
  invoke,
  offered,
  mode,
  onDone,
  notify,
}: {
  invoke: Invoke;
  offered?: ProvidersAnswer | null;
  mode: string;
  onDone: () => void;
  notify: (text: string, level: "warning" | "success") => void;
}) {
  const t = useT();
  const [providers, setProviders] = useState<ProviderChoice[] | null>(() =>
    offered ? ("answer" in offered ? providerChoices(offered.answer) : []) : null,
  );
  const [loadError, setLoadError] = useState(() =>
    offered && "error" in offered ? friendlyError(offered.error, t("onboarding.loadFailed")) : "",
  );
  const [chosen, setChosen] = useState<ProviderChoice | null>(null);
  // The fields keep their own text and are read when the form is sent. Held in state, a re-render for
  // anything else in the window (a streamed event, a notice) wrote the state's copy back over the field
  // whenever the field had changed without an input event (cleared by a tool, filled in by the system),
  // and what was typed next was added to the restored default.
  const fields = useRef<Record<keyof OnboardingForm, HTMLInputElement | null>>({ apiKey: null, model: null, baseUrl: null });
  const read = (): OnboardingForm => ({
    apiKey: fields.current.apiKey?.value ?? "",
    model: fields.current.model?.value ?? "",
    baseUrl: fields.current.baseUrl?.value ?? "",
  });
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const given = useRef(offered != null);
  useEffect(() => {
    if (given.current) return;
    invoke("get_supported_providers")
      .then((answer) => setProviders(providerChoices(answer)))
      .catch((e: unknown) => {
        setProviders([]);
        setLoadError(friendlyError(e, t("onboarding.loadFailed")));
      });
  }, [invoke, t]);

  const skip = () => {
    notify(skipWarning(mode), "warning");
    onDone();
  };

  const submit = async () => {
    if (!chosen || busy) return;
    const plan = onboardingArgs(chosen, read());
    if ("error" in plan) {
      setError(plan.error);
      return;
    }
    setError("");
    setBusy(true);
    try {
      await invoke("configure_llm", plan.args);
    } catch (e) {
      setBusy(false);
      setError(friendlyError(e, t("onboarding.configureFailed")));
      return;
    }
    writeSetting(ONBOARDING_KEY, "true");
    writeSetting(rememberedModelKey(chosen.id), plan.args.model);
    setBusy(false);
    onDone();
  };

  if (!chosen) {
    return (
      <div className="onboarding" data-testid="onboarding">
        <h2>{t("onboarding.welcome")}</h2>
        <div className="muted">{t("onboarding.choose")}</div>
        {loadError && (
          <div className="form-error" data-testid="onboarding-error">
            {loadError}
          </div>
        )}
        <div className="provider-list">
          {(providers ?? []).map((p) => (
            <button
              key={p.id}
              data-provider={p.id}
              onClick={() => {
                setChosen(p);
                setError("");
              }}
            >
              <strong>{p.name}</strong>
              <small>{p.custom ? t("onboarding.custom") : p.defaultModel}</small>
            </button>
          ))}
        </div>
        <button className="link-button" data-testid="onboarding-skip" onClick={skip}>
          {t("onboarding.skipForNow")}
        </button>
      </div>
    );
  }
  return (
    // Keyed by provider: another choice starts from fresh fields with that provider's default model.
    <div className="onboarding" data-testid="onboarding" data-provider={chosen.id} key={chosen.id}>
      <button className="link-button" onClick={() => setChosen(null)}>
        {t("onboarding.back")}
      </button>
      <h2>{chosen.name}</h2>
      {chosen.custom && (
        <label>
          {t("onboarding.baseUrl")}
          <input
            data-field="baseUrl"
            placeholder={t("onboarding.baseUrlPlaceholder")}
            ref={(el) => {
              fields.current.baseUrl = el;
            }}
          />
        </label>
      )}
      <label>
        API Key
        <input
          data-field="apiKey"
          type="password"
          placeholder={t("onboarding.apiKeyPlaceholder")}
          ref={(el) => {
            fields.current.apiKey = el;
          }}
          onKeyDown={(e) => e.key === "Enter" && void submit()}
        />
      </label>
      <label>
        {t("onboarding.model")}
        <input
          data-field="model"
          placeholder={t("onboarding.modelPlaceholder")}
          defaultValue={chosen.defaultModel}
          ref={(el) => {
            fields.current.model = el;
          }}
        />
      </label>
      {error && (
        <div className="form-error" data-testid="onboarding-error">
          {error}
        </div>
      )}
      <div className="modal-buttons">
        <button onClick={skip}>{t("onboarding.skip")}</button>
        <button className="primary" data-testid="onboarding-submit" disabled={busy} onClick={() => void submit()}>
          {busy ? t("onboarding.configuring") : t("onboarding.done")}
        </button>
      </div>
    </div>
  );
}
