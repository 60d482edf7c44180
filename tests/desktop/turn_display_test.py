#!/usr/bin/env python3
"""How the chat shows the way each answer was made, through the real window against the scripted loopback
model of the main road: the menus drawn as menus at the window's default size, the execution trace of a turn
with a Read, an Edit and a shell call (its line diff, its terminal view), the fold of a 75-call turn, a
sub-task's panel, a background command ended from its panel (checked in /proc), a picture of a reply in the
viewer, and the browser's window brought up from the chat header (the user's own, by its debugging address).

usage: turn_display_test.py <velkor executable> <output folder>

Right clicks, key presses and hovers are real X input (xdotool). Every wait is bounded and waits for a state.
"""
import base64
import http.server
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import urllib.request

import desktop_test as dt
from composer_test import box_value, own_clipboard, paste_with_ctrl_v
from desktop_test import check, click, settled, wait_for
from main_road_test import (RoadModel, Reply, end_road, idle, open_road, push, request, requests_so_far, run_roads, send, shows,
                            text_reply, tool_reply)
from workflow_pages_test import both_themes, open_rail, texts

ANSWERS = "[data-testid=msg-assistant] [data-testid=msg-body]"
TITLE = "Velkor - 智慧协作伙伴"


def xdo(env, *args):
    return dt.xdotool(env, *args, capture=True)


def main_window(env):
    """The main window's X id and its place on the screen."""
    ids = wait_for("the main window on the display", lambda: dt.window_ids(env, TITLE))
    wid = ids[0]
    place = dict(line.strip().split("=", 1) for line in xdo(env, "getwindowgeometry", "--shell", wid).stdout.splitlines() if "=" in line)
    return wid, int(place["X"]), int(place["Y"])


def box(d, css, last=True):
    return d.script("var l=document.querySelectorAll(arguments[0]);var e=arguments[1]?l[l.length-1]:l[0];"
                    "if(!e)return null;var r=e.getBoundingClientRect();"
                    "return {left:r.left,top:r.top,right:r.right,bottom:r.bottom,width:r.width,height:r.height};", css, last)


def drawn_as_menu(d, name, panel, entries):
    """The menu's panel has a box that holds each of its entries and lies inside the window."""
    outer = wait_for(f"the {name}'s panel", lambda: box(d, panel))
    inner = d.script("return Array.prototype.map.call(document.querySelectorAll(arguments[0]),function(e){"
                     "var r=e.getBoundingClientRect();return {left:r.left,top:r.top,right:r.right,bottom:r.bottom};});", entries)
    size = d.script("return [window.innerWidth, window.innerHeight];")
    held = [e for e in inner if e["left"] >= outer["left"] - 1 and e["right"] <= outer["right"] + 1 and
            e["top"] >= outer["top"] - 1 and e["bottom"] <= outer["bottom"] + 1]
    check(f"the {name} is drawn as a panel that holds its {len(inner)} entries", inner and len(held) == len(inner) and
          outer["height"] >= 20, (outer, inner))
    check(f"the {name} lies inside the {size[0]} px window", outer["left"] >= 0 and outer["top"] >= 0 and
          outer["right"] <= size[0] and outer["bottom"] <= size[1], (outer, size))


def right_click(d, env, css):
    """A real right click (X button 3) in the middle of the last element matching `css`."""
    wid, x, y = main_window(env)
    r = box(d, css)
    xdo(env, "mousemove", "--sync", str(int(x + r["left"] + min(40, r["width"] / 2))), str(int(y + r["top"] + r["height"] / 2)))
    xdo(env, "click", "3")
    return wid


def press(env, wid, key):
    xdo(env, "windowfocus", "--sync", wid)
    xdo(env, "key", "--clearmodifiers", key)


def menus(d, env):
    size = d.script("return [window.innerWidth, window.innerHeight];")
    check("the window has its default width", size[0] == 1080, size)
    push(text_reply(["这是一段可以右键点开菜单的回答，", "里面有几句话。"]))
    send(d, "说几句话")
    shows(d, ANSWERS, "里面有几句话")
    idle(d)
    wid = right_click(d, env, "[data-testid=msg-assistant] [data-testid=msg-body] p")
    drawn_as_menu(d, "message context menu", "[data-testid=context-menu]", "[data-testid=context-menu] button")
    both_themes(d, "turns-context-menu")
    press(env, wid, "Escape")
    dt.gone(d, "[data-testid=context-menu]")

    open_rail(d)
    click(d, "[data-testid=rail-menu]")
    drawn_as_menu(d, "session rail's … menu", "[data-testid=rail-menu-popover]", "[data-testid=rail-menu-popover] button")
    both_themes(d, "turns-rail-menu")
    click(d, "[data-testid=rail-menu]")
    click(d, ".rail-head button[title]:last-child")
    dt.gone(d, "[data-testid=session-rail]")

    held, _ = push(text_reply(["先写一段，", "再写完。"], hold_at=1), text_reply(["按追加的写完了。"]))
    send(d, "写一段")
    shows(d, ANSWERS, "先写一段")
    send(d, "顺便把标题也加上，标题要长一点才能看出列表是不是超出了窗口的右边")
    wait_for("the queue button", lambda: d.text("[data-testid=append-queue-count]") == "1")
    click(d, "[data-testid=append-queue-button]")
    drawn_as_menu(d, "append queue's list", "[data-testid=append-queue]",
                  "[data-testid=append-queue-item], [data-testid=append-queue-remove]")
    both_themes(d, "turns-append-queue")
    click(d, "[data-testid=append-queue-button]")
    held.release()
    shows(d, ANSWERS, "按追加的写完了")
    idle(d)


