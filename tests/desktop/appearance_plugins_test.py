#!/usr/bin/env python3
"""Themes, plugin apps and the phone page in the real program under Xvfb, driven through WebKitGTK's
WebDriver, against the loopback mock model server and the mock relay.

usage: appearance_plugins_test.py <velkor executable> <output folder>

Themes: the three bases (a screenshot of each), a custom theme, a skin, export and import, one snapshot
after a burst of changes. Plugins: the sample plugins exported, packed and installed, opened from the list,
kv, toasts, the theme, a chat against the mock model, refused calls, foreign messages ignored, minimise and
restore; a plugin of its own that runs a workflow once the user grants it in the window. The phone page: the server on and off, the password, the relay's channels, the QR code read back
from a screenshot by zbarimg. Every wait is bounded and waits for a state.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.request
import zipfile

import desktop_test as dt
from desktop_test import check, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
MOCK_RELAY = os.path.join(HERE, "..", "npm", "mock-relay", "relay.mjs")
RELAY_TOKEN = "relay-device-token-0123456789"
HELLO = "com.velkor.hello"
AGENT_CHAT = "com.velkor.agent-chat"
BASES = {"dark": "#14161c", "light": "#f5f6f8", "fresh": "#edf5f0"}  # each theme's window ground


def start_mock_relay(log_name):
    """The mock relay (npm, tests/npm/mock-relay) on loopback: its process and the ports it listens on."""
    relay = subprocess.Popen(["node", MOCK_RELAY, "--token", RELAY_TOKEN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=open(os.path.join(dt.OUT, log_name), "w"), text=True, start_new_session=True)
    return relay, json.loads(relay.stdout.readline())


def stop_mock_relay(relay):
    """Ends the mock relay by closing its input; its group is stopped when it does not end within the bound."""
    if relay is None:
        return
    relay.stdin.close()
    try:
        relay.wait(timeout=20)
    except subprocess.TimeoutExpired:
        os.killpg(relay.pid, 15)
        relay.wait(timeout=20)


def click(d, css):
    """A pointer click on the last match, once it is scrolled into the middle of its scrolling box."""
    wait_for(f"{css} is there", lambda: d.script(
        "var l=document.querySelectorAll(arguments[0]);if(!l.length)return false;"
        "l[l.length-1].scrollIntoView({block:'center'});return true;", css))
    dt.click(d, css)


def css_colour(hex_colour):
    n = int(hex_colour[1:], 16)
    return f"rgb({n >> 16}, {(n >> 8) & 255}, {n & 255})"


def page_state(d):
    return d.script("var r=document.documentElement;return {theme:r.getAttribute('data-theme'),"
                    "accent:r.style.getPropertyValue('--accent'),"
                    "themes:JSON.parse(localStorage.getItem('velkor_custom_themes')||'[]'),"
                    "active:localStorage.getItem('velkor_custom_active'),"
                    "bg:getComputedStyle(document.body).backgroundColor};")


def toast_shown(d, text):
    return wait_for(f"the notice {text!r}", lambda: d.script(
        "var l=document.querySelectorAll('[data-testid=toast]');"
        "for(var i=0;i<l.length;i++){if(l[i].textContent.indexOf(arguments[0])>=0)return l[i].textContent;}"
        "return null;", text))


def open_palette_item(d, item):
    d.script("window.dispatchEvent(new KeyboardEvent('keydown',{key:'k',ctrlKey:true,bubbles:true}));return true;")
    click(d, f"[data-palette={item}]")


def open_appearance(d):
    if not d.script("return !!document.querySelector('[data-testid=appearance-panel]');"):
        click(d, "[data-testid=open-appearance]")
    wait_for("the appearance panel", lambda: d.script("return !!document.querySelector('[data-testid=appearance-panel]');"))


def import_theme(d, text, name="theme.json"):
    """Hands a file to the panel's import input, as choosing it in the file dialog does."""
    d.script("var i=document.querySelector('[data-testid=theme-import-file]');var t=new DataTransfer();"
             "t.items.add(new File([arguments[0]],arguments[1],{type:'application/json'}));i.files=t.files;"
             "i.dispatchEvent(new Event('change',{bubbles:true}));return true;", text, name)


