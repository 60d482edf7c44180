#!/usr/bin/env python3
"""A new user's road through the real window: the real program under Xvfb driven through WebKitGTK's
WebDriver, two loopback model servers, the mock relay, and the phone page in Debian's Chromium through
playwright-core against the program's own phone server.

usage: new_user_road_test.py <velkor executable> <output folder>

The first-run screen's custom provider, then a second one from the models page: both kept, the first
editable, and the next start still talking to the first. The phone page's relay node saved from inside the
settings centre, with its notice. A mode round trip, leader to workflow and back, with real input: each mode
goes on with its own conversation, and the model is given what the window shows. The phone server switched
on from its page, a password, a phone paired: the phone's turn streams to it, also after the server is
switched off and on, and stays the phone's after a reload; the page's switch and buttons drawn as the
window's, and the phone's hint clear of the first message. A workflow started from the list with a permission switched off, and the list, the run dialog, the
panel and the stored history agreeing on its steps and runs; a workflow made on the canvas, its empty step
name named as a problem, its first run with no warning of a changed structure. Pages are photographed
light and dark. Every wait is bounded and waits for a state.
"""
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import tomllib

import appearance_plugins_test as ap
import canvas_test as cv
import composer_test as cm
import desktop_test as dt
import settings_test as st
import workflow_pages_test as wp
from desktop_test import check, click, settled, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
PHONE_PEER = os.path.join(HERE, "..", "npm", "playwright-peer")
PASSWORD = "pair1234"
FIRST_KEY = "sk-first-run-111111"
ANSWER = "我看到一个红色的方块。"  # what the loopback model servers answer


class Phone:
    """The phone page's driver (phone_page.mjs) serving scenarios in one Chromium, a line of JSON each way."""

    def __init__(self, log):
        self.proc = subprocess.Popen(["node", "phone_page.mjs", "--serve"], cwd=PHONE_PEER, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=log, text=True, start_new_session=True)

    def run(self, bound=240, **scenario):
        self.proc.stdin.write(json.dumps({"relay": 0, "device": "", "shots": dt.OUT, **scenario}) + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], bound)
        if not ready:
            raise TimeoutError(f"the phone scenario {scenario['scenario']} did not answer within {bound} s")
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the phone page's driver ended during {scenario['scenario']} (see road-phone.log)")
        answer = json.loads(line)
        if not answer.get("ok"):
            raise RuntimeError(f"the phone scenario {scenario['scenario']} failed: {answer.get('error', '')[:600]}")
        return answer

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 15)
            self.proc.wait(timeout=20)


def stored_providers(home):
    with open(os.path.join(home, ".config", "velkor", "providers.toml"), "rb") as f:
        return tomllib.load(f)


def segment(config, name):
    return next((p for p in config.get("providers", []) if p.get("name") == name), None)


def chats_to(handler):
    return st.requests_to(handler, "POST", "/chat/completions")


def send(d, text):
    box = dt.type_into_composer(d, text)
    d.s("POST", f"/element/{box}/value", {"text": "\ue007"})


def answered(d, at_least):
    """Waits until the conversation holds `at_least` answers of the model servers and the run has ended."""
    wait_for("the answer in the conversation", lambda: sum(
        ANSWER in t for t in wp.texts(d, "[data-testid=msg-assistant] [data-testid=msg-body]")) >= at_least, bound=90)
    wait_for("the run has ended", lambda: d.invoke("get_execution_state").get("stage") == "idle", bound=90)


def toast_with(d, text):
    """The window's notice holding `text`, or None."""
    return d.script("var l=document.querySelectorAll('[data-testid=toast]');"
                    "for(var i=0;i<l.length;i++){if(l[i].textContent.indexOf(arguments[0])>=0)return l[i].textContent;}"
                    "return null;", text)


def toast_says(d, text, bound=30):
    return wait_for(f"the window's notice {text!r}", lambda: toast_with(d, text), bound=bound)


def both_themes(d, name):
    st.shot_both(d, name)


class WorkflowModel(st.ModelServer):
    """The provider's model as a workflow agent: asked to start a workflow, it calls workflow_run for it
    once; anything else is answered with the fixed text."""

    def reply(self, body):
        messages = body.get("messages", [])
        asked = [i for i, m in enumerate(messages) if m.get("role") == "user" and
                 f"启动工作流 {PLAIN['id']}" in json.dumps(m.get("content"), ensure_ascii=False)]
        if not body.get("stream") or not asked or any(m.get("role") == "tool" for m in messages[asked[-1]:]):
            return super().reply(body)
        call = {"index": 0, "id": "call-run", "type": "function",
                "function": {"name": "workflow_run", "arguments": json.dumps({"id": PLAIN["id"]})}}
        chunks = [{"choices": [{"index": 0, "delta": {"role": "assistant", "tool_calls": [call]}}]},
                  {"choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}],
                   "usage": {"prompt_tokens": 8, "completion_tokens": 4, "total_tokens": 12}}]
        data = "".join(f"data: {json.dumps(c, ensure_ascii=False)}\n\n" for c in chunks) + "data: [DONE]\n\n"
        return data.encode(), "text/event-stream"


# --- Two custom providers -------------------------------------------------------------------------------


