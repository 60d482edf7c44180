#!/usr/bin/env python3
"""Fails on a configuration source that a caller can leave out, and on a reading of the files beside it.

A ConfigSource parameter defaulted to {} or nullptr lets a caller that holds the application's source
forget to pass it; the callee then has no configuration, and nothing shows why. A reading of the files
outside the configuration's own module (config::load_registry, load_registry_reported) goes past the
source: it reads the default search and not the file the user named with --config, and sees no edit the
program published. What is flagged, in the headers under src/: a parameter whose type names ConfigSource
(by pointer, reference or shared_ptr) with the default {}, nullptr or an empty shared_ptr; in every file
under src/ and shell/, a call snapshot_of(nullptr) or snapshot_of({}); and in every such file outside
src/config/, a call of the loader's load_registry or load_registry_reported (a member of that name, such
as an options hook, is another function).

    scripts/check-config-sources.py [project root]   exit 0 when clean, 1 with one line per finding
    scripts/check-config-sources.py --self-test      checks the checker on a small tree of its own
"""

import re
import sys
import tempfile
from pathlib import Path

HEADER_SUFFIXES = {".hpp", ".h", ".ipp", ".inl"}
SOURCE_SUFFIXES = HEADER_SUFFIXES | {".cpp", ".cc"}
# The type (ending in ConfigSource>, ConfigSource& or ConfigSource*, with any const and reference after
# it), an optional name, the default, then the end of the parameter.
DEFAULTED = re.compile(
    r"ConfigSource\s*(?:>|&|\*)\s*(?:const\s*)?(?:&{1,2}\s*)?(?:\w+\s*)?=\s*"
    r"(?P<default>\{\s*\}|nullptr|std::shared_ptr\s*<[^;(){}]*>\s*(?:\(\s*\)|\{\s*\}))\s*(?=[,)])"
)
SNAPSHOT = re.compile(r"\bsnapshot_of\s*\(\s*(?:nullptr|\{\s*\})\s*\)")
# The loader's free functions, bare or qualified; not a member call (`.load_registry(`, `->load_registry(`).
LOADER = re.compile(r"(?<![\w.>])(?:(?:velkor\s*::\s*)?config\s*::\s*)?load_registry(?:_reported)?\s*\(")
LOADER_HOME = "src/config/"
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.DOTALL)


def strip_comments(text):
    """The text with comments blanked out, line breaks kept so that line numbers still hold."""
    return COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def findings(root):
    root = root.resolve()
    found = []
    paths = sorted(p for top in ("src", "shell") for p in (root / top).rglob("*"))
    for path in paths:
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        text = strip_comments(path.read_text(encoding="utf-8", errors="replace"))
        rel = path.relative_to(root)
        patterns = [(SNAPSHOT, "hands the reader no configuration: pass the source the caller holds")]
        if not rel.as_posix().startswith(LOADER_HOME):
            patterns.append((LOADER, "reads the files past the configuration source: read the source the caller holds"))
        if path.suffix in HEADER_SUFFIXES and rel.parts[0] == "src":
            patterns.insert(0, (DEFAULTED, "a configuration source defaulted away: make callers pass theirs"))
        for pattern, why in patterns:
            for match in pattern.finditer(text):
                line = text.count("\n", 0, match.start()) + 1
                found.append(f"{rel}:{line}: {' '.join(match.group(0).split())}: {why}")
    return found


def self_test():
    # file -> (text, findings expected in it)
    cases = {
        "src/a/defaults.hpp": (
            "void f(const std::shared_ptr<const config::ConfigSource>& source = {});\n"
            "void g(int x, std::shared_ptr<const ConfigSource> config = nullptr, int y = 0);\n"
            "void h(const ConfigSource* source = nullptr);\n"
            "void i(std::shared_ptr<const ConfigSource> s = std::shared_ptr<const ConfigSource>());\n"
            "void j(const std::shared_ptr<const ConfigSource>& = { });\n",
            5,
        ),
        "src/a/fine.hpp": (
            "void f(const std::shared_ptr<const config::ConfigSource>& source);\n"
            "struct Options { std::shared_ptr<const config::ConfigSource> config = nullptr; };\n"
            "class ConfigSource { explicit ConfigSource(ConfigLocation where = {}); };\n"
            "// void old(const std::shared_ptr<const ConfigSource>& source = {});\n"
            "std::shared_ptr<const ConfigSnapshot> snapshot_of(const std::shared_ptr<const ConfigSource>& source);\n",
            0,
        ),
        "src/a/reads.cpp": (
            "auto a = snapshot_of(nullptr);\nauto b = snapshot_of( {} );\nauto c = snapshot_of(source);\n"
            "void f(const std::shared_ptr<const ConfigSource>& source = {}) {}\n",
            2,
        ),
        "shell/src/outside.hpp": ("void f(const std::shared_ptr<const ConfigSource>& source = {});\n", 0),
        "shell/src/hook.cpp": ("auto a = config::load_registry();\nauto b = snapshot_of(nullptr);\n", 2),
        "src/b/loads.cpp": (
            "auto a = config::load_registry();\nauto b = load_registry_reported(where);\n"
            "auto c = velkor::config::load_registry( );\nauto d = options_.load_registry();\n"
            "auto e = services->load_registry();\nauto f = my_load_registry();\n"
            "// auto g = config::load_registry();\n",
            3,
        ),
        "src/config/loader.cpp": ("Result<ModelRegistry> load_registry(const ConfigLocation& where) { return {}; }\n"
                                  "auto r = load_registry_reported(where);\n", 0),
    }
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        for rel, (text, _) in cases.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text, encoding="utf-8")
        found = findings(root)
        failures = []
        for rel, (_, expected) in cases.items():
            got = sum(1 for line in found if line.startswith(rel + ":"))
            if got != expected:
                failures.append(f"{rel}: {got} finding(s), expected {expected}")
        if not any(line.startswith("src/a/defaults.hpp:2:") for line in found):
            failures.append("src/a/defaults.hpp: the finding does not name its line")
        for line in failures:
            print(line)
        print(f"config sources self-test: {len(failures)} failure(s)")
        return 1 if failures else 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    found = findings(root)
    for line in found:
        print(line)
    print(f"config sources: {len(found)} finding(s) in {root}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
