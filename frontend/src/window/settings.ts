// The main window's settings as its pages share them: the language of its texts, the model choice (the
// models page where it is built, the small model dialog where not) and the first-run set-up.
import { useCallback, useEffect, useRef, useState } from "react";
import { bridgeInvoke, bridgeListen } from "../bridge";
import { languageOf } from "../lib/lookup";
import { MODELS_CHANGED_EVENT } from "../lib/models";
import { onboardingDone } from "../lib/onboarding";
import { languageReady, loadLanguage, setPageLanguage, storedLanguage, translate, type Language } from "../lib/i18n";
import { isBuilt } from "../overlays";
import type { OverlayArg, OverlayId } from "../overlayTypes";
import type { AppState } from "./startup";

export function useLanguage() {
  const [language, setShown] = useState<Language>(() => storedLanguage() ?? "zh");
  // A language is shown once its texts are loaded, so a switch never shows keys or half the page in the
  // language it left; of switches made while one loads, the last one wins.
  const wanted = useRef(language);
  const setLanguage = useCallback((next: Language) => {
    wanted.current = next;
    if (languageReady(next)) {
      setShown(next);
      return;
    }
    loadLanguage(next).then(
      () => wanted.current === next && setShown(next),
      (error: unknown) => console.error(`the ${next} texts did not load`, error),
    );
  }, []);
  useEffect(() => {
    if (storedLanguage()) return;
    // The native side keeps the choice as the language page sends it, a tag ("en-US").
    bridgeInvoke("get_language")
      .then((l) => typeof l === "string" && l.trim() !== "" && setLanguage(languageOf(l)))
      .catch(() => undefined);
  }, [setLanguage]);
  // The texts made outside React (the conversation's notices and messages) follow the same choice; set
  // while rendering, so nothing this render starts reads the previous language.
  setPageLanguage(language);
  const t = useCallback((key: string, ...args: Array<string | number>) => translate(language, key, ...args), [language]);
  return { language, setLanguage, t };
}

// `configured`: whether start-up found a model configured (null until it has asked).
export function useModelChoice(appState: AppState, configured: boolean | null, open: (id: OverlayId, arg?: OverlayArg) => void) {
  // Counts changes of the models (a switch, new metadata): the composer's model chip reads them again.
  const [refresh, setRefresh] = useState(0);
  const modelsChanged = useCallback(() => setRefresh((n) => n + 1), []);
  const [dialog, setDialog] = useState(false);
  // The first-run set-up shows, from the window's first drawing, until a model is configured (or the user
  // skips it for now).
  const [dismissed, setDismissed] = useState(onboardingDone);
  const onboarding = appState === "ready" && configured === false && !dismissed;

  useEffect(() => {
    const heard = bridgeListen("model-metadata-updated", modelsChanged);
    window.addEventListener(MODELS_CHANGED_EVENT, modelsChanged);
    return () => {
      void heard.then((f) => f());
      window.removeEventListener(MODELS_CHANGED_EVENT, modelsChanged);
    };
  }, [modelsChanged]);

  const openModels = useCallback(
    (view?: string) => {
      if (isBuilt("models")) open("models", view === "dravik" ? { view } : undefined);
      else setDialog(true);
    },
    [open],
  );

  // Pages ask for the models page by a page-internal event.
  useEffect(() => {
    const onNav = (e: Event) => openModels((e as CustomEvent<{ view?: string }>).detail?.view);
    window.addEventListener("velkor-nav-models", onNav);
    return () => window.removeEventListener("velkor-nav-models", onNav);
  }, [openModels]);

  const onboarded = useCallback(() => {
    setDismissed(true);
    modelsChanged();
  }, [modelsChanged]);

  return { refresh, modelsChanged, dialog, setDialog, openModels, onboarding, onboarded };
}
