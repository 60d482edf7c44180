#!/usr/bin/env python3
"""The HUD strip as a user meets it: the real program under Xvfb with openbox, the strip placed at the
bottom right of the work area, dragged elsewhere with the pointer (xdotool) and shown there again after it
was hidden, a message whose phase hides it, and workflow runs, one the model starts and one started from
the window, whose steps the strip shows (a wait step's prompt with 继续) and whose go-on, pause and stop
buttons, clicked with the pointer, act on that run. Under the same window manager, the main
window's own title-bar buttons (it has no system title bar), pressed with the pointer: maximise, restore
and minimise.

usage: hud_test.py <velkor executable> <output folder>

Every wait is bounded and waits for a state.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import desktop_test as dt
from desktop_test import check, wait_for
from main_road_test import end_road, idle, open_road, push, request, requests_so_far, send, shows, text_reply, tool_reply

SCREEN = (1280, 800)  # the display desktop_test starts; openbox reserves no part of it


def run(env, *args, bound=30):
    return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=bound)


def hud_windows(env):
    """The ids of the HUD's X windows (the program's 300 × 58 client windows)."""
    found = []
    for line in dt.x_listing(env, "xwininfo", "-root", "-tree").splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) .*\("velkor" "Velkor"\)\s+300x58\+', line)
        if m:
            found.append(m.group(1))
    return found


def hud_state(env):
    """(x, y, mapped) of the HUD strip's outer top-left corner on the root window; None without a HUD."""
    for wid in hud_windows(env):
        info = run(env, "xwininfo", "-id", wid).stdout
        x = re.search(r"Absolute upper-left X:\s+(-?\d+)", info)
        y = re.search(r"Absolute upper-left Y:\s+(-?\d+)", info)
        if x and y:
            return int(x.group(1)), int(y.group(1)), "IsViewable" in info
    return None


def shown_at(env, what):
    """Waits until the strip is on screen and its place has settled (two reads agree); its (x, y)."""
    last = []

    def settled():
        s = hud_state(env)
        if not s or not s[2]:
            last.clear()
            return None
        if last and last[-1] == s[:2]:
            return s[:2]
        last.append(s[:2])
        return None
    return wait_for(what, settled)


def hidden(env, what):
    return wait_for(what, lambda: (lambda s: s is not None and not s[2])(hud_state(env)))


def hud_page(d, main):
    """Switches the session to the HUD's page; answers its handle."""
    return dt.page_window(d, main, "hud.html", "the HUD's page in the session")


def hud_text(d, main, hud):
    d.s("POST", "/window", {"handle": hud})
    try:
        return d.text("#hud-text"), d.script(
            "var e=document.querySelector('[data-testid=hud]');return e&&e.getAttribute('data-phase');")
    finally:
        d.s("POST", "/window", {"handle": main})


