import { fillTexts, findElements, Splash } from "./splash";
import { splashText, takeStoredLanguage } from "./texts";

takeStoredLanguage();
fillTexts(document, splashText);

const elements = findElements(document);
const shell = window.__VELKOR__;
// Without the shell's interface the page keeps its starting text.
if (elements && shell) void new Splash(elements, shell).start();
