// The text of the references a turn carried (a quote, a screenshot, a skill, a knowledge page, a workflow),
// which the native side puts in front of the message for the model: the parts, a rule, then the message.
// What the user is shown as their own message is the message.

const REFERENCES_END = "\n\n---\n\n";
const PARTS_APART = "\n\n";
const QUOTE_HEAD = "[quote]\n";
// The file references' kinds, each with the start of the one line its missing file stands for.
const MISSING_FILE_LEADS: ReadonlyMap<string, string> = new Map([
  ["workflow", "[Workflow not found: "],
  ["skill", "[Skill not found: "],
  ["knowledge", "[Knowledge not found: "],
]);

/** The head of one part of a references' text at `at`: "[quote]" on a line of its own, or
 * "[<type>] <label>:" on one; its type ("quote" for the first form) and where its content starts. */
function partHead(text: string, at: number): { type: string; content: number } | null {
  if (text.startsWith(QUOTE_HEAD, at)) return { type: "quote", content: at + QUOTE_HEAD.length };
  // Only the first line is looked at: this is asked at every paragraph of a long document.
  if (text[at] !== "[") return null;
  const head = /^\[([^[\]\n]+)\] ([^\n]*)\n/.exec(text.slice(at, text.indexOf("\n", at) + 1 || undefined));
  if (head === null || head[1] === undefined || head[2] === undefined || !head[2].endsWith(":")) return null;
  return { type: head[1], content: at + head[0].length };
}

/** Whether `text` begins as the first part of a references' text does. */
function opensReferences(text: string): boolean {
  return partHead(text, 0) !== null;
}

/** Where the part whose content starts at `content` ends: at the next part's head when one follows before
 * the last rule; the last part at the rule that ends the references. A screenshot's or an unknown type's
 * part, or a missing file's, is one line. A quote (a selection of the conversation as shown, where a rule is
 * a line, not dashes) ends at the first rule. A document may hold rules of its own: it ends at the first
 * rule after a line break of its own (a text file ends with one), else at the last rule (`lastRule`: where
 * the turn's last rule starts). -1: no end. */
function partEnd(turn: string, type: string, content: number, lastRule: number): number {
  const missingLead = MISSING_FILE_LEADS.get(type);
  if ((missingLead === undefined && type !== "quote") || (missingLead !== undefined && turn.startsWith(missingLead, content))) {
    return turn.indexOf("\n", content);
  }
  if (lastRule < content) return -1;
  for (let apart = turn.indexOf(PARTS_APART, content); apart !== -1 && apart < lastRule; apart = turn.indexOf(PARTS_APART, apart + 1)) {
    if (partHead(turn, apart + PARTS_APART.length) !== null) return apart;
  }
  const firstRule = turn.indexOf(REFERENCES_END, content);
  if (type === "quote") return firstRule;
  for (let rule = firstRule; rule !== -1; rule = turn.indexOf(REFERENCES_END, rule + 1)) {
    if (rule > content && turn[rule - 1] === "\n") return rule;
  }
  return lastRule;
}

/** Where the message starts, found part by part from the first; -1 when the turn is not of that shape. */
function messageStart(turn: string): number {
  // Looked for once: a turn of many parts would otherwise be searched to its end for every part.
  const lastRule = turn.lastIndexOf(REFERENCES_END);
  let at = 0;
  for (let head = partHead(turn, at); head !== null; head = partHead(turn, at)) {
    const end = partEnd(turn, head.type, head.content, lastRule);
    if (end === -1) return -1;
    if (turn.startsWith(REFERENCES_END, end)) return end + REFERENCES_END.length;
    if (!turn.startsWith(PARTS_APART, end)) return -1;
    at = end + PARTS_APART.length;
  }
  return -1;
}

/** The message the user wrote, of a turn that carried references: the text after the rule that ends their
 * text, found part by part, so a rule the message holds stays in it; any other text as it is. */
export function withoutReferences(text: string): string {
  if (!opensReferences(text)) return text;
  const start = messageStart(text);
  if (start !== -1) return text.slice(start);
  // Not of the parts' shape: after the last rule, as a referenced document may hold one of its own.
  const end = text.lastIndexOf(REFERENCES_END);
  return end < 0 ? text : text.slice(end + REFERENCES_END.length);
}

/** Whether `text` is the start of a references' text cut before the message (a run's goal, its first
 * characters). */
export function cutInsideReferences(text: string): boolean {
  return opensReferences(text) && !text.includes(REFERENCES_END);
}
