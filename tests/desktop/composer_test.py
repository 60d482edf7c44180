#!/usr/bin/env python3
"""The input dock through the real window: files dropped and pasted, the mode menu with a custom agent, the
append queue, the context meter and the window's context menu, against the scripted loopback model of the
main road, with the request bodies read at the model server.

usage: composer_test.py <velkor executable> <output folder>

Every wait is bounded and waits for a state, never for a stretch of time.
"""
import base64
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading

import desktop_test as dt
from desktop_test import check, click, wait_for
from main_road_test import RoadModel, carries, end_road, idle, push, request, requests_so_far, send, shows, text_reply

PDF = b"%PDF-1.4\n% a tiny stand-in\n"


def configure(home, env, port):
    """A configured home whose model reads pictures, drops kept in a folder of the test's."""
    dt.configure_home(home, env, port)
    path = os.path.join(home, ".config", "velkor", "providers.toml")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace('id = "mock-model"\n', 'id = "mock-model"\nsupports_vision = true\ncontext_window = 64000\n', 1))
    env["VELKOR_DROP_DIR"] = os.path.join(home, "dropped")


def user_parts(body):
    """The content of the last user message of a request body."""
    users = [m for m in (body or {}).get("messages", []) if m.get("role") == "user"]
    return users[-1].get("content") if users else None


def drop_files(d, files):
    """A drag from the desktop carrying files, over the conversation (not the input box), then dropped there.
    Answers whether the window lit up while the drag was over it."""
    d.script(
        "var dt=new DataTransfer();arguments[0].forEach(function(f){"
        "var bytes=Uint8Array.from(atob(f[1]),function(c){return c.charCodeAt(0);});"
        "dt.items.add(new File([bytes],f[0],{type:f[2]}));});window.__composerDrag=dt;"
        "var target=document.querySelector('[data-testid=message-list],[data-testid=welcome]');"
        "target.dispatchEvent(new DragEvent('dragenter',{bubbles:true,cancelable:true,dataTransfer:dt}));"
        "return true;", [[name, base64.b64encode(data).decode(), mime] for name, data, mime in files])
    lit = wait_for("the window lights up under the drag",
                   lambda: d.script("return document.querySelector('[data-testid=drop-highlight]')!==null;"))
    d.script("var target=document.querySelector('[data-testid=message-list],[data-testid=welcome]');"
             "target.dispatchEvent(new DragEvent('drop',{bubbles:true,cancelable:true,dataTransfer:window.__composerDrag}));"
             "delete window.__composerDrag;return true;")
    return lit


def pills(d, testid):
    return d.script("return Array.prototype.map.call(document.querySelectorAll('[data-testid=' + arguments[0] + ']'),"
                    "function(e){return [e.getAttribute('data-kind'), e.getAttribute('data-path'), e.textContent];});",
                    testid)


def dropped_file_road(d, home):
    drop_dir = os.path.join(home, "dropped")
    os.makedirs(drop_dir, exist_ok=True)
    older = os.path.join(drop_dir, "笔记.pdf")
    with open(older, "wb") as f:
        f.write(b"an older file of the same name")
    lit = drop_files(d, [("笔记.pdf", PDF, "application/pdf")])
    check("a drag carrying files lights the window up", lit is True, lit)
    shown = wait_for("the dropped file's pill", lambda: pills(d, "file-pill"))
    kind, path, _ = shown[0]
    check("a dropped PDF shows as a PDF pill", kind == "PDF", shown)
    check("its copy is stored in the drop folder under a name of its own",
          path and os.path.dirname(path) == drop_dir and path != older, path)
    with open(path, "rb") as f:
        check("the stored copy holds the dropped bytes", f.read() == PDF)
    with open(older, "rb") as f:
        check("a file of the same name already there is not written over", f.read() == b"an older file of the same name")
    check("the highlight goes with the drop", d.script("return document.querySelector('[data-testid=drop-highlight]')===null;"))
    d.shot("composer-dropped")
    at = requests_so_far()
    push(text_reply(["收到附件。"]))
    send(d, "看看这个文件")
    body = request(at)
    content = user_parts(body)
    text = content if isinstance(content, str) else json.dumps(content, ensure_ascii=False)
    check("the request names the dropped file on its own line", f"看看这个文件\n[附件: {path}]" in text, text)
    shows(d, "[data-testid=msg-assistant] [data-testid=msg-body]", "收到附件")
    idle(d)
    check("the pills go once sent", pills(d, "file-pill") == [])


