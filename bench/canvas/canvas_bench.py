#!/usr/bin/env python3
"""Figures of the workflow canvas in WebKitGTK, beside the platform's floor.

usage: canvas_bench.py [frontend folder] [runs] [--split] [--software | --composited]

Bundles bench_page.tsx (a generated 300-step workflow with three levels of nesting, opened in the real canvas
page against a stand-in for the native side) into one HTML file with the frontend's own esbuild, builds
canvas_view.c (one GTK window, one web view) and loads the page `runs` times (default 5) under a private
Xvfb display, each in a fresh home, taking turns with the floor page below. Each run reports the time to the first paint of the top layer, from the
page's navigation start and from the moment its script starts, and 100 edits (Ctrl+D duplicating a step)
then their 100 undos (Ctrl+Z), with the graph alone and again with the inspector open: per edit the
work up to the changed document and the time to the next frame, each as the median, mean, 95th percentile and
most of the 100 (WebKit's page clock counts whole milliseconds, so a median falls on a whole one; the mean
of the same hundred tells a change of less than that). After each series, a line of the bench's
own over the page is changed 100 times, each change timed to the next frame as the edits are: the least
any change costs this window then (an edit's next frame is never sooner than the next tick of the
window's frame clock, and the frames a loaded machine drops it drops for this line too), to read the
edits' frames against.

The page is mounted in its script's own task, as the window opens it from a click or a key (React draws the
update of a discrete event at once), and the first paint is the first frame whose rendering finds the top
layer's nodes in the document, timed from that frame's callbacks to the task after them, as the floor page
times its first frame. Mounted in a task of its own instead, the page lets WebKit draw a first, empty frame,
and the window's first frame keeps its compositor most of half a second before it takes the next.

The floor beside it: the same window loading a one-line page that reports its first frame the same way, so
the canvas's figures read against what WebKit costs for any page at all on this machine.

With --split, each change's frame is taken apart as well (which makes the frames themselves longer: their
style and layout are forced, and timed, before the frame's callbacks): the page's script up to the changed
document, the style recalculation and the layout forced one after the other, the wait for the frame's
callbacks, and what the frame does after them (painting, compositing), each a median over the 100 changes.
It also prints the CPU time the web process spent over a whole run of the canvas page, by thread: its main
thread (script, style, layout, recording the paint), the GL threads (without a GPU, Mesa's llvmpipe draws
what the compositor and the rasterizer ask for), the rasterizer's and the compositor's own threads, the
script compiler and the rest. On the bench's two cores they all take turns with the main thread.

The window draws as the program's windows do on this machine: composited where there is a GPU render node
(/dev/dri/renderD*), without compositing where there is none (there Mesa's llvmpipe would composite every
frame on the processor, some 15 ms of it for any page). --software and --composited force either way, as
VELKOR_HARDWARE_ACCELERATION=never / always do for the program. Without compositing there is no GL thread,
and a frame's callbacks come as soon as a change asks for a frame instead of at the compositor's next tick,
so the floor rows read near zero and an edit's frame is the work it makes.
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
# The private virtual display, started and stopped as the start-up bench does.
sys.path.insert(0, os.path.join(HERE, "..", "startup"))
from startup_bench import start_display, stop_display  # noqa: E402
BOUND = 120.0
PAGE_BOUND = 280.0
FLOOR_PAGE = """<!doctype html><html><body><p>hello</p><script>
requestAnimationFrame(() => setTimeout(() => { document.title = "result:" + JSON.stringify({ firstPaint: { fromNavigation: performance.now() } }); }, 0));
</script></body></html>"""


# The web process's threads by the group they are counted in: a part of a thread's name (which the system
# cuts to 15 characters, and WebKit cuts at its start: "eadedCompositor").
THREAD_GROUPS = (("llvmpipe", "GL"), ("SkiaGPUWorker", "raster"), ("SkiaCPUWorker", "raster"),
                 ("Compositor", "compositor"), ("JITWorker", "script compiler"))
GROUPS = ("main", "GL", "raster", "compositor", "script compiler", "other")


def web_process(mark):
    """The web process started with `mark` in its environment, or None."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if mark in f.read().split(b"\0"):
                    return pid
        except OSError:
            continue
    return None


def sample_threads(pid, seen):
    """Records the CPU seconds of each of the process's threads so far (a thread that ends keeps its last)."""
    tick = os.sysconf("SC_CLK_TCK")
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        group = "main" if tid == pid else next((g for part, g in THREAD_GROUPS if part in name), "other")
        seen[tid] = (group, (int(fields[11]) + int(fields[12])) / tick)


def run_page(viewer, page, root, display, threads=False, software=False):
    home = tempfile.mkdtemp(prefix="home-", dir=root)
    mark = f"VELKOR_CANVAS_BENCH_RUN={uuid.uuid4()}"
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=home + "/.config",
               XDG_DATA_HOME=home + "/.local/share", XDG_CACHE_HOME=home + "/.cache")
    env[mark.split("=")[0]] = mark.split("=")[1]
    env.pop("WAYLAND_DISPLAY", None)
    command = ["dbus-run-session", "--", viewer, *(["--software"] if software else []), page]
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    seen = {}
    done = threading.Event()

    def sampler():
        pid = None
        while not done.wait(0.05):
            pid = pid or web_process(mark.encode())
            if pid:
                sample_threads(pid, seen)

    watcher = threading.Thread(target=sampler, daemon=True)
    if threads:
        watcher.start()
    try:
        stdout, stderr = proc.communicate(timeout=PAGE_BOUND)
    finally:
        done.set()
        if threads:
            watcher.join(timeout=BOUND)
        # The session's own helpers (the accessibility bus) end with its process group.
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        proc.wait()
    out = subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)
    line = next((l for l in out.stdout.splitlines() if l.startswith(("result:", "error:"))), None)
    if line is None:
        raise RuntimeError("the page reported nothing: " + out.stderr[-500:])
    if line.startswith("error:"):
        raise RuntimeError(line)
    result = json.loads(line[len("result:"):])
    if threads:
        if not seen:
            raise RuntimeError("the web process was not found to read its threads' times")
        result["cpu"] = {g: sum(v for group, v in seen.values() if group == g) for g in GROUPS}
    return result


