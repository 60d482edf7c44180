#!/usr/bin/env python3
"""Pointing at the screen through the real program: Xvfb with openbox, a known test pattern on screen, the
capture overlay driven by xdotool drags, the desktop tool dock through its global shortcuts, and the
dictionary OCR dialog, first at a device-pixel scale of 1 and then again with GDK_SCALE=2.

usage: capture_test.py <velkor executable> <output folder>

Every capture is started by Ctrl+1, Ctrl+2 or Ctrl+3 fired with xdotool; the saved pictures are compared
pixel by pixel with ImageMagick's compare; a confirmed screenshot joins the input's reference bar and is
named to the model with the message sent after it; cancel, a failed screen grab and an overlay closed by
the window manager must each give the main window back. Every wait is bounded and waits for a state.
"""
import glob
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

import desktop_test as dt
from desktop_test import check, searched, wait_for, window_ids

MAIN_TITLE = "Velkor - 智慧协作伙伴"
OVERLAY_TITLE = "截图选区"
# The pattern's inside: four quadrants of 200 × 150 from (300, 200): red, green / blue, white.
PATTERN = (300, 200, 400, 300)

PATTERN_WINDOW = r"""
import sys, tkinter as tk
x, y, w, h = map(int, sys.argv[1:5])
root = tk.Tk()
root.title("pattern")
# A window the window manager keeps (so the overlay, above all others, covers it) and leaves undecorated.
root.wm_attributes("-type", "splash")
root.geometry(f"{w}x{h}+{x}+{y}")
c = tk.Canvas(root, width=w, height=h, highlightthickness=0, bd=0)
c.pack()
c.create_rectangle(0, 0, w // 2, h // 2, fill="#ff0000", width=0)
c.create_rectangle(w // 2, 0, w, h // 2, fill="#00ff00", width=0)
c.create_rectangle(0, h // 2, w // 2, h, fill="#0000ff", width=0)
c.create_rectangle(w // 2, h // 2, w, h, fill="#ffffff", width=0)
root.update()
print("ready", flush=True)
root.mainloop()
"""

# Black text on white, big enough for clean glyphs, away from the pattern and the main window's middle.
TEXT_WINDOW = r"""
import sys, tkinter as tk
root = tk.Tk()
root.title("text")
root.wm_attributes("-type", "splash")
root.geometry("260x90+20+690")
tk.Label(root, text=sys.argv[1], font=("DejaVu Sans Mono", 40, "bold"), fg="#000000", bg="#ffffff").pack(expand=True, fill="both")
root.update()
print("ready", flush=True)
root.mainloop()
"""


def run(env, *args, bound=30):
    return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=bound)


def helper_window(env, procs, source, *args):
    p = subprocess.Popen([sys.executable, "-c", source, *map(str, args)], env=env, stdout=subprocess.PIPE, text=True)
    procs.append(p)
    line = p.stdout.readline()
    if line.strip() != "ready":
        raise RuntimeError("a helper window did not come up")
    return p


def raise_helpers(env):
    # Above the main window, below the overlay (which stays above all others).
    for title in ("pattern", "text"):
        for wid in searched(env, title, only_visible=False):
            run(env, "xdotool", "windowraise", wid)


def helper_at(env, title, x, y):
    """Whether the helper window's inside sits where it was asked to be."""
    for wid in window_ids(env, title):
        out = run(env, "xwininfo", "-id", wid).stdout
        ax = next((int(l.split(":")[1]) for l in out.splitlines() if "Absolute upper-left X" in l), -1)
        ay = next((int(l.split(":")[1]) for l in out.splitlines() if "Absolute upper-left Y" in l), -1)
        if (ax, ay) == (x, y):
            return True
    return False


def hotkey(env, keys):
    run(env, "xdotool", "key", "--clearmodifiers", keys)


