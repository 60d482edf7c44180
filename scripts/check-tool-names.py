#!/usr/bin/env python3
"""Fails where the program decides by a tool's name instead of what the tool declares (its "declares" object
beside its spec, or the declaration its area registers it with).

A tool name is the name of an entry in an area's definitions (src/<area>/definitions/*.json: the
registered tools' specs in src/tools, each family's in its own area), or a name a registration gives in code
(`.name = "..."` of a ToolDef, register_stand_in(r, "...")). Flagged, in every source of the program (src,
shell/src):
  - a comparison with a tool name literal:  == "Read", != "system_shell", "Write" ==
  - a prefix test with a tool name or a name's namespace:  starts_with("desktop_")
  - a search for one or a piece of one:  find("memory_update")
  - a list of two or more tool names (a name list the code looks things up in)
  - any of these through a named constant that holds a tool name:  constexpr std::string_view kAskUser =
    "request_user_input"; ... a.tool == kAskUser
Declaration files (where names are paired with what they declare or with the handler that runs them) are not
checked: DECLARATION_FILES names each with its reason. The few honest exceptions are listed in EXCEPTIONS
with their reason, each by file and literal, and an exception (or a declaration file) that no longer matches
anything is itself reported, so the lists cannot rot.

    scripts/check-tool-names.py [project root]     exit 0 when clean, 1 with one line per finding
"""

import json
import re
import sys
from pathlib import Path

CHECKED = ("src", "shell/src")
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".ipp", ".inl"}

# Files that declare, with why: {file: reason}. Keep this short; a file that decides by a name is no
# declaration because it sits in a tool's area.
DECLARATION_FILES = {
    "src/tools/definitions/tool_declaration.cpp":
        "reads the declarations; its family namespaces pair a name prefix with a family",
    "src/tools/definitions/tool_specs.cpp": "reads the specs and their declarations",
    "src/browser_tools/page_ops.cpp":
        "the browser family's dispatch: each of its tools paired with the operation that runs it, and the "
        "tools it builds",
    "src/desktop_tools/executor.cpp":
        "the desktop family's dispatch: each of its tools paired with its handler, and the tools it defines",
    "src/desktop_tools/looking_tools.cpp": "the looking tools' dispatch, each paired with its search",
    "src/desktop_tools/family.cpp": "the desktop family's declarations: the lease each input tool takes",
    "src/semantic_desktop/definitions.cpp":
        "the semantic desktop family's definitions: the tools it builds and the schemas it widens",
    "src/handoff/step_runner.cpp":
        "the hand-off step's vocabulary: the desktop tools a step runs, each paired with how it runs there",
}

# (file, literal): reason. Keep this short; a new entry needs a reason a reviewer accepts.
EXCEPTIONS: dict[tuple[str, str], str] = {}

LITERAL = r'"((?:[^"\\\n]|\\.)*)"'
COMPARED = [
    re.compile(r'(?:==|!=)\s*' + LITERAL),
    re.compile(LITERAL + r'\s*(?:==|!=)'),
    re.compile(r'starts_with\s*\(\s*' + LITERAL),
    re.compile(r'\bfind\s*\(\s*' + LITERAL),
]
# A named constant holding a string: constexpr std::string_view kName = "..."; const char* kName{"..."};
CONSTANT = re.compile(r'\b(?:constexpr|const)\s+(?:inline\s+)?(?:std::string_view|std::string|const\s+char\s*\*|char\s+const\s*\*)'
                      r'\s*(k\w+)\s*(?:=|\{)\s*' + LITERAL)
BRACED = re.compile(r'\{([^{}]*)\}', re.S)
STRING = re.compile(LITERAL)
REGISTERED = [
    re.compile(r'\.name\s*=\s*' + LITERAL),
    re.compile(r'register_stand_in\s*\(\s*\w+\s*,\s*' + LITERAL),
]


