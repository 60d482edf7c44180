#!/usr/bin/env python3
"""The file preview in the real program under Xvfb, driven through WebKitGTK's WebDriver: an HTML deliverable
reached from the path in an answer, elements and a region annotated with notes (also on a page opened through
a link to it), the history restored after a
restart and the batch sent into the composer; the previewed page trying to read outside its folder and in a
hidden folder of the home; a PDF, a picture, a video made by ffmpeg (also one in the program's generated
folder, inside the hidden ~/.local) and a Markdown file shown; a file of
another kind handed to the desktop's opener (a stand-in on the search path that records what it is given).

usage: preview_test.py <velkor executable> <output folder>
"""
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading

import desktop_test as dt
from desktop_test import check, click, wait_for

# The page the agent made: its own style and picture load from its folder; what it tries beyond that is
# written into #probe.
SITE_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>交付页</title><link rel="stylesheet" href="style.css"></head>
<body>
<h1 id="title">季度报告</h1>
<p class="lead">第一段说明文字，足够长，可以被点击标注。</p>
<div id="chart" style="width:360px;height:160px;background:#cde">图表区域</div>
<img id="own" src="logo.png" width="20" height="20">
<div id="probe">probing</div>
<script>
(function () {
  var out = [];
  function done(name, value) {
    out.push(name + "=" + value);
    if (out.length === 4) document.getElementById("probe").textContent = out.sort().join(";");
  }
  function tryFetch(name, url) {
    try {
      fetch(url).then(function (r) { return r.text(); })
        .then(function (t) { done(name, "read:" + t.slice(0, 20)); }, function () { done(name, "blocked"); });
    } catch (e) { done(name, "blocked"); }
  }
  var base = location.href.replace(/[^/]*$/, "");
  tryFetch("fetch-outside", base + "../secret.txt");
  tryFetch("fetch-hidden", location.href.replace(/%2F.*$/, "%2F") + "HIDDEN");
  var img = new Image();
  img.onload = function () { done("img-outside", "loaded"); };
  img.onerror = function () { done("img-outside", "refused"); };
  img.src = base + "../outside.png";
  var own = document.getElementById("own");
  if (own.complete) done("img-own", own.naturalWidth > 0 ? "loaded" : "refused");
  else { own.onload = function () { done("img-own", "loaded"); }; own.onerror = function () { done("img-own", "refused"); }; }
})();
</script>
</body></html>
"""


def minimal_pdf(path):
    """A one-page PDF with one line of text, written by hand (offsets computed)."""
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        None,
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    stream = b"BT /F1 24 Tf 40 100 Td (Preview PDF) Tj ET"
    objects[3] = b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream"
    out = b"%PDF-1.4\n"
    offsets = []
    for i, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


class AnswerModel(http.server.BaseHTTPRequestHandler):
    """Every chat request is answered with the text set in `answer`."""
    answer = ""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        chunks = [{"choices": [{"index": 0, "delta": {"role": "assistant", "content": AnswerModel.answer}}]},
                  {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
                   "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}}]
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        for chunk in chunks:
            self.wfile.write(f"data: {json.dumps(chunk, ensure_ascii=False)}\n\n".encode())
        self.wfile.write(b"data: [DONE]\n\n")
        self.wfile.flush()

    def do_GET(self):
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def open_preview(d, path):
    """Opens the preview the way a path clicked in the conversation does."""
    d.script("window.dispatchEvent(new CustomEvent('velkor:open-file-preview',{detail:{path:arguments[0]}}));"
             "return true;", path)
    return wait_for(f"the preview of {path}", lambda: d.script(
        "var p=document.querySelector('[data-testid=file-preview]');return p&&p.getAttribute('data-kind');"))


def close_preview(d):
    click(d, "[data-testid=preview-close]")
    dt.gone(d, "[data-testid=file-preview]")


def in_frame(d, work):
    """Runs `work` with the driver inside the preview's frame, and returns its answer."""
    index = d.script("return Array.prototype.indexOf.call(document.querySelectorAll('iframe'),"
                     "document.querySelector('[data-testid=preview-frame]'));")
    d.s("POST", "/frame", {"id": index})
    try:
        return work()
    finally:
        d.s("POST", "/frame/parent", {})


def annotations_shown(d):
    return d.script("return document.querySelectorAll('[data-testid=annotation-item]').length;")


