#!/usr/bin/env python3
"""The edges of a conversation through the real window, against the scripted loopback model of the main
road, read in what the window shows and in the request bodies the model received.

usage: chat_road_test.py <velkor executable> <output folder>

A refused shell call and a long shell output in the next requests; a pause asked while a shell command
runs; instructions appended while an answer streams and then left by a forced stop; a failed turn, a switch
to a new chat and back in the rail and a restart with 继续对话 giving back the same transcript (the failed
turn's error bubble and the instruction the stop left, marked as not run, too) while the next request carries
neither; where the notices, the status strip and the tool dock sit. Every wait is bounded and waits for a
state.
"""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import desktop_test as dt
from desktop_test import check, click, wait_for
from main_road_test import (RoadModel, run_roads, carries, end_road, error_reply, idle, open_road, page_text, push, request,
                            requests_so_far, send, shows, text_reply, tool_reply)
from workflow_pages_test import active_id, both_themes, open_rail, texts

OPEN_MARK = "<<<UNTRUSTED_EXTERNAL_CONTENT>>>"
END_MARK = "<<<END_UNTRUSTED_EXTERNAL_CONTENT>>>"
ANSWERS = "[data-testid=msg-assistant] [data-testid=msg-body]"
FAILED = "这一轮会失败"
# Long enough that its notice is wider than the window, at its narrowest, gives a notice in one line.
DROPPED = "终止前追加的指令：请把上面的回答改写成三段，每段配一个小标题，最后再列出要点清单"


def messages_text(body):
    return [m.get("content") if isinstance(m.get("content"), str) else json.dumps(m.get("content"), ensure_ascii=False)
            for m in (body or {}).get("messages", [])]


def dialog_with(d, text):
    return wait_for(f"the security dialog about {text!r}", lambda: (lambda t: t if t and text in t else None)(
        d.text("[data-testid=security-dialog]")))


def rect(d, css, last=True):
    """The box of the last (or first) element matching `css` on the page, or None."""
    return d.script("var l=document.querySelectorAll(arguments[0]);var e=arguments[1]?l[l.length-1]:l[0];"
                    "if(!e)return null;var r=e.getBoundingClientRect();"
                    "return {left:r.left,top:r.top,right:r.right,bottom:r.bottom};", css, last)


def overlap(a, b):
    return a and b and a["left"] < b["right"] and b["left"] < a["right"] and a["top"] < b["bottom"] and b["top"] < a["bottom"]


def in_view(d, css):
    """Whether the last element matching `css` lies whole inside the message list's visible box."""
    inner, outer = rect(d, css), rect(d, "[data-testid=message-list]")
    return bool(inner and outer and inner["top"] >= outer["top"] - 1 and inner["bottom"] <= outer["bottom"] + 1), (inner, outer)


def settled(look, bound=10):
    """What `look` answers once its first element is true, or its last answer when that never came: the
    list follows its newest message a frame after it has shrunk."""
    try:
        return wait_for("the layout settles", lambda: (lambda v: v if v[0] else None)(look()), bound=bound)
    except TimeoutError:
        return look()


def tab_to(d, env, focused, option):
    """Real Tab presses in the focused main window, each once the last has moved the focus, until the script
    `focused` names `option` (at most six): what each press reached."""
    window = dt.searched(env, MAIN_TITLE)[0]
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True, timeout=30)
    seen = []
    for _ in range(6):
        before = d.script(focused)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "Tab"], env=env, check=True, timeout=30)
        seen.append(wait_for(f"Tab moves the focus from {before}",
                             lambda: (lambda f: f if f != before else None)(d.script(focused)), bound=30))
        if seen[-1] == option:
            break
    return seen


def refuse_with_the_keyboard(d, env):
    """Refuses the security question as a keyboard user does: real Tab presses until 拒绝 has the focus, then
    a real Enter (which approved the call once: the dialog's own Enter answered with its selected option
    before the focused button was pressed)."""
    focused = ("var a=document.activeElement;"
               "return a&&a.closest('[data-testid=security-dialog]')?(a.dataset.option||a.className||a.tagName):null;")
    wait_for("the question takes the keyboard", lambda: d.script(focused) is not None)
    seen = tab_to(d, env, focused, "deny")
    check("Tab reaches the deny option", seen[-1] == "deny", seen)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"], env=env, check=True, timeout=30)
    dt.gone(d, "[data-testid=security-dialog]")


