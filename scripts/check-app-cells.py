#!/usr/bin/env python3
"""Owners, not holders: no public member of the application core (src/app) hands out one of its cells.

A cell is a value under a lock or an atomic: `Locked<...>`, `RwLocked<...>`, `std::atomic<...>`, or a name
a `using` or `typedef` anywhere in the sources gives one (`using WorkflowBackendSlot = RwLocked<...>;`). A public
member function (or a free function of a header) that answers a mutable reference or pointer to a cell, or
a shared pointer to one (`std::shared_ptr<std::atomic<...>>`, `std::shared_ptr<RwLocked<...>>`,
`std::shared_ptr<Locked<...>>`), lets every caller write the owner's state behind its back; the owner
offers operations instead. A `const` reference to a cell and a shared pointer to a `const` cell are reads
and pass.

The accessors not converted yet are listed in scripts/app-cell-accessors.txt, one `<header> <Class::member>`
a line. An accessor that is not listed fails, and so does a line that no longer names one (remove it: the
list only shrinks).

    scripts/check-app-cells.py [project root]     exit 0 when clean, 1 with one line per violation
"""

import re
import sys
from pathlib import Path

BASELINE = Path("scripts/app-cell-accessors.txt")
CELL = r"(?:Locked|RwLocked|std::atomic|atomic)"
# A template argument list with up to three levels of nesting.
ARGS = r"<(?:[^<>;{}]|<(?:[^<>;{}]|<(?:[^<>;{}]|<[^<>;{}]*>)*>)*>)*>"
# A name given to a cell type: `using Slot = RwLocked<...>;`, `typedef std::atomic<int> Count;`.
ALIAS_USING = re.compile(r"\busing\s+(\w+)\s*=\s*(?:::)?(?:velkor::)?" + CELL + r"\s*<")
ALIAS_TYPEDEF = re.compile(r"\btypedef\s+(?:::)?(?:velkor::)?" + CELL + r"\s*" + ARGS + r"\s*(\w+)\s*;")
# The names of the cell templates themselves, which an alias of the template (RwLocked) does not make a cell.
TEMPLATES = {"Locked", "RwLocked", "atomic"}


def cell_patterns(aliases):
    """The patterns of a mutable reference or pointer to a cell and of a shared pointer to one, with the
    aliases (qualified or not) counted as cells."""
    alias = "|".join(sorted(re.escape(a) for a in aliases))
    named = r"(?:(?:\w+::)*(?:" + alias + r")\b)" if alias else None
    cell = CELL + r"\s*" + ARGS
    any_cell = f"(?:{cell}|{named})" if named else cell
    # A mutable reference or pointer to a cell: `Locked<T>&`, `std::atomic<bool>*` (no `const` before it).
    ref = re.compile(r"(?<![\w:])(?<!const )(?<!const\t)" + any_cell + r"\s*[&*]")
    # A shared pointer to a cell that is not const, answered by value or by reference.
    shared = re.compile(r"\bstd::shared_ptr\s*<\s*" + any_cell + r"\s*>")
    return ref, shared


def cell_aliases(root):
    """The names the sources give to cell types."""
    names = set()
    for folder in ("src", "shell/src"):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in {".hpp", ".h", ".cpp"} or not path.is_file():
                continue
            text = strip_comments(path.read_text(encoding="utf-8", errors="replace"))
            names.update(ALIAS_USING.findall(text))
            names.update(ALIAS_TYPEDEF.findall(text))
    return names - TEMPLATES


CELL_REF, CELL_SHARED = cell_patterns(set())
# The name a declaration declares as a function: the last identifier before its parameter list.
FUNCTION_NAME = re.compile(r"(~?\w+|operator\s*\S+?)\s*\($")
ACCESS = re.compile(r"\b(public|private|protected)\s*:(?!:)")


def strip_comments(text):
    """The text with comments and string literals blanked (line numbers kept)."""
    blank = lambda m: re.sub(r"[^\n]", " ", m.group(0))
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', blank, text)
    text = re.sub(r"/\*.*?\*/", blank, text, flags=re.DOTALL)
    return re.sub(r"//[^\n]*", blank, text)


