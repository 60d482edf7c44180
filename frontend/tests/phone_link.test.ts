import { describe, expect, it } from "vitest";
import { publicEntryOf, readRelay, readServer, refusedByRelay, routeOf, scanLink, shortError, troubledParts } from "../src/lib/phoneLink";
import type { RelayClientStatus } from "../src/generated/commands.gen";

const server = (over: Record<string, unknown> = {}) => readServer({ running: true, port: 18772, lan_url: null, password_set: true, ...over });
type ChannelState = RelayClientStatus["state"]["relay"];
const channelOf = (status: string): ChannelState =>
  status === "retrying"
    ? { status, since: 1, attempts: 3, last_error: "closed" }
    : status === "fault"
      ? { status, reason: "HTTP 401" }
      : { status: status === "connected" ? "connected" : "disabled" };
const relay = (relayStatus: string, tunnelStatus: string) =>
  readRelay({ enabled: true, public_url: "https://r.example/d/x", device_id: "x", configured: true, scan_url: "https://r.example/d/x?caller_token=c", state: { relay: channelOf(relayStatus), tunnel: channelOf(tunnelStatus) } });
const lan = { lan_url: "http://192.168.1.2:18772" };

describe("the route the phone takes", () => {
  it.each([
    ["server off", readServer({ running: false, lan_url: "http://192.168.1.2:18772" }), relay("connected", "connected"), "off"],
    ["a channel connected", server(), relay("retrying", "connected"), "relay"],
    ["a channel at fault", server(), relay("fault", "retrying"), "fault"],
    ["both retrying", server(), relay("retrying", "retrying"), "retrying"],
    ["no relay, a local address", server({ lan_url: "http://192.168.1.2:18772" }), null, "lan"],
    // The phone goes on over the local network while the relay fails: the strip shows that route.
    ["a channel at fault, a local address", server(lan), relay("fault", "retrying"), "lan"],
    ["both retrying, a local address", server(lan), relay("retrying", "retrying"), "lan"],
    ["no relay, loopback only", server(), null, "off"],
    ["no status at all", null, null, "off"],
  ])("%s: %s", (_what, s, r, route) => {
    expect(routeOf(s, r)).toBe(route);
  });
});

describe("the relay parts named beside the route", () => {
  it.each([
    ["a failed relay beside the local route", server(lan), relay("fault", "disabled"), [["relay", "fault"]]],
    ["both parts in trouble", server(lan), relay("retrying", "fault"), [["relay", "retrying"], ["tunnel", "fault"]]],
    ["a relay route up names nothing", server(lan), relay("connected", "fault"), []],
    ["a server off names nothing", readServer({ running: false }), relay("fault", "fault"), []],
  ])("%s", (_what, s, r, parts) => {
    expect(troubledParts(s, r).map((p) => [p.part, p.channel.status])).toEqual(parts);
  });

  it("a relay never configured reads as such", () => {
    expect(readRelay({ enabled: false, public_url: null, device_id: "d", configured: false, scan_url: null, state: { relay: channelOf("disabled"), tunnel: channelOf("disabled") } })).toMatchObject({ configured: false, scanUrl: "" });
    expect(relay("connected", "connected")?.scanUrl).toBe("https://r.example/d/x?caller_token=c");
  });
});

describe("what the page reads", () => {
  it("a server status without a token is not paired; an empty answer is none", () => {
    expect(server()).toMatchObject({ running: true, passwordSet: true, paired: false, listenAll: false });
    expect(server({ listen_all: true })?.listenAll).toBe(true);
    expect(server({ token: "abc" })?.paired).toBe(true);
    expect(readServer(null)).toBeNull();
  });

  it.each([
    ["https://r.example/d/x", 1700000000000, "https://r.example/d/x?t=1700000000000"],
    ["https://r.example/d/x/?device=x", 5, "https://r.example/d/x/?device=x&t=5"],
  ])("the scan link of %j at %d is %j", (url, now, link) => {
    expect(scanLink(url, now)).toBe(link);
  });

  it.each([
    ["IPC invoke mobile_password_set failed: 密码至少 6 位", "密码至少 6 位"],
    ["a failed: b failed: last part", "last part"],
    ["plain", "plain"],
  ])("the error %j is shown as %j", (message, shown) => {
    expect(shortError(new Error(message))).toBe(shown);
  });

  it.each([
    ["HTTP 401 Unauthorized", true],
    ["handshake refused: 403", true],
    ["connection reset", false],
    ["port 14010", false],
  ])("a channel refused with %j warns of the key: %s", (reason, warns) => {
    expect(refusedByRelay({ status: "fault", attempts: 1, reason })).toBe(warns);
  });
});

describe("an own relay node's public entry when the form leaves it empty", () => {
  it("is the node's host on the relay's public port, over http for ws:// and https for wss://", () => {
    const urls = [" wss://vps.example:18080/relay// ", "ws://10.0.0.5", "ws://[::1]:18080", "https://vps.example", "vps.example:18080", "wss://:18080"];
    expect(urls.map(publicEntryOf)).toEqual(["https://vps.example:18081", "http://10.0.0.5:18081", "http://[::1]:18081", "", "", ""]);
  });
});
