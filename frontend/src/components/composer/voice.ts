// Voice input as a small state machine apart from React: idle → activating (the engine opens the
// microphone) → listening → finishing (the last words are recognised) → idle. Every failure, time limit and
// leave of the page ends in idle with the microphone closed (stt_cancel), so it is never left open.
import type { Invoke } from "../../bridge";
import type { EventName, EventPayload } from "../../generated/events.gen";
import { friendlyError } from "../../lib/friendlyError";
import { tr, type Translate } from "../../lib/i18n";
import { voiceMissingText, voiceNeeds, type VoiceNeeds } from "../../lib/voiceStatus";
import { sttDownloadText } from "./rules";

export type VoiceState = "idle" | "activating" | "listening" | "finishing";

export const ACTIVATING_BOUND_MS = 30_000;
export const FINISHING_BOUND_MS = 60_000;
export const SEND_WAIT_MS = 3_000;
export const MESSAGE_MS = 4_000;
export const BUSY_RETRY_MS = 400;

export interface VoiceView {
  state: VoiceState;
  // Once the speech status is read the control shows, whatever is missing: it then says what is.
  shown: boolean;
  available: boolean;
  needs: VoiceNeeds;
  // Why the status could not be read, when it could not.
  unreadable: string;
  download: string;
  partial: string;
  message: string;
}

type Listen = <E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void) => Promise<() => void>;

export interface VoiceDeps {
  invoke: Invoke;
  listen: Listen;
  // The final text of an utterance, to be joined to the box.
  onFinal: (text: string) => void;
  onChange: (view: VoiceView) => void;
  sound?: (name: "start" | "end" | "error") => void;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (id: unknown) => void;
  // Calls `fn` when the page goes away (a reload, a navigation), where no React clean-up runs; answers
  // the unsubscription. The window's pagehide by default.
  onLeave?: (fn: () => void) => () => void;
}

function onPageHide(fn: () => void): () => void {
  window.addEventListener("pagehide", fn);
  return () => window.removeEventListener("pagehide", fn);
}

export class VoiceInput {
  private view: VoiceView = {
    state: "idle",
    shown: false,
    available: false,
    needs: voiceNeeds(null),
    unreadable: "",
    download: "",
    partial: "",
    message: "",
  };
  private unlisten: Array<() => void> = [];
  private leaveSubscription: (() => void) | null = null;
  private bound: unknown = null;
  private messageTimer: unknown = null;
  private idleWaiters: Array<() => void> = [];
  private disposed = false;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (id: unknown) => void;

  constructor(private readonly deps: VoiceDeps) {
    this.setTimer = deps.setTimer ?? ((fn, ms) => window.setTimeout(fn, ms));
    this.clearTimer = deps.clearTimer ?? ((id) => window.clearTimeout(id as number));
    // A page unloaded mid-sentence would leave the engine recording into nothing, its microphone open.
    this.leaveSubscription = (deps.onLeave ?? onPageHide)(() => this.dispose());
  }

  get current(): VoiceView {
    return this.view;
  }

  async start(): Promise<void> {
    const subscriptions = await Promise.all([
      this.deps.listen("stt:ready", () => this.onReady()),
      this.deps.listen("stt:partial", (p) => this.onPartial(p.text)),
      this.deps.listen("stt:final", (p) => this.onFinalText(p.text)),
      this.deps.listen("stt:error", (p) => this.fail(p.message)),
      this.deps.listen("stt:done", (p) => this.onDone(p.reason)),
      this.deps.listen("stt:download", (p) => this.onDownload(p)),
    ]);
    if (this.disposed) subscriptions.forEach((f) => f());
    else this.unlisten = subscriptions;
    await this.readStatus();
  }

  async readStatus(): Promise<void> {
    try {
      const status = await this.deps.invoke("stt_status");
      const available = status?.available === true;
      this.set({ shown: true, available, needs: voiceNeeds(status ?? null), unreadable: "" });
      if (!available) return;
      const caps = await this.deps.invoke("get_capabilities");
      if (caps && !caps.stt) await this.deps.invoke("set_capability", { key: "stt", value: "sherpa-onnx-local" });
    } catch (e) {
      console.warn(`[Voice] status unreadable: ${friendlyError(e)}`);
      this.set({ shown: true, available: false, needs: voiceNeeds(null), unreadable: friendlyError(e) });
    }
  }

  /** The control's click. */
  async toggle(): Promise<void> {
    if (!this.view.available && this.view.state === "idle") {
      if (this.view.needs.offerDownload) return this.downloadModel();
      // A microphone plugged in or a library put in place since: the status is read again first.
      await this.readStatus();
      if (!this.view.available) {
        if (this.view.needs.offerDownload) return this.downloadModel();
        return this.say(voiceControl(this.view, tr).label);
      }
    }
    const state = this.view.state;
    if (state === "idle") return this.begin();
    if (state === "activating") return this.toIdle(true);
    if (state === "listening") {
      this.set({ state: "finishing" });
      this.arm(FINISHING_BOUND_MS, () => void this.toIdle(true));
      this.deps.sound?.("end");
      try {
        await this.deps.invoke("stt_stop");
      } catch (e) {
        this.fail(friendlyError(e));
      }
    }
  }

  /** Before a send: stops listening and waits (bounded) for the last words; a start under way is dropped. */
  async finishForSend(): Promise<void> {
    if (this.view.state === "idle") return;
    if (this.view.state === "activating") return this.toIdle(true);
    const done = new Promise<void>((resolve) => {
      const timer = this.setTimer(resolve, SEND_WAIT_MS);
      this.idleWaiters.push(() => {
        this.clearTimer(timer);
        resolve();
      });
    });
    if (this.view.state === "listening") await this.toggle();
    await done;
  }