def html_road(d, site, home, env, procs):
    page = os.path.join(site, "index.html")
    AnswerModel.answer = f"页面已经做好：{page} ，请查看。"
    dt.type_into_composer(d, "做一个报告页面")
    box = d.find("[data-testid=composer-input]")
    d.s("POST", f"/element/{box}/value", {"text": "\ue007"})
    wait_for("the answer names the page as a link",
             lambda: d.script("return document.querySelector('[data-testid=msg-assistant] a.file-path')!==null;"))
    click(d, "[data-testid=msg-assistant] a.file-path")
    kind = wait_for("the preview opens", lambda: d.script(
        "var p=document.querySelector('[data-testid=file-preview]');return p&&p.getAttribute('data-kind');"))
    check("a path in an answer opens the file preview of the page", kind == "html", kind)
    src = wait_for("the frame", lambda: d.script(
        "var f=document.querySelector('[data-testid=preview-frame]');return f&&f.getAttribute('src');"))
    sandbox = d.script("return document.querySelector('[data-testid=preview-frame]').getAttribute('sandbox');")
    check("the page loads from the preview scheme in a frame without the window's origin",
          src.startswith("preview://localhost/") and "allow-same-origin" not in sandbox, (src, sandbox))

    probe = wait_for("the page's own probes end", lambda: in_frame(d, lambda: (lambda t: t if t and "=" in t else None)(
        d.text("#probe"))))
    check("the page's own picture loads from its folder", "img-own=loaded" in probe, probe)
    check("the page cannot fetch a file outside its folder", "fetch-outside=blocked" in probe, probe)
    check("the page cannot fetch a file in a hidden folder of the home", "fetch-hidden=blocked" in probe, probe)
    check("the scheme refuses a picture outside the page's folder", "img-outside=refused" in probe, probe)
    styled = in_frame(d, lambda: d.script("return getComputedStyle(document.getElementById('title')).color;"))
    check("the page's style sheet from its folder applies", styled == "rgb(200, 30, 30)", styled)
    d.shot("preview-html")

    click(d, "[data-testid=annotate-toggle]")
    wait_for("the annotation panel", lambda: d.text("[data-testid=annotation-panel]"))
    # A click on an element marks it; a drag over the chart marks a region.
    in_frame(d, lambda: d.s("POST", f"/element/{d.find('#title')}/click", {}))
    wait_for("the first mark", lambda: annotations_shown(d) == 1)
    in_frame(d, lambda: d.script(
        "var c=document.getElementById('chart').getBoundingClientRect();"
        "function ev(t,x,y){document.elementFromPoint(x,y).dispatchEvent(new MouseEvent(t,{bubbles:true,"
        "cancelable:true,clientX:x,clientY:y,button:0,buttons:t==='mouseup'?0:1}));}"
        "ev('mousedown',c.left+10,c.top+10);ev('mousemove',c.left+120,c.top+90);ev('mouseup',c.left+120,c.top+90);"
        "ev('click',c.left+120,c.top+90);return true;"))
    wait_for("the region mark", lambda: annotations_shown(d) == 2)
    panel = d.text("[data-testid=annotation-panel]")
    check("the element and the region are listed with their selectors", "h1#title" in panel and "区域" in panel, panel)
    notes = d.script("return Array.prototype.map.call(document.querySelectorAll('[data-testid=annotation-note]'),"
                     "function(e){return e;});")
    typed = ["标题改成蓝色", "图表换成柱状图"]
    for note, text in zip(notes, typed):
        d.s("POST", f"/element/{next(iter(note.values()))}/value", {"text": text})
    path_key = "velkor:annotations:" + page

    def stored_marks():
        return json.loads(d.script("return localStorage.getItem(arguments[0])||'[]';", path_key))
    # The page stores a note as its keys arrive, so a note read early is cut: the notes are read once the
    # last keys are in (and as they are when that never comes).
    try:
        stored = wait_for("both notes are stored as typed", lambda: (lambda v: v if [
            a.get("comment") for a in v] == typed else None)(stored_marks()))
    except TimeoutError:
        stored = stored_marks()
    check("the marks and their notes are kept in the stored history",
          [a.get("comment") for a in stored] == typed and len(stored) == 2 and "region" in stored[1], stored)
    d.shot("preview-annotated")
    close_preview(d)