def placement(d, env):
    """Bottom right of the work area; a drag with the pointer moves it for good; a hidden phase hides it."""
    main = d.s("GET", "/window")
    check("hud_update answers null", d.invoke("hud_update", {"text": "第一条消息", "phase": "running"}) is None)
    at = shown_at(env, "the HUD shows")
    check("the strip sits 20 px from the work area's right edge and 16 px from its bottom",
          at == (SCREEN[0] - 20 - 300, SCREEN[1] - 16 - 58), at)
    hud = hud_page(d, main)
    d.s("POST", "/window", {"handle": main})
    wait_for("the HUD page shows the message", lambda: hud_text(d, main, hud)[0] == "第一条消息")
    # Without a GPU render node the views draw without compositing, and the program tells its pages so: the
    # strip paints its dark surface itself there (no blur to show).
    gpu = os.path.isdir("/dev/dri") and any(n.startswith("renderD") for n in os.listdir("/dev/dri"))
    d.s("POST", "/window", {"handle": hud})
    try:
        drawing = d.script("return document.documentElement.getAttribute('data-drawing');")
    finally:
        d.s("POST", "/window", {"handle": main})
    check("the HUD page knows how the views draw on this machine", drawing == (None if gpu else "software"),
          (drawing, gpu))

    # A press on the strip (not on a button) starts the window manager's move; the pointer carries it off.
    grab = (at[0] + 120, at[1] + 29)
    run(env, "xdotool", "mousemove", str(grab[0]), str(grab[1]), "mousedown", "1")
    steps = [0]

    def follows():
        steps[0] += 1
        run(env, "xdotool", "mousemove", str(grab[0] - 6 * steps[0]), str(grab[1] - 5 * steps[0]))
        s = hud_state(env)
        return s is not None and s[:2] != at
    try:
        wait_for("the strip follows the pointer", follows)
        run(env, "xdotool", "mousemove", "420", "300")
        run(env, "xdotool", "mousemove", "400", "280")
    finally:
        run(env, "xdotool", "mouseup", "1")
    dragged = shown_at(env, "the dragged strip settles")
    check("the drag moved the strip well away from the bottom right",
          abs(dragged[0] - at[0]) > 200 and abs(dragged[1] - at[1]) > 200, (at, dragged))
    d.shot("hud-dragged")

    check("hud_hide answers null", d.invoke("hud_hide") is None)
    hidden(env, "the strip is hidden")
    d.invoke("hud_update", {"text": "拖动之后", "phase": "info"})
    again = shown_at(env, "the strip shows again")
    check("shown again, the strip is where the user left it", again == dragged, (dragged, again))
    wait_for("the HUD page shows the new message", lambda: hud_text(d, main, hud)[0] == "拖动之后")

    # A message whose phase is "hidden" hides the strip and never reaches its page.
    check("a hidden phase is answered", d.invoke("hud_update", {"text": "不该出现", "phase": "hidden"}) is None)
    hidden(env, "a hidden phase hides the strip")
    text, phase = hud_text(d, main, hud)
    check("the hidden phase's text never reaches the page", text == "拖动之后" and phase == "info", (text, phase))
    d.invoke("hud_update", {"text": "再次出现", "phase": "warning"})
    check("after a hidden phase the strip comes back where the user left it",
          shown_at(env, "the strip shows after the hidden phase") == dragged)
    return main, hud, dragged


WAIT_FLOW = {
    "id": "wf-hud", "name": "HUD 控制的流程", "status": "Draft",
    "steps": [{"id": "check", "name": "确认一下", "do": {"wait": "请检查后继续"}},
              {"id": "long", "name": "长时间处理", "do": {"sleep": 120}},
              {"id": "never", "name": "不该运行", "do": {"sleep": 0.1}}],
}


def click_button(d, env, main, hud, title):
    """A real click on the strip's button of that title: its place on the page, the strip's on the screen."""
    d.s("POST", "/window", {"handle": hud})
    try:
        box = wait_for(f"the {title} button", lambda: d.script(
            "var b=document.querySelector('[data-testid=hud] button[title=\"'+arguments[0]+'\"]');if(!b)return null;"
            "var r=b.getBoundingClientRect();var k=window.devicePixelRatio||1;"
            "return [Math.round((r.left+r.width/2)*k),Math.round((r.top+r.height/2)*k)];", title))
    finally:
        d.s("POST", "/window", {"handle": main})
    x, y, _ = hud_state(env)
    run(env, "xdotool", "mousemove", str(x + box[0]), str(y + box[1]), "click", "1")


def strip_paused(d, main, hud):
    """The strip's paused label and which of its toggle's two buttons it offers."""
    d.s("POST", "/window", {"handle": hud})
    try:
        return d.script(
            "var h=document.querySelector('[data-testid=hud]');if(!h)return null;var p=h.querySelector('.paused');"
            "return [p?p.textContent:null,!!h.querySelector('button[title=\"暂停\"]'),"
            "!!h.querySelector('button[title=\"继续\"]')];")
    finally:
        d.s("POST", "/window", {"handle": main})