def refusal_and_outside_text(d, env):
    """A refused shell call reaches the model as the user's refusal in their language, and the shell's long
    output (fewer lines than the shell tool keeps, more characters than a tool result may hold) reaches it
    enclosed as outside text, closed also after it was cut. The refusal is given with the keyboard."""
    at = requests_so_far()
    push(tool_reply("s1", "system_shell", {"command": "printf '%0100d\\n' $(seq 1 400)"}),
         tool_reply("s2", "system_shell", {"command": "echo 不该运行"}),
         text_reply(["一条跑了，一条被拒绝。"]))
    send(d, "跑两条命令")
    first = dialog_with(d, "printf")
    check("the shell's question names the switch the settings page shows for it",
          "系统命令与桌面" in first and "网页自动化" not in first, first)
    both_themes(d, "chat-security-dialog")
    click(d, "[data-testid=security-dialog] [data-option=once]")
    refused = dialog_with(d, "echo 不该运行")
    refuse_with_the_keyboard(d, env)
    shows(d, ANSWERS, "一条跑了")
    ran = next((m["content"] for m in request(at + 1)["messages"] if m.get("tool_call_id") == "s1"), "")
    opened, closed = ran.find(OPEN_MARK), ran.rfind(END_MARK)
    check("a long shell output reaches the model enclosed as outside text and closed after its cut",
          0 <= opened < closed and ran.count(OPEN_MARK) == 1 and ran.count(END_MARK) == 1,
          (len(ran), opened, closed, ran[-200:]))
    told = messages_text(request(at + 2))
    check("the refusal reaches the model as the user's, in Chinese, naming the switch",
          any("用户拒绝" in t and "系统命令与桌面" in t for t in told) and
          not any("安全规则" in t or "requires" in t or "permission" in t for t in told), told[-4:])
    check("the refused command never ran", not any("不该运行\n" in t and "echo" not in t for t in told), told[-4:])
    every = [m.get("content", "") for b in RoadModel.bodies[at:] for m in b.get("messages", []) if m.get("role") == "tool"]
    unclosed = [c[-120:] for c in every if c.count(OPEN_MARK) != c.count(END_MARK)]
    check("every tool result that opens outside text closes it", not unclosed, unclosed)
    card = (texts(d, "[data-testid=tool-call][data-tool=system_shell]") or [""])[-1]
    check("the refused call's card says so in Chinese: the user refused it", "你拒绝了这次调用" in card and
          "requires" not in card and "权限" not in card, card)
    check("the refused call's question showed its command", "echo 不该运行" in refused, refused)
    idle(d)
    d.shot("chat-refused")


def pause_while_a_command_runs(d, home):
    """A pause asked while a shell command runs stays pending until the command has ended; the panel opens
    at the next step, with the run's next request held."""
    # In a folder of the home: the shell's sandbox keeps the home's own top level from new entries.
    folder = os.path.join(home, "work")
    os.makedirs(folder, exist_ok=True)
    gate = os.path.join(folder, "gate.fifo")
    started = os.path.join(folder, "started")
    os.mkfifo(gate)
    at = requests_so_far()
    push(tool_reply("w1", "system_shell", {"command": f"touch '{started}'; cat '{gate}'"}),
         text_reply(["命令结束了，接着回答。"]))
    send(d, "运行一个要等一会儿的命令")
    dialog_with(d, "cat")
    click(d, "[data-testid=security-dialog] [data-option=once]")
    wait_for("the command runs", lambda: os.path.exists(started))
    # A call running a minute earns the patience chip beside the input, where the running turn's figures are.
    chip = wait_for("the patience chip beside the input", lambda: d.text(
        ".composer-status [data-testid=turn-figures] [data-figure=patience]"), bound=150)
    # Its words follow what the command looks like it does; the test's folder may make it look like a test run.
    check("a command running a minute shows the patience chip beside the input",
          chip in ("Running...", "Testing...", "Building...", "Checking..."), chip)
    click(d, "[data-testid=pause-button]")
    pending = wait_for("the pause shows as pending", lambda: d.text("[data-testid=pause-pending]"))
    # Whatever the pause request brought back has reached the page once a later call has its answer.
    wait_for("the run knows of the pause", lambda: d.invoke("get_execution_state").get("stage") == "running")
    d.invoke("get_append_queue")
    check("while the command runs the window says the pause is pending, not that the task is paused",
          d.text("[data-testid=pause-panel]") is None and "暂停已请求" in pending and
          d.script("return document.querySelector('[data-testid=tool-call].status-running')!==null;"),
          (pending, d.text("[data-testid=pause-panel]")))
    d.shot("chat-pause-pending-command")
    # The command ends when the test writes to its pipe (a write end opens once the reader has it open).
    fd = wait_for("the command reads its pipe", lambda: (lambda: os.open(gate, os.O_WRONLY | os.O_NONBLOCK))())
    os.write(fd, b"gate opened\n")
    os.close(fd)
    wait_for("the pause panel once the command ended", lambda: d.text("[data-testid=pause-panel]"))
    check("the panel opens only once the command's card has ended",
          d.script("return document.querySelector('[data-testid=tool-call].status-running')===null;"))
    check("the paused run holds its next request", requests_so_far() == at + 1, requests_so_far() - at)
    strip = d.text("[data-testid=thinking-indicator]") or ""
    check("the status strip says the run is paused", "已暂停" in strip and "理解中" not in strip, strip)
    both_themes(d, "chat-paused-after-command")
    click(d, "[data-testid=pause-panel] [data-option=continue]")
    shows(d, ANSWERS, "命令结束了")
    check("the command's output reached the model after the pause", carries(request(at + 1), "gate opened"))
    idle(d)
    left = d.script("return Array.prototype.map.call(document.querySelectorAll('[data-figure=patience],"
                    ".composer-status [data-testid=turn-figures]'),function(e){return e.textContent;});")
    check("once the run has ended no patience chip and no running figures stand", not left, left)


