#!/usr/bin/env python3
"""The capability pages in the real program under Xvfb, driven through WebKitGTK's WebDriver.

usage: capability_pages_test.py <velkor executable> <output folder>

Skills installed from a folder and from a bare repository served over https on loopback by
`git http-backend`, then removed; the MCP page over the real `server-everything` from npm; custom agents
saved with all, some and no tools and read back from their files; an external agent saved through its form
and its team.toml read with tomllib; every media and document tool run once on small real files made by
ffmpeg, ImageMagick and Ghostscript; memory statistics over the program's own database; the browser page
switched to a Chromium started with a debugging port; and a knowledge rescan that passes over a pipe named
.md while a message is answered. Every wait is bounded and waits for a state.
"""
import http.server
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import tomllib

import desktop_test as dt
from desktop_test import check, click, gone, wait_for

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
EVERYTHING = os.path.join(ROOT, "tests", "npm", "mcp-servers", "node_modules", "@modelcontextprotocol",
                          "server-everything", "dist", "index.js")


def run(*args, **kw):
    subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120, **kw)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


# ---- a bare repository over https, served by git http-backend ----

class GitBackend(http.server.BaseHTTPRequestHandler):
    root = None

    def _cgi(self):
        path, _, query = self.path.partition("?")
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "GIT_PROJECT_ROOT": GitBackend.root,
               "GIT_HTTP_EXPORT_ALL": "1", "PATH_INFO": path, "QUERY_STRING": query,
               "REQUEST_METHOD": self.command, "CONTENT_TYPE": self.headers.get("Content-Type", ""),
               "CONTENT_LENGTH": str(len(body)), "REMOTE_ADDR": "127.0.0.1",
               "GIT_PROTOCOL": self.headers.get("Git-Protocol", "")}
        out = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True, timeout=60).stdout
        head, _, payload = out.partition(b"\r\n\r\n")
        if not _:
            head, _, payload = out.partition(b"\n\n")
        status = 200
        headers = []
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = _cgi
    do_POST = _cgi

    def log_message(self, *args):
        pass


def git_server(home):
    """A bare repository holding one skill, served over https on loopback; answers its address and the
    certificate file git is told to trust."""
    work = os.path.join(home, "git-work")
    write(os.path.join(work, "SKILL.md"), "---\nname: git-skill\ndescription: 从仓库安装\n---\nSteps.\n")
    write(os.path.join(work, "data", "note.txt"), "x")
    run("git", "init", "-q", work)
    run("git", "-C", work, "add", "-A")
    run("git", "-C", work, "-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q", "-m", "skill")
    repos = os.path.join(home, "repos")
    os.makedirs(repos)
    run("git", "clone", "-q", "--bare", work, os.path.join(repos, "git-skill.git"))
    cert, key = os.path.join(home, "cert.pem"), os.path.join(home, "key.pem")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert)
    GitBackend.root = repos
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), GitBackend)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"https://127.0.0.1:{server.server_address[1]}/git-skill.git", cert


# ---- the pages ----

def open_page(d, palette_id, page):
    """Opens a page from the command palette (Ctrl+K), as the user does."""
    d.script("window.dispatchEvent(new KeyboardEvent('keydown',{key:'k',ctrlKey:true,bubbles:true}));return true;")
    click(d, f"[data-palette={palette_id}]")
    wait_for(f"the {page} page", lambda: d.script("return document.querySelector(arguments[0])!==null;",
                                                  f"[data-page={page}]"))


def close_page(d):
    click(d, ".modal-close")
    gone(d, "[data-overlay]")


def type_in(d, css, text, clear=True):
    el = d.find(css)
    # As a user scrolls back to a field: a long form scrolled to its message can leave it under the edge.
    d.script("document.querySelector(arguments[0]).scrollIntoView({block:'center'});return true;", css)
    if clear:
        dt.clear_field(d, css)
    d.s("POST", f"/element/{el}/value", {"text": text})
    return el


def shown(d, css):
    return wait_for(f"{css} shows", lambda: d.script("return document.querySelector(arguments[0])!==null;", css) or None)


def both_themes(d, name):
    for theme in ("light", "dark"):
        d.script("document.documentElement.setAttribute('data-theme', arguments[0]); return true;", theme)
        d.shot(f"{name}-{theme}", settle=True)
    d.script("document.documentElement.setAttribute('data-theme', 'light'); return true;")


