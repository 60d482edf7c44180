#!/usr/bin/env python3
"""The real program under Xvfb and a session bus, driven through WebKitGTK's WebDriver.

usage: desktop_test.py <velkor executable> <output folder>

Starts its own display, bus and driver and stops them at the end. Every wait is bounded and waits for a
state, never for a stretch of time.
"""
import base64
import http.server
import threading
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

VELKOR = os.path.abspath(sys.argv[1])
OUT = os.path.abspath(sys.argv[2])
BOUND = 60.0
results = []


def check(name, ok, detail=""):
    results.append((name, bool(ok)))
    print(("PASS " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)), flush=True)


def wait_for(what, fn, bound=BOUND):
    deadline = time.monotonic() + bound
    last = None
    while time.monotonic() < deadline:
        try:
            last = fn()
            if last:
                return last
        except Exception as e:  # the state is not there yet
            last = e
        time.sleep(0.05)
    raise TimeoutError(f"{what}: not reached within {bound} s (last: {last!r})")


class ForeignPage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<!doctype html><p>foreign</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class ModelServer(http.server.BaseHTTPRequestHandler):
    """A loopback model speaking the chat-completions stream: every request gets the same short answer."""
    ANSWER = ["你好，", "我是 Velkor。"]

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        chunks = [{"choices": [{"index": 0, "delta": {"role": "assistant", "content": piece}, "finish_reason": None}]}
                  for piece in self.ANSWER]
        chunks.append({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
                       "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}})
        body = "".join("data: " + json.dumps(dict(c, id="x", object="chat.completion.chunk", created=0, model="mock-model"),
                                             ensure_ascii=False) + "\n\n" for c in chunks) + "data: [DONE]\n\n"
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, bound=BOUND):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=bound) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read()[:400]!r}")

    def s(self, method, path, body=None):
        return self.call(method, f"/session/{self.session}{path}", body)

    def script(self, source, *args):
        return self.s("POST", "/execute/sync", {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        return self.s("POST", "/execute/async", {"script": source, "args": list(args)})


def main():
    if not shutil.which("Xvfb") or not shutil.which("WebKitWebDriver"):
        print("desktop tests need Xvfb and WebKitWebDriver (scripts/install-deps.sh installs them)")
        return 1
    os.makedirs(OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-desktop-")
    procs = []
    try:
        # The display: Xvfb picks a free number and writes it to the pipe.
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(xvfb)
        os.close(w)
        display = ":" + os.read(r, 64).decode().strip()
        os.close(r)
        env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=home + "/.config",
                   XDG_DATA_HOME=home + "/.local/share", XDG_CACHE_HOME=home + "/.cache",
                   VELKOR_ALLOW_AUTOMATION="1", ASAN_OPTIONS="detect_leaks=0:abort_on_error=1",
                   UBSAN_OPTIONS="print_stacktrace=1:suppressions=" +
                   os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"),
                   VELKOR_STARTUP_TIMEOUT_SECS="0", RUST_LOG="info")
        env.pop("WAYLAND_DISPLAY", None)
        port = free_port()
        log = open(os.path.join(OUT, "desktop-velkor.log"), "w")
        driver_proc = subprocess.Popen(["dbus-run-session", "--", "WebKitWebDriver", f"--port={port}"], env=env,
                                       stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        procs.append(driver_proc)
        d = Driver(port)
        wait_for("the driver answers", lambda: d.call("GET", "/status", bound=2) is not None)

        started = time.monotonic()
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": VELKOR, "args": ["--automation"]}}}}
        d.session = d.call("POST", "/session", caps, bound=BOUND)["sessionId"]

        # Start-up: the main page initialises hidden, ends start-up, the splash closes and main shows.
        wait_for("the main page loads", lambda: d.s("GET", "/url").startswith("velkor://app/index.html"))
        version = wait_for("the main page shows the version it asked for",
                           lambda: d.script("var e=document.getElementById('app-version');return e&&e.textContent;"))
        check("a page calls a command and shows its answer", version == "1.0.0", version)
        wait_for("the splash closes", lambda: len(d.s("GET", "/window/handles")) == 2)
        print(f"figure: start to the main page's finish_startup {time.monotonic() - started:.3f} s", flush=True)
        check("the splash window is gone once start-up has finished", len(d.s("GET", "/window/handles")) == 2)

        styled = d.script("var t=document.querySelector('.titlebar');return [document.styleSheets.length, t&&getComputedStyle(t).display];")
        check("the page's own style sheet applies under the window's policy", styled == [1, "flex"], styled)
        answer = d.async_script("var done=arguments[arguments.length-1];"
                                "window.__VELKOR__.invoke('get_app_version').then(function(v){done(v)},"
                                "function(e){done('error: '+e)});")
        check("invoke answers the command's JSON",
              answer == {"name": "Velkor", "version": "1.0.0", "identifier": "com.velkor.app"}, answer)
        unknown = d.async_script("var done=arguments[arguments.length-1];"
                                 "window.__VELKOR__.invoke('no_such_command').then(function(v){done('ok')},"
                                 "function(e){done(String(e))});")
        check("an unknown command is refused with a clear text", "no_such_command" in str(unknown), unknown)

        # Refusals: a post without this start's token, a frame, and (last) a foreign page.
        forged = d.async_script("var done=arguments[arguments.length-1];"
                                "window.webkit.messageHandlers.velkor.postMessage(JSON.stringify("
                                "{token:'00000000000000000000000000000000',cmd:'get_app_version'}))"
                                ".then(function(v){done('answered '+v)},function(e){done('refused '+e)});")
        check("a post without the start's token is refused", str(forged).startswith("refused"), forged)
        framed = d.async_script(
            "var done=arguments[arguments.length-1];var f=document.createElement('iframe');"
            "f.srcdoc='<p>frame</p>';f.onload=function(){var w=f.contentWindow;"
            "var has=!!w.__VELKOR__;w.webkit.messageHandlers.velkor.postMessage(JSON.stringify({token:'',cmd:'get_app_version'}))"
            ".then(function(v){done('answered '+has)},function(e){done('refused '+has)});};document.body.appendChild(f);")
        check("a frame gets no bridge and its posts are refused", framed == "refused false", framed)

        # An event reaches every window: Ctrl+1 on the X server.
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+1"], env=env, check=True, timeout=30)
        got_main = wait_for("main hears desktop-tool-hotkey", lambda: d.script(
            "var e=document.querySelector('#events li[data-event=\"desktop-tool-hotkey\"]');return e&&e.textContent;"))
        check("Ctrl+1 emits desktop-tool-hotkey to the main window",
              '"tool":"screenshot"' in got_main and '"source":"global-shortcut"' in got_main, got_main)
        main_handle = d.s("GET", "/window")
        others = [h for h in d.s("GET", "/window/handles") if h != main_handle]
        heard = []
        for h in others:
            d.s("POST", "/window", {"handle": h})
            heard.append(wait_for("the HUD hears it", lambda: d.script(
                "var e=document.getElementById('hud-hotkeys');return e&&e.textContent;")))
        d.s("POST", "/window", {"handle": main_handle})
        check("the same event reaches the HUD window", heard == ["screenshot"], heard)

        # A message sent through the bridge runs against the loopback model; its answer streams to the page.
        model_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ModelServer)
        threading.Thread(target=model_server.serve_forever, daemon=True).start()
        try:
            os.makedirs(os.path.join(home, ".config", "velkor"), exist_ok=True)
            with open(os.path.join(home, ".config", "velkor", "providers.toml"), "w") as f:
                f.write('model = "mock-model"\n\n[[providers]]\nname = "local"\nprovider_type = "custom"\napi_key = "k"\n'
                        f'base_url = "http://127.0.0.1:{model_server.server_address[1]}/v1"\n\n'
                        '[[providers.models]]\nid = "mock-model"\n')
            sent = d.async_script("var done=arguments[arguments.length-1];"
                                  "window.__VELKOR__.invoke('send_message_cmd',{message:'你好',sendId:'desk-1'})"
                                  ".then(function(v){done(v)},function(e){done('error: '+e)});")
            check("send_message_cmd answers the finished run",
                  isinstance(sent, dict) and sent.get("success") is True and sent.get("message") == "你好，我是 Velkor。", sent)
            streamed = wait_for("the run's events reach the page", lambda: d.script(
                "var t=Array.from(document.querySelectorAll('#events li[data-event=\"velkor-event\"]'))"
                ".map(function(e){return e.textContent}).join('\\n');"
                "return t.indexOf('message_accepted')>=0 && t.indexOf('我是 Velkor')>=0 && t;"))
            check("the streamed answer reaches the page as velkor-event", "desk-1" in streamed, streamed[-400:])
        finally:
            model_server.shutdown()

        shot = d.s("GET", "/screenshot")
        with open(os.path.join(OUT, "desktop-main.png"), "wb") as f:
            f.write(base64.b64decode(shot))
        check("the main window can be photographed", len(shot) > 1000)

        foreign_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ForeignPage)
        threading.Thread(target=foreign_server.serve_forever, daemon=True).start()
        foreign_url = f"http://127.0.0.1:{foreign_server.server_address[1]}/"
        try:
            d.s("POST", "/url", {"url": foreign_url})
            wait_for("the foreign page loads", lambda: d.s("GET", "/url").startswith(foreign_url))
        finally:
            foreign_server.shutdown()
        foreign = d.async_script("var done=arguments[arguments.length-1];var has=!!window.__VELKOR__;"
                                 "window.webkit.messageHandlers.velkor.postMessage(JSON.stringify({token:'x',cmd:'get_app_version'}))"
                                 ".then(function(v){done('answered '+has)},function(e){done('refused '+has)});")
        check("a foreign origin gets no bridge and its posts are refused", foreign == "refused false", foreign)
        try:
            d.call("DELETE", f"/session/{d.session}", bound=20)
        except RuntimeError:
            pass  # the program may already have gone with the driver's window
    finally:
        for p in reversed(procs):
            try:
                os.killpg(p.pid, 15) if p is not procs[0] else p.terminate()
            except (ProcessLookupError, PermissionError):
                pass
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=20)

    # A crash writes the panic log in its two-line form (no display needed: it comes before any window).
    crash_home = tempfile.mkdtemp(prefix="velkor-crash-")
    for kind, status, payload in (("panic", 101, "test crash requested through VELKOR_TEST_CRASH"),
                                  ("signal", -11, "SIGSEGV (invalid memory access)")):
        env = dict(os.environ, HOME=crash_home, VELKOR_TEST_CRASH=kind,
                   ASAN_OPTIONS="detect_leaks=0:handle_segv=0:abort_on_error=0")
        env.pop("USERPROFILE", None)
        p = subprocess.run([VELKOR], env=env, capture_output=True, timeout=120)
        path = os.path.join(crash_home, ".velkor", "panic.log")
        text = open(path).read() if os.path.exists(path) else ""
        ok = (p.returncode == status and
              re.fullmatch(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] PANIC at [^\n]+:\d+\n  payload: " +
                           re.escape(payload) + r"\n", text) is not None)
        check(f"a {kind} crash writes panic.log in its two-line form", ok,
              f"status {p.returncode}, log {text!r}, stderr {p.stderr[-300:]!r}")
        if kind == "panic":
            check("a panic prints nothing on standard error", b"PANIC" not in p.stderr and b"terminate" not in p.stderr,
                  p.stderr[-300:])
    shutil.rmtree(crash_home, ignore_errors=True)
    shutil.rmtree(home, ignore_errors=True)

    passed = sum(1 for _, ok in results if ok)
    failed = len(results) - passed
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
