// The host side of the plugin message bridge: every message is {velkor: 1, ...}; a plugin says "ready", is
// answered "init", then makes "call"s, each answered by exactly one "result". The host checks each call
// against the permissions the plugin declared and keeps to one chat and one workflow run at a time. A failure
// of the program's command behind a method reaches the plugin in that command's own words: the plugin called
// a method, not the command, so the bridge's lead naming the command is not its to read.
import { commandFailureText } from "../bridge";
import type { ChatTurn, PluginApps } from "./pluginApps";

export const CALL_TIMEOUT_MS = 120_000;
export const MAX_HISTORY = 50;
export const MAX_HISTORY_CHARS = 65_536;

export type BridgeCode =
  | "NOT_READY"
  | "INVALID_PARAMS"
  | "PERMISSION_DENIED"
  | "BUSY"
  | "TIMEOUT"
  | "AGENT_CHAT_FAILED"
  | "WORKFLOW_RUN_FAILED"
  | "UNKNOWN_METHOD"
  | "INTERNAL_ERROR";

class BridgeError extends Error {
  constructor(
    readonly code: BridgeCode,
    message?: string,
  ) {
    super(message ?? code);
  }
}

export interface BridgeTheme {
  base: string;
  overrides: Record<string, string>;
}

export interface BridgeHostDeps {
  pluginId: string;
  permissions: readonly string[];
  locale(): string;
  theme(): BridgeTheme;
  /** The program's version, as the host hands it to the plugin at init; null when it is not known. */
  hostVersion(): string | null;
  /** Posts to the plugin's frame; the host drops it when the frame or the port is gone. */
  post(message: object): void;
  toast(text: string): void;
  /** A warning notice in the main window (a toast, or the HUD while the window lacks the focus). */
  warn(text: string): void;
  text(key: string, ...args: Array<string | number>): string;
  apps: Pick<PluginApps, "kvGet" | "kvSet" | "kvDelete" | "kvKeys" | "agentChat" | "workflowList" | "workflowRun">;
  setTimeout(fn: () => void, ms: number): number;
  clearTimeout(id: number): void;
}

/** Whether a window message is the plugin's: its frame's window, the sandbox's opaque origin or the phone
 * server's loopback origin, and the envelope. */
export function fromPlugin(e: { origin: string; source: unknown; data: unknown }, port: number | null, frame: unknown): boolean {
  if (port === null || frame === null || frame === undefined || e.source !== frame) return false;
  if (e.origin !== "null" && e.origin !== `http://127.0.0.1:${port}`) return false;
  return typeof e.data === "object" && e.data !== null && (e.data as { velkor?: unknown }).velkor === 1;
}

const isBlank = (v: unknown) => typeof v !== "string" || v.trim() === "";

/** Characters as the program counts them: an emoji or another character beyond U+FFFF is one. */
const charCount = (text: string) => [...text].length;

/** The history a plugin hands to a chat, reduced to role and content; null when it breaks a rule. */
export function checkHistory(history: unknown): ChatTurn[] | null {
  if (!Array.isArray(history) || history.length > MAX_HISTORY) return null;
  const out: ChatTurn[] = [];
  let total = 0;
  for (const entry of history) {
    if (typeof entry !== "object" || entry === null) return null;
    const { role, content } = entry as { role?: unknown; content?: unknown };
    // As the program takes it: a plugin speaks for the user and quotes the answers, never the instructions.
    if (role !== "user" && role !== "assistant") return null;
    if (typeof content !== "string" || content.trim() === "") return null;
    total += charCount(role) + charCount(content);
    if (total > MAX_HISTORY_CHARS) return null;
    out.push({ role, content });
  }
  return out;
}

type Race<T> = { ok: true; value: T } | { ok: false; timedOut: true };

export class PluginBridgeHost {
  private ready = false;
  private chatBusy = false;
  private runBusy = false;
  private closed = false;

  constructor(private deps: BridgeHostDeps) {}

  /** A message that passed `fromPlugin`. */
  receive(data: unknown): void {
    if (this.closed) return;
    const m = data as { type?: unknown; id?: unknown; method?: unknown; params?: unknown };
    if (m.type === "ready") {
      this.ready = true;
      this.send({
        type: "init",
        payload: {
          pluginId: this.deps.pluginId,
          permissions: [...this.deps.permissions],
          theme: this.deps.theme(),
          locale: this.deps.locale(),
          hostVersion: this.deps.hostVersion(),
        },
      });
    } else if (m.type === "call" && typeof m.id === "string" && typeof m.method === "string") {
      const id = m.id;
      const params = typeof m.params === "object" && m.params !== null && !Array.isArray(m.params) ? (m.params as Record<string, unknown>) : {};
      void this.run(m.method, params).then(
        (payload) => this.send({ type: "result", id, ok: true, payload: payload === undefined ? null : payload }),
        (error: unknown) => {
          const e = error instanceof BridgeError ? error : new BridgeError("INTERNAL_ERROR", commandFailureText(error));
          this.send({ type: "result", id, ok: false, error: { code: e.code, message: e.message || e.code } });
        },
      );
    }
  }

