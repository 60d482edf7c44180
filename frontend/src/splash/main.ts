import { setPageLanguage, storedLanguage, tr } from "../lib/i18n";
import { findElements, Splash } from "./splash";

setPageLanguage(storedLanguage() ?? "zh");

const elements = findElements(document);
const shell = window.__VELKOR__;
if (elements) {
  if (!shell) elements.hint.textContent = tr("splash.starting");
  else void new Splash(elements, shell).start();
}
