// The interface's texts by dotted key: a Chinese text for each and an English one for most. A lookup in
// English falls back to the Chinese text, then to the key itself; "{0}", "{1}"... take the arguments.
// The Chinese texts come with the page (the records and the fallback need them whatever the language); the
// English ones are a chunk of their own, loaded by loadLanguage before the page shows anything in English.
import { createContext, useContext } from "react";
import { fillArgs, storedLanguage, type Language } from "./lookup";
import CHINESE from "./dictionary?lang=zh";

export { storedLanguage, type Language };

const has = (table: Readonly<Record<string, string>>, key: string) => Object.prototype.hasOwnProperty.call(table, key);

// The English texts that differ from the Chinese ones, once they are loaded.
let english: Readonly<Record<string, string>> | null = null;
let englishLoad: Promise<void> | null = null;

/** Hands the page its English texts itself (a page that bundles them rather than loading them). */
export function provideEnglish(texts: Readonly<Record<string, string>>): void {
  english = texts;
}

/** Whether translate gives a language's own texts now. */
export function languageReady(language: Language): boolean {
  return language === "zh" || english !== null;
}

/**
 * Makes a language's texts ready; settles once translate gives them. A failed load may be tried again, and
 * until one succeeds English lookups give the Chinese texts, never a key.
 */
export function loadLanguage(language: Language): Promise<void> {
  if (languageReady(language)) return Promise.resolve();
  englishLoad ??= import("./dictionary?lang=en").then(
    (m) => provideEnglish(m.default),
    (error: unknown) => {
      englishLoad = null;
      throw error;
    },
  );
  return englishLoad;
}

/**
 * Runs `then` once a language's texts are ready: at once when they are, after their load otherwise, and after
 * a failed load as well (its failure logged), when the Chinese texts show rather than nothing.
 */
export function whenLanguageReady(language: Language, then: () => void): void {
  if (languageReady(language)) {
    then();
    return;
  }
  loadLanguage(language).then(then, (error: unknown) => {
    console.error(`the ${language} texts did not load`, error);
    then();
  });
}

/** Whether the dictionary has a text under this key. */
export function hasText(key: string): boolean {
  return has(CHINESE, key);
}

export function translate(language: Language, key: string, ...args: Array<string | number>): string {
  const own = language === "en" && english && has(english, key) ? english[key] : undefined;
  return fillArgs(own ?? (has(CHINESE, key) ? CHINESE[key] : undefined) ?? key, args);
}

// The language of the texts made outside React (the conversation's notices and messages, the splash, the
// phone's controller): each page's entry sets it as soon as it knows the user's choice.
let pageLanguage: Language = "zh";

export function setPageLanguage(language: Language): void {
  pageLanguage = language;
}

/** A text in the page's language. */
export function tr(key: string, ...args: Array<string | number>): string {
  return translate(pageLanguage, key, ...args);
}

/** A date and time as the page's language writes it (2026/12/29 09:00:00, or 29/12/2026, 09:00:00), never the
 * browser's own locale, which in the window is US English whatever the user chose. */
export function pageTime(at: Date): string {
  return at.toLocaleString(pageLanguage === "en" ? "en-GB" : "zh-CN", { hour12: false });
}

/**
 * A text written into data another side keeps or reads back (a stored record, the log, a marker a prompt
 * names): it has one form whatever the page's language.
 */
export function recordText(key: string, ...args: Array<string | number>): string {
  return translate("zh", key, ...args);
}

export type Translate = (key: string, ...args: Array<string | number>) => string;

export const LanguageContext = createContext<Translate>((key, ...args) => translate("zh", key, ...args));

export function useT(): Translate {
  return useContext(LanguageContext);
}

/** Switches the window's language at once (the language page). */
export const SetLanguageContext = createContext<(language: Language) => void>(() => undefined);
