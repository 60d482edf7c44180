// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { autoHideFor, messageFromEvent, shownPhase } from "../src/hud/phases";
import { fileLine, fillTexts, findElements, Splash, SKIP_DELAY_MS, type SplashShell } from "../src/splash/splash";
import { splashText, takeStoredLanguage } from "../src/splash/texts";
import SPLASH_HTML from "../splash.html?raw";

describe("HUD messages", () => {
  it("takes hud_update agent events and hud-update window events, and nothing else", () => {
    expect(messageFromEvent("velkor-event", { seq: 1, event: { type: "hud_update", text: "t", phase: "workflow", step_kind: "loop" } })).toEqual({
      text: "t",
      phase: "workflow",
      stepKind: "loop",
    });
    expect(messageFromEvent("velkor-event", { seq: 1, event: { type: "llm_text_delta", text: "t" } })).toBeNull();
    expect(messageFromEvent("hud-update", { text: "x", phase: "done" })).toEqual({ text: "x", phase: "done" });
  });
  it.each([
    ["info", 5000],
    ["success", 5000],
    ["warning", 8000],
    ["done", 15000],
    ["error", 15000],
    ["running", null],
    ["workflow", null],
    ["mystery", null],
  ])("phase %s hides after %s", (phase, ms) => expect(autoHideFor(phase)).toBe(ms));
  it("shows an unknown phase as info", () => expect(shownPhase("mystery")).toBe("info"));
});

// The page as it is shipped: its elements, its style sheet and its fixed texts.
const PAGE = SPLASH_HTML.replace(/^<!doctype html>\s*/i, "").replace(/<script[^>]*><\/script>/g, "");

describe("splash page", () => {
  let shell: SplashShell & { invoke: ReturnType<typeof vi.fn> };
  let splash: Splash;
  let emit: (p: unknown) => void = () => undefined;
  const skipShown = () => {
    const el = document.getElementById("skip") as HTMLElement;
    return !el.hidden && el.style.display !== "none";
  };
  beforeEach(async () => {
    vi.useFakeTimers();
    // The page's state lives on the body's classes too: each test starts from a body of none.
    document.documentElement.innerHTML = PAGE;
    document.body.className = "";
    shell = {
      invoke: vi.fn(async (cmd: string) => (cmd === "splash_bootstrap_status" ? { needsDownload: true, missing: ["det.onnx"], text: "" } : null)),
      listen: async (_e, fn) => {
        emit = fn;
        return () => undefined;
      },
    };
    const el = findElements(document);
    if (!el) throw new Error("page elements missing");
    splash = new Splash(el, shell);
    await splash.start();
  });
  afterEach(() => vi.useRealTimers());

  it("offers the skip after ten seconds of a download still below 100 %", () => {
    emit({ pct: 45, text: "正在下载视觉模型… x.onnx 45%" });
    expect(document.getElementById("pct")?.textContent).toBe("45%");
    expect(document.getElementById("file")?.textContent).toBe("x.onnx");
    vi.advanceTimersByTime(SKIP_DELAY_MS - 1);
    expect(skipShown()).toBe(false);
    vi.advanceTimersByTime(1);
    expect(skipShown()).toBe(true);
    emit({ pct: 100, text: "" });
    expect(skipShown()).toBe(false);
  });

  it("never offers it for a download that ends in time, and clamps percentages", () => {
    emit({ pct: 130, text: "正在下载模型… a.bin" });
    expect(document.getElementById("pct")?.textContent).toBe("100%");
    vi.advanceTimersByTime(SKIP_DELAY_MS * 2);
    expect(skipShown()).toBe(false);
    emit({ pct: -3, text: "" });
    expect(document.getElementById("pct")?.textContent).toBe("0%");
  });

  it("a text-only event hides the panel and cancels the offer", () => {
    emit({ pct: 10, text: "正在下载模型… a.bin 10%" });
    emit({ pct: null, text: "嵌入模型就绪" });
    vi.advanceTimersByTime(SKIP_DELAY_MS * 2);
    expect(skipShown()).toBe(false);
    expect(document.body.classList.contains("downloading")).toBe(false);
    vi.advanceTimersByTime(200);
    expect(document.getElementById("hint")?.textContent).toBe("嵌入模型就绪");
  });

  it("a start that needs no download, as the native status answers it, shows no download panel", async () => {
    shell.invoke.mockImplementation(async (cmd: string) =>
      cmd === "splash_bootstrap_status" ? { needsDownload: false, missing: [], text: "模型已就绪" } : null,
    );
    const quiet = new Splash(findElements(document)!, shell);
    await quiet.start();
    emit({ pct: 60, text: "加载嵌入模型…" });
    expect(quiet.needsDownload).toBe(false);
    expect(document.body.classList.contains("downloading")).toBe(false);
  });

  it("the skip button asks the native side and comes back when that fails", async () => {
    shell.invoke.mockImplementation(async (cmd: string) => {
      if (cmd === "splash_skip_download") throw new Error("no");
      return null;
    });
    await splash.skip();
    expect(shell.invoke).toHaveBeenCalledWith("splash_skip_download");
    expect((document.getElementById("skip-button") as HTMLButtonElement).disabled).toBe(false);
    expect(skipShown()).toBe(true);
  });

  it("a download shows its panel in place of the mark and the status line, and the offer carries its note", () => {
    const shown = (id: string) => window.getComputedStyle(document.getElementById(id) as HTMLElement).display !== "none";
    expect([shown("mark"), shown("hint"), shown("panel"), shown("skip")]).toEqual([true, true, false, false]);
    emit({ pct: 45, text: "正在下载视觉模型… x.onnx 45%" });
    expect([shown("mark"), shown("hint"), shown("panel")]).toEqual([false, false, true]);
    expect(document.getElementById("panel")?.textContent).toContain("正在下载内置模型");
    expect(shown("skip")).toBe(false);
    vi.advanceTimersByTime(SKIP_DELAY_MS);
    expect(shown("skip")).toBe(true);
    expect(document.getElementById("skip")?.textContent).toContain("除视觉定位，不影响正常使用！");
    emit({ pct: null, text: "继续启动…" });
    expect([shown("mark"), shown("hint"), shown("panel")]).toEqual([true, true, false]);
  });

  it("a status that names no need of a download, in any form, keeps the panel away", async () => {
    for (const status of [{ needsDownload: false }, {}, { needsDownload: 0 }]) {
      shell.invoke.mockImplementation(async (cmd: string) => (cmd === "splash_bootstrap_status" ? status : null));
      await splash.start();
      expect(splash.needsDownload).toBe(false);
    }
    shell.invoke.mockImplementation(async (cmd: string) => (cmd === "splash_bootstrap_status" ? { needsDownload: 1 } : null));
    await splash.start();
    expect(splash.needsDownload).toBe(true);
  });

  it("its fixed texts follow the stored language", () => {
    window.localStorage.setItem("velkor_language", "en");
    takeStoredLanguage();
    fillTexts(document, splashText);
    expect(document.getElementById("skip-button")?.textContent).toBe("Download in the background");
    expect(document.getElementById("hint")?.textContent).toBe("Starting…");
    window.localStorage.removeItem("velkor_language");
    takeStoredLanguage();
  });

  it.each([
    ["正在下载视觉模型… det.onnx 45%", "det.onnx"],
    ["正在下载模型…  model 12%", "model 12%"],
    ["继续启动…", "继续启动…"],
  ])("the file line of %j is %j", (text, line) => expect(fileLine(text)).toBe(line));
});

