// Which link targets in model output may be followed, and how. The main window lets only web addresses
// leave, through its link gate; the phone page opens web and mail addresses in a new tab without opener
// or referrer. Everything else shows as its text.
import { createContext } from "react";
import { isWebAddress } from "../lib/links";

export interface LinkPolicy {
  allowed(href: string | null | undefined): href is string;
  // Opens an allowed link as an ordinary new-tab link instead of through the window's gate.
  newTab: boolean;
}

export function isMailAddress(href: string | null | undefined): href is string {
  return typeof href === "string" && /^mailto:/i.test(href.trim());
}

export const WINDOW_LINKS: LinkPolicy = { allowed: isWebAddress, newTab: false };
export const PHONE_LINKS: LinkPolicy = {
  allowed: (href): href is string => isWebAddress(href) || isMailAddress(href),
  newTab: true,
};

export const LinkPolicyContext = createContext<LinkPolicy>(WINDOW_LINKS);
