// The models page's rules, kept apart from its views: the rail's providers, the model list's filter and
// order, the remembered and favourite models, the context-window field, custom-provider ids and fields, and
// the decision services' forms.
import type { DravikConnectionStatus, SovelConnectionStatus } from "../../generated/commands.gen";

type Fields = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === "string" ? v : "");

export interface ProviderRecord {
  id: string;
  name: string;
  providerType: string;
  baseUrl: string;
  headers: Array<[string, string]>;
  oauth: OauthForm | null;
}

export interface OauthForm {
  authorizeUrl: string;
  tokenUrl: string;
  clientId: string;
  scopes: string;
  usePkce: boolean;
  redirectPort: string;
}

export function readProviders(answer: unknown): ProviderRecord[] {
  if (!Array.isArray(answer)) return [];
  return answer.flatMap((raw) => {
    const p = raw && typeof raw === "object" ? (raw as Fields) : null;
    const id = p ? str(p.id) || str(p.name) : "";
    if (!p || id === "") return [];
    const headers = p.extra_headers && typeof p.extra_headers === "object" ? (p.extra_headers as Fields) : {};
    const o = p.oauth && typeof p.oauth === "object" ? (p.oauth as Fields) : null;
    return [
      {
        id,
        name: str(p.display_name) || str(p.name) || id,
        providerType: str(p.provider_type),
        baseUrl: str(p.base_url),
        headers: Object.entries(headers).map(([k, v]) => [k, str(v)] as [string, string]),
        oauth: o
          ? {
              authorizeUrl: str(o.authorize_url),
              tokenUrl: str(o.token_url),
              clientId: str(o.client_id),
              scopes: str(o.scopes),
              usePkce: o.use_pkce !== false,
              redirectPort: typeof o.redirect_port === "number" ? String(o.redirect_port) : "",
            }
          : null,
      },
    ];
  });
}

/** A custom instance: `custom-<name>`, or the plain `custom` the first-run screen writes. */
export const isCustomId = (id: string) => id === "custom" || id.startsWith("custom-");
export const isChatgptId = (id: string) => id.startsWith("custom-chatgpt-");

/** The rail: built-in providers (not local, not custom) sorted by name, the custom instances, the local one.
 * The plain `custom` is only a template until it is configured (the first-run screen's provider); then it
 * is an instance like the others, so it can be opened, edited and removed. */
export function railProviders(
  list: readonly ProviderRecord[],
  configured: ReadonlySet<string> = new Set(),
): { builtin: ProviderRecord[]; custom: ProviderRecord[]; local: ProviderRecord | null } {
  const builtin = list.filter((p) => p.id !== "local" && !isCustomId(p.id));
  builtin.sort((a, b) => a.name.localeCompare(b.name));
  return {
    builtin,
    custom: list.filter((p) => isCustomId(p.id) && !isChatgptId(p.id) && (p.id !== "custom" || configured.has(p.id))),
    local: list.find((p) => p.id === "local") ?? null,
  };
}

export interface ModelRecord {
  id: string;
  provider: string;
  vision: boolean;
  imageGeneration: boolean;
  audio: boolean;
  contextWindow: number | null;
  transport: string;
  manual: boolean;
  efforts: number;
}

export function readModels(answer: unknown): ModelRecord[] {
  const list = Array.isArray(answer) ? answer : answer && typeof answer === "object" && Array.isArray((answer as Fields).models) ? ((answer as Fields).models as unknown[]) : [];
  return list.flatMap((raw) => {
    const m = raw && typeof raw === "object" ? (raw as Fields) : typeof raw === "string" ? { id: raw } : null;
    if (!m || str(m.id) === "") return [];
    return [
      {
        id: str(m.id),
        provider: str(m.provider),
        vision: m.supports_vision === true,
        imageGeneration: m.supports_image_generation === true,
        audio: m.supports_audio === true,
        contextWindow: typeof m.context_window === "number" && m.context_window > 0 ? m.context_window : null,
        transport: str(m.transport),
        manual: m.source === "manual",
        efforts: Array.isArray(m.reasoning_efforts) ? m.reasoning_efforts.length : 0,
      },
    ];
  });
}