def skills(d, plugin, home, git_url):
    folder = os.path.join(home, "folder-skill")
    write(os.path.join(folder, "SKILL.md"), "---\nname: folder-skill\ndescription: 本地目录技能\n---\nDo it.\n")
    # The folder comes from the shell's folder dialog; its answer is the path the command takes.
    installed = d.invoke("skill_install", {"path": folder})
    check("a skill installs from a folder", isinstance(installed, dict) and installed.get("name") == "folder-skill",
          installed)
    open_page(d, "skills", "skills")
    shown(d, "[data-skill=folder-skill]")
    # The address field has its own install button beside it and no other; the folder install sits apart.
    beside = d.script("var f=document.querySelector('[data-testid=skill-git-url]');var row=f.parentElement;"
                      "return {buttons:Array.prototype.map.call(row.querySelectorAll('button'),function(b){return b.textContent;}),"
                      "folder:!!document.querySelector('[data-page=skills] .cap-head [data-testid=skill-install-folder]'),"
                      "folderInRow:row.contains(document.querySelector('[data-testid=skill-install-folder]'))};")
    check("the address field has one install button, the folder install is in the page's head",
          beside == {"buttons": ["从Git安装"], "folder": True, "folderInRow": False}, beside)
    both_themes(d, "skills")
    type_in(d, "[data-testid=skill-git-url]", git_url)
    type_in(d, "[data-testid=skill-git-url]", "\ue007", clear=False)
    shown(d, "[data-skill=git-skill]")
    community = os.path.join(plugin, "skills", "community")
    check("a skill installs from a repository served over https on loopback",
          os.path.isfile(os.path.join(community, "git-skill", "data", "note.txt")))
    counter = d.text("[data-testid=skill-counter]")
    check("the counter shows active over listed skills", counter is not None and counter.endswith("/2"), counter)
    d.shot("skills-installed", settle=True)
    click(d, "[data-skill=git-skill] .cap-button")
    click(d, "[data-skill=git-skill] .cap-button.danger")
    gone(d, "[data-skill=git-skill]")
    check("removing a skill deletes its folder", not os.path.exists(os.path.join(community, "git-skill")))
    listed = d.invoke("skill_list")
    community_names = [s.get("name") for s in listed if not s.get("builtin")] if isinstance(listed, list) else listed
    check("the list no longer has it", community_names == ["folder-skill"], community_names)
    close_page(d)


def mcp(d):
    direct = d.invoke("list_mcp_tools", {"server": "everything"})
    check("the command answers the real server's tools/list reply", isinstance(direct, dict) and
          any(t.get("name") == "echo" for t in direct.get("result", {}).get("tools", [])), str(direct)[:300])
    open_page(d, "mcp", "mcp")
    shown(d, "[data-server=everything]")
    line = d.text("[data-server=everything] .cap-code")
    check("the MCP page shows the server's command line", line and line.startswith("node ") and "stdio" in line, line)
    click(d, "[data-server=everything] button.cap-card-head")
    d.shot("mcp-opening")
    tools = wait_for("the server's tools or an error", lambda: d.script(
        "var l=document.querySelectorAll('[data-testid=mcp-tools] [data-tool]');"
        "if(l.length)return Array.prototype.map.call(l,function(e){return e.getAttribute('data-tool')});"
        "var e=document.querySelector('[data-testid=mcp-tools] .cap-error');return e&&e.textContent;"), bound=90)
    check("opening a server lists its tools from the real server", isinstance(tools, list) and "echo" in tools, tools)
    d.shot("mcp-tools", settle=True)
    close_page(d)


