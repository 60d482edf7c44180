#!/usr/bin/env python3
"""The pages' web process ended under a conversation, in the real window under Xvfb: the main window loads
its page again and shows the conversation read back from the program, a message sent then reaches the
loopback model with what came before it, and the HUD's page is back beside it in one web process. Ended
under a critical desktop action's confirmation, the page loaded again asks it again and the approval given
there lets the action run; so is a principle the agent proposed (also after the phone said yes under its id
and after a grant the full list refused), whose approval given there saves it. A web process that keeps ending is followed by three reloads, then the window
says it has stopped and asks for a restart, loads nothing more, and its button quits the program.

The program is started by the test with an inspector server of its own, and the WebDriver attaches a
session to it: the driver drops a session when its page's web process ends, and a program it started it
would end with it.

usage: reload_test.py <velkor executable> <output folder>
"""
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

import desktop_test as dt
from desktop_test import check, wait_for

MAX_RELOADS = 3
FIRST = "第一条消息：请记住蓝色"
AFTER = "恢复之后的第二条消息"


def log_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def logged(path, pattern):
    """The matches of `pattern` in the program's log. (The log lets one line of a place through in ten
    seconds: the ends that follow the first soon after are counted, not written.)"""
    return re.findall(pattern, log_text(path))


def end_web_processes(program, d):
    """Kills every web process of the program, as a crash ends one, once the main window's document is
    marked (a document loaded again has no mark); answers the pids killed."""
    d.script("window.__velkorEnded = true; return true;")
    pids = wait_for("the program has a web process", lambda: dt.web_processes(program.pid))
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return set(pids)


def on_the_main_window(d, port, what, state):
    """Waits until `state(d)` holds on a session of the running program. The windows' web processes end one
    after another, and the driver drops its session at each: a session taken between two ends is lost
    again, and another one is taken."""
    def probe():
        try:
            dt.attach_session(d, port, at="")
            return state(d)
        except dt.SessionLost:
            return None
    return wait_for(what, probe)


def back(d, port, at="velkor://app/index.html"):
    """After an end: the main window's page loaded again, a new document at `at` (the app's page ready)."""
    def new_document(d):
        return d.s("GET", "/url").startswith(at) and d.script(
            "return window.__velkorEnded === undefined && (!location.href.startsWith('velkor:') ||"
            " document.querySelector('[data-app-state=ready]') !== null);")
    on_the_main_window(d, port, f"the main window's page is back at {at}", new_document)
    return d


def bubbles(d, role):
    return d.script("return Array.prototype.map.call(document.querySelectorAll("
                    "'[data-testid=msg-' + arguments[0] + '] [data-testid=msg-body]'),function(e){return e.textContent;});",
                    role)


def send(d, text, answers_before):
    """Types `text` into the composer and sends it; waits for its answer (the mock model's) on screen."""
    box = dt.type_into_composer(d, text)
    d.s("POST", f"/element/{box}/value", {"text": "\ue007"})
    return wait_for("the answer on screen", lambda: (lambda a: a if len(a) > answers_before and "测试" in a[-1] else None)(
        bubbles(d, "assistant")), bound=90)


def users_asked(request):
    """The user's messages in a request body the model received, as text."""
    return [json.dumps(m.get("content"), ensure_ascii=False) for m in request.get("messages") or []
            if m.get("role") == "user"]


def start(env, procs, driver, log_name):
    """A fresh program (added to `procs`) with the driver's session on its main page, once that is ready."""
    log_path = os.path.join(dt.OUT, log_name)
    program, port = dt.start_attachable(env, procs, log_path)
    try:
        dt.wait_ready(dt.attach_session(driver, port))
    except TimeoutError:
        # A start that never came up: what the program last logged and the state of its processes, before
        # the next run's files take this one's place.
        with open(log_path, errors="replace") as log:
            print("".join(log.readlines()[-40:]), file=sys.stderr)
        subprocess.run(["ps", "-o", "pid,ppid,stat,wchan:24,etime,comm", "--ppid", str(program.pid), "-p",
                        str(program.pid)], stdout=sys.stderr, check=False)
        raise
    return program, port, log_path


def end_until_the_failure(d, program, port, reloads_done=0):
    """Ends the web process under the main window's page each time it is back, until the window gives up
    (`reloads_done` of its reloads taken before); answers the title the failure page shows."""
    for n in range(reloads_done + 1, MAX_RELOADS + 1):
        end_web_processes(program, d)
        back(d, port)
        check(f"after end {n} the main window shows its page again", d.script(
            "return document.querySelector('[data-testid=composer-input]') !== null;"))
    end_web_processes(program, d)
    back(d, port, at="about:blank")
    return wait_for("the failure's title", lambda: d.text("#page-lost-title"))


