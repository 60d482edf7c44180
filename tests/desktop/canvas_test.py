#!/usr/bin/env python3
"""The workflow canvas in the real program under Xvfb, driven through WebKitGTK's WebDriver, with the real
workflow engine behind it.

usage: canvas_test.py <velkor executable> <output folder>

Opens the canvas from the command palette on a new draft, builds a workflow by dragging steps from the
add-step palette onto the graph (a new variable picked among the candidates), saves it, checks it with the
native validator, runs it and follows the live status of each step, starts a debug run and pauses and
resumes it, reads its trace, takes test values from the past debug run, renames the workflow on save, and sends
the intent form into the chat. Every wait is bounded and waits for a state.
"""
import http.server
import os
import shutil
import sys
import tempfile
import threading

import desktop_test as dt
from desktop_test import check, click, wait_for

WORKFLOW_ID = "wf-canvas-desktop"


def node_status(d, step_id):
    return d.script("var e=document.querySelector('[data-testid=\"node-'+arguments[0]+'\"]');"
                    "return e&&e.dataset.status;", step_id)


def click_when_still(d, css):
    """Clicks an element of the graph once it has stopped moving: fitting the view animates the nodes, and a
    node caught mid-flight is not where the pointer lands."""
    def still():
        return d.async_script(
            "var done=arguments[arguments.length-1],css=arguments[0];"
            "function at(){var l=document.querySelectorAll(css);if(!l.length)return null;"
            "var r=l[l.length-1].getBoundingClientRect();return [r.x,r.y,r.width,r.height].join(',');}"
            "var a=at();requestAnimationFrame(function(){requestAnimationFrame(function(){"
            "var b=at();done(a!==null&&a===b&&document.getAnimations().length===0);});});", css)
    wait_for(f"{css} stands still", still)
    click(d, css)


def step_ids(d):
    return d.script("return Array.from(document.querySelectorAll('[data-testid^=\"node-\"]'))"
                    ".map(function(e){return e.dataset.testid.slice(5)});")


def drag_from_palette(d, kind):
    """Drags a step kind from the add-step palette and drops it on the graph right of the last node, as the
    browser's drag and drop delivers it (dragstart on the item, dragover and drop on the graph)."""
    return d.script(
        "var item=document.querySelector('[data-testid=\"palette-'+arguments[0]+'\"]');"
        "var graph=document.querySelector('[data-testid=canvas-graph]');"
        "var nodes=document.querySelectorAll('.react-flow__node');var last=nodes[nodes.length-1].getBoundingClientRect();"
        "var box=graph.getBoundingClientRect();"
        "var x=Math.min(last.right+40, box.right-5), y=last.top+last.height/2;"
        "var data=new DataTransfer();"
        "item.dispatchEvent(new DragEvent('dragstart',{bubbles:true,dataTransfer:data}));"
        "graph.dispatchEvent(new DragEvent('dragover',{bubbles:true,cancelable:true,dataTransfer:data,clientX:x,clientY:y}));"
        "graph.dispatchEvent(new DragEvent('drop',{bubbles:true,cancelable:true,dataTransfer:data,clientX:x,clientY:y}));"
        "item.dispatchEvent(new DragEvent('dragend',{bubbles:true,dataTransfer:data}));"
        "return document.querySelectorAll('[data-testid^=\"node-\"]').length;", kind)


def set_field(d, field, value):
    el = d.find(f"[data-testid=canvas-inspector] [data-field='{field}']")
    dt.clear_field(d, f"[data-testid=canvas-inspector] [data-field='{field}']")
    d.s("POST", f"/element/{el}/value", {"text": value})
    d.script("document.querySelector(\"[data-testid=canvas-inspector] [data-field='\"+arguments[0]+\"']\").blur();"
             "return true;", field)


def open_variable_menu(d, typed):
    """Types into the selected step's capture field and gives back the text of the candidates under it."""
    el = d.find("[data-testid=canvas-inspector] [data-field='capture']")
    click(d, "[data-testid=canvas-inspector] [data-field='capture']")
    dt.clear_field(d, "[data-testid=canvas-inspector] [data-field='capture']")
    if typed:
        d.s("POST", f"/element/{el}/value", {"text": typed})
    return wait_for("the variable candidates", lambda: d.text("[data-testid='var-menu-capture']"))


