// The interface dictionary: dotted keys, a Chinese text for each and an English one for most. A lookup in
// English falls back to the Chinese text, then to the key itself; "{0}", "{1}"... take the arguments.
import { createContext, useContext } from "react";
import { lookup, storedLanguage, type Language, type TextTable } from "./lookup";
import { APP_TEXTS } from "./texts/app";
import { RECORD_TEXTS } from "./texts/records";
import { PREVIEW_TEXTS } from "./texts/preview";
import { ABOUT_TEXTS } from "./texts/about";
import { SHELL_TEXTS } from "./texts/shell";
import { CAPABILITY_TEXTS } from "./texts/capability";
import { SETTINGS_TEXTS } from "./texts/settings";
import { MODELS_TEXTS } from "./texts/models";
import { CAPTURE_TEXTS, DICT_OCR_TEXTS } from "./texts/capture";
import { SESSION_RAIL_TEXTS } from "./texts/sessionRail";
import { WORKFLOW_TEXTS } from "./texts/workflow";
import { CANVAS_TEXTS } from "./texts/canvas";
import { THEME_TEXTS } from "./texts/themes";
import { PLUGIN_TEXTS } from "./texts/plugins";
import { MOBILE_TEXTS } from "./texts/mobile";
import { PHONE_GUARD_TEXTS, PHONE_TEXTS } from "./texts/phone";
import { COMPOSER_TEXTS } from "./texts/composer";
import { SPLASH_TEXTS } from "./texts/splash";
import { HUD_TEXTS } from "./texts/hud";

export { storedLanguage, type Language };

export const DICTIONARY: TextTable = {
  ...SHELL_TEXTS,
  ...ABOUT_TEXTS,
  ...CAPABILITY_TEXTS,
  ...SETTINGS_TEXTS,
  ...MODELS_TEXTS,
  ...CAPTURE_TEXTS,
  ...DICT_OCR_TEXTS,
  ...SESSION_RAIL_TEXTS,
  ...WORKFLOW_TEXTS,
  ...CANVAS_TEXTS,
  ...THEME_TEXTS,
  ...PLUGIN_TEXTS,
  ...MOBILE_TEXTS,
  ...PHONE_TEXTS,
  ...PHONE_GUARD_TEXTS,
  ...APP_TEXTS,
  ...SPLASH_TEXTS,
  ...HUD_TEXTS,
  ...COMPOSER_TEXTS,
  ...RECORD_TEXTS,
  ...PREVIEW_TEXTS,
};

export function translate(language: Language, key: string, ...args: Array<string | number>): string {
  return lookup(DICTIONARY, language, key, args);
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
