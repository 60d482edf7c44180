// The one gate through which a link leaves the window: only web addresses, and only into the agent's
// browser. Everything else (javascript:, file:, data:, the app's own scheme) goes nowhere.
import { bridgeInvoke } from "../bridge";

export function isWebAddress(href: string | null | undefined): href is string {
  if (!href) return false;
  try {
    const url = new URL(href);
    return url.protocol === "http:" || url.protocol === "https:";
  } catch {
    return false;
  }
}

export async function openExternal(href: string): Promise<void> {
  if (!isWebAddress(href)) return;
  // The agent's browser opens it in a new page of its window (the native side holds the same rule).
  try {
    await bridgeInvoke("browser_open_url", { url: href });
  } catch (error) {
    console.warn("[links] the agent's browser did not open the link", error);
  }
}