def pasted_picture_road(d, home):
    path = dt.tiny_png(os.path.join(home, "paste", "red.png"))
    with open(path, "rb") as f:
        png = f.read()
    d.script("var dt=new DataTransfer();var bytes=Uint8Array.from(atob(arguments[0]),function(c){return c.charCodeAt(0);});"
             "dt.items.add(new File([bytes],'',{type:'image/png'}));"
             "var box=document.querySelector('[data-testid=composer-input]');box.focus();"
             "box.dispatchEvent(new ClipboardEvent('paste',{bubbles:true,cancelable:true,clipboardData:dt}));return true;",
             base64.b64encode(png).decode())
    shown = wait_for("the pasted picture's pill", lambda: pills(d, "image-pill"))
    check("a pasted picture without a name is called pasted-<time>.png", "pasted-" in shown[0][2], shown)
    d.shot("composer-pasted")
    at = requests_so_far()
    push(text_reply(["看到一张小图。"]))
    send(d, "图里有什么")
    content = user_parts(request(at))
    parts = content if isinstance(content, list) else []
    check("the pasted picture reaches the request as a picture part",
          any(p.get("type") == "image_url" and p["image_url"]["url"].startswith("data:image/png;base64,") for p in parts),
          json.dumps(content, ensure_ascii=False)[:300])
    idle(d)


def custom_agent_road(d):
    saved = d.invoke("save_custom_agent", {"config": {
        "id": "", "name": "译者", "l2_prompt": "你只把用户的话译成英文。MARKER-TRANSLATOR-7", "greeting": "",
        "knowledge": [], "created_at": "", "updated_at": ""}})
    check("a custom agent can be saved", isinstance(saved, dict) and saved.get("id"), saved)
    click(d, "[data-testid=mode-chip]")
    wait_for("the mode menu lists the agent", lambda: d.script(
        "return document.querySelector('[data-testid=mode-menu] [data-option=custom]')!==null;"))
    check("the mode menu offers a way to the agents' page",
          "管理 Agent…" in (d.text("[data-testid=mode-menu]") or ""), d.text("[data-testid=mode-menu]"))
    d.shot("composer-mode-menu")
    click(d, "[data-testid=mode-menu] [data-option=custom]")
    wait_for("the chip names the agent", lambda: d.text("[data-testid=mode-chip]") == "译者")
    check("the chip names the custom agent", True)
    at = requests_so_far()
    push(text_reply(["Hello."]))
    send(d, "你好")
    body = request(at)
    check("the next message runs as the custom agent", carries(body, "MARKER-TRANSLATOR-7"),
          body and json.dumps(body["messages"][:1], ensure_ascii=False)[:300])
    idle(d)


def leader_again_road(d):
    """Back to the leader from the menu: the agent's prompt leaves the requests."""
    click(d, "[data-testid=mode-chip]")
    click(d, "[data-testid=mode-menu] [data-option=leader]")
    wait_for("back to the leader", lambda: d.text("[data-testid=mode-chip]") == "LEADER")
    at = requests_so_far()
    push(text_reply(["好。"]))
    send(d, "普通模式")
    check("after choosing Leader the agent's prompt is gone", not carries(request(at), "MARKER-TRANSLATOR-7"))
    idle(d)


def usage_reply(parts, prompt_tokens, hold_at=None):
    reply = text_reply(parts, hold_at)
    reply.chunks[-1]["usage"] = {"prompt_tokens": prompt_tokens, "completion_tokens": 7, "total_tokens": prompt_tokens + 7}
    return reply


