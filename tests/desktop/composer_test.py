#!/usr/bin/env python3
"""The input dock through the real window: the input box fitted to what is typed into it, files dropped and
pasted, the mode menu with a custom agent, the append queue, the context meter and the window's context menu,
against the scripted loopback model of the main road, with the request bodies read at the model server; and
voice input through the program's speech engine, with a scripted speech library in the speech model folder and
the microphone an ALSA device whose samples this test plays, and then with that device taken away, as this
machine is: no microphone. The + menu is closed by every other layer that opens over the window.

usage: composer_test.py <velkor executable> <output folder>

Every wait is bounded and waits for a state, never for a stretch of time.
"""
import base64
import errno
import http.server
import json
import os
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

import desktop_test as dt
from desktop_test import check, click, settled, type_into_composer, wait_for
from main_road_test import RoadModel, carries, end_road, idle, push, request, requests_so_far, send, shows, text_reply
from workflow_pages_test import texts
from appearance_plugins_test import toast_shown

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


def run_x(env, *args):
    """An xdotool command, named as the calls spell it out."""
    assert args[0] == "xdotool", args
    dt.xdotool(env, *args[1:])


def on_screen(env, d, css):
    """The screen point at the middle of the element, from the main window's place on the display."""
    found = dt.searched(env, "Velkor - 智慧协作伙伴")
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found[0]], env=env, capture_output=True,
                              text=True, timeout=30).stdout
    place = dict(line.split("=", 1) for line in geometry.split())
    box = d.script("var r=document.querySelector(arguments[0]).getBoundingClientRect();"
                   "return [r.left+r.width/2, r.top+r.height/2];", css)
    return found[0], int(place["X"]) + int(box[0]), int(place["Y"]) + int(box[1])


def read_said(process, said):
    """The whole lines `process` has written to its output since the last call (without waiting for more), each
    also added to `said`."""
    fd = process.stdout.fileno()
    pending = getattr(process, "pending_output", b"")
    while select.select([fd], [], [], 0)[0]:
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        pending += chunk
    *lines, process.pending_output = pending.split(b"\n")
    new = [line.decode().strip() for line in lines]
    said.extend(new)
    return new


