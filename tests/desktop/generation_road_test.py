#!/usr/bin/env python3
"""Pictures and videos the model asks for, through the real window: the scripted loopback model of the main
road calls image_generate and video_generate, the program asks the generation service (served by this test
on the same loopback port, speaking the service's protocol) with the bound provider segment's key, stores
what came back in the data folder's generated folder, and the step's card in the window and the next request
to the model both say where it went.

usage: generation_road_test.py <velkor executable> <output folder>

Every wait is bounded and waits for a state.
"""
import base64
import json
import os
import shutil
import sys
import tempfile
import threading
import urllib.parse

import desktop_test as dt
from desktop_test import check, wait_for
from main_road_test import RoadModel, end_road, idle, open_road, push, request, requests_so_far, send, shows, text_reply, tool_reply

KEY = "gen-key-0123456789"
ANSWERS = "[data-testid=msg-assistant] [data-testid=msg-body]"


def generation_config(port):
    """A MiniMax segment on the loopback service, bound to both generation kinds."""
    return (f'\n[[providers]]\nname = "gen-mock"\nprovider_type = "minimax"\napi_key = "{KEY}"\n'
            f'base_url = "http://127.0.0.1:{port}/gen/v1/"\n\n'
            '[[providers.models]]\nid = "image-01"\nsupports_image_generation = true\n\n'
            '[[providers.models]]\nid = "MiniMax-H3"\n\n'
            '[capabilities]\nimage_generation = "image-01"\nimage_generation_provider = "gen-mock"\n'
            'video_generation = "MiniMax-H3"\nvideo_generation_provider = "gen-mock"\n')


class Service:
    """The generation service: what it was asked, in order, and what it answers."""
    lock = threading.Lock()
    seen = []  # (method, path, authorization, body)
    picture = b""
    polls = 0


def answer(handler, status, payload):
    data = json.dumps(payload).encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


def serve(handler, method, body):
    path = handler.path
    if not path.startswith("/gen/"):
        return False
    ok = {"status_code": 0, "status_msg": "success"}
    known = ("/gen/v1/image_generation", "/gen/v2/video_generation", "/gen/v2/query/video_generation/", "/gen/v1/files/retrieve?")
    if not path.startswith(known):
        # What else the program asks of a provider's address (its model list) is no generation request.
        answer(handler, 404, {"base_resp": {"status_code": 1004, "status_msg": "no such path"}})
        return True
    parsed = json.loads(body) if body else None
    with Service.lock:
        Service.seen.append((method, path, handler.headers.get("Authorization"), parsed))
    if path == "/gen/v1/image_generation":
        answer(handler, 200, {"data": {"image_urls": [], "image_base64": [base64.b64encode(Service.picture).decode()]},
                              "base_resp": ok})
    elif path == "/gen/v2/video_generation":
        answer(handler, 200, {"task_id": "task-7", "base_resp": ok})
    elif path == "/gen/v2/query/video_generation/task-7":
        with Service.lock:
            Service.polls += 1
            done = Service.polls >= 2
        answer(handler, 200, {"task": {"status": "Success", "file_id": "file-9"}} if done else {"status": "Processing"})
    elif path.startswith("/gen/v1/files/retrieve?"):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
        answer(handler, 200, {"file": {"file_id": query.get("file_id", [""])[0],
                                       "download_url": "https://127.0.0.1:9/videos/sunset.mp4"}, "base_resp": ok})
    else:
        answer(handler, 404, {"base_resp": {"status_code": 1004, "status_msg": "no such path"}})
    return True


def asked(d, call_id, tool, arguments, reply, message):
    """One turn in which the model calls `tool`: the service's calls during it (method, path, authorization,
    body) and the index of the model request that follows the call."""
    with Service.lock:
        Service.seen.clear()
        Service.polls = 0
    at = requests_so_far()
    push(tool_reply(call_id, tool, arguments), text_reply([reply]))
    send(d, message)
    shows(d, ANSWERS, reply)
    idle(d)
    with Service.lock:
        return list(Service.seen), at + 1


def tool_message(body, call_id):
    found = [m for m in (body or {}).get("messages", []) if m.get("role") == "tool" and m.get("tool_call_id") == call_id]
    return found[0].get("content") if found else None


