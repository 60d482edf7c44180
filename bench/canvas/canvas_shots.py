#!/usr/bin/env python3
"""Screenshots of the workflow canvas under real input, from two frontend trees, compared pixel for pixel.

usage: canvas_shots.py <frontend folder A> <frontend folder B> [output folder]

For each tree, bundles a page that opens the bench's 300-step workflow (workflow.ts) in that tree's canvas
page with the main window's styles (build_page.mjs, the tree's own esbuild and packages), opens it in
shot_view.c (a GTK web view drawn without compositing, as canvas_bench.py draws where there is no GPU) on
a private Xvfb display, and drives it with xdotool, as a user would: the opened graph, a step selected (the
inspector opens) and let go, three copies of it (Ctrl+D), an undo, a pan, a zoom out and in, a step dragged,
a nested layer opened, one of its steps selected, copied and the copy undone. After each, once two
screenshots in a row are the same and no animation runs, the window's pixels as the X server holds them
(what the user sees, not a fresh rendering of the page) go to <output>/A and <output>/B, and the script
prints, per step, how many pixels differ and by how much at most (0 to 255). Both trees go through the same
steps on the same display one after the other; the output folder (by default a new one under /tmp) is kept.

Needs Xvfb, xdotool, dbus-run-session, ImageMagick's compare and convert, and the webkit2gtk-4.1
development files.
"""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from canvas_bench import start_display, stop_display

HERE = os.path.dirname(os.path.abspath(__file__))
BOUND = 120.0
STILL = 2.0

PAGE = """import {{ flushSync }} from "react-dom";
import {{ createRoot }} from "react-dom/client";
import {main_css};
import CanvasWorkbenchPage from {workbench};
import {{ generate, serve }} from {workflow};

serve(generate());
const root = createRoot(document.getElementById("root")!);
flushSync(() => root.render(<CanvasWorkbenchPage onClose={{() => undefined}} open={{() => undefined}} arg={{{{ workflowId: "bench" }}}} />));
const look = () => {{
  if (document.querySelectorAll(".react-flow__node").length >= 21) document.title = "ready";
  else requestAnimationFrame(look);
}};
requestAnimationFrame(look);
"""

# A step of the graph inside the pane, by the kind of its box: the `index`-th of those wholly in view.
IN_VIEW = """(() => {{ const p = document.querySelector('.react-flow__pane').getBoundingClientRect();
  const r = [...document.querySelectorAll('.react-flow__node')].filter(e => e.querySelector({kind}))
    .map(e => e.getBoundingClientRect())
    .filter(r => r.left > p.left + 40 && r.right < p.right - 40 && r.top > p.top && r.bottom < p.bottom)[{index}];
  return r ? [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)] : null; }})()"""


class View:
    """shot_view on `display` with `page`, answering one command at a time."""

    def __init__(self, viewer, page, display, root):
        home = tempfile.mkdtemp(prefix="home-", dir=root)
        self.env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=home + "/.config",
                        XDG_DATA_HOME=home + "/.local/share", XDG_CACHE_HOME=home + "/.cache")
        self.env.pop("WAYLAND_DISPLAY", None)
        self.proc = subprocess.Popen(["dbus-run-session", "--", viewer, page], env=self.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     start_new_session=True)
        line = self.answer()
        if not line.startswith("ready"):
            raise RuntimeError(f"the page did not open: {line}")

    def answer(self):
        # The session bus writes lines of its own to the same output; the view's start with these.
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("the view ended")
            if line.startswith(("ok", "err", "ready", "error")):
                return line.rstrip("\n")
        raise TimeoutError("the view did not answer")

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        line = self.answer()
        if not line.startswith("ok"):
            raise RuntimeError(f"{command[:60]}: {line}")
        return json.loads(line[3:]) if len(line) > 3 else None

    def js(self, code):
        return self.ask("js " + " ".join(code.split("\n")))

    def xdo(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=self.env, check=True, timeout=BOUND)

    def frame(self):
        """Returns once the page has had a frame since the last input (which it has taken by then)."""
        self.js("new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)))")

    def drag(self, x, y, dx, dy):
        """Presses at x, y and moves by dx, dy in five steps, each taken by the page before the next."""
        self.xdo("mousemove", x, y, "mousedown", 1)
        self.frame()
        for k in range(1, 6):
            self.xdo("mousemove", x + dx * k // 5, y + dy * k // 5)
            self.frame()
            self.frame()
        self.xdo("mouseup", 1)
        self.frame()

    def wheel(self, x, y, button, notches):
        """Turns the wheel (button 4 up, 5 down) `notches` times over (x, y), where it zooms, one notch a frame,
        then rests the pointer."""
        self.xdo("mousemove", x, y)
        for _ in range(notches):
            self.xdo("click", button)
            self.frame()
        self.rest()

    def rest(self):
        """Puts the pointer where it shows nothing: over the graph's pane, above its steps, clear of any list
        with a scroll bar (one shows its bar, for a while, when the pointer moves over it)."""
        x, y = self.js("(() => { const r = document.querySelector('.react-flow__pane').getBoundingClientRect();"
                       " return [Math.round(r.left + r.width / 2), Math.round(r.top) + 8]; })()")
        self.xdo("mousemove", x, y)

    def settle(self, path):
        """Waits until no animation runs and the screenshots stay the same for STILL seconds, and keeps the
        last. The page knows of no state that tells when WebKit's overlay scroll bars have faded (one shows
        for a while after its list changes), so the window is watched until it has stood still that long."""
        last, since = None, None
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline:
            self.js("new Promise(r => { const go = () => document.getAnimations().length ? requestAnimationFrame(go)"
                    " : requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0))); go(); })")
            self.ask(f"shot {path}")
            with open(path, "rb") as f:
                digest = hashlib.sha1(f.read()).hexdigest()
            now = time.monotonic()
            if digest != last:
                last, since = digest, now
            elif now - since >= STILL:
                return
        raise TimeoutError(f"the window never settled for {os.path.basename(path)}")

    def at(self, kind, index):
        spot = self.js(IN_VIEW.format(kind=json.dumps(kind), index=index))
        if spot is None:
            raise RuntimeError(f"no step {kind} number {index} in view")
        return spot

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=BOUND)
        except (OSError, subprocess.TimeoutExpired):
            pass
        # The session's own helpers (the accessibility bus) end with its process group.
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait()


