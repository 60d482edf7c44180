#!/usr/bin/env python3
"""Fails where the code routes on an error's words: compares an error's text with a literal or a named
constant through `.find(...)`, `.starts_with(...)`, `.ends_with(...)`, `.contains(...)`, `==` or `!=`. Errors travel with a kind or a code; the front doors map the codes
the application answers to their own protocol, and every other part branches on the kind: a rewording of a
text must change no status and no branch.

Checked: every source of the product (src, shell/src), the application core and the configuration as much
as the front doors. An expression counts as an error when its last name before the comparison holds "error",
"err" or "refusal" (`answer.error()`, `error`, `sent.error().text`).

The places that still route on an error's words and are yet to be converted are listed in
scripts/error-routing-pending.txt, one `<path> <the line's code>` a line: a place that is not listed fails,
and so does a line that no longer names one (remove it: the list only shrinks).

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
# The words: a string literal or a named constant (kSomething, or a qualified one).
WORDS = r"(?:\"|(?:\w+::)*k[A-Z]\w*\b)"
ROUTING = re.compile(ERROR_EXPR + r"\s*(?:\.\s*(?:find|starts_with|ends_with|contains)\s*\(\s*" + WORDS +
                     r"|(?:==|!=)\s*" + WORDS + r")")
COMMENT = re.compile(r"//[^\n]*")
PENDING = Path("scripts/error-routing-pending.txt")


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
                # A comparison of the error's kind or code with a named one is the way to branch.
                if any(not re.search(r"(?:\.|->)\s*(?:code|kind)(?:\(\))?\s*(?:==|!=)", m.group(0))
                       for m in ROUTING.finditer(code)):
                    out.append((path.relative_to(root).as_posix(), number, line.strip()))
    return out


def pending(root):
    """(path, code) of every line of the list of places not converted yet."""
    file = root / PENDING
    if not file.is_file():
        return []
    out = []
    for raw in file.read_text(encoding="utf-8").splitlines():
        if not raw.strip() or raw.lstrip().startswith("#"):
            continue
        path, _, code = raw.strip().partition(" ")
        out.append((path, code.strip()))
    return out


def violations(root):
    """The findings not on the list, then the list's lines that name no finding any more."""
    listed = pending(root)
    found = findings(root)
    seen = {(path, line) for path, _, line in found}
    out = [f"{path}:{number}: routes on an error's text; branch on its code instead: {line}"
           for path, number, line in found if (path, line) not in listed]
    out += [f"{PENDING}: {path} {code} routes on an error's text no longer: remove its line"
            for path, code in listed if (path, code) not in seen]
    return out


def main(argv):
    root = Path(argv[1] if len(argv) > 1 else Path(__file__).resolve().parent.parent)
    found = violations(root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
