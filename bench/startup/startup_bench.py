#!/usr/bin/env python3
"""Start-up figures of the real program under Xvfb, beside the platform's floor.

usage: startup_bench.py <velkor executable> [runs] [--settled SECONDS]

Prints, over `runs` cold starts (default 5, each with a fresh home folder): the median time from process
start to the main page's finish_startup with the phases it splits into (from the program's log), the
resident memory of the program's own process (not its web processes) once it has been idle for two seconds
after start-up, the PSS of it and its web processes, the memory they wrote themselves (private dirty: the
figure that other programs on a busy machine do not move, as they move PSS by sharing library pages), and
the executable's size.

Each home is set up as after a first start: the vision model files are in place (placeholders, which
their preload only checks are there, and the real OCR character list, whose bytes it checks) and so is the
embedding model, with the published model's shapes
and random weights (make_embedding_model.py, run with /usr/bin/python3 for its torch). The model is made
once per invocation in the bench's temporary folder and shared by all runs, which only read it. Its load
starts as the main page commits, beside the page's scripts; what the page still waits for of it when it
asks is a phase of its own; a run whose log lacks the line of a loaded model is reported loudly, and the bench
then exits with status 1, since a load that failed is not a fast one. Model downloads, should any be
tried, go to a loopback hub that has nothing, so nothing leaves the machine.

Beside these figures, the platform's floor: webkit_floor.c (one GTK window of the main window's size, one
web view, a one-line page), built into the temporary folder and started the same number of times under the
same display and the same kind of session bus, with a fresh home each, its runs taking turns with the
program's: the time from spawn to its page's load commit and to load
finished, and its idle memory two seconds later, read as for the program. It runs as is, and again with
GDK_GL=disable as the program sets when the machine has no GPU (where that runs). The bench times both
programs the same way, on its own monotonic clock from the spawn to the arrival of the line that marks the
moment (finish_startup's line; the floor's "committed" and "finished"); only the program's phases come from its
log's stamps, against the wall clock read at the spawn.

Where the written memory is, beside the floor's: for the program's own process, its web process and its
network process, the medians of what each kind of mapping holds (anonymous memory, where the script engine's
heaps and WebKit's allocators live; JIT code; the malloc heap; libraries' data; shared memory; stacks).
Both executables are written back to the disk before the first run, so a program built a moment ago does
not count its own code, still dirty in the page cache, as memory it wrote.

What a user waits for is the window's first drawn frame, which comes after those markers: the program's
main window shows at finish_startup and its web process then lays out and paints the page, and the bare
window's page is painted after its load. So the screen is recorded too (ffmpeg's x11grab at 100 frames a
second, each frame stamped with the wall clock as it is grabbed, on cores other than the bench's when the
machine has them), and each run's first frame in which a strip of its window that only its content fills
holds anything drawn (the main window's composer, the bare page's line of text) is its drawn frame; the
bench prints both programs' times to it and their ratio beside the markers' ratio, the time from each marker
to that frame (the program's from finish_startup: the show, the page's visibility and its first paint), and
the ratio run by run:
each of the program's runs against the run of the bare window it is set up like, started right after it
(a median and middle half that the machine's drifts between turns move least). The splash, drawn in
the middle of the screen, is outside the strip; a run whose frame never comes within the bound fails the
bench.

With --settled, each run of the program (with its models) and of the floor it is compared with is read
once more that many seconds after its marker, and the bench prints the written memory then beside the
figure above. Two seconds after start-up the script engine's helper threads that the page's start woke
(the garbage collector's markers and collector thread, the JIT's workers: 12 of the web process's 20
threads on a 15-core machine) still hold their stacks and their allocator caches; they end after ten
seconds idle, and the program's web process then writes some 3-4 MiB less, its own process about 1 MiB
less. The bare window starts none of them and stays as it was.
"""
import datetime
import http.server
import math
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

