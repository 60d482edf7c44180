// The phone page's connection pieces over their edge cases: the private-host test the page and the guard
// share, the relay cache, the device id, the pairing outcomes, the socket's back-off and watchdog, and what
// the service worker keeps.
import { describe, expect, it, vi } from "vitest";
import { isPrivateHost, readRelayCfg, writeRelayCfg, deviceIdFor, addressWithCode, RELAY_CFG_KEY, type KeyValue } from "../src/mobile/hosts";
import { call, headersFor, lockSeconds, pair, routeUrl, usableHint, AuthError, TimeoutError, type ApiEnv } from "../src/mobile/api";
import { SocketClient, socketUrl, type Timers } from "../src/mobile/socket";
import { handlingFor, isAppPage, PRECACHE } from "../src/mobile/sw";
import { historyRetryDelay } from "../src/mobile/controller";
import { Mem } from "./mem_storage";

describe("private hosts", () => {
  it.each([
    ["localhost", true],
    ["127.0.0.1", true],
    ["::1", true],
    ["[::1]", true],
    ["10.1.2.3", true],
    ["192.168.0.8", true],
    ["172.16.0.1", true],
    ["172.31.255.255", true],
    ["172.32.0.1", false],
    ["172.15.0.1", false],
    ["169.254.1.1", true],
    ["100.64.0.1", true],
    ["100.127.3.3", true],
    ["100.128.0.1", false],
    ["192.169.0.1", false],
    ["relay.example.com", false],
    ["10.0.0.256", false],
    ["8.8.8.8", false],
  ])("%s → %s", (host, want) => {
    expect(isPrivateHost(host)).toBe(want);
  });
});

describe("relay cache", () => {
  it("merges fields, stamps the time and forgets an entry older than a day or without a time", () => {
    const s = new Mem();
    writeRelayCfg(s, { lan_url: "http://192.168.1.5:18772" }, 1000);
    writeRelayCfg(s, { relay_url: "https://relay.test/d/dev1", device_id: "dev1" }, 2000);
    expect(readRelayCfg(s, 3000)).toEqual({ lan_url: "http://192.168.1.5:18772", relay_url: "https://relay.test/d/dev1", device_id: "dev1", ts: 2000 });
    expect(readRelayCfg(s, 2000 + 86_400_001)).toEqual({});
    expect(s.getItem(RELAY_CFG_KEY)).toBeNull();
    s.setItem(RELAY_CFG_KEY, JSON.stringify({ lan_url: "http://10.0.0.2" }));
    expect(readRelayCfg(s, 5)).toEqual({});
    s.setItem(RELAY_CFG_KEY, "{not json");
    expect(readRelayCfg(s, 5)).toEqual({});
  });

  it("treats storage that throws as empty", () => {
    const broken: KeyValue = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
      removeItem: () => {
        throw new Error("denied");
      },
    };
    expect(readRelayCfg(broken, 1)).toEqual({});
    expect(() => writeRelayCfg(broken, { lan_url: "http://10.0.0.1" }, 1)).not.toThrow();
  });

  it("ignores a hint without caller token or not enabled", () => {
    const full = { enabled: true, url: "wss://relay", device_id: "d", caller_token: "c", lan_url: "http://10.0.0.9:1", tunnel_url: "https://relay/d/d" };
    expect(usableHint(full)).toEqual({ url: "wss://relay", device_id: "d", lan_url: "http://10.0.0.9:1", tunnel_url: "https://relay/d/d" });
    expect(usableHint({ ...full, caller_token: undefined })).toBeNull();
    expect(usableHint({ ...full, enabled: false })).toBeNull();
    expect(usableHint({ ...full, url: "" })).toBeNull();
  });
});

describe("addresses", () => {
  it("finds the device id in the cache, the query, then the relay path", () => {
    expect(deviceIdFor({ device_id: "c" }, new URL("https://r.test/d/p/?device=q"))).toBe("c");
    expect(deviceIdFor({}, new URL("https://r.test/d/p/?device=q"))).toBe("q");
    expect(deviceIdFor({}, new URL("https://r.test/d/p/?device_id=q2"))).toBe("q2");
    expect(deviceIdFor({}, new URL("https://r.test/d/p%20x/mobile.html"))).toBe("p x");
    expect(deviceIdFor({}, new URL("https://r.test/mobile.html"))).toBeUndefined();
  });

  it("builds route URLs and the jump address with a one-time code, never a token", () => {
    expect(routeUrl(null, "./history")).toBe("/history");
    expect(routeUrl("http://10.0.0.2:18772/", "/history")).toBe("http://10.0.0.2:18772/history");
    const jump = new URL(addressWithCode("http://10.0.0.2:18772/", 42, "c0de", "dev 1"));
    expect(jump.pathname).toBe("/");
    expect([...jump.searchParams.keys()]).toEqual(["t", "code", "device"]);
    expect(jump.searchParams.get("device")).toBe("dev 1");
  });

  it("sends the device header only to a non-private host and the token only when asked", () => {
    const page = new URL("https://relay.test/d/dev1/");
    expect(headersFor({ page, base: null, device: "dev1", token: "t" }, true, false)).toEqual({ "X-Tunnel-Device": "dev1", "X-Mobile-Token": "t" });
    expect(headersFor({ page, base: "http://192.168.1.2:18772", device: "dev1", token: "t" }, false, true)).toEqual({ "Content-Type": "application/json" });
  });

  it("opens the socket with the token as sub-protocol only", () => {
    expect(socketUrl(new URL("https://relay.test/d/x/"), null, "x")).toBe("wss://relay.test/ws?device=x");
    expect(socketUrl(new URL("https://relay.test/"), "http://10.0.0.3:18772", undefined)).toBe("ws://10.0.0.3:18772/ws");
  });
});

