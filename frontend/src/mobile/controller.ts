// The phone page's controller: pairing, the route between the local network (lan) and the relay (wan),
// the socket, history loading, and every network action of the screens. It owns the conversation state
// (state.ts) and tells the view of every change.
import { call, fetchFile, pair, probe, usableHint, AuthError, TimeoutError, TIMEOUT, type ApiEnv, type ProbeResult, type Reply } from "./api";
import { addressWithCode, deviceIdFor, isPrivateHost, readRelayCfg, safeGet, safeSet, TOKEN_KEY, writeRelayCfg, type KeyValue, type RelayCfg } from "./hosts";
import { SocketClient, socketUrl, browserTimers, type SocketStatus, type Timers } from "./socket";
import * as st from "./state";
import { FileImages } from "./fileImages";
import { refineFailure, REFINE_MAX_RETRIES, REFINE_RETRY_MS } from "../conversation/refine";
import { storedLanguage, translate, type Language } from "../lib/i18n";
import { readShelf } from "../lib/shelf";

export type Phase = "loading" | "guide" | "paired";
export type RouteMode = "none" | "lan" | "wan";

export const ROUTE = {
  recentSwitch: 20_000,
  lanWatchPeriod: 2_000,
  lanOfflineLimit: 10_000,
  wanProbePeriod: 8_000,
  wanProbeSuccesses: 2,
  runningPoll: 5_000,
  sessionsRefresh: 30_000,
  slowBoot: 12_000,
  toast: 4_000,
  lanJumpCheck: 6_000,
  timeoutResync: 8_000,
  // After a run: a listing whose stage has not settled is read again this much later, this many times.
  afterRunRetry: 1_000,
  afterRunReads: 10,
} as const;

export function relayOrigin(entry: string | undefined): string | null {
  if (!entry) return null;
  try {
    return new URL(entry).origin;
  } catch {
    return null;
  }
}

// Whether the listing read after a run must be read again: the phone hears a run end while the desktop is
// still finishing the turn (saving it), and the listing then still reads "finalizing" (or "running").
export function listingUnsettledAfterRun(listing: Record<string, unknown> | null): boolean {
  const stage = listing?.stage;
  return stage === "finalizing" || stage === "running";
}

// Why the desktop refused an answer, in the words it gave the phone ("已被回答：…" when the desktop's own
// window answered first); the route and the status when it gave none.
export function refusalText(r: Reply, route: string): string {
  const error = r.body.error;
  return typeof error === "string" && error.trim() !== "" ? error : route + " failed: " + r.status;
}

// The id of the conversation the desktop's listing marks active; empty when it names none, or only a
// project folder's draft, which is not stored yet.
function activeConversation(listing: Record<string, unknown> | null): string {
  return readShelf(listing)?.items.find((i) => i.is_active && !i.draft)?.id ?? "";
}

export function historyRetryDelay(n: number): number {
  return Math.min(3_000 * 2 ** n, 30_000);
}

export type LanDialog = { state: "closed" } | { state: "resolving" } | { state: "ready"; url: string } | { state: "error" };

export interface View {
  phase: Phase;
  invalid: boolean;
  route: RouteMode;
  base: string | null;
  socket: SocketStatus;
  historyError: string | null;
  historyLoaded: boolean;
  sessions: Record<string, unknown> | null;
  toast: string | null;
  lanDialog: LanDialog;
  workflowBusy: boolean;
  slowBoot: boolean;
  pairLockUntil: number | null;
  pairMessage: string | null;
  conv: st.PhoneState;
  customAgent: string | null;
  modelConfig: Record<string, unknown> | null;
  relay: RelayCfg;
}

export interface Env {
  page: URL;
  local: KeyValue | null;
  fetch: typeof fetch;
  timers: Timers;
  navigate(url: string): void; // location.replace
  replaceAddress(url: string): void; // history.replaceState
  reload(): void;
  visible(): boolean;
  notify?: ((kind: "ask" | "done", text?: string) => void) | undefined;
  createSocket?: ((url: string, protocols: string[]) => WebSocket) | undefined;
  language?: Language | undefined;
}

// The codes of a refused session switch and the text each shows.
const SWITCH_REFUSALS: ReadonlyMap<string, string> = new Map([
  ["busy", "mobile.switchBusy"],
  ["append_pending", "mobile.switchAppendPending"],
  ["mode_mismatch", "mobile.switchModeMismatch"],
  ["not_found", "mobile.switchNotFound"],
]);

