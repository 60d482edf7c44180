// What the phone page and its loading guard know about where they run: whether a host is on the local
// network, the relay cache in local storage, the device id the relay routes by, and the address a page is
// sent to when it changes route. Plain functions over explicit inputs, so the guard (a plain script built
// from guard.ts) and the page share them.

export const RELAY_CFG_KEY = "velkor_relay_cfg";
export const TOKEN_KEY = "velkor_mobile_token";
export const RELAY_CFG_MAX_AGE_MS = 86_400_000;

// localhost, loopback (IPv4 and IPv6) and the private, link-local and carrier-grade shared ranges.
export function isPrivateHost(hostname: string): boolean {
  const h = hostname.trim().toLowerCase();
  if (h === "localhost" || h === "127.0.0.1" || h === "::1" || h === "[::1]") return true;
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(h);
  if (!m) return false;
  const [a, b] = [Number(m[1]), Number(m[2])];
  if ([a, b, Number(m[3]), Number(m[4])].some((o) => o > 255)) return false;
  if (a === 10) return true;
  if (a === 192 && b === 168) return true;
  if (a === 172 && b >= 16 && b <= 31) return true;
  if (a === 169 && b === 254) return true;
  return a === 100 && b >= 64 && b <= 127;
}

export interface RelayCfg {
  lan_url?: string | undefined;
  relay_url?: string | undefined;
  device_id?: string | undefined;
  ts?: number | undefined;
}

// Storage that cannot be read or written counts as empty.
export interface KeyValue {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function safeGet(store: KeyValue | null | undefined, key: string): string | null {
  try {
    return store ? store.getItem(key) : null;
  } catch {
    return null;
  }
}

export function safeSet(store: KeyValue | null | undefined, key: string, value: string | null): void {
  try {
    if (!store) return;
    if (value === null) store.removeItem(key);
    else store.setItem(key, value);
  } catch {
    // storage refused: the value lives for this page only
  }
}

const text = (v: unknown): string | undefined => (typeof v === "string" && v.trim() !== "" ? v.trim() : undefined);

// The cached relay configuration; an entry older than a day (or without its time) is removed.
export function readRelayCfg(store: KeyValue | null | undefined, now: number): RelayCfg {
  const raw = safeGet(store, RELAY_CFG_KEY);
  if (!raw) return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return {};
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return {};
  const p = parsed as Record<string, unknown>;
  const ts = typeof p.ts === "number" && Number.isFinite(p.ts) ? p.ts : undefined;
  if (ts === undefined || now - ts > RELAY_CFG_MAX_AGE_MS) {
    safeSet(store, RELAY_CFG_KEY, null);
    return {};
  }
  const out: RelayCfg = { ts };
  const lan = text(p.lan_url);
  const relay = text(p.relay_url);
  const device = text(p.device_id);
  if (lan) out.lan_url = lan;
  if (relay) out.relay_url = relay;
  if (device) out.device_id = device;
  return out;
}

// Merges the given fields into the cache and stamps it now.
export function writeRelayCfg(store: KeyValue | null | undefined, fields: Omit<RelayCfg, "ts">, now: number): RelayCfg {
  const merged: RelayCfg = { ...readRelayCfg(store, now) };
  for (const key of ["lan_url", "relay_url", "device_id"] as const) {
    const v = text(fields[key]);
    if (v) merged[key] = v;
  }
  merged.ts = now;
  safeSet(store, RELAY_CFG_KEY, JSON.stringify(merged));
  return merged;
}

// The cached device id, else the page's ?device= / ?device_id=, else the segment after a leading /d/.
export function deviceIdFor(cfg: RelayCfg, pageUrl: URL): string | undefined {
  if (cfg.device_id) return cfg.device_id;
  const q = text(pageUrl.searchParams.get("device")) ?? text(pageUrl.searchParams.get("device_id"));
  if (q) return q;
  const m = /^\/d\/([^/]+)/.exec(pageUrl.pathname);
  if (!m) return undefined;
  try {
    return text(decodeURIComponent(m[1] ?? ""));
  } catch {
    return undefined;
  }
}

export function trimSlash(base: string): string {
  return base.replace(/\/+$/, "");
}

// The address a page is sent to on another route. A navigation carries no header, so the relay needs the
// device in the query; the pairing goes as a one-time code the page there exchanges for the token, never
// as the token itself.
export function addressWithCode(base: string, now: number, code?: string, device?: string): string {
  const q = new URLSearchParams();
  q.set("t", String(now));
  if (code) q.set("code", code);
  if (device) q.set("device", device);
  return trimSlash(base) + "/?" + q.toString();
}
