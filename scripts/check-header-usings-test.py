#!/usr/bin/env python3
"""The header-usings check on a tiny tree built for each case: what headers may hold passes, a directive
opening the application core in a header is reported with its file and line, and the list of headers not
converted yet only shrinks."""

import importlib.util
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
spec = importlib.util.spec_from_file_location("check_header_usings", HERE / "check-header-usings.py")
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

CLEAN_HEADER = """#pragma once
// Once began with: using namespace velkor::app;
/* using namespace velkor::app::run; */
namespace velkor::shell {
namespace toolbar_answers = ::velkor::app::toolbar_answers;
using velkor::app::RunState;
using namespace std::chrono_literals;
using namespace velkor::application_notes;
void register_prefs(const app::RunState& run);
}
"""


class HeaderUsingsCheck(unittest.TestCase):
    def tree(self, files):
        root = Path(self.enterContext(tempfile.TemporaryDirectory()))
        for d in ("src/app", "shell/src"):
            (root / d).mkdir(parents=True, exist_ok=True)
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        return root

    def test_what_is_allowed_passes(self):
        root = self.tree({
            "shell/src/commands/prefs.hpp": CLEAN_HEADER,
            "shell/src/commands/prefs.cpp": "namespace velkor::shell {\nusing namespace velkor::app;\n}\n",
            "tests/shell/prefs_test.cpp": "using namespace velkor::app::run;\n",
            "tests/shell/fixture.hpp": "using namespace velkor::app;\n",
            "shell/src/old.hpp": "namespace velkor::shell {\nusing namespace velkor::app;\n}\n",
            "scripts/header-usings-pending.txt": "# not converted yet\n1 shell/src/old.hpp\n",
        })
        self.assertEqual(check.violations(root), [])

    def test_directives_in_headers_are_reported(self):
        cases = [
            ("the core in a shell header", "shell/src/commands/run_commands.hpp",
             "#pragma once\nnamespace velkor::shell {\nusing namespace velkor::app;\n}\n", "shell/src/commands/run_commands.hpp:3"),
            ("an inner namespace", "shell/src/commands/model_commands.hpp",
             "namespace velkor::shell::llm_config {\n  using namespace velkor::app::llm_config;\n}\n",
             "shell/src/commands/model_commands.hpp:2"),
            ("fully qualified, in a core header", "src/app/run/run_service.hpp",
             "\n\nusing namespace ::velkor::app::run ;\n", "src/app/run/run_service.hpp:3"),
            ("a plain .h header", "shell/src/window/gtk.h", "using namespace velkor::app;\n", "shell/src/window/gtk.h:1"),
        ]
        for name, path, text, expected in cases:
            with self.subTest(name):
                found = check.violations(self.tree({path: text}))
                self.assertEqual(len(found), 1, found)
                self.assertIn(expected, found[0])

    def test_the_list_only_shrinks(self):
        two = "using namespace velkor::app;\nusing namespace velkor::app::run;\n"
        cases = [
            ("more than listed", "1 shell/src/old.hpp\n", two, "shell/src/old.hpp:2", 1),
            ("fewer than listed", "3 shell/src/old.hpp\n", two, "lower its count", 1),
            ("a listed header gone", "2 shell/src/old.hpp\n1 shell/src/gone.hpp\n", two, "shell/src/gone.hpp no longer exists", 1),
            ("a malformed line", "2 shell/src/old.hpp\nshell/src/other.hpp\n", two, "expected '<count> <header>'", 1),
        ]
        for name, pending, text, expected, count in cases:
            with self.subTest(name):
                found = check.violations(self.tree({"shell/src/old.hpp": text, "scripts/header-usings-pending.txt": pending}))
                self.assertEqual(len(found), count, found)
                self.assertIn(expected, found[0])

    def test_exit_status(self):
        clean = self.tree({"shell/src/a.hpp": CLEAN_HEADER})
        self.assertEqual(check.main(["check-header-usings.py", str(clean)]), 0)
        dirty = self.tree({"shell/src/a.hpp": "using namespace velkor::app;\n"})
        self.assertEqual(check.main(["check-header-usings.py", str(dirty)]), 1)


if __name__ == "__main__":
    unittest.main()
