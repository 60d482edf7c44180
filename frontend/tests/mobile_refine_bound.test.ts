// @vitest-environment jsdom
// How long the phone page waits for a refine. Its request to /refine gives up after 20 minutes, while the
// desktop bounds a local model's refine by the provider's configured time-out plus a minute (1,260 s for
// a time-out of 1,200 s) and ends it with its own events. Past its request's bound the page follows the
// refine for as long as the desktop's status says it runs, and gives it up on its own only when the desktop
// runs none and the refine's end never arrived.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TIMEOUT } from "../src/mobile/api";
import { MobileController, ROUTE } from "../src/mobile/controller";
import { Mem } from "./mem_storage";

// The socket the page opens, driven by the test as the desktop's phone server.
class FakeSocket {
  readyState: number = WebSocket.OPEN;
  onmessage: ((m: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  send(): void {}
  close(): void {
    this.readyState = WebSocket.CLOSED;
  }
  frame(v: unknown): void {
    this.onmessage?.({ data: JSON.stringify(v) });
  }
}

const json = (v: unknown, status = 200) => new Response(JSON.stringify(v), { status });

// The desktop as the page reaches it: its routes, its socket, and whether it runs a refine. A refine request
// is answered when the desktop's refine ends, or aborted by the page.
function desktop() {
  const state = { refining: false };
  let socket: FakeSocket | null = null;
  let answerRefine: ((r: Response) => void) | null = null;
  const refineCalls: string[] = [];
  const fetch = (async (input: RequestInfo | URL, init?: RequestInit) => {
    const path = new URL(String(input), "http://192.168.1.5:18772").pathname;
    if (path === "/refine") {
      refineCalls.push(path);
      return new Promise<Response>((resolve, reject) => {
        answerRefine = resolve;
        init?.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
      });
    }
    if (path === "/agent-status") return json({ running: false, refine_active: state.refining });
    if (path === "/history") return json([]);
    return json({});
  }) as typeof globalThis.fetch;
  return {
    state,
    refineCalls,
    fetch,
    createSocket: () => {
      socket = new FakeSocket();
      return socket as unknown as WebSocket;
    },
    event(ev: Record<string, unknown>) {
      socket?.frame(ev);
    },
    // The refine ends on the desktop: its request is answered; `heard` false: the page misses its events.
    endRefine(events: Record<string, unknown>[], heard = true) {
      state.refining = false;
      if (heard) for (const ev of events) socket?.frame(ev);
      answerRefine?.(json({ ok: true }));
    },
  };
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

async function startRefine() {
  const desk = desktop();
  const c = new MobileController({
    page: new URL("http://192.168.1.5:18772/mobile.html?token=tok"),
    local: new Mem(),
    fetch: desk.fetch,
    timers: {
      now: () => Date.now(),
      setTimeout: (f, ms) => window.setTimeout(f, ms),
      clearTimeout: (id) => window.clearTimeout(id),
      setInterval: (f, ms) => window.setInterval(f, ms),
      clearInterval: (id) => window.clearInterval(id),
    },
    navigate: () => undefined,
    replaceAddress: () => undefined,
    reload: () => undefined,
    visible: () => true,
    createSocket: desk.createSocket,
  });
  const toasts: string[] = [];
  c.subscribe(() => {
    const t = c.get().toast;
    if (t !== null && toasts[toasts.length - 1] !== t) toasts.push(t);
  });
  await c.start();
  desk.event({ type: "ws_connected" });
  await vi.advanceTimersByTimeAsync(0);
  // The desktop asks for a refine it must run now; the page starts it.
  desk.state.refining = true;
  desk.event({ type: "refine_prompt", forced: true, current_tokens: 120_000, context_window: 128_000 });
  desk.event({ type: "refine_executing" });
  await vi.advanceTimersByTimeAsync(0);
  expect(desk.refineCalls).toHaveLength(1);
  expect(c.get().conv.refining).toBe(true);
  return { desk, c, toasts };
}

// Time passes with the socket kept alive, as the phone server's heartbeats keep it.
async function pass(desk: ReturnType<typeof desktop>, ms: number) {
  for (let left = ms; left > 0; left -= 10_000) {
    desk.event({ type: "heartbeat" });
    await vi.advanceTimersByTimeAsync(Math.min(10_000, left));
  }
}

const refineRecords = (c: MobileController) => c.get().conv.messages.filter((m) => m.role === "refine");

describe("a refine on the phone", () => {
  it("stays on past its request's bound while the desktop runs it, and shows the desktop's result", async () => {
    const { desk, c, toasts } = await startRefine();
    await pass(desk, TIMEOUT.refine + 40_000);
    expect(c.get().conv.refining).toBe(true);
    expect(toasts).toEqual([]);

    // A local model's refine with a time-out of 1,200 s, which the desktop allows 1,260 s.
    desk.endRefine([{ type: "session_refined", summary: "要点一二", message_count: 30, session_id: "s1" }]);
    await pass(desk, 10_000);
    expect(c.get().conv.refining).toBe(false);
    expect(refineRecords(c).map((m) => [m.content, m.streaming === true])).toEqual([["要点一二", false]]);
    expect(toasts).toEqual([]);
    c.dispose();
  });

  it("shows the desktop's failure when the desktop's own time-out ends it", async () => {
    const { desk, c, toasts } = await startRefine();
    await pass(desk, TIMEOUT.refine + 50_000);
    const failure = "提炼失败：提炼超时（1260s），会话保持不变。";
    desk.endRefine([{ type: "refine_failed", message: failure }]);
    await pass(desk, 10_000);
    expect(c.get().conv.refining).toBe(false);
    expect(c.get().conv.messages.map((m) => [m.role, m.content])).toEqual([["system", failure]]);
    expect(toasts).toEqual([]);
    c.dispose();
  });

  it("is given up once the desktop runs none and the refine's end never arrived", async () => {
    const { desk, c } = await startRefine();
    await pass(desk, TIMEOUT.refine + 10_000);
    expect(c.get().conv.refining).toBe(true);
    desk.endRefine([], false);
    await pass(desk, 2 * ROUTE.runningPoll);
    expect(c.get().conv.refining).toBe(false);
    expect(refineRecords(c)).toEqual([]);
    c.dispose();
  });

  it("fails at its request's bound when the desktop runs no refine", async () => {
    const { desk, c, toasts } = await startRefine();
    // The refine ended on the desktop without a word reaching the page, and its answer was lost.
    desk.state.refining = false;
    await pass(desk, TIMEOUT.refine + 10_000);
    expect(c.get().conv.refining).toBe(false);
    expect(toasts).toHaveLength(1);
    c.dispose();
  });
});
