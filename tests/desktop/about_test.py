#!/usr/bin/env python3
"""The update, help and game pages and the crash screen's log export, in the real program under Xvfb.

usage: about_test.py <velkor executable> <output folder>

The update feed is served on loopback, its packages signed with Debian's minisign under a key made here.
"""
import base64
import glob
import http.server
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import threading

import desktop_test as dt
from desktop_test import check, click, wait_for

CTRL = "\ue009"
ENTER = "\ue007"


# The platform the program's updater picks its package by, in the manifest's naming.
THIS_PLATFORM = "linux-" + {"amd64": "x86_64", "arm64": "aarch64"}.get(platform.machine().lower(), platform.machine())


class Feed(http.server.BaseHTTPRequestHandler):
    """latest.json naming version 9.9.9, and its package; what they hold is set by the test."""
    lock = threading.Lock()
    package = b"#!/bin/sh\necho new velkor\n"
    signature = ""
    feed_status = 200
    platform = THIS_PLATFORM

    def do_GET(self):
        with Feed.lock:
            if self.path == "/latest.json":
                status = Feed.feed_status
                package = {"signature": base64.b64encode(Feed.signature.encode()).decode(),
                           "url": f"http://127.0.0.1:{self.server.server_address[1]}/velkor-9.9.9"}
                body = json.dumps({"version": "9.9.9", "notes": "新版本的说明", "pub_date": "2027-01-04T08:00:00Z",
                                   "platforms": {Feed.platform: package}}).encode()
            elif self.path == "/velkor-9.9.9":
                status, body = 200, Feed.package
            else:
                status, body = 404, b"no such file"
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def make_key(folder, name):
    pub, sec = os.path.join(folder, name + ".pub"), os.path.join(folder, name + ".key")
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", sec], check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return pub, sec


def encoded_key(public):
    """The key as update settings carry it: minisign's .pub file in Base64, on one line."""
    with open(public, "rb") as f:
        return base64.b64encode(f.read()).decode()