def pause_at_the_next_chunk(d, message, chunks, next_answer):
    """Sends `message`, answered by `chunks` (held after the first one) and then by `next_answer`, and pauses
    the answer at its next chunk."""
    answer, _ = push(text_reply(chunks, hold_at=1), text_reply([next_answer]))
    send(d, message)
    shows(d, ANSWERS, chunks[0].rstrip("。"))
    click(d, "[data-testid=pause-button]")
    wait_for("the pending pause", lambda: d.text("[data-testid=pause-pending]"))
    answer.release()
    wait_for("the pause panel at the next chunk", lambda: d.text("[data-testid=pause-panel]"))


def pause_mid_answer(d):
    """Paused at a streamed chunk: the answer so far stays in view above the panel, the strip says paused
    (not the last chunk), and no earlier run's completion notice stands over it."""
    at = requests_so_far()
    pause_at_the_next_chunk(d, "写一段长的", ["暂停前的第一句。", "暂停时到达的第二句。"], "接着写完。")
    strip = d.text("[data-testid=thinking-indicator]") or ""
    check("paused mid-answer the strip says paused instead of previewing the last chunk",
          "已暂停" in strip and "第二句" not in strip, strip)
    seen, boxes = settled(lambda: in_view(d, "[data-testid=msg-assistant]"))
    check("the text the pause kept stays in view above the panel", seen, boxes)
    toasts = texts(d, "[data-testid=toast]")
    check("no earlier run's completion notice stands while this one is paused", "执行完成" not in "".join(toasts), toasts)
    check("the paused answer holds its next request", requests_so_far() == at + 1, requests_so_far() - at)
    both_themes(d, "chat-paused-mid-answer")
    click(d, "[data-testid=pause-panel] [data-option=continue]")
    shows(d, ANSWERS, "接着写完")
    idle(d)


def terminate_a_pause_with_the_keyboard(d, env):
    """A pause answered from the keyboard: real Tab presses until 终止 has the focus and a real Enter stop the
    run there (the panel's own Enter answered first with its selected option, 继续, and the run went on)."""
    pause_at_the_next_chunk(d, "写一段会被终止的", ["要在暂停时终止的一句。", "暂停时到达的一句。", "继续才会写完的一句。"],
                            "到此为止。")
    focused = ("var a=document.activeElement;"
               "return a&&a.closest('[data-testid=pause-panel]')?(a.dataset.option||a.dataset.testid):(a&&a.tagName)+'';")
    # The user takes the keyboard to the panel (the composer they typed in keeps Tab for itself).
    click(d, "[data-testid=pause-panel] .pause-title")
    wait_for("the panel has the keyboard", lambda: d.script(focused) == "pause-panel")
    seen = tab_to(d, env, focused, "terminate")
    check("Tab reaches the pause's terminate option", seen[-1] == "terminate", seen)
    with open(d.log_name, encoding="utf-8", errors="replace") as f:
        at = len(f.read())

    def told():
        with open(d.log_name, encoding="utf-8", errors="replace") as f:
            return f.read()[at:]
    subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"], env=env, check=True, timeout=30)
    idle(d)
    try:
        wait_for("the program hears the terminate", lambda: "User chose to terminate" in told(), bound=30)
    except TimeoutError:
        pass
    check("Enter on 终止 terminates the paused run, not lets it go on",
          "User chose to terminate" in told() and "Continue execution" not in told(), told()[-1500:])


def record_turn(d):
    """Keeps, in the page, what the window heard and showed from here on: each run event (its sequence, kind
    and the field that tells it apart), each change of the message rows and each notice, with the time since
    the start. Printed when a check of the turn fails, it tells which word came when."""
    d.script("""
      var t0 = performance.now(), trace = window.__turnTrace = [];
      var at = function () { return Math.round(performance.now() - t0); };
      window.__VELKOR__.listen('velkor-event', function (p) {
        var e = (p && p.event) || {};
        trace.push([at(), 'ev', p && p.seq, e.type, e.send_id || e.messages || (e.text || '').slice(0, 12) ||
                    (e.output && e.output.result_message) || '']);
      });
      var last = '';
      new MutationObserver(function () {
        var list = document.querySelector('[data-testid=message-list]');
        var rows = list ? Array.prototype.map.call(list.children, function (e) {
          var b = e.querySelector('[data-testid=msg-body]'), a = e.querySelector('[data-testid=msg-append]');
          return (e.getAttribute('data-id') || '').slice(0, 8) + ' ' + (b ? b.textContent.slice(0, 14) : '') +
                 (a ? ' [' + a.textContent + ']' : '');
        }).slice(-4).join(' | ') : '';
        var toasts = Array.prototype.map.call(document.querySelectorAll('[data-testid=toast]'),
                                              function (e) { return e.textContent; }).join(' / ');
        var now = rows + ' || ' + toasts;
        if (now !== last) { last = now; trace.push([at(), 'dom', now]); }
      }).observe(document.body, {subtree: true, childList: true, characterData: true});
      return true;""")


