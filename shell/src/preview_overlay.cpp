#include "src/preview_overlay.hpp"

namespace velkor::shell::preview {

namespace {

constexpr std::string_view kScript = R"JS(<script>
(function () {
  "use strict";
  var TAG = "[velkor-annotator]";
  function log(text, err) {
    try {
      console.warn(TAG + " " + text, err === undefined ? "" : err);
    } catch (e) {
      /* no console */
    }
  }
  function begin() {
    if (window.__velkorAnnotatorLoaded) return;
    window.__velkorAnnotatorLoaded = true;
    var topLevel = window.parent === window;
    var on = false;
    var markers = [];
    var startPt = null;
    var swallowClick = false;
    var flashTimer = null;
    var flashed = null;
    var IDENT = /^[A-Za-z_][A-Za-z0-9_-]*$/;
    var THEME = {
      accent: "--pv-annot-accent",
      onAccent: "--pv-annot-on-accent",
      warning: "--pv-annot-region",
      shadow: "--pv-annot-shadow",
      scrollThumb: "--pv-scroll-thumb",
      scrollThumbHover: "--pv-scroll-thumb-hover"
    };

    function fileName() {
      try {
        var path = location.pathname || "";
        var name = decodeURIComponent(path.substring(path.lastIndexOf("/") + 1));
        if (name) return name;
      } catch (e) {
        log("解析文件名失败", e);
      }
      return document.title || "unknown";
    }
    var FILE = fileName();

    function send(type, extra) {
      var msg = { type: type, file: FILE };
      for (var k in extra) msg[k] = extra[k];
      if (topLevel) {
        try {
          if (type === "velkor:annotator-ready") {
            window.__VELKOR_ANNOTATIONS__ = { type: type, ready: true, file: FILE, at: Date.now() };
          } else {
            window.__VELKOR_ANNOTATIONS__ = {
              type: type, file: FILE, url: location.href, at: Date.now(), annotations: msg.annotations
            };
          }
        } catch (e) {
          log("CDP 上行失败", e);
        }
        return;
      }
      try {
        window.parent.postMessage(msg, "*");
      } catch (e) {
        log(type === "velkor:annotator-ready" ? "握手失败" : "上行失败", e);
      }
    }

    // ---- selectors -------------------------------------------------------------------------------------
    function position(node) {
      var k = 1;
      for (var s = node.previousElementSibling; s; s = s.previousElementSibling) k++;
      return k;
    }
    function fallbackSelector(el) {
      var nodes = [];
      for (var n = el; n && n.nodeType === 1 && nodes.length < 32; n = n.parentElement) nodes.push(n);
      var parts = [];
      for (var i = 0; i < nodes.length; i++) {
        var tag = nodes[i].tagName.toLowerCase();
        var top = i === nodes.length - 1;
        parts.unshift(top ? tag : tag + ":nth-child(" + position(nodes[i]) + ")");
      }
      return parts.join(" > ");
    }
    function selectorOf(el) {
      var parts = [];
      var node = el;
      for (var depth = 0; node && node.nodeType === 1 && depth < 16; depth++) {
        var tag = node.tagName.toLowerCase();
        if (node.id && IDENT.test(node.id)) {
          parts.unshift(tag + "#" + node.id);
          break;
        }
        var part = tag;
        var classes = node.classList || [];
        for (var i = 0, used = 0; i < classes.length && used < 2; i++) {
          if (IDENT.test(classes[i])) {
            part += "." + classes[i];
            used++;
          }
        }
        var parent = node.parentElement;
        if (!parent) {
          parts.unshift(part);
          break;
        }
        if (parent.children.length > 1) part += ":nth-child(" + position(node) + ")";
        parts.unshift(part);
        node = parent;
      }
      var selector = parts.join(" > ");
      try {
        if (document.querySelector(selector) === el) return selector;
      } catch (e) {
        log("选择器校验失败，回退索引路径", e);
      }
      return fallbackSelector(el);
    }

    // ---- records ---------------------------------------------------------------------------------------
    function snippet(el) {
      var html = "";
      try {
        html = el.outerHTML || "";
      } catch (e) {
        log("outerHTML 读取失败", e);
      }
      return html.length > 300 ? html.substring(0, 297) + "..." : html;
    }
    function record(m) {
      var r = m.el.getBoundingClientRect();
      var out = {
        css_selector: selectorOf(m.el),
        outer_html_snippet: snippet(m.el),
        rect: { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) },
        dpr: window.devicePixelRatio || 1,
        comment: m.comment || ""
      };
      if (m.region) out.region = { x: m.region.x, y: m.region.y, w: m.region.w, h: m.region.h };
      return out;
    }

    // ---- visuals ---------------------------------------------------------------------------------------
    var host = document.createElement("velkor-annotator");
    host.setAttribute(
      "style",
      "position:fixed!important;left:0!important;top:0!important;width:0!important;height:0!important;" +
        "z-index:2147483647!important;pointer-events:none!important;display:block!important"
    );
    var root = host.attachShadow({ mode: "open" });
    var style = document.createElement("style");
    style.textContent =
      ":host{--pv-annot-accent:#3b82f6;--pv-annot-on-accent:#ffffff;--pv-annot-region:#f59e0b;" +
      "--pv-annot-shadow:rgba(0, 0, 0, 0.45)}" +
      "*{pointer-events:none;box-sizing:border-box}" +
      ".badge{position:fixed;width:20px;height:20px;border-radius:50%;background:var(--pv-annot-accent);" +
      "color:var(--pv-annot-on-accent);font:bold 11px/20px sans-serif;text-align:center;" +
      "box-shadow:0 1px 5px var(--pv-annot-shadow)}" +
      ".region{position:fixed;border:2px dashed var(--pv-annot-region)}" +
      ".region::before,.band::before,.hover::before{content:'';position:absolute;inset:0;opacity:.08;" +
      "background:var(--pv-annot-region)}" +
      ".region .badge{position:absolute;left:-10px;top:-10px;background:var(--pv-annot-region)}" +
      ".hover{position:fixed;border:2px solid var(--pv-annot-accent);border-radius:2px;display:none}" +
      ".hover::before{opacity:.12;background:var(--pv-annot-accent)}" +
      ".band{position:fixed;border:1px dashed var(--pv-annot-region);display:none}" +
      ".band::before{opacity:.12}" +
      "@keyframes pvflash{0%,49.9%{opacity:1}50%,100%{opacity:.2}}" +
      ".flash{animation:pvflash .18s step-end 6}";
    var layerMarks = document.createElement("div");
    var band = document.createElement("div");
    band.className = "band";
    var hover = document.createElement("div");
    hover.className = "hover";
    root.appendChild(style);
    root.appendChild(layerMarks);
    root.appendChild(band);
    root.appendChild(hover);

    function place(box, left, top) {
      box.style.left = Math.max(0, left) + "px";
      box.style.top = Math.max(0, top) + "px";
    }
    function layout(m) {
      if (!m.vis) return;
      var r = m.el.getBoundingClientRect();
      if (m.region) place(m.vis, r.left + m.region.dx, r.top + m.region.dy);
      else place(m.vis, r.left, r.top);
    }
    function draw(m, number) {
      if (m.vis) m.vis.remove();
      var vis = document.createElement("div");
      if (m.region) {
        vis.className = "region";
        vis.style.width = m.region.w + "px";
        vis.style.height = m.region.h + "px";
        var num = document.createElement("div");
        num.className = "badge";
        num.textContent = String(number);
        vis.appendChild(num);
      } else {
        vis.className = "badge";
        vis.textContent = String(number);
      }
      m.vis = vis;
      layerMarks.appendChild(vis);
      layout(m);
    }
    function renumber() {
      for (var i = 0; i < markers.length; i++) {
        var m = markers[i];
        if (!m.vis) continue;
        var target = m.region ? m.vis.firstChild : m.vis;
        if (target) target.textContent = String(i + 1);
      }
    }
    function redrawAll() {
      for (var i = 0; i < markers.length; i++) draw(markers[i], i + 1);
    }
    function undrawAll() {
      for (var i = 0; i < markers.length; i++) {
        if (markers[i].vis) markers[i].vis.remove();
        markers[i].vis = null;
      }
    }
    function repositionAll() {
      for (var i = 0; i < markers.length; i++) {
        if (markers[i].el.isConnected) layout(markers[i]);
      }
    }
    var hovered = null;
    function clearHover() {
      hovered = null;
      hover.style.display = "none";
    }
    function showHover(el) {
      if (!el || el === host) return clearHover();
      var r = el.getBoundingClientRect();
      if (r.width <= 0 && r.height <= 0) return clearHover();
      hovered = el;
      hover.style.display = "block";
      hover.style.left = r.left + "px";
      hover.style.top = r.top + "px";
      hover.style.width = r.width + "px";
      hover.style.height = r.height + "px";
    }
    function clearBand() {
      band.style.display = "none";
    }

    // ---- marks -----------------------------------------------------------------------------------------
    function changed() {
      renumber();
      var list = [];
      for (var i = 0; i < markers.length; i++) list.push(record(markers[i]));
      send("velkor:annotations", { annotations: list });
    }
    function addMark(el, region) {
      var m = { el: el, region: null, comment: "", vis: null };
      if (region) {
        var r = el.getBoundingClientRect();
        m.region = { x: region.x, y: region.y, w: region.w, h: region.h, dx: region.x - r.left, dy: region.y - r.top };
      }
      markers.push(m);
      draw(m, markers.length);
      changed();
    }
    function removeMark(index) {
      var m = markers[index];
      if (m.vis) m.vis.remove();
      if (hovered === m.el) clearHover();
      markers.splice(index, 1);
      changed();
    }
    function validIndex(i) {
      return typeof i === "number" && Math.floor(i) === i && i >= 0 && i < markers.length;
    }

    // ---- commands --------------------------------------------------------------------------------------
    function command(cmd) {
      if (!cmd || typeof cmd !== "object") return;
      switch (cmd.type) {
        case "velkor:annotate-mode":
          on = cmd.on === true;
          clearHover();
          startPt = null;
          clearBand();
          if (on) redrawAll();
          else undrawAll();
          break;
        case "velkor:annotate-focus":
          focusMark(cmd.selector);
          break;
        case "velkor:annotate-comment": {
          if (!validIndex(cmd.index)) return;
          var text = typeof cmd.comment === "string" ? cmd.comment : "";
          if (markers[cmd.index].comment === text) return;
          markers[cmd.index].comment = text;
          changed();
          break;
        }
        case "velkor:annotate-remove":
          if (validIndex(cmd.index)) removeMark(cmd.index);
          break;
        case "velkor:annotate-clear-all":
          undrawAll();
          clearHover();
          markers = [];
          changed();
          break;
        case "velkor:annotations-restore":
          restore(cmd.annotations);
          break;
        case "velkor:annotate-theme":
          theme(cmd.tokens);
          break;
        default:
          break;
      }
    }
    function focusMark(selector) {
      var found = null;
      try {
        for (var i = 0; i < markers.length && !found; i++) {
          if (selectorOf(markers[i].el) === selector) found = markers[i];
        }
      } catch (e) {
        log("定位标注失败", e);
        return;
      }
      if (!found) {
        log("定位标注未命中");
        return;
      }
      try {
        found.el.scrollIntoView({ block: "center", inline: "nearest" });
      } catch (e) {
        /* an element that cannot scroll stays where it is */
      }
      repositionAll();
      if (!found.vis) return;
      if (flashTimer) clearTimeout(flashTimer);
      if (flashed) flashed.classList.remove("flash");
      flashed = found.vis;
      void flashed.offsetWidth;
      flashed.classList.add("flash");
      flashTimer = setTimeout(function () {
        if (flashed) flashed.classList.remove("flash");
        flashed = null;
        flashTimer = null;
      }, 1100);
    }
    function restore(list) {
      if (!Array.isArray(list)) return;
      for (var i = 0; i < list.length; i++) {
        var rec = list[i];
        if (!rec || typeof rec.css_selector !== "string") continue;
        var el = null;
        try {
          el = document.querySelector(rec.css_selector);
        } catch (e) {
          log("恢复标注选择器无效", rec.css_selector);
          continue;
        }
        if (!el) {
          log("恢复标注未命中元素", rec.css_selector);
          continue;
        }
        var region = rec.region && typeof rec.region.x === "number" ? rec.region : null;
        addMark(el, region);
        markers[markers.length - 1].comment = typeof rec.comment === "string" ? rec.comment : "";
      }
      redrawAll();
      changed();
    }
    function theme(tokens) {
      if (!tokens || typeof tokens !== "object") return;
      for (var key in THEME) {
        var value = tokens[key];
        if (typeof value !== "string" || value === "") continue;
        host.style.setProperty(THEME[key], value);
        document.documentElement.style.setProperty(THEME[key], value);
      }
    }

    // ---- listeners -------------------------------------------------------------------------------------
    function inOverlay(e) {
      if (e.target === host) return true;
      var path = e.composedPath ? e.composedPath() : [];
      return path.indexOf(host) >= 0;
    }
    document.addEventListener(
      "mousedown",
      function (e) {
        if (!on || e.button !== 0 || inOverlay(e)) return;
        swallowClick = false;
        startPt = { x: e.clientX, y: e.clientY };
      },
      true
    );
    document.addEventListener(
      "mousemove",
      function (e) {
        if (!on) return;
        if (startPt) {
          var left = Math.min(startPt.x, e.clientX);
          var top = Math.min(startPt.y, e.clientY);
          band.style.display = "block";
          band.style.left = left + "px";
          band.style.top = top + "px";
          band.style.width = Math.abs(e.clientX - startPt.x) + "px";
          band.style.height = Math.abs(e.clientY - startPt.y) + "px";
          clearHover();
          return;
        }
        showHover(document.elementFromPoint(e.clientX, e.clientY));
      },
      true
    );
    document.addEventListener(
      "mouseup",
      function (e) {
        if (!startPt) return;
        var s = startPt;
        startPt = null;
        clearBand();
        if (!on || inOverlay(e)) return;
        var dx = Math.abs(e.clientX - s.x);
        var dy = Math.abs(e.clientY - s.y);
        if (dx < 5 && dy < 5) return;
        swallowClick = true;
        var region = {
          x: Math.round(Math.min(s.x, e.clientX)),
          y: Math.round(Math.min(s.y, e.clientY)),
          w: Math.round(dx),
          h: Math.round(dy)
        };
        var anchor = document.elementFromPoint(region.x + region.w / 2, region.y + region.h / 2);
        if (!anchor || anchor === document.body || anchor === document.documentElement) {
          log("区域中心点未命中有效元素");
          return;
        }
        addMark(anchor, region);
      },
      true
    );
    document.addEventListener(
      "click",
      function (e) {
        if (!on || inOverlay(e)) return;
        e.preventDefault();
        e.stopPropagation();
        e.stopImmediatePropagation();
        if (swallowClick) {
          swallowClick = false;
          return;
        }
        var el = e.target;
        if (!el || el.nodeType !== 1) return;
        for (var i = 0; i < markers.length; i++) {
          if (markers[i].el === el) {
            removeMark(i);
            return;
          }
        }
        addMark(el, null);
      },
      true
    );
    document.addEventListener(
      "keydown",
      function (e) {
        if (e.key !== "Escape") return;
        if (startPt) {
          startPt = null;
          clearBand();
          e.stopPropagation();
          return;
        }
        if (on) send("velkor:annotate-exit", { annotations: [] });
      },
      true
    );
    window.addEventListener("scroll", repositionAll, true);
    window.addEventListener("resize", repositionAll);

    if (topLevel) {
      window.__velkorAnnotate = command;
      window.__velkorReadAnnotations = function () {
        return window.__VELKOR_ANNOTATIONS__ || null;
      };
    } else {
      window.addEventListener("message", function (e) {
        if (e.source !== window.parent) return;
        command(e.data);
      });
    }
    (document.body || document.documentElement).appendChild(host);
    try {
      var bars = document.createElement("style");
      bars.textContent =
        "html{scrollbar-width:thin}*::-webkit-scrollbar{width:6px;height:6px}" +
        "*::-webkit-scrollbar-track{background:transparent}" +
        "*::-webkit-scrollbar-thumb{background:var(--pv-scroll-thumb,rgba(128,128,128,.45));border-radius:3px}" +
        "*::-webkit-scrollbar-thumb:hover{background:var(--pv-scroll-thumb-hover,rgba(128,128,128,.65))}";
      (document.head || document.documentElement).appendChild(bars);
    } catch (e) {
      log("滚动条样式注入失败", e);
    }
    send("velkor:annotator-ready", {});
  }
  function guarded() {
    try {
      begin();
    } catch (e) {
      log("初始化失败", e);
    }
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", guarded, { once: true });
  else guarded();
})();
</script>)JS";

}  // namespace

std::string_view annotation_overlay_script() { return kScript; }

}  // namespace velkor::shell::preview
