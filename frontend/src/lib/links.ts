// The one gate through which a link leaves the window: only web addresses, into the agent's browser, or
// the desktop's default browser when the agent's cannot take it. Everything else (javascript:, file:,
// data:, the app's own scheme) goes nowhere. File paths in a message open the file preview instead.
import { bridgeInvoke } from "../bridge";
import { friendlyError } from "./friendlyError";
import { tr } from "./i18n";

export function isWebAddress(href: string | null | undefined): href is string {
  if (!href) return false;
  try {
    const url = new URL(href);
    return url.protocol === "http:" || url.protocol === "https:";
  } catch {
    return false;
  }
}

/** The project's public page for feedback: reports, wishes and questions. */
export const FEEDBACK_URL = "https://github.com/velkor/velkor/issues";

let failureNotice: (text: string) => void = () => undefined;

/** Where the page tells the user that a link could not be opened (the main window's notices). */
export function setLinkFailureNotice(show: (text: string) => void): () => void {
  failureNotice = show;
  return () => {
    if (failureNotice === show) failureNotice = () => undefined;
  };
}

export async function openExternal(href: string): Promise<void> {
  if (!isWebAddress(href)) return;
  // The agent's browser opens it in a new page of its window (the native side holds the same rule).
  try {
    await bridgeInvoke("browser_open_url", { url: href });
  } catch (error) {
    console.warn("[links] the agent's browser did not open the link; the desktop's browser gets it", error);
    try {
      await bridgeInvoke("open_external", { url: href });
    } catch (fallback) {
      console.warn("[links] the desktop's browser did not open the link either", fallback);
      failureNotice(friendlyError(error, tr("links.openFailed")));
    }
  }
}

/** Asks the window to show a file of the conversation in the file preview (sending annotations back). */
export function openFilePreview(path: string): void {
  window.dispatchEvent(new CustomEvent(OPEN_PREVIEW_EVENT, { detail: { path } }));
}

export const OPEN_PREVIEW_EVENT = "velkor:open-file-preview";
