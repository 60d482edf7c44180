// The chat header's button that shows the managed browser's window (starting the browser when needed).
import { Globe } from "lucide-react";
import { useState } from "react";
import type { Invoke } from "../../bridge";
import { friendlyError } from "../../lib/friendlyError";
import { useT } from "../../lib/i18n";
import { isWebAddress } from "../../lib/links";
import type { Notify } from "../../window/notices";

// The page a browser started from here opens, when the user has named one; the project has no page of its
// own to open, and the browser then shows its own start page.
export const HOME_PAGE_KEY = "velkor_browser_home";

function homePage(): string | null {
  const stored = window.localStorage.getItem(HOME_PAGE_KEY)?.trim() ?? "";
  return stored !== "" && isWebAddress(stored) ? stored : null;
}

export function BrowserButton({ invoke, running, notify }: { invoke: Invoke; running: boolean; notify: Notify }) {
  const t = useT();
  const [busy, setBusy] = useState(false);
  return (
    <button
      data-testid="open-browser"
      title={t("chatHeader.browserTitle")}
      aria-busy={busy}
      onClick={() => {
        if (busy) return;
        setBusy(true);
        notify(t("chatHeader.browserStarting"), "info");
        // A running task may be using the browser: it is shown as it is, not sent elsewhere.
        invoke("browser_show_window", { defaultUrl: running ? null : homePage() })
          .catch((e: unknown) => notify(friendlyError(e, t("chatHeader.browserFailed")), "warning"))
          .finally(() => setBusy(false));
      }}
    >
      <Globe size={14} />
      <span>{t("chatHeader.browser")}</span>
    </button>
  );
}
