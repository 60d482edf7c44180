import { useSyncExternalStore } from "react";
import { bridgeInvoke } from "../bridge";

// Themes: three base themes, the user's own themes (a base plus colour-variable overrides and an optional skin
// picture) and a live preview of unsaved changes. The store applies the current look to the document, keeps
// it in local storage and hands it to the native side for plugin pages, 300 ms after the last change.

export type BaseTheme = "dark" | "light" | "fresh";

export const BASE_THEMES: ReadonlyArray<{ id: BaseTheme; background: string; accent: string }> = [
  { id: "dark", background: "#12121a", accent: "#3b82f6" },
  { id: "light", background: "#f0f4f8", accent: "#2563eb" },
  { id: "fresh", background: "#edf5f0", accent: "#0b7a52" },
];

export type Overrides = Record<string, string>;

export interface UserTheme {
  id: string;
  name: string;
  base: BaseTheme;
  overrides: Overrides;
  skin?: string;
}

export const EDITABLE_VARS = ["--accent", "--surface-0", "--surface-1", "--fg-1", "--fg-2"] as const;

/** The opacity sliders: the variable each writes, its default in percent and its least value. */
export const OPACITY_SLIDERS = [
  { key: "bubbles", vars: ["--msg-user-bg", "--msg-assistant-bg"], fallback: 100, min: 20, removeAtFull: true },
  { key: "input", vars: ["--input-bg"], fallback: 100, min: 20, removeAtFull: true },
  { key: "panel", vars: ["--panel-bg"], fallback: 80, min: 20, removeAtFull: false },
  { key: "modal", vars: ["--modal-bg"], fallback: 80, min: 20, removeAtFull: false },
  { key: "skin", vars: ["--skin-bg-opacity"], fallback: 35, min: 0, removeAtFull: false },
] as const;

export const THEME_KEY = "velkor_theme";
export const CUSTOM_THEMES_KEY = "velkor_custom_themes";
export const CUSTOM_ACTIVE_KEY = "velkor_custom_active";
export const LEGACY_THEME_KEY = "velkor_custom_theme";
export const SKIN_KEY = "velkor_skin_bg";
export const SKIN_EVENT = "velkor-skin-changed";

export const SNAPSHOT_DELAY_MS = 300;
export const TRANSITION_MS = 350;

// The character rule the native theme snapshot holds its entries to: a variable name of letters, digits and
// hyphens after the two leading hyphens, a value of at most 500 characters that cannot close the declaration
// or open another rule, at most 100 entries. Overrides pass it before they are applied, stored or imported,
// so a theme file cannot carry style rules into the page.
export const MAX_OVERRIDES = 100;
export const MAX_VALUE_CHARS = 500;
const NAME_RULE = /^--[A-Za-z0-9-]*$/;
const VALUE_FORBIDDEN = /[;{}<>\\\n\r]/;

export function overrideAllowed(name: string, value: string): boolean {
  return NAME_RULE.test(name) && [...value].length <= MAX_VALUE_CHARS && !VALUE_FORBIDDEN.test(value);
}

/** The entries of `overrides` that pass the character rule (at most the first 100). */
export function safeOverrides(overrides: Overrides): Overrides {
  const out: Overrides = {};
  let n = 0;
  for (const [name, value] of Object.entries(overrides)) {
    if (n >= MAX_OVERRIDES) break;
    if (typeof value === "string" && overrideAllowed(name, value)) {
      out[name] = value;
      n++;
    }
  }
  return out;
}

export function isBaseTheme(v: unknown): v is BaseTheme {
  return v === "dark" || v === "light" || v === "fresh";
}

export type ThemeCheck = { ok: true; theme: Omit<UserTheme, "id"> & { id?: string } } | { ok: false; error: "json" | "structure" };

/** Checks a theme read from a file or from storage: the structure, then every override by the character rule. */
export function checkTheme(value: unknown): ThemeCheck {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return { ok: false, error: "structure" };
  const v = value as Record<string, unknown>;
  if (!isBaseTheme(v.base)) return { ok: false, error: "structure" };
  const o = v.overrides;
  if (typeof o !== "object" || o === null || Array.isArray(o)) return { ok: false, error: "structure" };
  const entries = Object.entries(o as Record<string, unknown>);
  if (entries.length > MAX_OVERRIDES) return { ok: false, error: "structure" };
  const overrides: Overrides = {};
  for (const [name, val] of entries) {
    if (!name.startsWith("--") || typeof val !== "string" || !overrideAllowed(name, val)) return { ok: false, error: "structure" };
    overrides[name] = val;
  }
  const theme: Omit<UserTheme, "id"> & { id?: string } = {
    name: typeof v.name === "string" ? v.name.trim() : "",
    base: v.base,
    overrides,
  };
  if (typeof v.id === "string" && v.id !== "") theme.id = v.id;
  if (typeof v.skin === "string" && v.skin !== "") theme.skin = v.skin;
  return { ok: true, theme };
}

