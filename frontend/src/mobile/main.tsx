// The phone page's entry: theme and text size before the first render, the service worker, the
// controller and the screens.
import "./language";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { browserEnv, MobileController } from "./controller";
import { applyStoredLook } from "./look";
import "./mobile.css";

declare global {
  interface Window {
    __velkorMounted?: boolean;
    __velkorMobile?: MobileController;
  }
}

applyStoredLook();

// The phone server's policy admits no inline script, so the worker is registered from here.
if ("serviceWorker" in navigator && window.isSecureContext) {
  window.addEventListener("load", () => {
    navigator.serviceWorker.register("./sw.js").catch(() => undefined);
  });
}

const controller = new MobileController(browserEnv());
window.__velkorMobile = controller;
const root = document.getElementById("root");
if (root) {
  window.__velkorMounted = true;
  createRoot(root).render(
    <StrictMode>
      <App c={controller} />
    </StrictMode>,
  );
  void controller.start();
}
