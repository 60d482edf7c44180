import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  CUSTOM_ACTIVE_KEY,
  CUSTOM_THEMES_KEY,
  LEGACY_THEME_KEY,
  OPACITY_SLIDERS,
  THEME_KEY,
  ThemeStore,
  checkTheme,
  exportFileName,
  normalizeHex,
  overrideAllowed,
  parseThemeText,
  percentOf,
  snapshotOf,
  withAccent,
  withOpacity,
  type ThemeHost,
  type ThemeSnapshot,
} from "../src/lib/themes";

describe("the override character rule (the same as the native theme snapshot's)", () => {
  const cases: Array<[string, string, boolean]> = [
    ["--accent", "#3b82f6", true],
    ["--accent-rgb", "59, 130, 246", true],
    ["--msg-user-bg", "rgba(36, 48, 73, 0.95)", true],
    ["--", "1", true],
    ["--Surface-0", "url(https://example.org/a.png)", true],
    ["accent", "#fff", false],
    ["-accent", "#fff", false],
    ["--acc ent", "#fff", false],
    ["--a;b", "#fff", false],
    ["--accent", "red; } body { display: none", false],
    ["--accent", "red}", false],
    ["--accent", "</style><script>", false],
    ["--accent", "a\\62 c", false],
    ["--accent", "red\nbody{}", false],
    ["--accent", "x".repeat(500), true],
    ["--accent", "x".repeat(501), false],
    ["--accent", "字".repeat(500), true],
  ];
  it.each(cases)("%j: %j is %s", (name, value, allowed) => {
    expect(overrideAllowed(name, value)).toBe(allowed);
  });
});

describe("the theme check of import and loading", () => {
  it.each([
    ["not JSON", "{name:", "json"],
    ["an array", "[]", "structure"],
    ["an unknown base", '{"base":"sepia","overrides":{}}', "structure"],
    ["overrides as a list", '{"base":"dark","overrides":[]}', "structure"],
    ["a key without the two hyphens", '{"base":"dark","overrides":{"accent":"#fff"}}', "structure"],
    ["a value that is no text", '{"base":"dark","overrides":{"--accent":5}}', "structure"],
    ["a value that closes the rule", '{"base":"dark","overrides":{"--accent":"red;}*{display:none"}}', "structure"],
    ["a key that opens a rule", '{"base":"dark","overrides":{"--a{}":"red"}}', "structure"],
  ])("refuses %s", (_what, text, error) => {
    expect(parseThemeText(text)).toEqual({ ok: false, error });
  });

  it("trims the name, keeps id and skin when they are texts, and drops blank ones", () => {
    expect(parseThemeText('{"name":"  晨光 ","base":"fresh","overrides":{"--accent":"#0b7a52"},"id":"ct-1","skin":"/p/a.png"}')).toEqual({
      ok: true,
      theme: { name: "晨光", base: "fresh", overrides: { "--accent": "#0b7a52" }, id: "ct-1", skin: "/p/a.png" },
    });
    expect(checkTheme({ base: "light", overrides: {}, id: "", skin: 3 })).toEqual({ ok: true, theme: { name: "", base: "light", overrides: {} } });
  });

  it("an exported theme imports back unchanged", () => {
    const theme = { id: "ct-x", name: "夜航", base: "dark", overrides: withAccent({ "--fg-1": "#eeeeee" }, "#abcdef"), skin: "/home/u/bg.png" };
    const checked = parseThemeText(JSON.stringify(theme, null, 2));
    expect(checked).toEqual({ ok: true, theme });
  });

  it.each([
    ["夜航", "夜航.json"],
    ['a\\b/c:d*e?f"g<h>i|j', "a-b-c-d-e-f-g-h-i-j.json"],
    ["", "custom-theme.json"],
  ])("the export of %j is named %j", (name, file) => {
    expect(exportFileName(name)).toBe(file);
  });
});