def first_custom_then_second(d, home, first, second):
    dt.first_run_custom(d, f"http://127.0.0.1:{first.port}/v1", FIRST_KEY, "first-model")
    stored = stored_providers(home)
    check("the first-run screen's provider is stored as the segment named custom",
          segment(stored, "custom") is not None and segment(stored, "custom").get("base_url") ==
          f"http://127.0.0.1:{first.port}/v1", stored.get("providers"))
    send(d, "你好")
    answered(d, 1)
    check("the first message goes to the first provider's model",
          [r["body"].get("model") for r in chats_to(first.handler)] == ["first-model"],
          [r["body"].get("model") for r in chats_to(first.handler)])

    st.open_models_from_centre(d)
    click(d, "[data-testid=custom-create]")
    wait_for("the creation form", lambda: d.text("[data-testid=custom-form]"))
    st.fill(d, "[data-testid=custom-form] [data-field=displayName]", "Relay Two")
    st.fill(d, "[data-testid=custom-form] [data-field=baseUrl]", f"http://127.0.0.1:{second.port}/v1")
    st.fill(d, "[data-testid=custom-form] [data-field=apiKey]", "sk-relay-two-2222")
    click(d, "[data-testid=custom-save]")
    wait_for("the new provider's view", lambda: d.script(
        "return document.querySelector('[data-testid=provider-view][data-provider=custom-relay-two]')!==null;"))

    stored = stored_providers(home)
    kept = segment(stored, "custom") or {}
    check("adding a second custom provider keeps the first with its address, key and model",
          kept.get("base_url") == f"http://127.0.0.1:{first.port}/v1" and kept.get("api_key") and
          "first-model" in json.dumps(kept.get("models", [])), kept)
    check("the second is stored beside it", (segment(stored, "custom-relay-two") or {}).get("base_url") ==
          f"http://127.0.0.1:{second.port}/v1", stored.get("providers"))
    current = d.invoke("get_current_config") or {}
    check("both count as configured and the default stays the first",
          {"custom", "custom-relay-two"} <= set(current.get("configured_providers") or []) and
          current.get("provider") == "custom" and current.get("model") == "first-model", current)
    leader = stored.get("agent_models", {}).get("leader_provider")
    check("no agent binding names a provider that is not stored", leader in (None, "custom", "custom-relay-two") and
          (leader is None or segment(stored, leader) is not None), stored.get("agent_models"))

    # After clicking away, the first is still there to open and edit.
    shown = settled("the first provider in the rail", lambda: d.script(
        "return document.querySelector('.models-rail [data-provider=custom]')!==null;"))
    check("the models page lists the first-run provider among the custom ones", shown is True, shown)
    click(d, ".models-rail [data-provider=custom]")
    wait_for("the first provider's view", lambda: d.script(
        "return document.querySelector('[data-testid=provider-view][data-provider=custom]')!==null;"))
    address = settled("the first provider's address", lambda: d.script(
        "var e=document.querySelector('[data-testid=provider-view] [data-field=baseUrl]');"
        "return e&&e.value===arguments[0]?e.value:null;", f"http://127.0.0.1:{first.port}/v1"))
    check("the first provider opens with its address", address == f"http://127.0.0.1:{first.port}/v1", address)
    # The main window's notice of the first answer stands over the page's head until it goes.
    dt.gone(d, "[data-testid=toast]")
    ap.click(d, "[data-testid=custom-edit]")
    wait_for("its edit form", lambda: d.text("[data-testid=custom-form]"))
    check("the first provider can be edited", True)
    both_themes(d, "road-models-two-custom")
    click(d, "[data-testid=models-close]")
    dt.gone(d, "[data-testid=models-page]")
    click(d, "[data-testid=settings-close]")
    dt.gone(d, "[data-testid=settings-center]")


def after_restart_the_first_answers(env, procs, d, first, second):
    dt.end_session(d)
    d = dt.open_session(env, procs, "road-new-user-restart.log")
    dt.wait_ready(d)
    chip = settled("the model chip names the first model", lambda: (lambda t: t if t and "first-model" in t else None)(
        d.text("[data-testid=model-chip]")))
    check("after a restart the chip names the first provider's model", isinstance(chip, str), chip)
    before = len(chats_to(first.handler))
    send(d, "重启后再问一次")
    answered(d, 1)
    asked = chats_to(first.handler)[before:]
    check("after a restart the message still goes to the first provider, with its model and key",
          [r["body"].get("model") for r in asked] == ["first-model"] and
          asked[-1]["headers"].get("authorization") == f"Bearer {FIRST_KEY}",
          [(r["body"].get("model"), r["headers"].get("authorization")) for r in asked])
    check("nothing of the conversation went to the second provider", chats_to(second.handler) == [],
          [r["body"].get("model") for r in chats_to(second.handler)])
    return d


