#!/usr/bin/env python3
"""Idle CPU of the open window, beside the bare WebKitGTK window's, in one run.

usage: idle_bench.py [--threads] [--after-start S] <velkor executable> [runs] [seconds]

Starts the real program under Xvfb, as the start-up bench does (a fresh home set up as after a first start,
the embedding model in place, downloads to an empty loopback hub), waits for its "frontend ready", lets it
settle for a few seconds and then reads the CPU time (user + system, from /proc/<pid>/stat) of the program's
process and every process below it, web processes included, over `seconds` (default 60). The bare window
(webkit_floor.c, built into the temporary folder, with GDK_GL=disable as the program sets without a GPU) is
started under the same display and read the same way from its "finished" line. The two alternate, `runs`
times each (default 3), and the bench prints the CPU of each as a percentage of one core (median and runs),
the median of each kind of process (by its name: the program, its web and network processes), and the ratio
of the medians.

Each run is read over two windows of `seconds`, and the bench prints both: from a few seconds (SETTLE) after
the window is ready, which holds the page's first seconds, and from `--after-start` seconds (default 60)
after the program, or the bare window, was started, which is the figure of an open window a minute on. Both
sides are timed from their own spawn (the session bus's launch) and read the same way; the two windows
overlap in one walk of the tree.

Processes that start or end during the window count with what they used inside it: the tree is walked once
a second and each process's last reading is kept.

With --threads the bench also prints, for each kind, the threads that used any time (by process and thread
name, from /proc/<pid>/task/<tid>/stat, read the same way), medians over the runs: what is left awake.
"""
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import http.server
import selectors
import shutil

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import startup_bench as sb  # noqa: E402

SETTLE = 5.0
# The second window starts this long after the program (or the bare window) was started.
AFTER_START = 60.0
TICK = os.sysconf("SC_CLK_TCK")
WALK_EVERY = 1.0


def descendants(pid):
    """`pid` and every process below it."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo.extend(int(k) for k in f.read().split())
        except (FileNotFoundError, ProcessLookupError):
            pass
    return found


def cpu_ticks(pid):
    """User plus system time of `pid` in clock ticks, and its name; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12]), name