MAIN_TITLE = "Velkor - 智慧协作伙伴"


def main_window_width(env, d, width):
    """Gives the main window `width` through the X server, as a user's resize does, once its page has it."""
    found = dt.searched(env, MAIN_TITLE)
    height = d.script("return window.outerHeight;")
    subprocess.run(["xdotool", "windowsize", found[0], str(width), str(height)], env=env, check=True, timeout=30)
    wait_for(f"the window {width} px wide", lambda: d.script("return window.innerWidth;") == width)


def notice_whole(d, text):
    """The last notice's box, the window's, and whether `text` shows in it whole: not cut, not scrolled off,
    wrapped where one line would not fit."""
    return d.script("""
      var l = document.querySelectorAll('[data-testid=toast]'), e = l[l.length - 1];
      if (!e) return null;
      var r = e.getBoundingClientRect(), s = getComputedStyle(e), c = document.createElement('canvas').getContext('2d');
      c.font = s.font;
      return {box: {left: r.left, top: r.top, right: r.right, bottom: r.bottom}, view: [innerWidth, innerHeight],
              text: e.textContent.indexOf(arguments[0]) >= 0, scroll: [e.scrollWidth, e.clientWidth, e.scrollHeight, e.clientHeight],
              cut: s.textOverflow === 'ellipsis' && s.whiteSpace === 'nowrap', oneLine: c.measureText(e.textContent).width};""",
                    text)


def appends_at_the_edges(d, env):
    """An instruction appended while the answer streams leaves the answer in one piece; one appended and
    then left by a forced stop shows as not run, a notice says so, and no request carries it."""
    at = requests_so_far()
    first, _ = push(text_reply(["这一句写到一", "半又接着写完。"], hold_at=1), text_reply(["按追加的指令补了一句。"]))
    record_turn(d)
    send(d, "写一句话")
    shows(d, ANSWERS, "这一句写到一")
    send(d, "再补一句")
    shows(d, "[data-testid=msg-user] [data-testid=msg-body]", "再补一句")
    first.release()
    shows(d, ANSWERS, "按追加的指令补了一句")
    bodies = texts(d, ANSWERS)
    # The last rows as the window holds them (kind, id, body, the append mark), to tell a bubble written
    # over from one never split off.
    rows = d.script("return Array.prototype.map.call(document.querySelectorAll('[data-testid=message-list] > *'),"
                    "function(e){var b=e.querySelector('[data-testid=msg-body]'),a=e.querySelector('[data-testid=msg-append]');"
                    "return [e.getAttribute('data-testid'),e.getAttribute('data-id'),b&&b.textContent,a&&a.textContent];}).slice(-5);")
    whole = any("这一句写到一半又接着写完。" in b for b in bodies)
    check("an answer an instruction was appended to stays one bubble", whole,
          (bodies[-3:], rows, None if whole else d.script("return window.__turnTrace;")))
    check("the appended instruction reached the next request", carries(request(at + 1), "再补一句"))
    idle(d)
    d.shot("chat-append-one-piece")

    at = requests_so_far()
    # The rest at the window's narrowest, where a long notice once got cut at the title bar's middle.
    narrow = 900
    main_window_width(env, d, narrow)
    held, = push(text_reply(["开始一个会被终止的回答，", "这里不会到达。"], hold_at=1))
    send(d, "写一个很长的回答")
    shows(d, ANSWERS, "开始一个会被终止的回答")
    send(d, DROPPED)
    shows(d, "[data-testid=msg-user] [data-testid=msg-body]", DROPPED)
    click(d, "[data-testid=interrupt-button]")
    click(d, "[data-testid=stop-choice] [data-option=interrupt]")
    # The stop ends the run while the model is still silent; the held reply is let go only after, so a slow
    # stop cannot let the turn end by itself and carry the instruction to a next turn.
    idle(d)
    held.release()
    mark = wait_for("the instruction marked as not run", lambda: d.script(
        "var l=document.querySelectorAll('[data-testid=msg-user]');var e=l[l.length-1];"
        "var m=e&&e.querySelector('[data-testid=msg-append]');return m&&[m.dataset.append,m.textContent,e.textContent];"))
    check("an instruction left by a forced stop shows as not run", mark[0] == "dropped" and "未执行" in mark[1]
          and "终止前追加的指令" in mark[2], mark)
    # Notices come one at a time: the one about the instruction may wait behind the append's own.
    notice = wait_for("the notice about it", lambda: (lambda t: t if "未执行" in t or "未被执行" in t else None)(
        "".join(texts(d, "[data-testid=toast]"))), bound=30)
    check("a notice says the appended instruction was not run", "终止前追加的指令" in notice, notice)
    seen = notice_whole(d, DROPPED)
    d.shot("chat-long-notice-narrow")
    box, (wide, high) = (seen or {}).get("box"), (seen or {}).get("view", (0, 0))
    check("in the narrowest window a long notice lies whole inside it, its text wrapped, none of it cut",
          seen and seen["text"] and not seen["cut"] and seen["oneLine"] > seen["scroll"][1] and
          seen["scroll"][0] <= seen["scroll"][1] and seen["scroll"][2] <= seen["scroll"][3] and
          box["left"] >= 0 and box["top"] >= 0 and box["right"] <= wide and box["bottom"] <= high and wide == narrow, seen)
    try:
        wait_for("the notice goes by itself", lambda: "终止前追加的指令" not in "".join(texts(d, "[data-testid=toast]")),
                 bound=20)
        gone = True
    except TimeoutError:
        gone = d.script("var e=document.querySelector('[data-testid=toast]');return e&&[e.textContent,e.matches(':hover')];")
    check("the notice goes by itself, not standing over the next turns", gone is True, gone)
    check("no request carries the instruction left by the stop",
          not any(carries(b, "终止前追加的指令") for b in RoadModel.bodies[at:]), requests_so_far() - at)
    strip = wait_for("the strip after the stop", lambda: d.text("[data-testid=thinking-indicator]"))
    check("after a forced stop the strip says the reply was interrupted", "已中断" in strip and "回复完成" not in strip, strip)
    both_themes(d, "chat-forced-stop")
    # The strip opens the stopped turn's trace, which says it was stopped; Escape closes it.
    click(d, "[data-testid=thinking-indicator]")
    head = wait_for("the stopped turn's trace", lambda: d.text("[data-testid=trace-panel] [data-testid=trace-state]"))
    check("a force-stopped turn's trace says it was stopped, not that it was done", head == "已中断", head)
    both_themes(d, "chat-forced-stop-trace")
    window = dt.searched(env, MAIN_TITLE)[0]
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True, timeout=30)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "Escape"], env=env, check=True, timeout=30)
    dt.gone(d, "[data-testid=trace-panel]")
    check("Escape closes the trace panel", True)
    main_window_width(env, d, 1080)