def key_ending_overlay(env, key):
    """A key that ends the capture pressed in the overlay: it is given the keyboard focus first (a window just
    built may be on screen before the window manager hands it the keys), and the key is pressed again only
    while it is still there."""
    for _ in range(10):
        ids = searched(env, OVERLAY_TITLE)
        if not ids:
            return
        run(env, "xdotool", "windowactivate", "--sync", ids[0], bound=10)
        run(env, "xdotool", "windowfocus", "--sync", ids[0], bound=10)
        hotkey(env, key)
        try:
            wait_for(f"the overlay takes {key}", lambda: not window_ids(env, OVERLAY_TITLE), bound=5)
            return
        except TimeoutError:
            pass


def escape_overlay(env):
    key_ending_overlay(env, "Escape")


def overlay_up(env, d=None):
    shown = wait_for("the capture overlay is on screen", lambda: window_ids(env, OVERLAY_TITLE), bound=30)
    if d is not None:
        # A freshly built overlay is on screen before its page listens: wait until it shows the capture.
        main = d.s("GET", "/window")
        overlay_handle(d, main)
        try:
            wait_for("the overlay's page shows the capture", lambda: d.script(
                "return document.querySelector('.overlay[data-capture]')!==null;"), bound=30)
        finally:
            d.s("POST", "/window", {"handle": main})
    return shown


def main_back(env, what):
    check(f"{what} gives the main window back",
          wait_for(f"{what}: the main window shows",
                   lambda: window_ids(env, MAIN_TITLE) and not window_ids(env, OVERLAY_TITLE), bound=30))