def drag_from_another_program(env, procs, d, paths, css, over):
    """A drag of `paths` out of another program's window (offering them as text/uri-list alone, as a file
    manager does), with the real pointer, onto the element `css`; `over` answers once the window shows it
    takes the drag, and is answered before the button is let go."""
    source = subprocess.Popen([os.environ["VELKOR_DRAG_SOURCE"], "1130", "60", *paths], env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    procs.append(source)
    try:
        said = []
        ready = wait_for("the drag source's window", lambda: next(
            (line for line in read_said(source, said) if line.startswith("ready ")), None)).split()
        x, y = int(ready[1]) + int(ready[3]) // 2, int(ready[2]) + int(ready[4]) // 2
        _, tx, ty = on_screen(env, d, css)
        run_x(env, "xdotool", "mousemove", "--sync", str(x), str(y), "mousedown", "1")
        # Past GTK's drag threshold inside the source, then across the display in steps, as a hand moves.
        for step in range(1, 11):
            run_x(env, "xdotool", "mousemove", "--sync", str(x - 2 * step), str(y + 2 * step))
        for step in range(1, 9):
            run_x(env, "xdotool", "mousemove", "--sync", str(x + (tx - x) * step // 8), str(y + (ty - y) * step // 8))
        # A hand held over the target still trembles: each small move is a motion the web view turns into
        # the page's dragover, as long as the pointer rests there.
        wiggle = [0]

        def taken():
            if over():
                return True
            wiggle[0] ^= 1
            run_x(env, "xdotool", "mousemove", "--sync", str(tx + wiggle[0]), str(ty))
            return False
        lit = False
        try:
            lit = wait_for("the window takes the drag", taken)
        finally:
            # Let go where the window last said it takes the drag: a motion of its own right before the release
            # would leave the source waiting on the window's answer to it, which a loaded machine gives too late,
            # and the source then cancels the drop.
            if lit:
                run_x(env, "xdotool", "mouseup", "1")
            else:
                run_x(env, "xdotool", "mousemove", "--sync", str(tx + 1), str(ty + 1), "mouseup", "1")
        # The source says "sent" when the window asks for the files (a web view asks while the pointer moves
        # over it, before any drop), then how the drag ended: the drop itself is what it says last.
        ended = wait_for("the drag source says how the drag ended", lambda: next(
            (line for line in read_said(source, said) if line == "dropped" or line.startswith("not ")), None))
        check("the drop took the files from the other program", "sent" in said and ended == "dropped", said)
        return lit
    finally:
        source.stdin.close()
        source.wait(timeout=30)


def pills(d, testid):
    return d.script("return Array.prototype.map.call(document.querySelectorAll('[data-testid=' + arguments[0] + ']'),"
                    "function(e){return [e.getAttribute('data-kind'), e.getAttribute('data-path'), e.textContent];});",
                    testid)


def dropped_file_road(d, home, env, procs):
    """A PDF and a note dragged together out of another program onto the conversation (not the input box):
    both are attached, though the web view hands the page the first file alone."""
    drop_dir = os.path.join(home, "dropped")
    os.makedirs(drop_dir, exist_ok=True)
    older = os.path.join(drop_dir, "笔记.pdf")
    with open(older, "wb") as f:
        f.write(b"an older file of the same name")
    os.makedirs(os.path.join(home, "docs"), exist_ok=True)
    with open(os.path.join(home, "docs", "笔记.pdf"), "wb") as f:
        f.write(PDF)
    note = os.path.join(home, "docs", "清单.txt")
    with open(note, "w", encoding="utf-8") as f:
        f.write("牛奶\n面包\n")
    lit = drag_from_another_program(
        env, procs, d, [os.path.join(home, "docs", "笔记.pdf"), note], "[data-testid=message-list],[data-testid=welcome]",
        lambda: d.script("return document.querySelector('[data-testid=drop-highlight]')!==null;"))
    check("a drag carrying files lights the window up", lit is True, lit)
    shown = wait_for("both dropped files' pills", lambda: (lambda p: p if len(p) >= 2 else None)(pills(d, "file-pill")))
    check("each dropped file has one pill", len(shown) == 2, shown)
    kind, path, _ = shown[0]
    check("a dropped PDF shows as a PDF pill", kind == "PDF", shown)
    note_path = shown[1][1]
    check("the note dropped beside it is stored too", note_path and os.path.dirname(note_path) == drop_dir
          and os.path.basename(note_path).endswith(".txt"), shown)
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
    check("the request names the dropped files, each on its own line",
          f"看看这个文件\n[附件: {path}]" in text and f"[附件: {note_path}]" in text, text)
    shows(d, "[data-testid=msg-assistant] [data-testid=msg-body]", "收到附件")
    idle(d)
    check("the pills go once sent", pills(d, "file-pill") == [])


def picture_sent(d, question, answer, what, url_prefix):
    """Sends `question` with the picture waiting in the dock; the model's request carries it as a picture part."""
    at = requests_so_far()
    push(text_reply([answer]))
    send(d, question)
    content = user_parts(request(at))
    parts = content if isinstance(content, list) else []
    check(what, any(p.get("type") == "image_url" and p["image_url"]["url"].startswith(url_prefix) for p in parts),
          json.dumps(content, ensure_ascii=False)[:300])


def large_png(path, side):
    """A photo-sized picture of noise, side x side RGB, its pixels stored uncompressed (some 3 bytes a pixel)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    noise = os.urandom(side * 3)
    raw = b"".join(b"\x00" + noise[y:] + noise[:y] for y in range(side))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b""))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(png)
    return path


def large_picture_road(d, home, env, procs):
    """A photo of some 30 MB (the input takes pictures up to 50 MB) dragged out of another program into the
    conversation and sent: the page hands it over whole, some 40 MB of base64 in the one call that sends."""
    path = large_png(os.path.join(home, "docs", "大图.png"), 3200)
    lit = drag_from_another_program(
        env, procs, d, [path], "[data-testid=message-list],[data-testid=welcome]",
        lambda: d.script("return document.querySelector('[data-testid=drop-highlight]')!==null;"))
    check("a drag carrying the large picture lights the window up", lit is True, lit)
    wait_for("the large picture's pill", lambda: pills(d, "image-pill"))
    picture_sent(d, "这张大图里有什么", "看到一张大图。", "the large picture reaches the request as a picture part",
                 "data:image/")
    shows(d, "[data-testid=msg-assistant] [data-testid=msg-body]", "看到一张大图")
    idle(d)


def pictures_over_the_cap_road(d, home, env, procs):
    """Three photos of some 20 MB dragged together out of another program and sent with a real Enter: as Base64
    (some 27 MB each) they are more than one message to the window can carry. Nothing is sent and nothing is
    lost: the text and all three pictures stay in the dock and the user is told why; with one removed, the
    other two reach the model whole."""
    paths = [large_png(os.path.join(home, "docs", f"照片{i}.png"), 2600) for i in (1, 2, 3)]
    lit = drag_from_another_program(
        env, procs, d, paths, "[data-testid=message-list],[data-testid=welcome]",
        lambda: d.script("return document.querySelector('[data-testid=drop-highlight]')!==null;"))
    check("a drag carrying the three photos lights the window up", lit is True, lit)
    shown = wait_for("the three photos' pills", lambda: (lambda p: p if len(p) == 3 else None)(pills(d, "image-pill")))
    check("each photo has its pill", [p[2] for p in shown] == ["IMAGE 照片1.png", "IMAGE 照片2.png", "IMAGE 照片3.png"], shown)
    at = requests_so_far()
    bubbles = d.script("return document.querySelectorAll('[data-testid=msg-user]').length;")
    dt.type_into_composer(d, "这三张照片里有什么")
    press_enter(env, d)
    told = toast_shown(d, "MB 的上限")
    check("the user is told the message is too large for one message, with both sizes",
          told is not None and "这条消息连同图片共 " in told and "超过单条消息 72 MB 的上限，未发送" in told, told)
    check("the three photos stay in the dock", len(pills(d, "image-pill")) == 3, pills(d, "image-pill"))
    check("the text stays in the box", box_value(d) == "这三张照片里有什么", box_value(d))
    check("no question shows as sent",
          d.script("return document.querySelectorAll('[data-testid=msg-user]').length;") == bubbles)
    check("nothing reached the model", requests_so_far() == at, requests_so_far() - at)
    check("no run began", d.invoke("get_execution_state").get("stage") == "idle")
    d.shot("composer-pictures-over-the-cap")
    click(d, "[data-testid=image-pill] > button:last-child")
    wait_for("two pills left", lambda: len(pills(d, "image-pill")) == 2)
    push(text_reply(["看到两张照片。"]))
    # The click took the focus off the box; a click on it gives the box the Enter.
    click(d, "[data-testid=composer-input]")
    press_enter(env, d)
    parts = user_parts(request(at))
    urls = [p["image_url"]["url"] for p in (parts if isinstance(parts, list) else []) if p.get("type") == "image_url"]
    wanted = []
    for path in paths[:2]:
        with open(path, "rb") as f:
            wanted.append("data:image/png;base64," + base64.b64encode(f.read()).decode())
    check("the two photos left reach the model whole, in order", urls == wanted, [(u[:40], len(u)) for u in urls])
    shows(d, "[data-testid=msg-assistant] [data-testid=msg-body]", "看到两张照片")
    idle(d)
    check("the pills go once sent", pills(d, "image-pill") == [])


def plus_menu_road(d, env):
    """The + menu (原则 / 批注) goes away as a menu does, with real input: Escape, and a click on the
    appearance panel's button (which opens the panel)."""
    menu = lambda: d.script("return document.querySelector('[data-testid=plus-menu]')!==null;")
    window, x, y = on_screen(env, d, "[data-testid=plus-button]")
    run_x(env, "xdotool", "windowfocus", "--sync", window)
    run_x(env, "xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")
    wait_for("the + menu opens", menu)
    both_themes_shot(d, "composer-plus-menu")
    run_x(env, "xdotool", "key", "Escape")
    wait_for("Escape closes the + menu", lambda: not menu())
    run_x(env, "xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")
    wait_for("the + menu opens again", menu)
    _, ax, ay = on_screen(env, d, "[data-testid=open-appearance]")
    run_x(env, "xdotool", "mousemove", "--sync", str(ax), str(ay), "click", "1")
    wait_for("the appearance panel opens", lambda: d.script("return document.querySelector('[data-testid=appearance-panel]')!==null;"))
    check("opening the appearance panel closes the + menu", not menu())
    click(d, "[data-testid=appearance-close]")
    dt.gone(d, "[data-testid=appearance-panel]")
    # The palette opened over the menu with a real Ctrl+K.
    run_x(env, "xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")
    wait_for("the + menu opens for the palette", menu)
    run_x(env, "xdotool", "key", "--clearmodifiers", "ctrl+k")
    wait_for("the command palette", lambda: d.script("return document.querySelector('[data-testid=command-palette]')!==null;"))
    check("opening the palette closes the + menu", not menu())
    run_x(env, "xdotool", "key", "Escape")
    dt.gone(d, "[data-testid=command-palette]")
    # A page opened from the keyboard, with no press outside the menu: Enter on the focused settings button.
    # The focus is put on that button by the page's own focus(): reaching it with Tab would take a number of
    # presses that depends on everything focusable before it; the key that opens the page is a real one.
    run_x(env, "xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")
    wait_for("the + menu opens for the keyboard", menu)
    d.script("document.querySelector('[data-testid=open-appearance]').focus();return true;")
    wait_for("the appearance button has the focus", lambda: d.script(
        "return document.activeElement===document.querySelector('[data-testid=open-appearance]');"))
    run_x(env, "xdotool", "key", "Return")
    wait_for("the appearance panel opens from the keyboard",
             lambda: d.script("return document.querySelector('[data-testid=appearance-panel]')!==null;"))
    wait_for("the + menu closes as the panel opens from the keyboard", lambda: not menu())
    check("a page opened from the keyboard closes the + menu", not menu())
    click(d, "[data-testid=appearance-close]")
    dt.gone(d, "[data-testid=appearance-panel]")


def both_themes_shot(d, name):
    for theme in ("light", "dark"):
        d.script("document.documentElement.setAttribute('data-theme',arguments[0]);return true;", theme)
        d.shot(f"{name}-{theme}")
    d.script("document.documentElement.setAttribute('data-theme','light');return true;")


def tools_page_drop_road(d, home, env, procs):
    """The tools page's 拖放文件到此处 box takes two pictures dragged together out of another program, as
    stored copies."""
    pictures = [dt.tiny_png(os.path.join(home, "docs", "图1.png")), dt.tiny_png(os.path.join(home, "docs", "图2.png"))]
    dt.open_palette(d, env)
    click(d, "[data-palette=tools]")
    wait_for("the tools page", lambda: d.script("return document.querySelector('[data-page=tools]')!==null;"))
    click(d, "[data-tool-id=image-compress]")
    try:
        lit = drag_from_another_program(env, procs, d, pictures, "[data-testid=tool-drop]",
                                        lambda: d.script("return document.querySelector('[data-testid=tool-drop].over')!==null;"))
        check("the drop box lights up under a drag from another program", lit is True, lit)
        listed = wait_for("the dropped pictures listed as the tool's inputs", lambda: (lambda t: t if ".png" in t else None)(
            d.text("[data-testid=tool-inputs]") or ""))
        drop_dir = os.path.join(home, "dropped")
        check("the tool takes both stored copies, from the drop folder",
              os.path.join(drop_dir, "图1.png") in listed and os.path.join(drop_dir, "图2.png") in listed, listed)
        d.shot("composer-tools-drop")
    finally:
        click(d, ".modal-close")
        dt.gone(d, "[data-overlay]")


def pasted_picture_road(d, home, env, procs):
    """A picture another program put on the clipboard (xclip owning it as image/png), pasted with a real
    Ctrl+V into the input box."""
    path = dt.tiny_png(os.path.join(home, "paste", "red.png"))
    owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", path], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(owner)
    wait_for("the other program owns the clipboard's picture", lambda: "image/png" in subprocess.run(
        ["xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"], env=env, capture_output=True, text=True,
        timeout=10).stdout)
    window, x, y = on_screen(env, d, "[data-testid=composer-input]")
    run_x(env, "xdotool", "windowfocus", "--sync", window)
    run_x(env, "xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")
    wait_for("the input box has the focus",
             lambda: d.script("return document.activeElement===document.querySelector('[data-testid=composer-input]');"))
    run_x(env, "xdotool", "key", "--clearmodifiers", "ctrl+v")
    shown = wait_for("the pasted picture's pill", lambda: pills(d, "image-pill"))
    owner.terminate()
    check("a pasted picture without a name is called pasted-<time>.png", "pasted-" in shown[0][2], shown)
    d.shot("composer-pasted")
    picture_sent(d, "图里有什么", "看到一张小图。", "the pasted picture reaches the request as a picture part",
                 "data:image/png;base64,")
    idle(d)


# What a terminal's user copies: many lines of mixed text, some 24,000 characters.
PASTED_TEXT = "\n".join(f"第 {i} 行：终端里复制的输出 output line {i}，含标点「」、tabs\tand spaces" for i in range(480))


def clipboard_targets(env):
    return subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"], env=env, capture_output=True,
                          text=True, timeout=10).stdout.split()


def own_clipboard(env, procs, owner):
    """Starts the clipboard owner of one row: xclip offering one target (its bytes on stdin), or a GTK program
    (velkor-clipboard-owner, which says when it owns the clipboard); answers once it does."""
    kind, *args = owner
    if kind == "xclip":
        target, data = args
        command = ["xclip", "-quiet", "-selection", "clipboard", *(["-t", target] if target else []), "-i"]
        proc = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(proc)
        proc.stdin.write(data)
        proc.stdin.close()
        wanted = target or "UTF8_STRING"
        wait_for(f"xclip owns the clipboard as {wanted}", lambda: wanted in clipboard_targets(env))
        return proc
    proc = subprocess.Popen([os.environ["VELKOR_CLIPBOARD_OWNER"], *args], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    procs.append(proc)
    ready, _, _ = select.select([proc.stdout], [], [], 30)
    line = proc.stdout.readline().strip() if ready else ""
    if line != "ready":
        raise RuntimeError(f"the GTK clipboard owner did not come up: {line!r}")
    return proc


def paste_with_ctrl_v(env, d):
    """A real Ctrl+V in the input box, clicked into as a person does, the caret at the end of what it holds."""
    window, x, y = on_screen(env, d, "[data-testid=composer-input]")
    run_x(env, "xdotool", "windowfocus", "--sync", window)
    run_x(env, "xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")
    wait_for("the input box has the focus",
             lambda: d.script("return document.activeElement===document.querySelector('[data-testid=composer-input]');"))
    d.script("var e=document.querySelector('[data-testid=composer-input]');e.setSelectionRange(e.value.length,e.value.length);"
             "return true;")
    run_x(env, "xdotool", "key", "--clearmodifiers", "ctrl+v")


def box_value(d):
    return d.script("return document.querySelector('[data-testid=composer-input]').value;")


def box_shape(d):
    """The input box's height, the height of what it holds and how far it is scrolled."""
    return d.script("var e=document.querySelector('[data-testid=composer-input]');"
                    "return {height:e.offsetHeight,client:e.clientHeight,content:e.scrollHeight,top:e.scrollTop,"
                    "overflow:getComputedStyle(e).overflowY};")


def box_fits_road(d, env):
    """The input box grows with what is typed into it (real X key presses, a new line with Ctrl+Enter) and
    holds it whole, with nothing to scroll, up to its limit; past that it scrolls, and emptied it is one line
    again. A box a pixel or two short of its text scrolls at every key, and WebKit then draws its scroll
    indicator in and out frame by frame for seconds after the typing stops."""
    window, x, y = on_screen(env, d, "[data-testid=composer-input]")
    run_x(env, "xdotool", "windowfocus", "--sync", window)
    run_x(env, "xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")
    wait_for("the input box has the focus",
             lambda: d.script("return document.activeElement===document.querySelector('[data-testid=composer-input]');"))
    empty = box_shape(d)
    typed = ""
    for lines in (1, 2, 4):
        while typed.count("\n") + 1 < lines:
            run_x(env, "xdotool", "key", "--clearmodifiers", "ctrl+Return")
            typed += "\n"
            wait_for("the new line is in the box", lambda: box_value(d) == typed)
        word = f"line {lines} of the box"
        run_x(env, "xdotool", "type", "--delay", "15", word)
        typed += word
        wait_for(f"{lines} lines in the box", lambda: box_value(d) == typed)
        shape = box_shape(d)
        check(f"{lines} typed lines fit the box whole, nothing to scroll",
              shape["content"] <= shape["client"] and shape["top"] == 0, shape)
    check("the box grew with its lines", shape["height"] > empty["height"], (empty, shape))
    while typed.count("\n") < 24:
        run_x(env, "xdotool", "key", "--clearmodifiers", "ctrl+Return")
        typed += "\n"
    run_x(env, "xdotool", "type", "--delay", "15", "the last line")
    typed += "the last line"
    wait_for("25 lines in the box", lambda: box_value(d) == typed)
    tall = box_shape(d)
    check("past its limit the box stops growing and scrolls",
          tall["height"] < tall["content"] and tall["overflow"] == "auto" and tall["top"] > 0, tall)
    run_x(env, "xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace")
    wait_for("the box is emptied", lambda: box_value(d) == "")
    again = box_shape(d)
    check("emptied, the box is one line again with nothing to scroll",
          again["height"] == empty["height"] and again["content"] <= again["client"], (empty, again))


# Texts as people copy them, each to reach the model exactly as it was copied: what the input box keeps of
# them is what is sent.
FIDELITY_TEXTS = [
    ("tabs", "名称\t数量\t\t备注\nkey\tvalue"),
    ("runs of spaces", "a    b      c  d"),
    ("leading spaces and indentation", "    def f():\n        return 1\n\t\tdone"),
    ("CRLF line ends", "第一行\r\n第二行\r\nthird line"),
    ("lone CR line ends", "progress 10%\rprogress 100%\rdone"),
    ("a trailing newline", "ends with a line break\n"),
    ("blank lines", "paragraph one\n\n\nparagraph two\n\n"),
    ("ANSI colour escapes", "\x1b[1;31merror\x1b[0m: \x1b[32mok\x1b[0m \x1b[38;5;208mamber\x1b[m"),
    ("combining marks", "e\u0301 a\u0308 n\u0303 \u0915\u094d\u0937 Z\u0351\u0352\u0357"),
    ("emoji sequences with ZWJ", "\U0001f469\u200d\U0001f469\u200d\U0001f467\u200d\U0001f466 "
                                 "\U0001f3f3\ufe0f\u200d\U0001f308 \U0001f44d\U0001f3fd"),
    ("right-to-left marks", "\u200f\u05e9\u05dc\u05d5\u05dd\u200e abc \u202b\u0645\u0631\u062d\u0628\u0627\u202c"),
    ("a NUL byte", "before\x00after"),
    ("100,000 characters", "".join(f"{i:05d} 一段很长的文字 long text; " for i in range(4000))[:100000]),
]


def press_enter(env, d):
    """A real Enter in the input box, which has the focus."""
    window, _, _ = on_screen(env, d, "[data-testid=composer-input]")
    run_x(env, "xdotool", "windowfocus", "--sync", window)
    run_x(env, "xdotool", "key", "--clearmodifiers", "Return")


def added_to_box(d, held):
    """What the input box holds after `held`, once it holds more (read in the page: the box may be long)."""
    return d.script("var v=document.querySelector('[data-testid=composer-input]').value;"
                    "return v.length>arguments[0]?v.slice(arguments[0]):null;", len(held.encode("utf-16-le")) // 2)


def pasted_text_fidelity_road(d, home, env, procs):
    """Each text of the table copied by another program (xclip offering UTF8_STRING alone, as terminals do, and
    a GTK program), pasted with a real Ctrl+V after what the box holds: the box holds exactly the texts copied,
    and the message sent with a real Enter reaches the request as the box held it."""
    folder = os.path.join(home, "fidelity")
    os.makedirs(folder, exist_ok=True)
    for owner_name in ("xclip offering UTF8_STRING alone", "a GTK program"):
        dt.clear_field(d, "[data-testid=composer-input]")
        held = ""
        for name, text in FIDELITY_TEXTS:
            if owner_name == "a GTK program" and "\x00" in text:
                continue  # a GTK program's text ends at a NUL
            path = os.path.join(folder, name.replace(" ", "-").replace(",", "") + ".txt")
            with open(path, "wb") as f:
                f.write(text.encode())
            owner = ("xclip", None, text.encode()) if owner_name.startswith("xclip") else ("gtk", "text-file", path)
            proc = own_clipboard(env, procs, owner)
            try:
                if held == "":
                    paste_with_ctrl_v(env, d)
                else:  # the box still has the focus, its caret after what it holds
                    run_x(env, "xdotool", "key", "--clearmodifiers", "ctrl+v")
                got = settled(f"{name} from {owner_name}: the pasted text in the box", lambda: added_to_box(d, held))
            finally:
                proc.terminate()
                proc.wait(timeout=30)
            check(f"{name} pasted from {owner_name} stands in the box as copied", got == text,
                  (repr(got)[:200], repr(text)[:200]) if isinstance(got, str) else got)
            held = box_value(d)
        at = requests_so_far()
        push(text_reply(["收到。"]))
        press_enter(env, d)
        content = user_parts(request(at))
        check(f"the texts pasted from {owner_name} reach the request as the box held them", content == held,
              [(a, b) for a, b in zip(repr(content).split("\\n"), repr(held).split("\\n")) if a != b][:3]
              if isinstance(content, str) else content)
        idle(d)
    dt.clear_field(d, "[data-testid=composer-input]")


def pasted_from_other_programs_road(d, home, env, procs):
    """Text, a picture and files from each kind of clipboard owner, pasted with a real Ctrl+V: text lands in
    the box after what was typed, a picture and files become pills, and a clipboard with nothing to paste is
    named in a notice; what was pasted then reaches the model's request as it was copied."""
    picture = dt.tiny_png(os.path.join(home, "clip", "截图.png"))
    note = os.path.join(home, "clip", "待办.txt")
    with open(note, "w", encoding="utf-8") as f:
        f.write("买牛奶\n")
    drop_dir = os.path.join(home, "dropped")
    rows = [
        ("xclip offering UTF8_STRING alone", ("xclip", None, PASTED_TEXT.encode()), PASTED_TEXT),
        ("xclip offering STRING alone, in Latin-1", ("xclip", "STRING", "Grüße aus Köln, café".encode("latin-1")),
         "Grüße aus Köln, café"),
        ("xclip offering a bare text/plain of UTF-8", ("xclip", "text/plain", "纯文本里的中文 déjà vu".encode()),
         "纯文本里的中文 déjà vu"),
        ("a GTK program's text", ("gtk", "text", "GTK 程序复制的文字 ✓"), "GTK 程序复制的文字 ✓"),
    ]
    for name, owner, wanted in rows:
        dt.clear_field(d, "[data-testid=composer-input]")
        box = d.find("[data-testid=composer-input]")
        d.s("POST", f"/element/{box}/value", {"text": "前文："})
        proc = own_clipboard(env, procs, owner)
        try:
            paste_with_ctrl_v(env, d)
            got = settled(f"{name}: the pasted text in the box", lambda: (lambda v: v if v != "前文：" else None)(box_value(d)))
            check(f"text from {name} lands in the box after what was typed, as it was copied",
                  got == "前文：" + wanted, repr(got)[:300] if isinstance(got, str) else got)
        finally:
            proc.terminate()
            proc.wait(timeout=30)
        if owner[1] is None:
            at = requests_so_far()
            push(text_reply(["收到这段文字。"]))
            d.s("POST", f"/element/{box}/value", {"text": "\ue007"})
            content = user_parts(request(at))
            check("the pasted text reaches the request whole, every line and character",
                  content == "前文：" + PASTED_TEXT, (len(content or ""), (content or "")[-120:]))
            idle(d)
    both_themes_shot(d, "composer-pasted-text")
    dt.clear_field(d, "[data-testid=composer-input]")

    proc = own_clipboard(env, procs, ("gtk", "image", picture))
    try:
        paste_with_ctrl_v(env, d)
        shown = settled("the GTK program's picture as a pill", lambda: pills(d, "image-pill"))
        check("a GTK program's picture becomes a picture pill", isinstance(shown, list) and len(shown) == 1 and
              "pasted-" in shown[0][2], shown)
    finally:
        proc.terminate()
        proc.wait(timeout=30)
    proc = own_clipboard(env, procs, ("gtk", "files", note, picture))
    try:
        paste_with_ctrl_v(env, d)
        files = settled("the file manager's files as pills", lambda: pills(d, "file-pill"))
        pictures = pills(d, "image-pill")
        check("a file manager's copy attaches its note as a stored copy and its picture as a picture",
              isinstance(files, list) and len(files) == 1 and files[0][1] and os.path.dirname(files[0][1]) == drop_dir and
              files[0][1].endswith(".txt") and len(pictures) == 2 and pictures[1][2].endswith("截图.png"), (files, pictures))
        check("nothing of the file manager's copy lands in the box as text", box_value(d) == "", box_value(d))
    finally:
        proc.terminate()
        proc.wait(timeout=30)
    both_themes_shot(d, "composer-pasted-files")

    proc = own_clipboard(env, procs, ("xclip", "application/x-velkor-nothing", b"\x00\x01"))
    try:
        before = (pills(d, "file-pill"), pills(d, "image-pill"))
        paste_with_ctrl_v(env, d)
        said = settled("the notice of an empty paste", lambda: next((t for t in texts(d, "[data-testid=toast]")
                                                                     if "剪贴板" in t), None))
        check("a paste with nothing to take says so", said == "剪贴板里没有可粘贴的文字、图片或文件", said)
        check("and changes nothing of the composer", (pills(d, "file-pill"), pills(d, "image-pill")) == before and
              box_value(d) == "", (before, box_value(d)))
        both_themes_shot(d, "composer-paste-nothing")
    finally:
        proc.terminate()
        proc.wait(timeout=30)

    at = requests_so_far()
    push(text_reply(["看到了图和待办。"]))
    stored = pills(d, "file-pill")[0][1]
    send(d, "这些是粘贴来的")
    content = user_parts(request(at))
    parts = content if isinstance(content, list) else []
    text_parts = [p.get("text") for p in parts if p.get("type") == "text"]
    image_parts = [p["image_url"]["url"] for p in parts if p.get("type") == "image_url"]
    check("the request holds the message with the stored note's line", text_parts == [f"这些是粘贴来的\n[附件: {stored}]"],
          text_parts)
    check("and both pasted pictures as PNG picture parts", len(image_parts) == 2 and
          all(u.startswith("data:image/png;base64,") for u in image_parts), [u[:40] for u in image_parts])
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
    check("the meter's capacity is the custom provider's configured window",
          used[1] == "64000" and used[2].endswith("/64.0k"), used)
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


class SoundCard:
    """The program's microphone. ALSA's default capture device is a `file` PCM whose input file is a FIFO
    that this writes, so the program records what plays here: 1024-frame periods of 48 kHz mono floats, loud
    (speech to the scripted detector) or silent. The program opening its device opens the FIFO; the program
    closing it is seen here as a broken pipe, so whether the microphone is open is a state this can wait for."""
    PERIOD = 1024
    RATE = 48000

    def __init__(self, path):
        os.mkfifo(path)
        self.path = path
        self.state = threading.Condition()
        self.open = False
        self.opened = 0
        self.speaking = False
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        loud = struct.pack(f"<{self.PERIOD}f", *([0.5] * self.PERIOD))
        quiet = bytes(4 * self.PERIOD)
        while not self.stopping:
            fd = os.open(self.path, os.O_WRONLY)  # returns once the program opens its device
            with self.state:
                self.open = not self.stopping
                self.opened += 1
                self.state.notify_all()
            try:
                due = time.monotonic()
                while not self.stopping:
                    os.write(fd, loud if self.speaking else quiet)
                    # The card's own clock: a period of audio every period's length, as hardware delivers it.
                    due += self.PERIOD / self.RATE
                    ahead = due - time.monotonic()
                    if ahead > 0:
                        time.sleep(ahead)
            except BrokenPipeError:
                pass
            finally:
                os.close(fd)
                with self.state:
                    self.open = False
                    self.state.notify_all()

    def wait_closed(self, what):
        with self.state:
            if not self.state.wait_for(lambda: not self.open, dt.BOUND):
                raise TimeoutError(f"{what}: the device stayed open for {dt.BOUND} s")

    def stop(self):
        self.stopping = True
        try:  # a writer waiting for the program to open the device is let go
            fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
            self.thread.join(10)
            os.close(fd)
        except OSError:
            pass


def speech_home(home, env):
    """The speech model folder with the scripted library beside the model files (the script being the model
    file), a gate the library waits at, and ALSA's default device reading the sound card's FIFO."""
    library = os.environ.get("VELKOR_SCRIPTED_SPEECH_LIBRARY", "")
    if not os.path.isfile(library):
        raise RuntimeError(f"the scripted speech library is missing ({library!r}): build velkor_scripted_speech")
    models = os.path.join(home, "stt")
    os.makedirs(models)
    with open(os.path.join(models, "model.int8.onnx"), "w") as f:
        f.write("partial 你好\nfinal 你好世界。\n")
    for name in ("tokens.txt", "silero_vad.onnx"):
        with open(os.path.join(models, name), "w") as f:
            f.write("scripted\n")
    shutil.copy(library, os.path.join(models, "libsherpa-onnx-c-api.so"))
    os.mkfifo(os.path.join(models, "gate"))
    env["VELKOR_STT_MODELS_DIR"] = models
    card = SoundCard(os.path.join(home, "microphone.fifo"))
    with open(os.path.join(home, ".asoundrc"), "w") as f:
        f.write('pcm.!default {\n  type file\n  slave.pcm { type null }\n  file "/dev/null"\n'
                f'  infile "{card.path}"\n  format "raw"\n}}\n')
    return models, card


def held_at_gate(models):
    """Waits until the speech library waits at its gate (it holds the FIFO open for reading): the descriptor
    to answer it with."""
    def opened():
        try:
            return os.open(os.path.join(models, "gate"), os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno == errno.ENXIO:  # nobody waits there yet
                return None
            raise
    return wait_for("the speech engine waits at its gate", opened)


def answer_gate(fd, word):
    os.write(fd, (word + "\n").encode())
    os.close(fd)


def voice(d):
    return d.script("var b=document.querySelector('[data-testid=voice-button]');"
                    "return b&&[b.getAttribute('data-state'),b.getAttribute('title')];")


def label_fits(d):
    """Whether the voice control's label lies inside the control, clear of the send button beside it."""
    return d.script("var b=document.querySelector('[data-testid=voice-button]');var l=b&&b.querySelector('.voice-label');"
                    "var s=document.querySelector('[data-testid=send-button]')||b.parentElement.nextElementSibling;"
                    "if(!l)return 'no label';var r=b.getBoundingClientRect(),t=l.getBoundingClientRect();"
                    "var q=s?s.getBoundingClientRect():{left:Infinity};"
                    "return t.left>=r.left&&t.right<=r.right&&r.right<=q.left?true:[r.left,r.right,t.left,t.right,q.left];")


def voice_is(d, state, label):
    return wait_for(f"the voice control is {state} ({label})", lambda: voice(d) == [state, label])


def box_text(d):
    return d.script("return document.querySelector('[data-testid=composer-input]').value;")


def both_themes(d, name):
    """The same moment photographed in the light and the dark theme."""
    before = d.script("return document.documentElement.getAttribute('data-theme');")
    for theme in ("light", "dark"):
        d.script("document.documentElement.setAttribute('data-theme',arguments[0]);return true;", theme)
        d.shot(f"{name}-{theme}")
    d.script("var t=arguments[0];if(t===null)document.documentElement.removeAttribute('data-theme');"
             "else document.documentElement.setAttribute('data-theme',t);return true;", before)


def voice_road(d, models, card):
    voice_is(d, "idle", "语音输入")
    type_into_composer(d, "hello")
    both_themes(d, "composer-voice-idle")
    # Activating: the engine is held before it makes its detector, the microphone not yet open.
    click(d, "[data-testid=voice-button]")
    gate = held_at_gate(models)
    check("a click makes the control activating", voice(d) == ["activating", "准备中…"], voice(d))
    check("the activating label fits inside the control", label_fits(d) is True, label_fits(d))
    both_themes(d, "composer-voice-activating")
    answer_gate(gate, "go")
    # Listening: the engine says it is ready, the device is open, and speech shows as the partial text.
    voice_is(d, "listening", "正在识别 · 点击结束")
    with card.state:
        check("listening opened the microphone", card.state.wait_for(lambda: card.open, dt.BOUND))
    card.speaking = True
    wait_for("the partial text in the box", lambda: box_text(d) == "hello 你好")
    check("the engine's partial text shows after the word in the box", True)
    check("the listening label fits inside the control, clear of the send button", label_fits(d) is True, label_fits(d))
    both_themes(d, "composer-voice-listening")
    # Finishing: the click stops recording; the last words are decoded after the device is closed.
    click(d, "[data-testid=voice-button]")
    gate = held_at_gate(models)
    card.speaking = False
    check("the second click makes the control finishing", voice(d) == ["finishing", "收尾识别中…"], voice(d))
    check("the finishing label fits inside the control", label_fits(d) is True, label_fits(d))
    card.wait_closed("the microphone closes when recording stops")
    check("the microphone is closed while the last words are recognised", not card.open)
    both_themes(d, "composer-voice-finishing")
    answer_gate(gate, "go")
    voice_is(d, "idle", "语音输入")
    check("the final text joins the word in the box after a space", box_text(d) == "hello 你好世界。", box_text(d))
    # The box has the final text as soon as it is recognised; the engine's session ends just after it.
    wait_for("the engine's session ends", lambda: (d.invoke("stt_status") or {}).get("phase") == "idle")
    check("the engine's session is over", True)

    # A failing engine: the detector cannot be made; the control returns to idle with the engine's words, and
    # the box keeps what it held.
    click(d, "[data-testid=voice-button]")
    gate = held_at_gate(models)
    answer_gate(gate, "fail")
    message = wait_for("the failure's message", lambda: d.text("[data-testid=voice-message]"))
    check("a failure returns the control to idle", voice(d) == ["idle", "语音输入"], voice(d))
    check("the failure says what failed", "SherpaOnnxCreateVoiceActivityDetector" in message, message)
    check("a failure leaves the box as it was", box_text(d) == "hello 你好世界。", box_text(d))
    colours = {}
    before = d.script("return document.documentElement.getAttribute('data-theme');")
    for theme in ("light", "dark"):
        d.script("document.documentElement.setAttribute('data-theme',arguments[0]);return true;", theme)
        colours[theme] = d.script("var m=document.querySelector('[data-testid=voice-message]');"
                                  "if(!m)return null;var c=getComputedStyle(m);return [c.backgroundColor,c.color];")
    d.script("document.documentElement.setAttribute('data-theme',arguments[0]);return true;", before or "dark")
    print("voice message colours:", colours, flush=True)
    both_themes(d, "composer-voice-failed")
    check("a failed start leaves no microphone open", not card.open)

    # Leaving the page while listening: the page's unload cancels the session and the device closes.
    wait_for("the failure's message goes", lambda: d.script(
        "return document.querySelector('[data-testid=voice-message]')===null;"))
    opened = card.opened
    click(d, "[data-testid=voice-button]")
    answer_gate(held_at_gate(models), "go")
    voice_is(d, "listening", "正在识别 · 点击结束")
    with card.state:
        check("listening again opened the microphone", card.state.wait_for(lambda: card.open and card.opened > opened, dt.BOUND))
    d.s("POST", "/refresh", {})
    card.wait_closed("leaving the page closes the microphone")
    check("leaving the page while listening closes the microphone", not card.open)
    dt.wait_ready(d, "the page is back after the reload")
    wait_for("the engine is idle after the page left", lambda: (d.invoke("stt_status") or {}).get("phase") == "idle")
    check("leaving the page ended the engine's session", True)
    voice_is(d, "idle", "语音输入")
    check("no text was left in the new page's box", box_text(d) == "", box_text(d))


def voice_send_road(d, env, models, card):
    """Enter pressed while dictating: recognition stops, and the message waits for the last words and carries
    them (the engine's final text comes after the key, on its own event)."""
    voice_is(d, "idle", "语音输入")
    at = requests_so_far()
    push(text_reply(["好的。"]))
    type_into_composer(d, "打开")
    click(d, "[data-testid=voice-button]")
    answer_gate(held_at_gate(models), "go")
    voice_is(d, "listening", "正在识别 · 点击结束")
    with card.state:
        check("listening opened the microphone", card.state.wait_for(lambda: card.open, dt.BOUND))
    card.speaking = True
    wait_for("the partial text in the box", lambda: box_text(d) == "打开 你好")
    # A real click into the box (the voice control had the focus) and a real Enter.
    window, x, y = on_screen(env, d, "[data-testid=composer-input]")
    run_x(env, "xdotool", "windowfocus", "--sync", window)
    run_x(env, "xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")
    press_enter(env, d)
    # The last words are decoded once recording has stopped: the send waits for them.
    gate = held_at_gate(models)
    card.speaking = False
    check("Enter stops recording", voice(d) == ["finishing", "收尾识别中…"], voice(d))
    answer_gate(gate, "go")
    sent = user_parts(request(at))
    check("the message sent while dictating carries the last words", sent == "打开 你好世界。", sent)
    idle(d)
    check("the box is empty after the send", box_text(d) == "", box_text(d))
    voice_is(d, "idle", "语音输入")


def inside_window(d, css):
    """Whether the element's box lies wholly inside the window's page: true, or the box and the page's size."""
    return d.script("var e=document.querySelector(arguments[0]);if(!e)return 'missing';var r=e.getBoundingClientRect();"
                    "var w=document.documentElement.clientWidth,h=document.documentElement.clientHeight;"
                    "return r.left>=0&&r.top>=0&&r.right<=w&&r.bottom<=h&&r.width>0?true:[r.left,r.top,r.right,r.bottom,w,h];",
                    css)


def no_microphone_road(d, env, card):
    """This machine as it is, with no microphone (the sound card's device taken away; models and library
    stay): the control stays, its title names the microphone, a real click says it again in a notice that
    lies inside the window, and no model download starts."""
    away = card.path + ".away"
    os.rename(card.path, away)
    try:
        d.s("POST", "/refresh", {})
        dt.wait_ready(d, "the page is back without a microphone")
        wanted = "语音输入暂不可用，缺少：麦克风（连接后即可使用）"
        voice_is(d, "unavailable", wanted)
        status = d.invoke("stt_status")
        check("the engine names the microphone alone as missing", (status or {}).get("missing") == ["microphone"], status)
        window, x, y = on_screen(env, d, "[data-testid=voice-button]")
        run_x(env, "xdotool", "windowfocus", "--sync", window)
        run_x(env, "xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")
        # The notice's words and its box read at one moment: the notice goes after a few seconds.
        message, inside = wait_for("the notice of what is missing", lambda: (lambda m: m and [m, inside_window(
            d, "[data-testid=voice-message]")])(d.text("[data-testid=voice-message]")))
        check("a click on the control says what is missing", message == wanted, message)
        check("the notice lies inside the window", inside is True, inside)
        check("the control still names the microphone, no download begun", voice(d) == ["unavailable", wanted], voice(d))
        both_themes(d, "composer-voice-no-microphone")
    finally:
        os.rename(away, card.path)


# Roads heavy enough to run in a window of their own, beside this one (composer_cap_test.py runs it).
APART = {"pictures over the cap"}


def main(only=None):
    """Every road but those run apart; with `only`, that road alone."""
    if not shutil.which("Xvfb") or not shutil.which("WebKitWebDriver"):
        print("desktop tests need Xvfb and WebKitWebDriver (scripts/install-deps.sh installs them)")
        return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-composer-")
    procs = []
    server = None
    d = None
    card = None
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
        models, card = speech_home(home, env)
        d = dt.open_session(env, procs, "composer-velkor.log")
        dt.wait_ready(d)
        d.shot("composer-welcome")
        roads = [("input box fits its text", lambda: box_fits_road(d, env)),
                 ("dropped file", lambda: dropped_file_road(d, home, env, procs)),
                 ("large picture", lambda: large_picture_road(d, home, env, procs)),
                 ("pictures over the cap", lambda: pictures_over_the_cap_road(d, home, env, procs)),
                 ("pasted picture", lambda: pasted_picture_road(d, home, env, procs)),
                 ("pasted from other programs", lambda: pasted_from_other_programs_road(d, home, env, procs)),
                 ("pasted text as copied", lambda: pasted_text_fidelity_road(d, home, env, procs)),
                 ("tools page drop", lambda: tools_page_drop_road(d, home, env, procs)),
                 ("plus menu", lambda: plus_menu_road(d, env)),
                 ("custom agent", lambda: custom_agent_road(d)),
                 ("append queue and meter", lambda: queue_and_meter_road(d)),
                 ("context menu", lambda: context_menu_road(d, home, opened_log)),
                 ("leader again", lambda: leader_again_road(d)),
                 ("voice", lambda: voice_road(d, models, card)),
                 ("voice then send", lambda: voice_send_road(d, env, models, card)),
                 ("no microphone", lambda: no_microphone_road(d, env, card))]
        roads = [r for r in roads if (r[0] == only if only else r[0] not in APART)]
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
        if card:
            card.stop()
        end_road(d, server, procs, home)

    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
