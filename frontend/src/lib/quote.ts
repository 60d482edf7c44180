// Quote references: the id is stable for the same text, so quoting one passage twice gives one chip.
import { tr } from "./i18n";

export const QUOTE_LABEL_LIMIT = 2000;

// djb2 over UTF-16 code units, wrapped to 32 bits and read unsigned.
export function djb2(text: string): number {
  let h = 5381;
  for (let i = 0; i < text.length; i++) {
    h = (Math.imul(h, 33) + text.charCodeAt(i)) >>> 0;
  }
  return h >>> 0;
}

export interface QuoteReference {
  type: "quote";
  id: string;
  label: string;
}

export function quoteReference(text: string): QuoteReference {
  const trimmed = text.trim();
  const chars = Array.from(trimmed);
  const label =
    chars.length > QUOTE_LABEL_LIMIT ? chars.slice(0, QUOTE_LABEL_LIMIT).join("") + tr("quote.truncated") : trimmed;
  return { type: "quote", id: "q" + djb2(text).toString(36), label };
}
