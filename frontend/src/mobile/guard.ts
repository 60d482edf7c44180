// The loading guard (served as the plain script load-guard.js): when the page's entry script fails to load
// or the page has not mounted after 8 s, it reloads once or twice (relay) or moves the page to the route
// that answers, and otherwise shows a failure panel with a reload button. It never moves a page that
// loads: routing at start-up is the application's.
import { addressWithCode, deviceIdFor, isPrivateHost, readRelayCfg, safeGet, safeSet, trimSlash, TOKEN_KEY, type KeyValue } from "./hosts";
import { LANGUAGE_KEY, lookup } from "../lib/lookup";
import { PHONE_GUARD_TEXTS } from "../lib/texts/phone";

export const GUARD = {
  stallMs: 8_000,
  mountCheckMs: 1_000,
  probeMs: 3_000,
  maxReloads: 2,
  reloadSpacingMs: 60_000,
} as const;

export const RETRY_KEY = "velkor_lg_retry";
export const RETRY_AT_KEY = "velkor_lg_retry_at";
export const ENTRY_MARK = "/assets/mobile.html-";

export interface GuardEnv {
  win: Window & { __velkorMounted?: boolean };
  local: KeyValue | null;
  session: KeyValue | null;
  now(): number;
}

export function startGuard(env: GuardEnv): void {
  const { win } = env;
  const doc = win.document;
  const page = new URL(win.location.href);
  const onLan = isPrivateHost(page.hostname);
  let panel: HTMLElement | null = null;
  let stallTimer: number | null = null;
  let mountTimer: number | null = null;
  let resourceFired = false;

  // The guard runs before the page's modules, so it reads the user's language and its own table itself.
  const language = safeGet(env.local, LANGUAGE_KEY) === "en" ? "en" : "zh";
  const text = (key: string) => lookup(PHONE_GUARD_TEXTS, language, key, []);
  const cfg = () => readRelayCfg(env.local, env.now());
  const device = () => deviceIdFor(cfg(), page);

  const reachable = async (base: string): Promise<boolean> => {
    const ctrl = new AbortController();
    const t = win.setTimeout(() => ctrl.abort(), GUARD.probeMs);
    try {
      const r = await win.fetch(trimSlash(base) + "/health", { cache: "no-store", signal: ctrl.signal });
      return r.status >= 200 && r.status < 300;
    } catch {
      return false;
    } finally {
      win.clearTimeout(t);
    }
  };

  // A one-time pairing code from the page's own server, for the link to another route.
  const pairCode = async (): Promise<string | undefined> => {
    const token = safeGet(env.local, TOKEN_KEY);
    if (!token) return undefined;
    const headers: Record<string, string> = { "X-Mobile-Token": token };
    const d = device();
    if (d && !onLan) headers["X-Tunnel-Device"] = d;
    try {
      const r = await win.fetch(new URL("pair-code", page.origin + page.pathname.replace(/[^/]*$/, "")).href, { method: "POST", headers, cache: "no-store" });
      if (!r.ok) return undefined;
      const j: unknown = await r.json();
      const code = j && typeof j === "object" ? (j as Record<string, unknown>).code : undefined;
      return typeof code === "string" ? code : undefined;
    } catch {
      return undefined;
    }
  };

  const go = async (base: string) => win.location.replace(addressWithCode(base, env.now(), await pairCode(), device()));

  // An automatic reload, at most two a minute per tab (counted across reloads); false when none is left.
  const limitedReload = (): boolean => {
    const count = Number(safeGet(env.session, RETRY_KEY) ?? "0") || 0;
    const at = Number(safeGet(env.session, RETRY_AT_KEY) ?? "0") || 0;
    if (count >= GUARD.maxReloads && env.now() - at <= GUARD.reloadSpacingMs) return false;
    safeSet(env.session, RETRY_KEY, String(env.now() - at > GUARD.reloadSpacingMs ? 1 : count + 1));
    safeSet(env.session, RETRY_AT_KEY, String(env.now()));
    win.location.reload();
    return true;
  };

  // Whether it has taken over the navigation. `failure` is shown when a reachable LAN page has used up
  // its automatic reloads (an entry script that fails every time must not reload the page for ever).
  const autoRoute = (failure: string, byUser = false): boolean => {
    const c = cfg();
    if (onLan) {
      void reachable(c.lan_url ?? page.origin).then((ok) => {
        if (ok) {
          if (byUser) win.location.reload();
          else if (!limitedReload()) showPanel(failure);
        } else if (c.relay_url) void go(c.relay_url);
        else showPanel(text("mobile.guardNoRoute"));
      });
      return true;
    }
    if (!c.lan_url) return false;
    const lan = c.lan_url;
    void reachable(lan).then((ok) => {
      if (ok) void go(lan);
    });
    return false;
  };

  const reloadButton = () => {
    const c = cfg();
    if (onLan) {
      if (!autoRoute(text("mobile.guardSlow"), true)) win.location.reload();
    } else if (c.lan_url) {
      const lan = c.lan_url;
      void reachable(lan).then((ok) => (ok ? void go(lan) : win.location.reload()));
    } else {
      win.location.reload();
    }
  };

  function showPanel(message: string): void {
    if (panel || !doc.body) return;
    const p = doc.createElement("div");
    p.id = "velkor-load-guard";
    p.setAttribute("role", "alert");
    p.style.cssText =
      "position:fixed;inset:0;z-index:2147483647;background:#0f1115;color:#e6e8ee;display:flex;flex-direction:column;" +
      "align-items:center;justify-content:center;gap:16px;padding:24px;font:16px/1.5 system-ui,sans-serif;text-align:center";
    const msg = doc.createElement("div");
    msg.textContent = message;
    const btn = doc.createElement("button");
    btn.type = "button";
    btn.textContent = text("mobile.guardReload");
    btn.style.cssText = "background:#f0b429;color:#1a1d24;border:0;border-radius:8px;padding:10px 24px;font-size:16px";
    btn.addEventListener("click", reloadButton);
    p.append(msg, btn);
    const lan = cfg().lan_url;
    if (!onLan && lan) {
      const a = doc.createElement("a");
      a.textContent = text("mobile.guardDirect");
      a.href = addressWithCode(lan, env.now(), undefined, device());
      a.style.cssText = "color:#e6e8ee";
      a.addEventListener("click", (e) => {
        e.preventDefault();
        void go(lan);
      });
      p.append(a);
    }
    doc.body.append(p);
    panel = p;
  }

  const watchMount = () => {
    if (mountTimer !== null) return;
    mountTimer = win.setInterval(() => {
      if (!win.__velkorMounted) return;
      panel?.remove();
      panel = null;
      if (mountTimer !== null) win.clearInterval(mountTimer);
      mountTimer = null;
      safeSet(env.session, RETRY_KEY, null);
      safeSet(env.session, RETRY_AT_KEY, null);
    }, GUARD.mountCheckMs);
  };

  win.addEventListener(
    "error",
    (e) => {
      const el = e.target as (HTMLScriptElement & HTMLLinkElement) | null;
      if (!el || el === (win as unknown)) return;
      const src = (el.src || el.href || "") as string;
      if (resourceFired || !src.includes(ENTRY_MARK)) return;
      resourceFired = true;
      if (!autoRoute(text("mobile.guardResourceFailed"))) showPanel(text("mobile.guardResourceFailed"));
      watchMount();
    },
    true,
  );

  stallTimer = win.setTimeout(() => {
    stallTimer = null;
    if (win.__velkorMounted || panel) return;
    const count = Number(safeGet(env.session, RETRY_KEY) ?? "0") || 0;
    const at = Number(safeGet(env.session, RETRY_AT_KEY) ?? "0") || 0;
    if (!onLan && count < GUARD.maxReloads && env.now() - at > GUARD.reloadSpacingMs) {
      safeSet(env.session, RETRY_KEY, String(count + 1));
      safeSet(env.session, RETRY_AT_KEY, String(env.now()));
      win.location.reload();
      return;
    }
    if (!autoRoute(text("mobile.guardSlow"))) showPanel(text("mobile.guardSlow"));
    watchMount();
  }, GUARD.stallMs);
  void stallTimer;
}