def stop(program, procs):
    os.killpg(program.pid, signal.SIGTERM)
    program.wait(timeout=60)
    procs.remove(program)


def conversation_comes_back(d, program, port, log_path):
    """A conversation on screen, the web process ended under it: the page loads again, shows it and works."""
    send(d, FIRST, 0)
    check("the first message is answered before the web process ends", FIRST in " ".join(bubbles(d, "user")))

    killed = end_web_processes(program, d)
    wait_for("the program logs the ended web process", lambda: "'main'" in " ".join(logged(
        log_path, r"\[Window\] the web process of ([^\n]*) crashed")))
    reload_line = wait_for("the program logs the reload", lambda: logged(
        log_path, r"\[Window\] loading the page again: ([^\n]*)"))
    check("the main window loads its page again, the first of three", "'main' (1 of 3)" in reload_line[0], reload_line)
    back(d, port)
    users = wait_for("the conversation shows again", lambda: (lambda u: u if u and FIRST in u[0] else None)(
        bubbles(d, "user")))
    answers = bubbles(d, "assistant")
    check("the reloaded page shows the conversation from before, answer included",
          len(users) == 1 and FIRST in users[0] and len(answers) == 1 and "测试" in answers[0], [users, answers])
    check("the reloaded page runs in a new web process", not killed & set(dt.web_processes(program.pid)),
          [killed, dt.web_processes(program.pid)])
    # The HUD's page is back too, beside the main page in its web process, as at the start.
    main_handle = d.s("GET", "/window")
    others = [h for h in d.s("GET", "/window/handles") if h != main_handle]
    check("the HUD has its page again", len(others) == 1, others)
    d.s("POST", "/window", {"handle": others[0]})
    wait_for("the HUD's page has its bridge", lambda: d.s("GET", "/url").startswith("velkor://app/hud.html") and
             d.script("return !!window.__VELKOR__;"))
    d.s("POST", "/window", {"handle": main_handle})
    d.invoke("hud_update", {"text": "恢复后的进度", "phase": "running"})
    d.s("POST", "/window", {"handle": others[0]})
    check("the HUD's page shows what it is sent", wait_for("the HUD shows the message", lambda: d.text(
        "#hud-text") == "恢复后的进度"))
    rect = d.s("GET", "/window/rect")
    check("the HUD is still its 300 × 58 strip", (rect.get("width"), rect.get("height")) == (300, 58), rect)
    d.shot("hud-reloaded", settle=True)
    d.s("POST", "/window", {"handle": main_handle})
    d.invoke("hud_hide")
    check("the windows' pages share one web process again", len(dt.web_processes(program.pid)) == 1,
          dt.web_processes(program.pid))

    # It works: a message sent now reaches the model with the conversation before it, and is answered.
    asked = len(dt.MockModel.requests)
    send(d, AFTER, len(answers))
    request = next((r for r in dt.MockModel.requests[asked:] if any(AFTER in u for u in users_asked(r))), None)
    check("a message sent after the reload reaches the model", request is not None,
          [users_asked(r) for r in dt.MockModel.requests[asked:]])
    if request:
        check("it reaches the model after the conversation from before the reload",
              any(FIRST in u for u in users_asked(request)), users_asked(request))
    check("its answer shows under the conversation", len(bubbles(d, "assistant")) == 2, bubbles(d, "assistant"))
    d.shot("reloaded")


def confirmation_asked_again(d, program, port, actions_log):
    """A critical desktop action waits for its confirmation, and the web process ends under the dialog: the
    page loaded again asks it again, and the approval given there lets the one action run."""
    box = dt.type_into_composer(d, "请" + dt.MockModel.DESKTOP_ASK)
    d.s("POST", f"/element/{box}/value", {"text": "\ue007"})

    wait_for("the desktop approval dialog", lambda: dt.desktop_approval_or_permission(d), bound=90)
    asked = d.text("[data-testid=approval-dialog]")

    # The page reloading itself (it does when it has lost its connection) asks it again too.
    reload_page(d)
    again = wait_for("the confirmation asked again", lambda: d.text(
        "[data-testid=approval-dialog][data-kind=desktop_action]"))
    check("the page that reloaded itself asks the open confirmation again", again == asked, [asked, again])

    end_web_processes(program, d)
    back(d, port)
    again = wait_for("the confirmation asked again", lambda: d.text(
        "[data-testid=approval-dialog][data-kind=desktop_action]"))
    check("the page loaded again asks the open confirmation again", again == asked and "Discard draft" in again,
          [asked, again])
    check("the action still waits for it", not os.path.exists(actions_log) or open(actions_log).read() == "",
          open(actions_log).read() if os.path.exists(actions_log) else "")
    d.shot("confirmation-asked-again")
    dt.click(d, "[data-testid=approval-dialog] [data-option=approve]")
    wait_for("the approved action runs", lambda: os.path.exists(actions_log) and open(actions_log).read() != "")
    answer = wait_for("the run's answer", lambda: (lambda a: a[-1] if a and "草稿已丢弃" in a[-1] else None)(
        bubbles(d, "assistant")), bound=90)
    check("approved after the reload, the run goes on to its answer", "草稿已丢弃" in answer, answer)
    check("the approved action ran once, on the destructive candidate", open(actions_log).read() == "cand-discard\n",
          open(actions_log).read())


