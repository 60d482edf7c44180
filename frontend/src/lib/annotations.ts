// The annotation editor's fields as the annotation commands take them.
import type { CommandCall } from "../bridge";
import { tr } from "./i18n";

export interface AnnotationDraft {
  keyword: string;
  keywords: string;
  description: string;
  paths: string;
  tags: string;
  group: string;
  priority: string;
}

export interface AnnotationRecord {
  keyword: string;
  keywords: string[];
  description: string;
  paths: string[];
  tags: string[];
  group: string;
  priority: number;
  builtin: boolean;
}

type Fields = Record<string, unknown>;

const list = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

export function splitKeywords(text: string): string[] {
  return text.split(/[,，、\n]/).map((k) => k.trim()).filter((k) => k !== "");
}

export function splitLines(text: string): string[] {
  return text.split("\n").map((k) => k.trim()).filter((k) => k !== "");
}

export function splitTags(text: string): string[] {
  return text.split(/[,，]/).map((k) => k.trim()).filter((k) => k !== "");
}

export function annotationRecords(answer: unknown): AnnotationRecord[] {
  const rows = Array.isArray(answer) ? answer : [];
  return rows.flatMap((raw) => {
    if (!raw || typeof raw !== "object") return [];
    const a = raw as Fields;
    if (typeof a.keyword !== "string") return [];
    return [
      {
        keyword: a.keyword,
        keywords: list(a.keywords),
        description: typeof a.description === "string" ? a.description : "",
        paths: list(a.paths),
        tags: list(a.tags),
        group: typeof a.group === "string" ? a.group : "custom",
        priority: typeof a.priority === "number" ? a.priority : 0,
        builtin: a.builtin === true || a.is_builtin === true || a.source === "builtin",
      },
    ];
  });
}

export function draftOf(a: AnnotationRecord | null): AnnotationDraft {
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

// The command and its arguments for saving the draft, or the reason it cannot be saved.
export function annotationSave(
  draft: AnnotationDraft,
  existing: boolean,
): { error: string } | CommandCall<"add_annotation" | "update_annotation"> {
  const keyword = draft.keyword.trim();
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
  if (existing) return { command: "update_annotation", args: common };
  return { command: "add_annotation", args: { ...common, keywords: splitKeywords(draft.keywords) } };
}
