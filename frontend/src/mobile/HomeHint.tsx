// The home-screen hint: on the relay origin how to add the page to the home screen, on the local network
// that no icon is needed at home; closed once per kind of origin, never shown in the installed app.
import { useState } from "react";
import { useT } from "../lib/i18n";
import { isPrivateHost, safeGet, safeSet } from "./hosts";

const KEY = "velkor_mobile_a2hs_dismissed";
const KEY_LAN = "velkor_mobile_a2hs_dismissed_lan";

function local(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function HomeHint() {
  const t = useT();
  const lan = isPrivateHost(window.location.hostname);
  const key = lan ? KEY_LAN : KEY;
  const standalone = window.matchMedia?.("(display-mode: standalone)").matches === true;
  const [closed, setClosed] = useState(() => safeGet(local(), key) === "1");
  if (standalone || closed) return null;
  const ios = /iPhone|iPad|iPod/.test(navigator.userAgent);
  return (
    <aside className="m-hint">
      <div>
        <strong>{lan ? t("mobile.a2hsLanTitle") : t("mobile.a2hsTitle")}</strong>
        <p className="m-muted">{lan ? t("mobile.a2hsLanNote") : ios ? t("mobile.a2hsIosStep") : t("mobile.a2hsAndroidStep")}</p>
      </div>
      <button
        type="button"
        aria-label={t("mobile.closeHint")}
        onClick={() => {
          safeSet(local(), key, "1");
          setClosed(true);
        }}
      >
        ×
      </button>
    </aside>
  );
}
