#!/usr/bin/env python3
"""Idle CPU of the open window, beside the bare WebKitGTK window's, in one run.

usage: idle_bench.py [--threads] [--after-start S] [--ways alone,key,four,answer] <velkor executable> [runs] [seconds]

Starts the real program under Xvfb, as the start-up bench does (a fresh home set up as after a first start,
the embedding model in place, downloads to an empty loopback hub), waits for its finish_startup line, lets it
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

The program is measured three ways, each beside the same bare window: left alone after its start; after
one key press in its window (the first key press primes the sound cues' audio output); and after a
conversation of four turns typed into its composer and answered by a loopback model server. For the last
two the first window starts SETTLE after the key press, or after the fourth answer was stored; the keys are
typed on the X display with xdotool, as a person would.

After one answer (the way `answer`): one message typed into the composer and answered by the loopback model;
from the moment the answer was stored the program is read over the AFTER_ANSWER (5) seconds right after it and
the `seconds` after those, each beside the bare window read over the same spans at the same age since its start
(the program's age when its answer was stored), in runs of their own. `--ways` picks the ways to measure
(default all).

With --threads the bench also prints, for each kind, the threads that used any time (by process and thread
name, from /proc/<pid>/task/<tid>/stat, read the same way), medians over the runs: what is left awake.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import http.server
import json
import shutil
import sqlite3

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


class Log:
    """The program's standard error, read on a thread of its own (a chatty log never blocks the program),
    with waits for a marker to have come a number of times."""

    def __init__(self, proc):
        self.proc, self.seen, self.ended = proc, b"", False
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            chunk = os.read(self.proc.stderr.fileno(), 65536)
            with self.changed:
                if not chunk:
                    self.ended = True
                    self.changed.notify_all()
                    return
                self.seen += chunk
                self.changed.notify_all()

    def wait(self, marker, count=1, bound=sb.BOUND):
        with self.changed:
            if not self.changed.wait_for(lambda: self.seen.count(marker) >= count or self.ended, timeout=bound):
                raise TimeoutError(f"{marker.decode()!r} not seen {count} times within {bound:.0f} s: "
                                   + self.seen[-300:].decode(errors="replace"))
            if self.seen.count(marker) < count:
                raise RuntimeError(f"the program ended before {marker.decode()!r}: "
                                   + self.seen[-500:].decode(errors="replace"))


def measure(argv, env, marker, seconds, after_start, action=None):
    """Starts `argv` in a session bus of its own, waits for `marker` (then does `action(log)`, if given) and
    reads its idle CPU over `seconds` twice: from SETTLE after that, and from `after_start` after the
    start."""
    def windows(start, ready):
        if ready + SETTLE > start + after_start:
            raise RuntimeError(f"the program was ready {ready - start:.0f} s after its start, past the second "
                               f"window's start ({after_start:.0f} s): give a larger --after-start")
        return [(ready + SETTLE, seconds), (start + after_start, seconds)]
    return run_and_read(argv, env, marker, windows, action)[1]


def run_and_read(argv, env, marker, windows, action=None, offset=None):
    """Starts `argv` in a session bus of its own, waits for `marker` (then does `action(log)`, if given) and
    reads its CPU over `windows(start, mark)` (monotonic starts and lengths): the mark is the moment the
    action ended, or, with `offset`, that many seconds after the start (so that the bare window is read at
    the same age as the program was). The mark's age and the result of each window."""
    start = time.monotonic()
    proc = subprocess.Popen(["dbus-run-session", "--", *argv], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        log = Log(proc)
        log.wait(marker)
        pid = sb.program_pid(proc.pid, os.path.basename(argv[0]))
        if action is not None:
            action(log)
        mark = time.monotonic() if offset is None else max(time.monotonic(), start + offset)
        return mark - start, idle_cpu(pid, windows(start, mark))
    finally:
        sb.stop(proc)


def measure_from(argv, env, marker, spans, action=None, offset=None):
    """`run_and_read` over `spans` ((start, length) in seconds from the mark)."""
    return run_and_read(argv, env, marker, lambda start, mark: [(mark + b, n) for b, n in spans], action, offset)


class ScriptedModel(sb.EmptyHub):
    """A chat-completions endpoint on loopback that streams one short answer to every request (and has
    nothing to GET)."""
    asked = threading.Semaphore(0)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        chunks = [{"choices": [{"index": 0, "delta": {"role": "assistant", "content": part}}]}
                  for part in ("好的，", "这是回答。")]
        chunks.append({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
                       "usage": {"prompt_tokens": 12, "completion_tokens": 6, "total_tokens": 18}})
        data = ("".join(f"data: {json.dumps(c, ensure_ascii=False)}\n\n" for c in chunks) + "data: [DONE]\n\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        ScriptedModel.asked.release()


UBSAN_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "desktop", "ubsan.supp")
MAIN_WINDOW = "^Velkor - 智慧协作伙伴$"
TURNS = 4
# The phases, by the name --ways knows them: left alone, after a key press, after four turns, after one answer.
WAYS = ("alone", "key", "four", "answer")
# The first span after an answer, in seconds.
AFTER_ANSWER = 5.0
SEND_TRIES = 6
SEND_WAIT = 10.0


def xdotool(display, *args):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), capture_output=True, text=True,
                          timeout=sb.BOUND, check=True).stdout