def terminal_text_pasted(d, env, procs, first):
    """Text a terminal's user copied (an owner of UTF8_STRING alone, as xclip, xsel and terminals are), pasted
    with a real Ctrl+V after a typed word and sent: the request at the first provider, field by field."""
    copied = "第一行：git status 的输出\n  modified:   src/main.cpp\n第三行，带标点「」与 tabs\tend"
    owner = cm.own_clipboard(env, procs, ("xclip", None, copied.encode()))
    try:
        dt.clear_field(d, "[data-testid=composer-input]")
        box = d.find("[data-testid=composer-input]")
        d.s("POST", f"/element/{box}/value", {"text": "解释一下："})
        cm.paste_with_ctrl_v(env, d)
        boxed = settled("the pasted text in the box", lambda: (lambda v: v if v != "解释一下：" else None)(cm.box_value(d)))
        check("text copied in a terminal pastes into the box after the typed word", boxed == "解释一下：" + copied, boxed)
    finally:
        owner.terminate()
        owner.wait(timeout=30)
    before = len(chats_to(first.handler))
    d.s("POST", f"/element/{box}/value", {"text": "\ue007"})
    answered(d, 2)
    asked = chats_to(first.handler)[before:]
    body = asked[-1]["body"] if asked else {}
    messages = body.get("messages", [])
    last = messages[-1] if messages else {}
    for name, got, wanted in [("the model", body.get("model"), "first-model"),
                              ("the key", (asked[-1]["headers"] if asked else {}).get("authorization"), f"Bearer {FIRST_KEY}"),
                              ("streaming", body.get("stream"), True),
                              ("the system prompt first", (messages[0] if messages else {}).get("role"), "system"),
                              ("the question's role", last.get("role"), "user"),
                              ("the question, every line and character", last.get("content"), "解释一下：" + copied)]:
        check(f"the pasted question's request carries {name}", got == wanted, (got, wanted))
    check("one request for the question", len(asked) == 1, len(asked))
# --- One conversation across mode switches ----------------------------------------------------------------


def press_question(env, d, text):
    """The question typed into the composer with real key presses and sent with a real Enter."""
    window, x, y = cm.on_screen(env, d, "[data-testid=composer-input]")
    cm.run_x(env, "xdotool", "windowfocus", "--sync", window)
    cm.run_x(env, "xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")
    wait_for("the composer has the focus", lambda: d.script(
        "return document.activeElement===document.querySelector('[data-testid=composer-input]');"))
    cm.run_x(env, "xdotool", "type", "--delay", "20", text)
    wait_for("the typed question in the composer", lambda: d.script(
        "return document.querySelector('[data-testid=composer-input]').value;") == text)
    cm.run_x(env, "xdotool", "key", "Return")


def choose_mode(env, d, mode):
    """The mode chosen from the chip's menu with the real pointer; the permission question on the way into
    workflow mode agreed to."""
    window, x, y = cm.on_screen(env, d, "[data-testid=mode-chip]")
    cm.run_x(env, "xdotool", "windowfocus", "--sync", window)
    cm.run_x(env, "xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")
    wait_for("the mode menu", lambda: d.find("[data-testid=mode-menu]"))
    _, x, y = cm.on_screen(env, d, f"[data-testid=mode-menu] [data-option={mode}]")
    cm.run_x(env, "xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")
    asked = settled("the chip names the mode, or the permission question", lambda: dt.mode_or_permission_question(d, mode))
    if asked == "asked":
        _, x, y = cm.on_screen(env, d, "[data-testid=workflow-permission-agree]")
        cm.run_x(env, "xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")
    wait_for(f"the chip in {mode} mode", lambda: dt.mode_chip_is(d, mode))


def conversation_shown(d):
    """The conversation as the window shows it: (role, text) of each message, in order."""
    return [tuple(r) for r in d.script(
        "return Array.prototype.map.call(document.querySelectorAll('[data-testid=msg-user],[data-testid=msg-assistant]'),"
        "function(e){var b=e.querySelector('[data-testid=msg-body]');"
        "return [e.getAttribute('data-testid').slice(4),(b?b.textContent:'').trim()];});")]


def asked_and_answered(env, d, question, what="the answer"):
    """`question` asked with real input, and its own answer waited for: the conversation grown by the question
    and the answer after it (the answer shown before it was asked counts for nothing), and the run ended."""
    before = conversation_shown(d)
    press_question(env, d, question)
    wait_for(what, lambda: conversation_shown(d)[len(before):] == [("user", question), ("assistant", ANSWER)], bound=90)
    wait_for("the run has ended", lambda: d.invoke("get_execution_state").get("stage") == "idle", bound=90)


def turns_sent(body):
    """The turns a request to the model holds, its system prompt left out: (role, text) of each, in order."""
    out = []
    for m in body.get("messages", []):
        if m.get("role") == "system":
            continue
        content = m.get("content")
        if isinstance(content, list):
            content = "".join(p.get("text", "") for p in content if p.get("type") == "text")
        out.append((m.get("role"), (content or "").strip()))
    return out


def asked_with(handler, since, question):
    """The streamed request that asked `question`, after the first `since` requests."""
    return next((r["body"] for r in chats_to(handler)[since:] if r["body"].get("stream") and
                 turns_sent(r["body"])[-1:] == [("user", question)]), None)


MODE_NAMES = {"leader": "主控", "workflow": "工作流", "custom": "自定义"}


