// Read answers a header line naming the path and the file's line count ("… (lines 1-3 of 3)", "… 共 3 行 …")
// before the numbered lines: the card previews and counts the file's lines, not the header.
const READ_TOTAL_MARK = /\(.*lines \d+-\d+ of (\d+)\)$|共 (\d+) 行/;
export function readContent(toolName: string, lines: string[]): { body: string[]; total: number } {
  const m = toolName === "Read" && lines.length > 0 ? READ_TOTAL_MARK.exec(lines[0] ?? "") : null;
  if (!m) return { body: lines, total: lines.length };
  return { body: lines.slice(1), total: Number(m[1] ?? m[2]) };
}