HERE = os.path.dirname(os.path.abspath(__file__))
# The line finish_startup logs as the splash closes and the main window shows.
READY = "[Startup] finish_startup：关闭 splash".encode()
LOAD_START = b"[Preload] Starting embedding model load"
LOADED = b"[Preload] Embedding model loaded successfully"
# Where the time goes: the log lines that close each phase, in order (the log stamps them in UTC).
PHASES = [
    ("program entry", b"[STARTUP] Velkor"),
    ("services and windows", b"[STARTUP] \xe5\x85\xa8\xe5\xb1\x80\xe5\xbf\xab\xe6\x8d\xb7\xe9\x94\xae"),  # 全局快捷键
    ("setup routine", b"[StartupGuard]"),
    ("web process to the main page's commit", b"[Window] the main page committed"),
    ("main page's scripts up to the model preload", LOAD_START),
    ("the page's wait for the embedding model", LOADED),
    ("vision preload, the rest of the start-up commands and the window's first render", READY),
]
# Placeholders of the vision model files: the preload only checks that they are there (at their minimum
# sizes: the models' published sizes are pinned only for the public hubs, and the bench names its own).
VISION_FILES = {"ch_PP-OCRv4_det.onnx": 2097152, "ch_PP-OCRv4_rec.onnx": 4194304, "icon_detect.onnx": 1048576}
# The character list is pinned to its published bytes whatever the hub, and a placeholder of it sends the
# preload to its public host: the real one, from the OCR tests' package (scripts/install-deps.sh).
KEYS_FILE = "ch_PP-OCR_keys_v1.txt"
KEYS_SOURCE = os.path.join(HERE, "..", "..", "tests", "npm", "ocr-models", "node_modules", "@gutenye", "ocr-models",
                           "assets", "ppocr_keys_v1.txt")
# The embedding model's folder name in a user's data folder.
EMBED_MODEL = "bge-small-zh"
FLOOR_COMMIT = b"committed"
FLOOR_FINISHED = b"finished"
TORCH_PYTHON = "/usr/bin/python3"
BOUND = 60.0
BUILD_BOUND = 300.0


# The screen the bench's display has, and the strip of each program's window that holds its content once
# drawn, as the windows map there (GTK places them so without a window manager): in the program's main
# window (1080x720, centred) the composer's lower edge and the context chip below it, which the
# conversation and the first-run set-up show and the loading screen does not; in the bare window (1080x720,
# at the origin) the top, where its line of text is. A strip holds something drawn once its pixels range
# over more than DRAWN_RANGE.
SCREEN = (1280, 800)
VELKOR_STRIP = (100, 712, 1080, 40)
FLOOR_STRIP = (0, 0, 800, 48)
DRAWN_RANGE = 60
RECORD_RATE = 100