def mode_round_trip(env, d, first):
    """Every pair of the window's modes, there and back, with real input: a mode goes on with the conversation
    it was left with, or begins its own, visibly and with a notice; whatever the window shows after a switch,
    the next question reaches the model with every turn of it, field by field, and nothing else."""
    flags = json.loads(d.invoke("get_tool_permissions") or "{}")
    saved = d.invoke("save_custom_agent", {"config": {
        "id": "", "name": "记录员", "l2_prompt": "你是记录员。", "greeting": "", "knowledge": [], "created_at": "",
        "updated_at": ""}})
    check("a custom agent is saved for the custom mode", isinstance(saved, dict) and saved.get("id"), saved)
    cm.run_x(env, "xdotool", "key", "--clearmodifiers", "ctrl+n")
    wait_for("a new conversation", lambda: conversation_shown(d) == [])
    left = {}  # by mode, the conversation the window showed when the user switched away from it
    mode = "leader"
    asked = 0

    def ask(where, words):
        # The question is typed in ASCII: xdotool types a character the keyboard map lacks by remapping a
        # spare key for a moment, and a loaded machine's window may read the key after the map is restored.
        nonlocal asked
        asked += 1
        shown = conversation_shown(d)
        question = f"question {asked}, asked {words}"
        since = len(chats_to(first.handler))
        try:
            asked_and_answered(env, d, question)
        except TimeoutError as e:
            # The two checks below say what the model was sent and what the window shows; this says where
            # the question stopped on its way.
            print(f"{where}: {e}; the composer and the notices then:", d.script(
                "var b=document.querySelector('[data-testid=composer-input]'),a=document.activeElement;"
                "return {value:b&&b.value,disabled:b&&b.disabled,hint:b&&b.getAttribute('data-hint'),"
                "focused:a&&a.outerHTML.slice(0,120),toasts:Array.prototype.map.call("
                "document.querySelectorAll('[data-testid=toast]'),function(t){return t.textContent;})};"),
                  "the run:", d.invoke("get_execution_state"), flush=True)
            d.shot(f"road-stalled-{asked}")
            cm.run_x(env, "xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace")  # the next case stands alone
        body = asked_with(first.handler, since, question)
        check(f"{where}: the question reaches the model with every turn the window showed, field by field",
              body is not None and turns_sent(body) == shown + [("user", question)], body and turns_sent(body))
        check(f"{where}: and the window shows the conversation going on",
              conversation_shown(d) == shown + [("user", question), ("assistant", ANSWER)], conversation_shown(d))

    ask("the leader mode", "in the leader mode")
    ask("the leader mode", "in the leader mode")
    for there, back in (("workflow", "leader"), ("custom", "leader"), ("workflow", "custom"), ("leader", "custom"),
                        ("workflow", "leader")):
        for target in (there, back):
            if target == mode:
                continue
            where = f"{MODE_NAMES[mode]} → {MODE_NAMES[target]}"
            words = f"after a switch from {mode} to {target}"
            leaving = conversation_shown(d)
            left[mode] = leaving
            choose_mode(env, d, target)
            mode = target
            expected = left.get(target, [])
            shown = settled(f"{where}: the conversation the mode goes on with", lambda: conversation_shown(d) == expected)
            check(f"{where}: the window shows the conversation {MODE_NAMES[target]} was left with, or a new one",
                  shown is True, (expected, conversation_shown(d)))
            if not expected and leaving:
                told = settled(f"{where}: the notice", lambda: toast_with(d, f"{MODE_NAMES[target]}模式开始新的对话"))
                check(f"{where}: a new conversation says so", isinstance(told, str), told)
            if not expected and target == "workflow":
                both_themes(d, "road-mode-workflow-new")
            ask(where, words)
    both_themes(d, "road-mode-leader-back")
    # The switches asked to turn the permissions on for workflow mode: the road goes on with a new user's.
    d.invoke("set_tool_permissions", {"fileAccess": flags.get("file_access", True), "webSearch": flags.get("web_search", True),
                                      "systemAutomation": flags.get("system_automation", False)})


# --- The phone page ---------------------------------------------------------------------------------------


def what_the_pane_shows(d):
    return d.script(
        "var q=function(c){return Array.prototype.map.call(document.querySelectorAll(c),function(e){return e.tagName!=='INPUT'?e.textContent:e.type==='password'?e.value.length+' characters':e.value;});};"
        "return {toasts:q('[data-testid=toast]'),errors:q('.settings-pane .error-text'),"
        "fields:q('.settings-pane .mobile-vps input'),focused:document.hasFocus()};")


def relay_node_saved_in_the_centre(d, home, relay_ports):
    click(d, "[data-testid=open-settings]")
    wait_for("the settings centre", lambda: d.text("[data-testid=settings-center]"))
    click(d, "[data-entry=mobile]")
    wait_for("the phone page in the centre", lambda: d.text(".settings-pane [data-testid=mobile-hint]"))
    ap.click(d, ".settings-pane [data-section=vps] .mobile-section-head")
    # A node the program refuses (the device token would go in clear): the refusal is said there too.
    st.fill(d, ".settings-pane [data-testid=vps-url]", "ws://relay.example.test:9")
    ap.click(d, ".settings-pane [data-testid=vps-save]")
    refused = settled("the refusal", lambda: toast_with(d, "中继地址必须使用 wss://"))
    check("a refused relay node inside the settings centre says why", isinstance(refused, str), refused)
    for field, value in (("vps-url", f"ws://127.0.0.1:{relay_ports['relay']}"), ("vps-token", ap.RELAY_TOKEN),
                         ("vps-public", f"http://127.0.0.1:{relay_ports['public']}/d/dev-new-user")):
        st.fill(d, f".settings-pane [data-testid={field}]", value)
    ap.click(d, ".settings-pane [data-testid=vps-save]")
    said = settled("the window's notice '中继节点已更新'", lambda: toast_with(d, "中继节点已更新"))
    if not isinstance(said, str):
        # What the window showed instead: a notice, the form's own error, the fields, where the focus was.
        said = f"{said}; {what_the_pane_shows(d)}"
    check("the relay node saved inside the settings centre says so", "中继节点已更新" in said, said)
    with open(os.path.join(home, ".config", "velkor", "relay_client.json")) as f:
        stored = json.load(f)
    check("the node is stored", stored.get("url") == f"ws://127.0.0.1:{relay_ports['relay']}", stored)
    click(d, "[data-testid=settings-close]")
    dt.gone(d, "[data-testid=settings-center]")