def main_window(display):
    """The main window's id once it is on screen, and its place and size."""
    deadline = time.monotonic() + sb.BOUND
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", MAIN_WINDOW],
                               env=dict(os.environ, DISPLAY=display), capture_output=True, text=True,
                               timeout=sb.BOUND).stdout.split()
        if found:
            shape = dict(line.split("=", 1) for line in xdotool(display, "getwindowgeometry", "--shell",
                                                               found[0]).split())
            return found[0], int(shape["X"]), int(shape["Y"]), int(shape["WIDTH"]), int(shape["HEIGHT"])
        time.sleep(0.1)
    raise TimeoutError("the main window did not come on screen")


def press_a_key(display):
    def action(log):
        window, *_ = main_window(display)
        xdotool(display, "windowfocus", "--sync", window)
        xdotool(display, "key", "--clearmodifiers", "a")
    return action


def stored_turns(home):
    """How many turns of the conversation the program has stored in its database (0 before it has one)."""
    path = os.path.join(home, ".local", "share", "velkor", "velkor.db")
    if not os.path.exists(path):
        return 0
    try:
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5) as db:
            return db.execute("SELECT count(*) FROM memory_entries WHERE id LIKE 'leader-%'").fetchone()[0]
    except sqlite3.Error:
        return 0  # not written yet


