#!/usr/bin/env python3
"""The tools page's output path through the real window under Xvfb: what the page says of a path it cannot
take, of a folder it made, and of an input gone before 运行.

usage: tools_page_test.py <velkor executable> <output folder>

The input is chosen in the shell's real file chooser, the output path typed with real X key presses
(xdotool) into the field and 运行 pressed with a real click. Each notice is read from the page, its box
measured inside the window and its pixels read from the window's picture, in the light and the dark theme.
Every wait is bounded and waits for a state.
"""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading

import capability_pages_test as cp
import desktop_test as dt
from desktop_test import check, wait_for
from workflow_pages_test import both_themes

TITLE = "Velkor - 智慧协作伙伴"
FORM = "[data-tool-form=image-convert]"
OUTPUT = FORM + " input[name=output]"


def xdo(env, *args):
    dt.xdotool(env, *args, bound=60)


def main_window(env):
    ids = wait_for("the main window on the display", lambda: dt.window_ids(env, TITLE))
    return ids[0]


def box(d, css):
    return d.script("var e=document.querySelector(arguments[0]);if(!e)return null;var r=e.getBoundingClientRect();"
                    "return {left:r.left,top:r.top,right:r.right,bottom:r.bottom,width:r.width,height:r.height};", css)


def real_click(d, env, css):
    """A real X pointer click in the middle of the element, from the main window's place on the display."""
    # As a user scrolls to what they press; the press itself is a real one.
    d.script("document.querySelector(arguments[0]).scrollIntoView({block:'center'});return true;", css)
    wid = main_window(env)
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=env, capture_output=True,
                              text=True, timeout=30).stdout
    place = dict(line.split("=", 1) for line in geometry.split())
    r = wait_for(f"{css} has a box", lambda: box(d, css))
    xdo(env, "windowfocus", "--sync", wid)
    xdo(env, "mousemove", "--sync", str(int(place["X"]) + int(r["left"] + r["width"] / 2)),
        str(int(place["Y"]) + int(r["top"] + r["height"] / 2)), "click", "1")


def type_output(d, env, text):
    """The output field clicked, its text selected and replaced by `text`, all with real input."""
    real_click(d, env, OUTPUT)
    wait_for("the output field has the focus", lambda: d.script(
        "return document.activeElement===document.querySelector(arguments[0]);", OUTPUT))
    xdo(env, "key", "--clearmodifiers", "ctrl+a")
    xdo(env, "type", "--delay", "5", text)
    typed = wait_for("the field holds what was typed", lambda: (lambda v: v if v == text else None)(
        d.script("return document.querySelector(arguments[0]).value;", OUTPUT)))
    check(f"the field holds {text!r} as typed", typed == text, typed)


def run_and_read(d, env, css):
    """运行 pressed with a real click; the text of the notice `css` once it shows."""
    d.script("window.__toolsRun=(window.__toolsRun||0)+1;"
             "document.querySelectorAll('[data-testid=tool-error],[data-testid=tool-result]').forEach("
             "function(e){e.dataset.before=String(window.__toolsRun);});return true;")
    real_click(d, env, "[data-testid=tool-run]")
    # The notice of this run: one that was shown before the press is marked and not taken.
    return wait_for(f"{css} after 运行", lambda: d.script(
        "var e=document.querySelector(arguments[0]);return e&&!e.closest('[data-before]')?e.textContent:null;", css),
        bound=90)


def spread(picture, r, ratio):
    """The grey level's standard deviation over the box in the picture: text drawn there varies, a plain
    area does not."""
    crop = (f"{int(r['width'] * ratio)}x{int(r['height'] * ratio)}"
            f"+{int(r['left'] * ratio)}+{int(r['top'] * ratio)}")
    out = subprocess.run(["convert", picture, "-crop", crop, "+repage", "-colorspace", "Gray", "-format",
                          "%[fx:standard_deviation]", "info:"], capture_output=True, text=True, timeout=60, check=True)
    return float(out.stdout.strip())


def colour_at(picture, x, y):
    out = subprocess.run(["convert", picture, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)] %[fx:int(255*p{{{x},{y}}}.g)] "
                          f"%[fx:int(255*p{{{x},{y}}}.b)]", "info:"], capture_output=True, text=True, timeout=60, check=True)
    return [int(v) for v in out.stdout.split()]