def workflow_controls(d, env, main, hud, dragged):
    """A workflow the model runs owns the strip: its wait step's prompt shows with the run's controls, the
    run held there, so the strip offers to go on; go on, pause and stop, clicked with the pointer, act on
    that run, which ends before its next step, and the model reads that the user stopped it."""
    saved = d.invoke("wf_save", {"workflow": WAIT_FLOW})
    check("the workflow is saved", isinstance(saved, dict) and saved.get("saved") is True, saved)
    check("without a run the strip's controls have nothing to act on",
          str(d.invoke("hud_pause")).endswith("当前没有活动工作流"))
    at = requests_so_far()
    push(tool_reply("w1", "workflow_run", {"id": "wf-hud"}), text_reply(["流程已按你的要求停下。"]))
    send(d, "运行 HUD 控制的流程")
    wait_for("the strip shows the wait step's prompt",
             lambda: hud_text(d, main, hud) == ("等待: 请检查后继续", "workflow_wait"), bound=90)
    check("the run's strip is where the user left it", shown_at(env, "the run's strip") == dragged)
    d.shot("hud-workflow-wait")
    # The wait step holds the run as a pause does: the strip says so and offers to go on, not to pause.
    held = wait_for("the strip's controls for the waiting run", lambda: strip_paused(d, main, hud))
    check("the waiting run's strip says it is paused and offers 继续, not 暂停", held == ["已暂停", False, True], held)

    click_button(d, env, main, hud, "继续")
    wait_for("resumed, the run goes on to its next step",
             lambda: hud_text(d, main, hud) == ("长时间处理", "workflow"))
    check("the wait step ended on the strip's 继续", True)
    check("the running step's strip offers 暂停", strip_paused(d, main, hud) == [None, True, False])

    click_button(d, env, main, hud, "暂停")
    paused = wait_for("the strip says the run is paused", lambda: (strip_paused(d, main, hud) or [None])[0])
    check("the strip says the run is paused", paused == "已暂停", paused)

    click_button(d, env, main, hud, "终止")
    shows(d, "[data-testid=msg-assistant] [data-testid=msg-body]", "流程已按你的要求停下")
    idle(d)
    told = [m for m in (request(at + 1) or {}).get("messages", []) if m.get("role") == "tool" and m.get("tool_call_id") == "w1"]
    check("the model reads that the user stopped the workflow", told and "用户已终止此工作流的执行" in told[0].get("content", ""),
          told)
    check("the run no longer owns the strip", str(d.invoke("hud_stop")).endswith("当前没有活动工作流"))
    flows = (d.invoke("wf_list") or {}).get("workflows") or []
    flow = next((f for f in flows if f.get("id") == "wf-hud"), {})
    last = (flow.get("run_history") or [{}])[0]
    check("the run ended cancelled by the strip's stop", "cancel" in json.dumps(last.get("status")).lower(), last)
    steps = [s.get("step_id") for s in last.get("steps") or []]
    check("the step after the stopped one never ran", "never" not in steps, last)


def history(d):
    """The stored runs of the HUD's workflow, the latest first."""
    flows = (d.invoke("wf_list") or {}).get("workflows") or []
    return next((f for f in flows if f.get("id") == "wf-hud"), {}).get("run_history") or []


def window_run(d, env, main, hud, dragged):
    """A run started from the window (the workflow page's and the canvas's wf_run), which no agent watches,
    owns the strip as well: it shows the run's wait step with 继续, and the strip's buttons, clicked with the
    pointer, go on with the run and stop it."""
    idle(d)
    d.invoke("hud_hide")
    hidden(env, "the strip is hidden before the window's run")
    runs = len(history(d))
    check("the window's run starts", d.invoke("wf_run", {"id": "wf-hud", "fresh": True}) == "started")
    wait_for("the strip shows the window run's wait step",
             lambda: hud_text(d, main, hud) == ("等待: 请检查后继续", "workflow_wait"), bound=90)
    check("the window run's strip is on screen where the user left it", shown_at(env, "the window run's strip") == dragged)
    held = wait_for("the strip's controls for the window's waiting run", lambda: strip_paused(d, main, hud))
    check("the window's waiting run offers 继续", held == ["已暂停", False, True], held)
    click_button(d, env, main, hud, "继续")
    wait_for("the window's run goes on to its next step", lambda: hud_text(d, main, hud) == ("长时间处理", "workflow"))
    click_button(d, env, main, hud, "终止")
    # The end's message and the stop's own 'done' may reach the strip in either order: the text tells the end.
    wait_for("the strip tells the window run's end", lambda: hud_text(d, main, hud)[0] == "工作流: HUD 控制的流程 — 失败")

    last = wait_for("the window's run ended cancelled by the strip's stop",
                    lambda: (lambda h: h[0] if len(h) == runs + 1 and "cancel" in json.dumps(h[0].get("status")).lower()
                             else None)(history(d)))
    check("the window's run stopped before its last step", "never" not in [s.get("step_id") for s in last.get("steps") or []], last)
    check("the window's run no longer owns the strip", str(d.invoke("hud_stop")).endswith("当前没有活动工作流"))