def pick_new_variable(d, name):
    """Names a new variable in the capture field by its "＋新建变量" candidate."""
    open_variable_menu(d, name)
    offer = wait_for("the new-variable candidate", lambda: d.text("[data-testid=var-new]"))
    check("the variable field offers the typed name as a new variable", offer == f"＋新建变量 {name}", offer)
    click(d, "[data-testid=var-new]")
    dt.gone(d, "[data-testid='var-menu-capture']")


def set_debug_variables(d, text):
    el = d.find("[data-testid=debug-variables]")
    dt.clear_field(d, "[data-testid=debug-variables]")
    d.s("POST", f"/element/{el}/value", {"text": text})


def status_text(d):
    return d.text("[data-testid=canvas-status]") or ""


def stored_steps(d):
    listed = d.invoke("wf_list")
    for w in (listed or {}).get("workflows", []):
        if w.get("id") == WORKFLOW_ID:
            return w.get("steps", [])
    return None


def canvas_road(d):
    # A new draft, the only one: the canvas opened from the palette opens it.
    saved = d.invoke("wf_save", {"workflow": {"id": WORKFLOW_ID, "name": "画布验收", "status": "Draft", "steps": []}})
    check("the draft is created", isinstance(saved, dict) and saved.get("saved") is True, saved)
    d.script("window.dispatchEvent(new KeyboardEvent('keydown',{key:'k',ctrlKey:true,bubbles:true}));return true;")
    click(d, "[data-palette=canvas]")
    wait_for("the canvas opens", lambda: d.text("[data-testid=canvas-title]") == "画布验收")
    check("the canvas opens on the draft", d.text("[data-testid=canvas-title]") == "画布验收")

    # Three delay steps dragged from the palette.
    click(d, "[data-testid=canvas-palette]")
    wait_for("the add-step palette", lambda: d.text("[data-testid=canvas-palette-list]"))
    for n in range(1, 4):
        drag_from_palette(d, "sleep")
        wait_for(f"step {n} on the graph", lambda: len(step_ids(d)) == n)
    ids = step_ids(d)
    check("three steps were dropped on the graph", len(ids) == 3 and all(i.startswith("sleep_") for i in ids), ids)
    check("the canvas counts the edits as unsaved", d.script(
        "return document.querySelector('[data-testid=canvas-page]').dataset.dirty;") == "1")
    # Names for the steps and a longer last delay, through the inspector (the palette closed, the view fitted
    # to the graph beside the inspector, as a person makes room).
    click(d, "[data-testid=canvas-palette]")
    dt.gone(d, "[data-testid=canvas-palette-list]")
    for n, step in enumerate(ids, 1):
        click(d, ".react-flow__controls-fitview")
        click_when_still(d, f"[data-testid='node-{step}']")
        wait_for("the inspector", lambda: d.text("[data-testid=canvas-inspector]"))
        set_field(d, "name", f"等待{n}")
        wait_for("the name on the node", lambda: f"等待{n}" in (d.text(f"[data-testid='node-{step}']") or ""))
        if n == 1:
            pick_new_variable(d, "wait_out")
        if n == 2:
            menu = open_variable_menu(d, "")
            check("the next step's variable field offers the first step's capture", "wait_out" in menu, menu)
            d.script("document.querySelector(\"[data-testid=canvas-inspector] [data-field='capture']\").blur();return true;")
    set_field(d, "do.sleep", "3")
    d.shot("canvas-built", settle=True)

    click(d, "[data-testid=canvas-save]")
    wait_for("the save", lambda: status_text(d) in ("已保存",) or "失败" in status_text(d) or "阻断" in status_text(d))
    check("saving reports success", status_text(d) == "已保存", status_text(d))
    stored = stored_steps(d) or []
    check("the engine stores the three steps in order with their names",
          [s.get("name") for s in stored] == ["等待1", "等待2", "等待3"] and
          [s.get("id") for s in stored] == ids, stored)
    check("the last delay is three seconds", (stored[-1].get("do") if stored else None) == {"sleep": 3}, stored[-1:])
    check("the first step captures the new variable picked for it", stored[0].get("capture") == "wait_out", stored[:1])

    click(d, "[data-testid=canvas-validate]")
    wait_for("the native check", lambda: "后端校验" in status_text(d) or "校验失败" in status_text(d))
    check("the native validator passes the workflow", status_text(d) == "后端校验通过", status_text(d))

    # A run with live status per step.
    click(d, "[data-testid=canvas-run]")
    wait_for("a step runs", lambda: any(node_status(d, i) == "running" for i in ids), bound=30)
    d.shot("canvas-running")
    check("a running step shows it on the graph", True)
    wait_for("every step completed", lambda: all(node_status(d, i) == "completed" for i in ids), bound=60)
    log = wait_for("the run's end in the log", lambda: (lambda t: t if t and "运行结束" in t else None)(
        d.text("[data-testid=run-log]")), bound=30)
    check("the run log follows the run to its end", "工作流开始运行" in log and "完成 · 等待3" in log and
          "运行结束 · Success" in log, log)
    d.shot("canvas-run-done")
    click(d, "[data-testid=tab-problems]")
    problems = wait_for("the problems after the run", lambda: d.text("[data-testid=problem-list]"))
    check("the finished run leaves no problem (its record of the whole workflow is no missing step)",
          problems == "没有问题", problems)
    click(d, "[data-testid=tab-logs]")

    # A debug run from the start through the last step, paused and resumed.
    click(d, ".react-flow__controls-fitview")
    click(d, f"[data-testid='node-{ids[2]}']")
    click(d, "[data-testid=inspector-debug]")
    wait_for("the debug panel", lambda: d.text("[data-testid=canvas-debug]"))
    d.script("var s=document.querySelector('[data-testid=debug-mode]');"
             "var set=Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype,'value').set;"
             "set.call(s,'through');s.dispatchEvent(new Event('change',{bubbles:true}));return true;")
    set_debug_variables(d, '{"wn": 123}')
    click(d, "[data-testid=debug-start]")
    wait_for("the debug run runs", lambda: d.script(
        "var e=document.querySelector('[data-testid=debug-status]');return e&&e.dataset.status==='running';"), bound=30)
    click(d, "[data-testid=debug-pause]")
    wait_for("the pause", lambda: d.script(
        "var e=document.querySelector('[data-testid=debug-status]');return e&&e.dataset.status==='paused';"), bound=30)
    check("the debug run shows as paused", d.text("[data-testid=debug-status]") == "已暂停",
          d.text("[data-testid=debug-status]"))
    hidden = d.script("return Array.from(document.querySelectorAll('.react-flow__node')).filter(function(e){"
                      "return getComputedStyle(e).visibility==='hidden';}).map(function(e){return e.dataset.id;});")
    check("every step stays drawn while its status changes (none waits hidden to be measured again)", hidden == [], hidden)
    d.shot("canvas-debug-paused")
    click(d, "[data-testid=debug-resume]")
    # Run through the selected (last) step, the run stops after it once more, at the breakpoint.
    wait_for("the breakpoint after the selected step", lambda: d.script(
        "var e=document.querySelector('[data-testid=debug-status]');return e&&e.dataset.status==='paused'&&"
        "(document.querySelector('[data-testid=run-log]')||{}).textContent.indexOf('选中节点已执行完毕')>=0;"), bound=60)
    check("the debug run stops at the breakpoint after the selected step", True)
    click(d, "[data-testid=debug-resume]")
    wait_for("the debug run ends", lambda: d.script(
        "var e=document.querySelector('[data-testid=debug-status]');return e&&e.dataset.status!=='running'&&"
        "e.dataset.status!=='paused';"), bound=60)
    check("the resumed debug run finishes", d.text("[data-testid=debug-status]") == "执行完成",
          d.text("[data-testid=debug-status]"))
    trace = wait_for("the invocation's trace", lambda: d.text("[data-testid=canvas-debug] [data-testid=trace-content]"),
                     bound=30)
    check("the debug panel reads the step's trace", trace is not None, trace)
    # Test values for the next debug run, from the variables after the step in a past run.
    click(d, "[data-testid=debug-history-load]")
    wait_for("the past runs of the step", lambda: d.script(
        "var s=document.querySelector('[data-testid=debug-history-run]');return s&&s.options.length>=2;"), bound=30)
    # The newest run is the debug run, begun with the test value wn: the variables before the step hold it.
    set_debug_variables(d, "{}")
    click(d, "[data-testid=debug-history-fill]")
    values = wait_for("the test values from the past run", lambda: d.script(
        "var v=document.querySelector('[data-testid=debug-variables]').value;"
        "return v.indexOf('wn')>=0?v:null;"), bound=30)
    check("the test values are the variables before the step in the past debug run",
          '"wn": 123' in values, values)
    d.shot("canvas-debug-history", settle=True)

    # The trace viewer lists both runs and reads an invocation's definition.
    click(d, "[data-testid=canvas-traces]")
    wait_for("the run traces", lambda: d.script(
        "return document.querySelectorAll('[data-testid=trace-runs] > li').length>=2;"), bound=30)
    click(d, f"[data-testid='trace-inv-{ids[0]}']")
    click(d, "[data-testid=trace-tab-definition]")
    definition = wait_for("the definition tab", lambda: (lambda t: t if t and ids[0] in t else None)(
        d.text("[data-testid=canvas-traces-panel] [data-testid=trace-content]")), bound=30)
    check("the trace viewer shows the step's definition", ids[0] in definition, definition)
    d.shot("canvas-traces", settle=True)

    # A new name in the title renames the workflow on save.
    click(d, "[data-testid=canvas-rename]")
    # The field opens with its text selected: typing replaces it.
    name_field = d.find("[data-testid=canvas-name]")
    d.s("POST", f"/element/{name_field}/value", {"text": "画布验收改名\ue007"})
    wait_for("the new title", lambda: d.text("[data-testid=canvas-title]") == "画布验收改名")
    click(d, "[data-testid=canvas-save]")
    # The status line may still hold the last run's note on a switched-off permission (which says its steps
    # would fail): only the save's own answer ends the wait.
    wait_for("the save with the new name",
             lambda: status_text(d).startswith("已保存") or status_text(d).startswith("保存失败"))
    check("saving reports the rename", status_text(d) == "已保存，工作流已重命名为 画布验收改名", status_text(d))
    names = [w.get("name") for w in (d.invoke("wf_list") or {}).get("workflows", []) if w.get("id") == WORKFLOW_ID]
    check("the engine stores the new name", names == ["画布验收改名"], names)

    # The intent form goes into the chat input in workflow mode; the canvas closes.
    click(d, "[data-testid=canvas-intent]")
    wait_for("the intent form", lambda: d.text("[data-testid=canvas-intent-form]"))
    for css, text in (("[data-testid=intent-stage-0]", "准备"), ("[data-testid=intent-step-0-0]", "打开报表页面")):
        el = d.find(css)
        d.s("POST", f"/element/{el}/value", {"text": text})
    d.shot("canvas-intent")
    click(d, "[data-testid=intent-submit]")
    dt.gone(d, "[data-testid=canvas-page]")
    composer = wait_for("the instruction in the composer", lambda: d.script(
        "var e=document.querySelector('[data-testid=composer-input]');return e&&e.value;"))
    check("the intent form's instruction is in the chat input",
          composer.startswith("[意图表单→工作流] 请把以下意图整理为可执行 V2 工作流「画布验收改名」（id=wf-canvas-desktop）：")
          and "阶段1「准备」\n- 打开报表页面" in composer, composer)
    mode = wait_for("workflow mode", lambda: (lambda m: m if m == "workflow" else None)(d.invoke("get_current_mode")))
    check("the conversation is in workflow mode for the instruction", mode == "workflow", mode)
    d.shot("canvas-intent-sent")


def main():
    if not shutil.which("Xvfb") or not shutil.which("WebKitWebDriver"):
        print("desktop tests need Xvfb and WebKitWebDriver (scripts/install-deps.sh installs them)")
        return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-canvas-")
    procs = []
    server = None
    d = None
    try:
        display = dt.start_display(procs)
        env = dt.program_env(home, display)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), dt.MockModel)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        dt.configure_home(home, env, server.server_address[1])
        d = dt.open_session(env, procs, "canvas-velkor.log")
        dt.wait_ready(d)
        canvas_road(d)
    finally:
        dt.end_session(d)
        if server:
            server.shutdown()
        dt.stop_processes(procs)
        shutil.rmtree(home, ignore_errors=True)

    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