def line_of(text, at):
    return text.count("\n", 0, at) + 1


def declarations(text):
    """(class name or None, declaration text, offset) of every declaration at namespace scope or in the public
    part of a class, up to its body or its end; function bodies and private parts are skipped."""
    stack = []  # entries: [kind, name, access]
    start = 0
    i = 0
    n = len(text)

    def visible():
        return all(kind == "ns" or (kind == "class" and access == "public") for kind, _, access in stack)

    def owner():
        names = [name for kind, name, _ in stack if kind == "class"]
        return "::".join(names) if names else None

    while i < n:
        c = text[i]
        if c == ":" and stack and stack[-1][0] == "class":
            m = ACCESS.search(text, start, i + 1)
            if m and m.end() == i + 1 and not text[start:m.start()].strip():
                stack[-1][2] = m.group(1)
                start = i + 1
        if c in "{;}":
            piece = text[start:i]
            if c in ";{" and visible():
                yield owner(), piece, start
            if c == "{":
                head = " ".join(piece.split())
                cls = re.search(r"\b(class|struct|union)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)[^()]*$", head)
                if re.search(r"\bnamespace\b[^()]*$", head) or head.startswith('extern "C"'):
                    stack.append(["ns", None, None])
                elif cls and not re.search(r"\benum\b", head):
                    stack.append(["class", cls.group(2), "private" if cls.group(1) == "class" else "public"])
                else:
                    stack.append(["block", None, None])
            elif c == "}" and stack:
                stack.pop()
            start = i + 1
        i += 1


def cell_accessors(text, aliases=frozenset()):
    """(line, Class::member) of every public function that answers a mutable cell."""
    cell_ref, cell_shared = cell_patterns(aliases)
    found = []
    for owner, piece, at in declarations(text):
        paren = piece.find("(")
        if paren < 0:
            continue
        head = piece[:paren + 1]
        name = FUNCTION_NAME.search(head)
        if not name or re.match(r"\s*(?:using|typedef|return|static_assert)\b", head):
            continue
        returned = head[:name.start()]
        if not (cell_ref.search(returned) or cell_shared.search(returned)):
            continue
        member = name.group(1) if owner is None else f"{owner}::{name.group(1)}"
        offset = at + len(piece) - len(piece.lstrip())
        found.append((line_of(text, offset), member))
    return found


def listed(root):
    """(header, member) of every line of the list."""
    file = root / BASELINE
    if not file.is_file():
        return []
    entries = []
    for raw in file.read_text(encoding="utf-8").splitlines():
        line = raw.split("#", 1)[0].strip()
        if line:
            header, _, member = line.partition(" ")
            entries.append((header, member.strip()))
    return entries


def found_accessors(root):
    """{(header, member): line} of every cell accessor under src/app."""
    hits = {}
    aliases = cell_aliases(root)
    app = root / "src" / "app"
    for path in sorted(app.rglob("*")):
        if path.suffix not in {".hpp", ".h"} or not path.is_file():
            continue
        text = strip_comments(path.read_text(encoding="utf-8", errors="replace"))
        name = str(path.relative_to(root))
        for line, member in cell_accessors(text, aliases):
            hits.setdefault((name, member), line)
    return hits


def violations(root):
    root = root.resolve()
    allowed = listed(root)
    hits = found_accessors(root)
    found = []
    for (name, member), line in sorted(hits.items()):
        if (name, member) not in allowed:
            found.append(f"{name}:{line}: {member} hands out a mutable cell (a lock, an atomic or a shared "
                         "pointer to one); give its owner an operation instead")
    for name, member in allowed:
        if (name, member) not in hits:
            found.append(f"{BASELINE}: {name} {member} no longer hands out a cell: remove its line")
    return found


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    if len(argv) > 2 and argv[2] == "--count":
        print(len(found_accessors(root.resolve())))
        return 0
    found = violations(root)
    for line in found:
        print(line)
    print(f"app cells: {len(listed(root.resolve()))} listed, {len(found)} violation(s) in {root}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
