// The first-run model set-up: the providers offered and the checks of the form before `configure_llm`.
import { tr } from "./i18n";
import { readSetting } from "./storage";

export interface ProviderChoice {
  id: string;
  name: string;
  defaultModel: string;
  baseUrl: string;
  custom: boolean;
}

type Fields = Record<string, unknown>;
const text = (v: unknown): string => (typeof v === "string" ? v : "");

export function providerChoices(answer: unknown): ProviderChoice[] {
  const list = Array.isArray(answer) ? answer : answer && typeof answer === "object" ? (answer as Fields).providers : [];
  if (!Array.isArray(list)) return [];
  return list.flatMap((raw) => {
    if (!raw || typeof raw !== "object") return [];
    const p = raw as Fields;
    const id = text(p.id) || text(p.name);
    if (id === "") return [];
    const type = text(p.provider_type) || text(p.type);
    return [
      {
        id,
        name: text(p.display_name) || text(p.name) || id,
        defaultModel: text(p.default_model) || text(p.defaultModel),
        baseUrl: text(p.base_url) || text(p.baseUrl),
        custom: type === "custom" || id === "custom" || id.startsWith("custom-"),
      },
    ];
  });
}

export interface OnboardingForm {
  apiKey: string;
  model: string;
  baseUrl: string;
}

// The first failed check's text, or the arguments of `configure_llm`.
export function onboardingArgs(
  provider: ProviderChoice,
  form: OnboardingForm,
): { error: string } | { args: { apiKey: string; model: string; provider: string; baseUrl: string; contextWindow: null } } {
  const apiKey = form.apiKey.trim();
  const model = form.model.trim();
  if (apiKey === "") return { error: tr("onboarding.needKey") };
  if (model === "") return { error: tr("onboarding.needModel") };
  let baseUrl = provider.baseUrl;
  if (provider.custom) {
    const entered = form.baseUrl.trim();
    if (entered === "") return { error: tr("onboarding.needBaseUrl") };
    let url: URL;
    try {
      url = new URL(entered);
    } catch {
      return { error: tr("onboarding.badBaseUrl") };
    }
    if (url.protocol !== "http:" && url.protocol !== "https:") return { error: tr("onboarding.badBaseUrl") };
    baseUrl = entered;
  }
  return { args: { apiKey, model, provider: provider.id, baseUrl, contextWindow: null } };
}

export const ONBOARDING_KEY = "velkor_onboarding_done";

/** Whether the user has finished or skipped the first-run set-up on this machine. */
export function onboardingDone(): boolean {
  return readSetting(ONBOARDING_KEY) === "true";
}

/** What the set-up was given of the providers it offers: their list, or why it could not be read. */
export type ProvidersAnswer = { answer: unknown } | { error: unknown };

export function skipWarning(mode: string): string {
  return tr(mode === "workflow" ? "onboarding.skippedWorkflow" : "onboarding.skipped");
}
