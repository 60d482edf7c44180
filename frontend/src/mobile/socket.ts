// The phone's one WebSocket to /ws: reconnects with a doubling back-off, a watchdog that replaces a socket
// silent for too long, a ping to keep it open, and a poke for when the page comes back to the foreground.
// The token goes only as the "auth." sub-protocol, never into the address.

export type SocketStatus = "connecting" | "online" | "offline";

export const SOCKET = {
  backoffStart: 1_000,
  backoffMax: 30_000,
  watchdogPeriod: 10_000,
  silenceLimit: 45_000,
  pingPeriod: 15_000,
} as const;

export interface Timers {
  now(): number;
  setTimeout(f: () => void, ms: number): number;
  clearTimeout(id: number): void;
  setInterval(f: () => void, ms: number): number;
  clearInterval(id: number): void;
}

export const browserTimers: Timers = {
  now: () => Date.now(),
  setTimeout: (f, ms) => window.setTimeout(f, ms),
  clearTimeout: (id) => window.clearTimeout(id),
  setInterval: (f, ms) => window.setInterval(f, ms),
  clearInterval: (id) => window.clearInterval(id),
};

export interface SocketOptions {
  url: string; // ws(s)://host/ws?device=…
  token: string;
  onStatus(status: SocketStatus): void;
  onConnected(): void;
  onEvent(event: unknown): void;
  timers?: Timers | undefined;
  create?: ((url: string, protocols: string[]) => WebSocket) | undefined;
}

// ws: or wss: by the base's scheme (else the page's) to the base's host (else the page's), /ws, the device.
export function socketUrl(page: URL, base: string | null, device: string | undefined): string {
  let origin = page;
  if (base) {
    try {
      origin = new URL(base);
    } catch {
      origin = page;
    }
  }
  const scheme = origin.protocol === "https:" ? "wss:" : "ws:";
  const q = device ? "?device=" + encodeURIComponent(device) : "";
  return scheme + "//" + origin.host + "/ws" + q;
}

export class SocketClient {
  private ws: WebSocket | null = null;
  private backoff: number = SOCKET.backoffStart;
  private lastFrame = 0;
  private reconnect: number | null = null;
  private ping: number | null = null;
  private watchdog: number | null = null;
  private disposed = false;
  private readonly t: Timers;
  status: SocketStatus = "connecting";

  constructor(private readonly o: SocketOptions) {
    this.t = o.timers ?? browserTimers;
  }

  start(): void {
    this.watchdog = this.t.setInterval(() => this.checkSilence(), SOCKET.watchdogPeriod);
    this.connect();
  }

  dispose(): void {
    this.disposed = true;
    if (this.reconnect !== null) this.t.clearTimeout(this.reconnect);
    if (this.watchdog !== null) this.t.clearInterval(this.watchdog);
    this.stopPing();
    this.detach(true);
  }

  // Back to the foreground: a missing or closed socket reconnects now; a silent one is replaced.
  poke(): void {
    if (this.disposed) return;
    const ws = this.ws;
    if (!ws || ws.readyState === WebSocket.CLOSED || ws.readyState === WebSocket.CLOSING) {
      if (this.reconnect !== null) this.t.clearTimeout(this.reconnect);
      this.reconnect = null;
      this.backoff = SOCKET.backoffStart;
      this.detach(true);
      this.connect();
      return;
    }
    if (this.t.now() - this.lastFrame > SOCKET.silenceLimit) this.kill();
  }

  private setStatus(s: SocketStatus): void {
    this.status = s;
    this.o.onStatus(s);
  }

  private connect(): void {
    if (this.disposed) return;
    this.reconnect = null;
    this.setStatus("connecting");
    this.lastFrame = this.t.now();
    let ws: WebSocket;
    try {
      const create = this.o.create ?? ((u, p) => new WebSocket(u, p));
      ws = create(this.o.url, ["auth." + this.o.token]);
    } catch {
      this.closed();
      return;
    }
    this.ws = ws;
    ws.onmessage = (m) => this.frame(m.data);
    ws.onclose = () => {
      if (this.ws === ws) this.closed();
    };
    ws.onerror = () => {
      try {
        ws.close();
      } catch {
        // already closing
      }
    };
    this.stopPing();
    this.ping = this.t.setInterval(() => {
      if (this.ws === ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: "ping" }));
    }, SOCKET.pingPeriod);
  }

  private frame(data: unknown): void {
    this.lastFrame = this.t.now();
    if (typeof data !== "string") return;
    let v: unknown;
    try {
      v = JSON.parse(data);
    } catch {
      return;
    }
    if (!v || typeof v !== "object" || Array.isArray(v)) return;
    const ev = v as Record<string, unknown>;
    if (typeof ev.type !== "string") return;
    if (ev.type === "ws_connected") {
      this.backoff = SOCKET.backoffStart;
      this.setStatus("online");
      this.o.onConnected();
      return;
    }
    if (ev.type === "heartbeat") return;
    this.o.onEvent(ev);
  }

  private closed(): void {
    this.ws = null;
    this.stopPing();
    if (this.disposed) return;
    this.setStatus("offline");
    this.schedule();
  }

  private schedule(): void {
    if (this.reconnect !== null) return;
    const delay = this.backoff;
    this.backoff = Math.min(this.backoff * 2, SOCKET.backoffMax);
    this.reconnect = this.t.setTimeout(() => this.connect(), delay);
  }

  private checkSilence(): void {
    const ws = this.ws;
    if (!ws) return;
    if ((ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING) && this.t.now() - this.lastFrame >= SOCKET.silenceLimit) {
      this.kill();
    }
  }

  // Detaches the socket's handlers, closes it and reconnects after the back-off.
  private kill(): void {
    this.detach(true);
    this.stopPing();
    if (this.disposed) return;
    this.setStatus("offline");
    this.schedule();
  }

  private detach(close: boolean): void {
    const ws = this.ws;
    this.ws = null;
    if (!ws) return;
    ws.onmessage = null;
    ws.onclose = null;
    ws.onerror = null;
    if (close) {
      try {
        ws.close();
      } catch {
        // closing a socket that never opened
      }
    }
  }

  private stopPing(): void {
    if (this.ping !== null) this.t.clearInterval(this.ping);
    this.ping = null;
  }
}