def conversation(display, home, turns):
    """Clicks into the composer (its input sits in the middle of the window's bottom row) and sends `turns`
    messages, each once the one before has been answered and stored. A message sent while the last run is
    still being wound up is refused and stays in the input: Return is pressed again, a bounded number of
    times, until the model is asked."""
    def action(log):
        window, x, y, width, height = main_window(display)
        xdotool(display, "windowfocus", "--sync", window)
        xdotool(display, "mousemove", "--sync", str(x + width // 2), str(y + height - 62), "click", "1")
        for turn in range(1, turns + 1):
            xdotool(display, "type", "--delay", "20", f"turn {turn}")
            for _ in range(SEND_TRIES):
                xdotool(display, "key", "Return")
                if ScriptedModel.asked.acquire(timeout=SEND_WAIT):
                    break
            else:
                raise TimeoutError(f"turn {turn} never reached the model: the composer did not take the keys")
            deadline = time.monotonic() + sb.BOUND
            while stored_turns(home) < turn:
                if time.monotonic() > deadline:
                    raise TimeoutError(f"turn {turn} was answered but not stored within {sb.BOUND:.0f} s")
                time.sleep(0.1)
    return action


def four_turns(display, home):
    return conversation(display, home, TURNS)


def velkor_env(root, display, hub, model_dir, model_port):
    home, env = sb.fresh_home(root, display)
    os.makedirs(os.path.join(home, ".config", "velkor"))
    with open(os.path.join(home, ".config", "velkor", "providers.toml"), "w") as f:
        f.write('model = "bench-model"\n\n[[providers]]\nname = "custom-bench"\nprovider_type = "custom"\n'
                f'api_key = "bench-key-0123456789"\nbase_url = "http://127.0.0.1:{model_port}/v1"\n\n'
                '[[providers.models]]\nid = "bench-model"\n')
    models = os.path.join(home, "vision-models")
    os.makedirs(models)
    for name, size in sb.VISION_FILES.items():
        with open(os.path.join(models, name), "wb") as f:
            f.truncate(size)
    # The character list is checked byte for byte: a placeholder of it sends the preload to its public host.
    shutil.copyfile(sb.KEYS_SOURCE, os.path.join(models, sb.KEYS_FILE))
    env.update(RUST_LOG="info", VELKOR_STARTUP_TIMEOUT_SECS="0", VELKOR_MODELS_DIR=models, VELKOR_MODEL_HUB=hub,
               VELKOR_EMBED_MODEL_DIR=model_dir)
    # A sanitizer build reads the desktop tests' list of the engine's known false reports (a Release build
    # has no sanitizer to read it).
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" + UBSAN_SUPPRESSIONS)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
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


def report(heading, kinds, floor, floor_threads, threads, seconds):
    """One window's figures: each way the program was left (name, results, threads) beside the bare window."""
    print(heading)
    print(line("bare WebKitGTK window (GDK_GL=disable)", floor))
    if threads:
        print(thread_line("bare window", floor_threads))
    bare = statistics.median(sum(parts.values()) for parts in floor)
    resolution = 100 / TICK / seconds
    for name, program, program_threads in kinds:
        print(line(f"velkor {name}, all its processes", program))
        if threads:
            print(thread_line(f"velkor {name}", program_threads))
        ours = statistics.median(sum(parts.values()) for parts in program)
        if bare > 0:
            print(f"  ratio velkor {name} / bare window: {ours / bare:.2f}x")
        else:
            print(f"  ratio velkor {name} / bare window: not defined, the bare window used less than one clock tick")
    print(f"(one clock tick over the window is {resolution:.3f} % of a core)")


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


def answer_report(seconds, ours, bare, threads):
    """The figures after one answer: the AFTER_ANSWER seconds right after it was stored and the `seconds` after
    those, each beside the bare window read at the same age."""
    common = f"{len(ours[0][0])} runs of each, alternating"
    for i, span in enumerate((f"the {AFTER_ANSWER:.0f} s right after one answer was stored",
                              f"the {seconds:.0f} s after those")):
        print()
        report(f"idle CPU over {span} (the bare window read at the same age since its start), {common}",
               [("after an answer", ours[0][i], ours[1][i])], bare[0][i], bare[1][i], threads,
               AFTER_ANSWER if i == 0 else seconds)


def main():
    args = sys.argv[1:]
    threads = "--threads" in args
    args = [a for a in args if a != "--threads"]
    after_start = option(args, "--after-start", AFTER_START)
    chosen = WAYS
    if "--ways" in args:
        at = args.index("--ways")
        chosen = args[at + 1].split(",") if at + 1 < len(args) else []
        del args[at:at + 2]
        if not chosen or any(w not in WAYS for w in chosen):
            sys.exit(f"--ways takes a comma-separated list of: {', '.join(WAYS)}")
    exe = os.path.abspath(args[0])
    runs = int(args[1]) if len(args) > 1 else 3
    seconds = float(args[2]) if len(args) > 2 else 60.0
    root = tempfile.mkdtemp(prefix="velkor-idle-bench-")
    xvfb = hub = None
    # The ways the program is left before it is read; per way and per window (from SETTLE after ready or
    # the action, from `after_start` after the start) the runs' results and threads; the same for the bare
    # window.
    ways = [(name, make) for key, (name, make) in zip(WAYS, [
        ("left alone", None), ("after a key press", lambda display, home: press_a_key(display)),
        ("after a four-turn conversation", four_turns)]) if key in chosen]
    # After one answer: the program's and the bare window's results and threads, per span.
    answer, answer_floor = (([], []), ([], [])), (([], []), ([], []))
    program = {name: (([], []), ([], [])) for name, _ in ways}
    floor, floor_threads = ([], []), ([], [])
    model = None
    try:
        model_dir, _ = sb.make_model(root)
        floor_exe, floor_failure = sb.build_floor(root)
        if floor_exe is None:
            sys.exit("the bare window did not build: " + " ".join(floor_failure))
        xvfb, display = sb.start_display()
        hub = http.server.ThreadingHTTPServer(("127.0.0.1", 0), sb.EmptyHub)
        threading.Thread(target=hub.serve_forever, daemon=True).start()
        hub_url = f"http://127.0.0.1:{hub.server_address[1]}/hub"
        model = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ScriptedModel)
        threading.Thread(target=model.serve_forever, daemon=True).start()
        for _ in range(runs):
            for name, make_action in ways:
                home, env = velkor_env(root, display, hub_url, model_dir, model.server_address[1])
                try:
                    action = make_action(display, home) if make_action else None
                    for i, (_, parts, by_thread) in enumerate(measure([exe], env, sb.READY, seconds, after_start,
                                                                      action)):
                        program[name][0][i].append(parts)
                        program[name][1][i].append(by_thread)
                finally:
                    shutil.rmtree(home, ignore_errors=True)
            if ways:
                home, env = sb.fresh_home(root, display)
                env["GDK_GL"] = "disable"
                try:
                    for i, (_, parts, by_thread) in enumerate(measure([floor_exe], env, sb.FLOOR_FINISHED,
                                                                      seconds, after_start)):
                        floor[i].append(parts)
                        floor_threads[i].append(by_thread)
                finally:
                    shutil.rmtree(home, ignore_errors=True)
            if "answer" in chosen:
                spans = [(0.0, AFTER_ANSWER), (AFTER_ANSWER, seconds)]
                home, env = velkor_env(root, display, hub_url, model_dir, model.server_address[1])
                try:
                    age, results = measure_from([exe], env, sb.READY, spans, conversation(display, home, 1))
                finally:
                    shutil.rmtree(home, ignore_errors=True)
                home, env = sb.fresh_home(root, display)
                env["GDK_GL"] = "disable"
                try:
                    _, bare = measure_from([floor_exe], env, sb.FLOOR_FINISHED, spans, offset=age)
                finally:
                    shutil.rmtree(home, ignore_errors=True)
                for i, ((_, parts, by_thread), (_, bare_parts, bare_threads)) in enumerate(zip(results, bare)):
                    answer[0][i].append(parts)
                    answer[1][i].append(by_thread)
                    answer_floor[0][i].append(bare_parts)
                    answer_floor[1][i].append(bare_threads)
    finally:
        for server in (hub, model):
            if server is not None:
                server.shutdown()
                server.server_close()
        sb.stop_display(xvfb)
        shutil.rmtree(root, ignore_errors=True)
    if "answer" in chosen:
        answer_report(seconds, answer, answer_floor, threads)
    if not ways:
        return
    print()
    common = "of the process and all below it (user + system time from /proc/<pid>/stat), " \
             f"{runs} runs of each, alternating"
    for i, start in enumerate((f"from {SETTLE:.0f} s after the window is ready (or after the key press, or the "
                               f"fourth answer)", f"from {after_start:.0f} s after the start (each side's own)")):
        if i:
            print()
        report(f"idle CPU over {seconds:.0f} s, {start}, {common}",
               [(name, program[name][0][i], program[name][1][i]) for name, _ in ways], floor[i], floor_threads[i],
               threads, seconds)

if __name__ == "__main__":
    main()
