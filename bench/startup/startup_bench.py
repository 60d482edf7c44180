#!/usr/bin/env python3
"""Start-up figures of the real program under Xvfb.

usage: startup_bench.py <velkor executable> [runs]

Prints, over `runs` cold starts (default 5, each with a fresh home folder): the median time from process
start to the main page's finish_startup with the phases it splits into (from the program's log), the
resident memory of the program once it has been idle for two seconds after start-up, and the executable's
size.

Each home is set up as after a first start: the vision model files are in place. The embedding model cannot
be had here, so its downloads go to a loopback hub that has nothing, and the main page's wait for that
preload (its retries) is printed as a phase of its own.
"""
import datetime
import http.server
import os
import random
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

READY = b"frontend ready"
# Where the time goes: the log lines that close each phase, in order (the log stamps them in UTC).
PHASES = [
    ("program entry", b"[STARTUP] Velkor"),
    ("services and windows", b"[STARTUP] \xe5\x85\xa8\xe5\xb1\x80\xe5\xbf\xab\xe6\x8d\xb7\xe9\x94\xae"),  # 全局快捷键
    ("setup routine", b"[StartupGuard]"),
    ("web process to the main page's commit", b"[Window] the main page committed"),
    ("main page's scripts up to the model preload", b"[Preload] Starting embedding model load"),
    ("embedding model preload (the hub has no files: its two retries)", b"[vision-dl] scan"),
    ("vision preload and the rest of the start-up commands", READY),
]
# Placeholders of the vision model files: the preload only checks that they are there.
VISION_FILES = {"ch_PP-OCRv4_det.onnx": 2097152, "ch_PP-OCRv4_rec.onnx": 4194304, "ch_PP-OCR_keys_v1.txt": 1024,
                "icon_detect.onnx": 1048576}


class EmptyHub(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_error(404)

    def log_message(self, *args):
        pass
BOUND = 60.0


def program_pid(parent, name):
    """The process called `name` among the children of `parent` (dbus-run-session also starts the bus)."""
    path = f"/proc/{parent}/task/{parent}/children"
    deadline = time.monotonic() + BOUND
    while time.monotonic() < deadline:
        try:
            for kid in open(path).read().split():
                if open(f"/proc/{kid}/comm").read().strip() == name[:15]:
                    return int(kid)
        except FileNotFoundError:
            pass
        time.sleep(0.01)
    raise TimeoutError("the program did not start")


def wait_for_display(display):
    """Until the X server accepts a connection on its socket: the program refuses to start without one."""
    path = f"/tmp/.X11-unix/X{display.lstrip(':')}"
    deadline = time.monotonic() + BOUND
    while time.monotonic() < deadline:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            try:
                s.connect(path)
                return
            except OSError:
                pass
        time.sleep(0.05)
    raise TimeoutError("the virtual display takes no clients")


def phase_ends(log, started_wall):
    """Seconds from the spawn to the first line of each phase marker (nan where it is missing)."""
    ends = []
    for _, marker in PHASES:
        at = float("nan")
        for line in log.splitlines():
            if marker in line:
                try:
                    stamp = datetime.datetime.strptime(line[:26].decode(), "%Y-%m-%dT%H:%M:%S.%f")
                    at = stamp.replace(tzinfo=datetime.timezone.utc).timestamp() - started_wall
                except ValueError:
                    pass
                break
        ends.append(at)
    return ends


def rss_mib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def private_mib(pid):
    """The part of the resident memory that is the program's own (shared libraries' pages not counted)."""
    total = 0
    for line in open(f"/proc/{pid}/smaps_rollup"):
        if line.startswith(("Private_Clean:", "Private_Dirty:")):
            total += int(line.split()[1])
    return total / 1024


def one_run(exe, display, hub):
    home = tempfile.mkdtemp(prefix="velkor-bench-")
    models = os.path.join(home, "vision-models")
    os.makedirs(models)
    for name, size in VISION_FILES.items():
        with open(os.path.join(models, name), "wb") as f:
            f.truncate(size)
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=home + "/.config",
               XDG_DATA_HOME=home + "/.local/share", XDG_CACHE_HOME=home + "/.cache", RUST_LOG="info",
               VELKOR_STARTUP_TIMEOUT_SECS="0", VELKOR_MODELS_DIR=models, VELKOR_MODEL_HUB=hub)
    start = time.monotonic()
    started_wall = time.time()
    proc = subprocess.Popen(["dbus-run-session", "--", exe], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        sel = selectors.DefaultSelector()
        sel.register(proc.stderr, selectors.EVENT_READ)
        seen = b""
        while READY not in seen:
            if time.monotonic() - start > BOUND or not sel.select(timeout=BOUND):
                raise TimeoutError("no finish_startup within the bound")
            chunk = os.read(proc.stderr.fileno(), 65536)
            if not chunk:
                raise RuntimeError("the program ended before start-up finished: " + seen[-500:].decode(errors="replace"))
            seen += chunk
        ready = time.monotonic() - start
        pid = program_pid(proc.pid, os.path.basename(exe))
        time.sleep(2.0)
        rss = (rss_mib(pid), private_mib(pid))
        return ready, rss, phase_ends(seen, started_wall)
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=BOUND)
        shutil.rmtree(home, ignore_errors=True)


def main():
    exe = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    # A number of its own far from the low ones that other programs' virtual displays pick on a shared machine.
    number = next(n for n in random.sample(range(300, 900), 600) if not os.path.exists(f"/tmp/.X{n}-lock"))
    display = f":{number}"
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    hub = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EmptyHub)
    threading.Thread(target=hub.serve_forever, daemon=True).start()
    try:
        wait_for_display(display)
        results = [one_run(exe, display, f"http://127.0.0.1:{hub.server_address[1]}/hub") for _ in range(runs)]
    finally:
        hub.shutdown()
        xvfb.terminate()
        xvfb.wait(timeout=BOUND)
    times = [t for t, _, _ in results]
    rss = [m for _, (m, _), _ in results]
    own = [p for _, (_, p), _ in results]
    print(f"cold start to finish_startup: median {statistics.median(times) * 1000:.0f} ms "
          f"(runs: {', '.join(f'{t * 1000:.0f}' for t in times)} ms)")
    print(f"resident memory idle after start-up: median {statistics.median(rss):.1f} MiB "
          f"(runs: {', '.join(f'{m:.1f}' for m in rss)} MiB), of it private: median {statistics.median(own):.1f} MiB")
    previous = [0.0] * len(results)
    for i, (name, _) in enumerate(PHASES):
        spans = [ends[i] - previous[k] for k, (_, _, ends) in enumerate(results)]
        previous = [ends[i] for _, _, ends in results]
        print(f"  phase {name}: median {statistics.median(spans) * 1000:.0f} ms")
    print(f"executable size: {os.path.getsize(exe) / (1024 * 1024):.1f} MiB ({exe})")


if __name__ == "__main__":
    main()