def reload_page(d):
    """The page reloads itself (it does when it has lost its connection), and is ready again."""
    d.script("window.__beforeReload = true; location.reload(); return true;")
    wait_for("the page has reloaded", lambda: d.script("return window.__beforeReload === undefined;"))
    dt.wait_ready(d)


def principle_asked_again(d):
    """A principle the agent proposed waits for the user's approval (it goes unanswered after 600 s): the page
    reloading itself under the dialog asks it again, also after the phone said yes under its id (which grants
    none) and after a grant the full list of principles refused; the approval given once there is room saves
    the principle."""
    wait_for("the run before has ended", lambda: d.invoke("get_execution_state").get("stage") == "idle", bound=90)
    wait_for("the window is out of the run before",
             lambda: d.script("return document.querySelector('[data-testid=interrupt-button]')===null;"))
    box = dt.type_into_composer(d, "请记住：" + dt.MockModel.TENET_ASK)
    d.s("POST", f"/element/{box}/value", {"text": "\ue007"})
    asked = wait_for("the principle's approval dialog",
                     lambda: d.text("[data-testid=approval-dialog][data-kind=tenet]"), bound=90)
    check("the dialog shows the proposed principle", dt.MockModel.TENET["content"] in asked, asked)
    wait_for("the proposing turn ends", lambda: (lambda a: a and "已提请你批准" in a[-1])(bubbles(d, "assistant")), bound=90)

    reload_page(d)
    again = wait_for("the proposal asked again", lambda: d.text("[data-testid=approval-dialog][data-kind=tenet]"))
    check("the page that reloaded asks the proposed principle again", again == asked, [asked, again])
    d.shot("principle-asked-again")
    action_id = d.script("return document.querySelector('[data-testid=approval-dialog][data-kind=tenet]')"
                         ".getAttribute('data-action-id');")
    def still_waits():
        details = d.invoke("get_pending_details", {"actionId": action_id})
        return isinstance(details, dict) and details.get("action_id") == action_id

    # The phone's yes under the proposal's id is a security answer: it grants nothing, and the proposal is
    # still asked, also by a page loaded anew.
    with dt.paired_phone(d) as post:
        if post is not None:
            code, body = post("/confirm", {"action_id": action_id, "approved": True})
            check("the phone's yes under the proposal's id is taken as a security answer", code == 200, (code, body))
    check("after the phone's yes the proposal still waits", still_waits())
    reload_page(d)
    again = wait_for("the proposal asked again", lambda: d.text("[data-testid=approval-dialog][data-kind=tenet]"))
    check("after the phone's yes the page that reloaded asks the proposal again", again == asked, [asked, again])

    # The list holds its 20: the grant is refused, says why, and the proposal waits, asked again after a reload.
    have = (d.invoke("get_tenets") or {}).get("count") or 0
    for n in range(have, 20):
        d.invoke("add_tenet", {"content": f"占位原则 {n}", "priority": "low"})
    fillers = [t["id"] for t in (d.invoke("get_tenets") or {}).get("items") or [] if t.get("content", "").startswith("占位原则")]
    check("the list of principles is full", (d.invoke("get_tenets") or {}).get("count") == 20, d.invoke("get_tenets"))
    dt.click(d, "[data-testid=approval-dialog] [data-option=approve]")
    said = wait_for("the refused grant says why", lambda: d.script(
        "return Array.prototype.map.call(document.querySelectorAll('[data-testid=toast]'),function(e){return e.textContent;})"
        ".filter(function(t){return t.indexOf('TenetStore')>=0;})[0]||null;"))
    check("the refused grant says the list is full", "20/20" in said, said)
    check("after the refused grant the proposal still waits", still_waits())
    reload_page(d)
    again = wait_for("the proposal asked again", lambda: d.script(
        "var e=document.querySelector('[data-testid=approval-dialog][data-kind=tenet]');"
        "return e?[e.getAttribute('data-action-id'),e.textContent]:null;"))
    check("after the refused grant the page that reloaded asks the proposal again",
          again[0] == action_id and dt.MockModel.TENET["content"] in again[1] and "已有 20 条" in again[1], [asked, again])
    d.shot("principle-asked-after-refused-grant")

    d.invoke("delete_tenet", {"id": fillers[0]})
    dt.click(d, "[data-testid=approval-dialog] [data-option=approve]")
    saved = wait_for("the principle is saved", lambda: [t for t in (d.invoke("get_tenets") or {}).get("items") or []
                                                       if t.get("content") == dt.MockModel.TENET["content"]])
    check("approved after the reload, the principle is saved once", len(saved) == 1, saved)
    for filler in fillers[1:]:
        d.invoke("delete_tenet", {"id": filler})


