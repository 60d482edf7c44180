#!/usr/bin/env python3
"""The conversation's own states through the real window, against the scripted loopback model of the main road:
the welcome view's mark settling and then leaning toward the real pointer; the input box's rotating hint and
the workflow conversation's locked box when the automation switch is turned off on the security page; the
enhanced-decision chip of workflow mode and where it leads; the connection's health while the real loop
retries a provider that answers 503 twice (the chip, the incident list with each kind and its impact, the
recovery); the identity page's names stored on disk and carried into the next request's system prompt;
task items in an answer; a rating given with an answer's 点评, kept inside the rated conversation on the
memory page; and a turn naming one of the user's annotations, read by the model with the annotation's line
in front while the rail's title and the bubble shown again after a switch in the rail hold what the user wrote.

usage: conversation_test.py <velkor executable> <output folder>

Pointer moves are real X input (xdotool). Every wait is bounded and waits for a state.
"""
import json
import os
import shutil
import sys
import tempfile

import desktop_test as dt
from desktop_test import check, click, gone, wait_for
from main_road_test import (end_road, error_reply, idle, open_road, push, request, requests_so_far, run_roads, send,
                            shows, text_reply)
from turn_display_test import box, main_window, press, xdo
from workflow_pages_test import active_id, both_themes, open_rail, shelf, texts

ANSWERS = "[data-testid=msg-assistant] [data-testid=msg-body]"
HINTS = ("input.hint.shortcuts", "input.hint.commandsQueue", "input.hint.modes", "input.hint.desktop")
LOCKED = "WORKFLOW 需要打开全部安全权限，请点击右上角控制面板 → 权限与安全 → 勾选全部权限"
BOX = ("var b=document.querySelector('[data-testid=composer-input]');"
       "return b&&{hint:b.dataset.hint,placeholder:b.placeholder,disabled:b.disabled};")


def lean(d):
    return d.script("var e=document.querySelector('[data-testid=welcome-logo]');if(!e)return null;"
                    "return [parseFloat(e.style.getPropertyValue('--look-x')),parseFloat(e.style.getPropertyValue('--look-y'))];")


def welcome_view(d, env):
    wait_for("the welcome mark settles with the whole name shown", lambda: d.script(
        "var e=document.querySelector('[data-testid=welcome-logo]');"
        "return e&&e.dataset.state==='idle'&&document.querySelectorAll('.welcome-letter[data-shown=true]').length===6;"),
        bound=60)
    name = d.script("return Array.prototype.map.call(document.querySelectorAll('.welcome-letter[data-shown=true]'),"
                    "function(e){return e.textContent;}).join('');")
    check("the welcome view names VELKOR once its mark has settled", name == "VELKOR", name)
    check("with its subtitle", "你的智慧协作伙伴 随时待命！" in (d.text("[data-testid=welcome]") or ""))
    _, x, y = main_window(env)
    mark = box(d, "[data-testid=welcome-logo]")
    middle = (x + (mark["left"] + mark["right"]) / 2, y + (mark["top"] + mark["bottom"]) / 2)
    for side, sign in (("right", 1), ("left", -1)):
        xdo(env, "mousemove", "--sync", str(int(middle[0] + sign * 300)), str(int(middle[1])))
        shown = wait_for(f"the mark leans to the {side}", lambda: (lambda v: v if v and v[0] * sign > 0 else None)(lean(d)))
        check(f"the settled mark leans toward the pointer on its {side}, a few pixels at most",
              0 < shown[0] * sign <= 6 and abs(shown[1]) <= 1, shown)
    both_themes(d, "conversation-welcome")


def choose_mode(d, option):
    click(d, "[data-testid=mode-chip]")
    click(d, f"[data-testid=mode-menu] [data-option={option}]")


def close_centre(d):
    d.s("POST", f"/element/{d.find('[data-testid=settings-center]')}/value", {"text": "\ue00c"})
    dt.gone(d, "[data-testid=settings-center]")


def set_automation(d, on):
    click(d, "[data-testid=open-settings]")
    click(d, "[data-entry=security]")
    wait_for("the stored switches shown", lambda: d.script(
        "var s=document.querySelector('[data-testid=tool-permissions][data-state=ready] [data-testid=perm-system_automation]');"
        "return s&&s.getAttribute('aria-checked')===arguments[0];", "false" if on else "true"))
    click(d, "[data-testid=perm-system_automation]")
    wait_for("the switch is stored", lambda: json.loads(d.invoke("get_tool_permissions") or "{}").get("system_automation") is on)
    close_centre(d)