def custom_agents(d, plugin):
    names = [t.get("name") for t in (d.invoke("get_tools") or []) if isinstance(t, dict)]
    check("the tool list is there to choose from", len(names) > 3, len(names))
    some = names[:2]
    cards = {}
    for label, tools in (("all", None), ("some", some), ("none", [])):
        config = {"id": "", "name": f"agent-{label}", "l2_prompt": "你是写手。", "greeting": "你好",
                  "knowledge": [], "created_at": "", "updated_at": ""}
        if tools is not None:
            config["tools"] = tools
        saved = d.invoke("save_custom_agent", {"config": config})
        check(f"the card with {label} tools saves", isinstance(saved, dict) and saved.get("id"), saved)
        with open(os.path.join(plugin, "custom-agents", saved["id"] + ".json")) as f:
            cards[label] = json.load(f)
    check("every tool is stored as no list (unrestricted)", "tools" not in cards["all"], cards["all"])
    check("some tools are stored as that list", cards["some"].get("tools") == some, cards["some"])
    check("no tool is stored as an empty list (none)", cards["none"].get("tools") == [], cards["none"])
    active = d.invoke("set_active_custom_agent", {"id": cards["none"]["id"]})
    check("the card without tools activates with its empty list", isinstance(active, dict) and active.get("tools") == [],
          active)


def external_agents(d, plugin):
    open_page(d, "external-agents", "externalAgents")
    type_in(d, "[data-page=externalAgents] input[name=display_name]", "演示 Agent")
    type_in(d, "[data-page=externalAgents] input[name=key]", "demo agent")
    click(d, "[data-testid=ext-save]")
    problem = wait_for("the key is refused", lambda: d.text("[data-page=externalAgents] [role=alert]"))
    check("a key with a space is refused", problem == "标识只能包含字母、数字、-、_", problem)
    type_in(d, "[data-page=externalAgents] input[name=key]", "demo-agent_1")
    type_in(d, "[data-page=externalAgents] input[name=open]", "/usr/bin/true")
    click(d, "[data-page=externalAgents] details summary")
    type_in(d, "[data-page=externalAgents] textarea[name=steps]", "[{}]")
    click(d, "[data-testid=ext-save]")
    problem = wait_for("the steps are refused", lambda: (lambda t: t if t and "tool" in t else None)(
        d.text("[data-page=externalAgents] [role=alert]")))
    check("a step without a tool is refused", problem == "投递序列 (dispatch_steps): 每步必须含 tool 字段", problem)
    type_in(d, "[data-page=externalAgents] textarea[name=steps]",
            '[{"tool": "desktop_type", "with": {"text": "{message}"}}]')
    click(d, "[data-testid=ext-save]")
    wait_for("the save is confirmed", lambda: (lambda t: t if t and "已保存" in t else None)(
        d.text("[data-page=externalAgents] .cap-ok")))
    with open(os.path.join(plugin, "team.toml"), "rb") as f:
        team = tomllib.load(f)
    text = json.dumps(team, ensure_ascii=False)
    check("team.toml parses and holds the saved agent with its dispatch steps",
          "demo-agent_1" in text and "desktop_type" in text and "演示 Agent" in text, text[:400])
    shown(d, "[data-agent=demo-agent_1]")
    modes = d.script("return Array.prototype.map.call(document.querySelectorAll('[data-page=externalAgents] select[name=mode] option'),"
                     "function(o){return [o.value,o.textContent];});")
    check("the window modes are offered in words, none led by its stored value",
          [m[0] for m in modes] == ["background", "embedded", "standalone", "web"] and
          not any(label.lower().startswith(value) for value, label in modes) and
          dict(modes).get("embedded") == "终端窗口（在终端里运行的命令行程序）", modes)
    d.shot("external-agents", settle=True)
    d.script("document.querySelector('[data-page=externalAgents] select[name=mode]').scrollIntoView({block:'center'});return true;")
    both_themes(d, "external-agents-modes")
    close_page(d)


def media_inputs(home):
    m = os.path.join(home, "media")
    os.makedirs(m)
    for i, colour in enumerate(("red", "green", "blue")):
        run("/usr/bin/convert", "-size", "64x48", f"xc:{colour}", os.path.join(m, f"img{i}.png"))
    run("ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi",
        "-i", "sine=frequency=440", "-t", "3", "-pix_fmt", "yuv420p", "-shortest", os.path.join(m, "clip.mp4"))
    run("ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=330", "-t", "2", os.path.join(m, "tone.wav"))
    for name, pages in (("doc", 3), ("other", 1)):
        ps = "".join(f"/Helvetica findfont 24 scalefont setfont 72 700 moveto (Page {p} of {name}) show showpage\n"
                     for p in range(1, pages + 1))
        write(os.path.join(m, name + ".ps"), ps)
        run("gs", "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", f"-sOutputFile={os.path.join(m, name + '.pdf')}",
            os.path.join(m, name + ".ps"))
    return m


