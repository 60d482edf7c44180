// Theme and text size of the phone page, kept in local storage.
import { safeGet, safeSet } from "./hosts";

export const THEME_KEY = "velkor_mobile_theme";
export const FONT_KEY = "velkor_mobile_fontsize";
export type Theme = "light" | "dark";
export type FontSize = "standard" | "large" | "xlarge";

function local(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function storedTheme(): Theme {
  return safeGet(local(), THEME_KEY) === "light" ? "light" : "dark";
}

export function storedFontSize(): FontSize {
  const v = safeGet(local(), FONT_KEY);
  return v === "large" || v === "xlarge" ? v : "standard";
}

export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  if (theme === "dark") root.setAttribute("data-theme", "dark");
  else root.removeAttribute("data-theme");
  document.querySelector('meta[name="theme-color"]')?.setAttribute("content", theme === "dark" ? "#0d0d10" : "#ffffff");
}

export function applyFontSize(size: FontSize): void {
  if (size === "standard") document.documentElement.removeAttribute("data-fontsize");
  else document.documentElement.setAttribute("data-fontsize", size);
}

export function setTheme(theme: Theme): void {
  safeSet(local(), THEME_KEY, theme);
  applyTheme(theme);
}

export function setFontSize(size: FontSize): void {
  safeSet(local(), FONT_KEY, size);
  applyFontSize(size);
}

export function applyStoredLook(): void {
  applyTheme(storedTheme());
  applyFontSize(storedFontSize());
}