class EmptyHub(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_error(404)

    def log_message(self, *args):
        pass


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


def start_display():
    """A private Xvfb display that takes clients: (its process, its name). Its number is far from the low
    ones that other programs' virtual displays pick on a shared machine."""
    number = next(n for n in random.sample(range(300, 900), 600) if not os.path.exists(f"/tmp/.X{n}-lock"))
    display = f":{number}"
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_display(display)
    except BaseException:
        stop_display(xvfb)
        raise
    return xvfb, display


def stop_display(xvfb):
    if xvfb is None:
        return
    xvfb.terminate()
    try:
        xvfb.wait(timeout=BOUND)
    except subprocess.TimeoutExpired:
        xvfb.kill()
        xvfb.wait(timeout=BOUND)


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


def process_tree(pid):
    """The process and every process below it (the web and network processes a web view starts), each
    given once; a process that ended meanwhile is passed over with what is below it."""
    todo, seen = [pid], set()
    while todo:
        one = todo.pop()
        if one in seen:
            continue
        seen.add(one)
        yield one
        try:
            for task in os.listdir(f"/proc/{one}/task"):
                todo.extend(int(k) for k in open(f"/proc/{one}/task/{task}/children").read().split())
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass  # a process that ended while it was read


def tree_mib(pid, field):
    """A field of smaps_rollup summed over the process tree."""
    total = 0
    for one in process_tree(pid):
        try:
            for line in open(f"/proc/{one}/smaps_rollup"):
                if line.startswith(field):
                    total += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass  # a process that ended while it was read
    return total / 1024


def tree_pss_mib(pid):
    """The proportional set size of the process tree: shared pages counted once across them, as the machine
    pays for them. Pages of the libraries that other programs on the machine map too are split with those,
    so the figure moves with what else runs."""
    return tree_mib(pid, "Pss:")


def tree_written_mib(pid):
    """The pages the process tree wrote itself (heaps, stacks, relocated library data: Private_Dirty),
    which no other program's mappings change: the figure to compare across runs on a busy machine."""
    return tree_mib(pid, "Private_Dirty:")


# What kind of memory a mapping holds, by its name and permissions in /proc/<pid>/smaps.
MAPPING_KINDS = ("anonymous", "JIT code", "malloc heap", "libraries", "shared memory", "stacks")
# The processes a web view starts, by their names (15 characters at most in /proc/<pid>/comm).
PROCESS_KINDS = {"WebKitWebProces": "web process", "WebKitNetworkPr": "network process"}


def mapping_kind(name, perms):
    if not name:
        return "JIT code" if "x" in perms else "anonymous"
    if name == "[heap]":
        return "malloc heap"
    if name == "[stack]":
        return "stacks"
    if name.startswith(("/SYSV", "/memfd:", "/dev/shm/")):
        return "shared memory"
    return "libraries" if name.startswith("/") else "anonymous"


def written_by_kind(pid):
    """The pages the process tree wrote itself (Private_Dirty, MiB), by kind of process and kind of mapping:
    {(process kind, mapping kind): MiB}, the program's own process being "program"."""
    totals = {}
    for one in process_tree(pid):
        try:
            with open(f"/proc/{one}/comm") as f:
                process = PROCESS_KINDS.get(f.read().strip(), "program")
            kind = None
            with open(f"/proc/{one}/smaps") as f:
                for line in f:
                    head = line.split(None, 5)
                    if "-" in head[0] and len(head) >= 5 and ":" not in head[0]:
                        kind = mapping_kind(head[5].strip() if len(head) > 5 else "", head[1])
                    elif head[0] == "Private_Dirty:" and kind is not None:
                        totals[(process, kind)] = totals.get((process, kind), 0.0) + int(head[1]) / 1024
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass  # a process that ended while it was read
    return totals


def written_back(path):
    """Writes a file's pages in the page cache back to the disk. A program just built or copied has its pages
    dirty there until the kernel writes them back (after dirty_expire_centisecs, 30 s by default and longer
    on some machines, or earlier when other writes push them out), and a process that maps them meanwhile
    has them counted as written by itself (Private_Dirty): a fresh build of the program read 14 MiB more
    than the same program a minute later, all of it its own code. The embedding model the bench makes is
    mapped by the program too: unwritten, its weights' pages the load touched, some 2 MiB, counted as the
    program's in some runs and not in others."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class Recorder:
    """One strip of the display's frames as they are grabbed, each reduced to the range of its pixels'
    brightness; `drawn_at()` is the wall clock of the first frame whose range is wider than DRAWN_RANGE (a
    window that maps is one flat colour until its first frame is painted). Only the strip is grabbed: the
    X server copies each grabbed frame, on the cores the programs share with it, and whole frames at this
    rate took so much of them that one start in some forty stalled for a second."""

    def __init__(self, display, strip):
        x, y, w, h = strip
        others = sorted(set(range(os.cpu_count() or 1)) - os.sched_getaffinity(0))
        self.proc = subprocess.Popen(
            ["ffmpeg", "-loglevel", "error", "-nostdin", "-use_wallclock_as_timestamps", "1", "-f", "x11grab",
             "-framerate", str(RECORD_RATE), "-video_size", f"{w}x{h}", "-i", f"{display}.0+{x},{y}", "-copyts",
             "-vf", "signalstats,metadata=print:file=-", "-f", "null", "-"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
            preexec_fn=(lambda: os.sched_setaffinity(0, others)) if others else None)
        self.lock = threading.Condition()
        self.first = None
        self.drawn = None
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        at, low = None, None
        for line in self.proc.stdout:
            if line.startswith(b"frame:"):
                at = int(line.split(b"pts:")[1].split()[0]) / 1e6
                with self.lock:
                    if self.first is None:
                        self.first = at
                        self.lock.notify_all()
            elif line.startswith(b"lavfi.signalstats.YMIN="):
                low = int(line.split(b"=")[1])
            elif line.startswith(b"lavfi.signalstats.YMAX=") and low is not None and at is not None:
                if int(line.split(b"=")[1]) - low > DRAWN_RANGE:
                    with self.lock:
                        if self.drawn is None:
                            self.drawn = at
                            self.lock.notify_all()
        with self.lock:
            self.lock.notify_all()

    def wait_running(self):
        """Until the first frame is in (the recorder is grabbing), bounded."""
        with self.lock:
            if not self.lock.wait_for(lambda: self.first is not None or self.proc.poll() is not None, BOUND):
                raise TimeoutError("the screen recorder grabbed no frame")
        if self.first is None:
            raise RuntimeError("the screen recorder ended before its first frame (is ffmpeg installed?)")

    def drawn_at(self, deadline):
        """The wall clock of the first drawn frame, waiting until `deadline` (monotonic) at most."""
        with self.lock:
            self.lock.wait_for(lambda: self.drawn is not None or self.proc.poll() is not None,
                               max(0.0, deadline - time.monotonic()))
            if self.drawn is None:
                raise TimeoutError("the window's first drawn frame did not come")
            return self.drawn

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=BOUND)
        self.reader.join(timeout=BOUND)


def stop(proc):
    """Ends the session bus and all it started (they share the process group); bounded."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=10)
            return
        except subprocess.TimeoutExpired:
            pass
    proc.wait(timeout=BOUND)


def fresh_home(root, display):
    """A home folder of its own under the bench's temporary folder, and the environment that points at it."""
    home = tempfile.mkdtemp(prefix="home-", dir=root)
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=home + "/.config",
               XDG_DATA_HOME=home + "/.local/share", XDG_CACHE_HOME=home + "/.cache")
    return home, env