describe("colours", () => {
  it.each([
    ["#ABC", "#aabbcc"],
    ["abc", "#aabbcc"],
    ["#3B82F6", "#3b82f6"],
    [" 3b82f6 ", "#3b82f6"],
    ["#abcd", null],
    ["#ggg", null],
    ["", null],
  ])("%j reads as %j", (text, hex) => {
    expect(normalizeHex(text)).toBe(hex);
  });

  it("the accent in its three-digit form derives hover, dim and glow from the six-digit form", () => {
    const hex = normalizeHex("#f80")!;
    expect(withAccent({ "--accent-hover": "old", "--fg-1": "#111111" }, hex)).toEqual({
      "--fg-1": "#111111",
      "--accent": "#ff8800",
      "--accent-rgb": "255, 136, 0",
      // each channel a quarter of the way to white, rounded: 255, 165.75 -> 166, 63.75 -> 64
      "--accent-hover": "#ffa640",
      "--accent-dim": "rgba(255, 136, 0, 0.12)",
      "--accent-glow": "rgba(255, 136, 0, 0.25)",
    });
  });

  const bubbles = OPACITY_SLIDERS.find((s) => s.key === "bubbles")!;
  const panel = OPACITY_SLIDERS.find((s) => s.key === "panel")!;
  const skin = OPACITY_SLIDERS.find((s) => s.key === "skin")!;
  const current = (name: string) => ({ "--msg-user-bg": "#243049", "--msg-assistant-bg": "rgb(28, 31, 39)", "--panel-bg": "#1c1f27" })[name] ?? "";

  it("the bubble slider at 95 writes both bubble colours with alpha 0.95; at 100 it removes them", () => {
    const at95 = withOpacity({ "--accent": "#fff000" }, bubbles, 95, current);
    expect(at95).toEqual({ "--accent": "#fff000", "--msg-user-bg": "rgba(36, 48, 73, 0.95)", "--msg-assistant-bg": "rgba(28, 31, 39, 0.95)" });
    expect(withOpacity(at95, bubbles, 100, current)).toEqual({ "--accent": "#fff000" });
  });

  it("the panel slider always writes its variable; the picture slider writes a fraction", () => {
    expect(withOpacity({}, panel, 100, current)).toEqual({ "--panel-bg": "rgba(28, 31, 39, 1)" });
    expect(withOpacity({}, skin, 35, current)).toEqual({ "--skin-bg-opacity": "0.35" });
  });

  it.each([
    ["rgba(1, 2, 3, 0.45)", 45],
    ["#123456", 100],
    ["0.35", 35],
    ["transparent", null],
  ])("a slider reads %j back as %j", (value, percent) => {
    expect(percentOf(value)).toBe(percent);
  });
});

function fakeHost(stored: Record<string, string> = {}) {
  const storage = new Map(Object.entries(stored));
  const snapshots: ThemeSnapshot[] = [];
  const skins: Array<string | null> = [];
  const logs: string[] = [];
  const root = document.createElement("div");
  const host: ThemeHost = {
    read: (k) => storage.get(k) ?? null,
    write: (k, v) => void storage.set(k, v),
    remove: (k) => void storage.delete(k),
    root,
    saveSnapshot: (s) => {
      snapshots.push(s);
      return Promise.resolve(null);
    },
    skinChanged: (p) => void skins.push(p),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (id) => window.clearTimeout(id),
    log: (m) => void logs.push(m),
  };
  return { host, storage, snapshots, skins, logs, root };
}