export function browserEnv(): Env {
  return {
    page: new URL(window.location.href),
    local: (() => {
      try {
        return window.localStorage;
      } catch {
        return null;
      }
    })(),
    fetch: window.fetch.bind(window),
    timers: browserTimers,
    language: storedLanguage() ?? "zh",
    navigate: (u) => window.location.replace(u),
    replaceAddress: (u) => window.history.replaceState(window.history.state, "", u),
    reload: () => window.location.reload(),
    visible: () => document.visibilityState === "visible",
    notify: (kind, text) => {
      if (typeof Notification === "undefined") return;
      if (kind === "ask") {
        if (Notification.permission === "default") void Notification.requestPermission().catch(() => undefined);
        return;
      }
      if (Notification.permission !== "granted") return;
      try {
        new Notification(translate(storedLanguage() ?? "zh", "mobile.execDoneTitle"), { body: text ?? "", tag: "velkor-exec-done" });
      } catch {
        // some browsers allow notifications only from a service worker
      }
    },
  };
}

export class MobileController {
  private view: View;
  private readonly listeners = new Set<() => void>();
  private socket: SocketClient | null = null;
  private lastSwitch = -Infinity;
  private offlineSince: number | null = null;
  private historyRetries = 0;
  private historyRetry: number | null = null;
  private timers: number[] = [];
  private routeTimer: number | null = null;
  private runningPoll: number | null = null;
  private toastTimer: number | null = null;
  private wanOk = 0;
  private lanHintFetched = false;
  private refineInFlight = false;
  private switchInFlight = false;
  // The desktop shows another conversation (switched to, or a new one begun): the next history read replaces
  // the list, whose last turn, built here from live events, is the other conversation's.
  private otherConversation = false;
  private readonly t: Timers;
  // The pictures named by path in the messages, fetched from the desktop once per path.
  readonly images: FileImages;

  constructor(private readonly env: Env) {
    this.t = env.timers;
    this.images = new FileImages((path) => fetchFile(this.api(), path));
    this.view = {
      phase: "loading",
      invalid: false,
      route: "none",
      base: null,
      socket: "connecting",
      historyError: null,
      historyLoaded: false,
      sessions: null,
      toast: null,
      lanDialog: { state: "closed" },
      workflowBusy: false,
      slowBoot: false,
      pairLockUntil: null,
      pairMessage: null,
      conv: st.initialPhoneState(),
      customAgent: null,
      modelConfig: null,
      relay: readRelayCfg(env.local, this.t.now()),
    };
  }

  // ---- the view's store ------------------------------------------------------------------------------
  get = (): View => this.view;
  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
  private patch(p: Partial<View>): void {
    this.view = { ...this.view, ...p };
    for (const l of this.listeners) l();
  }
  private conv(f: (s: st.PhoneState) => st.PhoneState): void {
    const next = f(this.view.conv);
    if (next !== this.view.conv) this.patch({ conv: next });
  }
  private tr(key: string, ...args: Array<string | number>): string {
    return translate(this.env.language ?? "zh", key, ...args);
  }

  toast(text: string): void {
    if (this.toastTimer !== null) this.t.clearTimeout(this.toastTimer);
    this.patch({ toast: text });
    this.toastTimer = this.t.setTimeout(() => this.patch({ toast: null }), ROUTE.toast);
  }

  private token(): string | null {
    const t = safeGet(this.env.local, TOKEN_KEY);
    return t && t.trim() !== "" ? t.trim() : null;
  }

  private device(): string | undefined {
    return deviceIdFor(this.view.relay, this.env.page);
  }

  private api(base: string | null = this.view.base): ApiEnv {
    return { page: this.env.page, base, token: this.token(), device: this.device(), fetch: this.env.fetch };
  }

  private req(path: string, o: Parameters<typeof call>[2] = {}): Promise<Reply> {
    return call(this.api(), path, o);
  }

  private pageIsPrivate(): boolean {
    return isPrivateHost(this.env.page.hostname);
  }

  private recentlySwitched(): boolean {
    return this.t.now() - this.lastSwitch < ROUTE.recentSwitch;
  }