/** The probed models and the stored ones of the provider, each id once, probed first. */
export function unionModels(probed: readonly ModelRecord[], stored: readonly ModelRecord[], provider: string): ModelRecord[] {
  const out: ModelRecord[] = [];
  const seen = new Map<string, number>();
  for (const m of [...probed, ...stored.filter((s) => s.provider === provider)]) {
    const at = seen.get(m.id);
    if (at === undefined) {
      seen.set(m.id, out.length);
      out.push(m);
    } else if (m.provider === provider) {
      // The stored record carries the declarations.
      out[at] = { ...(out[at] as ModelRecord), ...m };
    }
  }
  return out;
}

/** Space-separated words; a model is kept when its id contains any of them, case-insensitive. */
export function filterModels<T extends { id: string }>(models: readonly T[], filter: string): T[] {
  const words = filter.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return [...models];
  return models.filter((m) => words.some((w) => m.id.toLowerCase().includes(w)));
}

/** Favourites first, then by recent use (newest first), then as listed. */
export function orderModels<T extends { id: string }>(models: readonly T[], favourites: readonly string[], recent: readonly string[]): T[] {
  const fav = new Set(favourites);
  const rank = (id: string) => {
    const r = recent.indexOf(id);
    return r < 0 ? Number.MAX_SAFE_INTEGER : r;
  };
  return models
    .map((m, i) => ({ m, i }))
    .sort((a, b) => Number(fav.has(b.m.id)) - Number(fav.has(a.m.id)) || rank(a.m.id) - rank(b.m.id) || a.i - b.i)
    .map(({ m }) => m);
}

/** "1.5M", "1M", "128K", "512", or "—" when unknown. */
export function contextWindowLabel(tokens: number | null): string {
  if (tokens === null || !Number.isFinite(tokens) || tokens <= 0) return "—";
  if (tokens >= 1_000_000) {
    const m = tokens / 1_000_000;
    return `${Number.isInteger(m) ? m : m.toFixed(1)}M`;
  }
  if (tokens >= 1000) return `${Math.round(tokens / 1000)}K`;
  return String(tokens);
}

export const MAX_CONTEXT_TOKENS = 10_000_000;

/** The context window typed in K tokens: the tokens when it is a number above 0 whose tokens (rounded) lie
 * in 1..10,000,000; else the reason it is refused. */
export function parseContextWindow(typed: string): { tokens: number } | { error: "notPositive" | "outOfRange" } {
  const t = typed.trim();
  const k = t === "" ? Number.NaN : Number(t);
  if (!Number.isFinite(k) || k <= 0) return { error: "notPositive" };
  const tokens = Math.round(k * 1000);
  if (tokens < 1 || tokens > MAX_CONTEXT_TOKENS) return { error: "outOfRange" };
  return { tokens };
}

/** The id of a new custom instance from its display name, or from the current second when the name gives
 * none that is free. */
export function customProviderId(displayName: string, taken: ReadonlySet<string>, nowSeconds: number): string {
  const slug = displayName
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 55)
    .replace(/-+$/g, "");
  const fromName = `custom-${slug}`;
  if (slug !== "" && fromName.length <= 64 && /^custom-[a-z0-9]+(-[a-z0-9]+)*$/.test(fromName) && !taken.has(fromName)) return fromName;
  const base = `custom-${nowSeconds}`;
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) if (!taken.has(`${base}-${n}`)) return `${base}-${n}`;
}

/** An empty port or a whole number 1..65535. */
export function validRedirectPort(typed: string): boolean {
  const t = typed.trim();
  if (t === "") return true;
  if (!/^\d+$/.test(t)) return false;
  const n = Number(t);
  return n >= 1 && n <= 65535;
}

export interface CustomForm {
  displayName: string;
  providerType: "custom" | "anthropic";
  baseUrl: string;
  apiKey: string;
  headers: Array<[string, string]>;
  oauth: OauthForm;
}

export type CustomFormError = "name" | "url" | "oauthTriple" | "port";

/** The arguments of create_custom_provider / update_custom_provider, or the first fault of the form. An
 * instance that had a sign-in and whose three OAuth fields are cleared loses it. */