def phone_page_controls(d):
    """The page's switch is the window's sliding toggle, its buttons the window's buttons, in both themes."""
    drawn = d.script(
        "var s=document.querySelector('[data-testid=mobile-switch]'),c=getComputedStyle(s),r=s.getBoundingClientRect();"
        "var b=document.querySelector('.mobile-page button[data-testid=mobile-password-save]')||"
        "document.querySelector('.mobile-page button:not(.mobile-section-head)');var bc=getComputedStyle(b);"
        "return {appearance:c.webkitAppearance||c.appearance,w:Math.round(r.width),h:Math.round(r.height),"
        "radius:c.borderTopLeftRadius,buttonRadius:bc.borderTopLeftRadius,buttonBorder:bc.borderTopStyle};")
    check("the phone page's switch is drawn as a sliding toggle, not a bare checkbox",
          drawn["appearance"] == "none" and (drawn["w"], drawn["h"]) == (38, 22) and drawn["radius"] == "11px", drawn)
    check("the phone page's buttons are drawn as the window's", drawn["buttonRadius"] == "6px" and
          drawn["buttonBorder"] == "solid", drawn)
    room = d.script(
        "var e=document.querySelector('[data-testid=mobile-password]'),s=getComputedStyle(e);"
        "var g=document.createElement('canvas').getContext('2d');g.font=s.font;"
        "var f=getComputedStyle(e.form);"
        "return {width:e.clientWidth,needs:Math.ceil(g.measureText(e.placeholder).width+parseFloat(s.paddingLeft)+"
        "parseFloat(s.paddingRight)),form:f.flexDirection};")
    check("the password field shows its whole hint, its save button beside it",
          room["width"] >= room["needs"] and room["form"] == "row", room)
    both_themes(d, "road-phone-page")


def switch_server(d, on):
    click(d, "[data-testid=mobile-switch]")
    said = "已开启 · 手机随时可连接" if on else "未开启 · 手机无法连接"
    wait_for(f"the server is {'on' if on else 'off'}", lambda: d.text("[data-testid=mobile-hint]") == said)
    wait_for("the status follows", lambda: (d.invoke("mobile_server_status") or {}).get("running") is on)


def phone_turn(d, phone, port, token, text, prefix):
    """A turn sent from the phone: it streams there, the desktop shows it, and a reload keeps it the phone's."""
    got = phone.run(scenario="road_turn", port=port, token=token, text=text, answer=ANSWER, prefix=prefix)
    needed = ["execution_started", "llm_text_delta", "execution_completed"]
    check(f"{prefix}: the phone's /ws carries the run's start, its text and its end",
          all(kind in got["frames"] for kind in needed), got["frames"])
    check(f"{prefix}: the answer shows on the phone as it streams, without a reload", got["live"], got["frames"])
    check(f"{prefix}: after a reload the phone still names its own message 我", got["sender"].startswith("我"),
          got["sender"])
    after = got["after"] or {}
    check(f"{prefix}: after a reload the phone's message is followed by its answer",
          "m-msg-assistant" in after.get("className", "") and ANSWER in after.get("text", ""),
          (after, json.dumps(got["history"], ensure_ascii=False)[:1500]))
    for theme, at in got["layout"].items():
        hint, first = at["hint"], at["first"]
        clear = hint is None or first is None or hint["bottom"] <= first["top"] or first["bottom"] <= hint["top"]
        check(f"{prefix}: the phone's home hint covers no part of the first message ({theme})",
              clear and at["firstOnTop"], at)
    wait_for("the desktop shows the phone's turn", lambda: any(text in t for t in wp.texts(d, "[data-testid=msg-user]")))
    wait_for("the run has ended", lambda: d.invoke("get_execution_state").get("stage") == "idle", bound=90)


