// The model selector's data: the providers worth offering, their models from `list_models` with their
// capability marks, the model remembered per provider, and the workflow enhanced-decision state text. The
// remembered, recent and favourite models are kept here for the selector and the models page alike.
import { tr, translate, type Language } from "./i18n";
import { readSetting, writeSetting } from "./storage";

type Fields = Record<string, unknown>;
const text = (v: unknown): string => (typeof v === "string" ? v : "");

export interface ModelEntry {
  id: string;
  provider: string;
  marks: string[];
  contextWindow: number | null;
  efforts: string[];
  defaultEffort: string;
  /** The protocol the configuration names for the model ("" for the provider's own choice). */
  transport: string;
}

/** The listed models, each provider's favourites (as `favouriteModels` keeps them) first. */
export function modelEntries(answer: unknown, favourites: Readonly<Record<string, readonly string[]>> = {}): ModelEntry[] {
  const rows = Array.isArray(answer) ? answer : [];
  const out: ModelEntry[] = [];
  for (const raw of rows) {
    if (!raw || typeof raw !== "object") continue;
    const m = raw as Fields;
    const id = text(m.id);
    if (id === "") continue;
    const marks: string[] = [];
    if (m.supports_vision === true) marks.push(tr("models.mark.vision"));
    if (m.supports_audio === true) marks.push(tr("models.mark.audio"));
    if (m.supports_image_generation === true) marks.push(tr("models.mark.image"));
    if (m.supports_streaming === true) marks.push(tr("models.mark.streaming"));
    const cw = typeof m.context_window === "number" && m.context_window > 0 ? m.context_window : null;
    const efforts = Array.isArray(m.reasoning_efforts) ? m.reasoning_efforts.filter((e): e is string => typeof e === "string") : [];
    out.push({ id, provider: text(m.provider), marks, contextWindow: cw, efforts, defaultEffort: text(m.default_effort), transport: text(m.transport) });
  }
  const fav = (m: ModelEntry) => Number(favourites[m.provider]?.includes(m.id) ?? false);
  // Favourites first; otherwise the configuration's order.
  return out
    .map((m, i) => ({ m, i }))
    .sort((a, b) => fav(b.m) - fav(a.m) || a.i - b.i)
    .map(({ m }) => m);
}

// The provider types whose chat-completions and responses requests carry the segment's reasoning effort (the
// providers' quirks, pinned by the native provider tests);
// the others' requests carry none, whatever is stored. A model served over the messages protocol carries it
// whatever its provider.
const EFFORT_SENDING_TYPES: ReadonlySet<string> = new Set(["kimi", "deepseek", "anthropic", "custom", "google", "stepfun", "openrouter", "xai"]);
const PROVIDER_TYPES: ReadonlySet<string> = new Set([
  ...EFFORT_SENDING_TYPES,
  "qwen",
  "local",
  "zhipu",
  "openai",
  "minimax",
  "bytedance",
  "opencode-go",
]);

/** Whether a reasoning effort stored for `provider` (a segment name) goes with the requests to its model
 * served over `transport`: the segment's type from the provider list, else the name when it is a type,
 * else a custom one. */
export function effortReachesRequests(supported: unknown, provider: string, transport: string): boolean {
  if (transport === "anthropic") return true;
  const list = Array.isArray(supported) ? supported : [];
  const row = list.find((raw): raw is Fields => !!raw && typeof raw === "object" && (text((raw as Fields).id) || text((raw as Fields).name)) === provider);
  const listed = row ? text(row.provider_type) : "";
  const type = listed !== "" ? listed : PROVIDER_TYPES.has(provider) ? provider : "custom";
  return EFFORT_SENDING_TYPES.has(type);
}

export interface ProviderRow {
  id: string;
  name: string;
  model: string;
}

/** The window event the models page sends once it has changed the model in use or its context window: the
 * composer's model chip and context meter read theirs again (the page opens over them). */
export const MODELS_CHANGED_EVENT = "velkor:models-changed";

export function announceModelsChanged(): void {
  window.dispatchEvent(new Event(MODELS_CHANGED_EVENT));
}

export function rememberedModelKey(provider: string): string {
  return `velkor_current_model_${provider}`;
}

const RECENT_LIMIT = 8;
const FAVOURITES_KEY = "velkor_favorite_models";