  // ---- start and pairing -----------------------------------------------------------------------------
  async start(): Promise<void> {
    const url = this.env.page;
    const fromUrl = url.searchParams.get("token");
    const code = url.searchParams.get("code");
    if (fromUrl !== null || code !== null) {
      const clean = new URL(url.href);
      clean.searchParams.delete("token");
      clean.searchParams.delete("code");
      this.env.replaceAddress(clean.pathname + clean.search + clean.hash);
    }
    if (fromUrl && fromUrl.trim() !== "") safeSet(this.env.local, TOKEN_KEY, fromUrl.trim());
    else if (code && code.trim() !== "") {
      const r = await pair(this.api(), { code: code.trim() });
      if (r.kind === "ok") safeSet(this.env.local, TOKEN_KEY, r.token);
    }
    this.timers.push(this.t.setTimeout(() => this.patch({ slowBoot: true }), ROUTE.slowBoot));
    if (this.token()) this.paired();
    else this.patch({ phase: "guide" });
  }

  dispose(): void {
    this.socket?.dispose();
    this.socket = null;
    for (const id of this.timers) this.t.clearTimeout(id);
    if (this.routeTimer !== null) this.t.clearInterval(this.routeTimer);
    if (this.runningPoll !== null) this.t.clearInterval(this.runningPoll);
    if (this.historyRetry !== null) this.t.clearTimeout(this.historyRetry);
  }

  async submitPassword(password: string): Promise<void> {
    const p = password.trim();
    if (!p || this.pairLocked()) return;
    const r = await pair(this.api(), { password: p });
    switch (r.kind) {
      case "ok":
        safeSet(this.env.local, TOKEN_KEY, r.token);
        this.patch({ invalid: false, pairMessage: null });
        this.paired();
        return;
      case "wrong":
        this.patch({ pairMessage: this.tr("mobile.pairWrongPassword") });
        return;
      case "locked":
        this.patch({ pairLockUntil: this.t.now() + r.seconds * 1000, pairMessage: this.tr("mobile.pairTooManyAttempts", r.seconds) });
        return;
      case "no-password":
        this.patch({ pairMessage: this.tr("mobile.pairNoPassword") });
        return;
      default:
        this.patch({ pairMessage: this.tr("mobile.pairNetworkError") });
    }
  }

  pairLocked(): boolean {
    return this.view.pairLockUntil !== null && this.view.pairLockUntil > this.t.now();
  }

  // Whole seconds the pairing stays locked (0 when not).
  pairSecondsLeft(): number {
    return this.view.pairLockUntil === null ? 0 : Math.max(0, Math.ceil((this.view.pairLockUntil - this.t.now()) / 1000));
  }

  private paired(): void {
    this.patch({ phase: "paired" });
    void this.fetchHint();
    this.setRoute(this.pageIsPrivate() ? "lan" : "wan", null, false);
    this.timers.push(
      this.t.setInterval(() => {
        if (this.env.visible()) void this.refreshSessions();
      }, ROUTE.sessionsRefresh),
    );
  }

  // Forget the pairing and show the password screen.
  unpair(invalid: boolean): void {
    safeSet(this.env.local, TOKEN_KEY, null);
    this.socket?.dispose();
    this.socket = null;
    if (this.routeTimer !== null) this.t.clearInterval(this.routeTimer);
    this.routeTimer = null;
    this.patch({ phase: "guide", invalid, route: "none" });
  }

  // ---- routes ---------------------------------------------------------------------------------------
  private async fetchHint(base: string | null = this.view.base): Promise<string | undefined> {
    try {
      const r = await call(this.api(base), "/relay-hint", { timeout: TIMEOUT.short });
      const hint = r.ok ? usableHint(r.body) : null;
      if (!hint) return undefined;
      const relay = writeRelayCfg(this.env.local, { lan_url: hint.lan_url, relay_url: hint.tunnel_url, device_id: hint.device_id }, this.t.now());
      this.patch({ relay });
      return relay.lan_url;
    } catch {
      return undefined;
    }
  }

  private setRoute(mode: "lan" | "wan", base: string | null, isSwitch: boolean): void {
    if (isSwitch) this.lastSwitch = this.t.now();
    this.wanOk = 0;
    this.patch({ route: mode, base });
    if (this.routeTimer !== null) this.t.clearInterval(this.routeTimer);
    if (mode === "lan") {
      this.routeTimer = this.t.setInterval(() => void this.lanWatch(), ROUTE.lanWatchPeriod);
      if (this.pageIsPrivate() && !this.view.relay.relay_url && !this.lanHintFetched) {
        this.lanHintFetched = true;
        void this.fetchHint();
      }
    } else {
      void this.wanProbe();
      this.routeTimer = this.t.setInterval(() => void this.wanProbe(), ROUTE.wanProbePeriod);
    }
    this.restartSocket();
    void this.loadHistory(false);
    void this.fetchIdentity();
  }