def drag(env, start, end):
    run(env, "xdotool", "mousemove", str(start[0]), str(start[1]), "mousedown", "1")
    mid = ((start[0] + end[0]) // 2, (start[1] + end[1]) // 2)
    run(env, "xdotool", "mousemove", str(mid[0]), str(mid[1]))
    run(env, "xdotool", "mousemove", str(end[0]), str(end[1]))
    run(env, "xdotool", "mousemove", str(end[0]), str(end[1]), "mouseup", "1")


def js_click(d, css):
    wait_for(f"{css} is there", lambda: d.script("return document.querySelector(arguments[0])!==null;", css))
    d.script("document.querySelector(arguments[0]).click(); return true;", css)


def js_type(d, css, text):
    """Sets a text field's value as typing does (the page hears the input event)."""
    wait_for(f"{css} is there", lambda: d.script("return document.querySelector(arguments[0])!==null;", css))
    d.script("var e=document.querySelector(arguments[0]);"
             "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype,'value').set.call(e,arguments[1]);"
             "e.dispatchEvent(new Event('input',{bubbles:true}));return true;", css, text)


def dock_idle(d):
    return d.script("var e=document.querySelector('[data-testid=tool-dock]');return e&&e.dataset.active==='';")


def differing_pixels(env, a, b):
    r = run(env, "compare", "-metric", "AE", a, b, "null:")
    return (r.stderr or r.stdout).strip()


def from_red_to_green(env, home, name, picture):
    """How many pixels of `picture` differ from the 100 × 60 the drag from (450, 250) covers on the pattern:
    50 columns of its red quadrant, then 50 of its green one ("0" when none do)."""
    expected = os.path.join(home, f"expected-{name}.png")
    run(env, "convert", "-size", "50x60", "xc:#ff0000", "-size", "50x60", "xc:#00ff00", "+append",
        "-depth", "8", f"PNG32:{expected}")
    return differing_pixels(env, picture, expected)


def root_shot(env, name):
    path = os.path.join(dt.OUT, f"desktop-{name}.png")
    run(env, "import", "-window", "root", path)
    return path


def captures(home):
    return sorted(glob.glob(os.path.join(home, "captures", "*.png")))


def region_capture(d, env, home, tag):
    """Ctrl+2: a region dragged over the pattern's red and green quadrants, saved as the screen showed it."""
    before = set(captures(home))
    hotkey(env, "ctrl+2")
    overlay_up(env, d)
    root_shot(env, f"capture-overlay-{tag}")
    drag(env, (450, 250), (550, 310))
    text = wait_for("the region's coordinates are shown",
                    lambda: d.text("[data-testid=dock-dialog] pre"), bound=30)
    check(f"[{tag}] a region dragged with the pointer is answered in screen pixels",
          text == "选区: (450, 250)  100 × 60", text)
    main_back(env, f"[{tag}] a finished region capture")
    new = sorted(set(captures(home)) - before)
    check(f"[{tag}] the region is saved in the captures folder", len(new) == 1, new)
    if new:
        differing = from_red_to_green(env, home, tag, new[0])
        check(f"[{tag}] the saved region equals the pattern pixel for pixel", differing == "0", differing)
    js_click(d, "[data-testid=dock-dialog] .head button")


def colour_pick(d, env, tag):
    """Ctrl+3: a click on the blue quadrant fills the first colour slot."""
    hotkey(env, "ctrl+3")
    overlay_up(env, d)
    run(env, "xdotool", "mousemove", "340", "440")
    run(env, "xdotool", "mousemove", "350", "450")
    main = d.s("GET", "/window")
    overlay_handle(d, main)
    try:
        wait_for("the magnifier follows the pointer", lambda: d.script(
            "var m=document.querySelector('.magnifier');return m&&m.style.visibility==='visible';"), bound=30)
        # The live read-out's swatch, drawn inside the magnifier's own canvas under the circle.
        swatch = wait_for("the live colour read-out shows the colour under the pointer", lambda: d.script(
            "var c=document.querySelector('.magnifier');var y=Math.round((166+11)*(window.devicePixelRatio||1));"
            "var p=c.getContext('2d').getImageData(0,y,c.width,1).data;"
            "for(var i=0;i<p.length;i+=4){if(p[i]===0&&p[i+1]===0&&p[i+2]===255&&p[i+3]===255)return true;}return false;"),
            bound=30)
        check(f"[{tag}] the magnifier's colour read-out, inside its canvas, shows the pattern's colour", swatch)
        d.shot(f"capture-magnifier-{tag}")
    finally:
        d.s("POST", "/window", {"handle": main})
    run(env, "xdotool", "mousemove", "350", "450", "mousedown", "1")
    run(env, "xdotool", "mousemove", "351", "451", "mousemove", "350", "450", "mouseup", "1")
    slot = wait_for("the colour fills a slot",
                    lambda: (d.text("[data-testid=colour-slot-0]") or "").startswith("#") and d.text("[data-testid=colour-slot-0]"),
                    bound=30)
    check(f"[{tag}] a colour pick answers the pattern's colour", slot.startswith("#0000FF RGB(0, 0, 255)"), slot)
    main_back(env, f"[{tag}] a colour pick")
    d.shot(f"capture-colours-{tag}")
    js_click(d, "[data-testid=dock-colours] .head button")


def screenshot_cancelled(d, env, tag):
    """Ctrl+1: a screenshot shows its confirmation panel; Escape cancels it."""
    hotkey(env, "ctrl+1")
    overlay_up(env, d)
    drag(env, (320, 220), (480, 330))
    main = d.s("GET", "/window")
    overlay = overlay_handle(d, main)
    try:
        meta = wait_for("the confirmation panel", lambda: d.text(".panel .meta"), bound=30)
        check(f"[{tag}] the confirmation panel shows the region in screen pixels", meta == "选区 (320, 220) · 160 × 110", meta)
        ratio = d.script("return window.devicePixelRatio;")
        check(f"[{tag}] the overlay's page has the scale's pixel ratio", ratio == (2 if tag == "scale2" else 1), ratio)
        d.shot(f"capture-panel-{tag}", settle=True)
    finally:
        d.s("POST", "/window", {"handle": main})
    root_shot(env, f"capture-panel-root-{tag}")
    escape_overlay(env)
    main_back(env, f"[{tag}] Escape on the confirmation panel")
    wait_for("the dock is idle again", lambda: dock_idle(d), bound=30)


def confirm_on_panel(d, env, what):
    """Enter on the overlay's confirmation panel, once the panel shows the rectangle dragged; back to the main
    window after it."""
    main = d.s("GET", "/window")
    overlay_handle(d, main)
    try:
        wait_for("the overlay's confirmation panel", lambda: d.text(".panel .meta"), bound=30)
    finally:
        d.s("POST", "/window", {"handle": main})
    key_ending_overlay(env, "Return")
    main_back(env, what)


def screenshot_into_chat(d, env, home, tag):
    """Ctrl+1 and Enter on the confirmation panel: the picture joins the input's reference bar, and the message
    sent with it tells the model where the picture was saved."""
    before = set(captures(home))
    hotkey(env, "ctrl+1")
    overlay_up(env, d)
    drag(env, (320, 220), (480, 330))
    confirm_on_panel(d, env, f"[{tag}] a confirmed screenshot")
    new = sorted(set(captures(home)) - before)
    check(f"[{tag}] the screenshot is saved in the captures folder", len(new) == 1, new)
    chip = wait_for("the screenshot joins the reference bar", lambda: d.text("[data-testid=reference-chip]"), bound=30)
    name = os.path.basename(new[0]) if new else "?"
    check(f"[{tag}] the reference bar names the screenshot by its file and size", chip == f"{name} (160×110)", chip)
    sent = len(dt.MockModel.requests)
    box = dt.type_into_composer(d, "看看这张截图")
    d.s("POST", f"/element/{box}/value", {"text": "\ue007"})
    told = f"[📷 用户附带图片，已保存至: {new[0] if new else '?'}]"
    body = wait_for("the model is asked about the screenshot", lambda: next(
        (r for r in dt.MockModel.requests[sent:] if "看看这张截图" in json.dumps(r, ensure_ascii=False)), None), bound=60)
    check(f"[{tag}] the message sent with the screenshot tells the model where it was saved",
          told in json.dumps(body, ensure_ascii=False), json.dumps(body, ensure_ascii=False)[-600:])
    wait_for("the turn ends", lambda: d.script(
        "var b=document.querySelector('[data-testid=composer-input]');return b&&!b.disabled;"), bound=60)


def overlay_handle(d, main):
    """Switches the session to the overlay's page (a window of the program like the others)."""
    return dt.page_window(d, main, "capture_overlay.html", "the overlay's page in the session", bound=30)


def failed_grab(d, env, home, tag):
    fault = env["VELKOR_TEST_CAPTURE_FAULT"]
    with open(fault, "w") as f:
        f.write("the test's screen is gone")
    try:
        hotkey(env, "ctrl+1")
        wait_for("the dock gives up", lambda: dock_idle(d) and window_ids(env, MAIN_TITLE), bound=30)
        check(f"[{tag}] a failed screen grab never shows the overlay", not searched(env, OVERLAY_TITLE))
        main_back(env, f"[{tag}] a failed screen grab")
    finally:
        os.remove(fault)


def closed_overlay(d, env, tag):
    hotkey(env, "ctrl+1")
    overlay_up(env, d)
    run(env, "wmctrl", "-c", OVERLAY_TITLE)
    main_back(env, f"[{tag}] an overlay closed by the window manager")
    wait_for("the dock hears the capture was cancelled", lambda: dock_idle(d), bound=30)
    # A closed overlay is built again for the next capture.
    hotkey(env, "ctrl+2")
    overlay_up(env, d)
    check(f"[{tag}] the next capture builds the closed overlay again", True)
    escape_overlay(env)
    main_back(env, f"[{tag}] Escape in the rebuilt overlay")


def dock_picture(d, env, tag):
    run(env, "xdotool", "mousemove", "1175", "400")
    shown = wait_for("the dock slides out", lambda: d.script(
        "var e=document.querySelector('[data-testid=tool-dock]');return e&&e.classList.contains('shown');"), bound=30)
    check(f"[{tag}] the dock slides out under the pointer", shown)
    d.shot(f"capture-dock-{tag}", settle=True)


def ocr_dictionary(d, env, home):
    """The OCR dialog builds a dictionary from text on screen and recognises the same text."""
    js_click(d, "[data-testid=dock-ocr]")
    wait_for("the OCR dialog", lambda: d.text("[data-testid=dict-ocr]"))
    js_click(d, "[data-testid=ocr-tab-add]")
    js_type(d, "[data-testid=ocr-dict-name]", "acceptance")
    js_click(d, "[data-testid=ocr-capture-text]")
    overlay_up(env, d)
    drag(env, (25, 695), (275, 775))
    main_back(env, "the OCR dialog's capture")
    colour = wait_for("the foreground colour is read", lambda: d.script(
        "var e=document.querySelector('[data-testid=ocr-colour]');return e&&e.value!=='#FFFFFF'&&e.value;"), bound=30)
    rgb = [int(colour[i:i + 2], 16) for i in (1, 3, 5)]
    check("the captured text's colour is read as its (near-black) foreground", max(rgb) < 32, colour)
    js_click(d, "[data-testid=ocr-extract]")
    count = wait_for("the glyphs are split", lambda: d.script(
        "return document.querySelectorAll('[data-testid^=ocr-segment-]:not([data-testid=ocr-segment-name])').length;"), bound=30)
    check("the captured text splits into its two glyphs", count == 2, count)
    for i, char in enumerate("OK"[:count]):
        js_click(d, f"[data-testid=ocr-segment-{i}]")
        js_type(d, "[data-testid=ocr-segment-name]", char)
    d.shot("capture-ocr-named", settle=True)
    js_click(d, "[data-testid=ocr-save]")
    wait_for("the glyphs are saved", lambda: d.script(
        "return document.querySelectorAll('[data-testid^=ocr-segment-]').length===0;"), bound=30)
    js_click(d, "[data-testid=ocr-tab-auto]")
    js_click(d, "[data-testid=ocr-select-area]")
    overlay_up(env, d)
    drag(env, (25, 695), (275, 775))
    main_back(env, "the OCR dialog's second capture")
    text = wait_for("the recognised text", lambda: (lambda t: t if t and "正在" not in t and "..." not in t else None)(
        d.text("[data-testid=ocr-text]")), bound=60)
    check("the dictionary built from the screen recognises the same text", text.strip() == "OK", text)
    d.shot("capture-ocr-recognised", settle=True)
    d.script("var b=document.querySelector('.modal-close');if(b)b.click();return true;")


# The model's side of the text search after a restart: asked to find the word, it calls desktop_find_text with
# the dictionary the OCR dialog built before the restart over the text window, then answers; what the tool
# answered is kept as the model read it.
FIND_ASK = "用 acceptance 字库找屏幕上的 OK"
FIND_REGION = {"x": 20, "y": 690, "width": 260, "height": 90}
found_reads = []
plain_turn = dt.MockModel.desktop_turn


# The model's side of a screenshot it asks the user for: one request_user_input call of the screenshot kind,
# then a plain answer; what the call answered is kept as the model read it.
SHOT_ASK = "请框出屏幕上红绿两块给我看"
shot_reads = []


def tool_call(call_id, name, arguments):
    return [{"choices": [{"index": 0, "delta": {"role": "assistant", "tool_calls": [
                {"index": 0, "id": call_id, "type": "function",
                 "function": {"name": name, "arguments": json.dumps(arguments, ensure_ascii=False)}}]}}]},
            {"choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}]}]


def shot_turn(messages):
    users = [i for i, m in enumerate(messages)
             if m.get("role") == "user" and SHOT_ASK in json.dumps(m, ensure_ascii=False)]
    if not users:
        return None
    results = [m for m in messages[users[-1]:] if m.get("role") == "tool"]
    if not results:
        return tool_call("shot_1", "request_user_input", {"title": "截一张图", "prompt": "请框出红绿两块",
                                                         "input_type": "screenshot", "sensitive": False})
    shot_reads.append(results[-1].get("content"))
    return [{"choices": [{"index": 0, "delta": {"role": "assistant", "content": "看到截图了。"}}]}]


def find_turn(messages):
    shot = shot_turn(messages)
    if shot is not None:
        return shot
    users = [i for i, m in enumerate(messages)
             if m.get("role") == "user" and FIND_ASK in json.dumps(m, ensure_ascii=False)]
    if not users:
        return plain_turn(messages)
    results = [m for m in messages[users[-1]:] if m.get("role") == "tool"]
    if not results:
        arguments = {"dict_name": "acceptance", "words": "OK", "region": FIND_REGION}
        return [{"choices": [{"index": 0, "delta": {"role": "assistant", "tool_calls": [
                    {"index": 0, "id": "find_1", "type": "function",
                     "function": {"name": "desktop_find_text", "arguments": json.dumps(arguments)}}]}}]},
                {"choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}]}]
    found_reads.append(results[-1].get("content"))
    return [{"choices": [{"index": 0, "delta": {"role": "assistant", "content": "找到了 OK。"}}]}]


dt.MockModel.desktop_turn = staticmethod(find_turn)


def text_found_after_restart(d, env, home):
    """The dictionary built on the OCR dialog before the restart, as its file holds it, finds the text on
    screen for the model: the model's call passes the prompt the user approves, and the model reads the
    word's place."""
    check("the dictionary built before the restart is on disk", os.path.isfile(os.path.join(home, "dicts", "acceptance.dict")))
    # At twice the scale the main window reaches over the text window: the text is brought back above it.
    raise_helpers(env)
    box = dt.type_into_composer(d, FIND_ASK)
    d.s("POST", f"/element/{box}/value", {"text": "\ue007"})

    def answered():
        if found_reads:
            return True
        if "desktop_find_text" in (d.text("[data-testid=security-dialog]") or ""):
            d.script("document.querySelector('[data-testid=security-dialog] [data-option=once]').click();return true;")
        return False
    wait_for("the model reads what the text search found", answered, bound=60)
    read = json.loads(found_reads[-1])
    output = read.get("output") or ""
    found = json.loads(output[output.index("result: ") + 8:]) if "result: " in output else {}
    check("the text search succeeded", read.get("success") is True, read)
    check("it found the word with the dictionary from before the restart",
          found.get("found") is True and found.get("text") == "OK" and found.get("match_count") == 1, found)
    match = (found.get("matches") or [{}])[0]
    check("the word's place is on the text window, in screen coordinates",
          match.get("word") == "OK" and 20 <= match.get("x", -1) < 280 and match.get("y") == 690
          and 0 < match.get("width", 0) <= 260, match)
    if found.get("found") is not True:
        root_shot(env, "capture-find-text")


def screenshot_for_the_model(d, env, home, tag):
    """The model asks the user for a screenshot: the input dialog's capture button opens the overlay, a
    rectangle dragged with the pointer and confirmed with Enter is saved as the screen showed it, and the
    dialog's answer carries that file and rectangle to the model."""
    before = set(captures(home))
    reads = len(shot_reads)
    box = dt.type_into_composer(d, SHOT_ASK)
    d.s("POST", f"/element/{box}/value", {"text": "\ue007"})
    wait_for("the screenshot request's dialog", lambda: d.script(
        "return document.querySelector('[data-testid=user-input-dialog][data-type=screenshot] .capture button')!==null;"),
        bound=60)
    js_click(d, "[data-testid=user-input-dialog] .capture button.primary")
    overlay_up(env, d)
    drag(env, (450, 250), (550, 310))
    confirm_on_panel(d, env, f"[{tag}] a screenshot confirmed for the model")
    shown = wait_for("the dialog shows the captured rectangle", lambda: d.text("[data-testid=user-input-dialog] .captured"))
    check(f"[{tag}] the dialog shows the rectangle in screen pixels", "区域: x=450 y=250 w=100 h=60" in shown, shown)
    js_click(d, "[data-testid=user-input-dialog] .captured button.primary")
    wait_for("the model reads the answer", lambda: len(shot_reads) > reads, bound=60)
    told = json.loads(shot_reads[-1])
    answer = json.loads(told["output"]) if told.get("success") and told.get("output") else told
    new = sorted(set(captures(home)) - before)
    check(f"[{tag}] one file is saved for the screenshot", len(new) == 1, new)
    check(f"[{tag}] the model reads the saved file and the dragged rectangle",
          new and answer == {"path": new[0], "region": {"x": 450, "y": 250, "width": 100, "height": 60}}, answer)
    if new:
        differing = from_red_to_green(env, home, f"shot-{tag}", new[0])
        check(f"[{tag}] the file the model reads holds the screen pixel for pixel", differing == "0", differing)
    wait_for("the model's answer", lambda: "看到截图了" in (d.text("[data-testid=msg-assistant]:last-of-type") or "")
             or "看到截图了" in (d.script("return document.body.textContent;") or ""), bound=60)


def started_by(driver):
    """The program and its web processes that the driver started, while they last (the names as /proc shows
    them, cut at 15 characters)."""
    found = []
    for pid in dt.group_processes(driver.pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if name == "velkor" or (name.startswith("WebKit") and name != "WebKitWebDriver"):
            found.append(name)
    return found


def one_start(env, procs, home, tag, with_ocr, find_after=False):
    d = dt.open_session(env, procs, f"capture-velkor-{tag}.log")
    driver = procs[-1]
    dt.wait_ready(d)
    wait_for("the main window is on screen", lambda: window_ids(env, MAIN_TITLE))
    raise_helpers(env)
    if tag == "scale1":  # at twice the scale the window is wider than the screen, its dock off it
        dock_picture(d, env, tag)
    region_capture(d, env, home, tag)
    if tag == "scale1":
        screenshot_for_the_model(d, env, home, tag)
    colour_pick(d, env, tag)
    screenshot_cancelled(d, env, tag)
    if tag == "scale1":
        screenshot_into_chat(d, env, home, tag)
    failed_grab(d, env, home, tag)
    closed_overlay(d, env, tag)
    if with_ocr:
        ocr_dictionary(d, env, home)
    if find_after:
        text_found_after_restart(d, env, home)
    dt.end_session(d)
    # Ended, not only out of sight: the next start takes the same home folder.
    wait_for("the program has ended", lambda: not window_ids(env, MAIN_TITLE) and not started_by(driver), bound=60)


def main():
    for tool in ("Xvfb", "WebKitWebDriver", "openbox", "xdotool", "wmctrl", "compare"):
        if not shutil.which(tool):
            print(f"the capture test needs {tool} (scripts/install-deps.sh installs it)")
            return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-capture-")
    procs = []
    server = None
    try:
        display = dt.start_display(procs)
        env = dt.program_env(home, display)
        env["VELKOR_CAPTURES_DIR"] = os.path.join(home, "captures")
        env["VELKOR_DICT_DIR"] = os.path.join(home, "dicts")
        env["VELKOR_TEST_CAPTURE_FAULT"] = os.path.join(home, "capture-fault")
        # No session manager: openbox would wait on one that the environment names.
        with open(os.path.join(dt.OUT, "desktop-capture-openbox.log"), "w") as wm_log:
            wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=wm_log, stderr=wm_log)
        procs.append(wm)

        def managed():
            if wm.poll() is not None:
                raise RuntimeError(f"openbox ended ({wm.returncode}); see desktop-capture-openbox.log")
            return "Openbox" in run(env, "wmctrl", "-m").stdout
        wait_for("openbox manages the display", managed)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), dt.MockModel)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        dt.configure_home(home, env, server.server_address[1])
        helper_window(env, procs, PATTERN_WINDOW, *PATTERN)
        helper_window(env, procs, TEXT_WINDOW, "OK")
        wait_for("the pattern sits where it was placed", lambda: helper_at(env, "pattern", PATTERN[0], PATTERN[1]))
        wait_for("the text sits where it was placed", lambda: helper_at(env, "text", 20, 690))
        one_start(env, procs, home, "scale1", with_ocr=True)
        scaled = dict(env, GDK_SCALE="2")
        one_start(scaled, procs, home, "scale2", with_ocr=False, find_after=True)
    finally:
        if server:
            server.shutdown()
        dt.stop_processes(procs)
        shutil.rmtree(home, ignore_errors=True)

    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
