#!/usr/bin/env python3
"""The desktop behind the relay service that ships: the real program under Xvfb driven through WebKitGTK's
WebDriver, `velkor-relay` (built beside it) started by the test, the loopback model server, and the phone
page in Debian's Chromium through playwright-core, off the local network.

usage: relay_service_test.py <velkor executable> <output folder>

A device added with the relay's own command; the phone server, its password and the relay switched on from
the phone page; the page's code opened as a new phone: it pairs, sends a message and sees the answer stream.
A task handed to the desktop over the relay's task channel is answered by the model. After 重新生成调用凭据
the old caller token is refused and the new one works. The relay killed and started again: the desktop
connects again by itself and the phone page works again. A wrong device key: the page shows the relay's
refusal as a fault. Every wait is bounded and waits for a state.
"""
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request

import appearance_plugins_test as ap
import desktop_test as dt
import new_user_road_test as road
from desktop_test import check, click, wait_for

RELAY = os.environ.get("VELKOR_RELAY_PROGRAM") or os.path.join(os.path.dirname(dt.VELKOR), "velkor-relay")
DEVICE_ID = "desktop-relay-window-test"
PASSWORD = "pair1234"


class Relay:
    """velkor-relay on loopback: its data folder, its ports (the system's choice, then kept across restarts)."""

    def __init__(self, data, log):
        self.data, self.log = data, log
        self.proc = None
        self.device_port = self.public_port = 0

    def add_device(self, name, device_id):
        out = subprocess.run([RELAY, "add-device", name, "--id", device_id, "--data", self.data], capture_output=True,
                             text=True, timeout=60)
        fields = dict(re.findall(r"^(device_id|device_token): (\S+)$", out.stdout, re.M))
        if out.returncode != 0 or "device_token" not in fields:
            raise RuntimeError(f"velkor-relay add-device failed: {out.stdout} {out.stderr}")
        return fields

    def start(self):
        self.proc = subprocess.Popen([RELAY, "serve", "--data", self.data, "--listen", f"127.0.0.1:{self.device_port}",
                                      "--public-listen", f"127.0.0.1:{self.public_port}"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log, text=True,
                                     start_new_session=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 60)
        if not ready:
            raise TimeoutError("velkor-relay announced no ports within 60 s")
        ports = json.loads(self.proc.stdout.readline())
        self.device_port, self.public_port = ports["device_port"], ports["public_port"]

    def kill(self):
        """As a crash ends it."""
        os.killpg(self.proc.pid, 9)
        self.proc.wait(timeout=30)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, 15)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait(timeout=20)


def public_call(relay, method, path, caller, body=None):
    """A remote caller's request at the relay's public side: (status, body)."""
    headers = {"X-Tunnel-Device": DEVICE_ID, "Content-Type": "application/json"}
    if caller:
        headers["X-Relay-Caller-Token"] = caller
    request = urllib.request.Request(f"http://127.0.0.1:{relay.public_port}{path}", method=method, headers=headers,
                                     data=None if body is None else json.dumps(body).encode())
    try:
        with urllib.request.urlopen(request, timeout=120) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def caller_of(link):
    """The caller token a code's link carries (the stored one is sealed at rest)."""
    return urllib.parse.parse_qs(urllib.parse.urlsplit(link).query)["caller_token"][0]


def channels(d):
    return d.text("[data-testid=relay-channel]"), d.text("[data-testid=tunnel-channel]")


def both_connected(d, what, bound=90):
    ap.click(d, "[data-section=relay] .mobile-section-head")
    return wait_for(what, lambda: channels(d) if channels(d) == ("已连接", "已连接") else None, bound=bound)


def scan_link(d, relay):
    """The link of the page's code, with the host the phone reaches the relay by."""
    ap.click(d, "[data-section=qr] .mobile-section-head")
    link = wait_for("the code with the caller token", lambda: (lambda l: l if l and "caller_token=" in l else None)(
        d.script("var q=document.querySelector('[data-testid=mobile-qr]');return q&&q.getAttribute('data-link');")))
    check("the code names the relay's phone side, the device and the caller token",
          link.startswith(f"http://relay.test:{relay.public_port}/?device={DEVICE_ID}&caller_token="), link)
    return link


def phone_road(phone, link, prefix):
    got = phone.run(scenario="relay_road", link=link, password=PASSWORD, text=f"{prefix}：你好",
                    answer="你好！", prefix=prefix)
    check(f"{prefix}: the phone's /ws carried the run's start, its text and its end through the relay",
          all(kind in got["frames"] for kind in ("execution_started", "llm_text_delta", "execution_completed")),
          got["frames"])
    check(f"{prefix}: no address after the first carried the caller token", got["later"] == [], got["later"])


def setup_phone_side(d):
    ap.open_palette_item(d, "mobile")
    wait_for("the phone page", lambda: d.text("[data-testid=mobile-hint]") == "未开启 · 手机无法连接")
    click(d, "[data-testid=mobile-switch]")
    wait_for("the server is on", lambda: d.text("[data-testid=mobile-hint]") == "已开启 · 手机随时可连接")
    ap.click(d, "[data-section=password] .mobile-section-head")
    box = wait_for("the password field", lambda: d.find("[data-testid=mobile-password]"))
    d.s("POST", f"/element/{box}/value", {"text": PASSWORD})
    # With a node configured, setting the password switches the relay on too.
    click(d, "[data-testid=mobile-password-save]")
    wait_for("the password is set", lambda: d.text("[data-testid=password-state]") == "已设置；修改后已配对手机需重新输入密码")
    ap.click(d, "[data-section=vps] .mobile-section-head")
    hint = d.text("[data-testid=vps-hint]") or ""
    check("the own-relay section names the command that provisions this computer",
          f"velkor-relay add-device 名称 --id {DEVICE_ID}" in hint, hint)


