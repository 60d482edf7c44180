#!/usr/bin/env python3
"""Moves the application core (src/app) from namespace velkor::shell to velkor::app, mechanically, so the
move can be run again on a tree where other branches have since merged code written against the old name.

    scripts/rename-app-namespace.py [project root]

What it does, in this order:
1. Reads the names the core declares: every class, struct, enum, alias, constant and function at namespace
   level in the headers of the core's folders (below) and the namespaces they sit in, and likewise the names shell/ declares
   in velkor::shell, so a name both declare is left alone where it is qualified.
2. The core's own files (src/app, the plugin host's src/plugins, the core's tests: tests/app,
   tests/<area>/app): `namespace velkor::shell...` becomes `namespace velkor::app...`; a qualifier
   `shell::...` or `velkor::shell::...` that names a core entity becomes `app::...`; a file of these that
   includes a header of shell/ (or of the shell's tests) sees velkor::shell through a using-directive.
3. Every other file of src/, shell/, tests/, bench/ and fuzz/: a qualifier naming a core entity becomes `app::`;
   a forward declaration of a core type inside velkor::shell moves to velkor::app; each block of
   velkor::shell (and of a velkor::shell::<ns> whose <ns> the core also has) in a file that includes a core
   header sees the core's namespace through a using-directive.
4. Deletes scripts/app-namespace-pending.txt (the check of the namespace rule then covers the moved folders).

Running it twice changes nothing the second time.
"""

import re
import sys
from pathlib import Path

SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".ipp", ".inl"}
IDENT = r"[A-Za-z_]\w*"
OPEN_SHELL = re.compile(r"^namespace velkor::shell((?:::" + IDENT + r")*) \{", re.MULTILINE)
CLOSE_COMMENT = re.compile(r"(\}\s*//\s*namespace\s+)velkor::shell\b")
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "alignof", "decltype", "static_assert", "operator",
            "namespace", "using", "template", "typename", "class", "struct", "enum", "union", "delete", "new"}
DECL_PATTERNS = [
    re.compile(r"^(?:template\s*<[^;{]*>\s*)?(?:class|struct|union)\s+(?:\[\[[^\]]*\]\]\s*)?(" + IDENT + r")\b"),
    re.compile(r"^enum(?:\s+class|\s+struct)?\s+(" + IDENT + r")\b"),
    re.compile(r"^(?:template\s*<[^;{]*>\s*)?using\s+(" + IDENT + r")\s*="),
    re.compile(r"^(?:inline\s+|static\s+|extern\s+)*(?:constexpr|const)\s+[^=;(]*?\b(" + IDENT + r")\s*(?:=|\[|\{)"),
]
FUNCTION = re.compile(r"^(?:\[\[\w+\]\]\s*)?(?:template\s*<[^;{]*>\s*)?[^;=(){}]*?\b(" + IDENT + r")\s*\(")
QUALIFIED = re.compile(r"(?<![\w:])((?:::)?velkor::)?shell::((?:" + IDENT + r"::)*)(" + IDENT + r")\b")


def sources(base):
    return sorted(p for p in base.rglob("*") if p.suffix in SUFFIXES and p.is_file()) if base.is_dir() else []


def declared(files, rooted):
    """{namespace path below velkor::shell ('' for itself): set of names} declared at namespace level.
    `rooted` is a regex for the namespace openings that count (velkor::shell and its children)."""
    names = {}
    for path in files:
        stack = []  # namespace path per open namespace block; None for one outside velkor::shell
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            m = rooted.match(line)
            if m:
                ns = m.group(1)[2:] if m.group(1) else ""
                stack.append(ns)
                names.setdefault(ns, set())
                parts = ns.split("::") if ns else []
                for k in range(len(parts)):
                    names.setdefault("::".join(parts[:k]), set()).add(parts[k])
                continue
            m = re.match(r"^namespace (" + IDENT + r"(?:::" + IDENT + r")*)? ?\{", line)
            if m:
                if stack and stack[-1] is not None and m.group(1):
                    inner = (stack[-1] + "::" if stack[-1] else "") + m.group(1)
                    stack.append(inner)
                    names.setdefault(inner, set())
                    names.setdefault(stack[-2], set()).add(m.group(1).split("::")[0])
                else:
                    stack.append(None)
                continue
            if re.match(r"^\}\s*(//.*)?$", line) and stack:
                stack.pop()
                continue
            if not stack or stack[-1] is None or not line or line[0].isspace() or line.startswith(("#", "//", "}")):
                continue
            if re.match(r"^(?:class|struct|union|enum(?:\s+class)?)\s+" + IDENT + r"\s*(?::[^;{]*)?;", line):
                continue  # a forward declaration declares the name where it is defined
            for pattern in DECL_PATTERNS:
                d = pattern.match(line)
                if d:
                    names[stack[-1]].add(d.group(1))
                    break
            else:
                f = FUNCTION.match(line)
                if f and f.group(1) not in KEYWORDS:
                    names[stack[-1]].add(f.group(1))
    return names