def box_hints_and_workflow_lock(d):
    shown = d.script(BOX)
    check("the empty box shows one of the four hints, in Chinese", shown and shown["hint"] in HINTS and
          not shown["disabled"] and shown["placeholder"] and not shown["placeholder"].startswith("input.") and
          any("\u4e00" <= c <= "\u9fff" for c in shown["placeholder"]), shown)
    both_themes(d, "conversation-box-hint")
    # Workflow mode asks for the switches first; agreeing turns them on.
    choose_mode(d, "workflow")
    click(d, "[data-testid=workflow-permission-agree]")
    wait_for("all three switches on", lambda: all(json.loads(d.invoke("get_tool_permissions") or "{}").get(k) is True
                                                  for k in ("file_access", "web_search", "system_automation")))
    wait_for("the box asks for a workflow", lambda: (d.script(BOX) or {}).get("placeholder") == "描述你需要的工作流...")
    # The automation switch turned off later, on the security page: the box takes no text and says where.
    set_automation(d, False)
    shown = wait_for("the box locked", lambda: (lambda b: b if b and b["disabled"] else None)(d.script(BOX)))
    check("a workflow conversation without the automation switch locks the box and says where to turn it on",
          shown["placeholder"] == LOCKED, shown)
    check("and nothing can be sent", d.script("var b=document.querySelector('[data-testid=send-button]');return b&&b.disabled;"))
    both_themes(d, "conversation-workflow-locked")


def enhanced_chip(d):
    click(d, "[data-testid=model-chip]")
    chip = wait_for("the enhanced chip has read its state", lambda: (lambda t: t if t and t != "增强 · 读取中" else None)(
        d.text("[data-testid=model-dialog] [data-testid=enhanced-mode]")), bound=30)
    check("workflow mode's model dialog shows the enhanced-decision state in words", chip.startswith("增强 · ") and
          len(chip) > len("增强 · "), chip)
    both_themes(d, "conversation-enhanced-chip")
    click(d, "[data-testid=enhanced-mode]")
    wait_for("the decision models page", lambda: d.script("return document.querySelector('[data-testid=decision-view]')!==null;"))
    dt.gone(d, "[data-testid=model-dialog]")
    check("the enhanced chip opens the decision models and closes the dialog", True)
    click(d, "[data-testid=models-close]")
    dt.gone(d, "[data-testid=decision-view]")
    # Back on: the box opens again; back to the leader.
    set_automation(d, True)
    wait_for("the box open again", lambda: (d.script(BOX) or {}).get("disabled") is False)
    choose_mode(d, "leader")
    wait_for("back to the leader", lambda: (d.script(BOX) or {}).get("hint") in HINTS)


def chip(d):
    return d.script("var c=document.querySelector('[data-testid=health-chip]');return c&&[c.dataset.status,c.textContent];")


# The model client tries a request four times before the loop retries the turn; the provider asks it to
# come back at once, so only the loop's own back-off (2 s, then 4 s) is waited for.
CLIENT_ATTEMPTS = 4


def connection_health(d):
    held = text_reply(["连接恢复后的回答。"], hold_at=0)
    busy = [error_reply(503, "upstream busy", {"Retry-After": "0"}) for _ in range(2 * CLIENT_ATTEMPTS)]
    push(*busy, held)
    before = requests_so_far()
    box = dt.type_into_composer(d, "测一下连接")
    d.s("POST", f"/element/{box}/value", {"text": "\ue007"})
    first = wait_for("the first retry shows on the chip", lambda: (lambda c: c if c and c[1].startswith("retry 1/") else None)(chip(d)),
                     bound=60)
    check("the first retry of the run shows as retrying, 1 of 3", first == ["retrying", "retry 1/3"], first)
    wait_for("the turn's third try (after two retries)", lambda: request(before + 2 * CLIENT_ATTEMPTS))
    second = wait_for("the second retry", lambda: (lambda c: c if c and c[1] == "retry 2/3" else None)(chip(d)), bound=60)
    check("the second retry shows too", second[0] == "retrying", second)
    click(d, "[data-testid=health-chip]")
    rows = wait_for("the incident list", lambda: d.script(
        "return Array.prototype.map.call(document.querySelectorAll('[data-testid=incident-list] .incident'),function(e){"
        "return {kind:e.dataset.kind,impact:e.dataset.impact,label:(e.querySelector('b')||{}).textContent,text:e.textContent};});"))
    check("the incident list names the retries by their kind, counted, left degraded",
          rows and rows[0]["kind"] == "retry" and rows[0]["label"] == "连接重试" and rows[0]["impact"] == "degraded" and
          "×2" in rows[0]["text"] and "模型连接出现波动，系统正在恢复" in rows[0]["text"], rows)
    both_themes(d, "conversation-health-degraded")
    held.release()
    shows(d, ANSWERS, "连接恢复后的回答。")
    idle(d)
    dt.gone(d, "[data-testid=health-chip]")
    dt.gone(d, "[data-testid=incident-list]")
    check("once words come again the chip and its list go: the connection is stable", True)