def phone_road(d, phone):
    ap.open_palette_item(d, "mobile")
    wait_for("the phone page", lambda: d.text("[data-testid=mobile-hint]") == "未开启 · 手机无法连接")
    check("for a new user the phone server starts switched off", True)
    switch_server(d, True)
    port = (d.invoke("mobile_server_status") or {}).get("port")
    ap.click(d, "[data-section=password] .mobile-section-head")
    box = wait_for("the password field", lambda: d.find("[data-testid=mobile-password]"))
    d.s("POST", f"/element/{box}/value", {"text": PASSWORD})
    click(d, "[data-testid=mobile-password-save]")
    wait_for("the password is set", lambda: d.text("[data-testid=password-state]") == "已设置；修改后已配对手机需重新输入密码")
    phone_page_controls(d)
    token = phone.run(scenario="road_pair", port=port, password=PASSWORD)["token"]
    check("the phone pairs with the password set on the page", bool(token))
    phone_turn(d, phone, port, token, "手机上问的第一句", "road-phone-first")
    # Off and on again: the next turn streams just the same.
    switch_server(d, False)
    switch_server(d, True)
    port = (d.invoke("mobile_server_status") or {}).get("port")
    phone_turn(d, phone, port, token, "手机上问的第二句", "road-phone-again")
    click(d, "[data-overlay=mobile] .modal-close")
    dt.gone(d, "[data-overlay=mobile]")


# --- Workflows --------------------------------------------------------------------------------------------

GROUPED = {
    "id": "wf-grouped", "name": "分组流程", "status": "Draft",
    "inputs": [{"name": "note", "type": "string", "required": False, "default": "日报"}],
    "steps": [{"id": "prepare", "name": "准备", "do": {"sleep": 0.1}},
              {"id": "group", "name": "分组", "do": {"seq": [{"id": "inner", "name": "内部等待", "do": {"sleep": 0.1}}]}},
              {"id": "finish", "name": "收尾", "do": {"sleep": 0.1}}],
}


PLAIN = {
    "id": "wf-plain", "name": "无输入流程", "status": "Draft",
    "steps": [{"id": "one", "name": "第一步", "do": {"sleep": 0.1}},
              {"id": "box", "name": "一组", "do": {"seq": [{"id": "inside", "name": "组内一步", "do": {"sleep": 0.1}}]}},
              {"id": "two", "name": "第二步", "do": {"sleep": 0.1}}],
}


def row_meta(d, workflow_id):
    return d.text(f"[data-testid=workflow-row][data-workflow-id='{workflow_id}'] .row-meta") or ""


def history_of(d, workflow_id):
    listed = d.invoke("wf_list") or {}
    flow = next((w for w in listed.get("workflows", []) if w.get("id") == workflow_id), {})
    return flow.get("run_history")


def panel_statuses(d):
    return d.script("return Array.prototype.map.call(document.querySelectorAll('[data-testid=panel-step]'),"
                    "function(e){return e.getAttribute('data-status');});")


def run_from_the_list(d):
    """With the system-command switch off (a new user's default), 运行 → 启动 runs at once, with no note for a
    workflow whose steps the switch does not touch; the dialog, the panel, the row and the stored history agree."""
    saved = d.invoke("wf_save", {"workflow": GROUPED})
    check("the grouped workflow is saved", isinstance(saved, dict) and saved.get("saved") is True, saved)
    flags = json.loads(d.invoke("get_tool_permissions") or "{}")
    check("a new user's system-command switch is off", flags.get("system_automation") is False, flags)
    wp.open_workflows(d)
    listed = row_meta(d, "wf-grouped")
    check("a saved workflow's row counts its steps, those in its container too, and no run",
          listed.startswith("4 步 · 运行 0 次"), listed)
    both_themes(d, "road-workflow-list")
    click(d, "[data-testid=workflow-row][data-workflow-id=wf-grouped] [data-testid=workflow-run]")
    title = wait_for("the run dialog", lambda: d.text("[data-testid=run-dialog] h3"))
    both_themes(d, "road-run-dialog")
    click(d, "[data-testid=run-start]")
    check("starting opens no settings page", d.script(
        "return document.querySelector('[data-testid=settings-center]')===null&&"
        "document.querySelector('[data-testid=security-page]')===null;"), d.script("return document.body.innerText.slice(0,300);"))
    wait_for("the steps panel", lambda: d.find("[data-testid=steps-panel]"), bound=60)
    wait_for("every step completes", lambda: (lambda s: len(s) >= 3 and all(x == "completed" for x in s))(
        panel_statuses(d)), bound=60)
    shown = len(panel_statuses(d))
    check("a workflow of no chat step gets no permission note, its steps touching no switch that is off",
          not toast_with(d, "权限当前已关闭"), toast_with(d, "权限当前已关闭"))
    check("the run dialog and the list count the steps the panel shows",
          f"{shown} 步" in title and listed.startswith(f"{shown} 步"), (title, listed, shown))
    # The run's own end reaches the panel after its last step's: wait for the buttons to say so.
    stops = settled("the finished run's stop buttons", lambda: (lambda s: s if s == [True, True] else None)(d.script(
        "return ['panel-stop','panel-emergency'].map(function(t){"
        "return document.querySelector('[data-testid='+t+']').disabled;});")))
    check("a finished run offers no stop and no emergency stop", stops == [True, True], stops)
    kinds = " ".join(wp.texts(d, "[data-testid=panel-step]"))
    check("the panel names no raw step kind", all(f" {k} " not in f" {kinds} " for k in ("seq", "if", "loop")), kinds)
    both_themes(d, "road-steps-panel")
    wp.open_workflows(d)
    check("the list counts the run", "运行 1 次" in row_meta(d, "wf-grouped"), row_meta(d, "wf-grouped"))
    history = history_of(d, "wf-grouped")
    check("the stored workflow lists the run in its history", isinstance(history, list) and len(history) == 1 and
          "Success" in json.dumps(history[0].get("status")), history)