def where_things_sit(d):
    """The notices sit clear of the messages, the tool dock's edge clear of the chat, and an ended turn's
    chips stay in view above the status strip."""
    push(text_reply(["一个短回答。"]))
    send(d, "来个短回答")
    shows(d, ANSWERS, "一个短回答")
    toast = wait_for("the completion notice", lambda: rect(d, "[data-testid=toast]"), bound=15)
    covered = [i for i in range(d.script("return document.querySelectorAll('[data-testid=msg-user],[data-testid=msg-assistant]').length;"))
               if overlap(toast, d.script("var e=document.querySelectorAll('[data-testid=msg-user],[data-testid=msg-assistant]')[arguments[0]];"
                                          "var r=e.getBoundingClientRect();var l=document.querySelector('[data-testid=message-list]').getBoundingClientRect();"
                                          "return {left:r.left,top:Math.max(r.top,l.top),right:r.right,bottom:Math.min(r.bottom,l.bottom)};", i))]
    check("a notice covers no message", not covered, (toast, covered))
    header = rect(d, "[data-testid=chat-header] button")
    check("a notice covers none of the chat's buttons", not overlap(toast, header), (toast, header))
    d.shot("chat-notice")
    idle(d)
    seen, boxes = settled(lambda: in_view(d, "[data-testid=msg-assistant] [data-testid=turn-figures]"))
    strip = rect(d, "[data-testid=thinking-indicator]")
    check("the last answer's chips are whole above the status strip", seen and strip and boxes[0]["bottom"] <= strip["top"] + 1,
          (boxes, strip, d.script("var l=document.querySelector('[data-testid=message-list]');return [l.scrollTop,"
                                  "l.scrollHeight,l.clientHeight,document.querySelector('.back-to-bottom')!==null,"
                                  "typeof ResizeObserver,l.lastElementChild&&l.lastElementChild.className];")))
    dock = rect(d, "[data-testid=tool-dock]")
    chat = rect(d, "main.chat")
    check("the tool dock's edge lies right of the chat, over none of it", dock and chat and chat["right"] <= dock["left"] + 0.5,
          (dock, chat))
    both_themes(d, "chat-turn-ended")


# WebKit's caret, as GTK's: shown half of each 1.2 s blink time (GTK's default, which the road keeps).
BLINK = 1.2
ENDLESS = ("return document.getAnimations().filter(function(a){return a.playState==='running'&&a.effect&&"
           "a.effect.getTiming().iterations===Infinity;}).map(function(a){var e=a.effect.target;"
           "return (a.animationName||a.constructor.name)+' on '+(e&&(e.getAttribute('class')||e.tagName));});")
# Calls that schedule a timer or a frame over `arguments[0]` ms, by kind, delay and callback; with a setTimeout
# or a frame that schedules itself again, each call is one firing.
SCHEDULED = ("var done=arguments[arguments.length-1],counts={},kept={};"
             "['setTimeout','setInterval','requestAnimationFrame'].forEach(function(n){kept[n]=window[n];"
             "window[n]=function(f,t){var k=n+' '+(n==='requestAnimationFrame'?'':(t||0)+' ')+String(f).slice(0,80);"
             "counts[k]=(counts[k]||0)+1;return kept[n].apply(window,arguments);};});"
             "kept.setTimeout.call(window,function(){Object.keys(kept).forEach(function(n){window[n]=kept[n];});"
             "done(counts);},arguments[0]);")