/** The provider's recently used models, newest first. */
export function recentModels(provider: string): string[] {
  try {
    const v = JSON.parse(readSetting(`velkor_model_recent_${provider}`) ?? "[]") as unknown;
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

/** A model chosen for the provider: remembered as its model and put in front of its recent list. */
export function rememberModel(provider: string, model: string): void {
  writeSetting(rememberedModelKey(provider), model);
  const next = [model, ...recentModels(provider).filter((m) => m !== model)].slice(0, RECENT_LIMIT);
  writeSetting(`velkor_model_recent_${provider}`, JSON.stringify(next));
}

/** Provider id to its favourite model ids. */
export function favouriteModels(): Record<string, string[]> {
  try {
    const v = JSON.parse(readSetting(FAVOURITES_KEY) ?? "{}") as unknown;
    if (!v || typeof v !== "object" || Array.isArray(v)) return {};
    const out: Record<string, string[]> = {};
    for (const [k, list] of Object.entries(v as Fields)) if (Array.isArray(list)) out[k] = list.filter((x): x is string => typeof x === "string");
    return out;
  } catch {
    return {};
  }
}

/** Toggles one favourite; a provider left without favourites goes, and so does the key once nothing is left. */
export function toggleFavourite(provider: string, model: string): Record<string, string[]> {
  const all = favouriteModels();
  const list = all[provider] ?? [];
  const next = list.includes(model) ? list.filter((m) => m !== model) : [...list, model];
  if (next.length === 0) delete all[provider];
  else all[provider] = next;
  try {
    if (Object.keys(all).length === 0) window.localStorage.removeItem(FAVOURITES_KEY);
    else window.localStorage.setItem(FAVOURITES_KEY, JSON.stringify(all));
  } catch {
    // nothing to keep it in
  }
  return all;
}

// Providers the user can switch to: configured ones (or the local one), each with the model last chosen.
export function configuredProviders(
  supported: unknown,
  config: unknown,
  remembered: (provider: string) => string | null,
): ProviderRow[] {
  const list = Array.isArray(supported) ? supported : [];
  const c = config && typeof config === "object" ? (config as Fields) : {};
  const configured = new Set(Array.isArray(c.configured_providers) ? c.configured_providers.filter((p): p is string => typeof p === "string") : []);
  const current = text(c.provider);
  const rows: ProviderRow[] = [];
  for (const raw of list) {
    if (!raw || typeof raw !== "object") continue;
    const p = raw as Fields;
    const id = text(p.id) || text(p.name);
    if (id === "" || !(configured.has(id) || id === "local" || id === current)) continue;
    const model = remembered(id) ?? (id === current ? text(c.model) : "") ?? "";
    rows.push({ id, name: text(p.display_name) || text(p.name) || id, model: model || text(p.default_model) });
  }
  return rows;
}

// "128k" for a context window; "?" when unknown.
export function contextLabel(n: number | null): string {
  if (n === null) return "?";
  if (n >= 1_000_000) return `${Math.round(n / 100_000) / 10}M`;
  if (n >= 1_000) return `${Math.round(n / 1000)}k`;
  return String(n);
}

// The enhanced-decision state in one word; a failed read (null) is "unavailable".
export function enhancedModeText(answer: unknown, language?: Language): string {
  const pick = (k: string) => (language ? translate(language, `models.enhancedState.${k}`) : tr(`models.enhancedState.${k}`));
  if (!answer || typeof answer !== "object") return pick("unavailable");
  const a = answer as Fields;
  const status = text(a.status).trim().toLowerCase().replace(/-/g, "_");
  const enabled = a.enabled === true;
  const configured = a.configured === true;
  if (["unavailable", "service_unavailable", "offline", "error"].includes(status)) return pick("unavailable");
  if (status === "unsupported_platform") return pick("unsupported");
  if (status === "needs_accessibility") return pick("accessibility");
  if (enabled && (!configured || status === "primary_fallback" || status === "compatibility")) return pick("primary");
  if (!configured || status === "unconfigured") return pick("unconfigured");
  if (status === "preview" || status === "previewing") return pick("preview");
  if (status === "needs_approval" || status === "needs_incremental_authorization") return pick("approval");
  if (status === "running" || status === "executing") return pick("running");
  if (status === "stopped" || status === "cancelled") return pick("stopped");
  return enabled ? pick("ready") : pick("off");
}