describe("the theme store", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const good = { id: "ct-good", name: "好", base: "light", overrides: { "--accent": "#112233" } };
  const broken = { id: "ct-broken", name: "坏", base: "light", overrides: { "--accent": "red;}html{display:none" } };

  it("a stored list with one broken entry loads the others; an active id naming it falls back to the base theme", () => {
    const { host, root, logs } = fakeHost({
      [CUSTOM_THEMES_KEY]: JSON.stringify([broken, good]),
      [CUSTOM_ACTIVE_KEY]: "ct-broken",
      [THEME_KEY]: "fresh",
    });
    const store = new ThemeStore(host);
    store.load();
    expect(store.get().themes.map((t) => t.id)).toEqual(["ct-good"]);
    expect(store.get().activeId).toBeNull();
    expect(store.get().base).toBe("fresh");
    expect(root.getAttribute("data-theme")).toBe("fresh");
    expect(root.style.getPropertyValue("--accent")).toBe("");
    expect(logs.length).toBe(2);
  });

  it("the active theme's base and overrides are applied, and replaced by the next look", () => {
    const { host, root } = fakeHost({ [CUSTOM_THEMES_KEY]: JSON.stringify([good]), [CUSTOM_ACTIVE_KEY]: "ct-good", [THEME_KEY]: "dark" });
    const store = new ThemeStore(host);
    store.load();
    expect(root.getAttribute("data-theme")).toBe("light");
    expect(root.style.getPropertyValue("--accent")).toBe("#112233");
    store.applyPreview("light", { "--fg-1": "#010101", "--bad": "x;y" });
    expect(root.style.getPropertyValue("--accent")).toBe("");
    expect(root.style.getPropertyValue("--fg-1")).toBe("#010101");
    expect(root.style.getPropertyValue("--bad")).toBe("");
    expect(root.classList.contains("theme-transitioning")).toBe(true);
    vi.advanceTimersByTime(350);
    expect(root.classList.contains("theme-transitioning")).toBe(false);
    store.setBase("dark");
    expect(root.getAttribute("data-theme")).toBe("dark");
    expect(root.style.getPropertyValue("--fg-1")).toBe("");
  });

  it("a burst of changes saves the snapshot once, 300 ms after the last, with the look at the end", () => {
    const { host, snapshots } = fakeHost();
    const store = new ThemeStore(host);
    store.load();
    vi.advanceTimersByTime(300);
    snapshots.length = 0;
    store.setBase("light");
    vi.advanceTimersByTime(200);
    store.applyPreview("light", { "--accent": "#000001" });
    vi.advanceTimersByTime(200);
    store.applyPreview("light", { "--accent": "#000002" });
    vi.advanceTimersByTime(299);
    expect(snapshots).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(snapshots).toEqual([{ base: "light", overrides: { "--accent": "#000002" } }]);
    vi.advanceTimersByTime(5000);
    expect(snapshots.length).toBe(1);
  });

  it("a failed snapshot save is ignored", async () => {
    const { host } = fakeHost();
    host.saveSnapshot = () => Promise.reject(new Error("IPC invoke theme_snapshot_save failed: no"));
    const store = new ThemeStore(host);
    store.load();
    vi.advanceTimersByTime(300);
    await Promise.resolve();
    expect(store.get().base).toBe("dark");
  });

  it("saving, activating, renaming and deleting keep the stored keys in step", () => {
    const { host, storage, skins } = fakeHost({ "velkor_skin_bg": "/old/skin.png" });
    const store = new ThemeStore(host);
    store.load();
    const saved = store.saveTheme({ name: "A", base: "fresh", overrides: { "--accent": "#0b7a52" }, skin: "/pics/a.png" });
    expect(saved.id).toMatch(/^ct-[0-9a-z]+-[0-9a-z]{6}$/);
    expect(storage.get(CUSTOM_ACTIVE_KEY)).toBe(saved.id);
    expect(storage.get(THEME_KEY)).toBe("fresh");
    expect(skins.at(-1)).toBe("/pics/a.png");
    expect(snapshotOf(store.get())).toEqual({ base: "fresh", overrides: { "--accent": "#0b7a52" } });
    store.renameTheme(saved.id, "B");
    expect(JSON.parse(storage.get(CUSTOM_THEMES_KEY)!)[0].name).toBe("B");
    store.clearUserTheme();
    expect(storage.has(CUSTOM_ACTIVE_KEY)).toBe(false);
    expect(store.activate(saved.id)).toBe(true);
    store.deleteTheme(saved.id);
    expect(JSON.parse(storage.get(CUSTOM_THEMES_KEY)!)).toEqual([]);
    expect(storage.has(CUSTOM_ACTIVE_KEY)).toBe(false);
    // The stored skin of earlier versions shows again once the active theme is gone.
    expect(skins.at(-1)).toBe("/old/skin.png");
  });

  it("an earlier single theme is migrated into the list and becomes the active one", () => {
    const { host, storage } = fakeHost({ [LEGACY_THEME_KEY]: JSON.stringify({ name: "旧", base: "light", overrides: { "--fg-1": "#222222" } }) });
    const store = new ThemeStore(host);
    store.load();
    const list = JSON.parse(storage.get(CUSTOM_THEMES_KEY)!);
    expect(list).toHaveLength(1);
    expect(list[0]).toMatchObject({ name: "旧", base: "light" });
    expect(storage.get(CUSTOM_ACTIVE_KEY)).toBe(list[0].id);
    expect(storage.has(LEGACY_THEME_KEY)).toBe(false);
    expect(store.get().base).toBe("light");
  });
});