def rotation(d, relay):
    before = caller_of(scan_link(d, relay))
    ap.click(d, ".mobile-section.maintenance .row button:first-child")
    click(d, "[data-testid=confirm-yes]")
    ap.toast_shown(d, "已完成")
    both_connected(d, "the channels back after the rotation")
    after = caller_of(scan_link(d, relay))
    check("the code carries the new caller token", after != before, after)
    old_status, _ = public_call(relay, "GET", "/health", before)
    new_status, body = public_call(relay, "GET", "/health", after)
    check("after a rotation the old caller token is refused", old_status == 403, old_status)
    check("and the new one goes through the tunnel to the phone server", new_status == 200 and "velkor-mobile" in body,
          (new_status, body))
    return after


def task_channel(d, relay):
    caller = caller_of(scan_link(d, relay))
    wait_for("the desktop idle before the task", lambda: d.invoke("get_execution_state").get("stage") == "idle", bound=90)
    status, body = public_call(relay, "POST", "/_relay/task", caller, {"content": "中继任务：你好"})
    answer = json.loads(body) if body.startswith("{") else {}
    check("a task over the relay's task channel is answered with the model's reply",
          status == 200 and answer.get("type") == "result" and "测试" in answer.get("content", ""), (status, body))
    check("the model was asked the relayed task as a user message", any(
        "中继任务：你好" in json.dumps(r.get("messages", []), ensure_ascii=False) for r in dt.MockModel.requests))


def restart(d, relay, phone):
    relay.kill()
    ap.click(d, "[data-section=relay] .mobile-section-head")
    wait_for("the page sees the relay gone", lambda: channels(d)[0] not in (None, "已连接") and channels(d)[1] not in (None, "已连接"))
    relay.start()
    both_connected(d, "the desktop connected again with its back-off", bound=120)
    phone_road(phone, scan_link(d, relay), "relay-after-restart")


def wrong_device_key(d, relay):
    ap.click(d, "[data-section=vps] .mobile-section-head")
    for field, value in (("vps-url", f"ws://127.0.0.1:{relay.device_port}"), ("vps-token", "0" * 32)):
        dt.clear_field(d, f"[data-testid={field}]")
        el = d.find(f"[data-testid={field}]")
        d.s("POST", f"/element/{el}/value", {"text": value})
    click(d, "[data-testid=vps-save]")
    ap.toast_shown(d, "中继节点已更新")
    ap.click(d, "[data-section=relay] .mobile-section-head")
    fault = wait_for("the refusal shown as a fault", lambda: (lambda t: t if t and t.startswith("故障") else None)(
        d.text("[data-testid=relay-channel]")), bound=90)
    check("a wrong device key shows the relay's refusal as a configuration fault",
          fault == "故障：配置/鉴权类错误（HTTP 401），请检查 relay_client.json", fault)
    said = d.text("[data-section=relay] .warn-text") or ""
    check("the page says the device key does not match the relay", "设备密钥与中继不匹配" in said, said)
    d.shot("relay-wrong-key", settle=True)


def main():
    if not shutil.which("Xvfb") or not shutil.which("WebKitWebDriver") or not os.path.exists(RELAY):
        print(f"this test needs Xvfb, WebKitWebDriver and velkor-relay beside velkor ({RELAY})")
        return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-relay-")
    procs = []
    model_server = relay = phone = d = None
    relay_log = open(os.path.join(dt.OUT, "velkor-relay.log"), "w")
    phone_log = open(os.path.join(dt.OUT, "relay-phone.log"), "w")
    try:
        relay = Relay(os.path.join(home, "relay-data"), relay_log)
        device = relay.add_device("window-test", DEVICE_ID)
        relay.start()
        display = dt.start_display(procs)
        env = dt.program_env(home, display)
        model_server = dt.serve_mock_model(home, env)
        config = os.path.join(home, ".config", "velkor")
        with open(os.path.join(config, "mobile_server.json"), "w") as f:
            json.dump({"enabled": False, "port": dt.free_port(), "token": "", "password_hash": ""}, f)
        # The node as the own-relay form stores it; the phone reaches the relay's public side by the name
        # relay.test (the phone's browser maps it to loopback, and the phone server answers to it).
        with open(os.path.join(config, "relay_client.json"), "w") as f:
            json.dump({"enabled": False, "url": f"ws://127.0.0.1:{relay.device_port}", "device_id": DEVICE_ID,
                       "token": device["device_token"], "caller_token": "",
                       "public_url": f"http://relay.test:{relay.public_port}"}, f)
        d = dt.open_session(env, procs, "relay-velkor.log")
        dt.wait_ready(d)
        phone = road.Phone(phone_log)
        setup_phone_side(d)
        both_connected(d, "both channels connected to velkor-relay")
        d.shot("relay-connected", settle=True)
        phone_road(phone, scan_link(d, relay), "relay-first-phone")
        first_caller = caller_of(scan_link(d, relay))
        task_channel(d, relay)
        second_caller = rotation(d, relay)
        restart(d, relay, phone)
        wrong_device_key(d, relay)
        logged = open(os.path.join(home, "relay-data", "logs", "velkor-debug.log"), encoding="utf-8").read()
        check("the relay logged no token", not any(s in logged for s in (device["device_token"], first_caller, second_caller)))
    finally:
        if phone:
            phone.stop()
        dt.end_session(d)
        if model_server:
            model_server.shutdown()
        if relay:
            relay.stop()
        dt.stop_processes(procs)
        relay_log.close()
        phone_log.close()
        shutil.rmtree(home, ignore_errors=True)
    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