def run_through_the_agent(d, first):
    """A workflow without inputs, started from the list: the engine runs it as the canvas's 运行 does, no
    model is asked to start it, and the run lands in the stored history like any other."""
    saved = d.invoke("wf_save", {"workflow": PLAIN})
    check("the workflow without inputs is saved", isinstance(saved, dict) and saved.get("saved") is True, saved)
    click(d, "[data-overlay=workflows] .modal-close")
    dt.gone(d, "[data-overlay=workflows]")
    asked = len(chats_to(first.handler))
    wp.open_workflows(d)
    click(d, "[data-testid=workflow-row][data-workflow-id=wf-plain] [data-testid=workflow-run]")
    wait_for("the run dialog", lambda: d.text("[data-testid=run-dialog]"))
    click(d, "[data-testid=run-start]")
    history = wait_for("the run in the stored history", lambda: (lambda h: h if isinstance(h, list) and len(h) == 1 else None)(
        history_of(d, "wf-plain")), bound=90)
    d.shot("road-list-run")
    check("a run started from the list is in the stored history", len(history) == 1, history)
    check("starting it asked no model", not any(f"启动工作流 {PLAIN['id']}" in json.dumps(r["body"], ensure_ascii=False)
                                          for r in chats_to(first.handler)[asked:]), len(chats_to(first.handler)) - asked)
    wp.open_workflows(d)
    check("and the list counts it", "运行 1 次" in row_meta(d, "wf-plain"), row_meta(d, "wf-plain"))


def canvas_over_the_list(d):
    """The workflow the agent ran, opened on the canvas from its row: its steps, a container among them,
    are all still there, so no changed structure is reported; a run on the canvas counts on the row
    beneath once the canvas closes."""
    click(d, "[data-testid=workflow-row][data-workflow-id=wf-plain] [data-testid=workflow-canvas]")
    wait_for("the canvas on the workflow", lambda: d.text("[data-testid=canvas-title]") == PLAIN["name"])
    click(d, "[data-testid=tab-problems]")
    problems = wait_for("the problems", lambda: d.text("[data-testid=problem-list]"))
    check("after a run of a workflow with a container the canvas reports no changed structure",
          "结构已变更" not in problems, problems)
    click(d, "[data-testid=tab-logs]")
    click(d, "[data-testid=canvas-run]")
    log = wait_for("the run's end in the log", lambda: (lambda t: t if t and "运行结束" in t else None)(
        d.text("[data-testid=run-log]")), bound=60)
    check("the canvas's run ends well", "运行结束 · Success" in log, log)
    click(d, "[data-testid=canvas-traces]")
    runs = wait_for("both runs' traces", lambda: (lambda l: l if len(l) >= 2 else None)(
        wp.texts(d, "[data-testid=trace-runs] > li")), bound=30)
    check("the trace list shows when each run started as the window's times do, not a raw time stamp",
          not any(re.search(r"\d{4}-\d\d-\d\dT\d\d:\d\d", r) for r in runs), runs)
    entries = wp.texts(d, "[data-testid=trace-runs] button")
    check("the trace list names each run's and step's outcome in the window's words, not the stored state",
          entries and all(e.endswith(" · 成功") for e in entries) and not any("success" in r for r in runs), (runs, entries))
    both_themes(d, "road-canvas-traces")
    click(d, "[data-testid=canvas-close]")
    meta = settled("the row counts the canvas's run", lambda: (lambda m: m if "运行 2 次" in m else None)(
        row_meta(d, "wf-plain")))
    check("the row beneath the canvas counts its run without a reload", isinstance(meta, str), meta)


