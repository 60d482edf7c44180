#!/usr/bin/env python3
"""Fails on an #include edge between areas that the layer table does not allow.

The table comes from the build: each area under src/ is the folder of a velkor_library() call, and may
include the areas its DEPS and PRIVATE_DEPS name, and what those reach through their own DEPS (what the
build hands on to users of a library). Nothing under src/ may include a file of shell/; shell/src may
include everything under src/.

Inside src/app the subfolders are layers too, in the order of APP_SUBFOLDERS (bottom first): a file of one
may include the folders below it, never one above; and no subfolder includes the composition at the top
of src/app (APP_COMPOSITION: the owner that builds the components and the application's wiring).

    scripts/check-layers.py [project root]     exit 0 when clean, 1 with one line per violation
"""

import re
import sys
from pathlib import Path

KEYWORDS = {"SOURCES", "DEPS", "PRIVATE_DEPS", "NO_PCH"}
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".ipp", ".inl"}
APP_SUBFOLDERS = ["approvals", "toolbar", "shelf", "interaction", "model_settings", "run"]
APP_COMPOSITION = {"application.hpp", "services.hpp"}


def library_calls(text):
    """The argument words of every velkor_library(...) call in a CMakeLists text."""
    for match in re.finditer(r"velkor_library\s*\(", text):
        depth, i = 1, match.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        body = re.sub(r"#[^\n]*", "", text[match.end():i - 1])
        yield body.split()


def read_layer_table(root):
    """{area: (public deps, all direct deps)} as area names, from src/<area>/CMakeLists.txt."""
    target_area, raw = {}, {}
    for cmake in sorted((root / "src").glob("*/CMakeLists.txt")):
        area = cmake.parent.name
        for words in library_calls(cmake.read_text(encoding="utf-8")):
            if not words:
                continue
            target_area[words[0]] = area
            section, public, private = None, set(), set()
            for word in words[1:]:
                if word in KEYWORDS:
                    section = word
                elif section == "DEPS":
                    public.add(word)
                elif section == "PRIVATE_DEPS":
                    private.add(word)
            old_public, old_private = raw.get(area, (set(), set()))
            raw[area] = (old_public | public, old_private | private)
    table = {}
    for area, (public, private) in raw.items():
        to_area = lambda names: {target_area[n] for n in names if n in target_area}
        table[area] = (to_area(public), to_area(public | private))
    return table


def allowed_areas(table, area):
    """The area itself, its direct deps, and everything reachable from those through public deps."""
    reach = {area}
    todo = list(table[area][1])
    while todo:
        dep = todo.pop()
        if dep in reach:
            continue
        reach.add(dep)
        todo.extend(table.get(dep, (set(), set()))[0])
    return reach


def resolve(root, including, name):
    """The file a quoted include names, searched as the compiler does: beside the file, then src/, the
    root libs/, shell/."""
    for base in (including.parent, root / "src", root / "libs", root / "shell"):
        candidate = (base / name).resolve()
        if candidate.is_file():
            return candidate
    return None


def app_climb(src, path, target):
    """The reason an include inside src/app climbs up, or None."""
    app = src / "app"
    if app not in path.parents or app not in target.parents:
        return None
    here, there = path.relative_to(app).parts, target.relative_to(app).parts
    if len(here) < 2:
        return None  # the top of src/app composes the subfolders: it may include them all
    if len(there) == 1:
        if there[0] in APP_COMPOSITION:
            return f"app/{here[0]} includes app/{there[0]}, the composition above every subfolder"
        return None
    rank = {name: i for i, name in enumerate(APP_SUBFOLDERS)}
    if here[0] == there[0] or here[0] not in rank or there[0] not in rank:
        return None
    if rank[there[0]] > rank[here[0]]:
        return (f"app/{here[0]} includes app/{'/'.join(there)}, a subfolder above it "
                f"(order: {' < '.join(APP_SUBFOLDERS)})")
    return None


def violations(root):
    root = root.resolve()
    table = read_layer_table(root)
    src, shell = root / "src", root / "shell"
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        area = path.relative_to(src).parts[0]
        allowed = allowed_areas(table, area) if area in table else None
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            where = f"{path.relative_to(root)}:{line}"
            target = resolve(root, path, match.group(1))
            if target is None:
                continue  # generated or third-party: not an edge between areas
            if shell in target.parents:
                found.append(f"{where}: includes {target.relative_to(root)} from shell/, which src/ may not use")
                continue
            if src not in target.parents:
                continue
            to = target.relative_to(src).parts[0]
            if climb := app_climb(src, path, target):
                found.append(f"{where}: {climb}")
                continue
            if allowed is not None and to not in allowed and to in table:
                found.append(f"{where}: {area} includes {match.group(1)} of {to}, which is not among its "
                             f"dependencies ({', '.join(sorted(allowed - {area})) or 'none'})")
    return found


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    found = violations(root)
    for line in found:
        print(line)
    print(f"layers: {len(found)} violation(s) in {root}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