def identity_into_the_request(d, home):
    click(d, "[data-testid=open-settings]")
    wait_for("the identity page", lambda: d.script("return document.querySelector('.settings-pane [data-testid=soul-page]')!==null;"))
    for field, value in (("user-name", "老板"), ("assistant-name", "小维")):
        css = f".settings-pane [data-field={field}]"
        dt.clear_field(d, css)
        d.s("POST", f"/element/{d.find(css)}/value", {"text": value})
    click(d, "[data-testid=soul-save]")
    kept = os.path.join(home, ".config", "velkor", "relation.json")
    stored = wait_for("the names stored on disk", lambda: (lambda t: t if "老板" in json.dumps(t, ensure_ascii=False) else None)(
        json.load(open(kept, encoding="utf-8"))))
    check("the identity page's names are kept beside the configuration file",
          "老板" in stored.values() and "小维" in stored.values(), stored)
    close_centre(d)
    # The conversation's system prompt is kept for the conversation; the names reach the next one.
    box = dt.type_into_composer(d, "/new")
    wait_for("the slash menu", lambda: d.find("[data-testid=slash-menu] [data-command='/new']"))
    d.s("POST", f"/element/{box}/value", {"text": "\ue007"})
    wait_for("the new conversation", lambda: d.text("[data-testid=welcome]"))
    push(text_reply(["好的，老板。"]))
    before = requests_so_far()
    box = dt.type_into_composer(d, "你该怎么称呼我？")
    d.s("POST", f"/element/{box}/value", {"text": "\ue007"})
    body = request(before)
    system = "".join(m.get("content", "") if isinstance(m.get("content"), str) else json.dumps(m.get("content"), ensure_ascii=False)
                     for m in (body or {}).get("messages", []) if m.get("role") == "system")
    check("the next request's system prompt addresses the user by the label set on the page", "始终以「老板」称呼对方" in system,
          system[:400])
    shows(d, ANSWERS, "好的，老板。")
    idle(d)
    labels = texts(d, "[data-testid=msg-user] .msg-label, [data-testid=msg-assistant] .msg-label")
    check("the messages are labelled with the names", "老板" in labels and "小维" in labels, labels)


def task_items(d):
    push(text_reply(["进度：\n\n- [x] 写测试\n- [ ] 发版本\n"]))
    box = dt.type_into_composer(d, "进度如何？")
    d.s("POST", f"/element/{box}/value", {"text": "\ue007"})
    shows(d, ANSWERS, "发版本")
    idle(d)
    items = d.script("var l=document.querySelectorAll('[data-testid=msg-assistant]');var m=l[l.length-1];"
                     "return [m.querySelectorAll('input').length].concat(Array.prototype.map.call(m.querySelectorAll('li'),"
                     "function(e){return [e.dataset.done,e.textContent,getComputedStyle(e).textDecorationLine];}));")
    check("task items are marked ✓ (struck through) or ○, with no box to tick", items and items[0] == 0 and
          items[1][:2] == ["true", "✓ 写测试"] and "line-through" in items[1][2] and items[2][:2] == ["false", "○ 发版本"],
          items)
    both_themes(d, "conversation-task-items")


def new_chat(env):
    """A new conversation with a real Ctrl+N on the main window."""
    wid, _, _ = main_window(env)
    press(env, wid, "ctrl+n")


