// A relay service on 127.0.0.1 for the relay client's tests and benchmark.
//
//   node relay.mjs --token T [--cert file --key file] [--heartbeat-ms N]
//
// The tunnel's heartbeat is a {"type":"ping"} text message, or a WebSocket ping after
// POST /control/mode {"beat":"ping"} (each pong recorded).
//
// Prints one line {"relay":port,"public":port} once listening. The relay port takes the device's
// WebSocket upgrades (/ws/device, /ws/tunnel with "Authorization: Bearer T"), the rotation call
// (POST /admin/rotate-caller-token) and the tests' control calls (/control/...). Every TCP connection to
// the public port becomes one tunnel id, its bytes carried as TunnelFrames to the device and back: the
// relay holds a caller's bytes until the device says "ready", stops reading the tunnel while a caller does
// not keep up, and stops reading a caller while the device does not keep up, so a slow side holds the
// other back instead of filling memory here.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { WebSocketServer } from 'ws';

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
};
const token = opt('--token', 'device-token');
const cert = opt('--cert');
const key = opt('--key');
const heartbeatMs = Number(opt('--heartbeat-ms', '20000'));

const mode = { reject: 0, rotate: 200, heartbeat: heartbeatMs > 0 };
const events = [];
let device = null;
let tunnel = null;
let nextTunnel = 1;
const callers = new Map();  // tunnel id -> { socket, ready, pending: [] }

const record = (event) => events.push({ at: Date.now(), ...event });

const handler = (req, res) => {
  const url = new URL(req.url, 'http://relay');
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    const reply = (status, value) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(value === undefined ? '' : JSON.stringify(value));
    };
    if (url.pathname === '/admin/rotate-caller-token' && req.method === 'POST') {
      record({ type: 'rotate', token_ok: req.headers['x-relay-token'] === token, body });
      if (mode.rotate !== 200) return reply(mode.rotate, { error: 'refused' });
      if (req.headers['x-relay-token'] !== token) return reply(401, { error: 'bad token' });
      if (mode.rotateBody != null) {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(mode.rotateBody);
      }
      return reply(200, { caller_token: 'caller-' + Math.random().toString(16).slice(2) });
    }
    if (url.pathname === '/control/events') return reply(200, events);
    if (url.pathname === '/control/mode') {
      Object.assign(mode, JSON.parse(body || '{}'));
      return reply(200, mode);
    }
    if (url.pathname === '/control/send-device') {
      if (!device) return reply(409, { error: 'no device' });
      device.send(body);
      return reply(200, {});
    }
    if (url.pathname === '/control/close-device') {
      if (!device) return reply(409, { error: 'no device' });
      if (url.searchParams.get('how') === 'drop') device.terminate(); else device.close();
      return reply(200, {});
    }
    if (url.pathname === '/control/send-tunnel') {
      if (!tunnel) return reply(409, { error: 'no tunnel' });
      tunnel.send(body);
      return reply(200, {});
    }
    if (url.pathname === '/control/pause-tunnel') {
      if (!tunnel) return reply(409, { error: 'no tunnel' });
      tunnel._socket.pause();
      return reply(200, {});
    }
    reply(404, { error: 'not found' });
  });
};

const server = cert ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, handler)
                    : http.createServer(handler);