def drive(view, out):
    """The steps, each followed by its screenshot; returns their names in order."""
    names = []

    def shot(name):
        names.append(name)
        view.settle(os.path.join(out, name + ".png"))

    view.rest()
    shot("00-open")
    x, y = view.js("(() => { const r = document.querySelector('[data-id=\"s0\"]').getBoundingClientRect();"
                   " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()")
    view.xdo("mousemove", x, y, "click", 1)
    view.rest()
    shot("01-select")
    view.xdo("key", "Escape")
    shot("02-let-go")
    for _ in range(3):
        view.xdo("key", "ctrl+d")
    shot("03-three-copies")
    view.xdo("key", "ctrl+z")
    shot("04-undo")
    pane = view.js("(() => { const r = document.querySelector('.react-flow__pane').getBoundingClientRect();"
                   " return [Math.round(r.right) - 60, Math.round(r.bottom) - 60]; })()")
    view.drag(pane[0], pane[1], -115, -85)
    view.rest()
    shot("05-pan")
    view.wheel(pane[0] - 200, pane[1] - 150, 5, 3)
    shot("06-zoom-out")
    view.wheel(pane[0] - 200, pane[1] - 150, 4, 5)
    shot("07-zoom-in")
    x, y = view.at(".wfc-node", 2)
    view.drag(x, y, 45, 65)
    view.rest()
    shot("08-drag")
    x, y = view.at(".wfc-kind-loop", 0)
    view.xdo("mousemove", x, y, "click", "--repeat", 2, "--delay", 60, 1)
    view.rest()
    shot("09-nested-layer")
    x, y = view.at(".wfc-node", 2)
    view.xdo("mousemove", x, y, "click", 1)
    view.rest()
    shot("10-nested-select")
    view.xdo("key", "ctrl+d")
    shot("11-nested-copy")
    view.xdo("key", "ctrl+z")
    shot("12-nested-undo")
    return names


def difference(a, b):
    """(pixels that differ, the largest difference of a channel)."""
    counted = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True, text=True,
                             timeout=BOUND)
    if counted.returncode > 1:
        raise RuntimeError(counted.stderr)
    most = subprocess.run(["convert", a, b, "-compose", "difference", "-composite", "-format", "%[fx:maxima*255]",
                           "info:"], capture_output=True, text=True, check=True, timeout=BOUND).stdout
    return int(float(counted.stderr.split()[0])), round(float(most))


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__.split("\n\n")[1])
    trees = [os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])]
    out = os.path.abspath(sys.argv[3]) if len(sys.argv) == 4 else tempfile.mkdtemp(prefix="velkor-canvas-shots-")
    root = tempfile.mkdtemp(prefix="velkor-canvas-shots-work-")
    xvfb = None
    try:
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], capture_output=True,
                               text=True, check=True, timeout=BOUND).stdout.split()
        viewer = os.path.join(root, "shot_view")
        subprocess.run(["cc", "-O2", "-o", viewer, os.path.join(HERE, "shot_view.c"), *flags], check=True,
                       timeout=BOUND)
        pages = []
        for i, frontend in enumerate(trees):
            entry = os.path.join(root, f"page{i}.tsx")
            src = os.path.join(frontend, "src")
            with open(entry, "w") as f:
                f.write(PAGE.format(main_css=json.dumps(os.path.join(src, "main.css")),
                                    workbench=json.dumps(os.path.join(src, "pages", "canvas", "CanvasWorkbenchPage")),
                                    workflow=json.dumps(os.path.join(HERE, "workflow"))))
            page = os.path.join(root, f"page{i}.html")
            subprocess.run(["node", os.path.join(HERE, "build_page.mjs"), frontend, page, "", entry], check=True,
                           timeout=BOUND)
            pages.append(page)
        xvfb, display = start_display()
        names = None
        for label, page in zip("AB", pages):
            folder = os.path.join(out, label)
            os.makedirs(folder, exist_ok=True)
            view = View(viewer, page, display, root)
            try:
                names = drive(view, folder)
            finally:
                view.close()
    finally:
        stop_display(xvfb)
        shutil.rmtree(root, ignore_errors=True)
    print(f"canvas screenshots, A = {trees[0]}, B = {trees[1]}, in {out}")
    same = True
    for name in names:
        pixels, most = difference(os.path.join(out, "A", name + ".png"), os.path.join(out, "B", name + ".png"))
        same = same and pixels == 0
        print(f"  {name:20s} {pixels:8d} pixels differ, by at most {most:3d} of 255")
    print("  the same, pixel for pixel" if same else "  not the same")


if __name__ == "__main__":
    main()