def shown_whole(d, css, name):
    """The notice lies inside the window and inside the form's column, its text not cut, and the window's
    pixels show text in it, in the light and the dark theme (a picture of each kept)."""
    size = d.script("return [window.innerWidth, window.innerHeight];")
    column = box(d, ".cap-main")
    for theme in ("light", "dark"):
        d.script("window.localStorage.setItem('velkor_theme',arguments[0]);"
                 "document.documentElement.setAttribute('data-theme',arguments[0]);return true;", theme)
        d.script("document.querySelector(arguments[0]).scrollIntoView({block:'center'});return true;", css)
        r = box(d, css)
        check(f"the {name} notice lies inside the {size[0]}×{size[1]} window ({theme})", r and r["left"] >= 0 and
              r["top"] >= 0 and r["right"] <= size[0] and r["bottom"] <= size[1] and r["height"] >= 20, (r, size))
        check(f"the {name} notice lies inside the form's column ({theme})", r and column and
              r["left"] >= column["left"] - 1 and r["right"] <= column["right"] + 1, (r, column))
        cut = d.script("var e=document.querySelector(arguments[0]);return [e.scrollWidth,e.clientWidth];", css)
        check(f"the {name} notice's text is not cut ({theme})", cut[0] <= cut[1], cut)
        d.shot(f"tools-{name}-{theme}", settle=True)
        ratio = d.script("return window.devicePixelRatio;") or 1
        picture = os.path.join(dt.OUT, f"desktop-tools-{name}-{theme}.png")
        inked = spread(picture, r, ratio)
        check(f"the window shows the {name} notice's text ({theme})", inked > 0.04, inked)
        # Drawn as a box: its edge stands apart from the page just beside it.
        y = int((r["top"] + r["height"] / 2) * ratio)
        edge = colour_at(picture, int(r["left"] * ratio), y)
        beside = colour_at(picture, int((r["left"] - 3) * ratio), y)
        check(f"the window draws the {name} notice as a box ({theme})",
              max(abs(a - b) for a, b in zip(edge, beside)) >= 20, (edge, beside))
    d.script("window.localStorage.setItem('velkor_theme','light');"
             "document.documentElement.setAttribute('data-theme','light');return true;")


def program_folder(d):
    """The working folder of the running program, where a relative path would be written."""
    for pid in dt.group_processes(d.group):
        try:
            if open(f"/proc/{pid}/comm").read().strip() == "velkor":
                return os.readlink(f"/proc/{pid}/cwd")
        except OSError:
            continue
    return None


def output_paths(d, env, m):
    xdo(env, "windowfocus", "--sync", main_window(env))
    xdo(env, "key", "--clearmodifiers", "ctrl+k")
    wait_for("the command palette", lambda: d.script("return document.querySelector('[data-palette=tools]')!==null;"))
    real_click(d, env, "[data-palette=tools]")
    wait_for("the tools page", lambda: d.script("return document.querySelector('[data-page=tools]')!==null;"))
    real_click(d, env, "[data-tool-id=image-convert]")
    wait_for("the convert tool's form", lambda: d.script("return document.querySelector(arguments[0])!==null;", FORM))
    source = os.path.join(m, "img0.png")
    real_click(d, env, FORM + " .cap-drop")
    cp.choose_in_chooser(env, "转换图片格式", source)
    wait_for("the input is listed", lambda: (d.text("[data-testid=tool-inputs]") or "").strip() == source)

    # A bare name: refused with words naming it and what to type, and nothing written where the program runs.
    type_output(d, env, "out.png")
    said = run_and_read(d, env, "[data-testid=tool-error]")
    check("a bare name is refused, named, with what to type instead",
          said == "输出路径「out.png」不是完整路径：请填写以 / 开头的完整路径（如 /home/用户名/图片/out.png），或点「浏览」选择",
          said)
    cwd = program_folder(d)
    check("nothing is written into the program's working folder", cwd and not os.path.exists(os.path.join(cwd, "out.png")),
          cwd)
    shown_whole(d, "[data-testid=tool-error]", "not-full-path")

    # A full path into a folder that is not there: made, and the result says so above the file it names.
    folder = os.path.join(m, "new-folder", "deeper")
    target = os.path.join(folder, "out.png")
    type_output(d, env, target)
    said = run_and_read(d, env, "[data-testid=tool-made-folder]")
    check("the result says which folder was made", said == f"已新建文件夹：{folder}", said)
    check("the result names the file written there", d.text("[data-testid=tool-result-path]") == target and
          cp.image_size(target)[2] == "PNG", [d.text("[data-testid=tool-result-path]"), os.path.exists(target)])
    notice, place = box(d, "[data-testid=tool-made-folder]"), box(d, "[data-testid=tool-result-path]")
    check("the folder's notice stands before the result's path", notice and place and notice["bottom"] <= place["top"],
          (notice, place))
    shown_whole(d, "[data-testid=tool-made-folder]", "made-folder")

    # Run again into the folder, now there: no notice of a new folder.
    said = run_and_read(d, env, "[data-testid=tool-result-path]")
    check("a folder that is there is not announced as new", said == target and
          d.script("return document.querySelector('[data-testid=tool-made-folder]')===null;"), said)

    # The input taken away before 运行: the command's refusal names it.
    os.remove(source)
    said = run_and_read(d, env, "[data-testid=tool-error]")
    check("an input gone before 运行 is named", said == f"图片文件不存在：{source}", said)
    shown_whole(d, "[data-testid=tool-error]", "input-gone")
    dock_under_pages(d, env)