def at_rest_after_turns(d):
    """After its turns the window rests as a bare one: no endless animation runs, no timer or frame fires
    more than once a second, and the composer, which keeps the focus, stops blinking its caret and shows it,
    as GTK's own fields do a while after the last key."""
    idle(d)
    running = d.script(ENDLESS)
    check("no endless animation runs once the turns have ended", not running, running)
    seconds = 3
    busy = {k: n for k, n in d.async_script(SCHEDULED, seconds * 1000).items() if n > seconds}
    check("no timer or frame fires more than once a second once the turns have ended", not busy, busy)

    box = d.find("[data-testid=composer-input]")

    def picture():
        """The composer's input as the window shows it now."""
        return hashlib.sha256(base64.b64decode(d.s("GET", f"/element/{box}/screenshot"))).hexdigest()

    with d.frames_coming():
        # A key that moves the caret: it blinks from there, whether or not it was at rest before.
        d.s("POST", f"/element/{box}/click", {})
        d.s("POST", f"/element/{box}/value", {"text": "x"})
        check("the composer has the focus and the key",
              d.script("var e=document.querySelector('[data-testid=composer-input]');"
                       "return document.activeElement===e&&e.value==='x';"))
        seen = []  # (when, picture) since the key

        def still():
            seen.append((time.monotonic(), picture()))
            now, last = seen[-1]
            # Blinking was seen (the pictures follow the caret), and the picture has not changed for more
            # than a blink time since.
            changed = [when for when, p in seen if p != last]
            return bool(changed) and now - changed[-1] > 1.5 * BLINK

        try:
            wait_for("the composer's caret comes to rest", still, bound=45)
            rested = seen[-1][1]
        except TimeoutError:
            rested = None
        # The input as it shows without a caret, under the same pointer.
        d.script("document.activeElement.blur();return true;")
        without_caret = picture()
        dt.clear_field(d, "[data-testid=composer-input]")
    check("the focused composer's caret blinks after a key and stops a while after it", rested is not None,
          f"{len({p for _, p in seen})} pictures in {len(seen)} over {seen[-1][0] - seen[0][0]:.1f} s" if seen
          else "no picture")
    check("the caret at rest is shown", rested is not None and rested != without_caret, (rested, without_caret))


def grep_card(d, home):
    """A Grep that finds more than it returns: its card says so once, in the user's language, and offers no
    expansion it cannot give."""
    tree = os.path.join(home, "work", "grep-tree")
    for i in range(60):
        os.makedirs(os.path.join(tree, f"d{i % 3}"), exist_ok=True)
        with open(os.path.join(tree, f"d{i % 3}", f"f{i}.txt"), "w") as f:
            f.write(f"marker one {i}\nhay\nmarker two {i}\n")
    push(tool_reply("g1", "Grep", {"pattern": "marker", "path": tree}), text_reply(["找到了很多处。"]))
    send(d, "找一找 marker")
    shows(d, ANSWERS, "找到了很多处")
    idle(d)
    click(d, "[data-testid=tool-call][data-tool=Grep] [data-testid=tool-summary]")
    card = wait_for("the Grep card opened", lambda: (lambda t: t if t and "marker" in t else None)(
        (texts(d, "[data-testid=tool-call][data-tool=Grep]") or [None])[-1]))
    english = [w for w in ("truncated", "click to expand", "more lines", "running") if w in card]
    notes = d.script("var l=document.querySelectorAll('[data-testid=tool-call][data-tool=Grep]');"
                     "return l[l.length-1].querySelectorAll('.tool-note').length;")
    check("a Grep card that shows the output it streamed adds no English cut note to the tool's own", not english and
          notes == 0, (english, notes, card[-300:]))
    both_themes(d, "chat-grep-card")