def keeps_ending(d, program, port, log_path, reloads_done):
    """A web process that keeps ending: the reloads up to the bound (`reloads_done` behind), each ended
    again once its page is back, then the failure and no more reloads."""
    title = end_until_the_failure(d, program, port, reloads_done)
    text = d.text("#page-lost-text") or ""
    check(f"past {MAX_RELOADS} reloads the window says the page cannot be recovered", title == "界面无法恢复", title)
    check("and asks for a restart, naming the reloads tried",
          "重新启动 Velkor" in text and f"{MAX_RELOADS} 次" in text and "对话记录已保存" in text, text)
    check("the failure page has no bridge", d.script("return window.__VELKOR__===undefined;") is True)
    check("the program logs that it stopped reloading", re.search(
        rf"\[Window\] not loaded again: [^\n]*after {MAX_RELOADS} reloads", log_text(log_path)))
    d.shot("page-lost")

    # The failure page's own process ends too: the window is left without a page. WebKit empties a page's
    # address when its process ends, before the program hears of it in the same turn; a reload would give
    # it one again.
    end_web_processes(program, d)
    on_the_main_window(d, port, "the main window is left without a page", lambda d: d.s("GET", "/url") == "")
    check("an end after the failure page loads nothing again", d.s("GET", "/url") == "", d.s("GET", "/url"))
    check("the program still runs", program.poll() is None, program.returncode)


def the_failure_page_quits(d, program, log_path):
    """The failure page's button takes the program's exit road, as closing the main window does."""
    try:
        dt.click(d, "#page-lost-quit")
    except (RuntimeError, dt.SessionLost) as e:
        # The program may end before the driver answers the click; the end below is what counts.
        print(f"the click's answer: {e}", flush=True)
    wait_for("the program ends", lambda: "ended" if program.poll() is not None else None)
    check("the failure page's button ends the program with status 0", program.returncode == 0, program.returncode)
    text = log_text(log_path)
    check("it ends through the exit, every component stopped",
          "[Window] the failure page of 'main' asks to quit" in text and "[Exit] every component stopped" in text,
          text[-2000:])


def main():
    for tool in ("Xvfb", "WebKitWebDriver"):
        if not shutil.which(tool):
            print(f"the reload test needs {tool} (scripts/install-deps.sh installs it)")
            return 1
    os.makedirs(dt.OUT, exist_ok=True)
    homes = [tempfile.mkdtemp(prefix="velkor-reload-") for _ in range(2)]
    procs = []
    server = None
    try:
        display = dt.start_display(procs)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), dt.MockModel)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        envs = []
        for home in homes:
            envs.append(dt.program_env(home, display))
            dt.configure_home(home, envs[-1], server.server_address[1])
        # The test build's scripted UI-tree backend: one window with a destructive button.
        envs[0]["VELKOR_TEST_SEMANTIC_WINDOW"] = os.path.join(homes[0], "semantic-window.json")
        envs[0]["VELKOR_TEST_SEMANTIC_ACTIONS"] = os.path.join(homes[0], "semantic-actions.log")
        with open(envs[0]["VELKOR_TEST_SEMANTIC_WINDOW"], "w") as f:
            json.dump(dt.SEMANTIC_WINDOW, f)
        d = dt.start_driver(envs[0], procs, "reload-driver.log")

        program, port, log_path = start(envs[0], procs, d, "reload-velkor.log")
        conversation_comes_back(d, program, port, log_path)
        confirmation_asked_again(d, program, port, envs[0]["VELKOR_TEST_SEMANTIC_ACTIONS"])
        principle_asked_again(d)
        keeps_ending(d, program, port, log_path, 2)
        stop(program, procs)

        program, port, log_path = start(envs[1], procs, d, "reload-quit-velkor.log")
        check("a page that keeps ending its process ends on the failure page",
              end_until_the_failure(d, program, port) == "界面无法恢复")
        the_failure_page_quits(d, program, log_path)
    finally:
        if server:
            server.shutdown()
        dt.stop_processes(procs)
        for home in homes:
            shutil.rmtree(home, ignore_errors=True)
    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
