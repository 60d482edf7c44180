// The one place pages reach the native side: named commands and window events. Outside the shell (a plain
// browser or the development server) commands answer null and no event arrives, so pages still render.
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

function messageOf(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error ?? "");
}

const MAX_LOGGED_RESULT = 50 * 1024;

export async function bridgeInvoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const s = shell();
  if (!s) {
    console.warn(`[Bridge] No mock registered for ${command}, returning null`);
    return null as T;
  }
  try {
    const result = await s.invoke(command, args ?? {});
    if (debug) {
      let text: string;
      try {
        text = JSON.stringify(result) ?? "undefined";
        if (text.length > MAX_LOGGED_RESULT) text = `<${text.length} bytes, too large, skipped>`;
      } catch {
        text = "<unserializable>";
      }
      console.debug(`[Bridge] invoke ${command} raw result: ${text}`);
    }
    return result as T;
  } catch (error) {
    const message = messageOf(error);
    console.warn(`[Bridge] invoke ${command} failed: ${message}`);
    throw new Error(`IPC invoke ${command} failed: ${message}`);
  }
}

export async function bridgeListen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const s = shell();
  if (!s) return () => {};
  try {
    return await s.listen(event, (payload) => handler(payload as T));
  } catch (error) {
    console.warn(`[Bridge] listen ${event} failed: ${messageOf(error)}`);
    return () => {};
  }
}
