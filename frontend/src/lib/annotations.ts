// The annotation editor's fields as the annotation commands take them.
import type { CommandCall } from "../bridge";
import type { Annotation } from "../generated/commands.gen";
import { tr } from "./i18n";
import { cutInsideReferences, withoutReferences } from "./references";

export interface AnnotationDraft {
  keyword: string;
  keywords: string;
  description: string;
  paths: string;
  tags: string;
  group: string;
  priority: string;
}

export function splitKeywords(text: string): string[] {
  return text.split(/[,，、\n]/).map((k) => k.trim()).filter((k) => k !== "");
}

export function splitLines(text: string): string[] {
  return text.split("\n").map((k) => k.trim()).filter((k) => k !== "");
}

export function splitTags(text: string): string[] {
  return text.split(/[,，]/).map((k) => k.trim()).filter((k) => k !== "");
}

// The annotations the user keeps, as get_annotations answers them (outside the shell: none).
export function userAnnotations(answer: readonly Annotation[] | null): Annotation[] {
  return (answer ?? []).filter((a) => !a.builtin);
}

export function draftOf(a: Annotation | null): AnnotationDraft {
  return a
    ? {
        keyword: a.keyword,
        keywords: a.keywords.join(", "),
        description: a.description,
        paths: a.paths.join("\n"),
        tags: a.tags.join(", "),
        group: a.group,
        priority: String(a.priority),
      }
    : { keyword: "", keywords: "", description: "", paths: "", tags: "", group: "custom", priority: "0" };
}

// The command and its arguments for saving the draft (of `original` when it edits one), or the reason it
// cannot be saved. update_annotation leaves the further keywords as they were: an edit that changes them
// saves through add_annotation, which changes the annotation of the same keyword in place.
export function annotationSave(
  draft: AnnotationDraft,
  original: Annotation | null,
): { error: string } | CommandCall<"add_annotation" | "update_annotation"> {
  // The keyword of an annotation being edited is the key it is stored under, as stored (the model may
  // have saved it with spaces around it); only a new one is trimmed.
  const keyword = original !== null ? original.keyword : draft.keyword.trim();
  const description = draft.description.trim();
  if (keyword === "" || description === "") return { error: tr("annotations.required") };
  const parsed = Number.parseInt(draft.priority.trim(), 10);
  const common = {
    keyword,
    description,
    paths: splitLines(draft.paths),
    tags: splitTags(draft.tags),
    group: draft.group.trim() || "custom",
    priority: Number.isFinite(parsed) ? parsed : 0,
  };
  const keywords = splitKeywords(draft.keywords);
  const sameKeywords = original !== null && keywords.length === original.keywords.length && keywords.every((k, i) => k === original.keywords[i]);
  if (original !== null && sameKeywords) return { command: "update_annotation", args: common };
  return { command: "add_annotation", args: { ...common, keywords } };
}

// A turn that names the user's annotations reaches the model with their lines in front ("[相关标注: …] …",
// one a line, then a blank line, then the message); the user's own message is what follows.
const ANNOTATION_LEAD = "[相关标注: ";

/** The message the user wrote, without the annotation lines a turn was given in front of it. */
export function withoutAnnotationLead(text: string): string {
  if (!text.startsWith(ANNOTATION_LEAD)) return text;
  const end = text.indexOf("\n\n");
  return end < 0 ? text : text.slice(end + 2);
}

/** A run's goal (the first characters of its turn) as the user asked it: without the annotation lines and
 * the references' text in front, and nothing when the cut fell inside them. */
export function goalAsAsked(goal: string): string {
  const asked = withoutAnnotationLead(goal);
  if (asked.startsWith(ANNOTATION_LEAD) || cutInsideReferences(asked)) return "";
  return withoutReferences(asked);
}