def probe(path, *entries):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", ",".join(entries), "-of", "json", path],
                         capture_output=True, text=True, timeout=60).stdout
    return json.loads(out or "{}")


def pdf_pages(path):
    out = subprocess.run(["pdfinfo", path], capture_output=True, text=True, timeout=60).stdout
    return next((int(line.split()[-1]) for line in out.splitlines() if line.startswith("Pages:")), 0)


def image_size(path):
    out = subprocess.run(["identify", "-format", "%w %h %m", path], capture_output=True, text=True, timeout=60).stdout
    return out.split()


def media_tools(d, m):
    """Each of the page's 23 tools once, with the arguments its form sends, and its output checked."""
    o = os.path.join(m, "out")
    os.makedirs(o)
    img = [os.path.join(m, f"img{i}.png") for i in range(3)]
    clip, tone, doc, other = (os.path.join(m, n) for n in ("clip.mp4", "tone.wav", "doc.pdf", "other.pdf"))

    def out(name):
        return os.path.join(o, name)

    def dir_of(name):
        path = out(name)
        os.makedirs(path, exist_ok=True)
        return path

    cases = [
        ("image-compress", "image_compress", {"inputPath": img[0], "outputPath": out("c.png"), "maxWidth": 480, "quality": 82},
         lambda r: image_size(out("c.png"))[:2] == ["64", "48"]),
        ("image-convert", "image_convert", {"inputPath": img[0], "outputPath": out("v.webp")},
         lambda r: image_size(out("v.webp"))[2] == "WEBP"),
        ("image-resize", "image_resize", {"inputPath": img[0], "outputPath": out("r.png"), "width": 640, "height": 360},
         lambda r: image_size(out("r.png"))[:2] == ["64", "48"]),  # fitted inside, never enlarged
        ("image-info", "image_info", {"path": img[1]}, lambda r: r.get("width") == 64 and r.get("height") == 48),
        ("image-to-pdf", "pdf_images_to_pdf", {"inputPaths": img, "outputPath": out("imgs.pdf")},
         lambda r: pdf_pages(out("imgs.pdf")) == 3),
        ("image-stitch", "image_stitch", {"inputPaths": img, "outputPath": out("s.png"), "direction": "horizontal"},
         lambda r: image_size(out("s.png"))[:2] == ["192", "48"]),
        ("image-compress-batch", "image_compress_batch",
         {"inputPaths": img, "outputDir": dir_of("cb"), "maxWidth": 1920, "quality": 60},
         lambda r: len(os.listdir(out("cb"))) == 3),
        ("image-convert-batch", "image_convert_batch", {"inputPaths": img, "outputDir": dir_of("vb"), "format": "jpg"},
         lambda r: sorted(os.listdir(out("vb"))) == ["img0.jpg", "img1.jpg", "img2.jpg"]),
        ("video-compress", "video_compress", {"inputPath": clip, "outputPath": out("vc.mp4"), "quality": "medium"},
         lambda r: float(probe(out("vc.mp4"), "format=duration")["format"]["duration"]) > 2),
        ("video-audio", "video_extract_audio", {"inputPath": clip, "outputPath": out("a.mp3"), "format": "mp3"},
         lambda r: probe(out("a.mp3"), "stream=codec_name")["streams"][0]["codec_name"] == "mp3"),
        ("video-frames", "video_extract_frames", {"inputPath": clip, "outputDir": dir_of("frames"), "intervalSecs": 1},
         lambda r: len(os.listdir(out("frames"))) >= 2),
        ("video-info", "video_info", {"path": clip}, lambda r: r.get("width") == 160 and r.get("height") == 120),
        ("video-gif", "video_to_gif", {"inputPath": clip, "outputPath": out("g.gif"), "fps": 10, "scale": 480},
         lambda r: image_size(out("g.gif")[:] + "[0]")[2] == "GIF"),
        ("video-cut", "video_cut", {"inputPath": clip, "outputPath": out("cut.mp4"), "startSec": 1, "endSec": 2},
         lambda r: float(probe(out("cut.mp4"), "format=duration")["format"]["duration"]) < 2.5),
        ("audio-convert", "audio_convert", {"inputPath": tone, "outputPath": out("t.mp3")},
         lambda r: probe(out("t.mp3"), "stream=codec_name")["streams"][0]["codec_name"] == "mp3"),
        ("doc-extract", "doc_extract_text", {"path": doc}, lambda r: "Page 2 of doc" in r.get("text", "")),
        ("pdf-page-count", "pdf_page_count", {"path": doc}, lambda r: r.get("pages") == 3),
        ("pdf-merge", "pdf_merge", {"inputPaths": [doc, other], "outputPath": out("m.pdf")},
         lambda r: pdf_pages(out("m.pdf")) == 4),
        ("pdf-compress", "pdf_compress", {"inputPath": doc, "outputPath": out("pc.pdf")},
         lambda r: pdf_pages(out("pc.pdf")) == 3),
        ("pdf-extract", "pdf_extract_text", {"path": doc, "maxPages": 200}, lambda r: "Page 3 of doc" in json.dumps(r)),
        ("pdf-extract-pages", "pdf_extract_pages", {"inputPath": doc, "pages": [1, 3], "outputPath": out("p.pdf")},
         lambda r: pdf_pages(out("p.pdf")) == 2),
        ("pdf-rotate", "pdf_rotate", {"inputPath": doc, "outputPath": out("rot.pdf"), "degrees": 90},
         lambda r: re.search(r"Page rot:\s+90", subprocess.run(["pdfinfo", out("rot.pdf")], capture_output=True,
                                                                 text=True, timeout=60).stdout) is not None),
    ]
    for tool, command, args, ok in cases:
        answer = d.invoke(command, args)
        try:
            good = isinstance(answer, dict) and ok(answer)
        except Exception as e:  # a missing output file reads as a failure with its reason
            good, answer = False, f"{answer!r}: {e}"
        check(f"the {tool} tool's command makes its output", good, str(answer)[:300])
    # The voice clone speaks through a cloud service that this machine cannot reach: it answers a refusal.
    cloned = d.invoke("voice_clone", {"referencePath": tone, "text": "你好", "outputPath": out("clone.mp3")})
    check("the voice-clone tool answers a refusal without its service, and writes nothing",
          isinstance(cloned, str) and cloned.startswith("error: ") and not os.path.exists(out("clone.mp3")), cloned)