def med(runs, *path):
    values = []
    for r in runs:
        v = r
        for p in path:
            v = v[p]
        values.append(v)
    return statistics.median(values)


def has_render_node():
    try:
        return any(name.startswith("renderD") for name in os.listdir("/dev/dri"))
    except OSError:
        return False


def main():
    flags = {a for a in sys.argv[1:] if a.startswith("--")}
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    unknown = flags - {"--split", "--software", "--composited"}
    if unknown:
        sys.exit(f"canvas_bench.py: unknown option {sorted(unknown)[0]}")
    if {"--software", "--composited"} <= flags:
        sys.exit("canvas_bench.py: --software and --composited contradict each other")
    splitting = "--split" in flags
    software = "--software" in flags or ("--composited" not in flags and not has_render_node())
    frontend = os.path.abspath(args[0] if len(args) > 0 else os.path.join(HERE, "..", "..", "frontend"))
    runs = int(args[1]) if len(args) > 1 else 5
    root = tempfile.mkdtemp(prefix="velkor-canvas-bench-")
    xvfb = None
    try:
        page = os.path.join(root, "canvas.html")
        build = ["node", os.path.join(HERE, "build_page.mjs"), frontend, page, *(["split"] if splitting else [])]
        subprocess.run(build, check=True, timeout=BOUND)
        floor = os.path.join(root, "floor.html")
        with open(floor, "w") as f:
            f.write(FLOOR_PAGE)
        viewer = os.path.join(root, "canvas_view")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], capture_output=True,
                               text=True, check=True, timeout=BOUND).stdout.split()
        subprocess.run(["cc", "-O2", "-o", viewer, os.path.join(HERE, "canvas_view.c"), *flags], check=True,
                       timeout=BOUND)
        xvfb, display = start_display()
        # The machine is shared: the canvas and the floor take turns, so a busy stretch weighs on both.
        canvas, base = [], []
        for _ in range(runs):
            canvas.append(run_page(viewer, page, root, display, threads=splitting, software=software))
            base.append(run_page(viewer, floor, root, display, software=software))
    finally:
        stop_display(xvfb)
        shutil.rmtree(root, ignore_errors=True)

    drawing = "drawn without compositing" if software else "composited"
    print(f"canvas bench: {canvas[0]['steps']}-step workflow, three levels of nesting, WebKitGTK ({drawing}),"
          f" {runs} runs (medians)")
    print(f"  first paint of the top layer   {med(canvas, 'firstPaint', 'fromNavigation'):7.1f} ms from navigation"
          f"   ({med(canvas, 'firstPaint', 'fromMount'):.1f} ms from the page's script start)")
    print(f"  floor: one-line page           {med(base, 'firstPaint', 'fromNavigation'):7.1f} ms from navigation"
          f"   (the canvas takes {med(canvas, 'firstPaint', 'fromNavigation') / max(1e-9, med(base, 'firstPaint', 'fromNavigation')):.1f} times as long)")
    for mode, title in (("graph", "the graph alone"), ("inspector", "the inspector open beside it")):
        print(f"  100 edits and 100 undos, {title}:")
        for label, key in (("edit (Ctrl+D), to the document", "edit"), ("edit, to the next frame", "editToFrame"),
                           ("undo (Ctrl+Z), to the document", "undo"), ("undo, to the next frame", "undoToFrame"),
                           ("floor: a line's change, frame", "floor")):
            print(f"    {label:31s} median {med(canvas, mode, key, 'median'):6.2f} ms   mean {med(canvas, mode, key, 'mean'):6.2f} ms"
                  f"   p95 {med(canvas, mode, key, 'p95'):6.2f} ms"
                  f"   max {med(canvas, mode, key, 'max'):6.2f} ms")
        if splitting:
            print(f"    split, medians (ms)             script  style  layout  wait  after the callbacks"
                  f"   ({med(canvas, mode, 'elements'):.0f} elements in the graph after the undos)")
            for label, script, parts in (("edit", med(canvas, mode, "edit", "median"), (mode, "split", "edit")),
                                         ("undo", med(canvas, mode, "undo", "median"), (mode, "split", "undo")),
                                         ("floor: a line's change", 0.0, (mode, "floor", "split"))):
                style, layout = med(canvas, *parts, "style"), med(canvas, *parts, "layout")
                print(f"      {label:29s} {script:6.1f} {style:6.1f} {layout:7.1f}"
                      f" {med(canvas, *parts, 'wait'):5.1f} {med(canvas, *parts, 'paint'):6.1f}")
    if splitting:
        print("  the web process's CPU over a run of the canvas page, by thread (s, medians): "
              + ", ".join(f"{g} {med(canvas, 'cpu', g):.2f}" for g in GROUPS))


if __name__ == "__main__":
    main()
