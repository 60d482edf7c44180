// JSON that keeps integers a script number cannot hold (past 2^53, such as chat or account ids) exact: such
// an integer is read as a LosslessNumber and written back with its digits; every other number is a plain
// number. A copy keeps those values as they are (structuredClone would turn them into plain objects).
import { isInteger, isLosslessNumber, isSafeNumber, LosslessNumber, parse, stringify } from "lossless-json";

function readNumber(text: string): number | LosslessNumber {
  return isInteger(text) && !isSafeNumber(text) ? new LosslessNumber(text) : parseFloat(text);
}

/** Reads JSON text; integers outside the safe range become LosslessNumber values. */
export function parseLossless(text: string): unknown {
  return parse(text, null, readNumber);
}

/** A number typed as text (blanks around it, a leading "+" or zeros allowed): an integer outside the safe
 * range as a LosslessNumber with its digits, any other finite number as a plain number; null when the text
 * is not one. */
export function numberOfText(text: string): number | LosslessNumber | null {
  const n = Number(text.trim());
  if (!Number.isFinite(n)) return null;
  const digits = text.trim().replace(/^\+/, "").replace(/^(-?)0+(?=\d)/, "$1");
  return isInteger(digits) && !isSafeNumber(digits) ? new LosslessNumber(digits) : n;
}

/** Writes JSON text, LosslessNumber values with their own digits. */
export function stringifyLossless(value: unknown, space?: number): string {
  return stringify(value, null, space) ?? "null";
}

/** A deep copy of JSON data that keeps LosslessNumber values. */
export function copyLossless<T>(value: T): T {
  if (Array.isArray(value)) return value.map((v) => copyLossless(v)) as T;
  if (value === null || typeof value !== "object" || isLosslessNumber(value)) return value;
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value)) out[k] = copyLossless(v);
  return out as T;
}

export { isLosslessNumber };