def tools_page(d):
    open_page(d, "tools", "tools")
    count = d.script("return document.querySelectorAll('[data-testid=tool-list] [data-tool-id]').length;")
    check("the tools page lists 23 tools", count == 23, count)
    click(d, "[data-tool-id=video-cut]")
    type_in(d, "[data-tool-form=video-cut] input[name=startSec]", "10")
    type_in(d, "[data-tool-form=video-cut] input[name=endSec]", "5")
    click(d, "[data-testid=tool-run]")
    error = wait_for("the form refuses", lambda: d.text("[data-testid=tool-error]"))
    check("running without an input is refused first", error == "请先选择输入文件", error)
    d.shot("tools-page", settle=True)
    close_page(d)


def choose_in_chooser(env, title, path):
    """Types `path` into the shell's file chooser titled `title` and accepts it."""
    found = wait_for(f"the file chooser {title}", lambda: dt.window_ids(env, title))
    window = found[-1]
    # Real key presses (XTEST) into the chooser once the window manager has focused it; GTK ignores keys sent
    # to a window directly.
    subprocess.run(["xdotool", "windowactivate", "--sync", window], env=env, timeout=30, check=False)
    def focused():
        if subprocess.run(["xdotool", "getwindowfocus"], env=env, capture_output=True, text=True,
                          timeout=10).stdout.strip() == window:
            return True
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, timeout=10, check=False)
        return False
    wait_for("the chooser has the focus", focused)

    def closed():
        return not dt.searched(env, title)

    def completion_shown():
        """The location entry's completion list (a popup window of the program's, of the combo kind)."""
        popups = dt.searched(env, "velkor")
        return any("_NET_WM_WINDOW_TYPE_COMBO" in subprocess.run(
            ["xprop", "-id", w, "_NET_WM_WINDOW_TYPE"], env=env, capture_output=True, text=True, timeout=10).stdout
            for w in popups)

    # On a loaded machine the location entry's completion can take keys meant for the name, so a chooser
    # still open after its Returns has the whole path typed again over what the entry holds.
    for typing in range(3):
        if typing and closed():
            return
        subprocess.run(["xdotool", "key", "ctrl+l"], env=env, timeout=30, check=True)
        subprocess.run(["xdotool", "key", "ctrl+a"], env=env, timeout=30, check=True)
        subprocess.run(["xdotool", "type", "--delay", "5", path], env=env, timeout=60, check=True)
        subprocess.run(["import", "-window", "root", os.path.join(dt.OUT, "desktop-chooser.png")], env=env,
                       timeout=60, check=False)  # the chooser as typed into, for the record
        # The completion list, shown while what is typed still matches several names, takes a Return for
        # itself; it goes once the name matches one file.
        wait_for(f"the completion list of {title} is gone", lambda: not completion_shown())
        # Should it come back for the Return all the same, the Return it took is pressed once more.
        for attempt in range(2):
            if attempt and closed():
                return
            subprocess.run(["xdotool", "key", "Return"], env=env, timeout=30, check=True)
            seen = {"completion": False}

            def accepted_or_taken():
                if closed():
                    return "accepted"
                if completion_shown():
                    seen["completion"] = True
                    return None
                return "taken" if seen["completion"] else None
            try:
                if wait_for(f"the file chooser {title} closes", accepted_or_taken,
                            bound=10 if attempt == 0 else dt.BOUND / 2) == "accepted":
                    return
            except TimeoutError:
                pass
    raise TimeoutError(f"the file chooser {title} stays open")