def numbered_inputs(d):
    """The tools page's list of chosen inputs shows each one's number whole, two-digit ones too."""
    d.script("window.dispatchEvent(new KeyboardEvent('keydown',{key:'k',ctrlKey:true,bubbles:true}));return true;")
    click(d, "[data-palette=tools]")
    wait_for("the tools page", lambda: d.script("return document.querySelector('[data-page=tools]')!==null;"))
    click(d, "[data-tool-id=image-compress]")
    with tempfile.TemporaryDirectory(prefix="velkor-chat-pictures-") as folder:
        with open(dt.tiny_png(os.path.join(folder, "p.png")), "rb") as f:
            data = base64.b64encode(f.read()).decode()
    # Twelve inputs by a made-up drop of the page's own files: of a real drag of several files from another
    # program WebKitGTK hands the page the first address alone (composer_test.py drags one for real).
    d.script("var dt=new DataTransfer();for(var i=1;i<=12;i++){var b=Uint8Array.from(atob(arguments[0]),"
             "function(c){return c.charCodeAt(0);});dt.items.add(new File([b],'图'+i+'.png',{type:'image/png'}));}"
             "var t=document.querySelector('[data-testid=tool-drop]');"
             "t.dispatchEvent(new DragEvent('dragover',{bubbles:true,cancelable:true,dataTransfer:dt}));"
             "t.dispatchEvent(new DragEvent('drop',{bubbles:true,cancelable:true,dataTransfer:dt}));return true;", data)
    wait_for("the twelve inputs listed", lambda: d.script(
        "return document.querySelectorAll('[data-testid=tool-inputs] li').length===12;"))
    # A marker outside its row takes the list's indent; one inside its row cannot be cut off.
    room = d.script("var l=document.querySelector('[data-testid=tool-inputs]');var s=getComputedStyle(l);"
                    "var li=l.querySelectorAll('li')[11];var c=document.createElement('canvas').getContext('2d');"
                    "c.font=getComputedStyle(li).font;return [s.listStylePosition,parseFloat(s.paddingLeft),"
                    "c.measureText('12. ').width,l.getBoundingClientRect().left];")
    check("each chosen input's number shows whole, the twelfth too",
          room[0] == "inside" or room[1] >= room[2], room)
    both_themes(d, "chat-tools-inputs")
    click(d, ".modal-close")
    dt.gone(d, "[data-overlay]")


def choosers(env, title):
    return dt.searched(env, title)


def one_folder_chooser(d, env):
    """Two presses of the skills page's folder button open one chooser. (Last: the chooser stays open and
    modal; the program's end closes it.)"""
    d.script("window.dispatchEvent(new KeyboardEvent('keydown',{key:'k',ctrlKey:true,bubbles:true}));return true;")
    click(d, "[data-palette=skills]")
    wait_for("the skills page", lambda: d.script("return document.querySelector('[data-page=skills]')!==null;"))
    button = d.find("[data-page=skills] .cap-button.primary")
    d.s("POST", f"/element/{button}/click", {})
    first = wait_for("the folder chooser opens", lambda: choosers(env, "选择技能包目录"))
    d.s("POST", f"/element/{button}/click", {})
    # Commands are answered in the order they came: once a later one is answered, a second press's own
    # request for a chooser has been handled.
    d.invoke("get_append_queue")
    both_themes(d, "chat-skills-chooser")
    check("a second press of the folder button opens no second chooser", len(choosers(env, "选择技能包目录")) == 1,
          (first, choosers(env, "选择技能包目录")))


def bubble_after(d, question):
    """The text of the answer shown right after the last user message `question`, or None."""
    return d.script("var l=document.querySelectorAll('[data-testid=msg-user],[data-testid=msg-assistant]');"
                    "for(var i=l.length-1;i>=0;i--){var b=l[i].querySelector('[data-testid=msg-body]');"
                    "if(l[i].dataset.testid==='msg-user'&&b&&b.textContent===arguments[0]){var n=l[i+1];"
                    "return n&&n.dataset.testid==='msg-assistant'?n.querySelector('[data-testid=msg-body]').textContent:null;}}"
                    "return null;", question)


def retry_offered(d, question):
    """Whether the last user message `question` offers 重试."""
    return d.script("var l=document.querySelectorAll('[data-testid=msg-user]');for(var i=l.length-1;i>=0;i--){"
                    "var b=l[i].querySelector('[data-testid=msg-body]');if(b&&b.textContent===arguments[0])"
                    "return l[i].querySelector('.msg-action.retry')!==null;}return false;", question)


def transcript(d):
    return {"user": texts(d, "[data-testid=msg-user] [data-testid=msg-body]"),
            "dropped": d.script("return Array.prototype.filter.call(document.querySelectorAll('[data-testid=msg-user]'),"
                                "function(e){return e.querySelector('[data-append=dropped]')!==null;}).map(function(e){"
                                "return e.querySelector('[data-testid=msg-body]').textContent;});"),
            "marks": texts(d, "[data-testid=msg-append][data-append=dropped]"),
            "failure": bubble_after(d, FAILED),
            "retry": retry_offered(d, FAILED),
            "assistant": texts(d, "[data-testid=msg-assistant]"),
            "tools": len(texts(d, "[data-testid=tool-call]"))}


def same_transcript(when, before, after):
    check(f"{when} every user message is there, in order, the failed turn's and the one a stop left too",
          after["user"] == before["user"] and FAILED in after["user"], (before["user"][-4:], after["user"][-4:]))
    check(f"{when} the failed turn's error bubble follows its question with the same text",
          after["failure"] == before["failure"], (before["failure"], after["failure"]))
    check(f"{when} the failed question still offers 重试", before["retry"] and after["retry"],
          (before["retry"], after["retry"]))
    check(f"{when} the instruction a forced stop left still shows 追加 · 未执行",
          after["dropped"] == before["dropped"] == [DROPPED] and after["marks"] == before["marks"] and
          all("未执行" in m for m in after["marks"]), (before["dropped"], after["dropped"], after["marks"]))


