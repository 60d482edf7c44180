// The composer's slash commands: which text opens the menu, which commands it offers, and the items of
// the three reference pickers (skills, knowledge, workflows) read from their native listings.

export type PickerKind = "skill" | "knowledge" | "workflow";

export interface SlashCommand {
  label: string;
  descKey: string;
  picker?: PickerKind;
}

export const SLASH_COMMANDS: readonly SlashCommand[] = [
  { label: "/new", descKey: "slash.new" },
  { label: "/models", descKey: "slash.models" },
  { label: "/themes", descKey: "slash.themes" },
  { label: "/security", descKey: "slash.security" },
  { label: "/browser", descKey: "slash.browser" },
  { label: "/memories", descKey: "slash.memories" },
  { label: "/workflow", descKey: "slash.workflow", picker: "workflow" },
  { label: "/skills", descKey: "slash.skills", picker: "skill" },
  { label: "/knowledge", descKey: "slash.knowledge", picker: "knowledge" },
  { label: "/soul", descKey: "slash.soul" },
  { label: "/reset", descKey: "slash.reset" },
  { label: "/help", descKey: "slash.help" },
  { label: "/snake", descKey: "slash.snake" },
];

// The menu opens for a text that begins with "/" and holds no white space; the commands whose label
// contains what was typed, in their fixed order.
export function slashMatches(text: string): SlashCommand[] | null {
  if (!text.startsWith("/") || /\s/.test(text)) return null;
  const typed = text.toLowerCase();
  return SLASH_COMMANDS.filter((c) => c.label.includes(typed));
}

export interface PickerItem {
  id: string;
  label: string;
  desc: string;
}

export const PICKER_COMMAND: Record<PickerKind, "skill_list" | "list_knowledge" | "wf_list"> = { skill: "skill_list", knowledge: "list_knowledge", workflow: "wf_list" };
// The text keys of the pickers' titles.
export const PICKER_TITLE: Record<PickerKind, string> = { skill: "picker.skill", knowledge: "picker.knowledge", workflow: "picker.workflow" };

type Fields = Record<string, unknown>;
const text = (v: unknown): string => (typeof v === "string" ? v : "");

function rows(answer: unknown): Fields[] {
  const list = Array.isArray(answer)
    ? answer
    : answer && typeof answer === "object"
      ? ((answer as Fields).items ?? (answer as Fields).skills ?? (answer as Fields).workflows ?? [])
      : [];
  return Array.isArray(list) ? list.filter((r): r is Fields => !!r && typeof r === "object") : [];
}

export function pickerItems(kind: PickerKind, answer: unknown): PickerItem[] {
  const out: PickerItem[] = [];
  for (const r of rows(answer)) {
    let item: PickerItem;
    if (kind === "skill") item = { id: text(r.name), label: text(r.display_name) || text(r.name), desc: text(r.description) };
    else if (kind === "knowledge") item = { id: text(r.rel_path), label: text(r.title) || text(r.rel_path), desc: text(r.snippet) };
    else item = { id: text(r.id), label: text(r.title) || text(r.id), desc: text(r.description) };
    if (item.id !== "") out.push(item);
  }
  return out;
}