  /** Leaving the page: nothing keeps listening. */
  dispose(): void {
    this.disposed = true;
    this.leaveSubscription?.();
    this.leaveSubscription = null;
    this.unlisten.forEach((f) => f());
    this.unlisten = [];
    if (this.view.state !== "idle") void this.deps.invoke("stt_cancel").catch(() => undefined);
    this.clearTimer(this.bound);
    this.clearTimer(this.messageTimer);
    this.view = { ...this.view, state: "idle" };
    this.wakeIdleWaiters();
  }

  private async begin(): Promise<void> {
    this.set({ state: "activating", partial: "", message: "" });
    this.arm(ACTIVATING_BOUND_MS, () => this.fail(""));
    try {
      await this.deps.invoke("stt_start");
    } catch (e) {
      if (!String(e).includes("stt_busy")) return this.fail(friendlyError(e));
      // An earlier recognition still holds the engine (a page reloaded mid-sentence): end it, once.
      try {
        await this.deps.invoke("stt_cancel");
        await new Promise((r) => this.setTimer(() => r(undefined), BUSY_RETRY_MS));
        if (this.view.state !== "activating") return;
        await this.deps.invoke("stt_start");
      } catch (again) {
        this.fail(friendlyError(again));
      }
    }
  }

  private onReady(): void {
    if (this.view.state !== "activating") return;
    this.clearTimer(this.bound);
    this.set({ state: "listening" });
    this.deps.sound?.("start");
  }

  private onPartial(text: string): void {
    if (this.view.state === "idle") return;
    this.set({ partial: text });
  }

  private onFinalText(text: string): void {
    this.deps.onFinal(text);
    this.set({ partial: "" });
    if (this.view.state === "finishing") this.toIdleQuietly();
  }

  private onDone(reason: string): void {
    // While a start is under way the end heard is an earlier session's: the one a busy start has just
    // cancelled, whose last words were still being recognised (its final text is kept all the same). A
    // session of this start ends before it is ready only with an error, which `stt:error`, the start's
    // answer or the activating bound reports; ending the start here would drop the click, and the retry
    // after the busy answer with it.
    if (this.view.state === "activating") return;
    this.toIdleQuietly();
    if (reason === "timeout") this.say(tr("voice.timeout"));
  }

  private fail(message: string): void {
    const wasActive = this.view.state !== "idle";
    this.toIdleQuietly();
    if (wasActive) void this.deps.invoke("stt_cancel").catch(() => undefined);
    this.say(message || tr("voice.failed"));
    this.deps.sound?.("error");
  }

  private async downloadModel(): Promise<void> {
    if (this.view.download !== "") return;
    this.set({ download: "0%" });
    try {
      await this.deps.invoke("stt_download_model");
    } catch (e) {
      if (String(e).includes("stt_download_busy")) return;
      this.set({ download: "" });
      this.say(tr("voice.downloadFailed", friendlyError(e)));
    }
  }

  private onDownload(p: EventPayload<"stt:download">): void {
    if (p.kind === "progress") this.set({ download: sttDownloadText(p) });
    else if (p.kind === "done") {
      this.set({ download: "" });
      void this.readStatus();
    } else if (p.kind === "error") {
      this.set({ download: "" });
      this.say(tr("voice.downloadFailed", p.message || tr("voice.failed")));
    }
  }

  private async toIdle(cancel: boolean): Promise<void> {
    this.toIdleQuietly();
    if (cancel) {
      try {
        await this.deps.invoke("stt_cancel");
      } catch (e) {
        console.warn(`[Voice] cancel failed: ${friendlyError(e)}`);
      }
    }
  }

  private toIdleQuietly(): void {
    this.clearTimer(this.bound);
    this.bound = null;
    this.set({ state: "idle", partial: "" });
    this.wakeIdleWaiters();
  }

  private wakeIdleWaiters(): void {
    const waiters = this.idleWaiters;
    this.idleWaiters = [];
    waiters.forEach((w) => w());
  }

  private arm(ms: number, fn: () => void): void {
    this.clearTimer(this.bound);
    this.bound = this.setTimer(fn, ms);
  }

  private say(message: string): void {
    this.clearTimer(this.messageTimer);
    this.set({ message });
    this.messageTimer = this.setTimer(() => this.set({ message: "" }), MESSAGE_MS);
  }

  private set(change: Partial<VoiceView>): void {
    if (this.disposed) return;
    this.view = { ...this.view, ...change };
    this.deps.onChange(this.view);
  }
}

export type VoiceControlState = VoiceState | "needs-model" | "unavailable";

/** What the control shows for a view: its state and the words of its title (and, while busy, its label). */
export function voiceControl(view: VoiceView, t: Translate): { state: VoiceControlState; label: string } {
  if (!view.available && view.state === "idle") {
    if (view.needs.offerDownload) {
      const offer = view.download ? `${t("voice.needsModel")} ${view.download}` : t("voice.needsModel");
      return { state: "needs-model", label: view.needs.downloadFolder && !view.download ? `${offer} · ${t("caps.sttDownloadTo", view.needs.downloadFolder)}` : offer };
    }
    const missing = voiceMissingText(t, view.needs);
    const label = view.unreadable ? t("voice.unreadable", view.unreadable) : missing || t("voice.unavailable");
    return { state: "unavailable", label };
  }
  const label =
    view.state === "activating"
      ? t("voice.activating")
      : view.state === "listening"
        ? t("voice.listening")
        : view.state === "finishing"
          ? t("voice.finishing")
          : t("voice.label");
  return { state: view.state, label };
}