export function parseThemeText(text: string): ThemeCheck {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { ok: false, error: "json" };
  }
  return checkTheme(value);
}

export function newThemeId(now: number = Date.now(), random: () => number = Math.random): string {
  let tail = "";
  for (let i = 0; i < 6; i++) tail += Math.floor(random() * 36).toString(36);
  return `ct-${now.toString(36)}-${tail}`;
}

/** Three or six hexadecimal digits, with or without "#", as "#" and six lower-case digits; null otherwise. */
export function normalizeHex(text: string): string | null {
  const m = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(text.trim());
  if (!m) return null;
  let digits = m[1]!.toLowerCase();
  if (digits.length === 3) digits = [...digits].map((d) => d + d).join("");
  return `#${digits}`;
}

function channels(hex: string): [number, number, number] {
  const n = parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

const clampByte = (v: number) => Math.min(255, Math.max(0, Math.round(v)));

/** Sets the accent and the values derived from it, replacing older ones. `hex` is already normalised. */
export function withAccent(overrides: Overrides, hex: string): Overrides {
  const [r, g, b] = channels(hex);
  const hover = [r, g, b].map((c) => clampByte(c + (255 - c) * 0.25).toString(16).padStart(2, "0")).join("");
  return {
    ...overrides,
    "--accent": hex,
    "--accent-rgb": `${r}, ${g}, ${b}`,
    "--accent-hover": `#${hover}`,
    "--accent-dim": `rgba(${r}, ${g}, ${b}, 0.12)`,
    "--accent-glow": `rgba(${r}, ${g}, ${b}, 0.25)`,
  };
}

/** The red, green and blue of a colour written as hex, rgb() or rgba(); null for anything else. */
export function parseColour(text: string): { rgb: [number, number, number]; alpha: number } | null {
  const hex = normalizeHex(text);
  if (hex) return { rgb: channels(hex), alpha: 1 };
  const m = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*([\d.]+)\s*)?\)$/i.exec(text.trim());
  if (!m) return null;
  return { rgb: [clampByte(Number(m[1])), clampByte(Number(m[2])), clampByte(Number(m[3]))], alpha: m[4] === undefined ? 1 : Number(m[4]) };
}

export function rgbaOf(colour: string, alpha: number): string | null {
  const c = parseColour(colour);
  if (!c) return null;
  const a = Math.round(alpha * 1000) / 1000;
  return `rgba(${c.rgb[0]}, ${c.rgb[1]}, ${c.rgb[2]}, ${a})`;
}

/** A slider's percentage read back from a value: the alpha of an rgba value, 100 for an opaque colour. */
export function percentOf(value: string): number | null {
  const c = parseColour(value);
  if (c) return Math.round(c.alpha * 100);
  const n = Number(value);
  return value.trim() !== "" && Number.isFinite(n) ? Math.round(n * 100) : null;
}

/** The overrides after moving one opacity slider to `percent`; `current` reads a variable's present colour. */
export function withOpacity(overrides: Overrides, slider: (typeof OPACITY_SLIDERS)[number], percent: number, current: (name: string) => string): Overrides {
  const out = { ...overrides };
  for (const name of slider.vars) {
    if (name === "--skin-bg-opacity") {
      out[name] = String(percent / 100);
    } else if (slider.removeAtFull && percent >= 100) {
      delete out[name];
    } else {
      const value = rgbaOf(out[name] ?? current(name), percent / 100);
      if (value) out[name] = value;
    }
  }
  return out;
}