def failed_turn_and_switch(d):
    """A turn the provider refuses shows why and where to mend it; a switch to a new chat and back in the
    rail gives the conversation back as it stood: the failed turn's error bubble after its question, the
    instruction a forced stop left marked as not run."""
    push(error_reply(401, "invalid api key"))
    send(d, FAILED)
    said = wait_for("the failed turn's reason", lambda: (lambda t: t if "控制面板 → 模型" in t else None)(
        page_text(d, "[data-testid=message-list]")), bound=90)
    check("a refused key points to the page the window calls 控制面板 → 模型", "设置 → 模型服务商" not in said, said[-300:])
    idle(d)
    d.shot("chat-failed-turn")
    before = transcript(d)
    check("the failed turn's reason stands in the bubble after its question", "控制面板 → 模型" in (before["failure"] or ""),
          before["failure"])
    first = wait_for("the conversation is on the shelf", lambda: active_id(d))
    d.script("window.dispatchEvent(new KeyboardEvent('keydown',{key:'n',ctrlKey:true}));return true;")
    wait_for("the new chat", lambda: d.text("[data-testid=welcome]"))
    open_rail(d)
    click(d, f"[data-testid=rail-row][data-session-id='{first}'] .rail-row-main")
    try:
        wait_for("the conversation is back", lambda: FAILED in page_text(d, "[data-testid=message-list]"))
        dt.gone(d, "[data-testid=session-rail]")
        wait_for("its last bubble", lambda: bubble_after(d, FAILED))
    finally:
        d.shot("chat-switched-back")
    same_transcript("after a switch and back", before, transcript(d))
    both_themes(d, "chat-failed-turn-restored")
    d.script("document.querySelector('[data-append=dropped]').closest('[data-testid=msg-user]')"
             ".scrollIntoView({block:'center'});return true;")
    d.shot("chat-unrun-append-restored")
    return before


def restart_gives_back_the_transcript(env, procs, d, before):
    dt.end_session(d)
    d = dt.open_session(env, procs, "chat-road-velkor-restart.log")
    dt.wait_ready(d)
    click(d, "[data-testid=resume-button]")
    wait_for("the resumed conversation", lambda: FAILED in page_text(d, "[data-testid=message-list]"))
    wait_for("its last bubble", lambda: bubble_after(d, FAILED))
    after = transcript(d)
    same_transcript("after a restart and 继续对话", before, after)
    check("after 继续对话 every tool card is there", after["tools"] == before["tools"], (before["tools"], after["tools"]))
    joined = "\n".join(after["assistant"])
    missing = [t for t in ("这一句写到一半又接着写完。", "暂停前的第一句。", "暂停时到达的第二句。", "接着写完。", "开始一个会被终止的回答",
                           "一条跑了") if t not in joined]
    check("after 继续对话 the answers are there whole, the text streamed before a pause or an append too",
          not missing, missing)
    both_themes(d, "chat-resumed")

    # What the window shows of the failed turn and of the instruction never run is never sent.
    at = requests_so_far()
    push(text_reply(["接着聊。"]))
    send(d, "继续之后的一问")
    shows(d, ANSWERS, "接着聊")
    sent = messages_text(request(at))
    check("after 继续对话 the next request carries neither the failed question (the user asked something else), "
          "nor its error, nor the instruction a stop left",
          not any(FAILED in t or "invalid api key" in t or "控制面板" in t or DROPPED in t for t in sent), sent[-6:])
    idle(d)

    # 重试 on the failed question asks it again, now at the end of the conversation.
    at = requests_so_far()
    push(text_reply(["这次成功了。"]))
    click(d, "[data-testid=msg-user].msg-failed .msg-action.retry")
    shows(d, ANSWERS, "这次成功了")
    sent = messages_text(request(at))
    check("重试 hands the model the failed question once, as the last message", bool(sent) and sent[-1] == FAILED and
          sum(t.count(FAILED) for t in sent) == 1, sent[-4:])
    idle(d)
    d.shot("chat-retried-after-restart")
    return d


def main():
    if not shutil.which("Xvfb") or not shutil.which("WebKitWebDriver"):
        print("desktop tests need Xvfb and WebKitWebDriver (scripts/install-deps.sh installs them)")
        return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-chat-road-")
    procs = []
    server = None
    d = None
    try:
        d, server, env = open_road(home, procs, "chat-road-velkor.log")
        roads = [("refusal and outside text", lambda: refusal_and_outside_text(d, env)),
                 ("pause while a command runs", lambda: pause_while_a_command_runs(d, home)),
                 ("pause mid-answer", lambda: pause_mid_answer(d)),
                 ("terminate a pause with the keyboard", lambda: terminate_a_pause_with_the_keyboard(d, env)),
                 ("appends at the edges", lambda: appends_at_the_edges(d, env)),
                 ("where things sit", lambda: where_things_sit(d)),
                 ("at rest after the turns", lambda: at_rest_after_turns(d)),
                 ("grep card", lambda: grep_card(d, home)),
                 ("numbered inputs", lambda: numbered_inputs(d))]
        run_roads(d, roads, "chat")
        before = failed_turn_and_switch(d)
        d = restart_gives_back_the_transcript(env, procs, d, before)
        one_folder_chooser(d, env)
    finally:
        end_road(d, server, procs, home)

    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
