// The window shell as a page sees it: every call goes to `invoke`, and the page's listeners are kept by
// event name, so that a test can announce an event to them and see whether one is listening.
type Handler = (payload: unknown) => void;

// The text form of a call goes to `invokeText` when the test gives one, else to `invoke` as the real bridge
// carries it (the arguments read from their text, the answer written as text).
export function installShell(
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>,
  invokeText?: (command: string, argsText: string) => Promise<string>,
) {
  const listeners = new Map<string, Set<Handler>>();
  window.__VELKOR__ = {
    invoke,
    invokeText:
      invokeText ??
      (async (command: string, argsText: string) => JSON.stringify((await invoke(command, JSON.parse(argsText) as Record<string, unknown>)) ?? null)),
    listen: async (event: string, handler: Handler) => {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return () => void set.delete(handler);
    },
  };
  return {
    announce: (event: string, payload: unknown) => {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
    listening: (event: string) => (listeners.get(event)?.size ?? 0) > 0,
  };
}