function fakeFetch(status: number, body: unknown): typeof fetch {
  return (async () => new Response(typeof body === "string" ? body : JSON.stringify(body), { status })) as typeof fetch;
}
const env = (f: typeof fetch): ApiEnv => ({ page: new URL("http://127.0.0.1:1/"), base: null, token: "tok", device: undefined, fetch: f });

describe("pairing outcomes", () => {
  it.each([
    [200, { token: " abc " }, { kind: "ok", token: "abc" }],
    [200, {}, { kind: "network" }],
    [401, { error: "密码错误" }, { kind: "wrong" }],
    [429, { error: "尝试过多，请 37 秒后重试" }, { kind: "locked", seconds: 37 }],
    [429, { error: "locked" }, { kind: "locked", seconds: 60 }],
    [503, { error: "桌面端未设置配对密码" }, { kind: "no-password" }],
    [500, "oops", { kind: "network" }],
  ])("status %i", async (status, body, want) => {
    expect(await pair(env(fakeFetch(status, body)), { password: "x" })).toEqual(want);
  });

  it("reads the wait before 秒", () => {
    expect(lockSeconds("请 5 秒后")).toBe(5);
    expect(lockSeconds("尝试过多，请 0 秒后重试")).toBe(1);
    expect(lockSeconds(undefined)).toBe(60);
  });

  it("raises the authentication error on a 401 and a time-out when the time runs out", async () => {
    await expect(call(env(fakeFetch(401, "")), "/history")).rejects.toBeInstanceOf(AuthError);
    const hang = ((_u: string, init: RequestInit) =>
      new Promise((_r, reject) => init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))))) as unknown as typeof fetch;
    vi.useFakeTimers();
    const p = call(env(hang), "/message", { method: "POST", body: {}, timeout: 15_000 });
    const caught = p.catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(await caught).toBeInstanceOf(TimeoutError);
    vi.useRealTimers();
  });
});

// A clock and timers the test moves by hand.
class ManualTimers implements Timers {
  t = 0;
  private next = 1;
  private jobs = new Map<number, { at: number; f: () => void; every: number | null }>();
  now() {
    return this.t;
  }
  setTimeout(f: () => void, ms: number) {
    const id = this.next++;
    this.jobs.set(id, { at: this.t + ms, f, every: null });
    return id;
  }
  clearTimeout(id: number) {
    this.jobs.delete(id);
  }
  setInterval(f: () => void, ms: number) {
    const id = this.next++;
    this.jobs.set(id, { at: this.t + ms, f, every: ms });
    return id;
  }
  clearInterval(id: number) {
    this.jobs.delete(id);
  }
  advance(ms: number) {
    const end = this.t + ms;
    for (;;) {
      let first: [number, { at: number; f: () => void; every: number | null }] | null = null;
      for (const e of this.jobs) if (e[1].at <= end && (!first || e[1].at < first[1].at)) first = e;
      if (!first) break;
      const [id, job] = first;
      this.t = job.at;
      if (job.every === null) this.jobs.delete(id);
      else job.at += job.every;
      job.f();
    }
    this.t = end;
  }
}

class FakeSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  readyState = 0;
  sent: string[] = [];
  onmessage: ((m: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  constructor(
    public url: string,
    public protocols: string[],
  ) {}
  send(d: string) {
    this.sent.push(d);
  }
  close() {
    this.readyState = 3;
    this.onclose?.();
  }
  open() {
    this.readyState = 1;
    this.onmessage?.({ data: JSON.stringify({ type: "ws_connected" }) });
  }
}

describe("socket client", () => {
  function client() {
    const timers = new ManualTimers();
    const sockets: Array<{ s: FakeSocket; at: number }> = [];
    const events: unknown[] = [];
    const statuses: string[] = [];
    let ready = 0;
    vi.stubGlobal("WebSocket", FakeSocket);
    const c = new SocketClient({
      url: "ws://127.0.0.1:1/ws",
      token: "tok",
      timers,
      create: (u, p) => {
        const s = new FakeSocket(u, p);
        sockets.push({ s, at: timers.now() });
        return s as unknown as WebSocket;
      },
      onStatus: (s) => statuses.push(s),
      onConnected: () => ready++,
      onEvent: (e) => events.push(e),
    });
    return { c, timers, sockets, events, statuses, ready: () => ready };
  }

  it("reconnects after 1, 2, 4, 8, 16, 30, 30 s and starts again at 1 s once connected", () => {
    const { c, timers, sockets } = client();
    c.start();
    expect(sockets[0]?.s.protocols).toEqual(["auth.tok"]);
    const closedAt: number[] = [];
    for (let i = 0; i < 7; i++) {
      closedAt.push(timers.now());
      sockets[sockets.length - 1]?.s.close();
      timers.advance(30_000);
    }
    const gaps = sockets.slice(1).map((x, i) => x.at - (closedAt[i] ?? 0));
    expect(gaps).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    const last = sockets[sockets.length - 1]?.s;
    last?.open();
    const at = timers.now();
    last?.close();
    timers.advance(1000);
    expect(sockets[sockets.length - 1]?.at).toBe(at + 1000);
    c.dispose();
  });

  it("replaces a socket silent for 45 s, keeps one that hears heartbeats, and pings every 15 s", () => {
    const { c, timers, sockets, events, ready } = client();
    c.start();
    sockets[0]?.s.open();
    expect(ready()).toBe(1);
    for (let i = 0; i < 6; i++) {
      timers.advance(10_000);
      sockets[0]?.s.onmessage?.({ data: '{"type":"heartbeat"}' });
    }
    expect(sockets.length).toBe(1);
    expect(sockets[0]?.s.sent.filter((x) => x === '{"type":"ping"}').length).toBe(4);
    sockets[0]?.s.onmessage?.({ data: "not json" });
    sockets[0]?.s.onmessage?.({ data: '{"type":"llm_text_delta","text":"a"}' });
    expect(events).toEqual([{ type: "llm_text_delta", text: "a" }]);
    timers.advance(44_000);
    expect(sockets.length).toBe(1);
    timers.advance(7_000);
    expect(sockets.length).toBe(2);
    expect(sockets[0]?.s.onmessage).toBeNull();
    c.dispose();
  });

  it("a poke reconnects a closed socket at once", () => {
    const { c, timers, sockets } = client();
    c.start();
    sockets[0]?.s.close();
    timers.advance(1000);
    sockets[1]?.s.close(); // next try in 2 s
    c.poke();
    expect(sockets.length).toBe(3);
    expect(sockets[2]?.at).toBe(timers.now());
    c.dispose();
  });
});

describe("history retry", () => {
  it("waits 3, 6, 12, 24, then 30 s", () => {
    expect([0, 1, 2, 3, 4, 5].map(historyRetryDelay)).toEqual([3000, 6000, 12000, 24000, 30000, 30000]);
  });
});

describe("service worker", () => {
  it.each([
    ["/history", "network"],
    ["/history?x=1", "network"],
    ["/sessions", "network"],
    ["/agent-status", "network"],
    ["/model-config", "network"],
    ["/relay-hint", "network"],
    ["/custom-agents", "network"],
    ["/file", "network"],
    ["/identity", "network"],
    ["/health", "network"],
    ["/ws", "network"],
    ["/message", "network"],
    ["/", "page"],
    ["", "page"],
    ["/mobile.html", "page"],
    ["/d/dev1/mobile.html", "page"],
    ["/d/dev1/", "page"],
    ["/assets/mobile.html-abc.js", "shell"],
    ["/d/dev1/assets/mobile-x.css", "shell"],
    ["/manifest.json", "shell"],
    ["/icons/icon-192.png", "shell"],
    ["/icons/other.png", "network"],
    ["/plugins/a.b/index.html", "network"],
  ])("%s is %s", (path, want) => {
    expect(handlingFor(path.split("?")[0] ?? "")).toBe(want);
  });

  it("pre-caches the page, manifest and five icons", () => {
    expect(PRECACHE).toHaveLength(7);
  });

  it("stores only the application page, not a relay status page", async () => {
    const html = (body: string, status = 200) => new Response(body, { status, headers: { "content-type": "text/html; charset=utf-8" } });
    expect(await isAppPage(html('<body><div id="root"></div></body>'))).toBe(true);
    expect(await isAppPage(html("<body>设备离线</body>"))).toBe(false);
    expect(await isAppPage(html('<div id="root">', 503))).toBe(false);
    expect(await isAppPage(new Response('<div id="root">', { headers: { "content-type": "text/plain" } }))).toBe(false);
  });
});