// The splash is the first page the web process loads, ahead of the main window's: it carries its own
// texts and none of the dictionary or React the other pages share.
const sources = import.meta.glob("../src/**/*.{ts,tsx}", { query: "?raw", import: "default", eager: true });

function splashImports(): string[] {
  const seen = new Set<string>();
  const todo = ["../src/splash/main.ts"];
  while (todo.length > 0) {
    const file = todo.pop() ?? "";
    if (seen.has(file)) continue;
    seen.add(file);
    for (const [, spec] of String(sources[file] ?? "").matchAll(/^import\s(?!type\b)[^;]*?from\s+"([^"]+)"/gm)) {
      if (!spec?.startsWith(".")) {
        seen.add(spec ?? "");
        continue;
      }
      const base = new URL(spec, `file:///x/${file.slice(3)}`).pathname.replace(/^\/x\//, "../");
      todo.push([`${base}.ts`, `${base}.tsx`, base].find((f) => f in sources) ?? base);
    }
  }
  return [...seen];
}

describe("the splash page's texts", () => {
  it("come from its own table, in the stored language, with no dictionary or framework bundled", async () => {
    const imports = splashImports();
    expect(imports).toContain("../src/lib/texts/splash.ts");
    expect(imports.filter((f) => f.endsWith("/lib/i18n.ts") || f === "react" || f.startsWith("react-dom"))).toEqual([]);

    const { splashText, takeStoredLanguage } = await import("../src/splash/texts");
    const { DICTIONARY } = await import("../src/lib/dictionary");
    for (const [language, text] of [
      ["en", "Opening the application…"],
      ["zh", "正在打开应用…"],
    ] as const) {
      window.localStorage.setItem("velkor_language", language);
      takeStoredLanguage();
      expect(splashText("splash.opening")).toBe(text);
      expect(text).toBe(DICTIONARY["splash.opening"]?.[language]);
    }
    window.localStorage.removeItem("velkor_language");
  });
});