def strip_comments(text):
    """The text with // and /* */ comments blanked (line numbers kept); string literals are left alone."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"':
            j = i + 1
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def tool_names(root):
    """Every tool name the product declares or registers."""
    names = set()
    for path in sorted((root / "src").glob("*/definitions/*.json")):
        try:
            entries = json.loads(path.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            continue
        if isinstance(entries, list):
            names.update(e["name"] for e in entries if isinstance(e, dict) and isinstance(e.get("name"), str))
    for path in sorted((root / "src").rglob("*.cpp")):
        text = path.read_text(encoding="utf-8", errors="replace")
        if "ToolDef" not in text and "register_stand_in" not in text:
            continue
        for pattern in REGISTERED:
            names.update(m.group(1) for m in pattern.finditer(text))
    # The model sees "::" as "_".
    names |= {n.replace("::", "_") for n in names}
    return {n for n in names if n}


def namespaces(names):
    """The name prefixes ending in '_' that some tool name starts with: desktop_, browser_, planner_..."""
    out = set()
    for name in names:
        for i, c in enumerate(name):
            if c == "_" and i >= 2:
                out.add(name[:i + 1])
    return out


def named_constants(root, names, prefixes):
    """{constant: literal} of every named string constant of the program that holds a tool name or a name's
    namespace."""
    out = {}
    for folder in CHECKED:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            text = strip_comments(path.read_text(encoding="utf-8", errors="replace"))
            for m in CONSTANT.finditer(text):
                if m.group(2) in names or m.group(2) in prefixes:
                    out[m.group(1)] = m.group(2)
    return out


def constant_uses(constants):
    """The comparisons, prefix tests and searches by a named constant."""
    if not constants:
        return []
    name = r'((?:\w+::)*(?:' + "|".join(sorted(re.escape(c) for c in constants)) + r'))\b'
    return [
        re.compile(r'(?:==|!=)\s*' + name),
        re.compile(r'(?<![\w:])' + name + r'\s*(?:==|!=)'),
        re.compile(r'starts_with\s*\(\s*' + name),
        re.compile(r'\bfind\s*\(\s*' + name),
    ]


def findings(root):
    root = root.resolve()
    names = tool_names(root)
    prefixes = namespaces(names)
    constants = named_constants(root, names, prefixes)
    by_constant = constant_uses(constants)
    used_exceptions = set()
    found = []

    def report(rel, text, offset, literal, what):
        if (rel, literal) in EXCEPTIONS:
            used_exceptions.add((rel, literal))
            return
        line = text.count("\n", 0, offset) + 1
        found.append(f"{rel}:{line}: {what} \"{literal}\": read what the tool declares instead")

    for folder in CHECKED:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            if rel in DECLARATION_FILES:
                continue
            text = strip_comments(path.read_text(encoding="utf-8", errors="replace"))
            for pattern in COMPARED:
                for m in pattern.finditer(text):
                    literal = m.group(1)
                    prefix_test = "starts_with" in m.group(0)
                    search = m.group(0).startswith("find")
                    # A search matches a piece of a name too: find("memory_update").
                    piece = search and len(literal) >= 4 and "_" in literal and any(literal in n for n in names)
                    if literal in names or ((prefix_test or search) and literal in prefixes) or piece:
                        report(rel, text, m.start(), literal, "compares the tool name")
            for pattern in by_constant:
                for m in pattern.finditer(text):
                    constant = m.group(1).split("::")[-1]
                    report(rel, text, m.start(), constants[constant], f"compares, through {constant}, the tool name")
            for m in BRACED.finditer(text):
                # Only a braced list of literals and nothing else: {"Read", "Glob"}.
                if STRING.sub("", m.group(1)).strip(" \t\n,"):
                    continue
                listed = [s.group(1) for s in STRING.finditer(m.group(1))]
                tools = [s for s in listed if s in names]
                if len(tools) >= 2:
                    report(rel, text, m.start(), tools[0], f"lists {len(tools)} tool names, from")
    for rel in sorted(DECLARATION_FILES):
        if not (root / rel).is_file():
            found.append(f"{rel}: listed as a declaration file but no such file; remove it")
    for stale in sorted(set(EXCEPTIONS) - used_exceptions):
        found.append(f"{stale[0]}: the exception for \"{stale[1]}\" matches nothing any more; remove it")
    return found


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    found = findings(root)
    for line in found:
        print(line)
    print(f"tool names: {len(found)} finding(s) in {root}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