def canvas_road(d):
    """A workflow made from the list's 创建 on the canvas: a step without a name is a problem, a saved step
    counts on the row, and the first run warns of no changed structure."""
    wp.open_workflows(d)
    before = {w["id"] for w in (d.invoke("wf_list") or {}).get("workflows", [])}
    click(d, "[data-testid=workflow-create]")
    wait_for("the canvas on the new draft", lambda: d.find("[data-testid=canvas-page]"))
    made = wait_for("the new draft is stored", lambda: next(
        (w["id"] for w in (d.invoke("wf_list") or {}).get("workflows", []) if w["id"] not in before), None))
    click(d, "[data-testid=canvas-palette]")
    wait_for("the add-step palette", lambda: d.text("[data-testid=canvas-palette-list]"))
    wait_for("the start node", lambda: d.script("return document.querySelectorAll('.react-flow__node').length>0;"))
    cv.drag_from_palette(d, "sleep")
    wait_for("the step on the graph", lambda: len(cv.step_ids(d)) == 1)
    step = cv.step_ids(d)[0]
    click(d, "[data-testid=canvas-palette]")
    click(d, ".react-flow__controls-fitview")
    cv.click_when_still(d, f"[data-testid='node-{step}']")
    wait_for("the inspector", lambda: d.text("[data-testid=canvas-inspector]"))
    inside = settled("the step in sight beside the inspector", lambda: d.script(
        "var n=document.querySelector(\"[data-testid='node-\"+arguments[0]+\"']\").getBoundingClientRect();"
        "var g=document.querySelector('[data-testid=canvas-graph]').getBoundingClientRect();"
        "return n.left>=g.left&&n.right<=g.right&&n.top>=g.top&&n.bottom<=g.bottom;", step), bound=10)
    check("the step the inspector shows stands whole in the graph beside it", inside is True, inside)
    # The name cleared as a person deletes it, then the field left.
    dt.clear_field(d, "[data-testid=canvas-inspector] [data-field='name']")
    d.script("document.querySelector(\"[data-testid=canvas-inspector] [data-field='name']\").blur();return true;")
    click(d, "[data-testid=tab-problems]")
    problems = wait_for("the problems", lambda: d.text("[data-testid=problem-list]"))
    check("a step without a name is listed as a problem", "缺少名称" in problems, problems)
    both_themes(d, "road-canvas-problem")
    cv.set_field(d, "name", "等一下")
    click(d, "[data-testid=canvas-save]")
    wait_for("the save", lambda: cv.status_text(d) == "已保存" or "失败" in cv.status_text(d) or "阻断" in cv.status_text(d))
    check("the named step saves", cv.status_text(d) == "已保存", cv.status_text(d))
    click(d, "[data-testid=tab-logs]")
    click(d, "[data-testid=canvas-run]")
    log = wait_for("the run's end in the log", lambda: (lambda t: t if t and "运行结束" in t else None)(
        d.text("[data-testid=run-log]")), bound=60)
    check("a new workflow's first run warns of no changed structure", "结构已变更" not in log and "V14" not in log, log)
    both_themes(d, "road-canvas-run")
    click(d, "[data-testid=canvas-close]")
    wait_for("back on the list", lambda: d.find(f"[data-testid=workflow-row][data-workflow-id='{made}']"))
    meta = wait_for("the row's figures", lambda: (lambda m: m if m.startswith("1 步") and "运行 1 次" in m else None)(
        row_meta(d, made)), bound=30)
    check("the row shows the canvas's step and run without a reload", bool(meta), row_meta(d, made))
    history = history_of(d, made)
    check("the canvas's run is in the stored history", isinstance(history, list) and len(history) == 1, history)


def stage(d, name, fn, *args):
    """One part of the road. A state it waits for in vain fails it, and the road goes on from a fresh load
    of the window (what is stored stays), so one fault does not hide the others."""
    try:
        fn(*args)
    except (TimeoutError, RuntimeError) as e:
        check(f"{name}: the road goes through", False, e)
        d.shot(f"road-failed-{name.replace(' ', '-')}")
        d.s("POST", "/refresh", {})
        dt.wait_ready(d, "the window after a fresh load")


def main():
    if not shutil.which("Xvfb") or not shutil.which("WebKitWebDriver") or not shutil.which("node"):
        print("this test needs Xvfb, WebKitWebDriver and node (scripts/install-deps.sh installs them)")
        return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-new-user-")
    procs = []
    servers = []
    relay = None
    phone = None
    d = None
    try:
        relay, relay_ports = ap.start_mock_relay("road-mock-relay.log")
        phone = Phone(open(os.path.join(dt.OUT, "road-phone.log"), "w"))
        display = dt.start_display(procs)
        env = dt.program_env(home, display)
        hub, _ = st.model_server([])
        first_server, first_seen = st.model_server(["first-model"], WorkflowModel)
        second_server, second_seen = st.model_server(["relay-a", "relay-b"])
        servers += [hub, first_server, second_server]
        first, second = st.Relay(first_server, first_seen), st.Relay(second_server, second_seen)
        # A new user: the model downloads at the loopback hub, no provider, and the phone server and relay
        # client kept on loopback (both off, as a new user finds them).
        dt.configure_home(home, env, hub.server_address[1])
        config = os.path.join(home, ".config", "velkor")
        os.remove(os.path.join(config, "providers.toml"))
        with open(os.path.join(config, "mobile_server.json"), "w") as f:
            json.dump({"enabled": False, "port": dt.free_port(), "token": "", "password_hash": ""}, f)
        with open(os.path.join(config, "relay_client.json"), "w") as f:
            json.dump({"enabled": False, "url": f"ws://127.0.0.1:{relay_ports['relay']}", "device_id": "dev-new-user",
                       "token": ap.RELAY_TOKEN, "caller_token": "", "public_url": ""}, f)
        d = dt.open_session(env, procs, "road-new-user.log")
        stage(d, "first-run and a second custom provider", first_custom_then_second, d, home, first, second)
        d = after_restart_the_first_answers(env, procs, d, first, second)
        stage(d, "text pasted from a terminal", terminal_text_pasted, d, env, procs, first)
        stage(d, "a mode round trip", mode_round_trip, env, d, first)
        stage(d, "the relay node in the settings centre", relay_node_saved_in_the_centre, d, home, relay_ports)
        stage(d, "the phone", phone_road, d, phone)
        stage(d, "a run from the list", run_from_the_list, d)
        stage(d, "a run through the workflow agent", run_through_the_agent, d, first)
        stage(d, "the canvas over the list", canvas_over_the_list, d)
        stage(d, "the canvas", canvas_road, d)
    finally:
        dt.end_session(d)
        if phone:
            phone.stop()
        for s in servers:
            s.shutdown()
        ap.stop_mock_relay(relay)
        dt.stop_processes(procs)
        shutil.rmtree(home, ignore_errors=True)

    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
