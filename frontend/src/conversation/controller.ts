// Every control of the conversation mapped to its native command. The invoke function is injected so the
// same code runs against the window's bridge and against a scripted stand-in in tests.
import { closeRequests, goalOf, newId } from "./reducer";
import type { ConversationStore } from "./store";
import type { ConversationState, Message, Mode, Reference } from "./types";
import { failedTurnText, restoreHistory } from "./history";
import { USER_STOP_MARK } from "./turn";
import { friendlyError } from "../lib/friendlyError";
import { deferRefine, endRefine, NO_REFINE, REFINE_BUSY, REFINE_RETRY_MS, refineFailure } from "./refine";
import { ratingArgs, type RatingInput } from "../lib/rating";
import { readShelf } from "../lib/shelf";
import { tr } from "../lib/i18n";

import { callMessageBytes, invokeWith, MAX_BRIDGE_MESSAGE_BYTES, type Invoke } from "../bridge";
import type { CallableCommand, CommandArgs, ProcessInputResponse } from "../generated/commands.gen";

export type { Invoke };
export type Notify = (text: string, level: "info" | "success" | "warning" | "error") => void;

export interface SendOptions {
  images?: string[];
  modeOverride?: Mode;
  references?: Reference[];
  sendId?: string;
  appendNotice?: string;
}

export interface SendResult {
  ok: boolean;
  appended?: boolean;
  rejected?: string;
  // Not sent: the message with its pictures is larger than the window shell takes.
  tooLarge?: boolean;
  message?: string;
}

// The native side's failed model call reads "LLM请求失败：…" (and so does the window's own note of one in
// Chinese).
const LLM_FAILED_MARK = "LLM请求失败";
// The interrupt report names work it could not stop as "…未能终止…".
const NOT_STOPPED_MARK = "未能终止";

// The report of a stop the user asked for, in the user's words: "已停止", followed only by what the stop
// itself did (a workflow cancelled, processes ended, background tasks kept). A report of another form is
// shown whole.
const INTERRUPT_REPORT = /^Task interrupted: (.*)；已终止 (\d+) 个前台进程（(\d+) 个自行退出）(.*)$/s;
// The report's part when no workflow was running.
const NO_WORKFLOW_MARK = "无活动工作流";
export function stopNotice(report: string): string {
  const m = INTERRUPT_REPORT.exec(report.trim());
  if (!m) return tr("interrupt.report", report);
  const [, workflow = "", killed = "0", , rest = ""] = m;
  const done: string[] = [];
  if (workflow !== NO_WORKFLOW_MARK && workflow.trim() !== "") done.push(workflow);
  if (Number(killed) > 0) done.push(tr("interrupt.killed", killed));
  const extra = rest.replace(/^，/, "").trim();
  if (extra) done.push(extra);
  return done.length === 0 ? tr("interrupt.stopped") : tr("interrupt.stoppedWith", done.join(tr("interrupt.join")));
}
// A system note of an error in a restored conversation leads with "错误".
const SYSTEM_ERROR_LEAD = "错误";

// The codes of a refused resume and what each tells the user.
const RESUME_REFUSALS: Record<string, string> = {
  busy: "resume.busy",
  append_pending: "resume.appendPending",
  no_resume: "resume.none",
};

