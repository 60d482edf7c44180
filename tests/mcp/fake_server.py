#!/usr/bin/env python3
"""A scripted MCP server on standard streams for the client tests: the real wire protocol, with the
misbehaviours real servers show on demand (chatter before answers, pings, slow and crashing tools,
error answers, unreadable lines). FAKE_INIT=error|silent changes the answer to initialize; FAKE_INIT=deaf
stops reading after it."""
import json
import os
import sys
import time

out = sys.stdout.buffer


def send(obj):
    out.write(json.dumps(obj, separators=(",", ":")).encode() + b"\n")
    out.flush()


def answer(mid, result):
    send({"jsonrpc": "2.0", "id": mid, "result": result})


def text(mid, value):
    answer(mid, {"content": [{"type": "text", "text": value}]})


TOOLS = ["echo", "slow", "crash", "error", "chatter", "garbage", "badutf8", "env", "iserror", "huge"]
DEEP = 100000  # levels of nesting in the answers of the unlisted tools "deepresult" and "deeperror"

for raw in sys.stdin.buffer:
    msg = json.loads(raw)
    method, mid = msg.get("method"), msg.get("id")
    if mid is None:
        continue  # notifications (initialized, cancelled)
    if method == "initialize":
        mode = os.environ.get("FAKE_INIT", "")
        if mode == "silent":
            continue
        if mode == "error":
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32000, "message": "no thanks"}})
            continue
        answer(mid, {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                     "serverInfo": {"name": "fake", "version": "1"}})
        if mode == "deaf":
            time.sleep(120)  # reads nothing more
    elif method == "tools/list":
        answer(mid, {"tools": [{"name": n, "description": "fake " + n,
                                "inputSchema": {"type": "object"}} for n in TOOLS]})
    elif method == "tools/call":
        name, args = msg["params"]["name"], msg["params"].get("arguments") or {}
        if name == "echo":
            text(mid, json.dumps(args, separators=(",", ":")))
        elif name == "slow":
            time.sleep(float(args.get("seconds", 30)))
            text(mid, "slept")
        elif name == "crash":
            os._exit(3)
        elif name == "error":
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32602, "message": "bad tool"}})
        elif name == "chatter":
            # A log notification, a request of the server's own and a stale answer before the real one.
            send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "hi"}})
            send({"jsonrpc": "2.0", "id": "srv-1", "method": "ping"})
            pong = json.loads(sys.stdin.buffer.readline())
            send({"jsonrpc": "2.0", "id": 987654, "result": {"stale": True}})
            text(mid, "pong:" + json.dumps(pong, separators=(",", ":")))
        elif name == "garbage":
            out.write(b"this is not json\n")
            out.flush()
        elif name == "badutf8":
            out.write(b'{"jsonrpc":"2.0","id":' + str(mid).encode() + b',"result":"\xff\xfe"}\n')
            out.flush()
        elif name == "env":
            text(mid, os.environ.get(args.get("name", ""), "<unset>"))
        elif name == "iserror":
            answer(mid, {"content": [{"type": "text", "text": "disk full"}], "isError": True})
        elif name in ("deepresult", "deeperror"):
            # Written by hand: json.dumps itself recurses once per level.
            member = "result" if name == "deepresult" else "error"
            line = '{"jsonrpc":"2.0","id":%d,"%s":%s1%s}\n' % (mid, member, '{"a":' * DEEP, "}" * DEEP)
            out.write(line.encode())
            out.flush()
        elif name == "huge":
            text(mid, "x" * int(args.get("bytes", 1000)))
        else:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "unknown tool " + name}})
    else:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "unknown method"}})