  private restartSocket(): void {
    this.socket?.dispose();
    const token = this.token();
    if (!token) return;
    this.offlineSince = null;
    const client = new SocketClient({
      url: socketUrl(this.env.page, this.view.base, this.device()),
      token,
      timers: this.t,
      create: this.env.createSocket,
      onStatus: (s) => {
        if (this.socket !== client) return;
        if (s === "offline") this.offlineSince ??= this.t.now();
        else if (s === "online") this.offlineSince = null;
        this.patch({ socket: s });
      },
      onConnected: () => void this.ready(),
      onEvent: (e) => this.event(e),
    });
    this.socket = client;
    client.start();
  }

  private async ready(): Promise<void> {
    void this.refreshSessions();
    await this.applyAgentStatus();
    await this.loadHistory(false);
  }

  private async lanWatch(): Promise<void> {
    if (this.view.socket === "online" || this.offlineSince === null) return;
    if (this.t.now() - this.offlineSince < ROUTE.lanOfflineLimit) return;
    const target = this.view.base ?? this.view.relay.lan_url ?? (this.pageIsPrivate() ? null : undefined);
    if (target === undefined) return;
    const r = await probe(this.api(), target);
    if (r === "ok" || this.recentlySwitched() || this.view.route !== "lan") return;
    if (this.toWan()) this.toast(this.tr("mobile.lanDisconnectedSwitchWan"));
  }

  // lan → wan: on a private page only with a cached relay entry. The relay routes the phone's requests by
  // their device header, so its origin is the base (its per-device path serves the page's files only).
  private toWan(): boolean {
    if (this.pageIsPrivate()) {
      const relay = relayOrigin(this.view.relay.relay_url);
      if (!relay) return false;
      this.setRoute("wan", relay, true);
    } else {
      this.setRoute("wan", null, true);
    }
    return true;
  }

  private async resolveLan(): Promise<string | undefined> {
    return (await this.fetchHint()) ?? readRelayCfg(this.env.local, this.t.now()).lan_url ?? this.view.relay.lan_url;
  }

  private async wanProbe(): Promise<void> {
    if (this.view.route !== "wan") return;
    const lan = await this.resolveLan();
    if (!lan) return;
    const r: ProbeResult = await probe(this.api(), lan);
    if (this.view.route !== "wan") return;
    if (r !== "ok") {
      this.wanOk = 0;
      return;
    }
    this.wanOk += 1;
    if (this.wanOk >= ROUTE.wanProbeSuccesses && !this.recentlySwitched() && this.view.historyLoaded) {
      this.setRoute("lan", lan, true);
      this.toast(this.tr("mobile.switchedBackLan"));
    }
  }

  // After a send on lan failed (not a time-out).
  private async checkLanAfterFailure(): Promise<boolean> {
    if (this.view.route !== "lan") return false;
    const target = this.view.base ?? this.view.relay.lan_url ?? null;
    const r = await probe(this.api(), target);
    if (r === "ok") return false;
    if (this.toWan()) {
      this.toast(this.tr("mobile.lanDisconnectedSwitchWanRetry"));
      return true;
    }
    return false;
  }

  // The boot card's and the network dialog's manual switch to the local network.
  async openLanDialog(): Promise<void> {
    this.patch({ lanDialog: { state: "resolving" } });
    const lan = await this.resolveLan();
    this.patch({ lanDialog: lan ? { state: "ready", url: lan } : { state: "error" } });
  }
  closeLanDialog(): void {
    this.patch({ lanDialog: { state: "closed" } });
  }

  // Navigates the whole page to the LAN address with a one-time pairing code (never the token).
  async jumpToLan(url: string): Promise<void> {
    let code: string | undefined;
    try {
      const r = await this.req("/pair-code", { method: "POST", timeout: TIMEOUT.short });
      if (r.ok && typeof r.body.code === "string") code = r.body.code;
    } catch {
      code = undefined;
    }
    this.env.navigate(addressWithCode(url, this.t.now(), code, this.device()));
    this.timers.push(this.t.setTimeout(() => this.toast(this.tr("mobile.lanSwitchJumpFailed")), ROUTE.lanJumpCheck));
  }

  // The boot card's "switch to the local network".
  async bootToLan(): Promise<void> {
    const lan = await this.resolveLan();
    if (!lan) {
      this.toast(this.tr("mobile.lanSwitchNoUrl"));
      return;
    }
    if ((await probe(this.api(), lan)) === "timeout") {
      this.toast(this.tr("mobile.lanSwitchFailed"));
      return;
    }
    this.setRoute("lan", lan, true);
    await this.jumpToLan(lan);
  }