def linked_road(d, site):
    """A page opened through a link to it: the scheme serves the file the link names, and its marks still
    reach the panel."""
    page = os.path.join(site, "latest.html")
    kind = open_preview(d, page)
    check("a link to a page opens the page's preview", kind == "html", kind)
    wait_for("the linked page's overlay", lambda: in_frame(d, lambda: d.script(
        "return document.querySelector('velkor-annotator')!==null&&document.getElementById('title')!==null;")))
    click(d, "[data-testid=annotate-toggle]")
    wait_for("the annotation panel", lambda: d.text("[data-testid=annotation-panel]"))
    in_frame(d, lambda: d.s("POST", f"/element/{d.find('#title')}/click", {}))
    try:
        shown = wait_for("the mark on the linked page", lambda: annotations_shown(d) == 1)
    except TimeoutError:
        shown = False
    check("a mark on a page opened through a link is listed", shown,
          (annotations_shown(d), d.text("[data-testid=file-preview]")))
    d.shot("preview-linked")
    # The same click takes the mark away again, so no history of the link is left.
    in_frame(d, lambda: d.s("POST", f"/element/{d.find('#title')}/click", {}))
    if shown:
        wait_for("the mark is taken away", lambda: annotations_shown(d) == 0)
    close_preview(d)


def restored_road(d, site):
    page = os.path.join(site, "index.html")
    open_preview(d, page)
    notice = wait_for("the restored notice", lambda: (lambda t: t if t and "恢复" in t else None)(
        d.text("[data-testid=preview-notice]")))
    check("after a restart the stored marks come back", notice == "已恢复 2 条历史标注", notice)
    click(d, "[data-testid=annotate-toggle]")
    wait_for("the restored marks are listed", lambda: annotations_shown(d) == 2)
    title = d.text("[data-testid=annotation-panel] .preview-annotations-head strong")
    check("the panel counts the restored marks", "2 条标注" in title and "含恢复 2 条" in title, title)
    marks = in_frame(d, lambda: d.script(
        "var h=document.querySelector('velkor-annotator');return h?h.shadowRoot.querySelectorAll('.badge').length:-1;"))
    check("the page shows the restored marks", marks == 2, marks)
    d.shot("preview-restored")
    click(d, "[data-testid=annotations-send]")
    bar = wait_for("the quote in the reference bar", lambda: d.text("[data-testid=reference-bar]"))
    check("the batch reaches the composer as one quote reference", "【界面标注】index.html · 2 条" in bar, bar)
    stored = d.script("return localStorage.getItem(arguments[0]);", "velkor:annotations:" + page)
    check("a sent batch leaves no stored history", stored is None, stored)
    close_preview(d)
    d.shot("preview-sent")


def kinds_road(d, files, opened_log):
    kind = open_preview(d, files["pdf"])
    shown = wait_for("the PDF's first page", lambda: (lambda t: t if t and t.strip() == "1 / 1" else None)(
        d.text("[data-testid=pdf-page]")))
    drawn = d.script("var c=document.querySelector('[data-testid=pdf-canvas]');return c?[c.width,c.height]:null;")
    check("a PDF shows its page on a canvas", kind == "pdf" and shown and drawn and drawn[0] > 100, (kind, drawn))
    d.shot("preview-pdf")
    close_preview(d)

    open_preview(d, files["png"])
    size = wait_for("the picture", lambda: d.script(
        "var i=document.querySelector('.preview-image');return i&&i.complete&&i.naturalWidth;"))
    check("a picture shows", size == 2, size)
    close_preview(d)

    open_preview(d, files["video"])
    meta = wait_for("the video's metadata", lambda: d.script(
        "var v=document.querySelector('[data-testid=preview-video]');"
        "return v&&(v.error?'error '+v.error.code+' '+v.error.message:(v.readyState>=1?v.duration:null));"), bound=30)
    check("a video made by ffmpeg plays from the preview scheme", isinstance(meta, (int, float)) and meta > 0, meta)
    d.shot("preview-video")
    close_preview(d)

    # What the program made for the user is kept in its folder of the OS data folder, inside ~/.local.
    open_preview(d, files["generated"])
    meta = wait_for("the generated video's metadata", lambda: d.script(
        "var v=document.querySelector('[data-testid=preview-video]');"
        "if(!v){var f=document.querySelector('[data-testid=file-preview]');return f&&f.textContent.indexOf('不能预览')>=0?"
        "'refused: '+f.textContent:null;}"
        "return v.error?'error '+v.error.code+' '+v.error.message:(v.readyState>=1?v.duration:null);"), bound=30)
    check("a video in the program's generated folder plays although that folder lies in a hidden one",
          isinstance(meta, (int, float)) and meta > 0, meta)
    close_preview(d)

    open_preview(d, files["md"])
    heading = wait_for("the Markdown", lambda: d.text("[data-testid=file-preview] .markdown h1"))
    check("a Markdown file is rendered", heading == "说明文档", heading)
    d.shot("preview-markdown")
    close_preview(d)

    open_preview(d, files["docx"])
    wait_for("the hand-over notice", lambda: d.text("[data-testid=preview-other]"))
    recorded = wait_for("the opener got the file", lambda: os.path.exists(opened_log) and open(opened_log).read())
    check("a file of another kind is handed to the desktop's opener", recorded.strip() == files["docx"], recorded)
    d.shot("preview-other")
    close_preview(d)