def rated_answer(d, env):
    new_chat(env)
    wait_for("the chat is empty again", lambda: not texts(d, "[data-testid=msg-assistant]"))
    push(text_reply(["发票已按月份归档。"]))
    send(d, "把发票按月份归档")
    shows(d, ANSWERS, "发票已按月份归档。")
    idle(d)
    conversation = wait_for("the conversation is on the shelf", lambda: active_id(d))
    wait_for("the turn in the memory", lambda: d.invoke("get_session_detail", {"sessionId": conversation}))
    listed = [line.get("session_id") for line in d.invoke("get_session_history")]
    click(d, "[data-testid=rate-button]")
    wait_for("the rating dialog", lambda: d.text("[data-testid=rating-dialog]"))
    click(d, "[data-testid=rating-dialog] [data-star='4']")
    click(d, "[data-testid=rating-save]")
    gone(d, "[data-testid=rating-dialog]")
    kinds = wait_for("the rating among the conversation's entries", lambda: (lambda k: k if "pattern" in k else None)(
        [e.get("kind") for e in d.invoke("get_session_detail", {"sessionId": conversation})]))
    check("the rating is kept with the conversation it rates", kinds == ["conversation", "pattern"], kinds)
    after = [line.get("session_id") for line in d.invoke("get_session_history")]
    check("the memory page lists no conversation of the rating's own", sorted(after) == sorted(listed), (listed, after))


def annotated_turn(d, env):
    d.invoke("add_annotation", {"keyword": "周报", "description": "周报模板在 ~/docs/weekly.md"})
    other = active_id(d)
    new_chat(env)
    wait_for("the chat is empty again", lambda: not texts(d, "[data-testid=msg-assistant]"))
    push(text_reply(["好的，这就写。"]))
    before = requests_so_far()
    send(d, "帮我写本周的周报")
    told = [m.get("content") for m in (request(before) or {}).get("messages", []) if m.get("role") == "user"]
    check("the model reads the turn with the annotation's line in front of the message",
          told and told[-1] == "[相关标注: 周报] 周报模板在 ~/docs/weekly.md\n\n帮我写本周的周报", told)
    shows(d, ANSWERS, "好的，这就写。")
    idle(d)
    annotated = wait_for("the new conversation is on the shelf", lambda: (lambda a: a if a not in (None, other) else None)(active_id(d)))
    title = wait_for("the conversation's title", lambda: next(
        (i.get("title") for i in shelf(d).get("items", []) if i["id"] == annotated and i.get("title")), None))
    check("the rail's title is what the user wrote", title == "帮我写本周的周报", title)

    # Away to the other conversation and back: the chat is shown again from what the program kept.
    open_rail(d)
    click(d, f"[data-testid=rail-row][data-session-id='{other}'] .rail-row-main")
    wait_for("the other conversation is shown", lambda: active_id(d) == other and not any("好的，这就写。" in t for t in texts(d, ANSWERS)))
    open_rail(d)
    click(d, f"[data-testid=rail-row][data-session-id='{annotated}'] .rail-row-main")
    wait_for("the annotated conversation is shown again", lambda: any("好的，这就写。" in t for t in texts(d, ANSWERS)))
    users = texts(d, "[data-testid=msg-user] [data-testid=msg-body]")
    check("the bubble shown again holds the user's own words", users == ["帮我写本周的周报"], users)


def main():
    if not shutil.which("Xvfb") or not shutil.which("WebKitWebDriver") or not shutil.which("xdotool"):
        print("desktop tests need Xvfb, WebKitWebDriver and xdotool (scripts/install-deps.sh installs them)")
        return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-conversation-")
    procs = []
    server = None
    d = None
    try:
        d, server, env = open_road(home, procs, "conversation-velkor.log")
        roads = [("welcome view", lambda: welcome_view(d, env)),
                 ("box hints and workflow lock", lambda: box_hints_and_workflow_lock(d)),
                 ("enhanced chip", lambda: enhanced_chip(d)),
                 ("connection health", lambda: connection_health(d)),
                 ("identity into the request", lambda: identity_into_the_request(d, home)),
                 ("task items", lambda: task_items(d)),
                 ("rated answer", lambda: rated_answer(d, env)),
                 ("annotated turn", lambda: annotated_turn(d, env))]
        run_roads(d, roads, "conversation")
    finally:
        end_road(d, server, procs, home)
    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
