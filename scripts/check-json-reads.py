#!/usr/bin/env python3
"""Fails on a JSON read that bypasses the bounded reader (src/core/bounded_json.*).

A value read without the reader's depth and size checks can overflow the stack when it is later copied or
written out, so every read of text in src/ and shell/src goes through parse_bounded_json (or the names built
on it: parse_json, parse_json_unordered, parse_json_unique_keys, parse_provider_json). What is flagged: a call
of nlohmann's own readers (parse, sax_parse, the binary formats) and the _json literal. What is allowed: the
reader's own files, and a parse of a string literal written in the source (a compile-time constant).

    scripts/check-json-reads.py [project root]   exit 0 when clean, 1 with one line per read found
    scripts/check-json-reads.py --self-test      checks the checker on a small tree of its own
"""

import re
import sys
import tempfile
from pathlib import Path

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".ipp", ".inl"}
# The files of the bounded reader, which call nlohmann's reader after their checks.
ALLOWED = {"src/core/bounded_json.cpp", "src/core/strict_json.cpp", "src/core/json_tree.cpp"}
READ = re.compile(
    r"\b(?:(?:nlohmann::)?(?:ordered_)?json|Json|J|basic_json<[^>]*>)\s*::\s*"
    r"(?P<call>parse|sax_parse|from_cbor|from_msgpack|from_bson|from_ubjson|from_bjdata)\s*\(\s*(?P<arg>R?\")?"
    r"|\"\s*_json\b"
)
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.DOTALL)


def strip_comments(text):
    """The text with comments blanked out, line breaks kept so line numbers stay true."""
    return COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def reads(root):
    root = root.resolve()
    found = []
    for base in (root / "src", root / "shell" / "src"):
        for path in sorted(base.rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            if rel in ALLOWED:
                continue
            text = strip_comments(path.read_text(encoding="utf-8", errors="replace"))
            for match in READ.finditer(text):
                if match.group("call") == "parse" and match.group("arg"):
                    continue  # a literal in the source
                line = text.count("\n", 0, match.start()) + 1
                found.append(f"{rel}:{line}: JSON read outside the bounded reader: {match.group(0).strip()} "
                             "(use parse_json / parse_bounded_json from core/bounded_json.hpp)")
    return found


def self_test():
    cases = {
        "src/a/flagged.cpp": ("auto j = Json::parse(text);\n"
                              "auto k = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);\n"
                              "auto o = nlohmann::ordered_json::parse(s);\n"
                              "auto c = Json::from_cbor(bytes);\n"
                              "auto l = R\"({\"a\":1})\"_json;\n", 5),
        "shell/src/b.cpp": ("Json::sax_parse(text, &handler);\n", 1),
        "src/a/allowed.cpp": ("auto a = Json::parse(R\"({\"sleep\":2})\");\n"
                              "auto b = Json::parse(\"[1,2]\");\n"
                              "auto c = parse_json(text);\n"
                              "// Json::parse(text) in a comment\n"
                              "/* nlohmann::json::parse(text) */\n", 0),
        "src/core/bounded_json.cpp": ("return J::parse(text);\n", 0),
    }
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        for rel, (text, _) in cases.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text, encoding="utf-8")
        found = reads(root)
        failures = []
        for rel, (_, expected) in cases.items():
            got = sum(1 for line in found if line.startswith(rel + ":"))
            if got != expected:
                failures.append(f"{rel}: {got} read(s) flagged, expected {expected}")
        for line in failures:
            print(line)
        print(f"json reads self-test: {len(failures)} failure(s)")
        return 1 if failures else 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    found = reads(root)
    for line in found:
        print(line)
    print(f"json reads: {len(found)} outside the bounded reader in {root}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
