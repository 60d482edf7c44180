#!/usr/bin/env python3
"""No header under src/ or shell/ opens the application core's namespaces to its includers: a
`using namespace velkor::app` (or one of its inner namespaces) in a header puts every name of the core
into each file that includes it, so a file reads names it never asked for and a change of the core breaks
files that never named it. Headers qualify the names (`app::RunState`); a .cpp may open what it uses.

The headers that still hold such directives are listed with their count in
scripts/header-usings-pending.txt; a header that is not listed, or one that has more than its count,
fails, and so does a count that is now too high (lower it: the list only shrinks).

    scripts/check-header-usings.py [project root]     exit 0 when clean, 1 with one line per violation
"""

import re
import sys
from pathlib import Path

from housecheck import line_of, project_root, report, strip_comments

HEADER_SUFFIXES = {".hpp", ".h", ".hh", ".ipp", ".inl"}
SCOPE = ("src", "shell")
DIRECTIVE = re.compile(r"^[ \t]*using[ \t]+namespace[ \t]+(?:::)?velkor::app\b[\w:]*[ \t]*;", re.MULTILINE)
PENDING = Path("scripts/header-usings-pending.txt")


def pending_counts(root):
    """{header: allowed count} from the list, and the list's own faults."""
    counts, faults = {}, []
    file = root / PENDING
    if not file.is_file():
        return counts, faults
    for number, raw in enumerate(file.read_text(encoding="utf-8").splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        parts = line.split()
        if len(parts) != 2 or not parts[0].isdigit():
            faults.append(f"{PENDING}:{number}: expected '<count> <header>', got '{line}'")
            continue
        counts[parts[1]] = int(parts[0])
    return counts, faults


def headers(root):
    for base in SCOPE:
        for path in sorted((root / base).rglob("*")):
            if path.suffix in HEADER_SUFFIXES and path.is_file() and "node_modules" not in path.parts:
                yield path


def violations(root):
    root = Path(root)
    allowed, found = pending_counts(root)
    seen = set()
    for path in headers(root):
        rel = path.relative_to(root).as_posix()
        text = strip_comments(path.read_text(encoding="utf-8", errors="replace"))
        hits = [line_of(text, m.start()) for m in DIRECTIVE.finditer(text)]
        limit = allowed.get(rel)
        if limit is not None:
            seen.add(rel)
        if len(hits) > (limit or 0):
            for line in hits[limit or 0:]:
                found.append(f"{rel}:{line}: using namespace velkor::app in a header (qualify the names, or open it in the .cpp)")
        elif limit is not None and len(hits) < limit:
            found.append(f"{PENDING}: {rel} holds {len(hits)} directive(s), listed with {limit}: lower its count")
    for rel in sorted(set(allowed) - seen):
        found.append(f"{PENDING}: {rel} no longer exists: drop its line")
    return found


def main(argv):
    root = project_root(argv)
    found = violations(root)
    return report(found, f"header usings: {len(found)} violation(s) in {root}")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