export function customProviderArgs(
  form: CustomForm,
  id: string,
  hadOauth = false,
): { error: CustomFormError } | { args: { name: string; displayName: string; providerType: string; baseUrl: string; apiKey: string; headers: Array<[string, string]>; oauth: object | null } } {
  if (form.displayName.trim() === "") return { error: "name" };
  if (form.baseUrl.trim() === "") return { error: "url" };
  const o = form.oauth;
  const triple = [o.authorizeUrl, o.tokenUrl, o.clientId].map((v) => v.trim());
  // The three go together; scopes or a port alone configure nothing.
  if (triple.some((v) => v !== "") && triple.some((v) => v === "")) return { error: "oauthTriple" };
  if (!validRedirectPort(o.redirectPort)) return { error: "port" };
  const headers = form.headers.map(([k, v]) => [k.trim(), v] as [string, string]).filter(([k, v]) => k !== "" || v.trim() !== "");
  const oauth =
    triple.every((v) => v !== "")
      ? {
          authorizeUrl: triple[0],
          tokenUrl: triple[1],
          clientId: triple[2],
          scopes: o.scopes.trim(),
          usePkce: o.usePkce,
          ...(o.redirectPort.trim() ? { redirectPort: Number(o.redirectPort.trim()) } : {}),
        }
      : hadOauth
        ? // An empty settings object, unlike none, tells the native side to remove the instance's sign-in.
          { authorizeUrl: "", tokenUrl: "", clientId: "", scopes: "", usePkce: true }
        : null;
  return {
    args: {
      name: id,
      displayName: form.displayName.trim(),
      providerType: form.providerType,
      baseUrl: form.baseUrl.trim(),
      apiKey: form.apiKey.trim(),
      headers,
      oauth,
    },
  };
}

// Decision services.

export interface DecisionForm {
  baseUrl: string;
  model: string;
  enabled: boolean;
  apiKey: string;
  timeoutMs: string;
  maxRetries: string;
  fallback: boolean;
  hasKey: boolean;
}

// The services' own base addresses, as the program takes them when the file names none (it appends the protocol path).
export const DRAVIK_DEFAULT_URL = "https://api.dravik.ai";
export const SOVEL_DEFAULT_URL = "http://127.0.0.1:8000";

export function readDecisionConfig(answer: unknown, service: "dravik" | "sovel"): DecisionForm {
  const a = answer && typeof answer === "object" ? (answer as Fields) : {};
  const num = (v: unknown, d: number) => String(typeof v === "number" && Number.isFinite(v) ? v : d);
  return {
    baseUrl: str(a.base_url) || str(a.baseUrl) || (service === "dravik" ? DRAVIK_DEFAULT_URL : SOVEL_DEFAULT_URL),
    model: str(a.model) || (service === "dravik" ? "dravik-latest" : ""),
    enabled: a.enabled === true,
    apiKey: "",
    timeoutMs: num(a.timeout_ms ?? a.timeoutMs, 10000),
    maxRetries: num(a.max_retries ?? a.maxRetries, 2),
    fallback: (a.fallback_to_primary_model ?? a.fallbackToPrimaryModel) !== false,
    hasKey: a.has_api_key === true || a.hasApiKey === true || a.has_key === true,
  };
}

export type DecisionError = "keyRequired" | "timeout" | "retries";

function wholeIn(typed: string, lo: number, hi: number): number | null {
  if (!/^\d+$/.test(typed.trim())) return null;
  const n = Number(typed.trim());
  return n >= lo && n <= hi ? n : null;
}

export function decisionArgs(form: DecisionForm, service: "dravik" | "sovel"): { error: DecisionError } | { args: Record<string, unknown> } {
  const timeoutMs = wholeIn(form.timeoutMs, 100, 120000);
  if (timeoutMs === null) return { error: "timeout" };
  const maxRetries = wholeIn(form.maxRetries, 0, 10);
  if (maxRetries === null) return { error: "retries" };
  const key = form.apiKey.trim();
  if (service === "dravik" && key === "" && !form.hasKey) return { error: "keyRequired" };
  const args: Record<string, unknown> = {
    baseUrl: form.baseUrl.trim(),
    model: form.model.trim(),
    timeoutMs,
    maxRetries,
    fallbackToPrimaryModel: form.fallback,
  };
  if (key) args.apiKey = key;
  if (service === "sovel") args.enabled = form.enabled;
  return { args };
}

const OK_STATUSES = new Set(["ok", "ready", "available", "connected", "success"]);

export function decisionTestPassed(answer: Pick<DravikConnectionStatus | SovelConnectionStatus, "status"> | null): boolean {
  return answer !== null && OK_STATUSES.has(answer.status.trim().toLowerCase());
}
