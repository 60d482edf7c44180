#!/usr/bin/env python3
"""A scripted MCP server on standard streams for the client tests: the real wire protocol, with the
misbehaviours real servers show on demand (chatter before answers, pings, slow and crashing tools,
error answers, unreadable lines, banners, progress, work that outlives its time limit, side effects
before a crash). FAKE_INIT=error|silent changes the answer to initialize; FAKE_INIT=deaf stops reading
after it; FAKE_INIT=banner prints a line that is no message first. FAKE_INIT=gone exits at once (status 3,
a reason on standard error) before it reads a line; FAKE_INIT=closes closes its input before it answers
initialize, then exits so."""
import json
import os
import sys
import threading
import time

out = sys.stdout.buffer
out_lock = threading.Lock()
cancelled = []  # the requestIds of the cancellation notices received


def raw_line(data):
    with out_lock:
        out.write(data)
        out.flush()


def send(obj):
    raw_line(json.dumps(obj, separators=(",", ":")).encode() + b"\n")


def answer(mid, result):
    send({"jsonrpc": "2.0", "id": mid, "result": result})


def text(mid, value):
    answer(mid, {"content": [{"type": "text", "text": value}]})


TOOLS = ["echo", "slow", "crash", "error", "chatter", "garbage", "badutf8", "env", "iserror", "huge",
         "background", "progress", "cancelled", "sideeffect", "picture"]
if os.environ.get("FAKE_GROW"):
    TOOLS.append("grow")  # adds the tool "grown", says so, then answers
if os.environ.get("FAKE_TWINS"):
    TOOLS += ["twin::a", "twin_a"]  # one name once "::" becomes "_"; each answers with its own name


def background(mid, seconds):
    time.sleep(seconds)
    text(mid, "finished late")


def progress(mid, token, steps, every):
    for step in range(steps):
        time.sleep(every)
        send({"jsonrpc": "2.0", "method": "notifications/progress",
              "params": {"progressToken": token, "progress": step + 1, "total": steps}})
    text(mid, "done after %d steps" % steps)
DEEP = 100000  # levels of nesting in the answers of the unlisted tools "deepresult" and "deeperror"


def quit_missing_token():
    sys.stderr.write("missing API token\n")
    sys.stderr.flush()
    os._exit(3)


if os.environ.get("FAKE_INIT") == "gone":
    os.close(0)
    quit_missing_token()

for raw in sys.stdin.buffer:
    msg = json.loads(raw)
    method, mid = msg.get("method"), msg.get("id")
    if mid is None:
        if method == "notifications/cancelled":
            cancelled.append(msg.get("params", {}).get("requestId"))
        continue  # notifications (initialized, cancelled)
    if method == "initialize":
        mode = os.environ.get("FAKE_INIT", "")
        if mode == "banner":
            raw_line(b"Fake MCP server v1 starting on stdio...\n")
        if mode == "silent":
            continue
        if mode == "closes":
            os.close(0)
            answer(mid, {"protocolVersion": "2024-11-05", "capabilities": {}, "serverInfo": {"name": "fake", "version": "1"}})
            quit_missing_token()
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
            raw_line(b"this is not json\n")
            text(mid, "after garbage")
        elif name == "badutf8":
            raw_line(b'{"jsonrpc":"2.0","id":' + str(mid).encode() + b',"result":"\xff\xfe"}\n')
        elif name == "background":
            threading.Thread(target=background, args=(mid, float(args.get("seconds", 30))), daemon=True).start()
        elif name == "progress":
            token = (msg["params"].get("_meta") or {}).get("progressToken")
            if token is None:
                send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32602, "message": "no progress token"}})
            else:
                threading.Thread(target=progress, args=(mid, token, int(args.get("steps", 5)),
                                                        float(args.get("every", 0.1))), daemon=True).start()
        elif name == "cancelled":
            text(mid, json.dumps(cancelled))
        elif name == "sideeffect":
            with open(args["file"], "a") as f:
                f.write("done\n")
            sys.stderr.write("boom: disk on fire\n")
            sys.stderr.flush()
            os._exit(3)
        elif name == "picture":
            answer(mid, {"content": [
                {"type": "text", "text": "a red dot"},
                {"type": "image", "mimeType": "image/png", "data": args.get("data", "")},
                {"type": "audio", "mimeType": "audio/wav", "data": "UklGRg=="}]})
        elif name == "env":
            text(mid, os.environ.get(args.get("name", ""), "<unset>"))
        elif name == "grow":
            if "grown" not in TOOLS:
                TOOLS.append("grown")
            send({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
            text(mid, "grew")
        elif name == "grown":
            text(mid, "grown:" + json.dumps(args, separators=(",", ":"), ensure_ascii=False))
        elif name in ("twin::a", "twin_a"):
            text(mid, "I am " + name)
        elif name == "iserror":
            answer(mid, {"content": [{"type": "text", "text": args.get("text", "disk full")}], "isError": True})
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