// Sizes told to the user, in whole megabytes (1 MB = 2^20 bytes), rounded up.
function megabytes(bytes: number): number {
  return Math.ceil(bytes / (1024 * 1024));
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function relation(): { assistantName: string; userLabel: string } {
  const read = (k: string) => {
    try {
      return window.localStorage.getItem(k) ?? "";
    } catch {
      return "";
    }
  };
  return { assistantName: read("velkor_rel_assistant"), userLabel: read("velkor_rel_user_label") };
}

export class ConversationController {
  // The messages sent so far, and the watch that reads the conversation again once the run is over.
  private sends = 0;
  private stopIdleWatch: (() => void) | null = null;
  // A read of the native stage for a refine past its bound is under way: the next check waits for it.
  private refineStageRead = false;

  constructor(
    private readonly store: ConversationStore,
    private readonly invoke: Invoke,
    private readonly notify: Notify,
  ) {}

  /** An instruction the user took back out of the run's queue: it shows as not run. */
  markAppendRemoved(text: string): void {
    this.store.set((s) => {
      let at = s.messages.length - 1;
      while (at >= 0 && !(s.messages[at]?.append === "queued" && s.messages[at]?.content === text)) at--;
      if (at < 0) return s;
      const messages = s.messages.slice();
      messages[at] = { ...(messages[at] as Message), append: "dropped" };
      return { ...s, messages };
    });
  }

  /** A send into a running task has its answer: the run's word about it can no longer place it. */
  private settleInFlight(sendId: string): void {
    this.store.set((s) =>
      s.appendsInFlight.some((a) => a.sendId === sendId) ? { ...s, appendsInFlight: s.appendsInFlight.filter((a) => a.sendId !== sendId) } : s,
    );
  }

  /** The connection incidents have been seen: the health chip's unread count goes back to none. */
  markHealthRead(): void {
    this.store.set((s) => (s.health.unreadCount === 0 ? s : { ...s, health: { ...s.health, unreadCount: 0 } }));
  }

  /** Reads the native run's stage (when the page opens; the announcements keep it after that). */
  async readStage(): Promise<void> {
    try {
      this.store.nativeStage(await this.invoke("get_execution_state"));
    } catch {
      // a failed read keeps the stage it had; the next announcement brings it
    }
  }

  async send(text: string, options: SendOptions = {}): Promise<SendResult> {
    // Both questions are asked at once: each answer costs a round trip to the native side.
    const [probe, configured] = await Promise.all([
      this.invoke("get_execution_state").then(
        (state) => ({ ok: true as const, state }),
        () => ({ ok: false as const }),
      ),
      this.invoke("is_llm_configured").then(
        (answer) => answer === true,
        () => false,
      ),
    ]);
    if (!probe.ok) {
      this.notify(tr("toast.connectionLost"), "error");
      return { ok: false, message: "toast.connectionLost" };
    }
    this.store.nativeStage(probe.state);
    const stage = this.store.get().stage;
    if (stage === "finalizing") return { ok: false, rejected: "finalizing", message: "toast.finalizingPleaseResend" };
    const running = stage === "running";
    if (!configured) {
      this.notify(tr("toast.configureApiKey"), "warning");
      return { ok: false, message: "toast.configureApiKey" };
    }

    const user: Message = { id: newId(), role: "user", content: text, timestamp: Date.now(), runtime: "done" };
    if (options.images?.length) user.images = options.images;
    if (options.references?.length) user.references = options.references;
    const before = this.store.get().messages;
    const wasEmpty = before.length === 0;
    const sendId = options.sendId ?? newId();
    const runsBefore = this.store.get().runCounter;
    const mode = options.modeOverride ?? this.store.get().mode;
    const history = (running ? before : [...before, user]).map((m) => ({ role: m.role, content: m.content }));
    const args = {
      message: text,
      history,
      relation: relation(),
      sendId,
      mode,
      images: options.images ?? [],
      references: options.references ?? [],
      newSession: !running && wasEmpty,
    };
    // The window shell takes no bigger message than its cap (a few large pictures together pass it): such
    // a message is not sent at all, and the caller keeps what it was to carry.
    const bytes = callMessageBytes(args);
    if (bytes > MAX_BRIDGE_MESSAGE_BYTES) {
      this.notify(tr("toast.messageTooLarge", megabytes(bytes), megabytes(MAX_BRIDGE_MESSAGE_BYTES)), "error");
      return { ok: false, tooLarge: true, message: "toast.messageTooLarge" };
    }
    this.sends += 1;
    // The message leaves before the page draws its bubble, so the run starts while the page renders.
    const sent = this.invoke("send_message_cmd", args).finally(() => this.settleInFlight(sendId));
    this.store.set((s) => {
      const base: ConversationState = running
        ? { ...s, appendsInFlight: [...s.appendsInFlight, { sendId, message: user }] }
        : {
            ...s,
            messages: [...s.messages, user],
            completed: false,
            phase: "understanding",
            timeline: [],
            progress: null,
            goal: goalOf(text),
          };
      return { ...base, stage: "running" };
    });

    let answer: ProcessInputResponse | null;
    try {
      answer = await sent;
    } catch (e) {
      this.notify("Request failed: " + errorText(e), "error");
      this.finishSend(runsBefore);
      return { ok: false, message: errorText(e) };
    }
    if (answer === null || answer === undefined) {
      this.notify("Connection lost - please try again", "error");
      this.finishSend(runsBefore);
      return { ok: false };
    }
    if (answer.rejected) {
      this.store.set((s) => ({ ...s, messages: s.messages.filter((m) => m.id !== user.id), stage: "finalizing" }));
      return { ok: false, rejected: String(answer.rejected), message: "toast.finalizingPleaseResend" };
    }
    if (answer.appended) {
      // The instruction joins the running task: it shows where it was written, and the rest of the answer
      // continues below it. The run's word that it accepted the message may have placed it already, and
      // the run may have taken it since: that place and state stand.
      // A running task takes the text alone: pictures and references sent with it (the native side says so
      // in `image_warning`) are not shown as sent, and the user is told.
      const textOnly = typeof answer.image_warning === "string" && answer.image_warning !== "";
      const asTaken = (m: Message): Message => {
        if (!textOnly) return m;
        const text: Message = { ...m };
        delete text.images;
        delete text.references;
        return text;
      };
      this.store.set((s) =>
        s.messages.some((m) => m.id === user.id && m.append !== undefined)
          ? { ...s, messages: s.messages.map((m) => (m.id === user.id ? asTaken(m) : m)) }
          : { ...s, messages: [...s.messages.filter((m) => m.id !== user.id), asTaken({ ...user, append: "queued" })] },
      );
      if (textOnly) this.notify(tr("toast.appendedTextOnly"), "warning");
      else this.notify(options.appendNotice ?? tr("toast.appendedToRunning"), "info");
      return { ok: true, appended: true };
    }
    // The program only says that the pictures went unseen; what to do is said in the window's language.
    if (typeof answer.image_warning === "string" && answer.image_warning) this.notify(tr("toast.imagesUnseen"), "warning");
    if (answer.success === false) this.showFailedTurn(answer, user.id);
    this.finishSend(runsBefore);
    return { ok: answer.success !== false };
  }

  // A turn that ended failed (a sent message's, a retried one's): its answer is told as the failure it is,
  // and its question offers 重试 when no step ran.
  private showFailedTurn(answer: ProcessInputResponse, questionId: string | undefined): void {
    const failure = typeof answer.message === "string" && answer.message ? answer.message : "";
    // The user's own stop (this window's, the phone's) is no failure: its bubble says it stopped, and the
    // question stays as it was asked, as the conversation reads it back.
    const stopped = failure.trim() === USER_STOP_MARK;
    if (!stopped) this.notify(failure || tr("toast.sendFailed"), "error");
    const steps = typeof answer.steps_count === "number" ? answer.steps_count : 0;
    this.store.set((s) => {
      let messages = s.messages;
      const last = messages[messages.length - 1];
      if (last && last.role === "assistant" && last.runtime === "live" && last.content.trim() === "") {
        messages = messages.slice(0, -1);
      }
      if (steps === 0 && !stopped) messages = messages.map((m) => (m.id === questionId ? { ...m, failed: true } : m));
      return {
        ...s,
        messages: [...messages, { id: newId(), role: "assistant", content: failedTurnText(failure, steps), timestamp: Date.now(), runtime: "done" }],
      };
    });
  }

  // A call's answer ends the view of the run it started (`runsBefore`: the runs begun before it), not of a
  // later one. The native side reads idle a moment before it answers, so on a busy machine the next message
  // can start the next run first; that run's reply would then stop showing, and its end would be written
  // over the answer before it.
  private finishSend(runsBefore?: number): void {
    this.store.set((s) =>
      runsBefore !== undefined && s.runCounter > runsBefore + 1
        ? s
        : { ...s, stage: "finalizing", streamingId: null, executionActive: false },
    );
  }

  async newChat(title: string | null = null): Promise<boolean> {
    try {
      await this.invoke("new_chat_session_cmd", { title });
    } catch {
      this.notify(tr("toast.newChatBusy"), "warning");
      return false;
    }
    this.showConversation([]);
    return true;
  }

  /** After a switch of mode: the window shows the conversation the new mode goes on with (the one it was
   *  left with, as its next run takes it up), or a new one, and says so when the one shown before goes. */
  async showModeConversation(mode: Mode): Promise<void> {
    const sends = this.sends;
    let records: unknown = [];
    try {
      records = await this.invoke("get_chat_history");
    } catch (e) {
      console.warn("[Chat] get_chat_history failed:", e);
    }
    if (this.putOffForATurn(sends)) return;
    const messages = restoreHistory(records);
    const before = this.store.get().messages.length;
    this.showConversation(messages);
    if (messages.length === 0 && before > 0) this.notify(tr("toast.modeNewConversation", tr(`mode.${mode}`)), "info");
  }

  // Another conversation takes the window's place: its messages, and nothing of the turn shown before (its
  // steps, sub-tasks and figures, and the usage the context meter counts, which are that conversation's).
  private showConversation(messages: Message[]): void {
    this.store.set((s) => ({
      ...s,
      messages,
      stage: "idle",
      goal: "",
      progress: null,
      timeline: [],
      taskRuns: [],
      liveMeta: {},
      security: null,
      plan: null,
      ...NO_REFINE,
      usage: { main: null, exec: null },
      streamingId: null,
      lastStreamingId: null,
      executionActive: false,
      completed: false,
    }));
  }

  // Whether the welcome view may offer the conversation of the last session back.
  async hasResumeCandidate(): Promise<boolean> {
    try {
      return (await this.invoke("has_resume_candidate")) === true;
    } catch {
      return false;
    }
  }

  // Brings the latest stored conversation back: on screen here, and into the model's context natively.
  async resumeLast(): Promise<boolean> {
    let records: unknown;
    try {
      records = await this.invoke("resume_latest_session");
    } catch (e) {
      const text = errorText(e);
      const known = Object.entries(RESUME_REFUSALS).find(([code]) => text.includes(code))?.[1];
      this.notify(known ? tr(known) : friendlyError(e), "warning");
      return false;
    }
    this.store.set((s) => ({ ...s, messages: restoreHistory(records), completed: false }));
    return true;
  }

  /** Shows the conversation the native side holds now in place of the one shown: after a switch on the
   *  session rail, or a new chat started from the phone. */
  async reloadFromBackend(): Promise<void> {
    await this.readConversation(true);
  }

  // `another`: the conversation read takes the place of the one shown, with nothing of its last turn. A read
  // put off for a turn shows the conversation that turn ran in: the turn's figures stay.
  private async readConversation(another: boolean): Promise<void> {
    const sends = this.sends;
    let records: unknown;
    try {
      records = await this.invoke("get_chat_history");
    } catch (e) {
      console.warn("[Chat] get_chat_history failed:", e);
      return;
    }
    if (this.putOffForATurn(sends)) return;
    const messages = restoreHistory(records);
    if (another) this.showConversation(messages);
    else this.store.set((s) => ({ ...s, messages }));
  }

  // A conversation read from the native side replaces the window's only while no turn is under way there and
  // no message was sent since the read was asked (`sends`): the read may hold the question a run took and not
  // yet its answer, and the answer streaming into the window would go with the messages replaced. Put off
  // (true), the conversation is read again once the window's run is over.
  private putOffForATurn(sends: number): boolean {
    if (this.sends === sends && this.store.get().stage === "idle") return false;
    if (this.stopIdleWatch !== null) return true;
    const readOnceIdle = () => {
      if (this.store.get().stage !== "idle") return;
      this.stopIdleWatch?.();
      this.stopIdleWatch = null;
      void this.readConversation(false);
    };
    this.stopIdleWatch = this.store.subscribe(readOnceIdle);
    readOnceIdle();
    return true;
  }

  // The pause takes effect at the run's next checkpoint: until the loop announces it the window shows it
  // as pending, and the pause panel opens only then.
  async pause(): Promise<void> {
    this.store.set((s) => ({ ...s, pauseRequest: { announced: null } }));
    if (!(await this.call("pause_execution"))) this.store.set((s) => ({ ...s, pauseRequest: null }));
  }

  async continueRun(actionId: string): Promise<void> {
    if (await this.call("continue_execution", { actionId })) this.store.set((s) => ({ ...s, pause: null }));
  }

  async append(actionId: string, instruction: string): Promise<void> {
    let answer: unknown;
    try {
      answer = await this.invoke("append_instruction", { actionId, instruction });
    } catch (e) {
      this.notify(friendlyError(e), "error");
      return;
    }
    if (answer !== "appended") {
      this.store.set((s) => ({ ...s, pause: null }));
      return;
    }
    const user: Message = { id: newId(), role: "user", content: instruction.trim(), timestamp: Date.now(), runtime: "done" };
    this.store.set((s) => ({ ...s, pause: null, messages: [...s.messages, user] }));
  }

  async terminate(actionId: string): Promise<void> {
    // The run's end may come while the command is on its way: it is told from here that the user stopped it.
    this.store.set((s) => ({ ...s, interrupted: true }));
    if (await this.call("terminate_execution", { actionId })) {
      this.store.set((s) => ({ ...s, stage: "finalizing", completed: true, pause: null, endedBy: "interrupt" }));
    } else {
      this.store.set((s) => ({ ...s, interrupted: false }));
    }
  }

  async gracefulStop(): Promise<void> {
    if (await this.call("graceful_stop")) this.notify("Graceful stop requested", "info");
  }

  async interrupt(): Promise<void> {
    let report: unknown;
    // The run's end may come while the command is on its way: it is told from here that the user stopped it.
    this.store.set((s) => ({ ...s, interrupted: true }));
    try {
      report = await this.invoke("interrupt");
    } catch (e) {
      this.store.set((s) => ({ ...s, interrupted: false }));
      this.notify(errorText(e), "error");
      return;
    }
    this.store.set((s) => ({ ...s, interrupted: true, mood: "idle", stage: "finalizing", completed: true, endedBy: "interrupt" }));
    const text = typeof report === "string" ? report : "";
    if (text.includes(NOT_STOPPED_MARK)) this.notify(tr("interrupt.reportFailed", text), "warning");
    else if (text.trim() !== "") this.notify(stopNotice(text), "info");
    try {
      const retained = await this.invoke("count_retained_background_tasks");
      if (typeof retained === "number" && retained > 0) this.notify(tr("interrupt.retained", retained), "info");
    } catch {
      // the indicator reads it again on its own
    }
  }

  // The answer to a security or input request; a failure keeps the dialog open (the caller re-enables it)
  // and says why: an answer given first elsewhere (on the phone) is named, as is a question no longer waiting.
  async answer<C extends CallableCommand>(command: C, args: CommandArgs<C>, actionId: string): Promise<boolean> {
    try {
      await invokeWith(this.invoke, command, args);
    } catch (e) {
      console.warn(`[Dialog] ${command} failed:`, e);
      this.notify(friendlyError(e), "warning");
      return false;
    }
    this.store.set((s) => closeRequests(s, actionId));
    return true;
  }

  private async call<C extends CallableCommand>(command: C, args?: CommandArgs<C>): Promise<boolean> {
    try {
      await invokeWith(this.invoke, command, args);
      return true;
    } catch (e) {
      this.notify(friendlyError(e), "error");
      return false;
    }
  }

  // Runs the failed message again; the run keeps the message it already has, so no new bubble appears.
  async retry(text: string, messageId?: string): Promise<void> {
    if (this.store.get().executionActive) {
      let busy = true;
      try {
        const state = await this.invoke("get_execution_state");
        busy = state?.busy === true;
      } catch {
        busy = true;
      }
      if (busy) {
        this.notify("Already processing, please wait", "warning");
        return;
      }
    }
    this.store.set((s) => ({ ...s, stage: "idle" }));
    let configured = false;
    try {
      configured = (await this.invoke("is_llm_configured")) === true;
    } catch {
      configured = false;
    }
    if (!configured) {
      this.notify(tr("toast.configureApiKey"), "warning");
      return;
    }
    this.store.set((s) => {
      const isError = (m: Message | undefined) =>
        m !== undefined &&
        ((m.role === "assistant" && (m.content.includes(LLM_FAILED_MARK) || m.content.startsWith(tr("chat.llmErrorPrefix")))) ||
          (m.role === "system" && m.content.startsWith(SYSTEM_ERROR_LEAD)));
      let messages = s.messages.map((m) => (m.id === messageId ? { ...m, failed: false } : m));
      const at = messages.findIndex((m) => m.id === messageId);
      const asked = messages[at];
      if (asked && messages.slice(at + 1).some((m) => m.role === "user")) {
        // Something was asked after it: the model is asked it again at the end, and so it shows there.
        const rest = messages.slice(at + 1);
        messages = [...messages.slice(0, at), ...(isError(rest[0]) ? rest.slice(1) : rest), { ...asked, timestamp: Date.now() }];
        return { ...s, messages, stage: "running", phase: "retrying", timeline: [], goal: goalOf(text) };
      }
      const trailingError = isError(messages[messages.length - 1]);
      return {
        ...s,
        messages: trailingError ? messages.slice(0, -1) : messages,
        stage: "running",
        phase: "retrying",
        timeline: [],
        goal: goalOf(text),
      };
    });
    try {
      const answer = await this.invoke("retry_agent");
      if (answer === null || answer === undefined) this.notify("Connection lost - please try again", "error");
      else if (answer.success === false) this.showFailedTurn(answer, messageId);
    } catch (e) {
      this.notify("Retry failed: " + errorText(e), "error");
    }
    this.finishSend();
  }

  async forceReset(): Promise<void> {
    try {
      await this.invoke("force_reset");
    } catch (e) {
      this.notify(friendlyError(e), "error");
      await this.readStage();
      return;
    }
    this.store.set((s) => ({
      ...s,
      stage: "idle",
      goal: "",
      timeline: [],
      phase: "",
      plan: null,
      security: null,
      ...NO_REFINE,
      streamingId: null,
      lastStreamingId: null,
      executionActive: false,
    }));
    this.notify("State reset", "success");
  }

  // A refine the native side asked for (a forced one): a run still finishing is waited for a few times.
  async executeRefine(wait: (ms: number) => Promise<void> = sleep): Promise<void> {
    for (let attempt = 0; ; attempt++) {
      try {
        await this.invoke("execute_session_refine");
        return;
      } catch (e) {
        const outcome = refineFailure(errorText(e), attempt);
        if (outcome === "ignore") return;
        if (outcome === "end") {
          this.store.set(endRefine);
          return;
        }
      }
      await wait(REFINE_RETRY_MS);
    }
  }

  // The user's "refine now": the events that follow show the refine and its result.
  async refineNow(): Promise<void> {
    this.notify("Refining session context...", "info");
    this.store.set((s) => ({ ...s, refineRunning: true, refineStartedAt: Date.now() }));
    try {
      await this.invoke("execute_session_refine");
    } catch (e) {
      const message = errorText(e);
      if (message.includes(REFINE_BUSY)) return;
      this.notify("Refine failed: " + friendlyError(e), "error");
      this.store.set((s) => ({ ...s, refine: null, pendingRefine: null, refineRunning: false, refineStartedAt: null }));
    }
  }

  async skipRefine(): Promise<void> {
    this.store.set(deferRefine);
    try {
      await this.invoke("refine_skip");
    } catch (e) {
      console.warn("[Refine] refine_skip failed:", e);
    }
  }

  async setRefineThreshold(value: number, announce = true): Promise<boolean> {
    try {
      await this.invoke("set_session_refine_config", { forceThreshold: value });
    } catch (e) {
      if (announce) this.notify(tr("refine.forceSetFailed", friendlyError(e)), "error");
      else console.warn("[Refine] set_session_refine_config failed:", e);
      return false;
    }
    this.store.set((s) => ({
      ...s,
      refine: s.refine ? { ...s.refine, forceThreshold: value } : null,
      pendingRefine: s.pendingRefine ? { ...s.pendingRefine, forceThreshold: value } : null,
    }));
    return true;
  }

  // A refine whose end has not reached the page within the bound gives the conversation back, unless the
  // native side still runs it: a local model may rightly take many minutes over it, and the native side
  // bounds the refine itself and ends it with its failure. Its stage is read again first, so that a missed
  // word of the end does not keep the refine on.
  async resetStalledRefine(now: number, boundMs: number): Promise<void> {
    const overdue = (s: ConversationState) => s.refineRunning && s.refineStartedAt !== null && now - s.refineStartedAt >= boundMs;
    if (!overdue(this.store.get()) || this.refineStageRead) return;
    this.refineStageRead = true;
    try {
      await this.readStage();
    } finally {
      this.refineStageRead = false;
    }
    this.store.set((s) => (overdue(s) && s.nativeStage !== "running" ? endRefine(s) : s));
  }

  // The conversation the window shows, as the shelf marks it active: a conversation brought back after a
  // restart or reached through the session rail had no run in this window that named it, so the last run's
  // id is none or another conversation's. That id when the shelf cannot say.
  private async shownConversationId(lastRun: string): Promise<string> {
    try {
      const active = readShelf(await this.invoke("list_shelf_sessions"))?.items.find((i) => i.is_active && !i.draft);
      if (active && active.id !== "") return active.id;
    } catch (e) {
      console.warn("[Rating] list_shelf_sessions failed:", e);
    }
    return lastRun;
  }

  async rate(input: RatingInput): Promise<boolean> {
    const s = this.store.get();
    try {
      const sessionId = await this.shownConversationId(s.sessionId);
      await this.invoke("submit_execution_rating", ratingArgs(input, s.goal, s.timeline, sessionId));
    } catch (e) {
      this.notify("Failed to save rating: " + friendlyError(e), "error");
      return false;
    }
    this.notify("Rating saved", "success");
    return true;
  }
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => window.setTimeout(resolve, ms));
}
