// The window shell as a page sees it: every call goes to `invoke`, and the page's listeners are kept by
// event name, so that a test can announce an event to them and see whether one is listening.
type Handler = (payload: unknown) => void;

type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;
type InvokeText = (command: string, argsText: string) => Promise<string>;

// The text form of a call over `invoke`, as the real bridge carries it: the arguments read from their text,
// the answer written as text.
export function textFormOf(invoke: Invoke): InvokeText {
  return async (command, argsText) => JSON.stringify((await invoke(command, JSON.parse(argsText) as Record<string, unknown>)) ?? null);
}

// The installed shell's text form, with the commands of `texts` answered by the native side's own text and
// the argument texts of the commands of `sent` kept in their lists; the other calls as before.
export function overTextForm(texts: Record<string, string>, sent: Record<string, string[]> = {}) {
  const before = textFormOf(window.__VELKOR__!.invoke);
  window.__VELKOR__ = {
    ...window.__VELKOR__!,
    invokeText: async (command, argsText) => {
      sent[command]?.push(argsText);
      return texts[command] ?? before(command, argsText);
    },
  };
}

// A shell whose answers are the native side's texts: the text form hands them on as they stand, the plain
// form reads them as script numbers, as the bridge does.
export function installTextShell(answer: (command: string, argsText: string) => string) {
  window.__VELKOR__ = {
    invoke: async (command, args) => JSON.parse(answer(command, JSON.stringify(args ?? {}))) as unknown,
    invokeText: async (command, argsText) => answer(command, argsText),
    listen: async () => () => undefined,
  };
}

// The text form of a call goes to `invokeText` when the test gives one, else to `invoke` as the real bridge
// carries it.
export function installShell(
  invoke: Invoke,
  invokeText?: InvokeText,
) {
  const listeners = new Map<string, Set<Handler>>();
  window.__VELKOR__ = {
    invoke,
    invokeText: invokeText ?? textFormOf(invoke),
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
