#!/usr/bin/env python3
"""The error-routing check on small trees: each way of routing on an error's words is reported with its
file and line in every area of the product, branching on codes, comparing other texts and the tests pass,
and the real tree given on the command line is clean."""

import importlib.util
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
spec = importlib.util.spec_from_file_location("check_error_routing", HERE / "check-error-routing.py")
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)


class ErrorRouting(unittest.TestCase):
    def found(self, door, text):
        root = Path(self.enterContext(tempfile.TemporaryDirectory()))
        (root / door).mkdir(parents=True)
        (root / door / "routes.cpp").write_text(text, encoding="utf-8")
        return [(path, number) for path, number, _ in check.findings(root)]

    def test_routing_on_words_is_reported(self):
        for line in ['if (error.find("already running") != std::string::npos) {',
                     'return error == "busy" ? 409 : 400;',
                     'if (answer.error() != "finalizing") return;',
                     'if (sent.error().text == "x") return;',
                     'if (r->error().find( "cannot be empty") != npos) {',
                     'if (!written && written.error().starts_with("read config.toml failed: ")) {',
                     'const bool renaming = written.error().detail().starts_with("rename ");',
                     'if (error.ends_with(" timed out")) retry();',
                     'if (reply.error().contains("quota")) wait();',
                     'if (reply.error().find(llm::vision::kNoTextReply) != std::string::npos) {',
                     'if (error.starts_with(kParsePrefix)) {',
                     'return error == kBusy ? 409 : 400;']:
            with self.subTest(line=line):
                self.assertEqual(self.found("shell/src", "int a;\n" + line + "\n"), [("shell/src/routes.cpp", 2)])

    def test_every_area_of_the_product_is_checked(self):
        for folder in ["src/app", "src/config", "src/store", "src/browser", "shell/src/window"]:
            with self.subTest(folder=folder):
                self.assertEqual(self.found(folder, 'if (error == "busy") return;\n'), [(folder + "/routes.cpp", 1)])

    def test_codes_other_texts_and_other_areas_pass(self):
        for door, line in [("shell/src", "if (error.code == SubmitRefusal::Busy) return;"),
                           ("shell/src", 'if (name == "velkor-event") continue;'),
                           ("shell/src", '// error.find("x") in a comment'),
                           ("src/mobile", 'const auto at = text.find("\\n");'),
                           ("src/mobile", 'if (error.starts_with(prefix)) strip();'),
                           ("src/app", 'if (error.code == kBusyCode) return;'),
                           ("tests/store", 'if (error == "busy") return;'),
                           ("frontend/src", 'if (error == "busy") return;')]:
            with self.subTest(door=door, line=line):
                self.assertEqual(self.found(door, line + "\n"), [])

    def test_the_list_of_places_not_converted_only_shrinks(self):
        root = Path(self.enterContext(tempfile.TemporaryDirectory()))
        (root / "src/config").mkdir(parents=True)
        (root / "scripts").mkdir()
        (root / "src/config/a.cpp").write_text('int a;\nif (error.starts_with("read ")) r();\n', encoding="utf-8")
        (root / "scripts/error-routing-pending.txt").write_text(
            '# not converted yet\nsrc/config/a.cpp if (error.starts_with("read ")) r();\n', encoding="utf-8")
        self.assertEqual(check.violations(root), [])
        # Converted: its line goes; another place is not covered by it.
        (root / "src/config/a.cpp").write_text('int a;\nif (error.kind == Kind::Read) r();\n'
                                               'if (error.starts_with("parse ")) p();\n', encoding="utf-8")
        found = check.violations(root)
        self.assertEqual(len(found), 2, found)
        self.assertTrue(found[0].startswith("src/config/a.cpp:3: routes on an error's text"), found)
        self.assertIn("routes on an error's text no longer: remove its line", found[1])

    def test_the_real_tree_is_clean(self):
        root = Path(sys.argv[1]) if len(sys.argv) > 1 else HERE.parent
        self.assertEqual(check.violations(root), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