def queue_and_meter_road(d):
    at = requests_so_far()
    first, = push(usage_reply(["先写第一段，", "然后继续。"], 4321, hold_at=1))
    send(d, "写两段")
    shows(d, "[data-testid=msg-assistant] [data-testid=msg-body]", "先写第一段")
    send(d, "顺便加个标题")
    wait_for("the queue button", lambda: d.text("[data-testid=append-queue-count]") == "1")
    click(d, "[data-testid=append-queue-button]")
    items = wait_for("the queued instruction listed", lambda: d.script(
        "return Array.prototype.map.call(document.querySelectorAll('[data-testid=append-queue-item]'),"
        "function(e){return e.textContent;});"))
    check("an append made while the answer streams waits in the queue", items == ["顺便加个标题"], items)
    d.shot("composer-append-queue")
    click(d, "[data-testid=append-queue-remove]")
    wait_for("the queue empties", lambda: d.script("return document.querySelector('[data-testid=append-queue-button]')===null;"))
    check("the native queue is empty after the removal", d.invoke("get_append_queue") == [], d.invoke("get_append_queue"))
    first.release()
    idle(d)
    check("the removed instruction made no further request of the run", requests_so_far() == at + 1, requests_so_far() - at)
    used = wait_for("the meter shows the last turn", lambda: (lambda v: v if v and "4.3k" in v[2] else None)(d.script(
        "var m=document.querySelector('[data-testid=context-meter]');"
        "return m&&[m.getAttribute('data-used'),m.getAttribute('data-limit'),m.textContent];")))
    check("the context meter shows the last turn's input", int(used[0]) >= 4321, used)
    at = requests_so_far()
    push(text_reply(["好的。"]))
    send(d, "继续")
    check("the removed instruction is kept out of the next request", not carries(request(at), "顺便加个标题"),
          request(at) and [m.get("content") for m in request(at)["messages"]][-3:])
    idle(d)
    d.shot("composer-meter")


def context_menu_road(d, home, opened_log):
    target = os.path.join(home, "work", "报告.txt")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "w") as f:
        f.write("内容\n")
    push(text_reply([f"写好了：{target}"]))
    send(d, "写个报告")
    wait_for("the answer's file path", lambda: d.script(
        "return document.querySelector('[data-testid=msg-assistant] [data-path]')!==null;"))
    idle(d)
    link = wait_for("the path element", lambda: d.script(
        "var l=document.querySelectorAll('[data-testid=msg-assistant] [data-path]');return l.length?l[l.length-1]:null;"))
    # A right click as the page receives it: the driver's right-button actions reach this page as a
    # main-button click too, which opens the preview over the menu.
    d.script("var r=arguments[0].getBoundingClientRect();arguments[0].dispatchEvent(new MouseEvent('contextmenu',"
             "{bubbles:true,cancelable:true,button:2,clientX:r.left+4,clientY:r.top+4}));return true;", link)
    menu = wait_for("the context menu", lambda: d.text("[data-testid=context-menu]"))
    check("a right click on a file path offers copy, show in folder and ask",
          all(x in menu for x in ("复制路径", "在文件夹中显示", "问问 Velkor")), menu)
    d.shot("composer-context-menu")
    click(d, "[data-testid=context-menu] [data-item=reveal]")
    recorded = wait_for("the opener got the folder", lambda: os.path.exists(opened_log) and open(opened_log).read())
    check("在文件夹中显示 hands the file's folder to the desktop's opener", recorded.strip() == os.path.dirname(target),
          recorded)


def main():
    if not shutil.which("Xvfb") or not shutil.which("WebKitWebDriver"):
        print("desktop tests need Xvfb and WebKitWebDriver (scripts/install-deps.sh installs them)")
        return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-composer-")
    procs = []
    server = None
    d = None
    try:
        # The desktop's opener: a stand-in on the search path that records its argument.
        bin_dir = os.path.join(home, "bin")
        os.makedirs(bin_dir)
        opened_log = os.path.join(home, "opened.txt")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{opened_log}'\n")
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        display = dt.start_display(procs)
        env = dt.program_env(home, display)
        env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RoadModel)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        configure(home, env, server.server_address[1])
        d = dt.open_session(env, procs, "composer-velkor.log")
        dt.wait_ready(d)
        d.shot("composer-welcome")
        roads = [("dropped file", lambda: dropped_file_road(d, home)),
                 ("pasted picture", lambda: pasted_picture_road(d, home)),
                 ("custom agent", lambda: custom_agent_road(d)),
                 ("append queue and meter", lambda: queue_and_meter_road(d)),
                 ("context menu", lambda: context_menu_road(d, home, opened_log)),
                 ("leader again", lambda: leader_again_road(d))]
        for name, step in roads:
            try:
                step()
            except Exception as e:  # one road's failure is reported and the others still run
                check(f"the {name} road ran to its end", False, repr(e))
                d.shot(f"composer-failed-{name.replace(' ', '-')}")
        # The dark theme, as the pieces above look in it.
        d.script("document.documentElement.setAttribute('data-theme','dark');return true;")
        d.shot("composer-dark")
    finally:
        end_road(d, server, procs, home)

    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
