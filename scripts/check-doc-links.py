#!/usr/bin/env python3
"""Fails on a link or a named file in the project's documents that does not exist.

Read: README.md, every Markdown file under docs/, and bench/README.md. Checked in each:
- every relative Markdown link, `[words](target)` (an anchor after `#` is dropped; addresses with a scheme,
  `mailto:` and links to an anchor of the same page are not files);
- every path written in backticks that starts with a folder of the project (`src/app/run/run_service.cpp`,
  `tests/desktop/`), read from the project's root. A path holding a placeholder or a pattern
  (`<area>`, `*`, `{a,b}`, `...`) is not a file name and is left alone, and so is a command line (a backtick
  text with a space in it).

    scripts/check-doc-links.py [project root]     exit 0 when clean, 1 with one line per missing target
"""

import re
import sys
from pathlib import Path

DOCUMENTS = ["README.md", "bench/README.md"]
DOCUMENT_FOLDERS = ["docs"]
# The project's own top folders: a backtick path starting with one of them names a file of the project.
TOP_FOLDERS = ("src/", "shell/", "tests/", "bench/", "fuzz/", "scripts/", "frontend/", "docs/", "cmake/", ".ci/")
LINK = re.compile(r"\[[^\]\n]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
CODE = re.compile(r"`([^`\n]+)`")
FENCE = re.compile(r"^\s*```")
PLACEHOLDER = re.compile(r"[<>*{}\[\]$]|\.\.\.|…")


def documents(root):
    found = [root / name for name in DOCUMENTS if (root / name).is_file()]
    for folder in DOCUMENT_FOLDERS:
        found += sorted((root / folder).rglob("*.md")) if (root / folder).is_dir() else []
    return found


def is_external(target):
    return bool(re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target)) or target.startswith("#")


def prose_lines(text):
    """(line number, line) outside fenced code blocks: a block shows commands and output, not links."""
    inside = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            inside = not inside
            continue
        if not inside:
            yield number, line


def findings(root):
    """[(document, line, target)] for every link or named path that does not exist."""
    root = Path(root)
    missing = []
    for doc in documents(root):
        rel_doc = doc.relative_to(root).as_posix()
        for number, line in prose_lines(doc.read_text(encoding="utf-8")):
            for match in LINK.finditer(line):
                target = match.group(1)
                if is_external(target):
                    continue
                path = target.split("#", 1)[0]
                if path and not (doc.parent / path).exists():
                    missing.append((rel_doc, number, target))
            for match in CODE.finditer(line):
                text = match.group(1).strip()
                if " " in text or not text.startswith(TOP_FOLDERS) or PLACEHOLDER.search(text):
                    continue
                # A name with a line or symbol after it (`file.cpp:42`, `file.cpp:function`) names the file.
                path = text.split(":", 1)[0]
                if not (root / path).exists():
                    missing.append((rel_doc, number, text))
    return missing


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    missing = findings(root)
    for doc, number, target in missing:
        print(f"{doc}:{number}: '{target}' does not exist")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