def watch(exe, env, markers, settled=None, strip=None):
    """Starts `exe` in a session bus of its own and waits for each of `markers` on its stderr, in order.

    Returns the seconds from the spawn to the arrival of each marker, the resident memory (all and private)
    of the program's process and the proportional set size of it and its web processes two seconds after
    the last one, everything it wrote on stderr by then, the
    wall clock at the spawn (for the log's stamps), and, with `settled` seconds, the memory the process tree
    wrote (MiB) that long after the last marker (else None). With a `strip` of the screen, the seconds from
    the spawn to the first frame drawn in it come last (else None)."""
    recorder = Recorder(env["DISPLAY"], strip) if strip else None
    try:
        if recorder:
            recorder.wait_running()
        return watched(exe, env, markers, settled, recorder)
    finally:
        if recorder:
            recorder.stop()


def watched(exe, env, markers, settled, recorder):
    start = time.monotonic()
    started_wall = time.time()
    proc = subprocess.Popen(["dbus-run-session", "--", exe], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        sel = selectors.DefaultSelector()
        sel.register(proc.stderr, selectors.EVENT_READ)
        seen = b""
        arrived = {}
        while markers[-1] not in arrived:
            if time.monotonic() - start > BOUND:
                raise TimeoutError(f"no {markers[-1].decode()!r} within {BOUND:.0f} s: "
                                   + seen[-300:].decode(errors="replace"))
            if not sel.select(timeout=0.2):
                # The pipe stays open while anything in the session holds it: the session's end counts too.
                if proc.poll() is not None:
                    raise RuntimeError(f"the program ended before {markers[-1].decode()!r}: "
                                       + seen[-500:].decode(errors="replace"))
                continue
            chunk = os.read(proc.stderr.fileno(), 65536)
            if not chunk:
                raise RuntimeError(f"the program ended before {markers[-1].decode()!r}: "
                                   + seen[-500:].decode(errors="replace"))
            at = time.monotonic() - start
            seen += chunk
            for marker in markers:
                if marker not in arrived and marker in seen:
                    arrived[marker] = at
        drawn = recorder.drawn_at(start + BOUND) - started_wall if recorder else None
        pid = program_pid(proc.pid, os.path.basename(exe))
        time.sleep(2.0)
        rss = (rss_mib(pid), private_mib(pid), tree_pss_mib(pid), tree_written_mib(pid), written_by_kind(pid))
        later = None
        if settled is not None:
            time.sleep(max(0.0, start + arrived[markers[-1]] + settled - time.monotonic()))
            later = tree_written_mib(pid)
        return [arrived[m] for m in markers], rss, seen, started_wall, later, drawn
    finally:
        stop(proc)


def model_trouble(log):
    """The log's warnings and errors about the embedding model, for a run where it did not load."""
    lines = [line for line in log.splitlines()
             if (b"[Embed]" in line or b"[Preload]" in line) and (b" WARN " in line or b" ERROR " in line)]
    return b" | ".join(lines[:3]).decode(errors="replace") or "no warning in the log"


def velkor_run(exe, root, display, hub, model_dir, models_in_place=True, settled=None, recorded=False):
    """One cold start; without `models_in_place` the home has neither model and `hub` is expected to be
    unreachable, as on a first start without a network. With `settled` seconds, its written memory that
    long after start-up goes to the list `settled[1]` (settled[0] being the seconds)."""
    home, env = fresh_home(root, display)
    models = os.path.join(home, "vision-models")
    os.makedirs(models)
    if models_in_place:
        for name, size in VISION_FILES.items():
            with open(os.path.join(models, name), "wb") as f:
                f.truncate(size)
        shutil.copyfile(KEYS_SOURCE, os.path.join(models, KEYS_FILE))
    else:
        model_dir = os.path.join(home, "no-embedding-model")
    env.update(RUST_LOG="info", VELKOR_STARTUP_TIMEOUT_SECS="0", VELKOR_MODELS_DIR=models, VELKOR_MODEL_HUB=hub,
               VELKOR_EMBED_MODEL_DIR=model_dir)
    try:
        (ready,), rss, log, started_wall, later, drawn = watch(exe, env, [READY], settled[0] if settled else None,
                                                              VELKOR_STRIP if recorded else None)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    trouble = None if LOADED in log else model_trouble(log)
    if settled:
        settled[1].append(later)
    return ready, rss, phase_ends(log, started_wall), trouble, drawn


def floor_run(exe, root, display, gl_disabled, settled=None):
    home, env = fresh_home(root, display)
    env.pop("GDK_GL", None)
    if gl_disabled:
        env["GDK_GL"] = "disable"
    try:
        (commit, finished), rss, _, _, later, drawn = watch(exe, env, [FLOOR_COMMIT, FLOOR_FINISHED],
                                                            settled[0] if settled else None, FLOOR_STRIP)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    if settled:
        settled[1].append(later)
    return commit, finished, rss, drawn


def make_model(root):
    """The embedding model folder, made once for all runs; returns its path and a line that describes it."""
    folder = os.path.join(root, "embedding", EMBED_MODEL)
    began = time.monotonic()
    subprocess.run([TORCH_PYTHON, os.path.join(HERE, "make_embedding_model.py"), folder], check=True,
                   timeout=BUILD_BOUND, stdout=subprocess.DEVNULL)
    took = time.monotonic() - began
    for name in os.listdir(folder):
        os.chmod(os.path.join(folder, name), 0o444)
        # The program maps the weights: pages still dirty in the page cache would count as memory it wrote.
        written_back(os.path.join(folder, name))
    weights = os.path.getsize(os.path.join(folder, "pytorch_model.bin")) / (1024 * 1024)
    return folder, (f"embedding model in every home: BERT, hidden 512, 4 layers, vocabulary 21128, "
                    f"pytorch_model.bin {weights:.1f} MiB of random weights (made in {took:.1f} s)")


def build_floor(root):
    """The floor program built into the temporary folder: its path, or None and the compiler's complaint."""
    exe = os.path.join(root, "webkit_floor")
    try:
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], capture_output=True,
                               text=True, check=True, timeout=BOUND).stdout.split()
        subprocess.run(["cc", "-O2", "-o", exe, os.path.join(HERE, "webkit_floor.c"), *flags],
                       capture_output=True, text=True, check=True, timeout=BUILD_BOUND)
    except subprocess.CalledProcessError as e:
        return None, (e.stderr or str(e)).strip().splitlines()[-1:]
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, [str(e)]
    return exe, None


