// The update page's reading of the release history: the section of one version, grouped by its third-level
// headings, and the user's text for an update that failed.

export interface ChangeGroup {
  title: string;
  items: string[];
}

const RELEASE_HEADING = /^##\s+\[([^\]]+)\](?:\s+-\s+\S+)?\s*$/;
const GROUP_HEADING = /^#{3,}\s*(.*)$/;
const ITEM = /^[-*]\s+(.*)$/;
const RULE = /^\s*([-*_])(\s*\1){2,}\s*$/;

function bare(version: string): string {
  return version.trim().replace(/^[vV]/, "");
}

/** The groups of the release whose bracketed version is `version` (a leading v ignored on both sides);
 * null when no release heading names it. Groups without items are dropped. */
export function changelogSection(markdown: string, version: string): ChangeGroup[] | null {
  const wanted = bare(version);
  const lines = markdown.split(/\r?\n/);
  let start = -1;
  for (let i = 0; i < lines.length; i++) {
    const m = RELEASE_HEADING.exec(lines[i] ?? "");
    if (m && bare(m[1] ?? "") === wanted) {
      start = i + 1;
      break;
    }
  }
  if (start < 0) return null;
  const groups: ChangeGroup[] = [];
  let current: ChangeGroup | null = null;
  for (let i = start; i < lines.length; i++) {
    const line = lines[i] ?? "";
    if (RELEASE_HEADING.test(line)) break;
    if (RULE.test(line)) continue;
    const heading = GROUP_HEADING.exec(line);
    if (heading) {
      current = { title: (heading[1] ?? "").trim(), items: [] };
      groups.push(current);
      continue;
    }
    const item = ITEM.exec(line);
    if (item) {
      if (!current) {
        current = { title: "", items: [] };
        groups.push(current);
      }
      current.items.push((item[1] ?? "").trim());
      continue;
    }
    const text = line.trim();
    if (text === "") continue;
    const last = groups[groups.length - 1];
    if (last && last.items.length > 0) last.items[last.items.length - 1] += " " + text;
  }
  return groups.filter((g) => g.items.length > 0);
}

export type UpdateErrorKind = "signature" | "network" | "platform" | "permission" | "other";

/** Which kind of failure an updater message reports; the signature test comes first. */
export function updateErrorKind(message: string): UpdateErrorKind {
  const m = message.toLowerCase();
  const has = (...words: string[]) => words.some((w) => m.includes(w));
  if (has("signature", "minisign", "pubkey")) return "signature";
  if (has("network", "status", "timeout", "timed out", "connection", "dns", "tls", "redirect")) return "network";
  if (has("target", "platform")) return "platform";
  if (has("permission", "denied", "access")) return "permission";
  return "other";
}

const RAW_LIMIT = 240;

/** The raw message as the page shows it under the explanation: cut to 240 characters and "…". */
export function rawUpdateMessage(message: string): string {
  const chars = Array.from(message);
  return chars.length > RAW_LIMIT ? chars.slice(0, RAW_LIMIT).join("") + "…" : message;
}