def card(d, tool):
    return d.script("var l=document.querySelectorAll('[data-testid=msg-assistant] [data-testid=tool-call][data-tool='+"
                    "arguments[0]+']');var e=l[l.length-1];return e?[e.textContent,e.className]:null;", tool)


def picture_road(d, home):
    """image_generate: the request the service gets, the stored file, the card and what the model reads."""
    generated = os.path.join(home, ".local", "share", "velkor", "generated")
    seen, after = asked(d, "g1", "image_generate",
                        {"prompt": "  一只橘猫  ", "params": {"aspect_ratio": "1:1", "prompt": "旧的", "n": 1}},
                        "橘猫画好了。", "画一只橘猫")
    check("the service was asked once, at the bound segment's image path", [(m, p) for m, p, _, _ in seen] ==
          [("POST", "/gen/v1/image_generation")], seen)
    if seen:
        _, _, auth, body = seen[0]
        check("with the segment's key as the bearer token", auth == f"Bearer {KEY}", auth)
        check("the body keeps the call's params in their order, the bound model and the trimmed prompt",
              list(body.items()) == [("aspect_ratio", "1:1"), ("prompt", "一只橘猫"), ("n", 1), ("model", "image-01"),
                                     ("response_format", "url")], body)
    files = sorted(os.listdir(generated)) if os.path.isdir(generated) else []
    check("one picture is stored in the data folder's generated folder", len(files) == 1 and
          files[0].startswith("image_") and files[0].endswith("_0.jpg"), files)
    stored = os.path.join(generated, files[0]) if files else ""
    if stored:
        with open(stored, "rb") as f:
            check("it holds the bytes the service sent", f.read() == Service.picture)
    line = f"{stored} ({len(Service.picture)} bytes)"
    told = tool_message(request(after), "g1")
    check("the model reads where the picture went and its size", told is not None and "已生成 1 张图像" in told and
          line in told, told)
    shown = card(d, "image_generate")
    check("the step's card says where the picture went", shown is not None and line in shown[0] and
          "status-success" in shown[1], shown)
    d.shot("generation-picture")


def video_road(d):
    """video_generate on a model of the newer routes: the task made, polled until it is done, its file looked
    up; the link the service gives leads to a private address and is refused, and both the card and the
    model read why."""
    seen, after = asked(d, "v1", "video_generate",
                        {"prompt": "海边日落", "poll_interval_secs": 0, "timeout_secs": 5, "params": {"duration": 6}},
                        "视频没能下载。", "做一段日落的视频")
    check("the task is made on the root's v2 path, polled there twice, its file looked up under v1",
          [(m, p) for m, p, _, _ in seen] ==
          [("POST", "/gen/v2/video_generation"), ("GET", "/gen/v2/query/video_generation/task-7"),
           ("GET", "/gen/v2/query/video_generation/task-7"), ("GET", "/gen/v1/files/retrieve?file_id=file-9")], seen)
    check("every service call carries the key", all(a == f"Bearer {KEY}" for _, _, a, _ in seen), seen)
    if seen:
        check("the task's body is the params, the bound model and the prompt",
              list(seen[0][3].items()) == [("duration", 6), ("model", "MiniMax-H3"), ("prompt", "海边日落")], seen[0])
    told = tool_message(request(after), "v1")
    check("the model reads that the download was refused", told is not None and "下载生成文件失败" in told, told)
    shown = card(d, "video_generate")
    check("the step's card shows the failure", shown is not None and "下载生成文件失败" in shown[0] and
          "status-error" in shown[1], shown)


def main():
    if not shutil.which("Xvfb") or not shutil.which("WebKitWebDriver"):
        print("desktop tests need Xvfb and WebKitWebDriver (scripts/install-deps.sh installs them)")
        return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-generation-")
    procs = []
    server = None
    d = None
    try:
        dt.tiny_png(os.path.join(home, "picture.png"))
        with open(os.path.join(home, "picture.png"), "rb") as f:
            Service.picture = f.read()
        RoadModel.others = serve
        d, server, env = open_road(home, procs, "generation-velkor.log", generation_config)
        d.invoke("set_tool_permissions", {"fileAccess": True, "webSearch": True, "systemAutomation": False})
        picture_road(d, home)
        video_road(d)
    finally:
        end_road(d, server, procs, home)
    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
