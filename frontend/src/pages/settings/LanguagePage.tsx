// "语言": Chinese or English for the page texts, switched at once and sent to the native side.
import { useContext, useEffect, useState } from "react";
import { bridgeInvoke } from "../../bridge";
import { SetLanguageContext, useT } from "../../lib/i18n";
import { readSetting, writeSetting } from "../../lib/storage";
import type { OverlayProps } from "../../overlayTypes";
import { languageOf } from "./logic";
import "./settings.css";

export default function LanguagePage({ embedded }: OverlayProps) {
  const t = useT();
  const setLanguage = useContext(SetLanguageContext);
  const [chosen, setChosen] = useState<"zh" | "en">(() => languageOf(readSetting("velkor_language")));

  useEffect(() => {
    let live = true;
    const fallback = () => languageOf(readSetting("velkor_language"));
    bridgeInvoke("get_language")
      .then((l) => live && setChosen(typeof l === "string" && l.trim() !== "" ? languageOf(l) : fallback()))
      .catch(() => live && setChosen(fallback()));
    return () => {
      live = false;
    };
  }, []);

  const choose = (lang: "zh" | "en") => {
    setChosen(lang);
    setLanguage(lang);
    writeSetting("velkor_language", lang);
    void bridgeInvoke("set_language", { lang: lang === "zh" ? "zh-CN" : "en-US" }).catch(() => undefined);
  };

  return (
    <div className={`settings-page language-page ${embedded ? "embedded" : ""}`} data-testid="language-page">
      <div className="segmented" role="radiogroup">
        {(["zh", "en"] as const).map((l) => (
          <button key={l} role="radio" aria-checked={chosen === l} data-lang={l} className={chosen === l ? "active" : ""} onClick={() => choose(l)}>
            {t(`lang.${l}`)}
          </button>
        ))}
      </div>
    </div>
  );
}
