#!/usr/bin/env python3
"""Idle CPU of the open window, beside the bare WebKitGTK window's, in one run.

usage: idle_bench.py [--threads] <velkor executable> [runs] [seconds]

Starts the real program under Xvfb, as the start-up bench does (a fresh home set up as after a first start,
the embedding model in place, downloads to an empty loopback hub), waits for its "frontend ready", lets it
settle for a few seconds and then reads the CPU time (user + system, from /proc/<pid>/stat) of the program's
process and every process below it, web processes included, over `seconds` (default 60). The bare window
(webkit_floor.c, built into the temporary folder, with GDK_GL=disable as the program sets without a GPU) is
started under the same display and read the same way from its "finished" line. The two alternate, `runs`
times each (default 3), and the bench prints the CPU of each as a percentage of one core (median and runs),
the median of each kind of process (by its name: the program, its web and network processes), and the ratio
of the medians.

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


def idle_cpu(root_pid, seconds):
    """Percent of one core used by the tree under `root_pid` over `seconds`: in all, by process name, and by
    "process/thread" name."""
    first, last, names = {}, {}, {}
    first_threads, last_threads = {}, {}
    for p in descendants(root_pid):
        reading = cpu_ticks(p)
        if reading:
            first[p] = reading[0]
            first_threads.update({(p, *k): v for k, v in thread_ticks(p).items()})
    begin = time.monotonic()
    while True:
        for p in descendants(root_pid):
            reading = cpu_ticks(p)
            if reading:
                last[p], names[p] = reading
                last_threads.update({(p, *k): v for k, v in thread_ticks(p).items()})
        left = begin + seconds - time.monotonic()
        if left <= 0:
            break
        time.sleep(min(WALK_EVERY, left))
    took = time.monotonic() - begin
    used = {p: last[p] - first.get(p, 0) for p in last}
    by_name = {}
    for p, t in used.items():
        by_name[names[p]] = by_name.get(names[p], 0.0) + t / TICK / took * 100
    by_thread = {}
    for key, t in last_threads.items():
        spent = t - first_threads.get(key, 0)
        if spent > 0:
            label = f"{names.get(key[0], '?')}/{key[2]}"
            by_thread[label] = by_thread.get(label, 0.0) + spent / TICK / took * 100
    return sum(by_name.values()), by_name, by_thread


def drain(fd):
    while os.read(fd, 65536):
        pass


def measure(argv, env, marker, seconds):
    """Starts `argv` in a session bus of its own, waits for `marker`, settles and reads its idle CPU."""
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
        time.sleep(SETTLE)
        return idle_cpu(pid, seconds)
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


def main():
    args = sys.argv[1:]
    threads = "--threads" in args
    args = [a for a in args if a != "--threads"]
    exe = os.path.abspath(args[0])
    runs = int(args[1]) if len(args) > 1 else 3
    seconds = float(args[2]) if len(args) > 2 else 60.0
    root = tempfile.mkdtemp(prefix="velkor-idle-bench-")
    xvfb = hub = None
    program, floor = [], []
    program_threads, floor_threads = [], []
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
                _, parts, by_thread = measure([exe], env, sb.READY, seconds)
                program.append(parts)
                program_threads.append(by_thread)
            finally:
                shutil.rmtree(home, ignore_errors=True)
            home, env = sb.fresh_home(root, display)
            env["GDK_GL"] = "disable"
            try:
                _, parts, by_thread = measure([floor_exe], env, sb.FLOOR_FINISHED, seconds)
                floor.append(parts)
                floor_threads.append(by_thread)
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
    print(f"idle CPU over {seconds:.0f} s, from {SETTLE:.0f} s after the window is ready, of the process and all "
          f"below it (user + system time from /proc/<pid>/stat), {runs} runs each, alternating")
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


if __name__ == "__main__":
    main()
