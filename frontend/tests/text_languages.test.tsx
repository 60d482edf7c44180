// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DICTIONARY } from "../src/lib/dictionary";
import CHINESE from "../src/lib/dictionary?lang=zh";
import ENGLISH from "../src/lib/dictionary?lang=en";
import { translate } from "../src/lib/i18n";

const sources = import.meta.glob("../src/**/*.{ts,tsx}", { query: "?raw", import: "default", eager: true });

// The modules a page's entry loads before it runs (static imports, followed through the page's own files).
function staticImports(entry: string): string[] {
  const seen = new Set<string>();
  const todo = [entry];
  while (todo.length > 0) {
    const file = todo.pop() ?? "";
    if (seen.has(file)) continue;
    seen.add(file);
    for (const [, spec] of String(sources[file] ?? "").matchAll(/^import\s(?!type\b)(?:[^;]*?from\s+)?"([^"]+)"/gm)) {
      if (!spec?.startsWith(".")) continue;
      const [path, query] = spec.split("?");
      const base = new URL(path ?? "", `file:///x/${file.slice(3)}`).pathname.replace(/^\/x\//, "../");
      const found = [`${base}.ts`, `${base}.tsx`, base].find((f) => f in sources) ?? base;
      if (query) seen.add(`${found}?${query}`);
      else todo.push(found);
    }
  }
  return [...seen];
}

afterEach(() => {
  cleanup();
  window.localStorage.removeItem("velkor_language");
});

describe("the dictionary by language", () => {
  it("gives every text as the whole dictionary does, in both languages", () => {
    const wrong: string[] = [];
    for (const [key, entry] of Object.entries(DICTIONARY)) {
      if (translate("zh", key) !== entry.zh) wrong.push(`zh ${key}`);
      if (translate("en", key) !== (entry.en ?? entry.zh)) wrong.push(`en ${key}`);
    }
    expect(wrong).toEqual([]);
    expect(Object.keys(CHINESE)).toHaveLength(Object.keys(DICTIONARY).length);
    // The Chinese table carries the Chinese texts alone, the English one only those that differ.
    expect(Object.entries(CHINESE).filter(([k, t]) => DICTIONARY[k]?.zh !== t)).toEqual([]);
    expect(Object.entries(ENGLISH).filter(([k, t]) => DICTIONARY[k]?.en !== t || DICTIONARY[k]?.zh === t)).toEqual([]);
  });

  it.each([
    ["an unknown key", "no.such.key", "no.such.key"],
    ["a name the tables' objects inherit", "constructor", "constructor"],
    ["a placeholder with no argument", "init.loading", "Loading {0}…"],
  ])("gives %s as text", (_what, key, text) => {
    expect(translate("en", key)).toBe(text);
  });

  it.each([
    ["main window", "../src/main.tsx", false],
    ["capture overlay", "../src/captureOverlay.tsx", false],
    ["phone page", "../src/mobile/main.tsx", true],
  ])("the %s loads the Chinese texts with it, the English ones bundled only where it says so", (_page, entry, bundled) => {
    const imports = staticImports(entry);
    expect(imports).toContain("../src/lib/dictionary.ts?lang=zh");
    expect(imports.includes("../src/lib/dictionary.ts?lang=en")).toBe(bundled);
    expect(imports).not.toContain("../src/lib/dictionary.ts");
  });
});

describe("a switch of the window's language", () => {
  // A page as it starts: its modules afresh, the English texts not loaded yet.
  async function freshPage() {
    vi.resetModules();
    const i18n = await import("../src/lib/i18n");
    const { useLanguage } = await import("../src/window/settings");
    function Probe() {
      const { language, setLanguage, t } = useLanguage();
      return (
        <div>
          <span data-testid="text">{t("titleBar.close")}</span>
          <span data-testid="language">{language}</span>
          <button onClick={() => setLanguage("en")}>en</button>
          <button onClick={() => setLanguage("zh")}>zh</button>
        </div>
      );
    }
    window.localStorage.setItem("velkor_language", "zh");
    render(<Probe />);
    return i18n;
  }

  it("shows the English texts all at once when they are loaded, and the Chinese ones until then", async () => {
    const i18n = await freshPage();
    expect(i18n.languageReady("en")).toBe(false);
    // Before the load, an English lookup gives the Chinese text, never the key.
    expect(i18n.translate("en", "titleBar.close")).toBe("关闭");
    fireEvent.click(screen.getByRole("button", { name: "en" }));
    expect(screen.getByTestId("text").textContent).toBe("关闭");
    expect(screen.getByTestId("language").textContent).toBe("zh");
    await waitFor(() => expect(screen.getByTestId("language").textContent).toBe("en"));
    expect(screen.getByTestId("text").textContent).toBe("Close");
    // Back and forth once loaded: at once.
    fireEvent.click(screen.getByRole("button", { name: "zh" }));
    expect(screen.getByTestId("text").textContent).toBe("关闭");
    fireEvent.click(screen.getByRole("button", { name: "en" }));
    expect(screen.getByTestId("text").textContent).toBe("Close");
  });

  // The language page keeps the choice on the native side as a tag ("zh-CN" or "en-US"): a window whose
  // own storage holds no choice takes it from there.
  it.each([
    ["en-US", "en", "Close"],
    ["zh-CN", "zh", "关闭"],
  ])("without a stored choice takes the native side's %s", async (tag, language, text) => {
    vi.resetModules();
    const { installShell } = await import("./fake_shell");
    installShell(async (command) => (command === "get_language" ? tag : null));
    const { useLanguage } = await import("../src/window/settings");
    function Probe() {
      const { language, t } = useLanguage();
      return <span data-testid="shown">{language + ":" + t("titleBar.close")}</span>;
    }
    window.localStorage.removeItem("velkor_language");
    render(<Probe />);
    await waitFor(() => expect(screen.getByTestId("shown").textContent).toBe(language + ":" + text));
  });

  it("keeps the last choice when the first is still loading", async () => {
    const i18n = await freshPage();
    fireEvent.click(screen.getByRole("button", { name: "en" }));
    fireEvent.click(screen.getByRole("button", { name: "zh" }));
    await act(() => i18n.loadLanguage("en"));
    expect(i18n.languageReady("en")).toBe(true);
    expect(screen.getByTestId("language").textContent).toBe("zh");
    expect(screen.getByTestId("text").textContent).toBe("关闭");
  });
});