def open_reply_trace(d):
    """执行回溯 under the last reply, brought to the middle of the list first: the list follows its end, and a
    click aimed at a button at the list's foot can land on the status strip below it."""
    d.script("var l=document.querySelectorAll('[data-testid=trace-button]');l[l.length-1].scrollIntoView({block:'center'});"
             "return true;")
    click(d, "[data-testid=trace-button]")
    wait_for("the reply's trace", lambda: (d.script("var e=document.querySelector('[data-testid=trace-panel]');"
                                                    "return e&&e.dataset.source;") or "").startswith("reply:"))


def approve_while(d, what, done, bound=90):
    """Waits for `done` while answering each security question of the run with 允许一次."""
    def step():
        if d.script("return document.querySelector('[data-testid=security-dialog] [data-option=once]')!==null;"):
            click(d, "[data-testid=security-dialog] [data-option=once]")
        return done()
    return wait_for(what, step, bound=bound)


def trace_of_a_turn(d, home):
    notes = os.path.join(home, "work", "notes.txt")
    os.makedirs(os.path.dirname(notes), exist_ok=True)
    with open(notes, "w") as f:
        f.write("第一行\n旧的第二行\n第三行\n")
    push(tool_reply("r1", "Read", {"path": notes}),
         tool_reply("e1", "Edit", {"path": notes, "old_string": "旧的第二行", "new_string": "新的第二行\n加上的一行"}),
         tool_reply("s1", "system_shell", {"command": f"wc -l '{notes}'"}),
         text_reply(["读了、改了、数了：一共四行。"]))
    send(d, "读一下笔记，改第二行，再数行数")
    approve_while(d, "the turn's answer", lambda: "一共四行" in "".join(texts(d, ANSWERS)))
    idle(d)
    with open(notes) as f:
        check("the Edit changed the file", f.read() == "第一行\n新的第二行\n加上的一行\n第三行\n")
    open_reply_trace(d)
    wait_for("the trace panel on the turn's calls", lambda: [c for c in d.script(
        "return Array.prototype.map.call(document.querySelectorAll('[data-testid=trace-call]'),"
        "function(e){return e.dataset.tool;});") if c] == ["Read", "Edit", "system_shell"])
    check("the trace panel's header says the turn is done, with its three calls",
          d.text("[data-testid=trace-state]") == "执行完成" and (d.text("[data-testid=trace-figures]") or "").startswith("3 调用 · "),
          (d.text("[data-testid=trace-state]"), d.text("[data-testid=trace-figures]")))
    diff = d.text("[data-testid=trace-call][data-tool=Edit] [data-testid=trace-diff]") or ""
    added = texts(d, "[data-testid=trace-call][data-tool=Edit] [data-line=add]")
    removed = texts(d, "[data-testid=trace-call][data-tool=Edit] [data-line=del]")
    check("the Edit shows its line diff under a heading in the window's language", "新增 2 行，删除 1 行" in diff and
          "Added" not in diff and
          added == ["+ 新的第二行", "+ 加上的一行"] and removed == ["- 旧的第二行"], (diff, added, removed))
    read = d.text("[data-testid=trace-call][data-tool=Read]") or ""
    check("the Read shows no output of its own", "第三行" not in read, read)
    both_themes(d, "turns-trace-cards")
    click(d, "[data-testid=trace-toggle]")
    prompts = texts(d, "[data-testid=trace-prompt]")
    statuses = texts(d, "[data-testid=trace-status]")
    check("the terminal view shows $ prompt lines, the Edit's among them", any(p.startswith(f"$ Edit {notes}") for p in prompts) and
          all(p.startswith("$ ") for p in prompts), prompts)
    check("the terminal view shows each call's exit 0", statuses == ["exit 0"] * 3, statuses)
    shell = d.text("[data-testid=trace-call][data-tool=system_shell]") or ""
    check("the shell call's output is in the terminal", "4 " in shell and "notes.txt" in shell, shell)
    both_themes(d, "turns-trace-terminal")
    click(d, "[data-testid=trace-toggle]")
    click(d, "[data-testid=trace-close]")
    dt.gone(d, "[data-testid=trace-panel]")