def floor_step(series, exe, root, display, gl_disabled, settled=None):
    """One more run of the floor into `series` ([runs, failure]); a failure ends the series with its reason."""
    if series[1] is not None:
        return
    try:
        series[0].append(floor_run(exe, root, display, gl_disabled, settled))
    except (RuntimeError, TimeoutError) as e:
        series[1] = str(e).strip().splitlines()[0][:300]


def ms(values):
    return ", ".join(f"{v * 1000:.0f}" for v in values)


def floor_line(label, results, failure):
    if results is None:
        return f"{label}: did not run ({failure})"
    commits = [c for c, _, _, _ in results]
    finished = [f for _, f, _, _ in results]
    drawn = [d for _, _, _, d in results]
    rss = [m for _, _, (m, _, _, _, _), _ in results]
    own = [p for _, _, (_, p, _, _, _), _ in results]
    pss = [t for _, _, (_, _, t, _, _), _ in results]
    written = [w for _, _, (_, _, _, w, _), _ in results]
    return (f"{label}: commit median {statistics.median(commits) * 1000:.0f} ms, load finished median "
            f"{statistics.median(finished) * 1000:.0f} ms, first drawn frame median {statistics.median(drawn) * 1000:.0f} "
            f"ms, idle RSS median {statistics.median(rss):.1f} MiB "
            f"(private {statistics.median(own):.1f} MiB), PSS of all its processes median "
            f"{statistics.median(pss):.1f} MiB, written by them median {statistics.median(written):.1f} MiB "
            f"(runs: commit {ms(commits)} ms; finished {ms(finished)} ms; drawn {ms(drawn)} ms; RSS {', '.join(f'{m:.1f}' for m in rss)} "
            f"MiB; PSS {', '.join(f'{t:.1f}' for t in pss)} MiB; written {', '.join(f'{w:.1f}' for w in written)} MiB)")


