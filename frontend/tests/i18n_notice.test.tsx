// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { bridgeInvokeNotBuilt, setNotBuiltNotice } from "../src/bridge";
import { DICTIONARY } from "../src/lib/dictionary";
import { translate } from "../src/lib/i18n";
import { openExternal } from "../src/lib/links";

const sources = import.meta.glob("../src/**/*.{ts,tsx}", { query: "?raw", import: "default", eager: true });

afterEach(() => {
  delete (window as { __VELKOR__?: unknown }).__VELKOR__;
});

describe("the pages' texts", () => {
  it("every key a page translates is in the dictionary, so no key is shown in its place", () => {
    // Every dotted literal in a namespace of the dictionary: the keys passed to t(...) and the ones the
    // pages keep in their label tables.
    const namespaces = new Set(Object.keys(DICTIONARY).map((k) => k.split(".")[0]));
    const missing: string[] = [];
    let seen = 0;
    for (const [path, text] of Object.entries(sources)) {
      // The plugin bridge's dotted literals are its method names ("kv.get", "workflow.list"), not texts.
      if (path.includes("/generated/") || path.endsWith("/lib/pluginBridge.ts")) continue;
      for (const m of text.matchAll(/["`]([a-z][A-Za-z]*(?:\.[A-Za-z]\w*)+)["`]/g)) {
        const key = m[1] as string;
        if (!namespaces.has(key.split(".")[0])) continue;
        seen += 1;
        if (!(key in DICTIONARY)) missing.push(`${path}: ${key}`);
      }
    }
    expect(missing).toEqual([]);
    expect(seen).toBeGreaterThan(150);
  });

  it("no two pages' text tables define one key, so neither page shows the other's text", () => {
    const tables = import.meta.glob("../src/lib/texts/*.ts", { eager: true });
    const owner = new Map<string, string>();
    const clashes: string[] = [];
    for (const [path, module] of Object.entries(tables)) {
      for (const table of Object.values(module)) {
        for (const key of Object.keys(table as Record<string, unknown>)) {
          const first = owner.get(key);
          if (first && first !== path) clashes.push(`${key}: ${first} and ${path}`);
          else owner.set(key, path);
        }
      }
    }
    expect(owner.size).toBeGreaterThan(500);
    expect(clashes).toEqual([]);
  });

  it("no component writes a Chinese interface text inline", () => {
    const inline: string[] = [];
    for (const [path, text] of Object.entries(sources)) {
      if (!path.endsWith(".tsx")) continue;
      text.split("\n").forEach((line, i) => {
        const code = line.replace(/\/\/.*$/, "");
        if (/[\u4e00-\u9fff]/.test(code)) inline.push(`${path}:${i + 1}: ${line.trim()}`);
      });
    }
    expect(inline).toEqual([]);
  });
});

// Every declared command is built now; the path for one that is not is still checked, under a name the
// native side does not answer in these tests.
const callNotBuilt = bridgeInvokeNotBuilt as unknown as (command: string) => ReturnType<typeof bridgeInvokeNotBuilt>;

describe("a command declared but not built", () => {
  it("tells the user it is not available yet when the native side does not answer it", async () => {
    const invoke = vi.fn(async (command: string) => {
      throw new Error(`Command ${command} not found`);
    });
    window.__VELKOR__ = { invoke, listen: async () => () => undefined };
    const shown: string[] = [];
    const stop = setNotBuiltNotice((command) => shown.push(command));
    expect(await callNotBuilt("splash_bootstrap_status")).toEqual({ available: false });
    expect(invoke).toHaveBeenCalledWith("splash_bootstrap_status", {});
    expect(shown).toEqual(["splash_bootstrap_status"]);
    stop();
    expect(translate("zh", "notice.notBuilt")).toBe("该功能尚未包含在此版本中");
  });

  it("a link goes to the agent's browser, which is built: a refusal there shows no not-available notice", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const invoke = vi.fn(async () => {
      throw new Error("Failed to launch browser: no display");
    });
    window.__VELKOR__ = { invoke, listen: async () => () => undefined };
    const shown: string[] = [];
    const stop = setNotBuiltNotice((command) => shown.push(command));
    await openExternal("https://example.com/a");
    expect(invoke).toHaveBeenCalledWith("browser_open_url", { url: "https://example.com/a" });
    expect(shown).toEqual([]);
    expect(warn).toHaveBeenCalled();
    stop();
    warn.mockRestore();
  });

  it("gives its answer and no notice once the native side answers it", async () => {
    window.__VELKOR__ = { invoke: async () => "/tmp/log.txt", listen: async () => () => undefined };
    const shown: string[] = [];
    const stop = setNotBuiltNotice((command) => shown.push(command));
    expect(await callNotBuilt("splash_bootstrap_status")).toEqual({ available: true, answer: "/tmp/log.txt" });
    expect(shown).toEqual([]);
    stop();
  });
});
