#!/usr/bin/env python3
"""The program's own exit in the real window under Xvfb, started without the WebDriver (whose driver ends
the program itself once its windows close): the window manager's close of the main window takes the exit
road, and the program stops its components once each, in reverse of their start, and ends with status 0. A start
whose provider has no key gives the workflow engine no model client and says so.

usage: exit_test.py <velkor executable> <output folder>
"""
import http.server
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

import desktop_test as dt
from desktop_test import check, wait_for

MAIN_TITLE = "Velkor - 智慧协作伙伴"
# What the application stops at the exit, in this order: each component that another one uses stops after
# it (the relay's loops before the run service their tasks go to, the runs before the forwarder of their
# events, the shelf and the watchdog late, the runtime that serves the servers last). The window's own
# parts (the start-up guard, the stall probe) stop before, and the plugin assets the first start wrote are
# on disk by the end at the latest.
EXIT_ORDER = ["the background-task ledger", "the hand-off doorbell", "the relay client", "the hand-off folders",
              "the phone server", "the run service", "the workflow runs", "the workflow event forwarder",
              "the workflow schedules", "the workflow engine", "the conversation shelf", "the settings watcher",
              "the background-task watchdog", "the runtime", "the process's privacy"]

TRAY = "/org/ayatana/NotificationItem/velkor"


def session_bus(env, procs):
    """A session bus of the test's own (added to `procs`): the program's tray is published on it."""
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    procs.append(bus)
    ready, _, _ = select.select([bus.stdout], [], [], dt.BOUND)
    address = bus.stdout.readline().strip() if ready else ""
    if not address:
        raise RuntimeError("the session bus did not name its address")
    # No accessibility bus: nothing on the bus but the program.
    return dict(env, DBUS_SESSION_BUS_ADDRESS=address, NO_AT_BRIDGE="1")