def compress_three_images_on_the_page(d, env, m):
    """Three images chosen one by one in the compress tool run the batch command into the output's folder."""
    open_page(d, "tools", "tools")
    click(d, "[data-tool-id=image-compress]")
    for i in range(3):
        click(d, "[data-tool-form=image-compress] .cap-drop")
        choose_in_chooser(env, "压缩图片", os.path.join(m, f"img{i}.png"))
        wait_for(f"input {i} is listed", lambda: d.script(
            "return document.querySelectorAll('[data-testid=tool-inputs] li').length;") == i + 1)
    proposed = d.script("return document.querySelector('[data-tool-form=image-compress] input[name=output]').value;")
    check("choosing inputs proposes the first one's name with -out", proposed == os.path.join(m, "img0-out.png"), proposed)
    target = os.path.join(m, "ui")
    os.makedirs(target)
    type_in(d, "[data-tool-form=image-compress] input[name=output]", os.path.join(target, "x.png"))
    click(d, "[data-testid=tool-run]")
    result = wait_for("the run's result", lambda: d.text("[data-testid=tool-result-path]") or d.text("[data-testid=tool-error]"),
                      bound=90)
    check("three images run the batch command into the output's folder",
          result == target and len(os.listdir(target)) == 3,
          [result, os.listdir(target)])
    d.shot("tools-compress-batch", settle=True)
    close_page(d)


def memories(d):
    box = dt.type_into_composer(d, "记住这次对话")
    d.s("POST", f"/element/{box}/value", {"text": "\ue007"})
    wait_for("the answer", lambda: (lambda t: t if t and "测试" in t else None)(
        d.text("[data-testid=msg-assistant] [data-testid=msg-body]")), bound=90)
    overview = wait_for("the turn is stored", lambda: (lambda o: o if isinstance(o, dict) and o.get("total_entries", 0) > 0
                                                       else None)(d.invoke("get_memory_overview")), bound=60)
    open_page(d, "memories", "memories")
    total = wait_for("the statistics", lambda: (lambda t: t if t and t != "0" else None)(
        d.text("[data-stat=total] strong")))
    check("the overview shows the database's entry count", total == str(overview["total_entries"]), [total, overview])
    size = d.text("[data-stat=size] strong")
    check("the database size is shown in its unit", size and size.split()[-1] in ("B", "KB", "MB"), size)
    span = d.text("[data-testid=memory-span]")
    check("entries of one day span 1 day", span and span.startswith("1 天"), span)
    d.shot("memories-overview", settle=True)
    click(d, "[data-tab=sessions]")
    shown(d, "[data-session]")
    d.shot("memories-sessions", settle=True)
    close_page(d)