def snapshot_css(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/plugins-shared/theme.css", timeout=10) as r:
        return r.read().decode()


def themes(d, home):
    open_appearance(d)
    for base, background in BASES.items():
        click(d, f"[data-testid=appearance-panel] [data-base={base}]")
        state = wait_for(f"the {base} theme applies", lambda: (lambda s: s if s["theme"] == base and
                                                                        s["bg"] == css_colour(background) else None)(page_state(d)))
        check(f"choosing {base} sets the page's theme and its ground colour", True)
        check(f"{base} is kept for the next start", d.script("return localStorage.getItem('velkor_theme');") == base)
        d.shot(f"theme-{base}", settle=True)

    # A burst of changes hands one snapshot to the native side, 300 ms after the last.
    # (Counted where the bridge hands each call to the native side.)
    d.script("window.__snapshots=[];var p=Object.getPrototypeOf(window.webkit.messageHandlers.velkor),post=p.postMessage;"
             "p.postMessage=function(m){try{var c=JSON.parse(m);if(c.cmd==='theme_snapshot_save')window.__snapshots.push(c.args);}"
             "catch(e){}return post.apply(this,arguments);};return true;")
    d.script("['light','dark','fresh'].forEach(function(b){document.querySelector("
             "'[data-testid=appearance-panel] [data-base='+b+']').click();});return true;")
    wait_for("the snapshot is saved", lambda: d.script("return window.__snapshots.length>0;"))
    port = d.invoke("mobile_server_ensure")["port"]
    wait_for("the phone server serves the saved theme", lambda: "base: fresh" in snapshot_css(port))
    check("a burst of theme changes saves the snapshot once, with the look at the end",
          d.script("return window.__snapshots;") == [{"base": "fresh", "overrides": {}}], d.script("return window.__snapshots;"))

    # A custom theme: the accent in its short form, saved as a user theme.
    field = d.find("[data-colour-text='--accent']")
    # Ctrl+A, then the short form and Enter, as a person edits the field.
    d.s("POST", f"/element/{field}/value", {"text": "\ue009a\ue009e11\ue007"})
    wait_for("the preview applies", lambda: page_state(d)["accent"] == "#ee1111")
    check("a colour change shows the custom badge", d.text("[data-testid=custom-badge]") == "自定义")
    click(d, "[data-testid=theme-save]")
    toast_shown(d, "自定义主题已保存")
    state = page_state(d)
    saved = [t for t in state["themes"] if t["id"] == state["active"]]
    check("saving keeps the theme with the accent and its derived values",
          len(saved) == 1 and saved[0]["base"] == "fresh" and saved[0]["overrides"].get("--accent") == "#ee1111"
          and saved[0]["overrides"].get("--accent-hover") == "#f24d4d", state["themes"])
    port_css = wait_for("the snapshot follows the saved theme", lambda: (lambda c: c if "#ee1111" in c else None)(snapshot_css(port)))
    check("the plugin pages' theme sheet carries the override", "--accent: #ee1111;" in port_css, port_css)

    # Export, then import the file back: the same theme returns.
    d.script("window.__exported=[];var o=URL.createObjectURL;URL.createObjectURL=function(b){"
             "b.text().then(function(t){window.__exported.push(t)});return o.call(URL,b);};"
             "document.addEventListener('click',function(e){var a=e.target.closest&&e.target.closest('a[data-download]');"
             "if(a)window.__downloadName=a.download;},true);return true;")
    click(d, "[data-testid=theme-more]")
    click(d, "[data-testid=theme-export]")
    exported = wait_for("the export", lambda: d.script("return window.__exported[0]||null;"))
    theme = json.loads(exported)
    check("the export is the active theme as indented JSON", theme["id"] == saved[0]["id"] and exported.startswith('{\n  "'),
          exported[:200])
    check("the export's file is named after the theme", d.script("return window.__downloadName;") == "未命名主题.json",
          d.script("return window.__downloadName;"))
    saved_file = os.path.join(home, "Downloads", "未命名主题.json")
    wait_for("the export is saved in the downloads folder", lambda: os.path.isfile(saved_file) and
             open(saved_file, encoding="utf-8").read() == exported)
    check("the export is saved as a file in the downloads folder", True)
    picture = dt.tiny_png(os.path.join(home, "pictures", "skin.png"))
    theme.update({"id": "ct-imported", "name": "导入的主题", "skin": picture})
    import_theme(d, json.dumps(theme, ensure_ascii=False, indent=2))
    toast_shown(d, "自定义主题已导入")
    state = page_state(d)
    imported = [t for t in state["themes"] if t["id"] == "ct-imported"]
    check("the imported theme is kept as it was exported and becomes the active one",
          len(imported) == 1 and imported[0]["overrides"] == saved[0]["overrides"] and state["active"] == "ct-imported",
          state)
    skin = wait_for("the skin shows", lambda: d.script(
        "var s=document.querySelector('[data-testid=skin-layer]');return s&&s.getAttribute('data-skin');"))
    check("the imported theme's skin is shown from the local picture", skin.startswith("blob:"), skin)
    d.shot("theme-custom-skin", settle=True)

    # An imported file may not carry style rules.
    before = len(page_state(d)["themes"])
    import_theme(d, json.dumps({"name": "x", "base": "dark", "overrides": {"--accent": "red;}body{display:none"}}))
    toast_shown(d, "导入失败：需包含 name / base / overrides 字段，overrides 须为 CSS 变量字符串映射")
    check("a theme whose override closes the rule is refused", len(page_state(d)["themes"]) == before)

    click(d, "[data-testid=theme-more]")
    click(d, "[data-testid=theme-disable]")
    wait_for("the custom theme is off", lambda: page_state(d)["active"] is None)
    check("turning the custom theme off keeps the list", len(page_state(d)["themes"]) == before)
    wait_for("the skin goes", lambda: d.script("return document.querySelector('[data-testid=skin-layer]')===null;"))
    click(d, "[data-testid=appearance-panel] [data-base=dark]")
    click(d, "[data-testid=appearance-close]")
    return port


def pack_sample(d, home, sample):
    folder = os.path.join(home, "samples")
    os.makedirs(folder, exist_ok=True)
    exported = d.invoke("plugin_export_sample", {"sampleId": sample, "destDir": folder})
    check(f"the sample {sample} is exported", isinstance(exported, str) and os.path.isdir(exported), exported)
    package = os.path.join(home, f"{sample}.zip")
    with zipfile.ZipFile(package, "w") as z:
        for name in sorted(os.listdir(exported)):
            z.write(os.path.join(exported, name), name)
    installed = d.invoke("plugin_app_install", {"path": package})
    check(f"the zipped sample {sample} installs", isinstance(installed, dict), installed)
    # The program's own package of it installs again in its place.
    packed = os.path.join(home, f"{sample}.velk")
    answer = d.invoke("plugin_app_pack", {"id": installed["id"], "destPath": packed})
    check(f"the sample {sample} packs into a .velk", os.path.isfile(packed), answer)
    d.invoke("plugin_app_uninstall", {"id": installed["id"]})
    installed = d.invoke("plugin_app_install", {"path": packed})
    check(f"the packed sample {sample} installs", isinstance(installed, dict), installed)


def in_frame(d, css="[data-testid=plugin-frame]"):
    frame = wait_for("the plugin frame", lambda: d.script("return document.querySelector(arguments[0]);", css))
    d.s("POST", "/frame", {"id": frame})


def to_top(d):
    d.s("POST", "/frame", {"id": None})


def bridge_call(d, method, params):
    """A call from inside the plugin page through its bridge: the payload, or {"error": {...}}."""
    return d.async_script("var done=arguments[arguments.length-1];"
                          "window.VelkorBridge.call(arguments[0],arguments[1]).then(function(v){done({ok:v})},"
                          "function(e){done({error:e})});", method, params)


FLOW = "com.velkor.flow-test"


def workflow_plugin(d, home):
    """A plugin that may run workflows, through the real host: the list it sees, the user's grant asked in the
    main window, and each run's outcome as the page gets it."""
    saved = d.invoke("wf_save", {"workflow": {"id": "wf-empty", "name": "空流程", "status": "Draft", "steps": []}})
    check("the workflow is saved", saved is not None, saved)
    package = os.path.join(home, "flow.zip")
    manifest = {"id": FLOW, "name": "Flow Test", "version": "1.0.0", "entry": "index.html", "icon": "icon.svg",
                "permissions": ["workflow.run"]}
    with zipfile.ZipFile(package, "w") as z:
        z.writestr("manifest.json", json.dumps(manifest))
        z.writestr("icon.svg", '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8"><rect width="8" height="8"/></svg>')
        z.writestr("index.html", '<!doctype html><meta charset="utf-8"><title>Flow</title>'
                                 '<script src="/plugins-shared/bridge.js"></script><p id="ok">flow</p>')
    installed = d.invoke("plugin_app_install", {"path": package})
    check("a plugin that declares workflow.run installs", isinstance(installed, dict), installed)
    open_palette_item(d, "plugins")
    click(d, f"[data-plugin-id='{FLOW}'] [data-testid=plugin-open]")
    in_frame(d)
    wait_for("the flow plugin has its init", lambda: d.script("return window.VelkorBridge&&window.VelkorBridge.getState().ready;"))
    listed = bridge_call(d, "workflow.list", {})
    check("before the user grants one, the plugin sees no workflow", listed == {"ok": []}, listed)
    d.async_script("var done=arguments[arguments.length-1];window.__run=null;"
                         "window.VelkorBridge.call('workflow.run',{id:'wf-empty'}).then(function(v){window.__run={ok:v}},"
                         "function(e){window.__run={error:e}});done(true);")
    to_top(d)
    asked = wait_for("the grant is asked in the main window", lambda: d.text("[data-testid=security-dialog]"), bound=30)
    check("the grant names the plugin and the workflow", f"插件 {FLOW} 请求运行工作流「空流程」（wf-empty）" in asked, asked)
    click(d, "[data-testid=security-dialog] [data-option=once]")
    in_frame(d)
    run = wait_for("the run's outcome", lambda: d.script("return window.__run;"), bound=60)
    check("the granted run answers the engine's outcome alone", run == {"ok": {"status": "completed"}}, run)
    listed = bridge_call(d, "workflow.list", {})
    check("the granted workflow is listed field by field",
          listed == {"ok": [{"id": "wf-empty", "name": "空流程", "status": "Draft", "stepCount": 0}]}, listed)
    again = bridge_call(d, "workflow.run", {"id": "wf-empty"})
    check("a granted workflow runs again without asking", again == {"ok": {"status": "completed"}}, again)
    missing = bridge_call(d, "workflow.run", {"id": "nope"})
    error = missing.get("error", {})
    check("a run of a workflow that does not exist fails with the program's reason",
          error.get("code") == "WORKFLOW_RUN_FAILED" and error.get("message", "").endswith("工作流 nope 不存在"), missing)
    to_top(d)
    check("no grant was asked for the second run", not d.text("[data-testid=security-dialog]"))
    toast_shown(d, f"插件「{FLOW}」未能启动工作流")


UPGRADED = "com.velkor.upgrade-test"


def upgrade_package(home, version, shown):
    package = os.path.join(home, f"upgrade-{version}.zip")
    manifest = {"id": UPGRADED, "name": "Upgrade Test", "version": version, "entry": "index.html", "icon": "icon.svg",
                "permissions": []}
    with zipfile.ZipFile(package, "w") as z:
        z.writestr("manifest.json", json.dumps(manifest))
        z.writestr("icon.svg", '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8"><rect width="8" height="8"/></svg>')
        z.writestr("index.html", '<!doctype html><meta charset="utf-8"><title>Upgrade</title>'
                                 '<p id="v">-</p><script src="app.js"></script>')
        z.writestr("app.js", f"document.getElementById('v').textContent = {json.dumps(shown)};")
    return package


def plugin_upgrade(d, home):
    """A plugin upgraded in place runs its new script the next time it opens in the host, not the one the
    window's cache kept from before."""
    if d.script("return !!document.querySelector('[data-testid=plugin-host]');"):
        click(d, "[data-testid=plugin-back]")
        dt.gone(d, "[data-testid=plugin-host]")
    for version, shown in (("1.0.0", "v1"), ("1.0.1", "v2")):
        installed = d.invoke("plugin_app_install", {"path": upgrade_package(home, version, shown)})
        check(f"the plugin installs at {version}", isinstance(installed, dict), installed)
        # Installed behind the list's back (the plugin host's way back opens it): the list reads the plugins
        # again when it opens afresh.
        if d.script("return !!document.querySelector('[data-overlay=github]');"):
            click(d, "[data-overlay=github] .modal-close")
            dt.gone(d, "[data-overlay=github]")
        open_palette_item(d, "plugins")
        click(d, f"[data-plugin-id='{UPGRADED}'] [data-testid=plugin-open]")
        in_frame(d, f"[data-testid=plugin-host][data-plugin='{UPGRADED}'] [data-testid=plugin-frame]")
        seen = wait_for(f"the plugin shows what its script says at {version}",
                        lambda: (lambda v: v if v not in (None, "", "-") else None)(d.text("#v")))
        check(f"at {version} the plugin runs that version's script", seen == shown, seen)
        to_top(d)
        click(d, "[data-testid=plugin-back]")
        dt.gone(d, "[data-testid=plugin-host]")


def plugins(d, port):
    program_version = (d.invoke("get_app_version") or {}).get("version")
    check("the program names its version", isinstance(program_version, str) and program_version != "", program_version)
    open_palette_item(d, "plugins")
    wait_for("the plugin list", lambda: d.script(
        "return document.querySelectorAll('[data-testid=plugins-page] [data-plugin-id]').length===2;"))
    d.shot("plugins-list", settle=True)
    marks = d.script("return [].map.call(document.querySelectorAll('[data-testid=plugins-page] [data-plugin-id]'),"
                     "function(r){var m=r.querySelector('[data-testid=plugin-sample]');return m&&m.textContent;});")
    check("the list marks both sample plugins (their manifests say sample) as 示例", marks == ["示例", "示例"], marks)
    check("nothing opens a plugin before the user picks one", d.script(
        "return document.querySelector('[data-testid=plugin-host]')===null;"))
    click(d, f"[data-plugin-id='{HELLO}'] [data-testid=plugin-open]")
    src = wait_for("the plugin frame", lambda: d.script(
        "var f=document.querySelector('[data-testid=plugin-frame]');return f&&[f.getAttribute('src'),f.getAttribute('sandbox')];"))
    check("the plugin loads from the phone server in a frame that may only run scripts",
          src == [f"http://127.0.0.1:{port}/plugins/{HELLO}/", "allow-scripts"], src)

    in_frame(d)
    try:
        wait_for("the plugin has its init", lambda: d.text("#theme") == "主题: dark", bound=15)
    except TimeoutError:
        print(d.async_script("var done=arguments[arguments.length-1];var r=[];var s=document.createElement('script');s.src='/plugins-shared/bridge.js';"
                             "s.onload=function(){r.push('rel ok '+!!window.VelkorBridge);t2()};s.onerror=function(){r.push('rel err');t2()};document.head.appendChild(s);"
                             "function t2(){var u=document.createElement('script');u.src=location.origin+'/plugins-shared/bridge.js';u.onload=function(){r.push('abs ok');done(r)};u.onerror=function(){r.push('abs err '+location.origin);done(r)};document.head.appendChild(u);}"))
        import urllib.request as ur
        with ur.urlopen(f"http://127.0.0.1:{port}/plugins-shared/bridge.js", timeout=10) as r:
            print(r.status, dict(r.headers))
        with ur.urlopen(f"http://127.0.0.1:{port}/plugins/{HELLO}/", timeout=10) as r:
            print(r.status, dict(r.headers))
        to_top(d)
        d.shot("debug-plugin")
        raise
    check("init hands the plugin the current theme", d.text("#theme") == "主题: dark", d.text("#theme"))
    swatch = d.script("return getComputedStyle(document.querySelector('.swatch')).backgroundColor;")
    check("the plugin's swatches show the dark base's tokens", swatch == "rgb(10, 10, 16)", swatch)
    click(d, "#inc")
    click(d, "#inc")
    wait_for("the count", lambda: d.text("#count") == "2")
    got = bridge_call(d, "theme.get", {})
    check("theme.get answers the theme snapshot", got == {"ok": {"base": "dark", "overrides": {}}}, got)
    refused = bridge_call(d, "agent.chat", {"message": "你好"})
    check("a call without the permission is refused", refused.get("error", {}).get("code") == "PERMISSION_DENIED", refused)
    refused = bridge_call(d, "workflow.run", {"id": "wf-x"})
    check("a workflow run without the permission is refused",
          refused.get("error", {}).get("code") == "PERMISSION_DENIED", refused)
    # The page shows its count before its kv.set is answered: wait for the stored value, not the display
    # (a second set overtaken by the first would leave 1 and fail here).
    try:
        kv = wait_for("the stored count", lambda: (
            lambda v: v if v == {"ok": 2} else None)(bridge_call(d, "kv.get", {"key": "count"})))
    except TimeoutError as e:
        kv = str(e)
    check("kv.set and kv.get keep the plugin's value", kv == {"ok": 2}, kv)
    # What the host handed the page at init, field by field, from the installed manifest and the window.
    state = d.script("var s=window.VelkorBridge.getState();"
                     "return [s.ready,s.pluginId,s.permissions,s.theme,s.locale,s.hostVersion];")
    check("init carries the plugin's id, its declared permissions, the theme, the window's language and the "
          "program's version", state == [True, HELLO, ["kv", "notify", "theme.get"], {"base": "dark", "overrides": {}},
                                         "zh", program_version], state)
    # Each call through the real host to the program's command and back: the answer as the page gets it.
    note = {"text": "笔记", "n": 1.5, "tags": ["a", None], "done": False}
    calls = [
        ("kv.set", {"key": "note", "value": note}, {"ok": None}),
        ("kv.get", {"key": "note"}, {"ok": note}),
        ("kv.keys", {}, {"ok": ["count", "note"]}),
        ("kv.set", {"key": "empty"}, {"ok": None}),
        ("kv.get", {"key": "empty"}, {"ok": None}),
        ("kv.delete", {"key": "empty"}, {"ok": None}),
        ("kv.delete", {"key": "note"}, {"ok": None}),
        ("kv.delete", {"key": "never-set"}, {"ok": None}),
        ("kv.get", {"key": "note"}, {"ok": None}),
        ("kv.keys", {}, {"ok": ["count"]}),
        ("kv.get", {"key": ""}, {"error": {"code": "INVALID_PARAMS", "message": "INVALID_PARAMS"}}),
        ("kv.set", {"value": 1}, {"error": {"code": "INVALID_PARAMS", "message": "INVALID_PARAMS"}}),
        ("notify.toast", {"text": ""}, {"error": {"code": "INVALID_PARAMS", "message": "INVALID_PARAMS"}}),
        ("workflow.list", {}, {"error": {"code": "PERMISSION_DENIED", "message": "PERMISSION_DENIED"}}),
        ("fs.read", {"path": "/etc/passwd"}, {"error": {"code": "UNKNOWN_METHOD", "message": "UNKNOWN_METHOD"}}),
    ]
    for method, params, expected in calls:
        got = bridge_call(d, method, params)
        check(f"{method} {json.dumps(params, ensure_ascii=False)} answers as the page reads it", got == expected, got)
    to_top(d)
    keys = d.invoke("plugin_kv_keys", {"id": HELLO})
    check("the plugin's store holds only what the page left in it", keys == ["count"], keys)
    # Switched off on the plugin page while it is open: the program refuses its next call, and the page hears why.
    d.invoke("plugin_app_set_enabled", {"id": HELLO, "enabled": False})
    in_frame(d)
    refused = bridge_call(d, "kv.get", {"key": "count"})
    to_top(d)
    d.invoke("plugin_app_set_enabled", {"id": HELLO, "enabled": True})
    error = refused.get("error", {})
    check("a call of a plugin switched off meanwhile is refused with the program's reason",
          error.get("code") == "INTERNAL_ERROR" and error.get("message", "").endswith(f"插件 {HELLO} 已禁用"), refused)
    toast_shown(d, "插件「com.velkor.hello」未能启动工作流：插件未声明该权限")
    check("a refused workflow run shows its warning in the main window", True)
    in_frame(d)
    click(d, "#toast")
    to_top(d)
    toast_shown(d, "来自插件：Hello Velkor！")
    check("notify.toast shows the plugin's text in the main window", True)
    check("the plugin's value is kept natively", d.invoke("plugin_kv_get", {"id": HELLO, "key": "count"}) == 2)
    d.shot("plugin-hello", settle=True)

    # A message from the window itself or from another frame is not the plugin's, whatever it says.
    d.script("window.postMessage({velkor:1,type:'call',id:'forged',method:'kv.set',params:{key:'count',value:555}},'*');"
             "var f=document.createElement('iframe');f.id='foreign';f.setAttribute('sandbox','allow-scripts');"
             "f.src=arguments[0];document.body.appendChild(f);return true;", f"http://127.0.0.1:{port}/plugins/{HELLO}/")
    in_frame(d, "#foreign")
    wait_for("the foreign copy has its bridge", lambda: d.script("return !!window.VelkorBridge;"))
    d.script("parent.postMessage({velkor:1,type:'ready'},'*');"
             "parent.postMessage({velkor:1,type:'call',id:'foreign',method:'kv.set',params:{key:'count',value:777}},'*');"
             "return true;")
    to_top(d)
    in_frame(d)
    # Posted after the forged ones, so answered after them.
    kv = bridge_call(d, "kv.get", {"key": "count"})
    to_top(d)
    check("messages from another frame or origin are ignored",
          kv == {"ok": 2} and d.invoke("plugin_kv_get", {"id": HELLO, "key": "count"}) == 2, kv)
    in_frame(d, "#foreign")
    check("the other frame is never answered", d.script("return window.VelkorBridge.getState().ready;") is False)
    to_top(d)
    d.script("document.getElementById('foreign').remove();return true;")

    # Minimised, the plugin keeps running: a theme change reaches it, and its state is there on restore.
    click(d, "[data-testid=plugin-minimize]")
    wait_for("the restore button", lambda: d.script("return !!document.querySelector('[data-testid=plugin-restore]');"))
    check("minimising hides the host without closing it", d.script(
        "var s=document.querySelector('.plugin-slot');return s.hidden&&!!s.querySelector('[data-testid=plugin-frame]');"))
    label = wait_for("the restore button names the plugin", lambda: (lambda v: v if "Hello Velkor" in (v or "") else None)(
        d.script("return document.querySelector('[data-testid=plugin-restore]').getAttribute('aria-label');")))
    check("the restore button reads 恢复插件 and the plugin's name", label == "恢复插件 · Hello Velkor", label)
    d.shot("plugin-minimised")
    open_appearance(d)
    click(d, "[data-testid=appearance-panel] [data-base=light]")
    click(d, "[data-testid=appearance-close]")
    click(d, "[data-testid=plugin-restore]")
    in_frame(d)
    wait_for("the plugin follows the theme", lambda: d.text("#theme") == "主题: light")
    # The swatches are the shared tokens of the base the window now shows (light: --surface-0 #ffffff,
    # --accent #2563eb), not those of the dark base the page was opened with.
    swatches = d.script("return [].map.call(document.querySelectorAll('.swatch'),"
                        "function(e){return getComputedStyle(e).backgroundColor;});")
    check("the plugin's swatches take the window's new base", swatches[0] == "rgb(255, 255, 255)" and
          swatches[2] == "rgb(37, 99, 235)", swatches)
    check("theme.changed reaches the minimised plugin and restoring keeps its state", d.text("#count") == "2", d.text("#count"))
    to_top(d)
    d.shot("plugin-restored", settle=True)

    # Back to the list, and the chat sample against the mock model.
    click(d, "[data-testid=plugin-back]")
    click(d, f"[data-plugin-id='{AGENT_CHAT}'] [data-testid=plugin-open]")
    in_frame(d)
    # (The driver cannot focus a field in a frame of another origin: the text is set, the button clicked.)
    wait_for("the chat input", lambda: d.script("var i=document.getElementById('input');if(!i||i.disabled)return false;"
                                                 "i.value='你好';return true;"))
    # (Once the page has its init: until then it shows the default, dark.)
    background = wait_for("the chat sample takes the window's base", lambda: (lambda c: c if c == "rgb(255, 255, 255)" else None)(
        d.script("return getComputedStyle(document.body).backgroundColor;")))
    check("the chat sample opens in the window's light base", True, background)
    click(d, "#send")
    reply = wait_for("the agent's reply", lambda: (lambda t: t if t and "测试" in t else None)(
        d.script("var l=document.querySelectorAll('.msg.assistant');return l.length?l[l.length-1].textContent:null;")), bound=120)
    check("agent.chat answers with the mock model's reply", "这是 **测试** 回答" in reply or "这是 测试 回答" in reply, reply)
    to_top(d)
    d.shot("plugin-agent-chat", settle=True)
    state = wait_for("the window's run state after the chat", lambda: d.invoke("get_execution_state"))
    check("a plugin's chat leaves no run behind in the main window", state.get("stage") == "idle", state)

    # Long answers kept in the plugin's store from earlier: the next question carries the newest of them that
    # fit the host's bound on a chat's history (65536 characters), and is answered rather than refused.
    # Just under the host's bound on one stored value (262144 bytes of JSON), so the question and its answer
    # pass it.
    # The page stores the first exchange itself: seeded only after that, so the page's write cannot follow ours.
    wait_for("the first exchange is stored", lambda: (lambda h: isinstance(h, list) and len(h) == 2)(
        d.invoke("plugin_kv_get", {"id": AGENT_CHAT, "key": "history"})))
    kept = [{"role": ("user", "assistant")[i % 2], "content": f"第{i}条" + "w" * 6500} for i in range(40)]
    stored_bytes = len(json.dumps(kept, ensure_ascii=False, separators=(",", ":")).encode())
    kept[0]["content"] += "w" * (262144 - 40 - stored_bytes)
    check("the kept conversation is stored", d.invoke("plugin_kv_set", {"id": AGENT_CHAT, "key": "history", "value": kept}) is None)
    click(d, "[data-testid=plugin-back]")
    click(d, f"[data-plugin-id='{AGENT_CHAT}'] [data-testid=plugin-open]")
    in_frame(d)
    wait_for("the kept conversation is shown", lambda: d.script("return document.querySelectorAll('.msg').length;") == 40)
    asked = len(dt.MockModel.requests)
    wait_for("the chat input again", lambda: d.script("var i=document.getElementById('input');if(!i||i.disabled)return false;"
                                                       "i.value='再问一次';return true;"))
    click(d, "#send")
    # The 40 kept, the question and its answer (the waiting bubble reads 正在思考).
    answer = wait_for("the answer after the long conversation", lambda: d.script(
        "var l=document.querySelectorAll('.msg');var m=l[l.length-1];"
        "return l.length===42&&!/^正在思考/.test(m.textContent)?m.textContent:null;"), bound=120)
    check("a question after long answers is answered, not refused", "测试" in answer, answer)
    sent = json.dumps(dt.MockModel.requests[asked:], ensure_ascii=False)
    check("the model hears the newest kept messages and not the oldest", "第39条" in sent and "第0条" not in sent)
    to_top(d)
    stored = wait_for("the conversation stored with its answer", lambda: (lambda h: h if isinstance(h, list) and h and
        h[-1].get("content") == answer else None)(d.invoke("plugin_kv_get", {"id": AGENT_CHAT, "key": "history"})))
    check("past the host's bound on a stored value the newest messages are kept, the question and its answer among them",
          stored[-2].get("content") == "再问一次" and stored[-3]["content"].startswith("第39条") and len(stored) < 42,
          len(stored))
    in_frame(d)
    to_top(d)
    click(d, "[data-testid=plugin-back]")
    wait_for("the list again", lambda: d.script("return !!document.querySelector('[data-testid=plugins-page]');"))
    d.script("document.querySelector('.overlay-backdrop').dispatchEvent(new MouseEvent('mousedown',{bubbles:true}));return true;")


def phone(d, relay_ports, out):
    open_palette_item(d, "mobile")
    wait_for("the phone page", lambda: d.text("[data-testid=mobile-hint]"))
    # The plugin host started the server for its pages alone: on loopback.
    listen = wait_for("where the plugin host's server listens", lambda: d.text("[data-testid=mobile-listen]"))
    check("the server the plugin host started listens on loopback only, and the page says so",
          listen == "仅监听本机回环地址（插件伺服）", listen)
    click(d, "[data-section=lan] .mobile-section-head")
    check("the page says traffic on the local network is not encrypted",
          "局域网直连是明文 HTTP" in (d.text("[data-section=lan]") or ""), d.text("[data-section=lan]"))
    check("while it only hosts plugin pages the page says phones cannot connect, its switch off",
          d.text("[data-testid=mobile-hint]") == "未开启 · 手机无法连接" and
          d.script("return document.querySelector('[data-testid=mobile-switch]').checked;") is False,
          d.text("[data-testid=mobile-hint]"))

    # The own relay node: the mock relay and its public entry.
    click(d, "[data-section=vps] .mobile-section-head")
    click(d, "[data-testid=vps-save]")
    check("saving an own node without an address is refused on the page",
          wait_for("the refusal", lambda: d.text("[data-section=vps] .error-text")) == "中继地址不能为空")
    for field, value in (("vps-url", f"ws://127.0.0.1:{relay_ports['relay']}"), ("vps-token", RELAY_TOKEN),
                         ("vps-public", f"http://127.0.0.1:{relay_ports['public']}/d/dev-appearance-test")):
        el = d.find(f"[data-testid={field}]")
        d.s("POST", f"/element/{el}/value", {"text": value})
    click(d, "[data-testid=vps-save]")
    toast_shown(d, "中继节点已更新")

    click(d, "[data-testid=mobile-switch]")
    wait_for("the server is on", lambda: d.text("[data-testid=mobile-hint]") == "已开启 · 手机随时可连接")
    check("switching the server on says phones can connect", True)
    listen = wait_for("where the server listens", lambda: d.text("[data-testid=mobile-listen]"))
    check("the page says the server switched on listens on every interface", listen == "监听所有网络接口（局域网可访问）", listen)

    click(d, "[data-section=password] .mobile-section-head")
    box = wait_for("the password field", lambda: d.find("[data-testid=mobile-password]"))
    d.s("POST", f"/element/{box}/value", {"text": "pair1234"})
    click(d, "[data-testid=mobile-password-save]")
    wait_for("the password is set", lambda: d.text("[data-testid=password-state]", ) == "已设置；修改后已配对手机需重新输入密码")
    check("saving the password sets it", True)

    click(d, "[data-section=relay] .mobile-section-head")
    state = wait_for("the relay channel connects", lambda: (lambda t: t if t == "已连接" else None)(
        d.text("[data-testid=relay-channel]")), bound=90)
    check("the relay's channel state shows", state == "已连接", state)
    d.shot("phone-relay", settle=True)

    click(d, "[data-section=qr] .mobile-section-head")
    link = wait_for("the QR code", lambda: d.script(
        "var q=document.querySelector('[data-testid=mobile-qr]');return q&&q.getAttribute('data-link');"))
    status = d.invoke("relay_client_status")
    public, scan = status["public_url"], status.get("scan_url") or ""
    # The caller token the desktop got from the relay when the relay was switched on goes with the code.
    check("the scan link is the relay's public entry with the caller token and a time parameter",
          public.startswith(f"http://127.0.0.1:{relay_ports['public']}/d/dev-appearance-test") and
          scan.startswith(public + ("&" if "?" in public else "?") + "caller_token=caller-") and
          re.fullmatch(re.escape(scan) + r"&t=\d{13}", link) is not None, (public, scan, link))
    d.shot("phone-qr", settle=True)
    read = subprocess.run(["zbarimg", "--quiet", "--raw", os.path.join(out, "desktop-phone-qr.png")],
                          capture_output=True, text=True, timeout=60)
    check("zbarimg reads the scan link back from the screenshot", read.stdout.strip() == link, (read.stdout, read.stderr))

    click(d, "[data-testid=mobile-switch]")
    wait_for("the server is off again", lambda: d.text("[data-testid=mobile-hint]") == "未开启 · 手机无法连接")
    check("switching the server off again", d.invoke("mobile_server_status").get("running") is False)


def main():
    if not shutil.which("Xvfb") or not shutil.which("WebKitWebDriver") or not shutil.which("zbarimg"):
        print("this test needs Xvfb, WebKitWebDriver and zbarimg (scripts/install-deps.sh installs them)")
        return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-appearance-")
    procs = []
    model_server = None
    relay = None
    d = None
    try:
        relay, relay_ports = start_mock_relay("desktop-mock-relay.log")
        display = dt.start_display(procs)
        env = dt.program_env(home, display)
        model_server = dt.serve_mock_model(home, env)
        config = os.path.join(home, ".config", "velkor")
        # A plugin's chat runs with the leader's bound model.
        with open(os.path.join(config, "providers.toml"), "a") as f:
            f.write('\n[agent_models]\nleader = "mock-model"\nleader_provider = "custom-mock"\n')
        # A port of this test's own for the phone server, and the relay client at the mock relay (off until
        # the page turns it on), so nothing reaches past the loopback interface.
        with open(os.path.join(config, "mobile_server.json"), "w") as f:
            json.dump({"enabled": False, "port": dt.free_port(), "token": "", "password_hash": ""}, f)
        with open(os.path.join(config, "relay_client.json"), "w") as f:
            json.dump({"enabled": False, "url": f"ws://127.0.0.1:{relay_ports['relay']}", "device_id": "dev-appearance-test",
                       "token": RELAY_TOKEN, "caller_token": "", "public_url": ""}, f)
        d = dt.open_session(env, procs, "appearance-velkor.log")
        dt.wait_ready(d)
        port = themes(d, home)
        pack_sample(d, home, "hello-plugin")
        pack_sample(d, home, "agent-chat")
        plugins(d, port)
        workflow_plugin(d, home)
        plugin_upgrade(d, home)
        phone(d, relay_ports, dt.OUT)
    finally:
        dt.end_session(d)
        if model_server:
            model_server.shutdown()
        stop_mock_relay(relay)
        dt.stop_processes(procs)
        shutil.rmtree(home, ignore_errors=True)

    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
