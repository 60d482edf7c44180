#!/usr/bin/env python3
"""The cell-accessor check on a tiny tree built for each case: reads and private members pass, every public
way of handing out a lock or an atomic is reported with its file and line, and the list of accessors not
converted yet only shrinks."""

import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from housecheck import load_checker  # noqa: E402

check = load_checker("check-app-cells.py")

# Everything here is allowed: operations, const reads, private cells, cells as parameters, comments.
CLEAN_HEADER = """#pragma once
// Once: Locked<State>& state() { return state_; }
namespace velkor::app {
class Owner {
 public:
  bool paused() const { return paused_; }
  void set_mode(std::string mode);
  const Locked<State>& state() const { return state_; }
  std::shared_ptr<const RwLocked<std::string>> mode_view() const;
  void adopt(Locked<State>& other);
  std::string text() const { return "Locked<State>& fake()"; }
  struct Nested {
    int count() const;
  };

 private:
  Locked<State>& raw() { return state_; }
  std::shared_ptr<std::atomic<bool>> flag() const { return flag_; }
  Locked<State> state_;
  std::atomic<bool> paused_{false};
};
struct Deps {
  int size() const;
};
void drive(Owner& owner, std::atomic<bool>& stop);
}  // namespace velkor::app
"""


class AppCellsCheck(unittest.TestCase):
    def tree(self, files):
        root = Path(self.enterContext(tempfile.TemporaryDirectory()))
        (root / "src/app").mkdir(parents=True)
        (root / "scripts").mkdir()
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        return root

    def test_what_is_allowed_passes(self):
        root = self.tree({"src/app/owner.hpp": CLEAN_HEADER,
                          # Sources are the owner's own business.
                          "src/app/owner.cpp": "Locked<State>& Owner::raw() { return state_; }\n"})
        self.assertEqual(check.violations(root), [])

    def test_each_way_of_handing_out_a_cell_is_reported(self):
        cases = [
            ("a locked cell by reference", "class A {\n public:\n  Locked<State>& state() { return s_; }\n};\n",
             "src/app/a.hpp:3: A::state hands out a mutable cell"),
            ("a reader-writer cell declared only", "struct A {\n  RwLocked<std::map<std::string, int>>& modes();\n};\n",
             "src/app/a.hpp:2: A::modes hands out a mutable cell"),
            ("an atomic", "class A {\n public:\n  std::atomic<bool>& effective() { return e_; }\n};\n",
             "src/app/a.hpp:3: A::effective hands out a mutable cell"),
            ("a pointer to a cell", "class A {\n public:\n  Locked<int>* count();\n};\n",
             "src/app/a.hpp:3: A::count hands out a mutable cell"),
            ("a shared atomic by const reference", "class A {\n public:\n"
             "  const std::shared_ptr<std::atomic<bool>>& pause_flag() const { return p_; }\n};\n",
             "src/app/a.hpp:3: A::pause_flag hands out a mutable cell"),
            ("a shared nested cell by value", "class A {\n public:\n"
             "  std::shared_ptr<Locked<std::unique_ptr<Server>>> server() const;\n};\n",
             "src/app/a.hpp:3: A::server hands out a mutable cell"),
            ("a nested class's accessor", "class A {\n public:\n  struct B {\n    Locked<int>& n();\n  };\n};\n",
             "src/app/a.hpp:4: A::B::n hands out a mutable cell"),
            ("public again after a private part", "class A {\n  int x_;\n\n public:\n  Locked<int>& n();\n};\n",
             "src/app/a.hpp:5: A::n hands out a mutable cell"),
            ("a free function", "namespace velkor::app {\nLocked<Theme>& theme_of(Appearance& a);\n}\n",
             "src/app/a.hpp:2: theme_of hands out a mutable cell"),
            ("a declaration on two lines", "class A {\n public:\n  Locked<std::vector<std::string>>&\n"
             "  deferred_wakes();\n};\n", "src/app/a.hpp:3: A::deferred_wakes hands out a mutable cell"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                root = self.tree({"src/app/a.hpp": text})
                found = check.violations(root)
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith(expected), found)

    def test_a_cell_under_another_name_is_a_cell(self):
        # The alias may stand in another area's header; a reader of it and a shared pointer to a const one pass.
        alias = "namespace velkor::agent_tools {\nusing WorkflowBackendSlot = RwLocked<std::shared_ptr<const Backend>>;\n}\n"
        header = ("class Workflows {\n public:\n"
                  "  std::shared_ptr<const agent_tools::WorkflowBackendSlot> reader() const;\n"
                  "  const agent_tools::WorkflowBackendSlot& view() const;\n"
                  "  const std::shared_ptr<agent_tools::WorkflowBackendSlot>& backend() const { return b_; }\n"
                  "  Count& hits();\n};\n")
        root = self.tree({"src/agent_tools/process_tools.hpp": alias, "src/app/workflows.hpp": header,
                          "src/app/count.hpp": "typedef std::atomic<int> Count;\n"})
        found = check.violations(root)
        self.assertEqual(len(found), 2, found)
        self.assertTrue(found[0].startswith("src/app/workflows.hpp:5: Workflows::backend hands out a mutable cell"), found)
        self.assertTrue(found[1].startswith("src/app/workflows.hpp:6: Workflows::hits hands out a mutable cell"), found)

    def test_the_list_only_shrinks(self):
        header = "class A {\n public:\n  Locked<int>& n();\n  std::atomic<bool>& flag();\n};\n"
        listed = "# not converted yet\nsrc/app/a.hpp A::n\nsrc/app/a.hpp A::flag\n"
        root = self.tree({"src/app/a.hpp": header, "scripts/app-cell-accessors.txt": listed})
        self.assertEqual(check.violations(root), [])

        # One accessor becomes an operation: its line is reported until it is removed.
        (root / "src/app/a.hpp").write_text("class A {\n public:\n  Locked<int>& n();\n  bool flag() const;\n};\n")
        self.assertEqual(check.violations(root),
                         [f"{check.BASELINE}: src/app/a.hpp A::flag no longer hands out a cell: remove its line"])

        # A new accessor is not covered by another's line.
        (root / "src/app/a.hpp").write_text(header + "class B {\n public:\n  Locked<int>& n();\n};\n")
        found = check.violations(root)
        self.assertEqual(len(found), 1, found)
        self.assertTrue(found[0].startswith("src/app/a.hpp:8: B::n hands out"), found)


if __name__ == "__main__":
    unittest.main()
