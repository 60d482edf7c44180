// The one place pages reach the native side: named commands and window events, typed by the native
// declarations (generated/commands.gen.ts and events.gen.ts, written at build time). Outside the shell (a
// plain browser or the development server) commands answer null and no event arrives, so pages still render.
import type { CallableCommand, CommandAnswer, CommandArgs, CommandArgsParam, NotBuiltCommand } from "./generated/commands.gen";
import type { EventName, EventPayload } from "./generated/events.gen";
import { parseLossless, stringifyLossless } from "./lib/losslessJson";
import type { VelkorShell } from "./shell";

const debug = (() => {
  try {
    return window.localStorage.getItem("velkor:debug") === "1";
  } catch {
    return false;
  }
})();

export function isDebugEnabled(): boolean {
  return debug;
}

function shell(): VelkorShell | undefined {
  return window.__VELKOR__;
}


/** The lead of a native refusal because another task holds the desktop's automation (the window, the
 * browser, the input devices). */
export const AUTOMATION_BUSY = "automation_busy";

/** An error's text: the value itself for a string, its message for an error object, else its string form. */
export function errorMessageText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return error === null || error === undefined ? "" : String(error);
}

export function isAutomationBusy(error: unknown): boolean {
  return errorMessageText(error).startsWith(AUTOMATION_BUSY);
}

/** What a person reads of a native error: a busy refusal without its lead (one ":" and the blanks around
 * it dropped; the whole text when nothing is left), any other error's text as it is. */
export function backendErrorMessage(error: unknown): string {
  const text = errorMessageText(error);
  if (!text.startsWith(AUTOMATION_BUSY)) return text;
  const rest = text.slice(AUTOMATION_BUSY.length).trim().replace(/^:/, "").trim();
  return rest === "" ? text : rest;
}

/** A failed command's own words: its error's text without the lead "IPC invoke <command> failed: " that the
 * bridge puts before them (any other error's text as it is). */
export function commandFailureText(error: unknown): string {
  return errorMessageText(error).replace(/^IPC invoke \S+ failed: /, "");
}

const MAX_LOGGED_RESULT = 50 * 1024;

// The window shell refuses a message from the page above this many bytes before reading it.
export const MAX_BRIDGE_MESSAGE_BYTES = 72 * 1024 * 1024;
// What a call's message holds beside its arguments: the page's token and the command's name.
const MESSAGE_FRAME_BYTES = 1024;

const utf8 = new TextEncoder();
// A text JSON writes as it stands, one byte a character (a data URL's Base64, for one).
const PLAIN_JSON_TEXT = /^[\x20\x21\x23-\x5b\x5d-\x7e]*$/;

/** The bytes a call with `args` posts to the window shell, at most: the arguments as UTF-8 JSON text and
 * room for the rest of the message. A long plain text (a picture) is counted by its length, not copied
 * into the measured text (it stands there as a null). */
export function callMessageBytes(args: object): number {
  let bytes = MESSAGE_FRAME_BYTES;
  const text = JSON.stringify(args, (_key, value: unknown) => {
    if (typeof value !== "string" || value.length < 4096 || !PLAIN_JSON_TEXT.test(value)) return value;
    bytes += value.length + 2;
    return null;
  });
  return bytes + utf8.encode(text ?? "").length;
}

// Outside the shell the page still learns who it is and that no model is configured.
const OUTSIDE_ANSWERS: Record<string, () => unknown> = {
  get_session_info: () => ({ version: "mobile", name: "Velkor", description: "Velkor Mobile" }),
  get_current_config: () => ({ api_key: "", model: "", provider: "", base_url: "" }),
  is_llm_configured: () => false,
};