const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://relay');
  const authOk = req.headers.authorization === 'Bearer ' + token;
  record({ type: 'upgrade', path: url.pathname, query: url.search, auth_ok: authOk });
  const refuse = mode.reject || (authOk ? 0 : 401);
  if (refuse) {
    socket.end(`HTTP/1.1 ${refuse} ${http.STATUS_CODES[refuse] || 'Refused'}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    if (url.pathname === '/ws/device') return onDevice(ws);
    if (url.pathname === '/ws/tunnel') return onTunnel(ws);
    ws.close();
  });
});

function onDevice(ws) {
  device = ws;
  record({ type: 'device_connected' });
  ws.on('message', (data, isBinary) => record({ type: 'device_message', binary: isBinary, text: data.toString() }));
  ws.on('close', () => {
    if (device === ws) device = null;
    record({ type: 'device_closed' });
  });
}

function onTunnel(ws) {
  tunnel = ws;
  record({ type: 'tunnel_connected' });
  const beat = setInterval(() => {
    if (!mode.heartbeat) return;
    if (mode.beat === 'ping') ws.ping(); else ws.send('{"type":"ping"}');
  }, Math.max(heartbeatMs, 50));
  ws.on('pong', () => record({ type: 'tunnel_pong' }));
  const dataPrefix = Buffer.from('{"type":"data","tunnel_id":"');
  ws.on('message', (data) => {
    // Data frames as the desktop writes them (fixed key order, a plain id) skip the JSON reader: a
    // download is almost all data frames.
    if (data.length > dataPrefix.length && data.subarray(0, dataPrefix.length).equals(dataPrefix)) {
      const idEnd = data.indexOf(0x22, dataPrefix.length);
      const id = data.toString('latin1', dataPrefix.length, idEnd);
      const caller = callers.get(id);
      if (caller && data.toString('latin1', idEnd, idEnd + 10) === '","data":"') {
        const bytes = Buffer.from(data.toString('latin1', idEnd + 10, data.length - 2), 'base64');
        if (!caller.socket.write(bytes)) {
          ws._socket.pause();
          caller.socket.once('drain', () => ws._socket.resume());
        }
        return;
      }
    }
    let frame;
    try { frame = JSON.parse(data.toString()); } catch { return; }
    const caller = callers.get(frame.tunnel_id);
    if (frame.type !== 'data') record({ type: 'tunnel_frame', frame });
    if (!caller) return;
    if (frame.type === 'ready' && !caller.ready) {
      caller.ready = true;
      for (const chunk of caller.pending) sendData(ws, frame.tunnel_id, chunk);
      caller.pending = [];
      if (caller.ended) ws.send(JSON.stringify({ type: 'close', tunnel_id: frame.tunnel_id }));
    } else if (frame.type === 'data') {
      if (!caller.socket.write(Buffer.from(frame.data, 'base64'))) {
        ws._socket.pause();
        caller.socket.once('drain', () => ws._socket.resume());
      }
    } else if (frame.type === 'close') {
      caller.socket.end();
    } else if (frame.type === 'error') {
      caller.socket.destroy();
    }
  });
  ws.on('close', () => {
    clearInterval(beat);
    if (tunnel === ws) tunnel = null;
    record({ type: 'tunnel_closed' });
    for (const [id, caller] of callers) { caller.socket.destroy(); callers.delete(id); }
  });
}

// Past this much unsent toward the device, callers are not read until it has gone out.
const HOLD_BACK = 4 << 20;

function sendData(ws, id, chunk) {
  ws.send(JSON.stringify({ type: 'data', tunnel_id: id, data: chunk.toString('base64') }));
  const caller = callers.get(id);
  if (caller && ws.bufferedAmount > HOLD_BACK && !caller.held) {
    caller.held = true;
    caller.socket.pause();
    const check = setInterval(() => {
      if (ws.readyState !== ws.OPEN || ws.bufferedAmount <= HOLD_BACK) {
        clearInterval(check);
        caller.held = false;
        caller.socket.resume();
      }
    }, 10);
  }
}

const publicServer = net.createServer((socket) => {
  if (!tunnel) return socket.destroy();
  const id = 't' + nextTunnel++;
  const ws = tunnel;
  const caller = { socket, ready: false, pending: [], ended: false };
  callers.set(id, caller);
  ws.send(JSON.stringify({ type: 'open', tunnel_id: id }));
  socket.on('data', (chunk) => { if (caller.ready) sendData(ws, id, chunk); else caller.pending.push(chunk); });
  socket.on('end', () => {
    caller.ended = true;
    if (caller.ready && ws.readyState === ws.OPEN) ws.send(JSON.stringify({ type: 'close', tunnel_id: id }));
  });
  socket.on('error', () => {});
  socket.on('close', () => callers.delete(id));
});

server.listen(0, '127.0.0.1', () => {
  publicServer.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ relay: server.address().port, public: publicServer.address().port }) + '\n');
  });
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