  // ---- socket events and keeping in step --------------------------------------------------------------
  private event(frame: unknown): void {
    const ev = st.phoneEvent(frame);
    if (ev?.type === "execution_started") this.env.notify?.("ask");
    if (ev?.type === "execution_completed" && !this.env.visible()) {
      const out = ev.output.result_message;
      const text = typeof out === "string" && out.trim() !== "" ? out.trim() : this.tr("mobile.execDone");
      this.env.notify?.("done", text.slice(0, 120));
    }
    const [next, fx] = st.applyPhoneEvent(this.view.conv, frame, this.t.now());
    if (next !== this.view.conv) this.patch({ conv: next });
    for (const e of fx) {
      if (e.kind === "start-refine") void this.refine(true);
      if (e.kind === "model-changed") this.toast(this.tr("mobile.modelSwitched"));
    }
    if (ev?.type === "session_changed") {
      // A run that begins a conversation says so without an id: its messages are the ones this page sent.
      if (ev.session_id !== "") this.otherConversation = true;
      void this.loadHistory(false);
      void this.refreshSessions();
      this.toast(this.tr("mobile.desktopSwitchedSession"));
    }
    if (ev?.type === "shelf_updated") void this.refreshSessions();
    this.watchRunning();
  }

  private watchRunning(): void {
    const running = this.view.conv.activity.running;
    if (running && this.runningPoll === null) {
      this.runningPoll = this.t.setInterval(() => void this.pollRunning(), ROUTE.runningPoll);
    } else if (!running && this.runningPoll !== null) {
      this.t.clearInterval(this.runningPoll);
      this.runningPoll = null;
      // The listing's stage locks the drawer's choices: read it again now the run is over, not at the
      // next refresh half a minute later.
      void this.refreshAfterRun(ROUTE.afterRunReads);
    }
  }

  private async refreshAfterRun(reads: number): Promise<void> {
    await this.refreshSessions();
    if (reads <= 1 || this.view.conv.activity.running || !listingUnsettledAfterRun(this.view.sessions)) return;
    this.timers.push(this.t.setTimeout(() => void this.refreshAfterRun(reads - 1), ROUTE.afterRunRetry));
  }

  private async pollRunning(): Promise<void> {
    try {
      const r = await this.req("/agent-status");
      if (r.ok && r.body.running !== true && this.view.conv.activity.running) {
        this.conv((s) => st.syncRunning(s, false, this.t.now()));
        this.watchRunning();
        void this.loadHistory(false);
      }
    } catch {
      // the next poll tries again
    }
  }

  private async applyAgentStatus(): Promise<void> {
    try {
      const r = await this.req("/agent-status");
      if (!r.ok) return;
      this.conv((s) => st.syncRefining(st.syncRunning(s, r.body.running === true, this.t.now()), r.body.refine_active === true));
      this.watchRunning();
    } catch (e) {
      console.warn("[mobile] agent-status", e);
    }
  }

  // Visible again, focused, or shown from the back-forward cache.
  foreground(): void {
    if (this.view.phase !== "paired") return;
    this.socket?.poke();
    if (this.view.socket === "online") {
      void this.loadHistory(false);
      void this.applyAgentStatus();
    }
    void this.refreshSessions();
  }

  async refreshSessions(): Promise<void> {
    if (this.view.phase !== "paired") return;
    try {
      const r = await this.req("/sessions", { timeout: TIMEOUT.short });
      if (r.ok) this.patch({ sessions: r.body });
    } catch {
      // no listing this time
    }
  }

  private async fetchIdentity(): Promise<void> {
    try {
      const r = await this.req("/identity");
      if (r.ok) this.conv((s) => ({ ...s, identity: r.body }));
    } catch {
      // the default name stays
    }
    try {
      const r = await this.req("/custom-agents");
      const active = r.body.active as Record<string, unknown> | null | undefined;
      if (r.ok) this.patch({ customAgent: active && typeof active.name === "string" ? active.name : null });
    } catch {
      // no custom agent shown
    }
    void this.refreshModels();
  }

  async refreshModels(mode?: string): Promise<void> {
    const m = mode ?? this.view.conv.activity.mode;
    try {
      const r = await this.req("/model-config" + (m ? "?mode=" + encodeURIComponent(m) : ""));
      if (r.ok) this.patch({ modelConfig: r.body });
    } catch {
      // keeps the last configuration
    }
  }