/** The export file's name: the theme's name with the characters file systems refuse replaced. */
export function exportFileName(name: string): string {
  const stem = name.replace(/[\\/:*?"<>|]/g, "-");
  return `${stem === "" ? "custom-theme" : stem}.json`;
}

const MIME: Record<string, string> = {
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  webp: "image/webp",
  bmp: "image/bmp",
  svg: "image/svg+xml",
  ico: "image/x-icon",
};

export function mimeOfPath(path: string): string {
  const ext = /\.([A-Za-z0-9]+)$/.exec(path)?.[1]?.toLowerCase() ?? "";
  return MIME[ext] ?? "image/png";
}

/** Whether a skin path can be shown as it is (web, data, blob and application-asset addresses). */
export function isDirectAddress(path: string): boolean {
  return /^(https?:|data:|blob:|asset:|velkor:)/i.test(path) || path.startsWith("http://asset.localhost");
}

export interface ThemeState {
  base: BaseTheme;
  themes: UserTheme[];
  activeId: string | null;
  preview: Overrides | null;
}

export interface ThemeSnapshot {
  base: BaseTheme;
  overrides: Overrides;
}

/** What the store touches outside itself; tests hand their own. */
export interface ThemeHost {
  read(key: string): string | null;
  write(key: string, value: string): void;
  remove(key: string): void;
  root: HTMLElement;
  saveSnapshot(snapshot: ThemeSnapshot): Promise<unknown>;
  skinChanged(path: string | null): void;
  setTimeout(fn: () => void, ms: number): number;
  clearTimeout(id: number): void;
  log(message: string): void;
}

export function activeTheme(s: ThemeState): UserTheme | null {
  return s.activeId ? (s.themes.find((t) => t.id === s.activeId) ?? null) : null;
}

/** The overrides shown now: the preview's, else the active theme's, else none. */
export function appliedOverrides(s: ThemeState): Overrides {
  return s.preview ?? activeTheme(s)?.overrides ?? {};
}

/** What plugin pages follow: the active theme's base (else the current one) and the overrides shown now. */
export function snapshotOf(s: ThemeState): ThemeSnapshot {
  return { base: activeTheme(s)?.base ?? s.base, overrides: appliedOverrides(s) };
}

export class ThemeStore {
  private state: ThemeState = { base: "dark", themes: [], activeId: null, preview: null };
  private listeners = new Set<() => void>();
  private applied: string[] = [];
  private snapshotTimer: number | null = null;
  private transitionTimer: number | null = null;

  constructor(private host: ThemeHost) {}

  get(): ThemeState {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Reads the stored themes (once, at mount) and applies the current look. */
  load(fallback: BaseTheme = "dark"): void {
    const h = this.host;
    let themes: UserTheme[] = [];
    let activeId: string | null = null;
    const listText = h.read(CUSTOM_THEMES_KEY);
    if (listText !== null) {
      let list: unknown = [];
      try {
        list = JSON.parse(listText);
      } catch {
        h.log("[Theme] stored theme list is not JSON; ignored");
      }
      for (const entry of Array.isArray(list) ? list : []) {
        const checked = checkTheme(entry);
        if (!checked.ok) {
          h.log("[Theme] a stored theme failed the check and was skipped");
          continue;
        }
        themes.push({ ...checked.theme, id: checked.theme.id ?? newThemeId() });
      }
      const stored = h.read(CUSTOM_ACTIVE_KEY);
      if (stored !== null && themes.some((t) => t.id === stored)) activeId = stored;
      else if (stored !== null) h.log(`[Theme] active theme ${stored} is not in the list`);
    } else {
      const legacy = h.read(LEGACY_THEME_KEY);
      if (legacy !== null) {
        const checked = parseThemeText(legacy);
        if (checked.ok) {
          const theme = { ...checked.theme, id: checked.theme.id ?? newThemeId() };
          themes = [theme];
          activeId = theme.id;
        } else h.log("[Theme] the earlier single theme failed the check");
        this.state = { ...this.state, themes, activeId };
        this.persist();
        h.remove(LEGACY_THEME_KEY);
      }
    }
    const stored = h.read(THEME_KEY);
    const active = themes.find((t) => t.id === activeId);
    const base: BaseTheme = active?.base ?? (isBaseTheme(stored) ? stored : stored === null ? fallback : "dark");
    this.state = { base, themes, activeId, preview: null };
    this.apply(true);
  }

  setBase(id: BaseTheme): void {
    this.state = { ...this.state, base: id, preview: null, activeId: null };
    this.host.write(THEME_KEY, id);
    this.persist();
    this.apply();
  }

  applyPreview(base: BaseTheme, overrides: Overrides): void {
    this.state = { ...this.state, base, preview: safeOverrides(overrides) };
    this.apply();
  }

  clearPreview(): void {
    if (this.state.preview === null) return;
    this.state = { ...this.state, preview: null };
    this.apply();
  }

  /** Saves (replaces by id or appends) a theme and makes it the active one; answers the saved theme. */
  saveTheme(theme: Omit<UserTheme, "id"> & { id?: string }): UserTheme {
    const saved: UserTheme = { ...theme, id: theme.id ?? newThemeId(), overrides: safeOverrides(theme.overrides) };
    const exists = this.state.themes.some((t) => t.id === saved.id);
    const themes = exists ? this.state.themes.map((t) => (t.id === saved.id ? saved : t)) : [...this.state.themes, saved];
    this.state = { ...this.state, themes, activeId: saved.id, preview: null, base: saved.base };
    this.host.write(THEME_KEY, saved.base);
    this.persist();
    this.apply();
    this.host.skinChanged(saved.skin ?? null);
    return saved;
  }

  activate(id: string): boolean {
    const theme = this.state.themes.find((t) => t.id === id);
    if (!theme) return false;
    this.state = { ...this.state, activeId: id, preview: null, base: theme.base };
    this.host.write(THEME_KEY, theme.base);
    this.persist();
    this.apply();
    this.host.skinChanged(theme.skin ?? null);
    return true;
  }

  /** Renames a theme in the list; the look shown stays as it is. */
  renameTheme(id: string, name: string): void {
    if (!this.state.themes.some((t) => t.id === id)) return;
    this.state = { ...this.state, themes: this.state.themes.map((t) => (t.id === id ? { ...t, name } : t)) };
    this.persist();
    for (const l of this.listeners) l();
  }

  deleteTheme(id: string): void {
    const wasActive = this.state.activeId === id;
    this.state = {
      ...this.state,
      themes: this.state.themes.filter((t) => t.id !== id),
      activeId: wasActive ? null : this.state.activeId,
      preview: null,
    };
    this.persist();
    this.apply();
    if (wasActive) this.host.skinChanged(this.host.read(SKIN_KEY));
  }

  clearUserTheme(): void {
    this.state = { ...this.state, activeId: null, preview: null };
    this.persist();
    this.apply();
  }

  /** The skin shown now: the active theme's, else the one stored by earlier versions. */
  shownSkin(): string | null {
    return activeTheme(this.state)?.skin ?? this.host.read(SKIN_KEY);
  }

  private persist(): void {
    this.host.write(CUSTOM_THEMES_KEY, JSON.stringify(this.state.themes));
    if (this.state.activeId) this.host.write(CUSTOM_ACTIVE_KEY, this.state.activeId);
    else this.host.remove(CUSTOM_ACTIVE_KEY);
  }

  private apply(first = false): void {
    const h = this.host;
    const root = h.root;
    root.setAttribute("data-theme", this.state.base);
    for (const name of this.applied) root.style.removeProperty(name);
    const overrides = safeOverrides(appliedOverrides(this.state));
    for (const [name, value] of Object.entries(overrides)) root.style.setProperty(name, value);
    this.applied = Object.keys(overrides);
    if (!first) {
      root.classList.add("theme-transitioning");
      if (this.transitionTimer !== null) h.clearTimeout(this.transitionTimer);
      this.transitionTimer = h.setTimeout(() => {
        this.transitionTimer = null;
        root.classList.remove("theme-transitioning");
      }, TRANSITION_MS);
    }
    if (this.snapshotTimer !== null) h.clearTimeout(this.snapshotTimer);
    this.snapshotTimer = h.setTimeout(() => {
      this.snapshotTimer = null;
      h.saveSnapshot({ base: this.state.base, overrides }).catch(() => undefined);
    }, SNAPSHOT_DELAY_MS);
    for (const l of this.listeners) l();
  }
}

let pageStore: ThemeStore | null = null;

/** The page's one theme store, on the document, local storage and the bridge. */
export function themeStore(): ThemeStore {
  if (pageStore) return pageStore;
  const storage = (): Storage | null => {
    try {
      return window.localStorage;
    } catch {
      return null;
    }
  };
  pageStore = new ThemeStore({
    read: (key) => {
      try {
        return storage()?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    write: (key, value) => {
      try {
        storage()?.setItem(key, value);
      } catch {
        // storage full or refused: the look stays for this page's life
      }
    },
    remove: (key) => {
      try {
        storage()?.removeItem(key);
      } catch {
        // as above
      }
    },
    root: document.documentElement,
    saveSnapshot: (snapshot) => bridgeInvoke("theme_snapshot_save", snapshot),
    skinChanged: (url) => window.dispatchEvent(new CustomEvent(SKIN_EVENT, { detail: { url } })),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (id) => window.clearTimeout(id),
    log: (message) => console.warn(message),
  });
  return pageStore;
}

/** The theme state, re-rendering on every change. */
export function useThemeState(): ThemeState {
  const store = themeStore();
  return useSyncExternalStore(
    (l) => store.subscribe(l),
    () => store.get(),
  );
}
