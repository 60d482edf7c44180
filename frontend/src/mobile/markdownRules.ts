// The phone's own Markdown rules, as tree transforms over the parsed message: table columns sized by
// their text for a narrow screen, task items marked "○" / "✓" (a done one struck), and local image paths
// in plain text turned into pictures. Every result is an element of the tree, never markup.
import { splitImagePaths } from "./imagePaths";

// ---- table columns ----------------------------------------------------------------------------------

// A wide character (CJK and beyond) counts 1, any other 0.55; at least 1 for a column.
export function displayWidth(text: string): number {
  let w = 0;
  for (const ch of text) w += (ch.codePointAt(0) ?? 0) > 0x2e7f ? 1 : 0.55;
  return w;
}

// Each column's share of the table by its widest cell, kept within 18 % and 45 % (before renormalising).
export function clampedShares(widths: readonly number[]): number[] {
  const ws = widths.map((w) => Math.max(1, w));
  const total = ws.reduce((a, b) => a + b, 0);
  return ws.map((w) => Math.min(0.45, Math.max(0.18, w / total)));
}

// The shares renormalised to the whole width, as rounded percentages.
export function columnPercents(widths: readonly number[]): number[] {
  const shares = clampedShares(widths);
  const sum = shares.reduce((a, b) => a + b, 0);
  return shares.map((s) => Math.round((s / sum) * 100));
}

// ---- hast (the HTML tree) ---------------------------------------------------------------------------

export interface HNode {
  type: string;
  tagName?: string;
  value?: string;
  properties?: Record<string, unknown>;
  children?: HNode[];
}

function isEl(n: HNode | undefined, tag?: string): n is HNode & { tagName: string; children: HNode[] } {
  return !!n && n.type === "element" && (tag === undefined || n.tagName === tag);
}

export function textOf(n: HNode): string {
  if (n.type === "text") return n.value ?? "";
  return (n.children ?? []).map(textOf).join("");
}

function walk(n: HNode, f: (n: HNode) => void): void {
  f(n);
  for (const c of n.children ?? []) walk(c, f);
}

function rows(table: HNode): HNode[][] {
  const out: HNode[][] = [];
  walk(table, (n) => {
    if (isEl(n, "tr")) out.push(n.children.filter((c) => isEl(c, "th") || isEl(c, "td")));
  });
  return out;
}

// Writes each column's percentage on its header cell (and the table's column count for the style sheet).
export function tableShares() {
  return (tree: HNode) =>
    walk(tree, (n) => {
      if (!isEl(n, "table")) return;
      const all = rows(n);
      const head = all[0] ?? [];
      if (head.length === 0) return;
      const widths = head.map((_, i) => Math.max(...all.map((r) => (r[i] ? displayWidth(textOf(r[i])) : 0))));
      const percents = columnPercents(widths);
      head.forEach((cell, i) => {
        const style = typeof cell.properties?.style === "string" ? cell.properties.style + ";" : "";
        cell.properties = { ...cell.properties, style: style + "width:" + percents[i] + "%" };
      });
    });
}

function mark(done: boolean): HNode {
  return {
    type: "element",
    tagName: "span",
    properties: { className: ["m-task-mark"], ariaHidden: "true" },
    children: [{ type: "text", value: done ? "✓" : "○" }],
  };
}

// A task item's check box becomes its mark; the text of a done item is struck.
export function taskMarks() {
  return (tree: HNode) =>
    walk(tree, (n) => {
      if (!isEl(n, "li")) return;
      // In a loose list the box sits in the item's first paragraph.
      const holder = [n, ...n.children.filter((c) => isEl(c, "p")).slice(0, 1)].find((h) =>
        (h.children ?? []).some((c) => isEl(c, "input") && c.properties?.type === "checkbox"),
      );
      if (!holder?.children) return;
      const at = holder.children.findIndex((c) => isEl(c, "input") && c.properties?.type === "checkbox");
      const box = holder.children[at]!;
      const done = box.properties?.checked === true;
      const rest = holder.children.slice(at + 1);
      // The blank after the box stays outside the strike.
      const first = rest[0];
      const lead = first?.type === "text" && /^\s+/.exec(first.value ?? "")?.[0];
      if (lead && first) rest[0] = { ...first, value: (first.value ?? "").slice(lead.length) };
      const before = lead ? [{ type: "text", value: lead }] : [];
      holder.children = [
        ...holder.children.slice(0, at),
        mark(done),
        ...before,
        ...(done ? [{ type: "element", tagName: "s", properties: {}, children: rest }] : rest),
      ];
      n.properties = { ...n.properties, className: ["m-task", done ? "m-task-done" : "m-task-open"] };
    });
}

// ---- mdast (the Markdown tree) ----------------------------------------------------------------------

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
  data?: Record<string, unknown>;
}

// An image path in plain text (not in a link, not in code) becomes a picture placeholder element that the
// renderer shows through the desktop.
export function imagePathNodes() {
  const visit = (node: MdNode) => {
    if (!node.children || node.type === "link" || node.type === "linkReference") return;
    node.children = node.children.flatMap((child): MdNode[] => {
      if (child.type !== "text" || !child.value) {
        visit(child);
        return [child];
      }
      const pieces = splitImagePaths(child.value);
      if (pieces.length === 1 && "text" in pieces[0]!) return [child];
      return pieces.map((p) =>
        "text" in p
          ? { type: "text", value: p.text }
          : {
              type: "localImage",
              data: { hName: "span", hProperties: { dataImagePath: p.path }, hChildren: [{ type: "text", value: p.path }] },
            },
      );
    });
  };
  return (tree: MdNode) => visit(tree);
}