  // GET /history and merge. `manual` loads keep undelivered messages.
  async loadHistory(manual: boolean): Promise<boolean> {
    try {
      const r = await this.req("/history");
      if (!r.ok) throw new Error("history " + r.status);
      const list = Array.isArray(r.body.value) ? r.body.value : Array.isArray(r.body.messages) ? r.body.messages : [];
      const server = st.convertHistory(list);
      const replace = this.otherConversation;
      this.otherConversation = false;
      this.conv((s) => st.mergeHistory(replace ? { ...s, messages: [] } : s, server, manual, this.t.now()));
      if (this.historyRetry !== null) this.t.clearTimeout(this.historyRetry);
      this.historyRetry = null;
      this.historyRetries = 0;
      this.patch({ historyError: null, historyLoaded: true });
      return true;
    } catch (e) {
      if (e instanceof AuthError) {
        this.unpair(true);
        return false;
      }
      this.patch({ historyError: this.tr("mobile.historyLoadFailed") });
      if (this.historyRetry === null) {
        const delay = historyRetryDelay(this.historyRetries);
        this.historyRetries += 1;
        this.historyRetry = this.t.setTimeout(() => {
          this.historyRetry = null;
          void this.loadHistory(true);
        }, delay);
      }
      return false;
    }
  }

  async pullHistory(): Promise<void> {
    this.toast(this.tr((await this.loadHistory(true)) ? "mobile.historyReloaded" : "mobile.historyReloadFailed"));
  }

  // ---- sending -------------------------------------------------------------------------------------
  async send(text: string, images: string[] = []): Promise<void> {
    const message = text.trim();
    if (!message) return;
    const mode = this.view.conv.activity.mode;
    const body: Record<string, unknown> = { message, send_id: st.localId(this.t.now()), mode };
    if (this.view.conv.activity.running) {
      try {
        const r = await this.req("/message", { method: "POST", body, timeout: TIMEOUT.send });
        if (r.ok && r.body.status === "append") {
          this.conv((s) => ({ ...s, activity: { ...s.activity, paused: false, pausedAt: null } }));
          this.toast(r.body.images_dropped === true ? this.tr("mobile.acceptedImagesNotSent") : this.tr("mobile.messageSent"));
        } else if (r.ok) this.toast(this.tr("mobile.messageSent"));
        else if (r.body.error === "finalizing") this.toast(this.tr("mobile.finalizingPleaseResend"));
        else this.toast(typeof r.body.error === "string" && r.body.error ? r.body.error : this.tr("mobile.messageSendFailed"));
      } catch (e) {
        if (e instanceof TimeoutError) this.toast(this.tr("mobile.sentAwaitConfirm"));
        else this.toast(this.tr("mobile.sendFailedCheckNetwork"));
      }
      return;
    }
    const wasEmpty = this.view.conv.messages.length === 0;
    let id = "";
    this.conv((s) => {
      const [next, mid] = st.addOptimistic(s, message, images, this.t.now());
      id = mid;
      return next;
    });
    body.send_id = id;
    if (images.length) body.images = images;
    if (wasEmpty) body.new_session = true;
    try {
      const r = await this.req("/message", { method: "POST", body, timeout: TIMEOUT.send });
      if (r.ok && r.body.status === "append") {
        this.conv((s) => st.removeMessage(s, id));
        this.toast(this.tr("mobile.messageSent"));
      } else if (!r.ok) {
        const reason =
          r.status === 409 && r.body.error !== "finalizing"
            ? this.tr("mobile.taskRunningPleaseRetry")
            : r.body.error === "finalizing"
              ? this.tr("mobile.finalizingPleaseResend")
              : typeof r.body.error === "string" && r.body.error
                ? r.body.error
                : this.tr("mobile.sendFailedStatus", r.status);
        this.conv((s) => st.failSend(s, id, reason, this.t.now()));
      }
    } catch (e) {
      if (e instanceof TimeoutError) {
        this.timers.push(this.t.setTimeout(() => void this.loadHistory(false), ROUTE.timeoutResync));
        return;
      }
      await this.checkLanAfterFailure();
      this.conv((s) => st.failSend(s, id, this.tr("mobile.sendFailedCheckNetwork"), this.t.now()));
    }
  }

