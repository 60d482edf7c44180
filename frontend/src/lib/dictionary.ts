// The interface dictionary, whole: every table of texts the pages share, with both languages of each text.
// The pages never load it as it is: the build hands them one language at a time (the "?lang=zh" and
// "?lang=en" forms of this module, scripts/text-languages.mjs), the Chinese texts always and the English
// ones when the window shows English. The tests read it whole.
import type { TextTable } from "./lookup";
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
import { TURN_TEXTS } from "./texts/turns";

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
  ...TURN_TEXTS,
};
