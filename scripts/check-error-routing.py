#!/usr/bin/env python3
"""Fails where the code routes on an error's words: compares an error's text with a literal through
`.find("...")`, `== "..."` or `!= "..."`. Errors travel with a kind or a code; the front doors map the codes
the application answers to their own protocol, and every other part branches on the kind: a rewording of a
text must change no status and no branch.

Checked: every source of the product (src, shell/src), the application core and the configuration as much
as the front doors. An expression counts as an error when its last name before the comparison holds "error",
"err" or "refusal" (`answer.error()`, `error`, `sent.error().text`).

    scripts/check-error-routing.py [project root]     exit 0 when clean, 1 with one line per finding
"""

import re
import sys
from pathlib import Path

CHECKED = ("src", "shell/src")
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc"}

# An error-named expression (a name, a call, a member chain) directly followed by a comparison with a
# string literal.
ERROR_EXPR = r"\b\w*(?:error|err|refusal)\w*(?:\(\))?(?:\s*(?:\.|->)\s*\w+(?:\(\))?)*"
ROUTING = re.compile(ERROR_EXPR + r"\s*(?:\.\s*find\s*\(\s*\"|==\s*\"|!=\s*\")", re.IGNORECASE)
COMMENT = re.compile(r"//[^\n]*")


def findings(root):
    """(path relative to root, line number, line) of every comparison of an error's words."""
    out = []
    for folder in CHECKED:
        base = root / folder
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
                code = COMMENT.sub("", line)
                if ROUTING.search(code):
                    out.append((path.relative_to(root).as_posix(), number, line.strip()))
    return out


def main(argv):
    root = Path(argv[1] if len(argv) > 1 else Path(__file__).resolve().parent.parent)
    found = findings(root)
    for path, number, line in found:
        print(f"{path}:{number}: routes on an error's text; branch on its code instead: {line}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