MAIN_TITLE = "Velkor - 智慧协作伙伴"


def main_window(env):
    """The main window's X id and its state as the window manager keeps it; None while it is not mapped."""
    ids = dt.searched(env, MAIN_TITLE)
    if not ids:
        return None
    return ids[0], run(env, "xprop", "-id", ids[0], "_NET_WM_STATE").stdout


def window_box(env, wid):
    info = run(env, "xwininfo", "-id", wid).stdout
    return tuple(int(re.search(rf"{k}:\s+(-?\d+)", info).group(1))
                 for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


def title_bar_buttons(d, env):
    """The title bar's buttons, pressed with the pointer where they are on the screen, act on the window."""
    wid, state = wait_for("the main window is on screen", lambda: main_window(env))

    def press(title):
        box = wait_for(f"the title bar's {title} button", lambda: d.script(
            "var b=document.querySelector('.titlebar button[title=\"'+arguments[0]+'\"]');if(!b)return null;"
            "var r=b.getBoundingClientRect();var k=window.devicePixelRatio||1;"
            "return [Math.round((r.left+r.width/2)*k),Math.round((r.top+r.height/2)*k)];", title))
        x, y, _, _ = window_box(env, wid)
        run(env, "xdotool", "mousemove", str(x + box[0]), str(y + box[1]), "click", "1")

    def maximised():
        s = main_window(env)
        return s is not None and "MAXIMIZED_VERT" in s[1] and "MAXIMIZED_HORZ" in s[1]

    check("the main window starts neither maximised nor minimised", "MAXIMIZED" not in state and "HIDDEN" not in state, state)
    before = window_box(env, wid)
    press("最大化")
    wait_for("the maximise button maximises the window", maximised)
    check("maximised, the window fills the screen", window_box(env, wid)[2:] == SCREEN, window_box(env, wid))
    press("最大化")
    wait_for("pressed again, the window is restored", lambda: not maximised())
    check("restored, the window has its size again",
          wait_for("the restored size", lambda: window_box(env, wid)[2:] == before[2:] or None), (before, window_box(env, wid)))
    press("最小化")
    wait_for("the minimise button minimises the window", lambda: main_window(env) is None)
    check("minimised, the window manager holds it hidden",
          "HIDDEN" in run(env, "xprop", "-id", wid, "_NET_WM_STATE").stdout)
    run(env, "wmctrl", "-i", "-a", wid)
    wait_for("the window comes back when activated", lambda: main_window(env))


def main():
    for tool in ("Xvfb", "WebKitWebDriver", "openbox", "xdotool", "xwininfo", "xprop", "wmctrl"):
        if not shutil.which(tool):
            print(f"the HUD test needs {tool} (scripts/install-deps.sh installs it)")
            return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-hud-")
    procs = []
    server = None
    d = None
    try:
        d, server, env = open_road(home, procs, "hud-velkor.log", window_manager="desktop-hud-openbox.log")
        main_handle, hud, dragged = placement(d, env)
        workflow_controls(d, env, main_handle, hud, dragged)
        window_run(d, env, main_handle, hud, dragged)
        title_bar_buttons(d, env)
    finally:
        end_road(d, server, procs, home)
    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
