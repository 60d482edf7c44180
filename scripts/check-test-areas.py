#!/usr/bin/env python3
"""Fails on a test file under tests/<area> that includes no header of that area: a test lives beside the
code it tests, so a change to an area runs its own tests and a reader finds them where the code is.

The areas: tests/<area> for each src/<area>, tests/shell for the window's shell (shell/src, whose headers
are included as "src/..."), tests/window for its window (shell/src/window, "src/window/..."). Other folders
under tests (support, fixtures, npm, frontend: no C++ area of their own) are not checked. A test under
tests/<area>/<sub>/ where <sub> is an area too (tests/web_tools/app/) tests the one with the other and may
include either's headers. A header counts when the test includes it, or a helper header of the test's own
folder includes it (a fixture the area's tests share). An empty test file is reported too: it tests nothing.

The few honest exceptions are listed in scripts/test-area-exceptions.txt, one `path | reason` a line; an
exception whose file is gone or now passes is itself reported, so the list only shrinks.

    scripts/check-test-areas.py [project root]     exit 0 when clean, 1 with one line per finding
"""

import re
import sys
from pathlib import Path

from housecheck import project_root, report

EXCEPTIONS = Path("scripts/test-area-exceptions.txt")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
# The shell's folders: their headers are included from shell/ ("src/window/ui.hpp").
SHELL_AREAS = {"shell": "src/", "window": "src/window/"}


def read_exceptions(root):
    """{path: reason}, and the malformed lines as findings."""
    listed, bad = {}, []
    path = root / EXCEPTIONS
    if not path.is_file():
        return listed, bad
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        file, sep, reason = (part.strip() for part in text.partition("|"))
        if not sep or not file or not reason:
            bad.append(f"{EXCEPTIONS}:{number}: expected 'path | reason': {text}")
            continue
        listed[file] = reason
    return listed, bad


def areas_of(root):
    """The checked area names: every folder of src, and the shell's."""
    src = root / "src"
    names = {p.name for p in src.iterdir() if p.is_dir()} if src.is_dir() else set()
    return names | set(SHELL_AREAS)


def included_areas(root, include, areas):
    """The areas whose header `include` is (generated headers count by their folder), none for others."""
    found = set()
    for area, prefix in SHELL_AREAS.items():
        if include.startswith(prefix) and (root / "shell").is_dir():
            found.add(area)
    first = include.split("/", 1)[0]
    if "/" in include and first in areas and first not in SHELL_AREAS and (root / "src" / first).is_dir():
        found.add(first)
    return found


def areas_reached(root, path, areas, seen):
    """The areas a test file includes, directly or through helper headers of its own folder."""
    out = set()
    for include in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
        local = path.parent / include
        if "/" not in include and local.is_file():
            if local not in seen:
                seen.add(local)
                out |= areas_reached(root, local, areas, seen)
            continue
        out |= included_areas(root, include, areas)
    return out


def findings(root):
    root = root.resolve()
    listed, found = read_exceptions(root)
    areas = areas_of(root)
    used = set()
    tests = root / "tests"
    for folder in sorted(p for p in tests.iterdir() if p.is_dir()) if tests.is_dir() else []:
        if folder.name not in areas:
            continue
        for path in sorted(folder.rglob("*_test.cpp")):
            rel = path.relative_to(root).as_posix()
            allowed = {folder.name} | {part for part in path.relative_to(folder).parts[:-1] if part in areas}
            if path.stat().st_size == 0:
                problem = "is empty: it tests nothing; remove it"
            elif not areas_reached(root, path, areas, set()) & allowed:
                problem = f"includes no header of {' or '.join(sorted(allowed))}: move it to the area it tests"
            else:
                if rel in listed:
                    used.add(rel)
                    found.append(f"{rel}: listed in {EXCEPTIONS} but tests its area now; remove the entry")
                continue
            if rel in listed:
                used.add(rel)
                continue
            found.append(f"{rel}: {problem}")
    for stale in sorted(set(listed) - used):
        found.append(f"{stale}: listed in {EXCEPTIONS} but no such test file; remove the entry")
    return found


def main(argv):
    root = project_root(argv)
    found = findings(root)
    return report(found, f"test areas: {len(found)} finding(s) in {root}")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