  // ---- refine -----------------------------------------------------------------------------------------
  async refine(forced = false): Promise<void> {
    if (this.refineInFlight) return;
    this.refineInFlight = true;
    this.conv((s) => ({ ...s, pendingRefine: null, refining: true }));
    try {
      for (let attempt = 0; ; attempt++) {
        let error: string;
        try {
          const r = await this.req("/refine", { method: "POST", timeout: TIMEOUT.refine });
          if (r.ok) return;
          error = typeof r.body.error === "string" ? r.body.error : "refine failed: " + r.status;
        } catch (e) {
          if (e instanceof TimeoutError && (await this.followRefine())) return;
          error = e instanceof Error ? e.message : String(e);
        }
        const verdict = refineFailure(error, attempt);
        if (verdict === "ignore") return;
        if (verdict === "retry" && attempt < REFINE_MAX_RETRIES) {
          await new Promise<void>((res) => this.t.setTimeout(res, REFINE_RETRY_MS));
          continue;
        }
        this.conv((s) => st.syncRefining(s, false));
        this.toast(error || this.tr("mobile.refineFailed"));
        return;
      }
    } finally {
      this.refineInFlight = false;
      void forced;
    }
  }

  // Whether the desktop runs a refine; nothing when it cannot be asked.
  private async refineActive(): Promise<boolean | undefined> {
    try {
      const r = await this.req("/agent-status");
      return r.ok ? r.body.refine_active === true : undefined;
    } catch {
      return undefined;
    }
  }

  // The refine's request ran out of time, but the desktop may still run the refine: it allows a local model
  // its configured time-out plus a minute, which can outlast the request. While the desktop says it runs,
  // the refine stays shown and ends with its own events; a refine whose end never arrived is given up once
  // the desktop runs none. False when the desktop runs no refine to follow.
  private async followRefine(): Promise<boolean> {
    if ((await this.refineActive()) !== true) return false;
    while (this.view.conv.refining) {
      await new Promise<void>((res) => this.timers.push(this.t.setTimeout(res, ROUTE.runningPoll)));
      if (!this.view.conv.refining) break;
      if ((await this.refineActive()) === false) this.conv((s) => st.syncRefining(s, false));
    }
    return true;
  }

  skipRefine(): void {
    this.conv((s) => ({ ...s, pendingRefine: null }));
    this.toast(this.tr("mobile.refineSkipped"));
    void this.req("/refine-skip", { method: "POST", timeout: null }).catch(() => undefined);
  }

  // ---- answers ---------------------------------------------------------------------------------------
  // Resolves with an error text for the card, or null on success.
  async confirm(choice: "once" | "session" | "deny"): Promise<string | null> {
    const p = this.view.conv.pendingConfirm;
    if (!p) return null;
    const approved = choice !== "deny";
    try {
      const r = await this.req("/confirm", { method: "POST", timeout: null, body: { action_id: p.actionId, approved, session: choice === "session", tool: p.tool } });
      if (!r.ok) return refusalText(r, "confirm");
    } catch (e) {
      return e instanceof Error ? e.message : String(e);
    }
    this.conv((s) => ({ ...s, pendingConfirm: null }));
    this.toast(this.tr(approved ? "mobile.allowedContinue" : "mobile.deniedIntercepted"));
    return null;
  }

  async answerInput(value: string | null): Promise<string | null> {
    const p = this.view.conv.pendingUserInput;
    if (!p) return null;
    const path = value === null ? "/user-input-reject" : "/user-input";
    try {
      const r = await this.req(path, { method: "POST", timeout: null, body: { action_id: p.actionId, value: value ?? "" } });
      if (!r.ok) return refusalText(r, path.slice(1));
    } catch (e) {
      return e instanceof Error ? e.message : String(e);
    }
    this.conv((s) => ({ ...s, pendingUserInput: null }));
    this.toast(this.tr(value === null ? "mobile.cancelled" : "mobile.submitted"));
    return null;
  }

  // The conversation the phone shows: the desktop's current one, which its listing marks active. The listing
  // is read anew (the one kept may be half a minute old, from before a switch on the desktop); the one kept
  // when the desktop cannot be asked.
  private async shownConversationId(): Promise<string> {
    try {
      const r = await this.req("/sessions", { timeout: TIMEOUT.short });
      if (r.ok) this.patch({ sessions: r.body });
    } catch (e) {
      console.warn("[mobile] sessions", e);
    }
    return activeConversation(this.view.sessions);
  }

  async rate(body: { goal: string; rating: number; comment: string; tools_summary: string }): Promise<string | null> {
    try {
      const session_id = await this.shownConversationId();
      const r = await this.req("/rating", { method: "POST", timeout: null, body: { ...body, steps_json: "[]", session_id } });
      if (!r.ok) return refusalText(r, "rating");
    } catch (e) {
      return e instanceof Error ? e.message : String(e);
    }
    this.toast(this.tr("mobile.ratingSaved"));
    return null;
  }