def is_core_entity(core, shell, ns, name):
    """Whether `name` reached through velkor::shell::`ns` ('' for velkor::shell itself) is the core's: the
    first step of the path that only the core declares decides; a step both declare (a namespace the core
    and shell/ both open) goes one level down."""
    steps = (ns.split("::") if ns else []) + [name]
    here = ""
    for step in steps:
        in_core, in_shell = step in core.get(here, set()), step in shell.get(here, set())
        if in_core and not in_shell:
            return True
        if not (in_core and in_shell):
            return False
        here = f"{here}::{step}" if here else step
    return False


def requalify(text, core, shell):
    def repl(m):
        ns_path, name = m.group(2), m.group(3)
        path = ns_path[:-2] if ns_path else ""
        if is_core_entity(core, shell, path, name):
            return f"{m.group(1) or ''}app::{ns_path}{name}"
        return m.group(0)
    return QUALIFIED.sub(repl, text)


def includes_core(text):
    return re.search(r'^#\s*include\s+"app/', text, re.MULTILINE) is not None


def includes_shell(root, path, text):
    """Whether the file includes a file of shell/ or of the shell's tests (tests/shell/)."""
    for name in re.findall(r'^#\s*include\s+"([^"]+)"', text, re.MULTILINE):
        for base in (path.parent, root / "shell", root / "tests", root / "src"):
            target = (base / name).resolve()
            if target.is_file() and ((root / "shell") in target.parents or (root / "tests" / "shell") in target.parents):
                return True
    return False


def rename_core_file(root, path, text, core, shell):
    text = requalify(text, core, shell)
    text = OPEN_SHELL.sub(lambda m: f"namespace velkor::app{m.group(1)} {{", text)
    text = CLOSE_COMMENT.sub(r"\1velkor::app", text)
    if includes_shell(root, path, text):
        text = add_directives(text, r"^namespace velkor::app((?:::" + IDENT + r")*) \{", "velkor::shell", shell)
    return text


def add_directives(text, opening, target, target_names):
    """After each opening of the namespace `opening` matches, a using-directive for `target` (the same
    child namespace when `target_names` has it); skipped where the directive is already there."""
    out = []
    lines = text.split("\n")
    for i, line in enumerate(lines):
        out.append(line)
        m = re.match(opening, line)
        if not m:
            continue
        child = m.group(1)[2:] if m.group(1) else ""
        wanted = [f"using namespace {target};"]
        if child and child.split("::")[0] in target_names:
            wanted.append(f"using namespace {target}::{child.split('::')[0]};")
        for k, directive in enumerate(wanted):
            if i + 1 + k < len(lines) and lines[i + 1 + k].strip() == directive:
                continue
            out.append(directive)
    return "\n".join(out)


