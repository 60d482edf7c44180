// The page's local settings. A page without storage (or with it full) keeps working: reads find nothing,
// writes are remembered for this page's life only.

export function readSetting(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeSetting(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // nothing to keep it in
  }
}