def dock_edge(d):
    """What the window shows at the tool dock's strip, the sliver of it that stays at the window's edge: the
    dock itself, a page over it, or a backdrop."""
    return d.script(
        "var k=document.querySelector('[data-testid=tool-dock]').getBoundingClientRect();"
        "var e=document.elementFromPoint(window.innerWidth-2,k.top+k.height/2);"
        "return !e?null:e.closest('[data-testid=tool-dock]')?'dock':e.closest('[data-overlay]')?"
        "'page:'+e.closest('[data-overlay]').getAttribute('data-overlay'):e.tagName;")


def dock_under_pages(d, env):
    """The tool dock's strip is drawn over the chat, never over a page or a backdrop opened over it; Escape
    closes the tools page (a real key)."""
    check("over the tools page the dock's strip is not drawn", dock_edge(d) == "page:tools", dock_edge(d))
    both_themes(d, "tools-page-edge")
    xdo(env, "windowfocus", "--sync", main_window(env))
    xdo(env, "key", "--clearmodifiers", "Escape")
    wait_for("Escape closes the tools page", lambda: d.script("return document.querySelector('[data-page=tools]')===null;"))
    check("Escape closes the tools page", True)
    check("over the chat the dock's strip is there", dock_edge(d) == "dock", dock_edge(d))
    xdo(env, "key", "--clearmodifiers", "ctrl+k")
    wait_for("the command palette", lambda: d.script("return document.querySelector('[data-palette=workflows]')!==null;"))
    real_click(d, env, "[data-palette=workflows]")
    wait_for("the workflows page's backdrop", lambda: d.script("return document.querySelector('[data-overlay=workflows]')!==null;"))
    check("over a page's backdrop the dock's strip is not drawn", dock_edge(d) == "page:workflows", dock_edge(d))
    both_themes(d, "tools-backdrop-edge")
    xdo(env, "key", "--clearmodifiers", "Escape")
    wait_for("Escape closes the workflows page", lambda: d.script("return document.querySelector('[data-overlay=workflows]')===null;"))


def main():
    if not shutil.which("Xvfb") or not shutil.which("WebKitWebDriver") or not shutil.which("xdotool"):
        print("desktop tests need Xvfb, WebKitWebDriver and xdotool (scripts/install-deps.sh installs them)")
        return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-tools-")
    procs = []
    d = None
    model = None
    try:
        m = os.path.join(home, "media")
        os.makedirs(m)
        cp.run("/usr/bin/convert", "-size", "64x48", "xc:red", os.path.join(m, "img0.png"))
        display = dt.start_display(procs)
        env = dt.program_env(home, display)
        dt.start_window_manager(env, procs, "desktop-tools-openbox.log")
        env.update(VELKOR_WORKSPACE=os.path.join(home, "ws"), VELKOR_DATA_DIR=os.path.join(home, "data"))
        model = http.server.ThreadingHTTPServer(("127.0.0.1", 0), dt.MockModel)
        threading.Thread(target=model.serve_forever, daemon=True).start()
        dt.configure_home(home, env, model.server_address[1])
        d = dt.open_session(env, procs, "tools-velkor.log")
        dt.wait_ready(d)
        output_paths(d, env, m)
    finally:
        dt.end_session(d)
        if model:
            model.shutdown()
        dt.stop_processes(procs)
        shutil.rmtree(home, ignore_errors=True)
    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
