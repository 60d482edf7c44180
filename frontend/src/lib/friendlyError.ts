// One rule set turns a failed command's error into what a person can act on. The first rule that matches
// wins; the caller gives the text shown when nothing useful is left.
import { backendErrorMessage, commandFailureText } from "../bridge";
import { tr } from "./i18n";

function textOf(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "message" in error) {
    const m = (error as { message: unknown }).message;
    if (typeof m === "string") return m;
  }
  return error === undefined || error === null ? "" : String(error);
}

const HTTP_ERROR_STATUS = /\b[45]\d\d\b/;

// The lead of the native model-list fetch's refusal of an answer it cannot read as JSON ("解析响应失败: not
// JSON", or "…: empty body"): it names the failure in its own words, not the JSON parser's.
const UNREADABLE_ANSWER_LEAD = "解析响应失败:";

// The leads of the native side's failures to start or reach the managed browser: their texts say what
// happened (no window as root or without a display, a sandbox that cannot start, the browser's own last
// words) and are shown as they stand, since no rule here can tell those cases apart from a part of them.
const BROWSER_LAUNCH_LEADS = ["Failed to launch browser: ", "Browser automation unavailable: "];
// Among them, the native side's own reasons no window can be shown: said in the window's language, in one
// line, with what became of the agent's browser.
const NO_WINDOW_LEAD = "No browser window can be shown: ";
const NO_WINDOW_REASONS: Array<[string, string]> = [
  ["the program runs as root", "error.browserSandbox"],
  ["a visible browser cannot start its sandbox", "error.browserSandbox"],
  ["no display is set", "error.browserNoDisplay"],
  ["no X server answers at DISPLAY", "error.browserNoDisplay"],
  ["no Wayland compositor answers at WAYLAND_DISPLAY", "error.browserNoDisplay"],
];
const KEEPS_HEADLESS = "the browser keeps running headless with its tabs";

function browserLaunchText(own: string): string {
  const at = own.indexOf(NO_WINDOW_LEAD);
  if (at < 0) return own;
  const why = own.slice(at + NO_WINDOW_LEAD.length);
  const reason = NO_WINDOW_REASONS.find(([lead]) => why.startsWith(lead));
  if (!reason) return own;
  return tr(reason[1]) + (why.includes(KEEPS_HEADLESS) ? tr("error.browserKeepsHeadless") : "");
}

// Each rule's pattern and the key of the text it gives.
const RULES: Array<[RegExp, string]> = [
  [/browser automation is busy|is busy: another operation/i, "error.browserBusy"],
  // Besides the usual words, the program's own HTTP client's: an address it could not connect to, and its
  // connect, whole-request and idle time-outs ("not ready within", "took longer than", "no data from").
  [
    /\bdns\b|lookup|error sending request|send request|tcp connect|connection refused|\brefused\b|connection reset|\breset\b|connection closed|\bclosed\b|timed? ?out|timeout|could not connect|couldn't connect|not ready within|took longer than|no data from/i,
    "error.unreachable",
  ],
  [/\b401\b|unauthorized|invalid api key|incorrect api key|invalid[_ ]api[_ ]key|authentication/i, "error.keyRefused"],
  [/\b403\b|forbidden/i, "error.keyForbidden"],
  [/\b404\b/, "error.notFound"],
  [/\b429\b|rate limit/i, "error.rateLimited"],
  [/\b50\d\b|internal server error|bad gateway|service unavailable/i, "error.serverFault"],
  [new RegExp(`^${UNREADABLE_ANSWER_LEAD}|expected value|expected ident|invalid json|eof while parsing`, "i"), "error.notModelList"],
];

// The failure's own text, or what reads in its place when there is none worth showing: the text of a
// backend without the command, or the fallback; null when the text stands.
function ownText(error: unknown, fallback: string): { text: string; shown: string | null } {
  const whole = textOf(error);
  const at = whole.indexOf("failed:");
  const text = backendErrorMessage((at >= 0 ? whole.slice(at + "failed:".length) : whole).trim());
  const missingCommand = /command\s+\S+\s+(not found|not allowed)|unknown command/i.test(text);
  if (missingCommand && !HTTP_ERROR_STATUS.test(text)) return { text, shown: tr("error.backendTooOld") };
  if (text === "" || /ipc invoke/i.test(text)) return { text, shown: fallback };
  return { text, shown: null };
}

export function friendlyError(error: unknown, fallback: string = tr("error.fallback")): string {
  const own = commandFailureText(error).trim();
  if (BROWSER_LAUNCH_LEADS.some((lead) => own.startsWith(lead))) return browserLaunchText(own);
  const { text, shown } = ownText(error, fallback);
  if (shown !== null) return shown;
  for (const [pattern, key] of RULES) {
    if (pattern.test(text)) return tr(key);
  }
  return text;
}

/** The failure of a command that reaches no network (the workflow, schedule and chat-agent commands) in the
 * native side's own words. Those quote what the user named (an input called "timeout", a step called
 * "reset cache"), which the rules of friendlyError would take for an unreachable address. */
export function commandError(error: unknown, fallback: string = tr("error.fallback")): string {
  const { text, shown } = ownText(error, fallback);
  return shown ?? text;
}
