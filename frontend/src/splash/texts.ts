// The splash page's texts in the user's language. The page is the first the web process loads, before
// the main window's: it takes its own two texts and the lookup, free of React, rather than the whole
// interface dictionary the other pages share (some 180 KB of script to parse and tables to build).
import { lookup, storedLanguage, type Language } from "../lib/lookup";
import { SPLASH_TEXTS } from "../lib/texts/splash";

let language: Language = "zh";

/** The page's language, as the user chose it on the language page (Chinese when none was chosen). */
export function takeStoredLanguage(): void {
  language = storedLanguage() ?? "zh";
}

export function splashText(key: string): string {
  return lookup(SPLASH_TEXTS, language, key, []);
}
