#!/usr/bin/env python3
"""The settings centre and the models page in the real program: Xvfb, WebKitGTK's WebDriver, two loopback
model servers standing in for two built-in providers and a custom one, and npm oidc-provider for the custom
provider's OAuth sign-in (its browser leg in headless Chromium).

usage: settings_test.py <velkor executable> <output folder>

A key entered and connected, the models listed and synced, one made the default; a context window and a
protocol edited; a capability bound and the vision test run; a custom provider created and edited with a
header and signed in; both decision services saved; the security switches toggled and still set after a
restart. Every centre page and the models page are photographed light and dark. Every wait is bounded.
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

import desktop_test as dt
from desktop_test import check, click, wait_for

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CHROMIUM = "/usr/bin/chromium"


class ModelServer(http.server.BaseHTTPRequestHandler):
    """A provider's API: its model list at /v1/models and chat completions, streamed or whole. Every
    request's path, headers and body are kept."""
    models = []
    seen = None
    lock = None

    def record(self, body):
        with self.lock:
            self.seen.append({"method": self.command, "path": self.path,
                              "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})

    def do_GET(self):
        self.record(None)
        if self.path.rstrip("/").endswith("/models"):
            data = json.dumps({"object": "list", "data": [{"id": m, "object": "model"} for m in self.models]}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
        else:
            data = b""
            self.send_response(404)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = {}
        self.record(body)
        data, content_type = self.reply(body)
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def reply(self, body):
        """The answer's bytes and content type: one fixed text, streamed when asked to."""
        text = "我看到一个红色的方块。"
        if body.get("stream"):
            chunks = [{"choices": [{"index": 0, "delta": {"role": "assistant", "content": text}}]},
                      {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
                       "usage": {"prompt_tokens": 8, "completion_tokens": 4, "total_tokens": 12}}]
            data = ("".join(f"data: {json.dumps(c, ensure_ascii=False)}\n\n" for c in chunks) + "data: [DONE]\n\n").encode()
            content_type = "text/event-stream"
        else:
            data = json.dumps({"id": "c1", "object": "chat.completion", "model": body.get("model", ""),
                               "choices": [{"index": 0, "message": {"role": "assistant", "content": text},
                                            "finish_reason": "stop"}],
                               "usage": {"prompt_tokens": 8, "completion_tokens": 4, "total_tokens": 12}},
                              ensure_ascii=False).encode()
            content_type = "application/json"
        return data, content_type

    def log_message(self, *args):
        pass


class DecisionServer(ModelServer):
    """A decision service at /v1/tarnpath whose answer reads but does not hold: its probabilities sum to 0.9."""

    def reply(self, body):
        ids = sorted((body.get("state") or {}).get("actions") or {})
        probabilities = {i: (0.5 if n == 0 else 0.4 / max(len(ids) - 1, 1)) for n, i in enumerate(ids)}
        answer = {"type": "choice", "choice": ids[0] if ids else "", "probabilities": probabilities, "confidence": 0.5}
        return json.dumps({"model": "sovel-test", "answers": {"next_action": answer}, "usage": {}}).encode(), "application/json"


def model_server(models, kind=None):
    handler = type("Server", (kind or ModelServer,), {"models": models, "seen": [], "lock": threading.Lock()})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, handler


def requests_to(handler, method, suffix):
    with handler.lock:
        return [r for r in handler.seen if r["method"] == method and r["path"].rstrip("/").endswith(suffix)]


def configure(home, env, hub_port, qwen_port, xai_port):
    """The test's home: the usual configured user, plus the two built-in providers' segments at the loopback
    servers, with no key yet."""
    dt.configure_home(home, env, hub_port)
    path = os.path.join(home, ".config", "velkor", "providers.toml")
    with open(path, "a") as f:
        # The relay's second model takes reasoning efforts; the first, the one in use, takes none.
        f.write('reasoning_efforts = ["low", "high"]\n')
        for name, port in (("qwen", qwen_port), ("xai", xai_port)):
            f.write(f'\n[[providers]]\nname = "{name}"\nprovider_type = "{name}"\napi_key = ""\n'
                    f'base_url = "http://127.0.0.1:{port}/v1"\n')


def fill(d, css, value):
    """Empties a field the way deleting its text does, then types `value`. The driver's own clear sets the
    value behind React's back (its change event finds nothing changed), so the form's state keeps the old
    text and its next render puts it back before the typing (seen under load: 'ws://a:9ws://127.0.0.1:…').
    The field is waited for: a form may show before its stored values, and its fields with them."""
    el = wait_for(f"{css} is there", lambda: d.find(css))
    dt.clear_field(d, css)
    d.s("POST", f"/element/{el}/value", {"text": value})
    return el


def retype(d, css, value):
    """Replaces what a focused editor holds without taking its focus away (clearing through the driver
    would, and an editor that saves when it loses the focus would be left early), then the page hears the
    input as it hears typing."""
    d.script("var e=document.querySelector(arguments[0]);e.focus();Object.getOwnPropertyDescriptor("
             "HTMLInputElement.prototype,'value').set.call(e,arguments[1]);"
             "e.dispatchEvent(new Event('input',{bubbles:true}));return true;", css, value)
    return d.find(css)


def choose_option(d, select_css, value):
    """Picks an option of a select the way a person does."""
    wait_for(f"{select_css} offers {value!r}", lambda: d.script(
        "var s=document.querySelector(arguments[0]);if(!s)return false;for(var i=0;i<s.options.length;i++)"
        "if(s.options[i].value===arguments[1])return true;return false;", select_css, value))
    opt = d.script("var s=document.querySelector(arguments[0]);for(var i=0;i<s.options.length;i++)"
                   "if(s.options[i].value===arguments[1])return s.options[i];return null;", select_css, value)
    d.s("POST", f"/element/{next(iter(opt.values()))}/click", {})


def toast(d):
    return d.text("[data-testid=models-toast]") or ""


def toast_says(d, text, bound=30):
    return wait_for(f"the notice {text!r}", lambda: text in toast(d), bound=bound)


def notices_from_here(d):
    """Keeps, in the page, each text its notice shows from here on. A notice of success is gone again a few
    seconds after it came: one that comes while the test waits on something else (a browser of its own that
    is still closing) is over before the test looks at the page."""
    d.script("var seen=window.__notices=[],last=null;"
             "new MutationObserver(function(){var e=document.querySelector('[data-testid=models-toast]');"
             "var t=e?e.textContent:null;if(t!==last){last=t;if(t)seen.push(t);}})"
             ".observe(document.body,{subtree:true,childList:true,characterData:true});return true;")


def notice_came(d, text, bound=30):
    """Waits for a notice with `text` among those shown since notices_from_here; a time-out names them."""
    seen = []

    def came():
        seen[:] = d.script("return window.__notices;") or []
        return any(text in n for n in seen)
    try:
        return wait_for(f"the notice {text!r}", came, bound=bound)
    except TimeoutError as e:
        raise TimeoutError(f"{e}; the notices shown: {seen}") from None


def shot_both(d, name):
    """One picture in each theme."""
    for theme in ("light", "dark"):
        d.script("document.documentElement.setAttribute('data-theme', arguments[0]); return true;", theme)
        d.shot(f"{name}-{theme}")
    d.script("document.documentElement.setAttribute('data-theme', 'dark'); return true;")


# How many lines the text of each element matching the selector is laid out on: its text boxes grouped into
# lines by where their middles fall (a line's Latin and Chinese runs have boxes of different heights).
LINES = ("return Array.prototype.map.call(document.querySelectorAll(arguments[0]),function(e){"
         "var r=document.createRange();r.selectNodeContents(e);var boxes=Array.prototype.filter.call(r.getClientRects(),"
         "function(b){return b.width>0&&b.height>0;}).sort(function(a,b){return a.top-b.top;});var n=0,bottom=-1e9;"
         "boxes.forEach(function(b){var mid=(b.top+b.bottom)/2;if(mid>bottom){n++;bottom=b.bottom;}"
         "else bottom=Math.max(bottom,b.bottom);});return n;});")

# Whether each element matching the selector shows its text whole (no ellipsis cutting it).
WHOLE = ("return Array.prototype.map.call(document.querySelectorAll(arguments[0]),function(e){"
         "return e.scrollWidth<=e.clientWidth+1;});")


def one_line(d, css):
    counts = d.script(LINES, css) or []
    return bool(counts) and all(n == 1 for n in counts), counts


def composer_words(d):
    """The dock's context meter and the model dialog as a user reads them: a capacity the program only
    assumes is marked so, each provider and each model's marks on one line, the unknown window said in words."""
    meter = wait_for("the meter has read the limit", lambda: d.script(
        "var m=document.querySelector('[data-testid=context-meter]');"
        "return m&&m.getAttribute('data-limit-known')!==null?{text:m.textContent,title:m.title,"
        "known:m.getAttribute('data-limit-known')}:null;"))
    check("the configured model has no known window here", d.invoke("get_context_limit") == 0 and meter["known"] == "false", meter)
    check("the meter marks the capacity it assumes, and says why", meter["text"] == "ctx 0/≈128k（假定）" and
          "上下文窗口未知" in meter["title"], meter)
    fits = one_line(d, "[data-testid=context-meter]")
    check("the marked meter stays on one line", fits[0], fits[1])
    click(d, "[data-testid=model-chip]")
    wait_for("the model dialog's providers", lambda: d.script(
        "return document.querySelectorAll('[data-testid=model-dialog] [data-provider]').length>=2;"))
    named = d.script("return Array.prototype.map.call(document.querySelectorAll('[data-testid=model-dialog] [data-provider] strong'),"
                     "function(e){return e.textContent;});")
    # The relay's segment is the connection in use: it is listed once, under its own name, and its type's
    # generic row (a provider with no key of its own) is not offered beside it.
    check("the relay provider is listed under its name", "custom-mock" in named and "Custom（自定义/中转站）" not in named, named)
    fits = one_line(d, "[data-testid=model-dialog] [data-provider] strong")
    whole = d.script(WHOLE, "[data-testid=model-dialog] [data-provider] strong")
    check("each provider's name is on one line and whole", fits[0] and all(whole), (named, fits[1], whole))
    fits = one_line(d, "[data-testid=model-dialog] [data-provider] small")
    check("each provider's model is on one line", fits[0], fits[1])
    click(d, "[data-testid=model-dialog] [data-provider=custom-mock]")
    wait_for("its models", lambda: d.script("return document.querySelector('[data-testid=model-dialog] [data-model=mock-model]')!==null;"))
    marks = d.script("return Array.prototype.map.call(document.querySelectorAll("
                     "'[data-testid=model-dialog] [data-model=mock-model] .model-mark'),function(e){return [e.textContent,e.title];});")
    check("a model's marks say what they are, the unknown window in words with the reason in its tooltip",
          [m[0] for m in marks] == ["流式", "上下文未知"] and "上下文窗口未知" in marks[-1][1], marks)
    fits = one_line(d, "[data-testid=model-dialog] .model-mark")
    check("each mark is on one line", fits[0], fits[1])
    shot_both(d, "model-dialog")
    d.script("document.documentElement.setAttribute('data-theme', 'light'); return true;")
    # The reasoning effort offered is for the model in use: mock-model takes none, so none is offered, even
    # though another model of its provider takes two.
    check("a model that takes no reasoning effort is offered none",
          d.script("return document.querySelector('[data-testid=model-dialog] .effort')===null;"))
    click(d, "[data-testid=model-dialog] [data-model=mock-model-2]")
    dt.gone(d, "[data-testid=model-dialog]")
    click(d, "[data-testid=model-chip]")
    offered = wait_for("the effort choice of the model now in use", lambda: d.script(
        "var s=document.querySelector('[data-testid=model-dialog] .effort select');"
        "return s&&Array.prototype.map.call(s.options,function(o){return o.value;});"))
    check("the model in use offers the efforts it takes", offered == ["", "low", "high"], offered)
    click(d, "[data-testid=model-dialog] [data-provider=custom-mock]")
    wait_for("its models again", lambda: d.script(
        "return document.querySelector('[data-testid=model-dialog] [data-model=mock-model]')!==null;"))
    click(d, "[data-testid=model-dialog] [data-model=mock-model]")
    dt.gone(d, "[data-testid=model-dialog]")
    check("back on the first model", d.invoke("get_effective_model", {"mode": "leader"}) == "mock-model",
          d.invoke("get_effective_model", {"mode": "leader"}))


def model_record(d, provider, model):
    listed = d.invoke("list_models")
    for m in listed if isinstance(listed, list) else []:
        if m.get("provider") == provider and m.get("id") == model:
            return m
    return None


def open_models_from_centre(d):
    click(d, "[data-testid=open-settings]")
    wait_for("the settings centre", lambda: d.text("[data-testid=settings-center]"))
    click(d, "[data-entry=models]")
    # Loaded, not only opened: the rail fills with the providers once their list comes, and moves the buttons
    # below them; a click aimed before that lands on whatever moved under the pointer (seen under load: the
    # create button's click opened nothing, and the page went on to the current provider).
    wait_for("the models page with its providers", lambda: d.script(
        "var p=document.querySelector('[data-testid=models-page]');"
        "return p!==null&&p.querySelector('.models-rail [data-provider]')!==null&&"
        "p.querySelector('[data-testid=overlay-loading]')===null;"))


def built_in_provider(d, qwen):
    click(d, ".models-rail [data-provider=qwen]")
    wait_for("the qwen view", lambda: d.script("return document.querySelector('[data-testid=provider-view][data-provider=qwen]')!==null;"))
    check("a provider without a key shows no saved mark", d.text("[data-testid=key-saved]") is None)
    fill(d, "[data-testid=provider-view] [data-field=apiKey]", "sk-qwen-test-7777")
    click(d, "[data-testid=connect]")
    toast_says(d, "已获取到 3 个模型")
    listed = requests_to(qwen, "GET", "/models")
    check("connect lists the models at the provider's address with the typed key",
          listed and listed[-1]["headers"].get("authorization") == "Bearer sk-qwen-test-7777", listed[-1:] if listed else None)
    wait_for("the probed models as cards", lambda: d.script("return document.querySelectorAll('[data-model]').length===3;"))
    click(d, "[data-testid=save-key]")
    toast_says(d, "密钥已保存")
    wait_for("the saved mark", lambda: d.text("[data-testid=key-saved]"))
    value = d.script("return document.querySelector('[data-testid=provider-view] [data-field=apiKey]').value;")
    check("after saving the key field is empty and the key is never put back into it", value == "", value)
    page = d.script("return document.documentElement.outerHTML;")
    check("the stored key appears nowhere on the page", "sk-qwen-test-7777" not in page)

    # The models 连接 fetched are offered to the sub-agent's role at once, without reopening the page.
    click(d, "[data-view=agents]")
    offered = dt.settled("the sub-agent's list offers qwen's models", lambda: (lambda o: o if {
        "qwen-max", "qwen-plus", "qwen-vl-max"} <= {v.split("\u0000")[-1] for v in o if v.startswith("qwen\u0000")} else None)(
        d.script("return Array.prototype.map.call(document.querySelectorAll('[data-testid=agents-view] "
                 "[data-field=exec-model] option'),function(o){return o.value;});")))
    check("the sub-agent's model list offers the models 连接 fetched, without reopening the page",
          isinstance(offered, list), offered)
    if isinstance(offered, list):
        choose_option(d, "[data-testid=agents-view] [data-field=exec-model]", "qwen\u0000qwen-plus")
        bound = wait_for("the sub-agent's binding", lambda: (lambda a: a if isinstance(a, dict) and a.get("exec") == "qwen-plus" else None)(
            d.invoke("get_agent_models")))
        check("one of them can be chosen for the sub-agent and is stored with its provider",
              bound.get("exec_provider") == "qwen", bound)
        shot_both(d, "models-agents-fetched")
    click(d, ".models-rail [data-provider=qwen]")
    wait_for("back on the qwen view", lambda: d.script(
        "return document.querySelector('[data-testid=provider-view][data-provider=qwen]')!==null;"))

    click(d, "[data-testid=sync]")
    summary = wait_for("the sync summary", lambda: d.text("[data-testid=sync-summary]"))
    check("refresh shows the sync summary", "已与官方模型清单同步" in summary, summary)

    click(d, "[data-model=qwen-max] .model-id")
    toast_says(d, "已切换到 qwen-max")
    info = d.invoke("get_effective_model", {"mode": "leader"})
    current = d.invoke("get_current_config")
    check("the chosen card is the default model", isinstance(current, dict) and current.get("provider") == "qwen" and
          current.get("model") == "qwen-max", current)
    check("the leader's effective model is the new one", "qwen-max" in json.dumps(info, ensure_ascii=False), info)
    check("the configuration read back holds no key", "sk-qwen-test-7777" not in json.dumps(current))

    # The context window, typed in K tokens, and the protocol.
    click(d, "[data-model=qwen-plus] [data-testid=context-window]")
    el = retype(d, "[data-model=qwen-plus] [data-field=contextWindow]", "256")
    d.s("POST", f"/element/{el}/value", {"text": "\ue007"})
    wait_for("the context window is stored", lambda: (model_record(d, "qwen", "qwen-plus") or {}).get("context_window") == 256000)
    check("the edited context window is stored in tokens", True)
    wait_for("the card shows it", lambda: d.text("[data-model=qwen-plus] [data-testid=context-window]") == "256K")
    click(d, "[data-model=qwen-plus] [data-testid=context-window]")
    el = retype(d, "[data-model=qwen-plus] [data-field=contextWindow]", "0.0004")
    d.s("POST", f"/element/{el}/value", {"text": "\ue007"})
    toast_says(d, "上下文窗口需在")
    check("a context window that rounds to no token is refused",
          (model_record(d, "qwen", "qwen-plus") or {}).get("context_window") == 256000)
    choose_option(d, "[data-model=qwen-plus] [data-field=transport]", "responses")
    wait_for("the protocol is stored", lambda: (model_record(d, "qwen", "qwen-plus") or {}).get("transport") == "responses")
    check("the chosen protocol is stored on the model", True)

    # A model that reads images, bound to image understanding and tested.
    click(d, "[data-model=qwen-vl-max] [data-chip=vision]")
    wait_for("the vision declaration", lambda: (model_record(d, "qwen", "qwen-vl-max") or {}).get("supports_vision") is True)
    check("the vision chip declares the model's vision", True)
    shot_both(d, "models-provider")


def capabilities(d, qwen):
    click(d, "[data-view=capabilities]")
    wait_for("the capabilities view", lambda: d.text("[data-testid=capabilities-view]"))
    choose_option(d, "[data-field=bind-vision]", "qwen\u0000qwen-vl-max")
    wait_for("the vision binding", lambda: (d.invoke("get_capabilities") or {}).get("vision") == "qwen-vl-max")
    caps = d.invoke("get_capabilities")
    check("binding image understanding stores the model and its provider", caps.get("vision_provider") == "qwen", caps)
    line = wait_for("the explicit binding line", lambda: (lambda t: t if t and "已显式指定" in t else None)(d.text("[data-testid=vision-line]")))
    check("the page explains the explicit binding", "qwen-vl-max" in line, line)
    before = len(requests_to(qwen, "POST", "/chat/completions"))
    click(d, "[data-testid=vision-test]")
    result = wait_for("the vision test's result", lambda: d.text("[data-testid=vision-test-result]"), bound=60)
    check("the vision test succeeds against the bound model", result.startswith("✓ 测试成功"), result)
    sent = requests_to(qwen, "POST", "/chat/completions")[before:]
    check("the test picture went to the bound model", sent and sent[-1]["body"].get("model") == "qwen-vl-max",
          [s["body"].get("model") for s in sent])
    # Speech input on this machine: the page names each part the native status lacks, in the window's language,
    # and offers the model download only when the models are all that is missing.
    stt = d.invoke("stt_status")
    parts = {"microphone": "麦克风（连接后即可使用）", "library": "离线语音库 libsherpa-onnx-c-api.so（放在程序旁或语音模型目录中）",
             "models": "语音模型"}
    said = wait_for("the speech line", lambda: d.script(
        "var e=document.querySelector('[data-testid=stt-missing]');return e?e.textContent:(arguments[0]?'':null);",
        stt.get("available")))
    wanted = "" if stt.get("available") else "语音输入暂不可用，缺少：" + "、".join(parts[p] for p in stt.get("missing", []))
    check("the speech section names what voice input lacks here", bool(stt.get("missing")) != bool(stt.get("available")) and
          said == wanted, (stt, said))
    offered = d.script("return !!document.querySelector('[data-testid=stt-download]');")
    check("the model download is offered only when the models are all that is lacking",
          offered == (stt.get("missing") == ["models"]), (stt, offered))
    box = d.script("var e=document.querySelector('[data-testid=stt-status]'),v=document.querySelector('[data-testid=capabilities-view]');"
                   "if(!e)return null;var r=e.getBoundingClientRect(),p=v.getBoundingClientRect();"
                   "return {left:r.left>=p.left-1,right:r.right<=p.right+1,overflow:e.scrollWidth<=e.clientWidth+1};")
    check("the speech notice fits inside the page", box == {"left": True, "right": True, "overflow": True}, box)
    shot_both(d, "models-capabilities")
    for view in ("agents", "search"):
        click(d, f"[data-view={view}]")
        wait_for(f"the {view} view", lambda: d.text(f"[data-testid={view}-view]"))
        shot_both(d, f"models-{view}")


def start_oidc(procs):
    port = dt.free_port()
    proc = subprocess.Popen(["node", "provider.mjs", str(port)], cwd=os.path.join(SOURCE, "tests", "npm", "oidc-peer"),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True, text=True)
    procs.append(proc)
    line = proc.stdout.readline()
    if not line.startswith("listening"):
        raise RuntimeError("oidc-provider did not start (npm packages of tests/npm/oidc-peer missing?)")
    return f"http://127.0.0.1:{port}"


def browser_leg(url, profile):
    """What the system browser does with the authorize address: follows it to the loopback callback."""
    subprocess.run(["timeout", "90", CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    f"--user-data-dir={profile}", "--dump-dom", url], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True, timeout=120)


def custom_provider(d, relay, site, issuer, home):
    click(d, "[data-testid=custom-create]")
    wait_for("the creation form", lambda: d.text("[data-testid=custom-form]"))
    click(d, "[data-testid=custom-save]")
    check("the form asks for the name first", d.text("[data-testid=custom-error]") == "请填写自定义名称",
          d.text("[data-testid=custom-error]"))
    fill(d, "[data-testid=custom-form] [data-field=displayName]", "Relay Two")
    fill(d, "[data-testid=custom-form] [data-field=baseUrl]", f"http://127.0.0.1:{relay.port}/v1")
    fill(d, "[data-testid=custom-form] [data-field=apiKey]", "sk-relay-1234")
    fill(d, "[data-testid=custom-form] [data-field=header-name-0]", "X-Relay-Team")
    fill(d, "[data-testid=custom-form] [data-field=header-value-0]", "blue")
    d.script("document.querySelector('.oauth-section').open=true;return true;")
    fill(d, "[data-testid=custom-form] [data-field=authorizeUrl]", issuer + "/auth")
    click(d, "[data-testid=custom-save]")
    check("OAuth needs its three fields together", "三项必填" in (d.text("[data-testid=custom-error]") or ""),
          d.text("[data-testid=custom-error]"))
    fill(d, "[data-testid=custom-form] [data-field=tokenUrl]", issuer + "/token")
    fill(d, "[data-testid=custom-form] [data-field=clientId]", "velkor-desktop")
    fill(d, "[data-testid=custom-form] [data-field=redirectPort]", "70000")
    click(d, "[data-testid=custom-save]")
    check("a redirect port out of range is refused", d.text("[data-testid=custom-error]") == "回调端口需为 1-65535 的整数",
          d.text("[data-testid=custom-error]"))
    shot_both(d, "models-custom-form")
    # Created first without the sign-in: the key and the header go with its requests.
    for field in ("authorizeUrl", "tokenUrl", "clientId", "redirectPort"):
        retype(d, f"[data-testid=custom-form] [data-field={field}]", "")
    click(d, "[data-testid=custom-save]")
    wait_for("the new instance's view",
             lambda: d.script("return document.querySelector('[data-testid=provider-view][data-provider=custom-relay-two]')!==null;"))
    providers = d.invoke("get_supported_providers")
    made = next((p for p in providers if p.get("id") == "custom-relay-two"), None)
    check("the instance id comes from the display name and keeps the header",
          made is not None and (made.get("extra_headers") or {}).get("X-Relay-Team") == "blue", made)
    wait_for("its models are fetched", lambda: requests_to(relay.handler, "GET", "/models"))
    got = requests_to(relay.handler, "GET", "/models")[-1]
    check("the custom provider's model list is asked with its key",
          got["headers"].get("authorization") == "Bearer sk-relay-1234", got["headers"])

    # Edited: another header value; the empty key field keeps the stored key.
    click(d, "[data-testid=custom-edit]")
    wait_for("the edit form", lambda: d.text("[data-testid=custom-form]"))
    key = d.script("return document.querySelector('[data-testid=custom-form] [data-field=apiKey]').value;")
    check("editing shows no stored key", key == "", key)
    fill(d, "[data-testid=custom-form] [data-field=header-value-0]", "green")
    click(d, "[data-testid=custom-save]")
    wait_for("back on the instance", lambda: d.script("return document.querySelector('[data-testid=provider-view][data-provider=custom-relay-two]')!==null;"))
    before = len(requests_to(relay.handler, "GET", "/models"))
    click(d, "[data-testid=connect]")
    wait_for("the list asked again", lambda: len(requests_to(relay.handler, "GET", "/models")) > before)
    got = requests_to(relay.handler, "GET", "/models")[-1]
    check("after the edit the stored key is kept", got["headers"].get("authorization") == "Bearer sk-relay-1234",
          got["headers"])
    edited = next((p for p in d.invoke("get_supported_providers") if p.get("id") == "custom-relay-two"), {})
    check("the edited header is stored", (edited.get("extra_headers") or {}).get("X-Relay-Team") == "green", edited)

    # A model the relay has offered since the instance was made: 连接 with the stored key shows its card, and a
    # click on it makes it the model in use.
    relay.handler.models.append("relay-c")
    click(d, "[data-testid=connect]")
    wait_for("the new model's card", lambda: d.script(
        "return document.querySelector('[data-testid=provider-view] [data-model=relay-c]')!==null;"))
    click(d, "[data-testid=provider-view] [data-model=relay-c] .model-id")
    toast_says(d, "已切换到 relay-c")
    current = d.invoke("get_current_config")
    check("a model 连接 listed is put in use from its card",
          (current.get("provider"), current.get("model")) == ("custom-relay-two", "relay-c"), current)
    wait_for("the composer's model chip", lambda: d.text("[data-testid=model-chip]"))
    try:
        wait_for("the chip names the model", lambda: "relay-c" in d.text("[data-testid=model-chip]"), bound=15)
    except TimeoutError:
        pass
    chip = d.text("[data-testid=model-chip]")
    check("the composer's model chip follows a switch on the models page", "relay-c" in chip, chip)

    # The stored key never goes to another address: connecting there asks for it again.
    base = f"http://127.0.0.1:{relay.port}/v1"
    wait_for("the stored address", lambda: d.script(
        "return document.querySelector('[data-testid=provider-view] [data-field=baseUrl]').value===arguments[0];", base))
    fill(d, "[data-testid=provider-view] [data-field=baseUrl]", "http://127.0.0.1:9/v1")
    wait_for("the stale-address warning", lambda: d.text("[data-testid=stale-address]"))
    asked = len(requests_to(relay.handler, "GET", "/models"))
    click(d, "[data-testid=connect]")
    toast_says(d, "请重新输入 API 密钥")
    check("another address with no key typed asks for the key again and sends nothing",
          len(requests_to(relay.handler, "GET", "/models")) == asked)

    # An address whose model list is a web page (a site answering every path with one): the notice says what
    # is wrong there, not how the answer failed to parse.
    fill(d, "[data-testid=provider-view] [data-field=baseUrl]", f"http://127.0.0.1:{site.server_address[1]}/v1")
    fill(d, "[data-testid=provider-view] [data-field=apiKey]", "sk-relay-1234")
    click(d, "[data-testid=connect]")
    toast_says(d, "该地址返回的不是模型列表：请确认它提供 OpenAI 兼容的 /v1/models 接口")
    # And an address where nothing listens.
    fill(d, "[data-testid=provider-view] [data-field=baseUrl]", f"http://127.0.0.1:{dt.free_port()}/v1")
    click(d, "[data-testid=connect]")
    toast_says(d, "无法连接该接口地址：请检查地址填写是否正确、网络是否可达")
    dt.clear_field(d, "[data-testid=provider-view] [data-field=apiKey]")
    wait_for("the typed key is gone", lambda: d.script(
        "return document.querySelector('[data-testid=provider-view] [data-field=apiKey]').value==='';"))
    fill(d, "[data-testid=provider-view] [data-field=baseUrl]", base)

    # The sign-in added by editing: the state before, the browser leg, the state after.
    click(d, "[data-testid=custom-edit]")
    wait_for("the edit form", lambda: d.text("[data-testid=custom-form]"))
    d.script("document.querySelector('.oauth-section').open=true;return true;")
    fill(d, "[data-testid=custom-form] [data-field=authorizeUrl]", issuer + "/auth")
    fill(d, "[data-testid=custom-form] [data-field=tokenUrl]", issuer + "/token")
    fill(d, "[data-testid=custom-form] [data-field=clientId]", "velkor-desktop")
    fill(d, "[data-testid=custom-form] [data-field=scopes]", "openid email offline_access")
    click(d, "[data-testid=custom-save]")
    state = wait_for("the sign-in state", lambda: d.text("[data-testid=oauth-state]"))
    check("an instance with OAuth shows it is not signed in", state == "已配置 · 未登录", state)
    notices_from_here(d)
    click(d, "[data-testid=oauth-sign-in]")
    # The page hands the authorize address to the system browser (the xdg-open of the PATH), which follows it.
    opened = os.path.join(home, "opened.txt")
    url = wait_for("the system browser is handed the authorize address", lambda: (lambda lines: next(
        (u for u in lines if u.startswith(issuer + "/auth")), None))(
        open(opened).read().split() if os.path.exists(opened) else []))
    check("the sign-in hands the system browser an authorize address at the provider", url.startswith(issuer + "/auth"), url)
    browser_leg(url, os.path.join(home, "chromium-profile"))
    notice_came(d, "授权成功", bound=60)
    wait_for("signed in", lambda: d.text("[data-testid=oauth-state]") == "已登录")
    check("after the browser leg the instance is signed in", True)
    before = len(requests_to(relay.handler, "GET", "/models"))
    click(d, "[data-testid=connect]")
    wait_for("the list asked with the token", lambda: len(requests_to(relay.handler, "GET", "/models")) > before)
    got = requests_to(relay.handler, "GET", "/models")[-1]
    auth = got["headers"].get("authorization", "")
    check("signed in, the requests carry the provider's token instead of the key",
          auth.startswith("Bearer ") and auth != "Bearer sk-relay-1234", got["headers"])
    shot_both(d, "models-custom")


def decision_services(d):
    click(d, "[data-view=decision]")
    wait_for("the decision view", lambda: d.text("[data-testid=decision-view]"))
    wait_for("the dravik form", lambda: d.script("return document.querySelector('[data-service=dravik]')!==null;"))
    fill(d, "[data-service=dravik] [data-field=baseUrl]", "http://127.0.0.1:9/dravik")
    fill(d, "[data-service=dravik] [data-field=apiKey]", "dk-test-5555")
    fill(d, "[data-service=dravik] [data-field=timeoutMs]", "5000")
    click(d, "[data-testid=decision-save]")
    toast_says(d, "已保存")
    dravik = d.invoke("get_dravik_config")
    check("the dravik settings are saved, the key only as present",
          dravik.get("base_url") == "http://127.0.0.1:9/dravik" and dravik.get("timeout_ms") == 5000 and
          dravik.get("has_key") is True and "dk-test-5555" not in json.dumps(dravik), dravik)
    shot_both(d, "models-dravik")
    # The window's own notices (the sign-in's browser hand-over is not in this build) stand over the tabs.
    dt.gone(d, "[data-testid=toast]")
    click(d, "[data-tab=sovel]")
    wait_for("the sovel form", lambda: d.script("return document.querySelector('[data-service=sovel]')!==null;"))
    fill(d, "[data-service=sovel] [data-field=maxRetries]", "4")
    click(d, "[data-testid=sovel-enabled]")
    click(d, "[data-testid=decision-save]")
    wait_for("sovel saved", lambda: (d.invoke("get_sovel_config") or {}).get("max_retries") == 4)
    sovel = d.invoke("get_sovel_config")
    check("the sovel settings are saved with its switch", sovel.get("enabled") is True and sovel.get("max_retries") == 4, sovel)
    shot_both(d, "models-sovel")
    # A service that answers but cannot choose: the test tells why, not only that it failed.
    dt.gone(d, "[data-testid=toast]")
    server, seen = model_server([], DecisionServer)
    try:
        fill(d, "[data-service=sovel] [data-field=baseUrl]", f"http://127.0.0.1:{server.server_address[1]}")
        click(d, "[data-testid=decision-test]")
        toast_says(d, "invalid protocol response: invalid Sovel response: Choice probabilities must sum to 1")
        asked = requests_to(seen, "POST", "/v1/tarnpath")
        check("the sovel test asked the saved address once", len(asked) == 1, asked)
    finally:
        server.shutdown()


def centre_pages(d, home):
    click(d, "[data-testid=open-settings]")
    wait_for("the settings centre", lambda: d.text("[data-testid=settings-center]"))
    check("the centre opens on the identity page", d.script(
        "return document.querySelector('.settings-pane').getAttribute('data-pane');") == "soul")
    # The memories page is a module of its own: the centre shows the loading text until it has come, and on a
    # start that fetched it ahead, the page at once.
    for entry, ready in (("soul", "[data-testid=soul-page]"), ("session-groups", "[data-testid=sessions-page]"),
                         ("schedules", "[data-testid=schedules-page]"), ("security", "[data-testid=security-page]"),
                         ("data-dirs", "[data-testid=data-dirs-page]"), ("language", "[data-testid=language-page]"),
                         ("mcp", "[data-page=mcp]"),
                         ("memories", "[data-testid=overlay-loading],.settings-pane [data-page=memories]")):
        click(d, f"[data-entry={entry}]")
        wait_for(f"the {entry} page", lambda: d.script(
            "return document.querySelector(arguments[0])!==null;", ".settings-pane " + ready))
        if entry == "mcp":
            runtime = os.path.join(home, ".local", "share", "velkor", "runtime")
            local = wait_for("the MCP files named in full", lambda: (lambda t: t if t and t.startswith("/") else None)(
                d.text(".settings-pane [data-file=local]")))
            check("the MCP page names the machine's own server list in full, where the program reads it",
                  local == os.path.join(runtime, "mcp", "servers.local.yaml"), local)
        if entry == "schedules":
            empty = wait_for("the scheduled runs' empty state", lambda: d.text(".settings-pane [data-testid=schedule-empty]"))
            check("with no scheduled runs the page says so instead of showing a bare table header",
                  "暂无定时运行记录" in empty and
                  d.script("return document.querySelector('.settings-pane .schedule-table')===null;"), empty)
        if entry == "data-dirs":
            wait_for("the directories are listed", lambda: d.script("return document.querySelectorAll('.data-dir').length>0;"))
            shown = d.script("var o={};document.querySelectorAll('.data-dir').forEach(function(r){"
                             "o[r.getAttribute('data-key')]=r.querySelector('code').textContent;});return o;")
            data = os.path.join(home, ".local", "share", "velkor")
            check("the main data row names the folder the running program keeps its database in",
                  shown.get("data") == data and os.path.isfile(os.path.join(shown.get("data", ""), "velkor.db")), shown)
            check("generated files are named inside the main data folder",
                  shown.get("generated") == os.path.join(data, "generated"), shown)
            # Every folder a new user's data goes to is named in full inside the one data folder.
            check("the runtime data, models and dictionaries are named in full inside the main data folder",
                  shown.get("runtime") == os.path.join(data, "runtime")
                  # the models row names the folder really read: the one the harness's VELKOR_MODELS_DIR gives
                  and shown.get("models") in (os.path.join(data, "models", "vision"), os.path.join(home, "vision-models"))
                  and shown.get("dicts") == os.path.join(data, "dicts") and "generated_old" not in shown, shown)
        shot_both(d, f"centre-{entry}")
    check("the security page shows no platform permission section on Linux",
          d.invoke("get_macos_permission_status") == {"platformSupported": False, "permissions": []})


def toasts(d):
    return d.script("return Array.prototype.map.call(document.querySelectorAll('[data-testid=toast]'),"
                    "function(e){return e.textContent;});") or []


def phone_without_relay(d, home, env):
    """A new user switches the phone server on: no relay is configured, so none is switched on and nothing
    fails; then an own relay node that nobody answers: the strip keeps the local route and names the part."""
    # A plugin page opened before has the server host it on loopback, as the plugin host asks: phone
    # access is still off, and one press of the switch turns it on.
    hosting = d.invoke("mobile_server_ensure")
    check("the server hosts plugin pages on loopback only",
          isinstance(hosting, dict) and hosting.get("running") is True and hosting.get("listen_all") is False, hosting)
    dt.open_palette(d, env)
    click(d, "[data-palette=mobile]")
    wait_for("the phone page", lambda: d.text("[data-testid=mobile-listen]") == "仅监听本机回环地址（插件伺服）")
    check("while it hosts plugin pages only, the page says phones cannot connect",
          d.text("[data-testid=mobile-hint]") == "未开启 · 手机无法连接", d.text("[data-testid=mobile-hint]"))
    check("and its switch is off", d.script("return document.querySelector('[data-testid=mobile-switch]').checked;") is False)
    phone_mark = lambda: d.script("var t=document.querySelector('[data-testid=mobile-route] svg title');return t&&t.textContent;")
    check("and the phone is not marked ready", phone_mark() == "未开启", phone_mark())
    check("a new user has no relay configured", d.invoke("relay_client_status").get("configured") is False)
    click(d, "[data-testid=mobile-switch]")
    wait_for("the server is on", lambda: d.text("[data-testid=mobile-hint]") == "已开启 · 手机随时可连接")
    check("one press opened it to the network", (d.invoke("mobile_server_status") or {}).get("listen_all") is True,
          d.invoke("mobile_server_status"))
    check("the phone is marked ready once it can connect", wait_for("the phone mark", lambda: (
        lambda m: m if m == "已就绪" else None)(phone_mark())) == "已就绪")
    lan = (d.invoke("mobile_server_status") or {}).get("lan_url")
    check("the server has a local-network address here", lan and lan.startswith("http://10.9.0.2:"), lan)
    box = wait_for("the password field", lambda: d.find("[data-testid=mobile-password]"))
    d.s("POST", f"/element/{box}/value", {"text": "pair1234"})
    click(d, "[data-testid=mobile-password-save]")
    wait_for("the password is set", lambda: d.text("[data-testid=password-state]") == "已设置；修改后已配对手机需重新输入密码")
    route = wait_for("the route strip", lambda: d.text("[data-testid=mobile-route] .route"))
    check("switching on without a relay shows the local route", route == "直连", route)
    check("and no notice that the relay configuration is incomplete",
          not any("中继配置不完整" in t for t in toasts(d)), toasts(d))
    click(d, "[data-section=qr] .mobile-section-head")
    check("the scan section says there is no relay node and the local network works",
          (d.text("[data-testid=qr-no-relay]") or "").startswith("尚未配置中继节点"), d.text("[data-section=qr]"))
    shot_both(d, "phone-no-relay")
    # An own node on a loopback port nobody listens on.
    d.invoke("relay_client_update_node", {"url": f"ws://127.0.0.1:{dt.free_port()}", "token": "node-key", "publicUrl": ""})
    d.invoke("relay_client_set_enabled", {"enabled": True})
    named = wait_for("the failing part is named", lambda: d.text("[data-testid=mobile-route-fault]"), bound=60)
    check("the failing relay is named by its part", named.startswith("中继通道"), named)
    route = d.text("[data-testid=mobile-route] .route")
    check("the strip keeps the local route while the relay fails", route == "直连", route)
    shot_both(d, "phone-relay-unreachable")
    d.invoke("relay_client_set_enabled", {"enabled": False})
    # The page hears of it at its next reading (its poll of the channels): the failing part and the scan
    # code go, the dialog grows shorter and its head, with the switch, moves down. A press aimed before
    # that landed beside the switch once and was lost.
    wait_for("the page shows the relay off", lambda: d.script(
        "return document.querySelector('[data-testid=mobile-route-fault]')===null&&"
        "document.querySelector('[data-testid=mobile-qr]')===null;"))
    click(d, "[data-testid=mobile-switch]")
    wait_for("the server is off", lambda: d.text("[data-testid=mobile-hint]") == "未开启 · 手机无法连接")
    click(d, "[data-overlay=mobile] .modal-close")
    dt.gone(d, "[data-overlay=mobile]")


def security_switches(d):
    click(d, "[data-entry=security]")
    wait_for("the security page", lambda: d.text(".settings-pane [data-testid=security-page]"))
    check("no platform permission section", d.script("return document.querySelector('[data-testid=macos-permissions]')===null;"))
    # The switches take clicks once the stored flags are read (the defaults they show before look the same).
    wait_for("the stored flags", lambda: d.script(
        "return document.querySelector('[data-testid=tool-permissions][data-state=ready]')!==null&&"
        "document.querySelector('[data-testid=perm-system_automation]').getAttribute('aria-checked')==='false';"))
    click(d, "[data-testid=perm-system_automation]")
    click(d, "[data-testid=perm-web_search]")
    wait_for("the flags are stored", lambda: json.loads(d.invoke("get_tool_permissions") or "{}").get("web_search") is False)
    flags = json.loads(d.invoke("get_tool_permissions"))
    check("the switches store all three flags", flags.get("system_automation") is True and flags.get("file_access") is True, flags)


def after_restart(env, procs, d):
    # Closing hides the main window instead, which the driver answers with "no such window"; the main
    # road ends its session the same way. The next start reads the flags from the files alone.
    dt.end_session(d)
    d = dt.open_session(env, procs, "settings-velkor-restart.log")
    wait_for("ready again", lambda: d.script("return document.querySelector('[data-app-state=ready]')!==null;"))
    click(d, "[data-testid=open-settings]")
    click(d, "[data-entry=security]")
    wait_for("the stored flags shown", lambda: d.script(
        "var s=document.querySelector('[data-testid=perm-system_automation]');return s&&s.getAttribute('aria-checked')==='true';"))
    states = d.script("return ['file_access','web_search','system_automation'].map(function(k){"
                      "return document.querySelector('[data-testid=perm-'+k+']').getAttribute('aria-checked');});")
    check("after a restart the switches show what was set", states == ["true", "false", "true"], states)
    # Escape closes the centre and the composer has the focus back where it was.
    d.s("POST", f"/element/{d.find('[data-testid=settings-center]')}/value", {"text": "\ue00c"})
    dt.gone(d, "[data-testid=settings-center]")
    check("Escape closes the centre", True)
    return d


# What the window shows of its own texts in one language: the composer's hint, the centre's entries and
# the title bar, with whether any Chinese character is among them.
SHOWN_TEXTS = ("var c=document.querySelector('[data-testid=composer] textarea');"
               "var parts=[c?c.getAttribute('placeholder'):''];"
               "document.querySelectorAll('.titlebar,.settings-nav').forEach(function(e){parts.push(e.innerText);});"
               "var all=parts.join('\\n');return {hint:parts[0],all:all,cjk:/[\\u3400-\\u9fff]/.test(all),"
               "language:((document.querySelector('.settings-nav [data-entry=language]')||{}).innerText||'').trim()||null};")


# The empty input box's hints, which take turns every 30 s, in each language.
HINTS = {
    "en": ("Enter sends, Ctrl+Enter adds a line", "Type / for commands; sending while a task runs appends",
           "Switch modes on the left: leader, workflow, your agent", "I can take screenshots, click and type on the desktop"),
    "zh": ("Enter 发送，Ctrl+Enter 换行", "输入 / 调出指令，执行中发送即追加", "左侧切换模式：主控、工作流、专属 Agent",
           "我能截图、点击、输入来操作桌面"),
}


def language_switch(env, procs, d):
    """English from the language page at once, every text of the window in it, kept over a restart whose
    first screen is English already; and back."""
    click(d, "[data-testid=open-settings]")
    click(d, "[data-entry=language]")
    wait_for("the language page", lambda: d.script("return document.querySelector('.settings-pane [data-testid=language-page]')!==null;"))
    click(d, ".settings-pane [data-lang=en]")
    wait_for("the window in English", lambda: (d.script(SHOWN_TEXTS) or {}).get("language") == "Language")
    shown = d.script(SHOWN_TEXTS)
    check("after the switch every text shown is English, none a key or Chinese",
          not shown["cjk"] and shown["hint"] in HINTS["en"]
          and "settings.entry" not in shown["all"], shown)
    shot_both(d, "language-en")
    dt.end_session(d)
    d = dt.open_session(env, procs, "settings-velkor-english.log")
    wait_for("ready in English", lambda: d.script("return document.querySelector('[data-app-state=ready]')!==null;"))
    shown = d.script(SHOWN_TEXTS)
    check("a start in English shows English on its first screen", not shown["cjk"] and shown["hint"] in HINTS["en"], shown)
    click(d, "[data-testid=open-settings]")
    click(d, "[data-entry=language]")
    wait_for("the language page", lambda: d.script("return document.querySelector('.settings-pane [data-testid=language-page]')!==null;"))
    click(d, ".settings-pane [data-lang=zh]")
    wait_for("the window in Chinese again", lambda: (d.script(SHOWN_TEXTS) or {}).get("language") == "\u8bed\u8a00")
    check("back in Chinese, the composer's hint too", d.script(SHOWN_TEXTS)["hint"] in HINTS["zh"])
    shot_both(d, "language-zh")
    return d


class Relay:
    def __init__(self, server, handler):
        self.server, self.handler, self.port = server, handler, server.server_address[1]


def main():
    if not shutil.which("Xvfb") or not shutil.which("WebKitWebDriver"):
        print("desktop tests need Xvfb and WebKitWebDriver (scripts/install-deps.sh installs them)")
        return 1
    os.makedirs(dt.OUT, exist_ok=True)
    home = tempfile.mkdtemp(prefix="velkor-settings-")
    procs = []
    servers = []
    d = None
    try:
        display = dt.start_display(procs)
        env = dt.program_env(home, display)
        hub, _ = model_server([])
        qwen, qwen_seen = model_server(["qwen-max", "qwen-plus", "qwen-vl-max"])
        xai, _ = model_server(["grok-4"])
        relay_server, relay_seen = model_server(["relay-a", "relay-b"])
        site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), dt.ForeignPage)
        threading.Thread(target=site.serve_forever, daemon=True).start()
        servers += [hub, qwen, xai, relay_server, site]
        configure(home, env, hub.server_address[1], qwen.server_address[1], xai.server_address[1])
        issuer = start_oidc(procs)
        # The system browser: an xdg-open on the program's PATH that writes down each address it is handed.
        stub = os.path.join(home, "bin")
        os.makedirs(stub, exist_ok=True)
        with open(os.path.join(stub, "xdg-open"), "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{home}/opened.txt"\n')
        os.chmod(os.path.join(stub, "xdg-open"), 0o755)
        env["PATH"] = stub + os.pathsep + env.get("PATH", "")
        # The phone server on a port of this test's own; the relay client as a new user finds it (none written).
        with open(os.path.join(home, ".config", "velkor", "mobile_server.json"), "w") as f:
            json.dump({"enabled": False, "port": dt.free_port(), "token": "", "password_hash": ""}, f)
        d = dt.open_session(env, procs, "settings-velkor.log")
        wait_for("ready", lambda: d.script("return document.querySelector('[data-app-state=ready]')!==null;"))
        composer_words(d)
        phone_without_relay(d, home, env)
        centre_pages(d, home)
        security_switches(d)
        click(d, "[data-entry=models]")
        wait_for("the models page over the centre", lambda: d.text("[data-testid=models-page]"))
        built_in_provider(d, qwen_seen)
        capabilities(d, qwen_seen)
        custom_provider(d, Relay(relay_server, relay_seen), site, issuer, home)
        decision_services(d)
        click(d, "[data-testid=models-close]")
        wait_for("back in the centre", lambda: d.script(
            "return document.querySelector('[data-testid=models-page]')===null&&document.querySelector('[data-testid=settings-center]')!==null;"))
        check("leaving the models page returns to the settings centre", True)
        d = after_restart(env, procs, d)
        d = language_switch(env, procs, d)
    finally:
        dt.end_session(d)
        for s in servers:
            s.shutdown()
        dt.stop_processes(procs)
        shutil.rmtree(home, ignore_errors=True)

    return dt.summary()


if __name__ == "__main__":
    sys.exit(main())
