// How a fenced code block of an answer is shown: as a diff when it is one (by its language word, or by the
// marks of a unified diff in its body), else coloured by its language.

const HUNK_HEADER = /^@@ -\d+(?:,\d+)? \+\d+(?:,\d+)? @@/;

/** Whether a block reads as a unified diff: its language says so, or two of a diff's marks are there. */
export function isDiff(lang: string | undefined, body: string): boolean {
  if (lang?.toLowerCase() === "diff") return true;
  const lines = body.split("\n");
  const has = (test: (line: string) => boolean) => lines.some(test);
  if (has((l) => HUNK_HEADER.test(l))) return true;
  const marks = [
    has((l) => l.startsWith("diff --git ")),
    has((l) => /^index [0-9a-f]{7,}\.\.[0-9a-f]{7,}/i.test(l)),
    has((l) => /^--- \S/.test(l)),
    has((l) => /^\+\+\+ \S/.test(l)),
    has((l) => /^@@ -\d/.test(l)),
  ];
  return marks.filter(Boolean).length >= 2;
}

export type DiffClass = "hunk" | "meta" | "file" | "add" | "del" | "context";

export function diffLineClass(line: string): DiffClass {
  if (line.startsWith("@@")) return "hunk";
  if (line.startsWith("--- ") || line.startsWith("+++ ")) return "file";
  if (/^(diff --git |index |new file mode|deleted file mode|similarity index|rename (from|to) |old mode|new mode|Binary files)/.test(line)) {
    return "meta";
  }
  if (line.startsWith("+")) return "add";
  if (line.startsWith("-")) return "del";
  return "context";
}

/** The body without its leading and trailing blank lines. */
export function trimBlankLines(code: string): string {
  return code.replace(/^(?:[ \t]*\n)+/, "").replace(/(?:\n[ \t]*)+$/, "");
}
