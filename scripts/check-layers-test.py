#!/usr/bin/env python3
"""The layer check on a tiny tree built for each case: allowed edges pass, every kind of forbidden edge is
reported with its file and line, and the real tree given on the command line is clean."""

import importlib.util
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
spec = importlib.util.spec_from_file_location("check_layers", HERE / "check-layers.py")
check_layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_layers)

# low <- mid (public) <- top (public); side is privately used by mid; lone uses nothing.
CMAKE = {
    "low": "velkor_library(velkor_low SOURCES low.cpp DEPS fmt::fmt)\n",
    "mid": "velkor_library(velkor_mid\n  SOURCES mid.cpp\n  DEPS velkor_low # the base\n  PRIVATE_DEPS velkor_side)\n",
    "side": "velkor_library(velkor_side SOURCES side.cpp)\n",
    "top": "velkor_library(velkor_top SOURCES top.cpp DEPS velkor_mid)\n",
    "lone": "velkor_library(velkor_lone SOURCES lone.cpp NO_PCH)\n",
}


class LayerCheck(unittest.TestCase):
    def tree(self, sources):
        root = Path(self.enterContext(tempfile.TemporaryDirectory()))
        for area, text in CMAKE.items():
            (root / "src" / area).mkdir(parents=True)
            (root / "src" / area / "CMakeLists.txt").write_text(text)
            (root / "src" / area / f"{area}.hpp").write_text("#pragma once\n")
        (root / "shell" / "src").mkdir(parents=True)
        (root / "shell" / "src" / "app.hpp").write_text("#pragma once\n")
        for name, text in sources.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        return root

    def test_allowed_edges_pass(self):
        root = self.tree({
            "src/top/top.cpp": '#include "top/top.hpp"\n#include "mid/mid.hpp"\n#include "low/low.hpp"\n'
                               '#include <vector>\n#include "generated/version.hpp"\n',
            "src/mid/mid.cpp": '#include "side/side.hpp"\n#include "low/low.hpp"\n',
            "shell/src/main.cpp": '#include "lone/lone.hpp"\n#include "top/top.hpp"\n#include "app.hpp"\n',
        })
        self.assertEqual(check_layers.violations(root), [])

    def test_forbidden_edges_are_reported(self):
        cases = [
            ("an area above", "src/low/low.cpp", '#include "mid/mid.hpp"\n', "low includes mid/mid.hpp of mid"),
            ("a private dependency of a dependency", "src/top/top.cpp", '\n#include "side/side.hpp"\n',
             "src/top/top.cpp:2: top includes side/side.hpp of side"),
            ("an unrelated area", "src/lone/lone.hpp", '#pragma once\n  #  include "low/low.hpp"\n',
             "src/lone/lone.hpp:2: lone includes low/low.hpp of low"),
            ("the shell", "src/top/top.cpp", '#include "src/app.hpp"\n',
             "src/top/top.cpp:1: includes shell/src/app.hpp from shell/"),
        ]
        for name, path, text, expected in cases:
            with self.subTest(name):
                found = check_layers.violations(self.tree({path: text}))
                self.assertEqual(len(found), 1, found)
                self.assertIn(expected, found[0])

    def test_climbs_inside_the_application_core_are_reported(self):
        app = {
            "src/app/CMakeLists.txt": "velkor_library(velkor_app SOURCES a.cpp DEPS velkor_low)\n",
            "src/app/application.hpp": "#pragma once\n",
            "src/app/emitter.hpp": "#pragma once\n",
            "src/app/run/run_service.hpp": "#pragma once\n",
            "src/app/shelf/shelf.hpp": "#pragma once\n",
            "src/app/toolbar/records.hpp": "#pragma once\n",
        }
        clean = {
            "src/app/run/run_service.cpp": '#include "app/shelf/shelf.hpp"\n#include "app/emitter.hpp"\n',
            "src/app/shelf/shelf.cpp": '#include "app/toolbar/records.hpp"\n#include "app/shelf/shelf.hpp"\n',
            "src/app/application.cpp": '#include "app/run/run_service.hpp"\n#include "app/application.hpp"\n',
        }
        self.assertEqual(check_layers.violations(self.tree({**app, **clean})), [])
        cases = [
            ("a subfolder above", "src/app/shelf/slots.hpp", '#pragma once\n#include "app/run/run_service.hpp"\n',
             "src/app/shelf/slots.hpp:2: app/shelf includes app/run/run_service.hpp, a subfolder above it"),
            ("the composition", "src/app/run/wiring.cpp", '#include "app/application.hpp"\n',
             "src/app/run/wiring.cpp:1: app/run includes app/application.hpp, the composition"),
        ]
        for name, path, text, expected in cases:
            with self.subTest(name):
                found = check_layers.violations(self.tree({**app, path: text}))
                self.assertEqual(len(found), 1, found)
                self.assertIn(expected, found[0])

    def test_exit_status(self):
        clean = self.tree({"src/top/top.cpp": '#include "low/low.hpp"\n'})
        self.assertEqual(check_layers.main(["check-layers.py", str(clean)]), 0)
        dirty = self.tree({"src/low/low.cpp": '#include "top/top.hpp"\n'})
        self.assertEqual(check_layers.main(["check-layers.py", str(dirty)]), 1)


if __name__ == "__main__":
    unittest.main()