def main():
    if not shutil.which("Xvfb") or not shutil.which("WebKitWebDriver") or not shutil.which("ffmpeg"):
        print("the preview test needs Xvfb, WebKitWebDriver and ffmpeg (scripts/install-deps.sh installs them)")
        return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-preview-")
    procs = []
    server = None
    d = None
    try:
        work = os.path.join(home, "work")
        site = os.path.join(work, "site")
        os.makedirs(site)
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write(SITE_PAGE)
        os.symlink("index.html", os.path.join(site, "latest.html"))
        with open(os.path.join(site, "style.css"), "w") as f:
            f.write("#title { color: rgb(200, 30, 30); }\n")
        dt.tiny_png(os.path.join(site, "logo.png"))
        dt.tiny_png(os.path.join(work, "outside.png"))
        with open(os.path.join(work, "secret.txt"), "w") as f:
            f.write("outside secret")
        os.makedirs(os.path.join(home, ".ssh"))
        with open(os.path.join(home, ".ssh", "id_rsa"), "w") as f:
            f.write("PRIVATE KEY")
        files = {"pdf": os.path.join(work, "doc.pdf"), "png": dt.tiny_png(os.path.join(work, "pic.png")),
                 "video": os.path.join(work, "clip.webm"), "md": os.path.join(work, "readme.md"),
                 "docx": os.path.join(work, "report.docx")}
        minimal_pdf(files["pdf"])
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=1:size=160x120:rate=10",
                        "-c:v", "libvpx", "-b:v", "200k", files["video"]], check=True, timeout=120)
        generated = os.path.join(home, ".local", "share", "velkor", "generated")
        os.makedirs(generated)
        files["generated"] = os.path.join(generated, "video_20270104_120000_000.webm")
        shutil.copyfile(files["video"], files["generated"])
        with open(files["md"], "w") as f:
            f.write("# 说明文档\n\n正文。\n")
        with open(files["docx"], "wb") as f:
            f.write(b"PK\x03\x04 not really a document")
        # The desktop's opener: a stand-in on the search path that records its argument.
        bin_dir = os.path.join(home, "bin")
        os.makedirs(bin_dir)
        opened_log = os.path.join(home, "opened.txt")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{opened_log}'\n")
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)

        display = dt.start_display(procs)
        env = dt.program_env(home, display)
        env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AnswerModel)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        dt.configure_home(home, env, server.server_address[1])
        d = dt.open_session(env, procs, "preview-velkor.log")
        dt.wait_ready(d)
        html_road(d, site, home, env, procs)
        linked_road(d, site)
        kinds_road(d, files, opened_log)
        dt.end_session(d)
        d = dt.open_session(env, procs, "preview-velkor-restart.log")
        dt.wait_ready(d, "the conversation view is ready after the restart")
        restored_road(d, site)
    finally:
        if d is not None and d.session:
            try:
                d.call("DELETE", f"/session/{d.session}", bound=20)
            except Exception:
                pass
        if server is not None:
            server.shutdown()
        dt.stop_processes(procs)
        shutil.rmtree(home, ignore_errors=True)
    failed = [name for name, ok in dt.results if not ok]
    print(f"{len(dt.results) - len(failed)} of {len(dt.results)} checks passed", flush=True)
    return 1 if failed or not dt.results else 0


if __name__ == "__main__":
    raise SystemExit(main())