  /** Tells a ready plugin that the theme's base changed. */
  themeChanged(base: string): void {
    if (this.ready) this.send({ type: "event", event: "theme.changed", payload: { base } });
  }

  /** The host is leaving: answers that arrive afterwards are not delivered. */
  close(): void {
    this.closed = true;
  }

  private send(message: object): void {
    if (!this.closed) this.deps.post({ velkor: 1, ...message });
  }

  private need(permission: string): void {
    if (!this.deps.permissions.includes(permission)) throw new BridgeError("PERMISSION_DENIED");
  }

  private key(params: Record<string, unknown>): string {
    if (typeof params.key !== "string" || params.key === "") throw new BridgeError("INVALID_PARAMS");
    return params.key;
  }

  private race<T>(work: Promise<T>): Promise<Race<T>> {
    return new Promise((resolve, reject) => {
      const timer = this.deps.setTimeout(() => resolve({ ok: false, timedOut: true }), CALL_TIMEOUT_MS);
      work.then(
        (value) => {
          this.deps.clearTimeout(timer);
          resolve({ ok: true, value });
        },
        (error: unknown) => {
          this.deps.clearTimeout(timer);
          reject(error instanceof Error ? error : new Error(String(error)));
        },
      );
    });
  }

  private async run(method: string, params: Record<string, unknown>): Promise<unknown> {
    const { apps, pluginId, text } = this.deps;
    if (!this.ready) throw new BridgeError("NOT_READY", text("plugins.bridge.notReady"));
    switch (method) {
      case "kv.get":
        this.need("kv");
        return apps.kvGet(pluginId, this.key(params));
      case "kv.set":
        this.need("kv");
        await apps.kvSet(pluginId, this.key(params), params.value ?? null);
        return null;
      case "kv.delete":
        this.need("kv");
        await apps.kvDelete(pluginId, this.key(params));
        return null;
      case "kv.keys":
        this.need("kv");
        return apps.kvKeys(pluginId);
      case "notify.toast":
        this.need("notify");
        if (typeof params.text !== "string" || params.text === "") throw new BridgeError("INVALID_PARAMS");
        this.deps.toast(params.text);
        return null;
      case "theme.get":
        return this.deps.theme();
      case "agent.chat":
        return this.chat(params);
      case "workflow.list":
        this.need("workflow.run");
        return apps.workflowList(pluginId);
      case "workflow.run":
        return this.workflowRun(params);
      default:
        throw new BridgeError("UNKNOWN_METHOD");
    }
  }

  private async chat(params: Record<string, unknown>): Promise<unknown> {
    const { apps, pluginId, text } = this.deps;
    this.need("agent.chat");
    if (isBlank(params.message)) throw new BridgeError("INVALID_PARAMS");
    let history: ChatTurn[] | undefined;
    if (params.history !== undefined && params.history !== null) {
      const checked = checkHistory(params.history);
      if (!checked) throw new BridgeError("INVALID_PARAMS");
      history = checked;
    }
    if (this.chatBusy) throw new BridgeError("BUSY", text("plugins.bridge.chatBusy"));
    this.chatBusy = true;
    try {
      const outcome = await this.race(apps.agentChat(pluginId, params.message as string, history));
      if (!outcome.ok) throw new BridgeError("TIMEOUT", text("plugins.bridge.chatTimeout"));
      return outcome.value;
    } catch (e) {
      if (e instanceof BridgeError) throw e;
      throw new BridgeError("AGENT_CHAT_FAILED", commandFailureText(e));
    } finally {
      this.chatBusy = false;
    }
  }

  private async workflowRun(params: Record<string, unknown>): Promise<unknown> {
    const { apps, pluginId, text } = this.deps;
    const refuse = (code: BridgeCode, reason: string, answer?: string): never => {
      this.deps.warn(text("plugins.bridge.runNotice", pluginId, reason));
      throw new BridgeError(code, answer);
    };
    if (!this.deps.permissions.includes("workflow.run")) refuse("PERMISSION_DENIED", text("plugins.bridge.noPermission"));
    if (isBlank(params.id)) refuse("INVALID_PARAMS", text("plugins.bridge.badWorkflow"));
    if (this.runBusy) refuse("BUSY", text("plugins.bridge.runBusy"), text("plugins.bridge.runBusy"));
    this.runBusy = true;
    try {
      const outcome = await this.race(apps.workflowRun(pluginId, params.id as string));
      if (!outcome.ok) throw new BridgeError("TIMEOUT", text("plugins.bridge.runTimeout"));
      return outcome.value;
    } catch (e) {
      if (e instanceof BridgeError) throw e;
      const message = commandFailureText(e);
      this.deps.warn(text("plugins.bridge.runNotice", pluginId, message));
      throw new BridgeError("WORKFLOW_RUN_FAILED", message);
    } finally {
      this.runBusy = false;
    }
  }
}