  async workflow(action: "pause" | "resume" | "stop"): Promise<void> {
    const id = this.view.conv.workflowRun?.lastWorkflowId;
    if (!id || this.view.workflowBusy) return;
    this.patch({ workflowBusy: true });
    try {
      const r = await this.req("/workflow-" + action, { method: "POST", body: { workflow_id: id } });
      if (!r.ok) throw new Error(String(r.status));
      this.toast(this.tr(action === "pause" ? "mobile.wfPausedToast" : action === "resume" ? "mobile.wfResumedToast" : "mobile.wfStoppedToast"));
    } catch {
      this.toast(this.tr("mobile.wfControlFailed"));
    } finally {
      this.patch({ workflowBusy: false });
    }
  }

  async stop(force: boolean): Promise<void> {
    try {
      const r = await this.req(force ? "/interrupt" : "/stop", { method: "POST", timeout: null });
      if (!r.ok) throw new Error(String(r.status));
      if (force || r.body.status === "stopping" || r.body.status === "terminated") this.toast(this.tr("mobile.statusStopped"));
    } catch {
      this.toast(this.tr("mobile.stopFailed"));
    }
  }

  async newChat(mode?: string): Promise<void> {
    if (this.view.conv.activity.running) return;
    if (mode) {
      const ok = await this.switchMode(mode);
      if (!ok) return;
    }
    try {
      const r = await this.req("/new-chat", { method: "POST", timeout: TIMEOUT.send });
      if (r.ok) {
        this.conv((s) => st.newChat(s));
        return;
      }
      const code = typeof r.body.error === "string" ? r.body.error : "";
      this.toast(
        code === "busy"
          ? this.tr("mobile.newChatBusy")
          : code === "append_pending"
            ? this.tr("mobile.newChatAppendPending")
            : this.tr("mobile.newChatFailed", code || r.status),
      );
    } catch {
      this.toast(this.tr("mobile.networkRetry"));
    }
  }

  // `mode` is the conversation's own, as the listing gives it: the desktop goes into that mode with it (a
  // conversation of another mode than the current one switches the mode too, as in the window).
  async switchSession(id: string, mode?: string): Promise<void> {
    if (this.view.conv.activity.running || this.switchInFlight) return;
    this.switchInFlight = true;
    try {
      const r = await this.req("/session/switch", { method: "POST", timeout: TIMEOUT.send, body: mode ? { id, mode } : { id } });
      if (r.ok) {
        this.otherConversation = true;
        await this.loadHistory(true);
        void this.refreshSessions();
        return;
      }
      const code = typeof r.body.error === "string" ? r.body.error : "";
      const known = SWITCH_REFUSALS.get(code);
      this.toast(known ? this.tr(known) : this.tr("mobile.switchFailed", code || r.status));
    } catch {
      this.toast(this.tr("mobile.networkRetry"));
    } finally {
      this.switchInFlight = false;
    }
  }

  async switchMode(mode: string): Promise<boolean> {
    try {
      const r = await this.req("/switch-mode", { method: "POST", body: { mode } });
      if (!r.ok || r.body.ok === false) {
        this.toast(typeof r.body.error === "string" && r.body.error ? r.body.error : this.tr("mobile.switchModeFailed"));
        return false;
      }
    } catch {
      this.toast(this.tr("mobile.switchModeFailed"));
      return false;
    }
    this.conv((s) => ({ ...s, activity: { ...s.activity, mode } }));
    await this.refreshModels(mode);
    return true;
  }

  async switchModel(model: string, provider: string): Promise<boolean> {
    try {
      const mode = this.view.conv.activity.mode;
      const r = await this.req("/switch-model", { method: "POST", body: { model, provider, mode } });
      if (!r.ok || r.body.ok === false) {
        this.toast(typeof r.body.error === "string" && r.body.error ? r.body.error : this.tr("mobile.switchModelFailed"));
        return false;
      }
    } catch {
      this.toast(this.tr("mobile.switchModelFailed"));
      return false;
    }
    await this.refreshModels();
    return true;
  }

  dismissWorkflow(): void {
    this.conv((s) => ({ ...s, workflowDismissed: true }));
  }

  // For the tests and the network dialog.
  routeInfo(): { lastSwitch: number } {
    return { lastSwitch: this.lastSwitch };
  }
}