def pointer_in_the_trace(d, env):
    """desktop_mouse through the loop on the real display: a move goes out and its step says it was sent with
    its effect unchecked; a read of the pointer sends nothing, so its step says exit 0 and nothing of a
    dispatch, while its output names the point the move left the pointer at (read back by xdotool too)."""
    at = requests_so_far()
    push(tool_reply("m1", "desktop_mouse", {"action": "move", "x": 37, "y": 23}),
         tool_reply("m2", "desktop_mouse", {"action": "position"}),
         text_reply(["指针在 37, 23。"]))
    send(d, "把指针移到 37,23，再读一下它在哪")
    approve_while(d, "the turn's answer", lambda: "指针在 37, 23" in "".join(texts(d, ANSWERS)))
    idle(d)
    where = xdo(env, "getmouselocation", "--shell").stdout
    check("the move put the real pointer at 37, 23", "X=37\n" in where and "Y=23\n" in where, where)
    told = {m.get("tool_call_id"): json.loads(m.get("content") or "{}") for i in range(3)
            for m in (request(at + i) or {}).get("messages", []) if m.get("role") == "tool"}
    check("the model read the point from the position read",
          '"x":37,"y":23,"coordinate_space":"screen"' in str(told.get("m2", {}).get("output")), told.get("m2"))
    open_reply_trace(d)
    wait_for("the trace panel on the two pointer calls", lambda: [c for c in d.script(
        "return Array.prototype.map.call(document.querySelectorAll('[data-testid=trace-call]'),"
        "function(e){return e.dataset.tool;});") if c] == ["desktop_mouse", "desktop_mouse"])
    statuses = texts(d, "[data-testid=trace-status]")
    check("the move's step says it went out unchecked; the read's says exit 0, not an unknown state",
          statuses == ["已发出，效果无法验证", "exit 0"], statuses)
    both_themes(d, "turns-pointer-trace")
    click(d, "[data-testid=trace-close]")
    dt.gone(d, "[data-testid=trace-panel]")


def rating_a_turn(d, env, procs, home):
    """A turn rated from its live trace: the dialog offers the run's goal, the first 120 characters of the
    request, cut between characters even where one of them is a pair of UTF-16 units, and the rating is
    stored with it."""
    notes = os.path.join(home, "work", "goal.txt")
    os.makedirs(os.path.dirname(notes), exist_ok=True)
    with open(notes, "w") as f:
        f.write("一行\n")
    asked = "读" * 119 + "😀" + "之后的话不在目标里"
    push(tool_reply("g1", "Read", {"path": notes}), text_reply(["读好了。"]))
    # The request comes from the clipboard with a real Ctrl+V: the driver's typing drops characters past U+FFFF.
    dt.clear_field(d, "[data-testid=composer-input]")
    own_clipboard(env, procs, ("xclip", None, asked.encode()))
    paste_with_ctrl_v(env, d)
    wait_for("the pasted request", lambda: box_value(d) == asked)
    d.s("POST", f"/element/{d.find('[data-testid=composer-input]')}/value", {"text": "\ue007"})
    approve_while(d, "the rated turn's answer", lambda: "读好了" in "".join(texts(d, ANSWERS)))
    idle(d)
    live = lambda: (d.script("var e=document.querySelector('[data-testid=trace-panel]');"  # noqa: E731
                             "return e&&e.dataset.source;") or "").startswith("live:")
    # The panel opens by itself while a call runs; a Read that ends before the page has drawn it running
    # leaves the panel closed, and the status strip opens it, as the user would.
    if not live():
        click(d, "[data-testid=thinking-indicator]")
    wait_for("the turn's live trace", live)
    click(d, "[data-testid=trace-rate]")
    offered = wait_for("the rating dialog's goal", lambda: d.script(
        "var e=document.querySelector('[data-testid=rating-dialog] [data-testid=rating-goal]');return e&&e.value;"))
    check("the rating dialog offers the run's goal, its 120 characters whole", offered == asked[:120],
          (len(offered), offered[-3:]))
    click(d, "[data-testid=rating-dialog] [data-star='4']")
    click(d, "[data-testid=rating-save]")
    notices = lambda: "".join(texts(d, "[data-testid=toast]"))  # noqa: E731
    ended = wait_for("the rating's end", lambda: "saved" if d.script(
        "return document.querySelector('[data-testid=rating-dialog]')===null;") else "refused" if "Failed to save rating" in notices() else None)
    check("the rating is saved, and its dialog closes", ended == "saved", notices())
    database = next((os.path.join(root, "velkor.db") for root, _, files in os.walk(home) if "velkor.db" in files), None)
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as db:
        goals = [row[0] for row in db.execute("SELECT user_message FROM memory_entries WHERE kind = 'pattern'")]
    check("the stored rating holds the goal as offered", asked[:120] in goals, [g[-3:] for g in goals])
    click(d, "[data-testid=trace-close]")
    dt.gone(d, "[data-testid=trace-panel]")