async function invokeShell(command: string, args: object | undefined, lossless = false): Promise<unknown> {
  const s = shell();
  if (!s) {
    const answer = OUTSIDE_ANSWERS[command];
    if (answer) return answer();
    console.warn(`[Bridge] No mock registered for ${command}, returning null`);
    return null;
  }
  try {
    const result =
      lossless && s.invokeText
        ? parseLossless(await s.invokeText(command, stringifyLossless(args ?? {})))
        : await s.invoke(command, (args ?? {}) as Record<string, unknown>);
    if (debug) {
      let text: string;
      try {
        text = lossless ? stringifyLossless(result) : (JSON.stringify(result) ?? "undefined");
        if (text.length > MAX_LOGGED_RESULT) text = `<${text.length} bytes, too large, skipped>`;
      } catch {
        text = "<unserializable>";
      }
      console.debug(`[Bridge] invoke ${command} raw result: ${text}`);
    }
    return result;
  } catch (error) {
    const message = errorMessageText(error);
    console.warn(`[Bridge] invoke ${command} failed: ${message}`);
    throw new Error(`IPC invoke ${command} failed: ${message}`);
  }
}

/** Calls a command the program answers, with its declared arguments; gives its declared answer (null
 * outside the shell). A name that is not declared, or is declared but not built, fails the type check. */
export async function bridgeInvoke<C extends CallableCommand>(command: C, ...args: CommandArgsParam<C>): Promise<CommandAnswer<C> | null> {
  return (await invokeShell(command, args[0])) as CommandAnswer<C> | null;
}

export type Invoke = typeof bridgeInvoke;

/** The same call for data that may hold integers past a script number's reach (a workflow's step
 * arguments): they travel as JSON text both ways and such integers stay LosslessNumber values
 * (lib/losslessJson.ts), so the page hands back the digits it was given. */
export async function bridgeInvokeLossless<C extends CallableCommand>(command: C, ...args: CommandArgsParam<C>): Promise<CommandAnswer<C> | null> {
  return (await invokeShell(command, args[0], true)) as CommandAnswer<C> | null;
}

/** One call chosen at run time (a dialog's approve or reject, a save that adds or updates): the pair of a
 * command and its arguments, checked together. */
export type CommandCall<C extends CallableCommand = CallableCommand> = { [K in C]: { command: K; args: CommandArgs<K> } }[C];

export function invokeCall(invoke: Invoke, call: CommandCall): Promise<unknown> {
  // The pair was checked where it was built; the generic signature cannot follow a union of pairs.
  return (invoke as (command: string, args: unknown) => Promise<unknown>)(call.command, call.args);
}

/** A call whose command a generic caller passes on (the caller's own signature checks the pair). */
export function invokeWith<C extends CallableCommand>(invoke: Invoke, command: C, args?: CommandArgs<C>): Promise<CommandAnswer<C> | null> {
  return (invoke as (command: string, args: unknown) => Promise<CommandAnswer<C> | null>)(command, args);
}

let notBuiltNotice: (command: NotBuiltCommand) => void = () => undefined;

/** Where the page tells the user that a feature is not part of this build yet (the main window's toasts). */
export function setNotBuiltNotice(show: (command: NotBuiltCommand) => void): () => void {
  notBuiltNotice = show;
  return () => {
    if (notBuiltNotice === show) notBuiltNotice = () => undefined;
  };
}

export type NotBuiltAnswer<C extends NotBuiltCommand> = { available: true; answer: CommandAnswer<C> | null } | { available: false };

/** Calls a command that is declared but not built yet. The native side answers "not found" until its area
 * is built; the user then sees the "not available yet" notice and the call is not available. Once the
 * command is built its declaration says so, and this call no longer type-checks: the call site moves to
 * bridgeInvoke. */
export async function bridgeInvokeNotBuilt<C extends NotBuiltCommand>(command: C, ...args: CommandArgsParam<C>): Promise<NotBuiltAnswer<C>> {
  try {
    return { available: true, answer: (await invokeShell(command, args[0])) as CommandAnswer<C> | null };
  } catch {
    notBuiltNotice(command);
    return { available: false };
  }
}

export async function bridgeListen<E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void): Promise<() => void> {
  const s = shell();
  if (!s) return () => {};
  try {
    return await s.listen(event, (payload) => handler(payload as EventPayload<E>));
  } catch (error) {
    console.warn(`[Bridge] listen ${event} failed: ${errorMessageText(error)}`);
    return () => {};
  }
}