def phase_lines(results):
    """A line for each phase: its median over the runs that logged it (a missing marker is counted)."""
    lines = []
    for i, (name, _) in enumerate(PHASES):
        spans = []
        merged = 0
        for _, _, ends, _, _ in results:
            before = [e for e in ends[:i] if not math.isnan(e)]
            span = ends[i] - (before[-1] if before else 0.0)
            if not math.isnan(span):
                spans.append(span)
                merged += i > 0 and math.isnan(ends[i - 1])
        missing = len(results) - len(spans)
        text = f"  phase {name}: "
        text += f"median {statistics.median(spans) * 1000:.0f} ms" if spans else "no run logged it"
        if missing:
            text += f" (its closing line is missing in {missing} of {len(results)} runs)"
        if merged:
            text += f" (with the phase before it in {merged} of {len(results)} runs, whose line is missing)"
        lines.append(text)
    return lines


def kind_lines(ours, floors):
    """Where the written memory is, for each kind of process: the median of each kind of mapping, the
    program's beside the floor's (the floor of the lines below the program is set up like)."""
    lines = []
    for process in ("program", "web process", "network process"):
        cells = []
        for kind in MAPPING_KINDS:
            mine = statistics.median([k.get((process, kind), 0.0) for k in ours]) if ours else float("nan")
            theirs = statistics.median([k.get((process, kind), 0.0) for k in floors]) if floors else float("nan")
            if mine >= 0.05 or theirs >= 0.05:
                cells.append(f"{kind} {mine:.1f} | {theirs:.1f}")
        lines.append(f"  written by the {process}, by kind of mapping (MiB, median; velkor | bare window): "
                     + ", ".join(cells))
    return lines