def tray_connection(env, pid):
    """The program's bus connection that publishes the tray, as a tray host finds it."""
    listed = subprocess.run(["busctl", "--address=" + env["DBUS_SESSION_BUS_ADDRESS"], "list"], env=env,
                            capture_output=True, text=True, timeout=30).stdout
    ours = [name for name, owner in re.findall(r"^(:\d+\.\d+)\s+(\d+)", listed, re.MULTILINE) if int(owner) == pid]
    # Asked all at once: a connection of the program's that serves no objects never answers.
    asks = {name: subprocess.Popen(["gdbus", "introspect", "--session", "--dest", name, "--object-path", TRAY],
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            for name in ours}
    try:
        def answered():
            for name, ask in asks.items():
                if ask.poll() is not None and "org.kde.StatusNotifierItem" in ask.stdout.read():
                    return name
            return None
        return wait_for("a connection of the program publishes the tray", answered, bound=30)
    finally:
        for ask in asks.values():
            if ask.poll() is None:
                ask.kill()
            ask.wait(timeout=10)


def gdbus(env, *args):
    return subprocess.run(["gdbus", "call", "--session", *args], env=env, capture_output=True, text=True,
                          timeout=30).stdout


def tray_road(env, procs):
    """The tray as a tray host reads and uses it over the bus: its tooltip, its items in their order, and
    its quit item, which takes the window's exit road. The program is started with an argument it does not
    know, as a launcher may add one: only `task` first makes it something else than the desktop program."""
    env = session_bus(env, procs)
    log_path = os.path.join(dt.OUT, "exit-tray-velkor.log")
    program, _ = dt.start_program_shown(env, procs, log_path, MAIN_TITLE, args=["TASK"])
    check("a start with an argument it does not know (TASK) is the desktop program, which says so",
          "argument 'TASK' not known, left aside" in open(log_path, encoding="utf-8", errors="replace").read())
    name = wait_for("the program's tray on the bus", lambda: tray_connection(env, program.pid))
    title = gdbus(env, "--dest", name, "--object-path", TRAY, "--method", "org.freedesktop.DBus.Properties.Get",
                  "org.kde.StatusNotifierItem", "Title")
    check("the tray's tooltip names the product and what it is", "'Velkor - 桌面上的 AI 助手'" in title, title)
    layout = gdbus(env, "--dest", name, "--object-path", TRAY + "/Menu", "--method", "com.canonical.dbusmenu.GetLayout",
                   "--", "0", "-1", "[]")
    items = [(int(i), "separator" if "'separator'" in props else (re.findall(r"'label': <'([^']*)'>", props) or [""])[0])
             for i, props in re.findall(r"<\((\d+), \{([^}]*)\}, @av \[\]\)>", layout)]
    check("the tray's menu holds 显示, a separator and 退出, in that order",
          [label for _, label in items] == ["显示", "separator", "退出"], layout)
    quit_id = next((i for i, label in items if label == "退出"), None)
    if quit_id is None:
        return
    gdbus(env, "--dest", name, "--object-path", TRAY + "/Menu", "--method", "com.canonical.dbusmenu.Event", "--",
          str(quit_id), "clicked", "<0>", "0")
    wait_for("the program ends", lambda: "ended" if program.poll() is not None else None)
    check("the tray's quit ends the program with status 0", program.returncode == 0, program.returncode)
    with open(log_path, encoding="utf-8", errors="replace") as f:
        orders = re.findall(r"\[Exit\] stopping, in this order: (.+?)\s*$", f.read(), re.MULTILINE)
    check("the tray's quit takes the window's exit road", [o.split(", ") for o in orders] == [EXIT_ORDER], orders)


def keyless_start(env, procs, home):
    """A start whose configuration loads but whose provider has no key and no sign-in: the workflow engine
    is given no model client, and the log says its chat steps will fail instead of announcing a client."""
    with open(os.path.join(home, ".config", "velkor", "providers.toml"), "w") as f:
        f.write('model = "deepseek-flash"\n\n[agent_models]\nleader = "deepseek-flash"\n\n[[providers]]\n'
                'name = "deepseek"\nprovider_type = "deepseek"\napi_key = ""\n\n[[providers.models]]\nid = "deepseek-flash"\n')
    log_path = os.path.join(dt.OUT, "exit-keyless-velkor.log")
    program, window = dt.start_program_shown(env, procs, log_path, MAIN_TITLE)
    with open(log_path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    check("a provider without a key gives the workflow engine no model client, and the start says so",
          "[STARTUP] No LLM config, ChatAgent Talk steps will fail" in text
          and "[STARTUP] LLM client + ToolRegistry injected" not in text,
          [line for line in text.splitlines() if "[STARTUP]" in line])
    subprocess.run(["wmctrl", "-i", "-c", window], env=env, timeout=10, check=True)
    wait_for("the keyless start ends", lambda: "ended" if program.poll() is not None else None)
    check("the keyless start ends with status 0", program.returncode == 0, program.returncode)


def main():
    for tool in ("Xvfb", "openbox", "wmctrl", "xdotool", "xprop", "dbus-daemon", "busctl", "gdbus"):
        if not shutil.which(tool):
            print(f"the exit test needs {tool} (scripts/install-deps.sh installs it)")
            return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-exit-")
    procs = []
    server = None
    try:
        display = dt.start_display(procs)
        env = dt.program_env(home, display)
        # Model downloads go to the loopback hub and the vision files are in place: nothing leaves the machine.
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), dt.MockModel)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        dt.configure_home(home, env, server.server_address[1])
        dt.start_window_manager(env, procs, "exit-openbox.log")
        log_path = os.path.join(dt.OUT, "exit-velkor.log")
        # Closed as a user closes it, once the window is up and managed.
        program, window = dt.start_program_shown(env, procs, log_path, MAIN_TITLE)
        shown = [window]
        # The pages' web process ends under the program (as a crash ends it): the program says so and loads
        # the page again, and the window still closes through the same exit.
        web = dt.web_processes(program.pid)
        check("the program's pages run in one web process", len(web) == 1, web)
        for pid in web:
            os.kill(pid, signal.SIGKILL)
        wait_for("the program's log names the ended web process", lambda: re.search(
            r"\[Window\] the web process of '\w+'(, '\w+')* crashed", open(log_path, encoding="utf-8", errors="replace").read()))
        check("an ended web process is named in the program's log", True)
        # The page loads again in a new web process, and the exit below closes the window it is in.
        wait_for("the main window loads its page again", lambda: re.search(
            r"\[Window\] loading the page again: [^\n]*'main' \(1 of", open(log_path, encoding="utf-8", errors="replace").read()))
        check("the reloaded page has a web process of its own", wait_for("a new web process", lambda: set(
            dt.web_processes(program.pid)) - set(web)))
        subprocess.run(["wmctrl", "-i", "-c", shown[0]], env=env, timeout=10, check=True)
        wait_for("the program ends", lambda: "ended" if program.poll() is not None else None)
        check("the program ends with status 0", program.returncode == 0, program.returncode)
        with open(log_path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        orders = re.findall(r"\[Exit\] stopping, in this order: (.+?)\s*$", text, re.MULTILINE)
        check("the exit stops every component once, in reverse of their start",
              [o.split(", ") for o in orders] == [EXIT_ORDER], orders)
        check("every component's stop returns before the program ends", "[Exit] every component stopped" in text)
        # The first start's plugin assets: written before the window, flushed and recorded after it, and
        # reported only then; no list of files still being written is left behind.
        plugin_roots = [root for root, _, files in os.walk(home) if ".assets-manifest.json" in files]
        check("the first start's plugin assets are recorded by the exit", len(plugin_roots) == 1, plugin_roots)
        if plugin_roots:
            left = os.listdir(plugin_roots[0])
            check("no plugin asset is left unflushed", ".assets-pending" not in left and ".assets-version" in left, left)
        check("the plugin assets are reported once saved", re.search(r"plugin assets: 新增 \d+ 覆盖 0", text), None)
        # The configured model reaches the workflow engine's chat steps at start-up, and the log says so.
        check("the start hands the workflow engine its model client",
              text.count("[STARTUP] LLM client + ToolRegistry injected into WorkflowEngine for ChatAgent") == 1, None)
        check("the start wires the scheduled runs and says so", text.count("Schedule execution callback wired") == 1, None)
        keyless_start(env, procs, home)
        tray_road(env, procs)
    finally:
        if server:
            server.shutdown()
        dt.stop_processes(procs)
        shutil.rmtree(home, ignore_errors=True)
    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
