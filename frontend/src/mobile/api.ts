// The phone server's HTTP routes as the page calls them: one address rule, the relay's device header on a
// non-private host, the token header, a time-out per route, and the reachability probe.
import { isPrivateHost, trimSlash } from "./hosts";

export const TIMEOUT = {
  default: 20_000,
  short: 10_000, // pairing, relay hint, sessions
  send: 15_000, // message, session switch, new chat
  refine: 1_200_000,
  probe: 3_000,
} as const;

export class AuthError extends Error {
  constructor() {
    super("unauthorized");
    this.name = "AuthError";
  }
}

// A request that ran out of time (and was aborted).
export class TimeoutError extends Error {
  constructor() {
    super("timeout");
    this.name = "TimeoutError";
  }
}

export interface Reply {
  status: number;
  ok: boolean;
  body: Record<string, unknown>;
}

export type ProbeResult = "ok" | "timeout" | "blocked";

export interface ApiEnv {
  page: URL;
  base: string | null; // an absolute origin, or none for the page's own
  token: string | null;
  device: string | undefined;
  fetch: typeof fetch;
}

export function routeUrl(base: string | null, path: string): string {
  const p = path.replace(/^\.?\//, "");
  return base ? trimSlash(base) + "/" + p : "/" + p;
}

export function apiHost(env: Pick<ApiEnv, "base" | "page">): string {
  if (env.base) {
    try {
      return new URL(env.base).hostname;
    } catch {
      return env.page.hostname;
    }
  }
  return env.page.hostname;
}

export function headersFor(env: Pick<ApiEnv, "base" | "page" | "device" | "token">, auth: boolean, json: boolean): Record<string, string> {
  const h: Record<string, string> = {};
  if (json) h["Content-Type"] = "application/json";
  if (env.device && !isPrivateHost(apiHost(env))) h["X-Tunnel-Device"] = env.device;
  if (auth && env.token) h["X-Mobile-Token"] = env.token;
  return h;
}

async function bodyOf(res: Response): Promise<Record<string, unknown>> {
  try {
    const text = await res.text();
    if (!text) return {};
    const v: unknown = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : { value: v };
  } catch {
    return {};
  }
}

export interface CallOptions {
  method?: "GET" | "POST";
  body?: unknown;
  timeout?: number | null; // null: none
  auth?: boolean;
  base?: string | null; // another base than the environment's
}

// One request. A 401 on an authenticated route throws AuthError; running out of time throws TimeoutError;
// a refused request throws what fetch threw.
export async function call(env: ApiEnv, path: string, o: CallOptions = {}): Promise<Reply> {
  const auth = o.auth ?? true;
  const base = o.base === undefined ? env.base : o.base;
  const local = { ...env, base };
  const ctrl = new AbortController();
  const limit = o.timeout === undefined ? TIMEOUT.default : o.timeout;
  let timedOut = false;
  const timer = limit === null ? null : setTimeout(() => {
    timedOut = true;
    ctrl.abort();
  }, limit);
  try {
    const res = await env.fetch(routeUrl(base, path), {
      method: o.method ?? "GET",
      headers: headersFor(local, auth, o.body !== undefined),
      body: o.body === undefined ? null : JSON.stringify(o.body),
      cache: "no-store",
      signal: ctrl.signal,
    });
    const body = await bodyOf(res);
    if (auth && res.status === 401) throw new AuthError();
    return { status: res.status, ok: res.ok, body };
  } catch (e) {
    if (timedOut) throw new TimeoutError();
    throw e;
  } finally {
    if (timer !== null) clearTimeout(timer);
  }
}

// GET /file?path=…: the bytes of a picture on the desktop's disk. A refusal or no answer in 20 s throws.
export async function fetchFile(env: ApiEnv, path: string): Promise<Blob> {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), TIMEOUT.default);
  try {
    const res = await env.fetch(routeUrl(env.base, "/file?path=" + encodeURIComponent(path)), {
      headers: headersFor(env, true, false),
      cache: "no-store",
      signal: ctrl.signal,
    });
    if (!res.ok) throw new Error("file " + res.status);
    return await res.blob();
  } finally {
    clearTimeout(timer);
  }
}

// GET /identity at `base` with the token, uncached, 3 s.
export async function probe(env: ApiEnv, base: string | null): Promise<ProbeResult> {
  try {
    const r = await call(env, "/identity", { base, timeout: TIMEOUT.probe });
    return r.ok ? "ok" : "timeout";
  } catch (e) {
    if (e instanceof TimeoutError || e instanceof AuthError) return "timeout";
    return "blocked";
  }
}

export type PairOutcome =
  | { kind: "ok"; token: string }
  | { kind: "wrong" }
  | { kind: "locked"; seconds: number }
  | { kind: "no-password" }
  | { kind: "network" };

// The phone server's 429 reads "尝试过多，请 <n> 秒后重试": the wait is the number before "秒".
const RETRY_SECONDS = /(\d+)\s*秒/;

// The wait in a 429's error text, else 60. The server truncates to whole seconds: its 0 is the lock-out's
// last second, waited as one.
export function lockSeconds(error: unknown): number {
  const m = typeof error === "string" ? RETRY_SECONDS.exec(error) : null;
  const n = m ? Number(m[1]) : NaN;
  return Number.isFinite(n) ? Math.max(n, 1) : 60;
}

export async function pair(env: ApiEnv, secret: { password: string } | { code: string }): Promise<PairOutcome> {
  let r: Reply;
  try {
    r = await call(env, "/pair", { method: "POST", body: secret, timeout: TIMEOUT.short, auth: false });
  } catch {
    return { kind: "network" };
  }
  if (r.status === 200) {
    const token = typeof r.body.token === "string" ? r.body.token.trim() : "";
    return token ? { kind: "ok", token } : { kind: "network" };
  }
  if (r.status === 401) return { kind: "wrong" };
  if (r.status === 429) return { kind: "locked", seconds: lockSeconds(r.body.error) };
  if (r.status === 503) return { kind: "no-password" };
  return { kind: "network" };
}

export interface RelayHint {
  url: string;
  device_id: string;
  lan_url?: string | undefined;
  tunnel_url?: string | undefined;
}

export function usableHint(body: Record<string, unknown>): RelayHint | null {
  const s = (k: string) => (typeof body[k] === "string" && (body[k] as string).trim() !== "" ? (body[k] as string).trim() : undefined);
  const url = s("url");
  const device = s("device_id");
  if (body.enabled !== true || !url || !device || !s("caller_token")) return null;
  return { url, device_id: device, lan_url: s("lan_url"), tunnel_url: s("tunnel_url") };
}
