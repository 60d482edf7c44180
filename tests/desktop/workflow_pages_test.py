#!/usr/bin/env python3
"""The session rail and the workflow pages in the real program under Xvfb, driven through WebKitGTK's
WebDriver, with a loopback model server and the program's own database and workflow files.

usage: workflow_pages_test.py <velkor executable> <output folder>

Conversations switched and back, pinned, renamed and archived through the rail and read back from the shelf;
a workflow with inputs run with a stored preset and followed step by step in the steps panel; a weekly
schedule saved, its next times shown, and still there after a restart; a chat step's settings edited from
the chat-agent page and read back from workflow.json. Every page is photographed in the light and the dark
theme. Every wait is bounded and waits for a state.
"""
import datetime
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

import desktop_test as dt
from desktop_test import check, click, wait_for


class ChatModel(http.server.BaseHTTPRequestHandler):
    """Every chat request answered with one streamed text naming the last user message; the bodies are kept."""
    bodies = []

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        ChatModel.bodies.append(body)
        last = ""
        for m in body.get("messages", []):
            if m.get("role") == "user" and isinstance(m.get("content"), str):
                last = m["content"]
        chunks = [{"choices": [{"index": 0, "delta": {"role": "assistant", "content": f"收到：{last}"}}]},
                  {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
                   "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}}]
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        for chunk in chunks:
            self.wfile.write(f"data: {json.dumps(chunk, ensure_ascii=False)}\n\n".encode())
        self.wfile.write(b"data: [DONE]\n\n")
        self.wfile.flush()

    def do_GET(self):
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


RUN_FLOW = {
    "id": "wf-inputs", "name": "带输入的流程", "status": "Draft", "doc": "按城市生成日报", "tags": ["report"],
    "inputs": [{"name": "city", "type": "string", "required": True},
               {"name": "days", "type": "number", "required": False, "default": 3},
               {"name": "token", "type": "string", "sensitive": True}],
    "steps": [{"id": "prepare", "name": "准备", "do": {"sleep": 0.2}},
              {"id": "group", "name": "分组", "do": {"seq": [{"id": "inner", "name": "内部等待", "do": {"sleep": 0.2}}]}},
              {"id": "finish", "name": "收尾", "do": {"sleep": 0.2}}],
}

PLAIN_FLOW = {
    "id": "wf-plain", "name": "无输入的流程", "status": "Draft",
    "steps": [{"id": "wait", "name": "稍等片刻", "do": {"sleep": 0.2}},
              {"id": "report", "name": "写入报告", "do": {"tool": "Write", "with": {"path": "report.txt", "content": "x"}}}],
}

CHAT_FLOW = {
    "id": "wf-chat", "name": "对话流程", "status": "Draft",
    "steps": [{"id": "talk-step-0001", "name": "对话一步", "do": {"chat": "总结一下", "with": {"model": "mock-model", "tools": ["Read"]}}}],
}


def set_field(d, css, value):
    """Sets a form field the way typing does, so the page's handlers see the change."""
    return d.script(
        "var e=document.querySelector(arguments[0]);if(!e)return false;"
        "var proto=e.tagName==='SELECT'?HTMLSelectElement.prototype:e.tagName==='TEXTAREA'?"
        "HTMLTextAreaElement.prototype:HTMLInputElement.prototype;"
        "Object.getOwnPropertyDescriptor(proto,'value').set.call(e,arguments[1]);"
        "e.dispatchEvent(new Event('input',{bubbles:true}));e.dispatchEvent(new Event('change',{bubbles:true}));"
        "return true;", css, value)


def texts(d, css):
    return d.script("return Array.prototype.map.call(document.querySelectorAll(arguments[0]),"
                    "function(e){return e.textContent;});", css)


def shelf(d):
    answer = d.invoke("list_shelf_sessions")
    return answer if isinstance(answer, dict) else {}


def active_id(d):
    return next((i["id"] for i in shelf(d).get("items", []) if i.get("is_active")), None)


# How many lines the text of each element matching the selector is laid out on: its text boxes grouped into
# lines by where their middles fall (a line's Latin and Chinese runs have boxes of different heights).
LINES = ("return Array.prototype.map.call(document.querySelectorAll(arguments[0]),function(e){"
         "var r=document.createRange();r.selectNodeContents(e);var boxes=Array.prototype.filter.call(r.getClientRects(),"
         "function(b){return b.width>0&&b.height>0;}).sort(function(a,b){return a.top-b.top;});var n=0,bottom=-1e9;"
         "boxes.forEach(function(b){var mid=(b.top+b.bottom)/2;if(mid>bottom){n++;bottom=b.bottom;}"
         "else bottom=Math.max(bottom,b.bottom);});return n;});")


def box(d, css):
    return d.script("var e=document.querySelector(arguments[0]);if(!e)return null;var r=e.getBoundingClientRect();"
                    "return {left:r.left,top:r.top,right:r.right,bottom:r.bottom};", css)


def mode_menu(d):
    """The mode chip's menu, opened with a click: its entries named in the window's language, each name and
    description on one line inside the menu."""
    click(d, "[data-testid=mode-chip]")
    wait_for("the mode menu", lambda: d.find("[data-testid=mode-menu] [data-option=manage]"))
    names = texts(d, "[data-testid=mode-menu] button > strong")
    check("the menu names the modes in Chinese", names[:2] == ["主控", "工作流"] and
          names[-1] in ("自定义", "管理 Agent…") and not any(n in ("Leader", "Workflow", "Custom") for n in names), names)
    lines = d.script(LINES, "[data-testid=mode-menu] button > strong, [data-testid=mode-menu] button > small")
    check("each entry's name and description are on one line", lines and all(n == 1 for n in lines), lines)
    menu = box(d, "[data-testid=mode-menu]")
    inner = d.script("return Array.prototype.map.call(document.querySelectorAll('[data-testid=mode-menu] button'),"
                     "function(e){var r=e.getBoundingClientRect();return {left:r.left,right:r.right};});")
    check("the entries lie inside the menu", menu and all(e["left"] >= menu["left"] - 1 and e["right"] <= menu["right"] + 1
                                                         for e in inner), (menu, inner))
    both_themes(d, "mode-menu")
    click(d, "[data-testid=mode-chip]")
    dt.gone(d, "[data-testid=mode-menu]")


def search_icon_in_its_box(d):
    """The workflow list's search icon sits inside its field, left of the typed text, not above the field."""
    field, icon = box(d, "[data-testid=workflow-search]"), box(d, ".page-head .search svg")
    text_left = d.script("var f=document.querySelector('[data-testid=workflow-search]');"
                         "return f.getBoundingClientRect().left+parseFloat(getComputedStyle(f).paddingLeft);")
    check("the search icon is inside the search field, before where the text starts", field and icon and
          icon["left"] >= field["left"] and icon["right"] <= text_left and
          icon["top"] >= field["top"] and icon["bottom"] <= field["bottom"], (field, icon, text_left))
    # And drawn there, over the field's background: the window's pixels in the icon's box vary as a stroke
    # does, while a box of the same size at the field's empty right end is plain. A notice an earlier step
    # raised lies over the page's head (and its shadow over the field) while it stands: measured once it went.
    dt.gone(d, "[data-testid=toast]")
    d.shot("workflow-search")
    picture = os.path.join(dt.OUT, "desktop-workflow-search.png")
    ratio = d.script("return window.devicePixelRatio;") or 1

    def spread(left, top):
        size = int(round(14 * ratio))
        crop = f"{size}x{size}+{int(round(left * ratio))}+{int(round(top * ratio))}"
        out = subprocess.run(["convert", picture, "-crop", crop, "+repage", "-colorspace", "Gray", "-format",
                              "%[fx:standard_deviation]", "info:"], capture_output=True, text=True, timeout=60, check=True)
        return float(out.stdout.strip())
    inked, plain = spread(icon["left"], icon["top"]), spread(field["right"] - 20, icon["top"])
    check("the window shows the icon's strokes inside the field", inked > 0.05 and plain < 0.01, (inked, plain))


def both_themes(d, name):
    for theme in ("light", "dark"):
        d.script(f"window.localStorage.setItem('velkor_theme','{theme}');"
                 f"document.documentElement.setAttribute('data-theme','{theme}');return true;")
        d.shot(f"{name}-{theme}")
    d.script("document.documentElement.setAttribute('data-theme','light');return true;")


def send(d, text):
    box = dt.type_into_composer(d, text)
    d.s("POST", f"/element/{box}/value", {"text": "\ue007"})
    wait_for(f"the answer to {text!r}", lambda: any(f"收到：{text}" in t for t in texts(d, "[data-testid=msg-assistant]")), bound=90)
    wait_for("the run has ended", lambda: d.invoke("get_execution_state").get("stage") == "idle", bound=90)


def open_rail(d):
    if not d.script("return document.querySelector('[data-testid=session-rail]')!==null;"):
        # The rail stays locked until the page itself sees the run end.
        wait_for("the rail is unlocked", lambda: d.find(".rail-chip:not(.locked)"))
        click(d, "[data-testid=rail-chip]")
    try:
        wait_for("the rail lists the conversations",
                 lambda: d.script("return document.querySelectorAll('[data-testid=rail-row]').length;"))
    except TimeoutError:
        d.shot("rail-failed")
        raise


def session_rail(d):
    send(d, "第一个会话")
    first = wait_for("the first conversation is on the shelf", lambda: active_id(d))
    d.script("window.dispatchEvent(new KeyboardEvent('keydown',{key:'n',ctrlKey:true}));return true;")
    wait_for("the chat is empty again", lambda: not texts(d, "[data-testid=msg-assistant]"))
    send(d, "第二个会话")
    second = wait_for("a new conversation is active", lambda: (lambda a: a if a not in (None, first) else None)(active_id(d)))
    wait_for("both conversations are on the shelf",
             lambda: {first, second} <= {i["id"] for i in shelf(d).get("items", [])})

    open_rail(d)
    wait_for("the rail shows both", lambda: len(texts(d, "[data-testid=rail-row]")) >= 2)
    both_themes(d, "rail")
    click(d, f"[data-testid=rail-row][data-session-id='{first}'] .rail-row-main")
    wait_for("the first conversation is active again", lambda: active_id(d) == first)
    dt.gone(d, "[data-testid=session-rail]")
    wait_for("the chat shows the first conversation",
             lambda: any("收到：第一个会话" in t for t in texts(d, "[data-testid=msg-assistant]")) and
             not any("第二个会话" in t for t in texts(d, "[data-testid=msg-assistant]")))
    check("switching in the rail shows the other conversation", True)
    open_rail(d)
    click(d, f"[data-testid=rail-row][data-session-id='{second}'] .rail-row-main")
    wait_for("switched back", lambda: active_id(d) == second)
    dt.gone(d, "[data-testid=session-rail]")
    wait_for("the chat shows the second conversation again",
             lambda: any("收到：第二个会话" in t for t in texts(d, "[data-testid=msg-assistant]")))
    check("switching back shows the second conversation", True)

    open_rail(d)
    d.script("var b=document.querySelector(arguments[0]);b.click();return true;",
             f"[data-testid=rail-row][data-session-id='{first}'] [data-testid=rail-pin]")
    wait_for("the pin is stored", lambda: first in shelf(d).get("pinned_sessions", []))
    check("a pin from the rail reaches the shelf", True)
    wait_for("the row shows it is pinned", lambda: "置顶" in (d.text(f"[data-testid=rail-row][data-session-id='{first}']") or ""))

    d.script("document.querySelector(arguments[0]).click();return true;",
             f"[data-testid=rail-row][data-session-id='{second}'] [data-testid=rail-rename]")
    wait_for("the rename field", lambda: d.find("[data-testid=rail-rename-input]"))
    set_field(d, "[data-testid=rail-rename-input]", "改过名的会话")
    field = d.find("[data-testid=rail-rename-input]")
    d.s("POST", f"/element/{field}/value", {"text": "\ue007"})
    wait_for("the new title is on the shelf",
             lambda: any(i["id"] == second and i.get("title") == "改过名的会话" for i in shelf(d).get("items", [])))
    check("a rename in the rail reaches the shelf", True)
    wait_for("the rail shows the new title", lambda: "改过名的会话" in texts(d, "[data-testid=rail-title]"))

    d.script("document.querySelector(arguments[0]).click();return true;",
             f"[data-testid=rail-row][data-session-id='{first}'] [data-testid=rail-archive]")
    wait_for("the archive confirmation", lambda: d.text("[data-testid=rail-confirm]"))
    check("archiving asks first", "归档该会话？" in d.text("[data-testid=rail-confirm]"))
    click(d, "[data-testid=rail-confirm-ok]")
    wait_for("the conversation leaves the shelf", lambda: first not in {i["id"] for i in shelf(d).get("items", [])})
    wait_for("and the rail", lambda: d.script(f"return document.querySelector(\"[data-session-id='{first}']\")===null;"))
    check("an archive in the rail reaches the shelf", True)
    d.script("window.dispatchEvent(new KeyboardEvent('keydown',{key:'Escape'}));return true;")


def open_workflows(d):
    d.script("window.dispatchEvent(new KeyboardEvent('keydown',{key:'k',ctrlKey:true}));return true;")
    if d.invoke("get_current_mode") != "workflow":
        wait_for("the palette", lambda: d.find(".palette input"))
        set_field(d, ".palette input", "工作流列表")
        # Chosen once the filter has narrowed the list to it: on a loaded machine an Enter sent before the
        # page took the typed filter ran the first entry of the whole list instead.
        wait_for("the palette narrowed, the workflows first", lambda: d.script(
            "var l=document.querySelectorAll('[data-palette]');"
            "return l.length>0&&l[0].getAttribute('data-palette')==='workflows';"))
        d.script("document.querySelector('.palette input').dispatchEvent(new KeyboardEvent('keydown',{key:'Enter',bubbles:true}));return true;")
    try:
        wait_for("the workflows page", lambda: d.script("return document.querySelectorAll('[data-testid=workflow-row]').length;"))
    except TimeoutError:
        d.shot("workflows-failed")
        print("page:", d.script("return document.body.innerText.slice(0,600);"), d.invoke("wf_list"))
        raise


def run_with_preset(d):
    preset = [{"name": "奥斯陆", "fields": {"city": {"type": "string", "value": "Oslo"}, "days": {"type": "number", "value": "5"}}}]
    d.script("window.localStorage.setItem(arguments[0], arguments[1]);return true;",
             "velkor:workflow-input-presets:v1:wf-inputs", json.dumps(preset, ensure_ascii=False))
    open_workflows(d)
    search_icon_in_its_box(d)
    both_themes(d, "workflows")
    click(d, "[data-testid=workflow-row][data-workflow-id=wf-inputs] [data-testid=workflow-run]")
    wait_for("the run dialog", lambda: d.text("[data-testid=run-dialog]"))
    check("a blank required input keeps the run from starting",
          d.script("return document.querySelector('[data-testid=run-start]').disabled;") is True)
    set_field(d, "[data-testid=preset-select]", "奥斯陆")
    wait_for("the preset fills the fields", lambda: d.script(
        "return document.querySelector('[data-input=city] input').value==='Oslo'&&"
        "document.querySelector('[data-input=days] input').value==='5';"))
    check("the preset fills the non-sensitive inputs", True)
    both_themes(d, "run-dialog")
    click(d, "[data-testid=run-start]")
    wait_for("the steps panel", lambda: d.find("[data-testid=steps-panel]"), bound=60)
    # A step enters the panel when it starts: between the group's end and the last step's start the three
    # steps shown are all completed, so the wait is for all four.
    wait_for("every step completes", lambda: (lambda s: len(s) >= 4 and all(x == "completed" for x in s))(
        d.script("return Array.prototype.map.call(document.querySelectorAll('[data-testid=panel-step]'),"
                 "function(e){return e.getAttribute('data-status');});")), bound=60)
    names = [n for n in texts(d, "[data-testid=panel-step] .step-name") if n in ("准备", "分组", "内部等待", "收尾")]
    check("the panel follows the run step by step", names == ["准备", "分组", "内部等待", "收尾"], names)
    pads = d.script("return ['group','inner'].map(function(id){return parseInt(document.querySelector(\"[data-step-id='\"+id+\"']\").style.paddingLeft);});")
    check("a nested step is indented 20 px deeper than its group", pads[1] - pads[0] == 20, pads)
    both_themes(d, "steps-panel")
    d.script("window.dispatchEvent(new KeyboardEvent('keydown',{key:'W',ctrlKey:true,shiftKey:true}));return true;")
    wait_for("Ctrl+Shift+W hides the panel to its pill", lambda: d.find("[data-testid=steps-pill]"))
    check("the pill names the steps", "工作流 · " in (d.text("[data-testid=steps-pill]") or ""))
    click(d, "[data-testid=steps-pill]")
    wait_for("the pill restores the panel", lambda: d.find("[data-testid=steps-panel]"))


def panel_statuses(d):
    return d.script("var o={};document.querySelectorAll('[data-testid=panel-step]').forEach(function(e){"
                    "o[e.getAttribute('data-step-id')]=e.getAttribute('data-status');});return o;")


def start_from_list(d, workflow_id):
    open_workflows(d)
    click(d, f"[data-testid=workflow-row][data-workflow-id={workflow_id}] [data-testid=workflow-run]")
    wait_for("the run dialog", lambda: d.text("[data-testid=run-dialog]"))
    click(d, "[data-testid=run-start]")


def permission_notes(d):
    return [t for t in texts(d, "[data-testid=toast]") if "权限当前已关闭" in t]


def start_without_inputs(d):
    """工作流 → 运行 → 启动 of a workflow without inputs runs it as the canvas's 运行 does: the engine runs its
    steps, no model is asked to, the conversation and its mode stay as they were. With file writing off, a
    workflow of tool steps gets no permission note (tool steps run as written); one with a chat step is told
    that its chat step's tool calls needing it are refused, and the note names that step."""
    d.invoke("set_tool_permissions", {"fileAccess": False, "webSearch": True, "systemAutomation": True})
    mode = d.invoke("get_current_mode")
    asked = len(ChatModel.bodies)
    users = len(texts(d, "[data-testid=msg-user]"))
    start_from_list(d, "wf-plain")
    try:
        wait_for("the steps panel", lambda: d.find("[data-testid=steps-panel]"), bound=60)
        statuses = wait_for("the run ends", lambda: (lambda s: s if s.get("wait") == "completed" and s.get("report") in (
            "completed", "failed") else None)(panel_statuses(d)), bound=60)
        check("启动 runs the workflow's steps", statuses.get("report") == "completed", statuses)
    finally:
        d.shot("workflow-started-from-list")
    check("starting it asked no model", len(ChatModel.bodies) == asked, ChatModel.bodies[asked:])
    check("the conversation's mode is left as it was", d.invoke("get_current_mode") == mode, (mode, d.invoke("get_current_mode")))
    check("no instruction was typed into the chat", len(texts(d, "[data-testid=msg-user]")) == users and
          not any("启动工作流" in t for t in texts(d, "[data-testid=msg-user]")), texts(d, "[data-testid=msg-user]")[-2:])
    check("a workflow of tool steps gets no permission note", not permission_notes(d), permission_notes(d))

    start_from_list(d, "wf-chat")
    note = wait_for("the permission note", lambda: next(iter(permission_notes(d)), None))
    check("the note names the switch that is off and the chat step it touches, and no other step",
          "「文件写入删除」" in note and "「对话一步」" in note and "会失败" not in note, note)
    both_themes(d, "workflow-started-notice")
    wait_for("the chat step's run ends", lambda: (lambda s: s if s.get("talk-step-0001") in ("completed", "failed") else None)(
        panel_statuses(d)), bound=60)
    d.invoke("set_tool_permissions", {"fileAccess": True, "webSearch": True, "systemAutomation": True})


def schedule(d):
    open_workflows(d)
    click(d, "[data-testid=workflow-row][data-workflow-id=wf-chat] [data-testid=workflow-schedule]")
    wait_for("the chat workflow's schedule form", lambda: d.find("[data-testid=schedule-mode]"))
    wait_for("its ineligible reason", lambda: d.find("[data-testid=schedule-dialog] .banner.warning"))
    check("a workflow that cannot run unattended cannot be scheduled",
          d.script("return document.querySelector('[data-testid=schedule-save]').disabled;") is True)
    d.script("document.querySelector('[data-testid=schedule-dialog] .modal-close').click();return true;")
    dt.gone(d, "[data-testid=schedule-dialog]")
    click(d, "[data-testid=workflow-row][data-workflow-id=wf-inputs] [data-testid=workflow-schedule]")
    wait_for("the schedule form", lambda: d.find("[data-testid=schedule-input][data-input=city] input"))
    set_field(d, "[data-testid=schedule-input][data-input=city] input[type=text]", "Bergen")
    set_field(d, "[data-testid=schedule-mode]", "weekly")
    wait_for("the weekday choice", lambda: d.find("[data-testid=schedule-weekday]"))
    set_field(d, "[data-testid=schedule-weekday]", "1")
    set_field(d, "[data-testid=schedule-time]", "08:30")
    set_field(d, "[data-testid=schedule-timezone]", "UTC")
    wait_for("the next run times", lambda: len(texts(d, "[data-testid=schedule-next-time]")) > 0, bound=30)
    both_themes(d, "schedule-dialog")
    click(d, "[data-testid=schedule-save]")
    wait_for("the dialog closes", lambda: d.script("return document.querySelector('[data-testid=schedule-dialog]')===null;"))
    stored = d.invoke("wf_schedule_get", {"id": "wf-inputs"})
    config = stored.get("config") if isinstance(stored, dict) else None
    check("the weekly schedule is stored with Monday as 1", isinstance(config, dict) and config.get("cron") == "30 8 * * 1" and
          config.get("timezone") == "UTC", stored)
    preview = d.invoke("wf_schedule_preview", {"config": config})
    def monday_0830(text):
        # "2026-12-21T08:30:00.000000000+00:00": Python reads at most microseconds.
        stamp = re.sub(r"(\.\d{6})\d+", r"\1", text)
        t = datetime.datetime.fromisoformat(stamp).astimezone(datetime.timezone.utc)
        return t.weekday() == 0 and (t.hour, t.minute) == (8, 30)

    check("its next runs fall on Mondays at 08:30 UTC", isinstance(preview, list) and preview and
          all(isinstance(p, str) and monday_0830(p) for p in preview), preview)
    check("the fixed input is stored with it", isinstance(stored, dict) and stored.get("inputs", {}).get("city") == "Bergen", stored)
    wait_for("the list shows the schedule badge", lambda: "定时启用" in (d.text("[data-workflow-id=wf-inputs]") or ""))
    d.script("window.dispatchEvent(new KeyboardEvent('keydown',{key:'Escape'}));return true;")


def schedule_after_restart(d):
    open_workflows(d)
    click(d, "[data-testid=workflow-row][data-workflow-id=wf-inputs] [data-testid=workflow-schedule]")
    wait_for("the stored schedule opens", lambda: d.script(
        "var m=document.querySelector('[data-testid=schedule-mode]');return m&&m.value==='weekly';"))
    weekday = d.script("var s=document.querySelector('[data-testid=schedule-weekday]');return s.options[s.selectedIndex].text;")
    check("after a restart the schedule opens weekly on Monday", weekday == "星期一", weekday)
    wait_for("and shows its next times", lambda: len(texts(d, "[data-testid=schedule-next-time]")) > 0, bound=30)
    d.shot("schedule-after-restart")
    d.script("document.querySelector('[data-testid=schedule-dialog] .modal-close').click();return true;")


def chat_step_settings(d, home):
    open_workflows(d)
    click(d, "[data-testid=open-chat-agent]")
    wait_for("the chat step's card", lambda: d.find("[data-testid=inline-step][data-step-id=talk-step-0001]"))
    click(d, "[data-testid=inline-step][data-step-id=talk-step-0001] [data-testid=inline-edit]")
    set_field(d, "[data-testid=inline-persona]", "严谨的审稿人")
    set_field(d, "[data-testid=inline-requirements]", "先列要点\n\n再写结论")
    both_themes(d, "chat-agent")
    click(d, "[data-testid=inline-save]")
    found = []

    def stored():
        for root, _, files in os.walk(home):
            if "workflow.json" in files and os.path.basename(root) == "wf-chat":
                with open(os.path.join(root, "workflow.json"), encoding="utf-8") as f:
                    wf = json.load(f)
                opts = wf["steps"][0]["do"].get("with", {})
                if opts.get("persona") == "严谨的审稿人":
                    found.append(opts)
                    return True
        return False

    wait_for("the settings reach workflow.json", stored)
    opts = found[0]
    check("the edited settings are in workflow.json", opts.get("requirements") == ["先列要点", "再写结论"], opts)
    check("the step's other options stay", opts.get("model") == "mock-model" and opts.get("tools") == ["Read"], opts)
    wait_for("the card shows the new persona", lambda: "严谨的审稿人" in (d.text("[data-step-id=talk-step-0001]") or ""))


def main():
    if not shutil.which("Xvfb") or not shutil.which("WebKitWebDriver"):
        print("desktop tests need Xvfb and WebKitWebDriver (scripts/install-deps.sh installs them)")
        return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-workflow-pages-")
    procs = []
    server = None
    d = None
    try:
        display = dt.start_display(procs)
        env = dt.program_env(home, display)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ChatModel)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        dt.configure_home(home, env, server.server_address[1])
        d = dt.open_session(env, procs, "workflow-pages-velkor.log")
        dt.wait_ready(d)
        d.invoke("set_tool_permissions", {"fileAccess": True, "webSearch": True, "systemAutomation": True})
        for flow in (RUN_FLOW, PLAIN_FLOW, CHAT_FLOW):
            saved = d.invoke("wf_save", {"workflow": flow})
            check(f"the workflow {flow['id']} is saved", isinstance(saved, dict) and saved.get("saved") is True, saved)
        mode_menu(d)
        session_rail(d)
        start_without_inputs(d)
        run_with_preset(d)
        schedule(d)
        chat_step_settings(d, home)
        dt.end_session(d)
        d = dt.open_session(env, procs, "workflow-pages-velkor-restart.log")
        dt.wait_ready(d, "the conversation view is ready after the restart")
        schedule_after_restart(d)
    finally:
        dt.end_session(d)
        if server:
            server.shutdown()
        dt.stop_processes(procs)
        shutil.rmtree(home, ignore_errors=True)

    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
