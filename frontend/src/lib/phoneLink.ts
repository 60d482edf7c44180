// What the phone connection page derives from the phone server's and the relay's status.

import type { RelayClientStatus } from "../generated/commands.gen";

export interface ServerStatus {
  running: boolean;
  port: number | null;
  lanUrl: string | null;
  passwordSet: boolean;
  paired: boolean;
  /** Bound to every interface (the local network reaches it), else to loopback alone (plugin hosting). */
  listenAll: boolean;
}

export interface Channel {
  status: string;
  attempts: number;
  reason: string;
}

export interface RelayStatus {
  enabled: boolean;
  publicUrl: string;
  deviceId: string;
  relay: Channel | null;
  tunnel: Channel | null;
  /** The configuration names a node, a device id and a token: the relay can be switched on. */
  configured: boolean;
  /** The phone page's address with the caller token the relay lets a phone in with (for the code); "" without. */
  scanUrl: string;
}


export function readServer(answer: unknown): ServerStatus | null {
  if (typeof answer !== "object" || answer === null) return null;
  const a = answer as Record<string, unknown>;
  return {
    running: a.running === true,
    port: typeof a.port === "number" ? a.port : null,
    lanUrl: typeof a.lan_url === "string" && a.lan_url !== "" ? a.lan_url : null,
    passwordSet: a.password_set === true,
    paired: typeof a.token === "string" && a.token !== "",
    listenAll: a.listen_all === true,
  };
}

type ChannelState = RelayClientStatus["state"]["relay"];

/** Only a fault gives its reason: a retrying channel shows its count of attempts. */
function channel(c: ChannelState): Channel {
  switch (c.status) {
    case "retrying":
      return { status: c.status, attempts: c.attempts, reason: "" };
    case "fault":
      return { status: c.status, attempts: 0, reason: c.reason };
    default:
      return { status: c.status, attempts: 0, reason: "" };
  }
}

export function readRelay(answer: RelayClientStatus | null): RelayStatus | null {
  if (answer === null) return null;
  return {
    enabled: answer.enabled,
    publicUrl: answer.public_url ?? "",
    deviceId: answer.device_id,
    relay: channel(answer.state.relay),
    tunnel: channel(answer.state.tunnel),
    configured: answer.configured === true,
    scanUrl: answer.scan_url ?? "",
  };
}

export type Route = "off" | "relay" | "fault" | "retrying" | "lan";

export function routeOf(server: ServerStatus | null, relay: RelayStatus | null): Route {
  if (!server?.running) return "off";
  const states = [relay?.relay?.status, relay?.tunnel?.status];
  if (states.includes("connected")) return "relay";
  // A relay that fails or reconnects does not stop the phone on the local network: the route is the
  // local one then, and the failed part is named beside it (faultedParts).
  if (server.lanUrl) return "lan";
  if (states.includes("fault")) return "fault";
  if (states.includes("retrying")) return "retrying";
  return "off";
}

export type RelayPart = "relay" | "tunnel";

/** The relay's parts at fault or reconnecting, while the server runs and no relay route is up. */
export function troubledParts(server: ServerStatus | null, relay: RelayStatus | null): Array<{ part: RelayPart; channel: Channel }> {
  if (!server?.running || !relay || routeOf(server, relay) === "relay") return [];
  const parts: Array<{ part: RelayPart; channel: Channel | null }> = [
    { part: "relay", channel: relay.relay },
    { part: "tunnel", channel: relay.tunnel },
  ];
  return parts.flatMap(({ part, channel: c }) => (c && (c.status === "fault" || c.status === "retrying") ? [{ part, channel: c }] : []));
}
/** The relay host's public HTTP port, where a relay node serves the phone page. */
export const RELAY_PUBLIC_PORT = 18081;

/** The phone page's address on an own relay node given no public entry: the node's host on the public port,
 * over http for a ws:// node and https for wss://, the node's own port and path dropped (the native side
 * derives it alike when no public address is stored). "" when the address names no such host. */
export function publicEntryOf(nodeUrl: string): string {
  let url = nodeUrl.trim();
  while (url.endsWith("/")) url = url.slice(0, -1);
  const sep = url.indexOf("://");
  if (sep < 0) return "";
  const scheme = url.slice(0, sep) === "ws" ? "http" : url.slice(0, sep) === "wss" ? "https" : null;
  if (!scheme) return "";
  const rest = url.slice(sep + 3);
  const authority = rest.includes("/") ? rest.slice(0, rest.indexOf("/")) : rest;
  const close = authority.indexOf("]");
  const host = authority.startsWith("[") && close > 0 ? authority.slice(0, close + 1) : authority.split(":")[0];
  return host ? `${scheme}://${host}:${RELAY_PUBLIC_PORT}` : "";
}

/** The scan link: the relay's public address with `t` set to the given time in milliseconds. */
export function scanLink(publicUrl: string, now: number): string {
  return `${publicUrl}${publicUrl.includes("?") ? "&" : "?"}t=${now}`;
}

/** A command's error, cut to the part after the last "failed:" when there is one. */
export function shortError(error: unknown): string {
  const message = error instanceof Error ? error.message : String(error ?? "");
  const at = message.lastIndexOf("failed:");
  return (at >= 0 ? message.slice(at + "failed:".length) : message).trim();
}

/** Whether a channel was refused with HTTP 401 or 403 (the device key does not match the relay). */
export function refusedByRelay(c: Channel | null): boolean {
  return c !== null && /\b(401|403)\b/.test(c.reason);
}