def hoist_forward_declarations(text, core, shell):
    """Forward declarations of core types inside velkor::shell blocks move to velkor::app blocks put
    before the first velkor::shell opening."""
    lines = text.split("\n")
    stack, hoisted, keep = [], [], []
    for line in lines:
        m = OPEN_SHELL.match(line)
        if m:
            stack.append(m.group(1)[2:] if m.group(1) else "")
            keep.append(line)
            continue
        m = re.match(r"^namespace (" + IDENT + r") \{\s*$", line)
        if m:
            stack.append((stack[-1] + "::" if stack and stack[-1] else "") + m.group(1) if stack and stack[-1] is not None else None)
            keep.append(line)
            continue
        if re.match(r"^\}", line) and stack:
            stack.pop()
            keep.append(line)
            continue
        d = re.match(r"^(class|struct) (" + IDENT + r");\s*$", line)
        if d and stack and stack[-1] is not None and is_core_entity(core, shell, stack[-1], d.group(2)):
            hoisted.append((stack[-1], line))
            continue
        keep.append(line)
    if not hoisted:
        return text
    block = []
    for ns in dict.fromkeys(ns for ns, _ in hoisted):
        block.append(f"namespace velkor::app{'::' + ns if ns else ''} {{")
        block.extend(l for n, l in hoisted if n == ns)
        block.append("}")
    for i, line in enumerate(keep):
        if OPEN_SHELL.match(line):
            return "\n".join(keep[:i] + block + keep[i:])
    return text


def add_nested_directives(text, core):
    """A nested `namespace X {` inside velkor::shell, X a namespace the core has too, sees the core's X."""
    lines, out, stack, used = text.split("\n"), [], [], []
    for i, line in enumerate(lines):
        out.append(line)
        if OPEN_SHELL.match(line):
            stack.append(True)
            continue
        m = re.match(r"^namespace (" + IDENT + r") \{\s*$", line)
        if m:
            inside = bool(stack) and stack[-1] is True
            stack.append(m.group(1) if inside else None)
            if inside and m.group(1) in core:
                directive = f"using namespace velkor::app::{m.group(1)};"
                if not (i + 1 < len(lines) and lines[i + 1].strip() == directive):
                    out.append(directive)
                used.append(m.group(1))
            continue
        if re.match(r"^namespace\b.*\{", line):
            stack.append(None)
            continue
        if re.match(r"^\}", line) and stack:
            stack.pop()
    return "\n".join(out), used


def rename_other_file(text, core, shell):
    text = requalify(text, core, shell)
    text = hoist_forward_declarations(text, core, shell)
    if includes_core(text) or re.search(r"^namespace velkor::app\b", text, re.MULTILINE):
        before = text
        text = add_directives(text, r"^namespace velkor::shell((?:::" + IDENT + r")*) \{", "velkor::app", core)
        text, nested = add_nested_directives(text, core)
        if text != before:
            # A directive may name a child namespace of the core that no included header has opened yet.
            children = set(re.findall(r"^using namespace velkor::app::(" + IDENT + r");$", text, re.MULTILINE))
            first = OPEN_SHELL.search(text)
            pre = "".join(f"namespace velkor::app::{ns} {{}}\n" for ns in sorted(children))
            if first and pre and pre not in text:
                text = text[:first.start()] + pre + text[first.start():]
    return text


def main(argv):
    root = (Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent).resolve()
    core_dirs = [root / "src" / "app", root / "src" / "plugins", root / "tests" / "app"] + sorted((root / "tests").glob("*/app"))
    core_files = [p for d in core_dirs for p in sources(d)]
    core_set = set(core_files)
    rooted_old = re.compile(r"^namespace velkor::shell((?:::" + IDENT + r")*) \{")
    rooted_new = re.compile(r"^namespace velkor::app((?:::" + IDENT + r")*) \{")
    headers = [p for p in core_files if p.suffix == ".hpp"]
    core = declared(headers, rooted_old)
    for ns, names in declared(headers, rooted_new).items():
        core.setdefault(ns, set()).update(names)
    shell = declared(sources(root / "shell") + sources(root / "tests" / "shell"), rooted_old)
    changed = 0
    for path in core_files:
        old = path.read_text(encoding="utf-8")
        new = rename_core_file(root, path, old, core, shell)
        if new != old:
            path.write_text(new, encoding="utf-8")
            changed += 1
    for base in ("src", "shell", "tests", "bench", "fuzz"):
        for path in sources(root / base):
            if path in core_set:
                continue
            old = path.read_text(encoding="utf-8")
            new = rename_other_file(old, core, shell)
            if new != old:
                path.write_text(new, encoding="utf-8")
                changed += 1
    pending = root / "scripts" / "app-namespace-pending.txt"
    if pending.exists():
        pending.unlink()
    print(f"rename: {changed} file(s) changed in {root}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
