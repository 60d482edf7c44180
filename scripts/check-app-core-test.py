#!/usr/bin/env python3
"""The application-core check on a tiny tree built for each case: the namespace rule, the text-error
rule and the no-AppState rule and the rule that only the composition takes the whole application each pass what they allow and report what they forbid with its file and
line, and the list of headers not converted yet only shrinks."""

import importlib.util
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
spec = importlib.util.spec_from_file_location("check_app_core", HERE / "check-app-core.py")
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

CLEAN_HEADER = """#pragma once
// Answers std::expected<T, std::string> in a comment only.
namespace velkor::app::run {
struct Refusal { int code; std::string text; };
std::expected<int, Refusal> count();
std::expected<std::map<std::string, std::string>, Refusal> table();
std::string error_text(const Refusal& r);
}
"""


class AppCoreCheck(unittest.TestCase):
    def tree(self, files):
        root = Path(self.enterContext(tempfile.TemporaryDirectory()))
        for d in ("src/app", "bench", "tests/app", "shell/src"):
            (root / d).mkdir(parents=True, exist_ok=True)
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        return root

    def test_what_is_allowed_passes(self):
        root = self.tree({
            "src/app/run/run_service.hpp": CLEAN_HEADER,
            "src/app/run/run_service.cpp": "std::expected<int, std::string> local() { return 1; }\n",
            "shell/src/window/app.cpp": "namespace velkor::shell {\n}\n",
            "tests/shell/app_test.cpp": "namespace velkor::shell {\n}\n",
            "tests/app/shelf_test.cpp": "namespace velkor::app::shelf {\n}\n",
            "shell/src/commands/prefs.hpp": "// Once took the AppState; now the run state.\n"
                                            "void register_prefs(const RunState& run);\n",
            "tests/app/application_test.cpp": '#include "app/application.hpp"\nApplication app; MyAppStateful x;\n',
            "shell/src/window/program_commands.hpp": '#include "app/application_fwd.hpp"\nvoid reg(Application& app);\n',
            "src/semantic_desktop/targets.cpp": "bool same(const Application& a);\n",
            "tests/shell/run_test.cpp": '#include "app/application.hpp"\nvoid use(Application& app);\n',
            "src/app/old.hpp": "std::expected<void, std::string> old();\n",
            "scripts/app-string-errors.txt": "# not converted yet\n1 src/app/old.hpp\n",
        })
        self.assertEqual(check.violations(root), [])

    def test_forbidden_things_are_reported(self):
        cases = [
            ("the shell's namespace in the core", "src/app/shelf/shelf.hpp", "#pragma once\nnamespace velkor::shell::shelf {\n}\n",
             "src/app/shelf/shelf.hpp:2: opens namespace velkor::shell"),
            ("the shell's namespace in an area's app test", "tests/web_tools/app/profiles_test.cpp", "namespace velkor::shell {\n}\n",
             "tests/web_tools/app/profiles_test.cpp:1: opens namespace velkor::shell"),
            ("the shell's namespace in a bench", "bench/run_bench.cpp", "  namespace velkor::shell {}\n",
             "bench/run_bench.cpp:1: opens namespace velkor::shell"),
            ("a text error with a nested type", "src/app/run/run_service.hpp",
             "#pragma once\n\nstd::expected<std::vector<std::pair<int, int>>, std::string> history();\n",
             "src/app/run/run_service.hpp:3: std::expected<..., std::string>"),
            ("an error member", "src/app/fields.hpp", "struct Answer {\n  bool ok;\n  std::string error;\n};\n",
             "src/app/fields.hpp:3: a std::string error member"),
            ("the state struct again", "src/app/app.hpp", "#pragma once\nclass AppState {};\n",
             "src/app/app.hpp:2: names AppState"),
            ("a command taking the state", "shell/src/commands/prefs.hpp", "void register_prefs(app::AppState& s);\n",
             "shell/src/commands/prefs.hpp:1: names AppState"),
            ("a test including its header", "tests/shell/run_test.cpp", '\n#include "app/app_state.hpp"\n',
             "tests/shell/run_test.cpp:2: names app/app_state.hpp"),
            ("a command taking the whole application", "shell/src/commands/prefs.cpp",
             '#include "app/application.hpp"\n\nvoid register_prefs(CommandRegistry& r, Application& app);\n',
             "shell/src/commands/prefs.cpp:3: takes the whole Application outside the composition"),
        ]
        for name, path, text, expected in cases:
            with self.subTest(name):
                found = check.violations(self.tree({path: text}))
                self.assertEqual(len(found), 1, found)
                self.assertIn(expected, found[0])

    def test_the_lists_only_shrink(self):
        two = "std::expected<void, std::string> a();\nstd::expected<int, std::string> b();\n"
        cases = [
            ("more than listed", "1 src/app/old.hpp\n", two, "src/app/old.hpp:1", 2),
            ("fewer than listed", "3 src/app/old.hpp\n", two, "lower its count", 1),
            ("a listed header gone", "2 src/app/old.hpp\n1 src/app/gone.hpp\n", two, "src/app/gone.hpp no longer exists", 1),
        ]
        for name, baseline, text, expected, count in cases:
            with self.subTest(name):
                found = check.violations(self.tree({"src/app/old.hpp": text, "scripts/app-string-errors.txt": baseline}))
                self.assertEqual(len(found), count, found)
                self.assertIn(expected, found[0])
        pending = self.tree({"src/app/a.hpp": "namespace velkor::shell {}\n",
                             "scripts/app-namespace-pending.txt": "# until the rename\nsrc/app\n"})
        self.assertEqual(check.violations(pending), [])

    def test_exit_status(self):
        clean = self.tree({"src/app/a.hpp": CLEAN_HEADER})
        self.assertEqual(check.main(["check-app-core.py", str(clean)]), 0)
        dirty = self.tree({"src/app/a.hpp": "namespace velkor::shell {}\n"})
        self.assertEqual(check.main(["check-app-core.py", str(dirty)]), 1)


if __name__ == "__main__":
    unittest.main()
