#!/usr/bin/env python3
"""Two starts of the program in one home under Xvfb: the second brings the first copy's window forward and
ends with status 0 before it has started anything of its own (no schedules, no phone server, no doorbell);
the first copy goes on and still ends through its own exit. A close the user asked for just before a start,
reaching the first copy only after it, leaves the window up: the start came last.

usage: single_copy_test.py <velkor executable> <output folder>
"""
import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

import desktop_test as dt
from desktop_test import check, wait_for

MAIN_TITLE = "Velkor - 智慧协作伙伴"


def visible_main(env):
    return dt.searched(env, MAIN_TITLE)


def late_close_then_start(env, first, first_log, way, paused, close):
    """Stops the processes `paused`, asks for the main window's close (xdotool arguments `close`), starts
    the program and lets them go on once the running copy `first` has answered the start: the copy then
    weighs the close that reaches it late, and keeps its window.

    They go on as soon as the start says it was answered, not once it has ended: the close is late by a
    moment, as a slow window manager is, and the start's own end (seconds of a sanitizer build's exit under
    load) would make it later than the copy weighs a close at all."""
    for pid in paused:
        os.kill(pid, signal.SIGSTOP)
    lines = []
    answered = threading.Event()

    def read_output(stream):
        for line in stream:
            lines.append(line)
            if "already running in this home" in line:
                answered.set()

    late = None
    try:
        subprocess.run(["xdotool"] + close, env=env, timeout=30, check=True)
        late = subprocess.Popen([dt.VELKOR], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        reader = threading.Thread(target=read_output, args=(late.stdout,), daemon=True)
        reader.start()
        wait_for("the start is answered or ends", lambda: answered.is_set() or late.poll() is not None)
    except BaseException:
        if late:
            late.kill()
            late.wait(timeout=20)
        raise
    finally:
        for pid in paused:
            os.kill(pid, signal.SIGCONT)
    late.wait(timeout=60)
    reader.join(timeout=60)
    output = "".join(lines)
    with open(os.path.join(dt.OUT, "late-close-velkor.log"), "a") as log:
        log.write(output)
    check(f"the start made before {way} close arrived was answered by the running copy",
          late.returncode == 0 and "already running in this home" in output, output[-500:])
    said = f"{way.removeprefix('the ')} close of the main window was asked for before"
    outcome = wait_for(f"the first copy weighs {way} late close", lambda: "kept" if said in read(
        first_log) else "ended" if first.poll() is not None else None)
    check(f"{way} close asked for before that start was not taken", outcome == "kept", outcome)
    check("the first copy still runs after it", first.poll() is None, first.returncode)
    # What the user sees then: the window, still up.
    subprocess.run(["import", "-window", "root", os.path.join(dt.OUT, f"late-close-{way.split()[-1][:-2]}.png")],
                   env=env, timeout=30, check=True)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def main():
    for tool in ("Xvfb", "openbox", "wmctrl", "xdotool", "xprop", "bwrap"):
        if not shutil.which(tool):
            print(f"the single-copy test needs {tool} (scripts/install-deps.sh installs it)")
            return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-copies-")
    procs = []
    server = None
    try:
        display = dt.start_display(procs)
        env = dt.program_env(home, display)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), dt.MockModel)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        dt.configure_home(home, env, server.server_address[1])
        dt.start_window_manager(env, procs, "copies-openbox.log")
        wm = procs[-1]
        first_log = os.path.join(dt.OUT, "first-velkor.log")
        first, window = dt.start_program_shown(env, procs, first_log, MAIN_TITLE)
        shown = [window]
        # The user minimised it, and then starts the program again (a launcher click, a second terminal).
        subprocess.run(["xdotool", "windowminimize", "--sync", shown[0]], env=env, timeout=30, check=True)
        wait_for("the main window is minimised", lambda: shown[0] not in visible_main(env))

        second = subprocess.run([dt.VELKOR], env=env, capture_output=True, text=True, timeout=60)
        with open(os.path.join(dt.OUT, "second-velkor.log"), "w") as log:
            log.write(second.stdout + second.stderr)
        check("the second start ends with status 0", second.returncode == 0, second.returncode)
        check("the second start says the program already runs in this home",
              "already running in this home" in second.stderr, second.stderr[-500:])
        # Nothing of its own ran: it ended before logging, services, schedules, phone server and doorbell.
        check("the second start ran no services of its own",
              "[STARTUP]" not in second.stdout + second.stderr and "doorbell" not in second.stdout + second.stderr,
              (second.stdout + second.stderr)[-500:])
        raised = wait_for("the first copy's window shows again", lambda: shown[0] in visible_main(env))
        check("the second start brought the first copy's window forward", raised)
        check("the first copy logged the request", "another start in this home asked for the window" in read(first_log))
        check("the first copy still runs", first.poll() is None, first.returncode)

        # The user closes the window and starts the program again at once, and the close reaches the program
        # only after the start has been answered: the window manager or the page's web process, stopped
        # between the two, is late to pass it on. The start is the user's last word: the window stays and the
        # copy runs on. First a real Alt+F4, the window manager late.
        subprocess.run(["xdotool", "windowactivate", "--sync", shown[0]], env=env, timeout=30, check=True)
        late_close_then_start(env, first, first_log, "the window manager's", [wm.pid], ["key", "alt+F4"])
        check("its window still shows", shown[0] in visible_main(env))
        # Then a real click on the page's own close button, its web process late to hand the click over.
        geometry = dict(line.split("=") for line in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", shown[0]], env=env, capture_output=True, text=True,
            timeout=10, check=True).stdout.split())
        web = dt.web_processes(first.pid)
        check("the page's web process is found", bool(web))
        late_close_then_start(env, first, first_log, "the page's", web, [
            "mousemove", str(int(geometry["X"]) + int(geometry["WIDTH"]) - 18), str(int(geometry["Y"]) + 16), "click", "1"])

        # The user closes the window and, once it has gone, starts the program again at once (a restart from
        # the launcher): the new start waits for the ending copy to let go of the home, then runs as the one
        # copy. The window goes when the program takes the close (its exit begins there); a start made before
        # that is answered by the copy, which then keeps its window (above). This close comes a moment after
        # the start above and is taken: the window manager stamps it with its own later time.
        subprocess.run(["wmctrl", "-i", "-c", shown[0]], env=env, timeout=10, check=True)
        wait_for("the closed window goes", lambda: "gone" if shown[0] not in visible_main(env) else None)
        third_log = os.path.join(dt.OUT, "third-velkor.log")
        third, third_window = dt.start_program_shown(env, procs, third_log, MAIN_TITLE)
        wait_for("the first copy ends", lambda: "ended" if first.poll() is not None else None)
        check("the first copy ends with status 0", first.returncode == 0, first.returncode)
        check("the start made while the first copy ended runs as the one copy", third.poll() is None, third.returncode)
        check("it waited for the ending copy instead of raising it", "already running" not in read(third_log))
        subprocess.run(["wmctrl", "-i", "-c", third_window], env=env, timeout=10, check=True)
        wait_for("the last copy ends", lambda: "ended" if third.poll() is not None else None)
        check("the last copy ends with status 0", third.returncode == 0, third.returncode)
        # With every copy gone the lock is free.
        check("the lock went with the copies", not subprocess.run(
            ["flock", "-n", os.path.join(home, ".local", "share", "velkor", "runtime", "instance.lock"), "true"]).returncode)

        # The data folder read-only (a mount, as bubblewrap makes one for root and for a user alike): the
        # program says so and does not start, so no copy runs without the check and nothing of a run is lost.
        data = os.path.join(home, ".local", "share", "velkor")
        refused = subprocess.run(["bwrap", "--dev-bind", "/", "/", "--ro-bind", data, data, dt.VELKOR], env=env,
                                 capture_output=True, text=True, timeout=60)
        with open(os.path.join(dt.OUT, "read-only-velkor.log"), "w") as log:
            log.write(refused.stdout + refused.stderr)
        check("a read-only data folder ends the start with status 1", refused.returncode == 1, refused.returncode)
        check("it says the data folder cannot be written to",
              f"the data folder {data}" in refused.stderr and "cannot be written to" in refused.stderr,
              refused.stderr[-500:])
        check("it started nothing of its own", "[STARTUP]" not in refused.stdout + refused.stderr,
              (refused.stdout + refused.stderr)[-500:])
    finally:
        if server:
            server.shutdown()
        dt.stop_processes(procs)
        shutil.rmtree(home, ignore_errors=True)
    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
