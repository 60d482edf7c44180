#!/usr/bin/env python3
"""The main road as a user meets it: the real program under Xvfb, driven through WebKitGTK's WebDriver,
against a loopback model server whose replies the test scripts and holds, reading every request body the
server received.

usage: main_road_test.py <velkor executable> <output folder>

Approvals (allow once covers one call; a principle proposed while the list is full), appends while an
answer streams and from the pause panel, pause during a run with tool calls and during a final answer, a
cut Grep result, and a restart that offers the previous conversation back. Every wait is bounded and waits for a state.
"""
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import desktop_test as dt
from desktop_test import check, click, wait_for
from workflow_pages_test import both_themes

HOLD_BOUND = 60.0


class Reply:
    """One scripted answer: its stream chunks, optionally held before chunk `hold_at` until released."""

    def __init__(self, chunks, hold_at=None, status=200, headers=None):
        self.chunks = chunks
        self.hold_at = hold_at
        self.status = status
        self.headers = headers or {}
        self.released = threading.Event()

    def release(self):
        self.released.set()


def text_reply(parts, hold_at=None):
    chunks = [{"choices": [{"index": 0, "delta": {"role": "assistant", "content": p}}]} for p in parts]
    chunks.append({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
                   "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}})
    return Reply(chunks, hold_at)


def error_reply(status, message, headers=None):
    """The provider refusing the request with `status` and an error body in the OpenAI form (and `headers`)."""
    return Reply([{"error": {"message": message, "type": "invalid_request_error", "code": status}}], status=status,
                 headers=headers)


def tool_reply(call_id, name, arguments, hold_at=None):
    call = {"index": 0, "id": call_id, "type": "function",
            "function": {"name": name, "arguments": json.dumps(arguments, ensure_ascii=False)}}
    return Reply([{"choices": [{"index": 0, "delta": {"role": "assistant", "tool_calls": [call]}}]},
                  {"choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}],
                   "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}}], hold_at)


class RoadModel(http.server.BaseHTTPRequestHandler):
    """Chat completions from the scripted queue; every request body is kept, in order. A road may serve
    other paths on the same loopback port: `others(handler, method, body)` answers True for the requests it
    took."""
    lock = threading.Condition()
    queue = []
    bodies = []
    others = None

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if RoadModel.others and RoadModel.others(self, "POST", body):
            return
        with RoadModel.lock:
            RoadModel.bodies.append(json.loads(body or b"{}"))
            RoadModel.lock.notify_all()
            RoadModel.lock.wait_for(lambda: RoadModel.queue, timeout=HOLD_BOUND)
            reply = RoadModel.queue.pop(0) if RoadModel.queue else text_reply(["（没有安排的回答）"])
        if reply.status != 200:
            data = json.dumps(reply.chunks[0]).encode()
            self.send_response(reply.status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            for name, value in reply.headers.items():
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(data)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            for i, chunk in enumerate(reply.chunks):
                if reply.hold_at == i:
                    reply.released.wait(HOLD_BOUND)
                self.wfile.write(f"data: {json.dumps(chunk, ensure_ascii=False)}\n\n".encode())
                self.wfile.flush()
            self.wfile.write(b"data: [DONE]\n\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass  # the program ended the stream itself: a pause or a stop cut the answer

    def do_GET(self):  # the model hub: nothing there
        if RoadModel.others and RoadModel.others(self, "GET", b""):
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def end_road(d, server, procs, home):
    """Ends a road's session: held replies go out, the window, the model server and the processes stop."""
    with RoadModel.lock:
        for reply in RoadModel.queue:
            reply.release()
    dt.end_session(d)
    if server:
        server.shutdown()
    dt.stop_processes(procs)
    shutil.rmtree(home, ignore_errors=True)


def open_road(home, procs, log_name, more_config=None, window_manager=None):
    """A road's start: a display, the scripted model server on loopback, a configured home and the program's
    window at its ready main page. Answers the session and the server (stopped by `end_road`).
    `more_config(port)` gives text appended to the model configuration before the program starts;
    `window_manager` names the log of an openbox started on the display first."""
    display = dt.start_display(procs)
    env = dt.program_env(home, display)
    if window_manager:
        dt.start_window_manager(env, procs, window_manager)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RoadModel)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    dt.configure_home(home, env, server.server_address[1])
    if more_config:
        with open(os.path.join(home, ".config", "velkor", "providers.toml"), "a") as f:
            f.write(more_config(server.server_address[1]))
    d = dt.open_session(env, procs, log_name)
    dt.wait_ready(d)
    return d, server, env


def push(*replies):
    with RoadModel.lock:
        RoadModel.queue.extend(replies)
        RoadModel.lock.notify_all()
    return replies


def requests_so_far():
    with RoadModel.lock:
        return len(RoadModel.bodies)


def request(n):
    """The n-th request body (from 0) once it has arrived."""
    with RoadModel.lock:
        RoadModel.lock.wait_for(lambda: len(RoadModel.bodies) > n, timeout=HOLD_BOUND)
        return RoadModel.bodies[n] if len(RoadModel.bodies) > n else None


def carries(body, text):
    return body is not None and text in json.dumps(body.get("messages", []), ensure_ascii=False)


def send(d, text):
    box = dt.type_into_composer(d, text)
    d.s("POST", f"/element/{box}/value", {"text": "\ue007"})


def page_text(d, css):
    return d.script("return Array.prototype.map.call(document.querySelectorAll(arguments[0]),"
                    "function(e){return e.textContent;}).join('\\n');", css)


def shows(d, css, text, bound=90):
    return wait_for(f"{text!r} in {css}", lambda: text in page_text(d, css), bound=bound)


def idle(d):
    wait_for("the run has ended", lambda: d.invoke("get_execution_state").get("stage") == "idle", bound=90)
    wait_for("the window is out of the run",
             lambda: d.script("return document.querySelector('[data-testid=interrupt-button]')===null;"))


def run_roads(d, roads, shot_prefix):
    """Runs each (name, step) road in turn. One road's failure is reported (with a screenshot named after
    `shot_prefix`) and the others still run: the replies it left held are let go and the run let end first."""
    for name, step in roads:
        try:
            step()
        except Exception as e:
            check(f"the {name} road ran to its end", False, repr(e))
            d.shot(f"{shot_prefix}-failed-{name.replace(' ', '-')}")
            with RoadModel.lock:
                for reply in RoadModel.queue:
                    reply.release()
                RoadModel.queue.clear()
            idle(d)


def window_after_a_turn(d):
    """What an ended turn leaves on screen: its figures once (under the answer), a strip that no longer
    names a phase, and a completion notice that goes by itself."""
    doubled = d.script("return document.querySelectorAll('[data-testid=composer] [data-testid=turn-figures]').length;")
    check("an ended turn's time and step chips show under the answer only", doubled == 0, doubled)
    phase = d.script("var p=document.querySelector('[data-testid=thinking-indicator] .phase');return p&&p.textContent;")
    check("the status strip names no phase once the answer has ended", phase is None, phase)
    wait_for("the completion notice goes", lambda: d.script("return document.querySelector('[data-testid=toast]')===null;"),
             bound=15)
    check("the completion notice does not stay over the messages", True)


def hud_region(env):
    """The HUD strip's place on the root window (x, y, width, height), or None while it is not mapped."""
    tree = dt.x_listing(env, "xwininfo", "-root", "-children")
    for line in tree.splitlines():
        found = re.search(r'\(has no name\): \("velkor" "Velkor"\)\s+(300)x(58)\+(-?\d+)\+(-?\d+)', line)
        if found:
            w, h, x, y = (int(v) for v in found.groups())
            return x, y, w, h
    return None


def grey_stats(picture, geometry):
    """Of one part of a picture: its mean brightness and the share of its pixels that are light (text)."""
    out = subprocess.run(["convert", picture, "+repage", "-crop", geometry, "+repage", "-colorspace", "Gray", "-format",
                          "%[fx:mean] ", "-write", "info:", "-threshold", "60%", "-format", "%[fx:mean]", "info:"],
                         capture_output=True, text=True, timeout=30).stdout.split()
    return float(out[0]), float(out[1])


def traces(screen, page):
    """How many pixels of the screen's picture are brighter or darker than the page drawn afresh anywhere
    next to them: what an earlier frame left behind, while a shift of a pixel in how edges are smoothed
    does not count. The page's picture lies on black, as a see-through window shows without a compositor."""
    grey = ["-background", "black", "-flatten", "-colorspace", "Gray"]
    counts = []
    for page_side, op in (("Dilate", "Minus_Src"), ("Erode", "Minus_Dst")):
        out = subprocess.run(["convert", "(", screen, *grey, ")", "(", page, *grey, "-morphology", page_side, "Square:1",
                              ")", "-compose", op, "-composite", "-threshold", "5%", "-format", "%[fx:mean*w*h]",
                              "info:"], capture_output=True, text=True, timeout=30)
        counts.append(round(float(out.stdout or "inf")))
    return sum(counts)


def hud_on_screen(d, env, name):
    """The HUD strip as the screen shows it after a turn with tools, photographed from the root window (the
    view's own picture would be drawn even when the strip is covered): its dark strip in front of the main
    window, and its message drawn in it, not an empty box."""
    region = wait_for("the HUD strip is mapped", lambda: hud_region(env))
    x, y, w, h = region
    picture = os.path.join(dt.OUT, f"{name}.png")

    def drawn():
        subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", picture], env=env,
                       check=True, timeout=30)
        # Where the text goes: right of the accent bar and icon, left of the close button.
        mean, light = grey_stats(picture, f"{w - 90}x{h - 20}+36+10")
        return (mean, light) if mean < 0.4 and light > 0.01 else None

    try:
        seen = wait_for("the HUD strip shows its message", drawn, bound=10)
    except TimeoutError as e:
        seen = e
    check("the HUD strip is in front of the main window and shows its message", isinstance(seen, tuple), seen)
    # The screen against the page drawn afresh, both at the run's end: nothing of an earlier message or phase
    # stays on screen (the sweep of the running phase once stayed as a line at the strip's foot).
    main_handle = d.s("GET", "/window")
    shown = None
    ended = os.path.join(dt.OUT, f"{name}-ended.png")
    try:
        for handle in d.s("GET", "/window/handles"):
            if handle == main_handle:
                continue
            d.s("POST", "/window", {"handle": handle})
            if d.text("#hud-text") is None:
                continue
            shown = wait_for("the HUD page at the run's end", lambda: (lambda t: t if t == "任务完成" else None)(
                d.text("#hud-text")))
            d.shot(f"{name}-page")
            break
    finally:
        d.s("POST", "/window", {"handle": main_handle})
    check("the HUD page holds the run's end", shown == "任务完成", shown)
    # Photographed until it matches, within a bound, while the strip stays where it was: one caught between two
    # frames of its last change (on a loaded machine) settles, a trace left on screen stays. The strip parks off
    # its place and hides 15 s after the run's end, so a photo is kept only if it was still there after it.
    last = None
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and hud_region(env) == region:
        subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", ended], env=env,
                       check=True, timeout=30)
        count = traces(ended, os.path.join(dt.OUT, f"desktop-{name}-page.png"))
        if hud_region(env) != region:
            break
        last = count
        if count <= 20:
            break
        time.sleep(0.1)
    check("the HUD strip on screen is the page as drawn afresh, with no trace of what it showed before",
          last is not None and last <= 20,
          f"{last} of {w * h} pixels differ" if last is not None else "the strip hid before it was photographed")


def allow_once(d):
    at = requests_so_far()
    push(tool_reply("c1", "system_shell", {"command": "ls"}),
         tool_reply("c2", "system_shell", {"command": "echo second"}),
         text_reply(["两条命令都处理了。"]))
    send(d, "列出当前目录，再打个招呼")
    wait_for("the security dialog", lambda: d.text("[data-testid=security-dialog]"))
    first = d.text("[data-testid=security-dialog]")
    d.shot("road-security-first")
    click(d, "[data-testid=security-dialog] [data-option=once]")
    wait_for("the second request", lambda: request(at + 1) is not None)
    second = wait_for("the second command's dialog", lambda: (lambda t: t if t and "echo second" in t else None)(
        d.text("[data-testid=security-dialog]")))
    check("allow once covers one call: the second command asks again", "echo second" in second, second)
    check("each security question names its own command, in the user's language",
          "将执行命令：ls" in first and "将执行命令：echo second" in second and "requires" not in first + second,
          (first, second))
    d.shot("road-security-second")
    click(d, "[data-testid=security-dialog] [data-option=deny]")
    shows(d, "[data-testid=msg-assistant] [data-testid=msg-body]", "两条命令都处理了")
    tool_results = [m for m in request(at + 1)["messages"] if m.get("role") == "tool"]
    check("the approved ls ran and its result reached the model",
          any(m.get("tool_call_id") == "c1" for m in tool_results), tool_results)
    refused = [m for m in request(at + 2)["messages"] if m.get("role") == "tool" and m.get("tool_call_id") == "c2"]
    check("the refused command reached the model as refused", refused and "echo second" not in refused[0]["content"]
          and refused[0]["content"], refused)
    idle(d)
    # The model reads the gate's words for a refusal; the user reads that the call stopped at their answer.
    cards = d.script("return Array.prototype.map.call(document.querySelectorAll("
                     "'[data-testid=msg-assistant] [data-testid=tool-call][data-tool=system_shell]'),function(e){return e.textContent;});")
    check("the refused call's card says the user refused it, not that a switch is off",
          len(cards) >= 2 and "你拒绝了这次调用，它没有执行" in cards[-1] and "权限已关闭" not in cards[-1] and
          "用户拒绝了此操作" not in cards[-1], cards[-2:])
    told = json.loads(refused[0]["content"]) if refused else {}
    check("while the model was told in the gate's own words", told.get("success") is False and
          str(told.get("error")).startswith("用户拒绝了此操作："), told)


def principle_when_the_list_is_full(d):
    """A principle the model proposes while the user's list holds its 20: granting it says why it was not
    kept and the proposal stays to be answered; once a place is free the same grant keeps it."""
    for i in range(20):
        d.invoke("add_tenet", {"content": f"第 {i + 1} 条旧原则"})
    full = d.invoke("get_tenets")
    check("the principles list is full before the proposal", full.get("count") == 20, full.get("count"))
    push(tool_reply("t1", "tenet_add", {"title": "缩进", "content": "代码一律用四个空格缩进", "scope": "global"}),
         text_reply(["已提交，等你确认。"]))
    send(d, "以后代码都用四个空格缩进，记下来")
    dialog = "[data-testid=approval-dialog][data-kind=tenet]"
    wait_for("the principle's approval dialog", lambda: d.text(dialog))
    click(d, f"{dialog} [data-option=approve]")
    told = wait_for("a notice of the grant that did not take", lambda: (lambda t: t if "Tenet storage full" in t else None)(
        page_text(d, "[data-testid=toast]")))
    check("the notice names the full list", "20/20" in told, told)
    still = d.script("var b=document.querySelector(arguments[0]+' [data-option=approve]');"
                     "return b?[b.disabled, document.querySelector('[data-testid=approval-result]')===null]:null;", dialog)
    check("the proposal the list had no room for stays open to be answered", still == [False, True], still)
    d.shot("road-principle-full")
    d.invoke("delete_tenet", {"id": full["items"][0]["id"]})
    click(d, f"{dialog} [data-option=approve]")
    shows(d, "[data-testid=approval-result]", "已保存为教导原则")
    kept = [t["content"] for t in d.invoke("get_tenets").get("items", [])]
    check("granted again once a place was free, the principle is kept", "代码一律用四个空格缩进" in kept, kept)
    click(d, "[data-testid=approval-dialog] button")
    shows(d, "[data-testid=msg-assistant] [data-testid=msg-body]", "已提交，等你确认")
    idle(d)
    for t in d.invoke("get_tenets").get("items", []):
        d.invoke("delete_tenet", {"id": t["id"]})


ICON_FORM = {"title": "确认图标", "prompt": "这是工具栏上的**搜索**按钮吗？", "input_type": "icon_confirm", "sensitive": False,
             "default_name": "搜索", "default_shortcut": "Ctrl+F", "rel_x": 24, "rel_y": -120, "default_note": "工具栏左起第二个"}


def in_mode(d, mode):
    """The mode chosen from the chip's menu, the permission question on the way into workflow mode agreed to."""
    click(d, "[data-testid=mode-chip]")
    click(d, f"[data-testid=mode-menu] [data-option={mode}]")
    if mode == "workflow":
        asked = dt.settled("the permission question or the mode", lambda: dt.mode_or_permission_question(d, "workflow"))
        if asked == "asked":
            click(d, "[data-testid=workflow-permission-agree]")
    wait_for(f"the chip in {mode} mode", lambda: dt.mode_chip_is(d, mode))


def icon_form_from_a_chat(d, home, env, places=(("a chat", None),)):
    """An icon confirmation a chat's model asks for, and the workflow agent's in workflow mode, opens filled
    with everything the call gave: the icon's preview, the name, shortcut, position and note; the user's
    answer, typed and sent with real keys, reaches the model field by field."""
    icon = dt.tiny_png(os.path.join(home, "icons", "搜索.png"))
    for where, mode in places:
        if mode:
            in_mode(d, mode)
        icon_form_from(d, env, icon, where)
        if mode:
            in_mode(d, "leader")


def icon_form_from(d, env, icon, where):
    at = requests_so_far()
    push(tool_reply("i1", "request_user_input", {**ICON_FORM, "icon_path": icon}), text_reply(["记下了搜索按钮。"]))
    send(d, "帮我认一下工具栏上的这个图标")
    wait_for("the icon form", lambda: d.script("return document.querySelector('[data-testid=user-input-dialog][data-type=icon_confirm]')!==null;"))
    wait_for("the icon's preview", lambda: d.script(
        "var i=document.querySelector('[data-testid=icon-preview]');return i&&i.complete&&i.naturalWidth>0;"))
    shown = d.script(
        "var f=document.querySelector('[data-testid=user-input-dialog]');"
        "var v=function(n){var e=f.querySelector('[data-field='+n+']');return e?e.value:null;};"
        "return {title:f.querySelector('h3').textContent.trim(),bold:(f.querySelector('strong')||{}).textContent||null,"
        "name:v('name'),shortcut:v('shortcut'),relX:v('relX'),relY:v('relY'),note:v('note'),"
        "preview:document.querySelector('[data-testid=icon-preview]').naturalWidth};")
    for label, key, wanted in [("the title", "title", "确认图标"), ("the prompt, as markdown", "bold", "搜索"),
                               ("the icon's preview", "preview", 2), ("the name", "name", "搜索"),
                               ("the shortcut", "shortcut", "Ctrl+F"), ("the X position", "relX", "24"),
                               ("the Y position", "relY", "-120"), ("the note", "note", "工具栏左起第二个")]:
        check(f"the icon form from {where} shows {label} the call gave", shown.get(key) == wanted, (key, shown.get(key), wanted))
    both_themes(d, "road-icon-form" + ("" if where == "a chat" else "-workflow"))
    # The user changes the shortcut and sends the form with Enter, with real keys.
    dt.clear_field(d, "[data-testid=user-input-dialog] [data-field=shortcut]")
    field = d.find("[data-testid=user-input-dialog] [data-field=shortcut]")
    d.s("POST", f"/element/{field}/click", {})
    wait_for("the shortcut field has the focus", lambda: d.script(
        "return document.activeElement===document.querySelector('[data-testid=user-input-dialog] [data-field=shortcut]');"))
    subprocess.run(["xdotool", "type", "--delay", "20", "Ctrl+Shift+F"], env=env, check=True, timeout=60)
    wait_for("the typed shortcut", lambda: d.script(
        "return document.querySelector('[data-testid=user-input-dialog] [data-field=shortcut]').value;") == "Ctrl+Shift+F")
    subprocess.run(["xdotool", "key", "Return"], env=env, check=True, timeout=30)
    dt.gone(d, "[data-testid=user-input-dialog]")
    shows(d, "[data-testid=msg-assistant] [data-testid=msg-body]", "记下了搜索按钮")
    result = [m for m in (request(at + 1) or {}).get("messages", []) if m.get("role") == "tool" and m.get("tool_call_id") == "i1"]
    told = json.loads(result[0]["content"]) if result else {}
    answer = json.loads(told["output"]) if told.get("success") and told.get("output") else told
    check(f"the form's answer from {where} reaches the model field by field, the typed shortcut among them",
          answer == {"name": "搜索", "shortcut": "Ctrl+Shift+F", "rel_x": 24, "rel_y": -120, "note": "工具栏左起第二个"},
          answer)
    idle(d)


def append_while_streaming(d):
    at = requests_so_far()
    first, _ = push(text_reply(["第一版回答开头，", "后面还有很长。"], hold_at=1), text_reply(["按追加改短了。"]))
    send(d, "写一段话")
    shows(d, "[data-testid=msg-assistant] [data-testid=msg-body]", "第一版回答开头")
    # The running instruction sent again: the round does not run it twice, and the window goes on showing
    # the round (its answer, its pause and stop) once the second sending is answered.
    asked = page_text(d, "[data-testid=msg-user] [data-testid=msg-body]").count("写一段话")
    resent = ("return {running:document.querySelector('[data-testid=pause-button]')!==null,asked:"
              "Array.prototype.filter.call(document.querySelectorAll('[data-testid=msg-user] [data-testid=msg-body]'),"
              "function(e){return e.textContent.indexOf('写一段话')>=0;}).length};")
    send(d, "写一段话")
    shown = wait_for("the resent instruction answered, or the window out of the round",
                     lambda: (lambda v: v if v and (not v["running"] or v["asked"] > asked) else None)(d.script(resent)))
    check("a resend of the running instruction leaves the window in the running round", shown["running"], shown)
    send(d, "再短一点")
    shows(d, "[data-testid=msg-user] [data-testid=msg-body]", "再短一点")
    check("an instruction appended while the answer streams shows in the conversation", True)
    d.shot("road-append-streaming")
    first.release()
    shows(d, "[data-testid=msg-assistant] [data-testid=msg-body]", "按追加改短了")
    check("the appended instruction reaches the next request of the run", carries(request(at + 1), "再短一点"),
          request(at + 1) and request(at + 1)["messages"][-2:])
    idle(d)
    d.shot("road-append-answered")


def pause_with_tools(d, tree, env):
    at = requests_so_far()
    grep, read, _ = push(tool_reply("g1", "Grep", {"pattern": "needle", "path": tree}, hold_at=0),
                         tool_reply("r1", "Read", {"path": os.path.join(tree, "d0", "f0.txt")}, hold_at=0),
                         text_reply(["needle 一共 160 行，在 80 个文件里。"]))
    send(d, "数一数 needle 出现了多少次")
    wait_for("the run's first request", lambda: request(at) is not None)
    click(d, "[data-testid=pause-button]")
    wait_for("the pause shows as pending", lambda: d.text("[data-testid=pause-pending]"))
    check("a pause during a run waits for the next step and says so",
          d.text("[data-testid=pause-panel]") is None and d.text("[data-testid=pause-pending]"))
    d.shot("road-pause-pending-tool")
    grep.release()
    wait_for("the pause panel at the next checkpoint", lambda: d.text("[data-testid=pause-panel]"))
    check("the paused run holds its next request", requests_so_far() == at + 1, requests_so_far() - at)
    d.shot("road-paused")
    click(d, "[data-testid=pause-panel] [data-option=append]")
    field = wait_for("the append field", lambda: d.find("[data-testid=pause-append-input]"))
    d.s("POST", f"/element/{field}/value", {"text": "顺便数一下文件"})
    d.s("POST", f"/element/{field}/value", {"text": "\ue007"})
    after = request(at + 1)
    check("an append from the pause panel reaches the next request", carries(after, "顺便数一下文件"),
          after and after["messages"][-2:])
    shows(d, "[data-testid=msg-user] [data-testid=msg-body]", "顺便数一下文件")
    result = next((m["content"] for m in after["messages"] if m.get("tool_call_id") == "g1"), "")
    check("a Grep over a large tree says it was cut, with the totals",
          "showing 50 of 160 matching lines in 80 files" in result, result[-300:])
    # A second pause, answered with continue.
    click(d, "[data-testid=pause-button]")
    wait_for("the second pause is pending", lambda: d.text("[data-testid=pause-pending]"))
    read.release()
    wait_for("the second pause panel", lambda: d.text("[data-testid=pause-panel]"))
    click(d, "[data-testid=pause-panel] [data-option=continue]")
    shows(d, "[data-testid=msg-assistant] [data-testid=msg-body]", "一共 160 行")
    check("continue resumes the paused run", request(at + 2) is not None)
    idle(d)
    hud_on_screen(d, env, "road-hud-after-tools")
    summary = d.text("[data-testid=tool-call][data-tool=Read] [data-testid=tool-summary]") or ""
    check("the Read card shows what was read", "needle one 0" in summary, summary)
    window_after_a_turn(d)
    d.shot("road-tools-answered")


def raw_html_answer(d):
    push(text_reply(["用 <b>粗体</b> 标签，或者\n\n<div class=\"box\">一个块</div>\n\n就行。"]))
    send(d, "HTML 怎么加粗？")
    shows(d, "[data-testid=msg-assistant] [data-testid=msg-body]", "就行")
    body = page_text(d, "[data-testid=msg-assistant] [data-testid=msg-body]")
    check("raw HTML in an answer shows as text", "<b>粗体</b>" in body and '<div class="box">一个块</div>' in body,
          body[-200:])
    idle(d)
    d.shot("road-raw-html")


def pause_during_answer(d):
    at = requests_so_far()
    answer, _ = push(text_reply(["长回答的第一段。", "长回答的第二段。"], hold_at=1), text_reply(["接着写完了。"]))
    send(d, "讲长一点")
    shows(d, "[data-testid=msg-assistant] [data-testid=msg-body]", "第一段")
    click(d, "[data-testid=pause-button]")
    pending = wait_for("the pending pause", lambda: d.text("[data-testid=pause-pending]"))
    check("a pause during a final answer shows that it is pending until the next chunk",
          pending and d.text("[data-testid=pause-panel]") is None, pending)
    d.shot("road-pause-pending-answer")
    answer.release()
    # The pause takes the answer at its next chunk: the text so far stays, the rest of the turn waits.
    wait_for("the pause panel at the next chunk", lambda: d.text("[data-testid=pause-panel]"))
    body = page_text(d, "[data-testid=msg-assistant] [data-testid=msg-body]")
    check("the answer paused mid-stream keeps its text so far", "第一段" in body, body[-200:])
    check("the paused answer holds its next request", requests_so_far() == at + 1, requests_so_far() - at)
    d.shot("road-answer-paused")
    click(d, "[data-testid=pause-panel] [data-option=continue]")
    shows(d, "[data-testid=msg-assistant] [data-testid=msg-body]", "接着写完了")
    check("continue asks the model to go on", request(at + 1) is not None)
    idle(d)
    d.shot("road-answer-after-pause")


def restart_and_resume(env, procs, d):
    dt.end_session(d)
    d = dt.open_session(env, procs, "road-velkor-restart.log")
    wait_for("the welcome view after the restart", lambda: d.text("[data-testid=welcome]"))
    wait_for("the resume offer", lambda: d.text("[data-testid=resume-button]"))
    check("after a restart the welcome view offers the previous conversation", True)
    d.shot("road-welcome-resume")
    click(d, "[data-testid=resume-button]")
    shows(d, "[data-testid=msg-user] [data-testid=msg-body]", "讲长一点")
    check("resuming shows the previous conversation", "接着写完了" in page_text(d, "[data-testid=msg-assistant]"))
    at = requests_so_far()
    push(text_reply(["接着上次讲。"]))
    send(d, "继续")
    shows(d, "[data-testid=msg-assistant] [data-testid=msg-body]", "接着上次讲")
    body = request(at)
    check("the next request carries the resumed conversation",
          carries(body, "讲长一点") and carries(body, "长回答的第二段"), body and [m.get("role") for m in body["messages"]])
    d.shot("road-resumed")
    return d


def main():
    if not shutil.which("Xvfb") or not shutil.which("WebKitWebDriver"):
        print("desktop tests need Xvfb and WebKitWebDriver (scripts/install-deps.sh installs them)")
        return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-road-")
    procs = []
    server = None
    d = None
    try:
        # A tree where Grep finds more than it shows: 80 files of two matching lines each.
        tree = os.path.join(home, "work", "tree")
        for i in range(80):
            folder = os.path.join(tree, f"d{i % 4}")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, f"f{i}.txt"), "w") as f:
                f.write(f"needle one {i}\nhay\nneedle two {i}\n")
        d, server, env = open_road(home, procs, "road-velkor.log")
        d.shot("road-welcome")
        allow_once(d)
        principle_when_the_list_is_full(d)
        icon_form_from_a_chat(d, home, env)
        # In workflow mode too, before the turn with tools: the way into workflow mode and back shows the HUD
        # strip the workflow's phases, and the strip photographed after that turn must still be the page as
        # drawn afresh (under load its surface once kept a band at its foot).
        icon_form_from_a_chat(d, home, env, places=(("a workflow", "workflow"),))
        append_while_streaming(d)
        pause_with_tools(d, tree, env)
        raw_html_answer(d)
        pause_during_answer(d)
        d = restart_and_resume(env, procs, d)
    finally:
        end_road(d, server, procs, home)

    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