def thread_ticks(pid):
    """{(tid, thread name): user plus system ticks} of every thread of `pid`."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except (FileNotFoundError, ProcessLookupError):
        return out
    for tid in tids:
        reading = cpu_ticks(f"{pid}/task/{tid}")
        if reading:
            out[(int(tid), reading[1])] = reading[0]
    return out


class Window:
    """One stretch of the measurement: the readings at its start and the last ones inside it."""

    def __init__(self, begin, seconds):
        self.begin, self.end = begin, begin + seconds
        self.first = self.first_threads = None
        self.last, self.names, self.last_threads = {}, {}, {}
        self.opened = self.closed = None

    def take(self, now, readings, threads):
        if self.closed is not None or now < self.begin:
            return
        if self.first is None:
            # Processes already there count from this reading; those born later from nothing.
            self.first = {p: r[0] for p, r in readings.items()}
            self.first_threads = dict(threads)
            self.opened = now
        for p, r in readings.items():
            self.last[p], self.names[p] = r
        self.last_threads.update(threads)
        if now >= self.end:
            self.closed = now

    def result(self):
        """Percent of one core used over the window: in all, by process name, and by "process/thread" name."""
        took = self.closed - self.opened
        by_name = {}
        for p, t in self.last.items():
            name = self.names[p]
            by_name[name] = by_name.get(name, 0.0) + (t - self.first.get(p, 0)) / TICK / took * 100
        by_thread = {}
        for key, t in self.last_threads.items():
            spent = t - self.first_threads.get(key, 0)
            if spent > 0:
                label = f"{self.names.get(key[0], '?')}/{key[2]}"
                by_thread[label] = by_thread.get(label, 0.0) + spent / TICK / took * 100
        return sum(by_name.values()), by_name, by_thread


def idle_cpu(root_pid, windows):
    """Walks the tree under `root_pid` once a second (and at each window's start and end) until every one of
    `windows` (monotonic start times and lengths) is over; the result of each, in order."""
    stretches = [Window(begin, seconds) for begin, seconds in windows]
    while True:
        now = time.monotonic()
        readings, threads = {}, {}
        for p in descendants(root_pid):
            reading = cpu_ticks(p)
            if reading:
                readings[p] = reading
                threads.update({(p, *k): v for k, v in thread_ticks(p).items()})
        for w in stretches:
            w.take(now, readings, threads)
        if all(w.closed is not None for w in stretches):
            return [w.result() for w in stretches]
        now = time.monotonic()
        marks = [t for w in stretches if w.closed is None for t in (w.begin, w.end) if t > now]
        time.sleep(max(0.0, min([now + WALK_EVERY, *marks]) - now))


def drain(fd):
    while os.read(fd, 65536):
        pass


def measure(argv, env, marker, seconds, after_start):
    """Starts `argv` in a session bus of its own, waits for `marker` and reads its idle CPU over `seconds`
    twice: from SETTLE after the marker, and from `after_start` after the start."""
    start = time.monotonic()
    proc = subprocess.Popen(["dbus-run-session", "--", *argv], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        sel = selectors.DefaultSelector()
        sel.register(proc.stderr, selectors.EVENT_READ)
        seen = b""
        while marker not in seen:
            if time.monotonic() - start > sb.BOUND:
                raise TimeoutError(f"no {marker.decode()!r} within {sb.BOUND:.0f} s: " + seen[-300:].decode(errors="replace"))
            if not sel.select(timeout=0.2):
                if proc.poll() is not None:
                    raise RuntimeError("the program ended before it was ready: " + seen[-500:].decode(errors="replace"))
                continue
            chunk = os.read(proc.stderr.fileno(), 65536)
            if not chunk:
                raise RuntimeError("the program ended before it was ready: " + seen[-500:].decode(errors="replace"))
            seen += chunk
        pid = sb.program_pid(proc.pid, os.path.basename(argv[0]))
        # The pipe is drained on a thread of its own, so a chatty log never blocks the program.
        threading.Thread(target=drain, args=(proc.stderr.fileno(),), daemon=True).start()
        ready = time.monotonic()
        return idle_cpu(pid, [(ready + SETTLE, seconds), (start + after_start, seconds)])
    finally:
        sb.stop(proc)


def velkor_env(root, display, hub, model_dir):
    home, env = sb.fresh_home(root, display)
    models = os.path.join(home, "vision-models")
    os.makedirs(models)
    for name, size in sb.VISION_FILES.items():
        with open(os.path.join(models, name), "wb") as f:
            f.truncate(size)
    env.update(RUST_LOG="info", VELKOR_STARTUP_TIMEOUT_SECS="0", VELKOR_MODELS_DIR=models, VELKOR_MODEL_HUB=hub,
               VELKOR_EMBED_MODEL_DIR=model_dir)
    return home, env


def thread_line(label, threads):
    names = {n for parts in threads for n in parts}
    medians = sorted(((statistics.median(r.get(n, 0.0) for r in threads), n) for n in names), reverse=True)
    return f"{label}, by thread, medians: " + (", ".join(f"{n} {m:.3f}" for m, n in medians if m > 0) or "none used a tick")


def line(label, results):
    totals = [sum(parts.values()) for parts in results]
    names = sorted({n for parts in results for n in parts})
    parts = ", ".join(f"{n} {statistics.median(r.get(n, 0.0) for r in results):.2f}" for n in names)
    return (f"{label}: median {statistics.median(totals):.2f} % of a core (runs: "
            f"{', '.join(f'{t:.2f}' for t in totals)} %); by process, medians: {parts}")


def report(heading, program, floor, program_threads, floor_threads, threads, seconds):
    print(heading)
    print(line("velkor, all its processes", program))
    print(line("bare WebKitGTK window (GDK_GL=disable)", floor))
    if threads:
        print(thread_line("velkor", program_threads))
        print(thread_line("bare window", floor_threads))
    ours = statistics.median(sum(parts.values()) for parts in program)
    bare = statistics.median(sum(parts.values()) for parts in floor)
    resolution = 100 / TICK / seconds
    if bare > 0:
        print(f"ratio velkor / bare window: {ours / bare:.2f}x (one clock tick over the window is {resolution:.3f} %)")
    else:
        print(f"ratio velkor / bare window: not defined, the bare window used less than one clock tick "
              f"({resolution:.3f} %)")


def option(args, name, default):
    """The value after `name` in `args` (removed from them), or `default`."""
    if name not in args:
        return default
    at = args.index(name)
    if at + 1 >= len(args):
        sys.exit(f"{name} needs a number of seconds")
    value = float(args[at + 1])
    del args[at:at + 2]
    return value


def main():
    args = sys.argv[1:]
    threads = "--threads" in args
    args = [a for a in args if a != "--threads"]
    after_start = option(args, "--after-start", AFTER_START)
    exe = os.path.abspath(args[0])
    runs = int(args[1]) if len(args) > 1 else 3
    seconds = float(args[2]) if len(args) > 2 else 60.0
    root = tempfile.mkdtemp(prefix="velkor-idle-bench-")
    xvfb = hub = None
    # One list per window (from SETTLE after ready, from `after_start` after the start) and side.
    program, floor = ([], []), ([], [])
    program_threads, floor_threads = ([], []), ([], [])
    try:
        model_dir, _ = sb.make_model(root)
        floor_exe, floor_failure = sb.build_floor(root)
        if floor_exe is None:
            sys.exit("the bare window did not build: " + " ".join(floor_failure))
        number = next(n for n in random.sample(range(300, 900), 600) if not os.path.exists(f"/tmp/.X{n}-lock"))
        display = f":{number}"
        xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        hub = http.server.ThreadingHTTPServer(("127.0.0.1", 0), sb.EmptyHub)
        threading.Thread(target=hub.serve_forever, daemon=True).start()
        sb.wait_for_display(display)
        hub_url = f"http://127.0.0.1:{hub.server_address[1]}/hub"
        for _ in range(runs):
            home, env = velkor_env(root, display, hub_url, model_dir)
            try:
                for i, (_, parts, by_thread) in enumerate(measure([exe], env, sb.READY, seconds, after_start)):
                    program[i].append(parts)
                    program_threads[i].append(by_thread)
            finally:
                shutil.rmtree(home, ignore_errors=True)
            home, env = sb.fresh_home(root, display)
            env["GDK_GL"] = "disable"
            try:
                for i, (_, parts, by_thread) in enumerate(measure([floor_exe], env, sb.FLOOR_FINISHED, seconds,
                                                                  after_start)):
                    floor[i].append(parts)
                    floor_threads[i].append(by_thread)
            finally:
                shutil.rmtree(home, ignore_errors=True)
    finally:
        if hub is not None:
            hub.shutdown()
            hub.server_close()
        if xvfb is not None:
            xvfb.send_signal(signal.SIGTERM)
            try:
                xvfb.wait(timeout=sb.BOUND)
            except subprocess.TimeoutExpired:
                xvfb.kill()
                xvfb.wait(timeout=sb.BOUND)
        shutil.rmtree(root, ignore_errors=True)
    common = "of the process and all below it (user + system time from /proc/<pid>/stat), " \
             f"{runs} runs each, alternating"
    report(f"idle CPU over {seconds:.0f} s, from {SETTLE:.0f} s after the window is ready, {common}",
           program[0], floor[0], program_threads[0], floor_threads[0], threads, seconds)
    print()
    report(f"idle CPU over {seconds:.0f} s, from {after_start:.0f} s after the start (each side's own), {common}",
           program[1], floor[1], program_threads[1], floor_threads[1], threads, seconds)


if __name__ == "__main__":
    main()
