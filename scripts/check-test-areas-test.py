#!/usr/bin/env python3
"""The test-area check on small trees: a test that includes its area's header (directly, through a helper
of its folder, generated or from a second area named by its subfolder) passes; one that tests another area
or nothing is reported, listed ones pass with their reason, stale or malformed entries are reported, and the
real tree given on the command line is clean."""

import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from housecheck import load_checker  # noqa: E402

check = load_checker("check-test-areas.py")


class TestAreas(unittest.TestCase):
    def tree(self, files, exceptions=None):
        root = Path(self.enterContext(tempfile.TemporaryDirectory()))
        for name in ["src/app/application.hpp", "src/store/db.hpp", "src/utils/ascii.hpp", "src/agent/CMakeLists.txt",
                     "shell/src/hotkey.hpp", "shell/src/window/ui.hpp"]:
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text("#pragma once\n")
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        if exceptions is not None:
            (root / "scripts").mkdir(exist_ok=True)
            (root / "scripts" / "test-area-exceptions.txt").write_text(exceptions)
        return root

    def found(self, files, exceptions=None):
        return check.findings(self.tree(files, exceptions))

    def test_a_test_of_its_own_area_passes(self):
        for name, text in [
            ("tests/store/db_test.cpp", '#include "store/db.hpp"\n#include "utils/ascii.hpp"\n'),
            ("tests/store/stats_test.cpp", '#include "store_fixture.hpp"\n'),
            ("tests/agent/prompt_files_test.cpp", '#include "agent/prompt_files.hpp"\n'),  # generated
            ("tests/shell/hotkey_test.cpp", '#include "src/hotkey.hpp"\n'),
            ("tests/window/ui_test.cpp", '#include "src/window/ui.hpp"\n'),
            ("tests/store/app/profiles_test.cpp", '#include "app/application.hpp"\n'),
            ("tests/support/reader_test.cpp", "int a;\n"),  # no area of its own
        ]:
            with self.subTest(name=name):
                files = {name: text, "tests/store/store_fixture.hpp": '#include "store/db.hpp"\n'}
                self.assertEqual(self.found(files), [])

    def test_a_test_of_another_area_or_of_nothing_is_reported(self):
        for name, text, what in [
            ("tests/shell/routes_test.cpp", '#include "app/application.hpp"\n', "includes no header of shell"),
            ("tests/store/limit_test.cpp", '#include "utils/ascii.hpp"\n#include "../support/temp.hpp"\n',
             "includes no header of store"),
            ("tests/window/hotkey_test.cpp", '#include "src/hotkey.hpp"\n', "includes no header of window"),
            ("tests/store/x_test.cpp", '#include "helper.hpp"\n', "includes no header of store"),
            ("tests/store/empty_test.cpp", "", "is empty"),
        ]:
            with self.subTest(name=name):
                found = self.found({name: text, "tests/store/helper.hpp": '#include "app/application.hpp"\n'})
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith(name + ": " + what), found)

    def test_exceptions_pass_and_cannot_rot(self):
        files = {"tests/shell/routes_test.cpp": '#include "app/application.hpp"\n',
                 "tests/store/db_test.cpp": '#include "store/db.hpp"\n'}
        self.assertEqual(self.found(files, "# why\ntests/shell/routes_test.cpp | it needs the window\n"), [])
        found = self.found(files, "tests/shell/routes_test.cpp | a reason\ntests/store/db_test.cpp | a reason\n"
                                  "tests/store/gone_test.cpp | a reason\nno reason here\n")
        self.assertEqual(len(found), 3, found)
        self.assertIn("expected 'path | reason'", found[0])
        self.assertTrue(found[1].startswith("tests/store/db_test.cpp: listed"), found)
        self.assertTrue(found[2].startswith("tests/store/gone_test.cpp: listed"), found)

    def test_the_real_tree_is_clean(self):
        root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
        self.assertEqual(check.findings(root), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
