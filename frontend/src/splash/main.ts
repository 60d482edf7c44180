import { findElements, Splash } from "./splash";
import { splashText, takeStoredLanguage } from "./texts";

takeStoredLanguage();

const elements = findElements(document);
const shell = window.__VELKOR__;
if (elements) {
  if (!shell) elements.hint.textContent = splashText("splash.starting");
  else void new Splash(elements, shell).start();
}