def knowledge_rescan_passes_over_a_pipe(d, docs):
    """A document that is not a regular file (a pipe named .md, with no writer: reading it waited for ever) is
    passed over: the rescan answers without it, and a message sent beside it is answered."""
    fifo = os.path.join(docs, "held.md")
    os.mkfifo(fifo)
    try:
        d.script("window.__kdone=undefined;window.__VELKOR__.invoke('list_knowledge',{}).then("
                 "function(v){window.__kdone=v},function(e){window.__kdone='error: '+e});return true;")
        at = len(dt.MockModel.models)
        box = dt.type_into_composer(d, "知识库扫描时的消息")
        d.s("POST", f"/element/{box}/value", {"text": "\ue007"})
        wait_for("the answer beside the rescan", lambda: len(dt.MockModel.models) > at and d.script(
            "var l=document.querySelectorAll('[data-testid=msg-assistant] [data-testid=msg-body]');"
            "return l.length>1&&l[l.length-1].textContent.indexOf('测试')>=0;"), bound=90)
        listed = wait_for("the rescan ends", lambda: d.script("return window.__kdone;"))
        check("the rescan answers, passing over the pipe", isinstance(listed, list) and
              not any(isinstance(doc, dict) and doc.get("rel_path") == "held.md" for doc in listed), str(listed)[:200])
    finally:
        os.unlink(fifo)


def knowledge_without_documents(d, docs):
    """Only the program's own documents, which carry tags: the page says there are no documents and offers no
    tag that would contradict it."""
    own = os.path.join(docs, "velkor-self", "guide.md")
    write(own, "---\ntitle: Guide\ntags: [policy, dispatch]\n---\nguide\n")
    try:
        d.invoke("list_knowledge")  # the listing takes the new file in; the tags are then the index's
        listed = d.invoke("list_knowledge_tags")
        check("the program's own documents' tags are in the tag list", isinstance(listed, list) and "policy" in listed, listed)
        open_page(d, "knowledge", "knowledge")
        empty = wait_for("the empty text", lambda: d.text("[data-testid=knowledge-empty]"))
        check("with no document of the user's the page says so", empty.startswith("暂无知识文档"), empty)
        tags = d.script("return document.querySelectorAll('[data-page=knowledge] [data-tag]').length;")
        check("and shows no tags beside it", tags == 0, tags)
        both_themes(d, "knowledge-empty")
        close_page(d)
    finally:
        os.unlink(own)


def knowledge(d, docs):
    write(os.path.join(docs, "alpha.md"), "---\ntitle: Alpha 文档\ntags: [notes]\n---\n" + "正文" * 150)
    write(os.path.join(docs, "beta.md"), "---\ntitle: Beta\n---\nbeta body")
    write(os.path.join(docs, "velkor-self", "me.md"), "---\ntitle: Self\n---\nself")
    open_page(d, "knowledge", "knowledge")
    shown(d, "[data-doc='alpha.md']")
    check("documents under velkor-self/ are not listed", d.text("[data-doc='velkor-self/me.md']") is None)
    snippet = d.text("[data-doc='alpha.md'] .cap-text")
    check("the snippet is at most 200 characters", snippet and len(snippet) in (200, 203), snippet and len(snippet))
    tags = d.script("return Array.prototype.map.call(document.querySelectorAll('[data-page=knowledge] [data-tag]'),"
                    "function(e){return e.textContent;});")
    check("the tags offered are the user's documents' own", tags == ["#notes"], tags)
    click(d, "[data-tag=notes]")
    gone(d, "[data-doc='beta.md']")
    d.shot("knowledge-tag", settle=True)
    both_themes(d, "knowledge-tag")
    click(d, "[data-tag=notes]")
    shown(d, "[data-doc='beta.md']")
    click(d, "[data-doc='beta.md'] .cap-button")
    click(d, "[data-doc='beta.md'] .cap-button.danger")
    gone(d, "[data-doc='beta.md']")
    check("deleting a document removes its file", not os.path.exists(os.path.join(docs, "beta.md")))
    # A search shows every document it finds, not the command's first ten.
    for i in range(12):
        write(os.path.join(docs, "ledger", f"ledger-{i:02}.md"), f"---\ntitle: Ledger {i:02}\n---\nquarterly ledger {i}")
    box = d.find("[data-testid=knowledge-search]")
    d.s("POST", f"/element/{box}/value", {"text": "ledger"})
    count = "return document.querySelectorAll(\"[data-doc^='ledger/']\").length;"
    found = dt.settled("every ledger found", lambda: d.script(count) == 12 and not d.text("[data-doc='alpha.md']"))
    check("a search lists all twelve matching documents", found is True, f"{d.script(count)} shown ({found})")
    close_page(d)