def meter_figures(d):
    """The context meter tells the last model call's figures as the run measured them: its time to the first
    token and its speed."""
    push(text_reply(["量一量", "这次回答的速度。"]))
    send(d, "说句话")
    shows(d, ANSWERS, "量一量这次回答的速度")
    idle(d)
    lines = wait_for("the meter's figures", lambda: d.script(
        "var m=document.querySelector('[data-testid=context-meter]');return m&&m.getAttribute('title');")).split("\n")
    check("the meter tells the call's time to the first token", any(line.startswith("首字 ") for line in lines), lines)
    check("and its speed", any(line.endswith(" tok/s") and line[:-len(" tok/s")].replace(".", "", 1).isdigit() for line in lines),
          lines)


def fold_of_75_calls(d, home, env):
    folder = os.path.join(home, "work", "many")
    os.makedirs(folder, exist_ok=True)
    calls = []
    for i in range(75):
        path = os.path.join(folder, f"f{i:02d}.txt")
        with open(path, "w") as f:
            f.write(f"文件 {i}\n")
        calls.append({"index": i, "id": f"m{i}", "type": "function",
                      "function": {"name": "Read", "arguments": json.dumps({"path": path})}})
    many = Reply([{"choices": [{"index": 0, "delta": {"role": "assistant", "tool_calls": calls}}]},
                  {"choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}],
                   "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}}])
    push(many, text_reply(["七十五个文件都读完了。"]))
    send(d, "把 75 个文件都读一遍")
    approve_while(d, "the 75-call turn's answer", lambda: "七十五个文件都读完了" in "".join(texts(d, ANSWERS)))
    idle(d)
    open_reply_trace(d)
    shown = wait_for("the trace of the 75 calls", lambda: (lambda n: n if n == 30 else None)(
        d.script("return document.querySelectorAll('[data-testid=trace-call]').length;")))
    fold = d.text("[data-testid=trace-fold]")
    first = d.text("[data-testid=trace-call] .trace-args") or ""
    check("a 75-call turn shows its last 30 calls and a fold line for the 45 before", shown == 30 and
          fold == "已折叠更早的 45 步 · 上滚展开" and first.endswith("f45.txt"), (shown, fold, first))
    lit = d.script("return document.querySelectorAll('[data-testid=trace-panel] .fresh').length;")
    source = d.script("return document.querySelector('[data-testid=trace-panel]').dataset.source;")
    check("执行回溯 opens the trace of that reply, and highlights none of its steps", lit == 0 and source.startswith("reply:"),
          (lit, source))
    both_themes(d, "turns-trace-fold")
    count = lambda: d.script("return document.querySelectorAll('[data-testid=trace-call]').length;")  # noqa: E731
    # Scrolling up to the top opens 30 more, a click on the fold line the rest; once open it folds back.
    d.script("var b=document.querySelector('[data-testid=trace-body]');b.scrollTop=0;return true;")
    more = wait_for("30 more calls", lambda: (lambda n: n if n >= 60 else None)(count()))
    check("scrolling up to the top of the trace opens 30 more calls", more in (60, 75), more)
    wait_for("all 75 calls", lambda: count() == 75 or click(d, "[data-testid=trace-fold]") or count() == 75)
    check("once all are open the fold line offers to fold them", d.text("[data-testid=trace-fold]") == "收起更早的 45 步",
          d.text("[data-testid=trace-fold]"))
    click(d, "[data-testid=trace-fold]")
    check("and folds back to 30", wait_for("30 again", lambda: count() == 30))
    # With the real pointer: each click on the fold line opens 30 more, the last click folds them again.
    for wanted in (60, 75, 30):
        real_click(d, env, "[data-testid=trace-fold]")
        got = settled(f"{wanted} calls after a click on the fold line", lambda: (lambda n: n if n == wanted else None)(count()))
        check(f"a real click on the fold line shows {wanted} calls", got == wanted, (got, d.text("[data-testid=trace-fold]")))
    click(d, "[data-testid=trace-close]")
    dt.gone(d, "[data-testid=trace-panel]")


def real_click(d, env, css):
    """A real click (X button 1) in the middle of the element, scrolled into sight first."""
    d.script("document.querySelector(arguments[0]).scrollIntoView({block:'nearest'});return true;", css)
    wid, x, y = main_window(env)
    r = box(d, css, last=False)
    xdo(env, "mousemove", "--sync", str(int(x + r["left"] + r["width"] / 2)), str(int(y + r["top"] + r["height"] / 2)))
    xdo(env, "click", "1")
    return wid


def sub_task_panel(d, env):
    at = requests_so_far()
    push(tool_reply("t1", "task_dispatch", {"title": "数一数文件", "brief": "数一数 work 目录里有几个文件", "goal_type": "file_operation"}),
         text_reply(["SUB-DONE：", "子任务的交付：一共 76 个文件。"]),
         text_reply(["子任务报告说", "一共 76 个文件。"]))
    send(d, "派一个子任务去数文件")
    approve_while(d, "the sub-task panel with its run", lambda: d.script(
        "return document.querySelectorAll('[data-testid=task-panel] [data-testid=task-row]').length;"))
    approve_while(d, "the leader's answer", lambda: "子任务报告说一共 76 个文件" in "".join(texts(d, ANSWERS)))
    idle(d)
    row = wait_for("the run settled", lambda: d.script(
        "var e=document.querySelector('[data-testid=task-row]');return e&&e.dataset.state!=='running'?[e.dataset.state,e.textContent]:null;"))
    title = d.text("[data-testid=task-panel-title]")
    check("the sub-task panel lists the dispatched run as completed", row[0] == "completed" and "数一数文件" in row[1] and
          d.text("[data-testid=task-panel-count]") == "1/1", (row, title, d.text("[data-testid=task-panel-count]")))
    click(d, "[data-testid=task-row]")
    detail = wait_for("the run's detail", lambda: d.text("[data-testid=task-detail]"))
    check("the run's detail shows what it was told and what it delivered", "派发内容" in detail and "数一数 work 目录" in detail and
          "一共 76 个文件" in (d.text("[data-testid=task-delivery]") or ""), detail[:400])
    check("the run's detail shows the user only what is theirs: no chain, turn or session ids, the goal by its name",
          not any(inner in detail for inner in ("任务链ID", "链步骤号", "turn_id", "session_id", "file_operation")) and
          "文件操作" in detail, detail[:400])
    both_themes(d, "turns-task-panel")

    # The turn's trace beside the panel: the sub-agent's words and the leader's apart, each named.
    open_reply_trace(d)
    spoken = wait_for("the trace's texts", lambda: d.script(
        "return Array.prototype.map.call(document.querySelectorAll('[data-testid=trace-text]'),"
        "function(e){return [e.dataset.agent,e.textContent];});"))
    check("the trace keeps the sub-agent's text apart from the leader's answer",
          [a for a, _ in spoken] == ["task", "leader"] and "SUB-DONE：子任务的交付：一共 76 个文件。" in spoken[0][1] and
          spoken[1][1].endswith("子任务报告说一共 76 个文件。") and "SUB-DONE" not in spoken[1][1], spoken)
    answer = texts(d, ANSWERS)[-1]
    check("the leader's answer holds none of the sub-agent's words", answer == "子任务报告说一共 76 个文件。", answer)
    trace_box, task_box = box(d, "[data-testid=trace-panel]"), box(d, "[data-testid=task-panel]")
    apart = task_box["right"] <= trace_box["left"] or task_box["bottom"] <= trace_box["top"]
    check("the task panel stands beside the trace, not over it", apart, (trace_box, task_box))
    rate = box(d, "[data-testid=trace-rate]")
    on_top = d.script("var e=document.elementFromPoint(arguments[0],arguments[1]);"
                      "return !!e&&e.closest('[data-testid=trace-panel]')!==null;", rate["left"] + rate["width"] / 2,
                      rate["top"] + rate["height"] / 2)
    check("the trace's 点评 is in sight, under nothing", on_top is True, (rate, task_box))
    both_themes(d, "turns-task-beside-trace")

    # What the model was sent: the sub-agent its brief with its context, the leader the delivery.
    sub_body, leader_body = request(at + 1), request(at + 2)
    sub_user = [m.get("content") for m in (sub_body or {}).get("messages", []) if m.get("role") == "user"]
    task_text = next((c for c in sub_user if isinstance(c, str) and c.startswith("## 任务\n")), "")
    check("the sub-agent's request holds the brief, with its context for the agent",
          task_text.startswith("## 任务\n数一数 work 目录里有几个文件") and "任务链ID" in task_text,
          [str(c)[:80] for c in sub_user])
    results = [m for m in (leader_body or {}).get("messages", []) if m.get("role") == "tool" and m.get("tool_call_id") == "t1"]
    told = json.loads(results[0]["content"]) if results else {}
    delivered = json.loads(told["output"]) if told.get("output") else told
    check("the leader's next request holds the dispatch's result: success and the delivery",
          delivered.get("status") == "success" and "一共 76 个文件" in str(delivered.get("summary")), delivered)

    # Escape closes the top panel: a page opened over the trace first, then the trace.
    wid, _, _ = main_window(env)
    dt.open_palette(d, env)
    click(d, "[data-palette=tools]")
    wait_for("the tools page", lambda: d.script("return document.querySelector('[data-page=tools]')!==null;"))
    press(env, wid, "Escape")
    dt.gone(d, "[data-page=tools]")
    check("Escape closes the tools page over the trace and leaves the trace", d.find("[data-testid=trace-panel]"))
    press(env, wid, "Escape")
    dt.gone(d, "[data-testid=trace-panel]")
    check("a second Escape closes the trace panel", True)


def what_the_cards_say(d, home):
    """The file tools' answers and a page on this machine asked for, in the window's words: the cards of a
    Write and an Edit in Chinese while the model reads the tools' own words, and the question before a
    loopback page in Chinese; the refused call's card says the user refused it."""
    notes = os.path.join(home, "work", "写过的.txt")
    content = "第一行\n第二行\n"
    size = len(content.encode())
    at = requests_so_far()
    push(tool_reply("w1", "Write", {"path": notes, "content": content}),
         tool_reply("e2", "Edit", {"path": notes, "old_string": "第二行", "new_string": "改过的第二行"}),
         tool_reply("n1", "browser_navigate", {"url": "http://127.0.0.1:9/admin", "allow_private": True}),
         text_reply(["写好了，也没有打开那个页面。"]))
    send(d, "写个文件，改一行，再打开本机的管理页")

    def asked_for_the_page():
        # Read once: a question that comes between two reads is not answered unread.
        shown = d.text("[data-testid=security-dialog]") or ""
        if "本机或局域网" in shown:
            return shown
        if shown:
            click(d, "[data-testid=security-dialog] [data-option=once]")
        return None
    question = wait_for("the question before the loopback page", asked_for_the_page, bound=90)
    check("the question before a page on this machine is in Chinese and names the page",
          "browser_navigate 请求打开本机或局域网地址上的页面：http://127.0.0.1:9/admin" in question and "asks" not in question,
          question)
    both_themes(d, "turns-loopback-question")
    click(d, "[data-testid=security-dialog] [data-option=deny]")
    shows(d, ANSWERS, "也没有打开那个页面")
    idle(d)
    cards = d.script("var l=document.querySelectorAll('[data-testid=msg-assistant]');var m=l[l.length-1];"
                     "return Array.prototype.map.call(m.querySelectorAll('[data-testid=tool-call]'),function(e){"
                     "return [e.dataset.tool,e.textContent];});")
    said = dict(cards)
    check("a Write's card says in Chinese what it wrote", f"已写入 {size} 字节：{notes}" in said.get("Write", "") and
          "Wrote" not in said.get("Write", ""), said.get("Write"))
    check("an Edit's card says in Chinese what it replaced, and where", f"已替换 1 处（第 2 行）：{notes}" in said.get("Edit", "") and
          "replacement(s)" not in said.get("Edit", ""), said.get("Edit"))
    check("the refused page's card says the user refused it", "你拒绝了这次调用，它没有执行" in said.get("browser_navigate", ""),
          said.get("browser_navigate"))
    both_themes(d, "turns-file-cards")
    bodies = [request(at + i) or {} for i in range(4)]
    told = {m.get("tool_call_id"): json.loads(m.get("content") or "{}") for b in bodies for m in b.get("messages", [])
            if m.get("role") == "tool"}
    check("the model reads the tools' own words: the Write's",
          str(told.get("w1", {}).get("output")).startswith(f"Wrote {size} bytes to {notes}"), told.get("w1"))
    check("the Edit's", str(told.get("e2", {}).get("output")).startswith(f"1 replacement(s) at L2 in {notes}"),
          str(told.get("e2"))[:160])
    check("and the refusal's, naming the page", str(told.get("n1", {}).get("error")).startswith("用户拒绝了此操作：") and
          "127.0.0.1:9/admin" in str(told.get("n1", {}).get("error")), told.get("n1"))


def browser_without_a_window(d):
    """Where the browser cannot show a window (here: run as root, the visible browser keeps its sandbox), the
    header's button says why in one line of the window's language, not the browser's own output."""
    if os.geteuid() != 0:
        check("the test runs as root, where the visible browser cannot start with its sandbox", False, os.geteuid())
        return
    click(d, "[data-testid=open-browser]")
    said = wait_for("the button's answer", lambda: next((t for t in texts(d, "[data-testid=toast]")
                                                           if "浏览器" in t and "正在启动" not in t), None), bound=60)
    check("应用内浏览器 says in one Chinese line why no window can be shown",
          said.startswith("无法显示浏览器窗口：") and "\n" not in said and not any(w in said for w in ("Chrome", "stderr", "sandbox")),
          said)
    both_themes(d, "turns-browser-no-window")


def background_task(d):
    """A command kept in the background: what the model is told of it (its process, its task and its log) is
    what the panel lists; ended from the panel, its log keeps the output and says who ended it."""
    command = "echo 后台已启动; sleep 300"
    at = requests_so_far()
    push(tool_reply("b1", "system_shell", {"command": command, "background": True, "timeout": 1}),
         text_reply(["命令在后台跑着。"]))
    send(d, "在后台睡一会儿")
    approve_while(d, "the answer about the background command", lambda: "命令在后台跑着" in "".join(texts(d, ANSWERS)))
    idle(d)
    told = next((json.loads(m["content"]) for m in (request(at + 1) or {}).get("messages", [])
                 if m.get("role") == "tool" and m.get("tool_call_id") == "b1"), {})
    chip = wait_for("the indicator", lambda: d.text("[data-testid=bg-tasks-chip]"))
    check("the header's indicator counts the kept task", chip.strip() == "后台任务 1", chip)
    click(d, "[data-testid=bg-tasks-chip]")
    pid = int(wait_for("the background task listed", lambda: d.script(
        "var e=document.querySelector('[data-testid=bg-task]');return e&&e.dataset.pid;")))
    row = d.text("[data-testid=bg-task]") or ""
    log = d.text("[data-testid=bg-task] .bg-task-path") or ""
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        cmdline = f.read().replace(b"\0", b" ").decode()
    check("the background command runs and its panel names it", command in row and f"PID {pid}" in row and "后台保留" in row and
          "sleep" in cmdline, (row, cmdline))
    error = told.get("error") or ""
    task = os.path.splitext(os.path.basename(log))[0]
    check("the model was told the process, the task and the log the panel lists",
          told.get("success") is False and f"PID {pid}（任务 {task}）" in error and f"输出持续追加到：{log}" in error and
          os.path.basename(os.path.dirname(log)) == "background_tasks" and task.startswith("bg-"), (told, log))
    wait_for("the command's output in its log", lambda: os.path.isfile(log) and "后台已启动" in open(log, encoding="utf-8").read())
    both_themes(d, "turns-background-tasks")
    click(d, "[data-testid=bg-task-kill]")
    confirm = wait_for("the confirmation", lambda: d.text("[data-testid=confirm-dialog]"))
    check("结束 asks first, naming the command", command in confirm, confirm)
    d.shot("turns-background-confirm")
    click(d, "[data-testid=confirm-yes]")

    def ended():
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
        except OSError:
            return True
    check("结束 ends the process", wait_for("the process ends", ended, bound=30))
    said = wait_for("the answer of 结束", lambda: next((t for t in texts(d, "[data-testid=toast]") if task in t), None))
    check("the window says which task ended and that its log says so",
          said.startswith(f"后台任务 {task}（{command}，PID {pid}）已终止（含子孙进程）；终止报告已写入其输出日志"), said)
    with open(log, encoding="utf-8") as f:
        kept = f.read()
    check("its log keeps the output and ends with who ended it",
          kept.startswith("后台已启动\n") and kept.endswith(
              f"\n\n---- [VELKOR 后台任务账本] 任务 {task} 终止报告 ----\n该命令的进程树（PID {pid}）已被用户在「后台任务」面板中手动结束"
              "——这是用户的显式操作，不是命令失败或超时。此后不会再有新输出。**不要重新执行该命令**；若任务目标仍需要它的结果，"
              "请基于以上已有输出继续，或与用户确认。\n"), kept)
    wait_for("the panel lists it no more", lambda: d.script("return document.querySelector('[data-testid=bg-task]')===null;"))
    click(d, "[data-testid=bg-tasks-close]")
    dt.gone(d, "[data-testid=bg-tasks-chip]")
    check("the indicator goes with the last kept task", True)


def picture_in_a_reply(d, env, home):
    with open(dt.tiny_png(os.path.join(home, "picture", "p.png")), "rb") as f:
        data = base64.b64encode(f.read()).decode()
    picture = Reply([{"choices": [{"index": 0, "delta": {"role": "assistant", "content": [
                        {"type": "image_url", "image_url": {"url": f"data:image/png;base64,{data}"}},
                        {"type": "text", "text": "这是画好的图。"}]}}]},
                     {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
                      "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}}])
    push(picture)
    send(d, "画一张图")
    shows(d, ANSWERS, "这是画好的图")
    idle(d)
    click(d, "[data-testid=msg-assistant] [data-testid=msg-image]")
    shown = wait_for("the viewer", lambda: d.script(
        "var e=document.querySelector('[data-testid=image-viewer-img]');return e&&e.complete&&e.naturalWidth;"))
    check("a picture of a reply opens in the viewer", shown == 2, shown)
    both_themes(d, "turns-image-viewer")
    wid, _, _ = main_window(env)
    press(env, wid, "Escape")
    dt.gone(d, "[data-testid=image-viewer]")
    check("Escape closes the viewer", True)


def turn_rail(d, env):
    marks = d.script("return document.querySelectorAll('[data-testid=turn-mark]').length;")
    users = d.script("return document.querySelectorAll('[data-testid=msg-user]').length;")
    check("the turn rail has a mark per turn", marks == users and marks >= 2, (marks, users))
    wid, x, y = main_window(env)
    r = box(d, "[data-testid=turn-mark]", last=False)
    xdo(env, "mousemove", "--sync", str(int(x + r["left"] + r["width"] / 2)), str(int(y + r["top"] + r["height"] / 2)))
    preview = wait_for("the turn's preview", lambda: d.text("[data-testid=turn-preview]"))
    check("hovering a mark previews its turn", "说几句话" in preview, preview)
    both_themes(d, "turns-rail-preview")


class HomePage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = "<!doctype html><title>浏览器首页</title><p>首页</p>".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def browser_window(d, env, home, procs):
    """The header's button shows the browser's window and opens the home page the user named in it. The
    browser here is one the user runs with a debugging address: as root (the machine's tests run so) Chromium
    shows no window with its sandbox on, and the program starts its own browser only with the sandbox."""
    page = http.server.ThreadingHTTPServer(("127.0.0.1", 0), HomePage)
    threading.Thread(target=page.serve_forever, daemon=True).start()
    try:
        port = dt.free_port()
        browser = subprocess.Popen(["chromium", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-sync",
                                    "--disable-background-networking", "--disable-component-update",
                                    f"--user-data-dir={os.path.join(home, 'own-chromium')}", f"--remote-debugging-port={port}",
                                    "--remote-debugging-address=127.0.0.1", "--no-startup-window"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        procs.append(browser)
        endpoint = f"http://127.0.0.1:{port}"
        wait_for("the browser's debugging address", lambda: urllib.request.urlopen(endpoint + "/json/version", timeout=5).read())
        windows = lambda: set(dt.searched(env, wm_class="chromium"))  # noqa: E731
        before = windows()
        answer = d.invoke("set_browser_cdp_url", {"url": endpoint})
        check("the browser is the chat's browser", answer is None, answer)
        home_page = f"http://127.0.0.1:{page.server_address[1]}/home"
        d.script("window.localStorage.setItem('velkor_browser_home', arguments[0]);return true;", home_page)
        click(d, "[data-testid=open-browser]")
        try:
            starting = wait_for("the notice", lambda: (lambda t: t if "正在启动浏览器" in t else None)("".join(texts(d, "[data-testid=toast]"))),
                                bound=30)
        except TimeoutError as e:
            starting = e
        check("the button says it starts the browser", isinstance(starting, str), starting)

        def opened():
            pages = json.loads(urllib.request.urlopen(endpoint + "/json/list", timeout=10).read())
            return [p for p in pages if p.get("type") == "page" and p.get("url", "").startswith(home_page)]
        try:
            shown = wait_for("the home page in the browser", opened, bound=60)
        except TimeoutError as e:
            shown = e
        notices = texts(d, "[data-testid=toast]")
        check("应用内浏览器 brings the browser's window up on the home page", isinstance(shown, list) and shown, (shown, notices))
        check("the browser shows a window it did not show before", windows() - before, (before, windows()))
        d.shot("turns-browser-opened")
    finally:
        page.shutdown()


def main():
    if not shutil.which("Xvfb") or not shutil.which("WebKitWebDriver") or not shutil.which("xdotool"):
        print("desktop tests need Xvfb, WebKitWebDriver and xdotool (scripts/install-deps.sh installs them)")
        return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-turns-")
    procs = []
    server = None
    d = None
    try:
        d, server, env = open_road(home, procs, "turns-velkor.log")
        roads = [("menus", lambda: menus(d, env)),
                 ("trace of a turn", lambda: trace_of_a_turn(d, home)),
                 ("pointer in the trace", lambda: pointer_in_the_trace(d, env)),
                 ("rating a turn", lambda: rating_a_turn(d, env, procs, home)),
                 ("the meter's figures", lambda: meter_figures(d)),
                 ("fold of 75 calls", lambda: fold_of_75_calls(d, home, env)),
                 ("sub-task panel", lambda: sub_task_panel(d, env)),
                 ("the cards' words", lambda: what_the_cards_say(d, home)),
                 ("background task", lambda: background_task(d)),
                 ("picture in a reply", lambda: picture_in_a_reply(d, env, home)),
                 ("turn rail", lambda: turn_rail(d, env)),
                 ("browser without a window", lambda: browser_without_a_window(d)),
                 ("browser window", lambda: browser_window(d, env, home, procs))]
        run_roads(d, roads, "turns")
    finally:
        end_road(d, server, procs, home)
    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
