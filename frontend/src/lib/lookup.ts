// One text of a table in a language. English falls back to the Chinese text, then to the key itself;
// "{0}", "{1}"... take the arguments. Free of React, so a plain script (the phone's loading guard) can
// bundle just the table it shows.
export type Language = "zh" | "en";

export type TextTable = Record<string, { zh: string; en?: string }>;

export function lookup(table: TextTable, language: Language, key: string, args: ReadonlyArray<string | number>): string {
  const entry = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
  return fillArgs(entry ? (language === "en" ? entry.en ?? entry.zh : entry.zh) : key, args);
}

/** A text with its "{0}", "{1}"... replaced by the arguments; a placeholder with no argument stays. */
export function fillArgs(text: string, args: ReadonlyArray<string | number>): string {
  return text.replace(/\{(\d+)\}/g, (whole, index: string) => {
    const value = args[Number(index)];
    return value === undefined ? whole : String(value);
  });
}

/** The language of a stored choice or a language tag ("zh-CN", "en-US", as the language page keeps it on
 * the native side): any value starting with "zh" is Chinese, any other English; nothing at all falls back
 * to Chinese. */
export function languageOf(value: unknown): Language {
  if (typeof value !== "string" || value.trim() === "") return "zh";
  return value.trim().toLowerCase().startsWith("zh") ? "zh" : "en";
}

// Where the language page keeps the user's choice.
export const LANGUAGE_KEY = "velkor_language";

/** The language the user chose, as the language page stores it; null when none was chosen. */
export function storedLanguage(): Language | null {
  try {
    const v = window.localStorage.getItem(LANGUAGE_KEY);
    return v === "en" || v === "zh" ? v : null;
  } catch {
    return null;
  }
}
