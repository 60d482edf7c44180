#!/usr/bin/env python3
"""The document link check on small trees: a missing link target or named path is reported with its
document and line, what exists, addresses, anchors, placeholders, commands and fenced blocks pass, and the
real tree given on the command line is clean."""

import importlib.util
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
spec = importlib.util.spec_from_file_location("check_doc_links", HERE / "check-doc-links.py")
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)


class DocLinks(unittest.TestCase):
    def tree(self, files):
        root = Path(self.enterContext(tempfile.TemporaryDirectory()))
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text, encoding="utf-8")
        return root

    def test_missing_targets_are_reported_with_their_line(self):
        cases = [
            ("README.md", "see [the design](docs/DESIGN.md)\n", ("README.md", 1, "docs/DESIGN.md")),
            ("README.md", "x\nread `src/app/gone.cpp` first\n", ("README.md", 2, "src/app/gone.cpp")),
            ("docs/ARCHITECTURE.md", "[up](../MISSING.md#part)\n", ("docs/ARCHITECTURE.md", 1, "../MISSING.md#part")),
            ("bench/README.md", "`bench/none/` prints it\n", ("bench/README.md", 1, "bench/none/")),
            ("README.md", "`src/here.cpp:12` and `src/gone.cpp:run`\n", ("README.md", 1, "src/gone.cpp:run")),
        ]
        for name, text, expected in cases:
            with self.subTest(text=text):
                root = self.tree({name: text, "src/here.cpp": "", "src/app/.keep": ""})
                self.assertEqual(check.findings(root), [expected])

    def test_existing_external_and_placeholder_targets_pass(self):
        root = self.tree({
            "README.md": "\n".join([
                "[design](docs/ARCHITECTURE.md) and [its part](docs/ARCHITECTURE.md#runs)",
                "[site](https://example.org/x) [mail](mailto:a@b.c) [here](#first-start)",
                "`src/app/run.cpp`, `tests/<area>/`, `src/*/CMakeLists.txt`, `make test`",
                "`ctest --test-dir build/test -R x`, `providers.toml`, `~/.config/velkor`",
                "```", "[gone](nowhere.md) `src/nowhere.cpp`", "```",
            ]) + "\n",
            "docs/ARCHITECTURE.md": "[back](../README.md)\n",
            "src/app/run.cpp": "",
        })
        self.assertEqual(check.findings(root), [])

    def test_the_real_tree_is_clean(self):
        root = Path(sys.argv[1]) if len(sys.argv) > 1 else HERE.parent
        self.assertEqual(check.findings(root), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
