// The text of the references a turn carried (a quote, a screenshot, a skill, a knowledge page, a workflow),
// which the native side puts in front of the message for the model: the parts, a rule, then the message.
// What the user is shown as their own message is the message.

const REFERENCES_END = "\n\n---\n\n";

/** Whether `text` begins as the first part of a references' text does: "[quote]" on a line of its own, or
 * "[<type>] <label>:" on one. */
function opensReferences(text: string): boolean {
  if (text.startsWith("[quote]\n")) return true;
  const head = /^\[([^[\]\n]+)\] ([^\n]*)\n/.exec(text);
  return head !== null && head[2] !== undefined && head[2].endsWith(":");
}

/** The message the user wrote, of a turn that carried references: the text after the rule that ends their
 * text (a referenced document may hold such a rule of its own, so the last one); any other text as it is. */
export function withoutReferences(text: string): string {
  if (!opensReferences(text)) return text;
  const end = text.lastIndexOf(REFERENCES_END);
  return end < 0 ? text : text.slice(end + REFERENCES_END.length);
}

/** Whether `text` is the start of a references' text cut before the message (a run's goal, its first
 * characters). */
export function cutInsideReferences(text: string): boolean {
  return opensReferences(text) && !text.includes(REFERENCES_END);
}
