import { findElements, Splash } from "./splash";

const elements = findElements(document);
const shell = window.__VELKOR__;
if (elements) {
  if (!shell) elements.hint.textContent = "正在启动…";
  else void new Splash(elements, shell).start();
}