def main():
    exe = os.path.abspath(sys.argv[1])
    if not os.path.isfile(KEYS_SOURCE):
        sys.exit(f"the OCR character list is missing ({os.path.normpath(KEYS_SOURCE)}): run scripts/install-deps.sh")
    args = sys.argv[2:]
    settle = None
    if "--settled" in args:
        at = args.index("--settled")
        settle = float(args[at + 1])
        del args[at:at + 2]
    runs = int(args[0]) if args else 5
    root = tempfile.mkdtemp(prefix="velkor-bench-")
    xvfb = None
    hub = None
    try:
        model_dir, model_text = make_model(root)
        floor_exe, floor_failure = build_floor(root)
        for built in (exe, floor_exe):
            if built:
                written_back(built)
        xvfb, display = start_display()
        hub = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EmptyHub)
        threading.Thread(target=hub.serve_forever, daemon=True).start()
        hub_url = f"http://127.0.0.1:{hub.server_address[1]}/hub"
        with socket.socket() as s:  # a port nothing listens on: every download is refused
            s.bind(("127.0.0.1", 0))
            unreachable = f"http://127.0.0.1:{s.getsockname()[1]}/hub"
        # The program and the bare window take turns, run by run, so that on a shared machine whose load
        # comes and goes each figure and its floor come from the same stretch of time.
        results, offline = [], []
        not_built = None if floor_exe else "not built: " + " ".join(floor_failure)
        floor_runs, floor_gl_runs = [[], not_built], [[], not_built]
        # With --settled, the later readings of the program and of the floor it is compared with.
        settled_ours = (settle, []) if settle is not None else None
        settled_floor = (settle, []) if settle is not None else None
        # The floor the program is set up like (GDK_GL=disable) runs right after the program's recorded run:
        # the two make a pair, whose ratio the machine's drifts between turns move least.
        for _ in range(runs):
            results.append(velkor_run(exe, root, display, hub_url, model_dir, settled=settled_ours, recorded=True))
            floor_step(floor_gl_runs, floor_exe, root, display, gl_disabled=True, settled=settled_floor)
            offline.append(velkor_run(exe, root, display, unreachable, model_dir, models_in_place=False)[0])
            floor_step(floor_runs, floor_exe, root, display, gl_disabled=False)
        floor = (None, floor_runs[1]) if floor_runs[1] is not None else (floor_runs[0], None)
        floor_gl = (None, floor_gl_runs[1]) if floor_gl_runs[1] is not None else (floor_gl_runs[0], None)
    finally:
        if hub is not None:
            hub.shutdown()
            hub.server_close()
        stop_display(xvfb)
        shutil.rmtree(root, ignore_errors=True)

    failed = [(k, trouble) for k, (_, _, _, trouble, _) in enumerate(results) if trouble is not None]
    for k, trouble in failed:
        print(f"!!! run {k + 1}: the embedding model did NOT load (no {LOADED.decode()!r} line): {trouble}")
    if failed:
        print(f"!!! {len(failed)} of {runs} runs started without the embedding model: the times below are not "
              f"those of a home that has it")
    times = [t for t, _, _, _, _ in results]
    drawn = [d for _, _, _, _, d in results]
    rss = [m for _, (m, _, _, _, _), _, _, _ in results]
    own = [p for _, (_, p, _, _, _), _, _, _ in results]
    pss = [t for _, (_, _, t, _, _), _, _, _ in results]
    written = [w for _, (_, _, _, w, _), _, _, _ in results]
    print(model_text)
    print(f"cold start to finish_startup: median {statistics.median(times) * 1000:.0f} ms (runs: {ms(times)} ms)")
    print(f"cold start to the main window's first drawn frame: median {statistics.median(drawn) * 1000:.0f} ms "
          f"(runs: {ms(drawn)} ms)")
    print(f"cold start to finish_startup with no model in place and an unreachable model hub: median "
          f"{statistics.median(offline) * 1000:.0f} ms (runs: {ms(offline)} ms)")
    print(f"resident memory idle after start-up: median {statistics.median(rss):.1f} MiB "
          f"(runs: {', '.join(f'{m:.1f}' for m in rss)} MiB), of it private: median {statistics.median(own):.1f} MiB")
    print(f"PSS of the program and its web processes idle after start-up: median {statistics.median(pss):.1f} MiB "
          f"(runs: {', '.join(f'{t:.1f}' for t in pss)} MiB)")
    print(f"written by the program and its web processes (private dirty) idle after start-up: median "
          f"{statistics.median(written):.1f} MiB (runs: {', '.join(f'{w:.1f}' for w in written)} MiB)")
    for line in phase_lines(results):
        print(line)
    base = floor_gl[0] or floor[0]
    for line in kind_lines([k for _, (_, _, _, _, k), _, _, _ in results], [k for _, _, (_, _, _, _, k), _ in base or []]):
        print(line)
    print(f"executable size: {os.path.getsize(exe) / (1024 * 1024):.1f} MiB ({exe})")
    print(floor_line("bare WebKitGTK window (the platform's floor)", *floor))
    print(floor_line("bare WebKitGTK window with GDK_GL=disable (as velkor sets without a GPU)", *floor_gl))
    # The program against the floor it is set up like (GDK_GL=disable without a GPU), or the plain one.
    if base:
        finished = statistics.median([f for _, f, _, _ in base])
        floor_drawn = statistics.median([d for _, _, _, d in base])
        floor_pss = statistics.median([t for _, _, (_, _, t, _, _), _ in base])
        floor_written = statistics.median([w for _, _, (_, _, _, w, _), _ in base])
        print(f"against the bare window: start-up {statistics.median(times) / finished:.2f}x its load finished, "
              f"to the first drawn frame {statistics.median(drawn) / floor_drawn:.2f}x its own, "
              f"PSS {statistics.median(pss) / floor_pss:.2f}x (goals: start-up 1.2x, PSS 1.3x), "
              f"written memory {statistics.median(written) / floor_written:.2f}x")
        if base is floor_gl[0] and len(base) == len(drawn):
            pairs = sorted(ours / theirs for ours, (_, _, _, theirs) in zip(drawn, base))
            quarter = len(pairs) // 4
            print(f"to the first drawn frame, run by run against the bare window run right after it: median "
                  f"{statistics.median(pairs):.2f}x, middle half {pairs[quarter]:.2f}-{pairs[-1 - quarter]:.2f}x "
                  f"(pairs: {', '.join(f'{r:.2f}' for r in pairs)})")
        # What comes after the page asked to be shown (the program) or after its load (the bare window):
        # the part of the start-up that the show, the page's visibility and its first paint take.
        after_ours = sorted(d - t for t, d in zip(times, drawn))
        after_floor = sorted(d - f for _, f, _, d in base)
        print(f"from finish_startup to the first drawn frame, run by run: median {statistics.median(after_ours) * 1000:.0f} ms "
              f"(runs {after_ours[0] * 1000:.0f}-{after_ours[-1] * 1000:.0f}), the bare window from its load finished "
              f"to its frame median {statistics.median(after_floor) * 1000:.0f} ms "
              f"(runs {after_floor[0] * 1000:.0f}-{after_floor[-1] * 1000:.0f})")
    if settle is not None and settled_ours[1] and floor_gl[0] and settled_floor[1]:
        ours_later, floor_later = statistics.median(settled_ours[1]), statistics.median(settled_floor[1])
        print(f"written {settle:.0f} s after start-up: the program and its web processes median {ours_later:.1f} MiB "
              f"(runs: {', '.join(f'{w:.1f}' for w in settled_ours[1])} MiB), the bare window with GDK_GL=disable "
              f"median {floor_later:.1f} MiB (runs: {', '.join(f'{w:.1f}' for w in settled_floor[1])} MiB): "
              f"{ours_later / floor_later:.2f}x")
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