def browser(d, home, procs):
    port = dt.free_port()
    profile = os.path.join(home, "user-chromium")
    chromium = subprocess.Popen(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                 f"--user-data-dir={profile}", f"--remote-debugging-port={port}",
                                 "--remote-debugging-address=127.0.0.1", "about:blank"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    procs.append(chromium)
    url = f"http://127.0.0.1:{port}"
    wait_for("chromium's debugging port", lambda: d.invoke("test_browser_cdp_url", {"url": url}) and
             not str(d.invoke("test_browser_cdp_url", {"url": url})).startswith("error"))
    open_page(d, "browser", "browser")
    click(d, "[data-mode=external]")
    click(d, "[data-testid=browser-detect]")
    shown(d, f"[data-testid=browser-found] [data-url='{url}']")
    click(d, f"[data-testid=browser-found] [data-url='{url}']")
    notice = wait_for("the choice is saved", lambda: (lambda t: t if t and "已连接并保存" in t else None)(
        d.text("[data-testid=browser-notice]")))
    check("choosing a detected browser saves it", "即刻生效" in notice, notice)
    probe_text = wait_for("the probe", lambda: (lambda t: t if t and t.startswith("已连接：") else None)(
        d.text("[data-testid=browser-probe]")))
    check("the probe shows the connection", "已连接：" in probe_text, probe_text)
    stored = d.invoke("get_browser_connection")
    check("the stored connection is the user's browser", isinstance(stored, dict) and stored.get("url") == url, stored)
    d.shot("browser-external", settle=True)
    click(d, "[data-mode=managed]")
    wait_for("back to the managed browser", lambda: (lambda t: t if t == "已切换回内置浏览器" else None)(
        d.text("[data-testid=browser-notice]")))
    check("switching back stores no address", not (d.invoke("get_browser_connection") or {}).get("url"))
    close_page(d)


def main():
    if not shutil.which("Xvfb") or not shutil.which("WebKitWebDriver"):
        print("desktop tests need Xvfb and WebKitWebDriver (scripts/install-deps.sh installs them)")
        return 1
    if not os.path.isfile(EVERYTHING):
        print(f"the MCP peer is missing: {EVERYTHING} (scripts/install-deps.sh installs it)")
        return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-capability-")
    procs = []
    servers = []
    d = None
    try:
        workspace = os.path.join(home, "ws")
        plugin = os.path.join(workspace, "plugin")
        docs = os.path.join(plugin, "knowledge")
        os.makedirs(docs)
        write(os.path.join(plugin, "mcp", "servers.yaml"),
              f"servers:\n  everything:\n    command: node\n    args: [{json.dumps(EVERYTHING)}, stdio]\n"
              "    timeout_ms: 60000\n    auto_start: false\n")
        git, git_url, cert = git_server(home)
        servers.append(git)
        m = media_inputs(home)
        display = dt.start_display(procs)
        env = dt.program_env(home, display)
        dt.start_window_manager(env, procs, "desktop-capability-openbox.log")
        env.update(VELKOR_WORKSPACE=workspace, VELKOR_DATA_DIR=os.path.join(home, "data"), GIT_SSL_CAINFO=cert)
        model = http.server.ThreadingHTTPServer(("127.0.0.1", 0), dt.MockModel)
        threading.Thread(target=model.serve_forever, daemon=True).start()
        servers.append(model)
        dt.configure_home(home, env, model.server_address[1])
        d = dt.open_session(env, procs, "capability-velkor.log")
        dt.wait_ready(d)
        skills(d, plugin, home, git_url)
        mcp(d)
        custom_agents(d, plugin)
        external_agents(d, plugin)
        media_tools(d, m)
        tools_page(d)
        compress_three_images_on_the_page(d, env, m)
        memories(d)
        knowledge_rescan_passes_over_a_pipe(d, docs)
        knowledge_without_documents(d, docs)
        knowledge(d, docs)
        browser(d, home, procs)
    finally:
        dt.end_session(d)
        for s in servers:
            s.shutdown()
        dt.stop_processes(procs)
        shutil.rmtree(home, ignore_errors=True)

    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