def sign(folder, secret, data):
    path = os.path.join(folder, "package")
    with open(path, "wb") as f:
        f.write(data)
    subprocess.run(["minisign", "-S", "-s", secret, "-m", path, "-x", path + ".minisig"], check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(path + ".minisig") as f:
        return f.read()


def keys(d, *values):
    """Key presses through the driver, as a keyboard sends them: each value down, then all up in reverse."""
    down = [{"type": "keyDown", "value": v} for v in values]
    up = [{"type": "keyUp", "value": v} for v in reversed(values)]
    d.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": down + up}]})


def open_from_palette(d, label, css):
    keys(d, CTRL, "k")
    box = wait_for("the palette", lambda: d.script(
        "return document.querySelector('[data-testid=command-palette] input');"))
    d.s("POST", f"/element/{next(iter(box.values()))}/value", {"text": label})
    wait_for(f"the palette offers {label}", lambda: d.script(
        "var b=document.querySelector('.palette-item.selected');return b&&b.textContent.indexOf(arguments[0])>=0;",
        label))
    keys(d, ENTER)
    return wait_for(f"{css} opens", lambda: d.script("return document.querySelector(arguments[0]);", css))


def close_overlay(d, overlay, by_key=False):
    if by_key:
        keys(d, "\ue00c")
    else:
        click(d, f"[data-overlay={overlay}] .modal-close")
    dt.gone(d, f"[data-overlay={overlay}]")


def press(d, css):
    """A click on an element that may lie below the fold of its page."""
    wait_for(f"{css} is there", lambda: d.script(
        "var e=document.querySelector(arguments[0]);if(!e)return false;e.scrollIntoView({block:'center'});return true;",
        css))
    click(d, css)


def check_state(d):
    return d.script("var e=document.querySelector('[data-testid=update-check]');return e&&e.dataset.state;")


def update_road(d, home, keys_dir, secret, other_secret):
    # The product name's menu opens the update page.
    click(d, "[data-testid=product-menu]")
    click(d, "[data-testid=menu-version]")
    wait_for("the update page", lambda: d.text("[data-testid=update-page]"))
    check("the update page names the running version",
          wait_for("the version", lambda: d.text("[data-testid=update-current]") == "v1.0.0"),
          d.text("[data-testid=update-current]"))
    wait_for("the change notes load", lambda: d.script(
        "return document.querySelectorAll('.update-group li').length>0||"
        "!!document.querySelector('[data-testid=update-notes-empty]');"))
    check("the running version's change notes come from the program's changelog",
          d.script("return document.querySelectorAll('.update-group li').length;") > 0)
    # The release history keeps its section names in English; the page names them in the window's language.
    sections = d.script("return Array.prototype.map.call(document.querySelectorAll('.update-group h5'),"
                        "function(e){return [e.dataset.group,e.textContent];});")
    names = {"Added": "新增", "Changed": "变更", "Deprecated": "即将移除", "Removed": "移除", "Fixed": "修复", "Security": "安全"}
    check("the change notes' sections are named in the window's language", sections and
          all(shown == names.get(kept, kept) for kept, shown in sections) and
          not any(shown in names for _, shown in sections), sections)
    check("before a check the page invites one", "检查官方发布的最新版本" in d.text("[data-testid=update-check]"))
    for theme in ("light", "dark"):
        d.script("document.documentElement.setAttribute('data-theme', arguments[0]); return true;", theme)
        d.shot(f"about-update-{theme}")
    d.script("document.documentElement.setAttribute('data-theme', 'light'); return true;")

    # A signed newer version: offered, downloaded, verified, then the restart prompt.
    with Feed.lock:
        Feed.signature = sign(keys_dir, secret, Feed.package)
    press(d, "[data-testid=update-check-button]")
    wait_for("the offer", lambda: check_state(d) == "available")
    check("the newer version is offered", "发现新版本 v9.9.9" in d.text("[data-testid=update-check]"))
    press(d, "[data-testid=update-install]")
    wait_for("the install ends", lambda: check_state(d) in ("installed", "error"))
    check("a package signed with the configured key is installed and a restart offered",
          check_state(d) == "installed" and d.text("[data-testid=update-restart]") == "立即重启",
          d.text("[data-testid=update-check]"))
    stored = [os.path.join(folder, name) for folder, _, names in os.walk(home) for name in names
              if name == "velkor-9.9.9" and os.path.basename(folder) == "updates"]
    check("the verified package is stored", len(stored) == 1 and open(stored[0], "rb").read() == Feed.package, stored)
    d.shot("about-update-installed")

    # An altered package and one signed by another key are both refused as signature failures.
    for what, signature, package in (("an altered package", Feed.signature, Feed.package + b"#"),
                                     ("a package signed by another key", sign(keys_dir, other_secret, Feed.package),
                                      Feed.package)):
        with Feed.lock:
            Feed.signature, Feed.package = signature, package
        close_overlay(d, "update")
        open_from_palette(d, "检查版本", "[data-testid=update-page]")
        press(d, "[data-testid=update-check-button]")
        wait_for("the offer", lambda: check_state(d) == "available")
        press(d, "[data-testid=update-install]")
        wait_for("the install ends", lambda: check_state(d) in ("installed", "error"))
        kind = d.script("var e=document.querySelector('[data-testid=update-error]');return e&&e.dataset.kind;")
        check(f"{what} is refused with the signature text", kind == "signature" and
              "安装包签名校验未通过" in (d.text("[data-testid=update-error]") or ""), d.text("[data-testid=update-check]"))
    d.shot("about-update-refused")

    # A manifest that offers no package for this platform: the page says so, nothing is downloaded.
    with Feed.lock:
        Feed.platform = "windows-x86_64"
    press(d, "[data-testid=update-check-button]")
    wait_for("the check ends", lambda: check_state(d) == "error" and
             "平台" in (d.text("[data-testid=update-error]") or ""))
    check("a manifest without this platform is reported as such",
          d.script("return document.querySelector('[data-testid=update-error]').dataset.kind;") == "platform" and
          "当前系统平台不在更新清单内" in d.text("[data-testid=update-error]"), d.text("[data-testid=update-check]"))
    with Feed.lock:
        Feed.platform = THIS_PLATFORM

    # A feed that answers an error, then one that is not there at all: reported, and the page stays usable.
    with Feed.lock:
        Feed.feed_status = 503
    press(d, "[data-testid=update-check-button]")
    wait_for("the check ends", lambda: check_state(d) == "error" and
             d.text("[data-testid=update-check-button]") == "重试")
    check("a failing feed is reported as a download-channel failure with a retry",
          "更新下载失败" in d.text("[data-testid=update-error]"), d.text("[data-testid=update-error]"))
    with open(os.path.join(home, ".config", "velkor", "updater.json"), "w") as f:
        json.dump({"endpoint": f"http://127.0.0.1:{dt.free_port()}/latest.json",
                   "pubkey": encoded_key(os.path.join(keys_dir, "main.pub"))}, f)
    press(d, "[data-testid=update-check-button]")
    wait_for("the check of an absent feed ends", lambda: check_state(d) == "error", bound=20)
    check("a feed that is down is reported without hanging the page",
          d.script("return document.querySelector('[data-testid=update-error]').dataset.kind;") == "network",
          d.text("[data-testid=update-error]"))
    close_overlay(d, "update")


def help_and_game(d):
    box = dt.type_into_composer(d, "/help")
    wait_for("the slash menu", lambda: d.script("return document.body.textContent.indexOf('/help')>=0;"))
    d.s("POST", f"/element/{box}/value", {"text": ENTER})
    wait_for("the help page", lambda: d.text("[data-testid=help-page]"))
    text = d.text("[data-testid=help-page]")
    check("the help page lists the slash commands, shortcuts and modes",
          all(s in text for s in ("斜杠命令", "/snake", "快捷键", "Ctrl+Shift+W", "运行模式", "系统架构")), text[:200])
    d.shot("about-help")
    close_overlay(d, "help", by_key=True)

    open_from_palette(d, "贪吃蛇", "[data-testid=snake-game]")
    phase = lambda: d.script("return document.querySelector('[data-testid=snake-game]').dataset.phase;")
    check("the game opens idle", phase() == "idle" and "方向键 / WASD 控制" in d.text("[data-testid=snake-game]"))
    d.shot("about-snake-idle")
    keys(d, ENTER)
    wait_for("the game runs", lambda: phase() == "running")
    keys(d, " ")
    wait_for("space pauses", lambda: phase() == "paused")
    check("a paused game says how to go on", "按空格继续" in d.text("[data-testid=snake-game]"))
    d.shot("about-snake-paused")
    keys(d, " ")
    wait_for("space resumes", lambda: phase() == "running")
    # Steered into the top wall the game ends.
    keys(d, "\ue013")
    wait_for("the game ends at the wall", lambda: phase() == "over", bound=30)
    check("the end screen shows the score", "游戏结束" in d.text("[data-testid=snake-game]"))
    d.shot("about-snake-over")
    close_overlay(d, "snake")


def contributors(d):
    click(d, "[data-testid=open-settings]")
    click(d, "[data-entry=contributors]")
    text = wait_for("the contributors page in the settings centre", lambda: d.text("[data-testid=contributors-page]"))
    check("the contributors page lists its rounds, newest first, with their counts",
          text.index("v1.0.1") < text.index("v1.0.0") and "开发中" in text and "项贡献" in text,
          text[:200])
    d.shot("about-contributors")
    click(d, "[data-testid=settings-close]")
    dt.gone(d, "[data-testid=contributors-page]")


def crash_export(d, home):
    # A genuine rendering failure: with the game open, the shell's next render of its open pages throws (the
    # list holding the one open page fails to map); nothing else the page or the driver maps is touched.
    open_from_palette(d, "贪吃蛇", "[data-testid=snake-game]")
    d.script("var map=Array.prototype.map;window.__map=map;Array.prototype.map=function(){"
             "if(this.length===1&&this[0]&&this[0].id==='snake')throw new Error('forced render failure');"
             "return map.apply(this,arguments);};return true;")
    keys(d, CTRL, "k")
    wait_for("the crash screen", lambda: d.text("[data-testid=render-error]"))
    d.script("Array.prototype.map=window.__map;return true;")
    d.shot("about-crash")
    for n in (1, 2):
        click(d, "[data-testid=render-error] .options button:nth-child(2)")
        wait_for(f"export {n} is reported", lambda: len(glob.glob(os.path.join(home, "velkor-error-*.log"))) == n)
    shown = wait_for("the path is shown", lambda: (lambda t: t if t and "日志已导出到" in t else None)(
        d.text("[data-testid=render-error] pre")))
    logs = sorted(glob.glob(os.path.join(home, "velkor-error-*.log")))
    check("two exports make two files in the home folder when the named desktop folder is missing",
          len(logs) == 2 and not os.path.exists(os.path.join(home, "桌面")), logs)
    check("the shown path is one of them", any(log in shown for log in logs), shown)
    content = open(logs[0], encoding="utf-8").read()
    check("the report holds the time, browser, error and stack",
          content.startswith("时间: ") and "\n\n浏览器标识: " in content and
          "\n\n错误: Error: forced render failure" in content and "\n\n堆栈:\n" in content, content[:300])


def main():
    if not shutil.which("Xvfb") or not shutil.which("WebKitWebDriver") or not shutil.which("minisign"):
        print("the about pages' test needs Xvfb, WebKitWebDriver and minisign (scripts/install-deps.sh)")
        return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-about-")
    keys_dir = tempfile.mkdtemp(prefix="velkor-about-keys-")
    procs, servers, d = [], [], None
    try:
        public, secret = make_key(keys_dir, "main")
        _, other_secret = make_key(keys_dir, "other")
        display = dt.start_display(procs)
        env = dt.program_env(home, display)
        for handler in (dt.MockModel, Feed):
            server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            servers.append(server)
        dt.configure_home(home, env, servers[0].server_address[1])
        with open(os.path.join(home, ".config", "velkor", "updater.json"), "w") as f:
            json.dump({"endpoint": f"http://127.0.0.1:{servers[1].server_address[1]}/latest.json",
                       "pubkey": encoded_key(public)}, f)
        # The platform names a desktop folder that is not there: reports go to the home folder.
        with open(os.path.join(home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DESKTOP_DIR="$HOME/桌面"\n')
        env.pop("XDG_DESKTOP_DIR", None)
        d = dt.open_session(env, procs, "about-velkor.log")
        dt.wait_ready(d)
        update_road(d, home, keys_dir, secret, other_secret)
        help_and_game(d)
        contributors(d)
        crash_export(d, home)
    finally:
        dt.end_session(d)
        for server in servers:
            server.shutdown()
        dt.stop_processes(procs)
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(keys_dir, ignore_errors=True)

    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
