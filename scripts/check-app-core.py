#!/usr/bin/env python3
"""Rules of the application core (src/app) that the compiler does not see.

1. Only the window shell lives in namespace velkor::shell: no file under src/ or bench/, and none of the
   tests of the application core (tests/app/, tests/<area>/app/), opens it. The application core is
   velkor::app. Until the rename (scripts/rename-app-namespace.py) has run on a tree, the folders it
   renames are listed in scripts/app-namespace-pending.txt and let be; the rename deletes that list.
2. The public headers of src/app answer coded errors, never a bare text: no std::expected<..., std::string>
   and no `std::string error` member. The headers not converted yet are listed with their count in
   scripts/app-string-errors.txt; a header that is not listed, or one that has more than its count, fails,
   and so does a count that is now too high (lower it: the list only shrinks).
3. No AppState: the application core is components (src/app/application.hpp builds them), each handed to
   what uses it; no code under src/, shell/, bench/, fuzz/ or tests/ names a state struct `AppState` or
   includes app/app_state.hpp again.
4. Only the composition takes the whole Application (the owner of the components): outside
   COMPOSITION, no file under src/ or shell/ that names the components (includes app/application.hpp or
   app/application_fwd.hpp) takes an `Application&`; each piece takes the components it uses.

    scripts/check-app-core.py [project root]     exit 0 when clean, 1 with one line per violation
"""

import re
import sys
from pathlib import Path

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".ipp", ".inl"}
SHELL_NAMESPACE = re.compile(r"^[ \t]*namespace[ \t]+velkor::shell\b", re.MULTILINE)
STRING_EXPECTED = re.compile(r"std::expected<(?:[^<>;]|<(?:[^<>;]|<[^<>;]*>)*>)*,\s*std::string\s*>")
STRING_ERROR_MEMBER = re.compile(r"^[ \t]*std::string[ \t]+error\b[^(\n]*;", re.MULTILINE)
BASELINE = Path("scripts/app-string-errors.txt")
PENDING = Path("scripts/app-namespace-pending.txt")
APP_STATE = re.compile(r"\bAppState\b|app/app_state\.hpp")
APP_STATE_SCOPE = ("src", "shell", "bench", "fuzz", "tests")
WHOLE_APPLICATION = re.compile(r"\bApplication\s*&")
NAMES_COMPONENTS = re.compile(r'#\s*include\s*"app/application(?:_fwd)?\.hpp"')
COMPOSITION = {"src/app/application.hpp", "src/app/application.cpp", "shell/src/window/app.cpp",
               "shell/src/window/program_commands.hpp", "shell/src/window/program_commands.cpp"}


def strip_comments(text):
    """The text with // and /* */ comments blanked (line numbers kept)."""
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.DOTALL)
    return re.sub(r"//[^\n]*", "", text)


def line_of(text, at):
    return text.count("\n", 0, at) + 1


def namespace_scope(root):
    """The files that may not open velkor::shell."""
    for base in (root / "src", root / "bench"):
        yield from base.rglob("*")
    tests = root / "tests"
    yield from (tests / "app").rglob("*")
    for area in sorted(tests.glob("*/app")):
        yield from area.rglob("*")


def listed(file):
    """The non-comment lines of a list file, or nothing when it does not exist."""
    if not file.is_file():
        return []
    return [l.split("#", 1)[0].strip() for l in file.read_text(encoding="utf-8").splitlines() if l.split("#", 1)[0].strip()]


def source_texts(paths, skip=lambda path: False):
    """(path, text with comments blanked) of each source file among `paths`, npm's folders left out."""
    for path in sorted(set(paths)):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file() or "node_modules" in path.parts or skip(path):
            continue
        yield path, strip_comments(path.read_text(encoding="utf-8", errors="replace"))


def namespace_violations(root):
    pending = [root / prefix for prefix in listed(root / PENDING)]
    found = []
    skip = lambda path: any(path == p or p in path.parents for p in pending)
    for path, text in source_texts(namespace_scope(root), skip):
        for match in SHELL_NAMESPACE.finditer(text):
            found.append(f"{path.relative_to(root)}:{line_of(text, match.start())}: opens namespace velkor::shell, "
                         "which only shell/ may (the application core is velkor::app)")
    return found


def string_errors(path):
    """(line, what) of every text error in a header."""
    text = strip_comments(path.read_text(encoding="utf-8", errors="replace"))
    hits = [(line_of(text, m.start()), "std::expected<..., std::string>") for m in STRING_EXPECTED.finditer(text)]
    hits += [(line_of(text, m.start()), "a std::string error member") for m in STRING_ERROR_MEMBER.finditer(text)]
    return sorted(hits)


def read_baseline(root):
    allowed = {}
    for line in listed(root / BASELINE):
        count, name = line.split(None, 1)
        allowed[name] = int(count)
    return allowed


def error_violations(root):
    allowed = read_baseline(root)
    found = []
    app = root / "src" / "app"
    seen = set()
    for path in sorted(app.rglob("*.hpp")):
        name = str(path.relative_to(root))
        hits = string_errors(path)
        seen.add(name)
        limit = allowed.get(name, 0)
        if len(hits) > limit:
            for line, what in hits:
                found.append(f"{name}:{line}: {what} in a public header of src/app; answer a coded error "
                             f"(see app/run/submit_outcome.hpp) ({len(hits)} here, {limit} allowed by {BASELINE})")
        elif len(hits) < limit:
            found.append(f"{BASELINE}: {name} is listed with {limit} but has {len(hits)}: lower its count")
    for name in sorted(set(allowed) - seen):
        found.append(f"{BASELINE}: {name} no longer exists: remove its line")
    return found


def app_state_violations(root):
    found = []
    for path, text in source_texts(p for base in APP_STATE_SCOPE for p in (root / base).rglob("*")):
        for match in APP_STATE.finditer(text):
            found.append(f"{path.relative_to(root)}:{line_of(text, match.start())}: names {match.group(0)}; "
                         "hand the components it uses instead (src/app/application.hpp)")
    return found


def whole_application_violations(root):
    found = []
    for path, text in source_texts(p for base in ("src", "shell") for p in (root / base).rglob("*")):
        name = str(path.relative_to(root))
        if name in COMPOSITION or not NAMES_COMPONENTS.search(text):
            continue
        for match in WHOLE_APPLICATION.finditer(text):
            found.append(f"{name}:{line_of(text, match.start())}: takes the whole Application outside the "
                         "composition; take the components it uses")
    return found


def violations(root):
    root = root.resolve()
    return (namespace_violations(root) + error_violations(root) + app_state_violations(root) +
            whole_application_violations(root))


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    found = violations(root)
    for line in found:
        print(line)
    print(f"app core: {len(found)} violation(s) in {root}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
