#!/usr/bin/env python3
"""The tool-name check on a tiny tree built for each case: reads of declarations pass, every kind of
decision by name is reported with its file and line in every area of the program, declaration files and
listed exceptions are left alone, an exception or a declaration file that matches nothing is reported, and
the real tree given on the command line is clean with the real lists."""

import importlib.util
import json
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
spec = importlib.util.spec_from_file_location("check_tool_names", HERE / "check-tool-names.py")
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

SPECS = [{"name": "system_shell"}, {"name": "Read"}, {"name": "leader::memory_update"}]
FAMILY = [{"name": "desktop_mouse"}, {"name": "browser_click"}]
REGISTERED = 'tools::ToolDef{.name = "http_request", .description = "d"};\n'


class ToolNameCheck(unittest.TestCase):
    def setUp(self):
        # The tiny trees have lists of their own; the real ones are checked against the real tree.
        self.real = (dict(check.DECLARATION_FILES), dict(check.EXCEPTIONS))
        check.DECLARATION_FILES.clear()
        check.DECLARATION_FILES["src/tools/definitions/tool_declaration.cpp"] = "reads the declarations"
        check.EXCEPTIONS.clear()

    def tearDown(self):
        check.DECLARATION_FILES.clear()
        check.DECLARATION_FILES.update(self.real[0])
        check.EXCEPTIONS.clear()
        check.EXCEPTIONS.update(self.real[1])

    def tree(self, sources):
        root = Path(self.enterContext(tempfile.TemporaryDirectory()))
        definitions = root / "src" / "tools" / "definitions"
        definitions.mkdir(parents=True)
        (definitions / "system_tools.json").write_text(json.dumps(SPECS))
        family = root / "src" / "desktop_tools" / "definitions"
        family.mkdir(parents=True)
        (family / "desktop_tools.json").write_text(json.dumps(FAMILY))
        (root / "src" / "web_tools").mkdir(parents=True)
        (root / "src" / "web_tools" / "http_request.cpp").write_text(REGISTERED)
        (root / "src" / "tools" / "definitions" / "tool_declaration.cpp").write_text("")
        for name, text in sources.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        return root

    def test_declarations_and_other_texts_pass(self):
        root = self.tree({
            "src/runtime/loop.cpp": 'if (declared.role == LoopRole::Shell) run();\n'
                                    'if (mode == "leader") lead();\n'
                                    'if (key.starts_with("http://")) fetch();\n'
                                    '// a comment may say name == "system_shell"\n'
                                    'log("system_shell finished");\n',
            "src/tools/register.cpp": 'registry.register_tool(defined_tool("Read", c, h));\n',
            "src/tools/definitions/tool_declaration.cpp": 'if (name.starts_with("desktop_")) return Desktop;\n',
            # The tests name tools as they please.
            "tests/security/guard_test.cpp": 'if (tool == "system_shell") check();\n',
        })
        self.assertEqual(check.findings(root), [])

    def test_decisions_by_name_are_reported(self):
        cases = [
            ("an equality", "src/runtime/a.cpp", 'x;\nif (call.name == "system_shell") s();\n',
             'src/runtime/a.cpp:2: compares the tool name "system_shell"'),
            ("an inequality, literal first", "src/agent/b.cpp", 'if ("Read" != n) r();\n',
             'src/agent/b.cpp:1: compares the tool name "Read"'),
            ("a model-facing name", "src/runtime/c.cpp", 'if (n == "leader_memory_update") j();\n',
             'compares the tool name "leader_memory_update"'),
            ("a registered name", "src/tools/d.cpp", 'if (n == "http_request") w();\n',
             'compares the tool name "http_request"'),
            ("a family namespace", "src/tools/e.cpp", 'if (n.starts_with("browser_")) b();\n',
             'src/tools/e.cpp:1: compares the tool name "browser_"'),
            ("a search", "src/runtime/f.cpp", 'if (n.find("memory_update") != npos) m();\n',
             'compares the tool name "memory_update"'),
            ("a name list", "src/runtime/g.cpp", 'constexpr std::string_view k[] = {\n  "Read", "desktop_mouse"};\n',
             'src/runtime/g.cpp:1: lists 2 tool names, from "Read"'),
            ("the guard", "src/security/guard.cpp", 'if (tool == "system_shell") check();\n',
             'src/security/guard.cpp:1: compares the tool name "system_shell"'),
            ("the truncation", "src/text/truncate.cpp", 'if (tool.starts_with("desktop_")) keep();\n',
             'src/text/truncate.cpp:1: compares the tool name "desktop_"'),
            ("a header of the shell", "shell/src/interaction/tools.hpp", 'bool m = n == "browser_click";\n',
             'shell/src/interaction/tools.hpp:1: compares the tool name "browser_click"'),
            ("a named constant", "src/workflow/h.cpp",
             'constexpr std::string_view kAsk = "system_shell";\nbool stop(const Tool& a) { return a.tool == kAsk; }\n',
             'src/workflow/h.cpp:2: compares, through kAsk, the tool name "system_shell"'),
            ("a qualified constant first", "src/runtime/i.cpp",
             'inline constexpr const char* kGo{"Read"};\nif (x::kGo != name) go();\n',
             'src/runtime/i.cpp:2: compares, through kGo, the tool name "Read"'),
            ("a namespace by constant", "src/tools/j.cpp",
             'const std::string kNs = "desktop_";\nif (name.starts_with(kNs)) d();\n',
             'src/tools/j.cpp:2: compares, through kNs, the tool name "desktop_"'),
        ]
        for name, path, text, expected in cases:
            with self.subTest(name):
                found = check.findings(self.tree({path: text}))
                self.assertEqual(len(found), 1, found)
                self.assertIn(expected, found[0])

    def test_exceptions_are_explicit_and_kept_honest(self):
        root = self.tree({"src/agent/h.cpp": 'if (n == "Read") r();\n'})
        saved = dict(check.EXCEPTIONS)
        try:
            check.EXCEPTIONS[("src/agent/h.cpp", "Read")] = "the model's own protocol name"
            self.assertEqual(check.findings(root), [])
            check.EXCEPTIONS[("src/agent/h.cpp", "system_shell")] = "no longer used"
            found = check.findings(root)
            self.assertEqual(len(found), 1, found)
            self.assertIn('the exception for "system_shell" matches nothing any more', found[0])
        finally:
            check.EXCEPTIONS.clear()
            check.EXCEPTIONS.update(saved)

    def test_a_declaration_file_is_left_alone_while_it_exists(self):
        check.DECLARATION_FILES["src/desktop_tools/dispatch.cpp"] = "pairs each tool with its handler"
        root = self.tree({"src/desktop_tools/dispatch.cpp": 'if (name == "desktop_mouse") return mouse();\n'})
        self.assertEqual(check.findings(root), [])
        (root / "src/desktop_tools/dispatch.cpp").unlink()
        found = check.findings(root)
        self.assertEqual(len(found), 1, found)
        self.assertIn("src/desktop_tools/dispatch.cpp: listed as a declaration file but no such file", found[0])

    def test_the_real_tree_is_clean(self):
        check.DECLARATION_FILES.update(self.real[0])
        check.EXCEPTIONS.update(self.real[1])
        root = Path(sys.argv[1]) if len(sys.argv) > 1 else HERE.parent
        self.assertEqual(check.findings(root), [])

    def test_exit_status(self):
        clean = self.tree({"src/runtime/a.cpp": 'run(declared);\n'})
        self.assertEqual(check.main(["check-tool-names.py", str(clean)]), 0)
        dirty = self.tree({"src/runtime/a.cpp": 'if (n == "Read") r();\n'})
        self.assertEqual(check.main(["check-tool-names.py", str(dirty)]), 1)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
