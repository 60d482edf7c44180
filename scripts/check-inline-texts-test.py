#!/usr/bin/env python3
"""The inline-text check on small trees: a Chinese literal in a converted part is reported with its file and
line in each way C++ writes one, comments, log formats, other parts and listed exceptions pass, a stale or
reasonless exception is itself reported, and the real tree given on the command line is clean."""

import importlib.util
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
spec = importlib.util.spec_from_file_location("check_inline_texts", HERE / "check-inline-texts.py")
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)


class InlineTexts(unittest.TestCase):
    def tree(self, files, exceptions=None):
        root = Path(self.enterContext(tempfile.TemporaryDirectory()))
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text, encoding="utf-8")
        if exceptions is not None:
            (root / check.EXCEPTIONS).parent.mkdir(parents=True, exist_ok=True)
            (root / check.EXCEPTIONS).write_text(exceptions, encoding="utf-8")
        return root

    def found(self, files, exceptions=None):
        return [line.split(": ", 1)[0] for line in check.findings(self.tree(files, exceptions))]

    def test_a_chinese_literal_in_a_converted_part_is_reported(self):
        for line in ['return std::unexpected("中继地址不能为空");',
                     'auto t = fmt::format("提炼超时（{}s）", n);',
                     'const char* s = u8"已取消";',
                     'auto raw = R"x(含有 "引号" 的原文)x";',
                     'auto full = "full-width colon：only";',
                     'j["userLabel"] = x.empty() ? "用户" : x;']:
            with self.subTest(line=line):
                self.assertEqual(self.found({"src/app/a.cpp": "int a;\n" + line + "\n"}), ["src/app/a.cpp:2"])
        self.assertEqual(self.found({"src/app/phone_routes.cpp": 'f("数据库不可用");\n'}),
                         ["src/app/phone_routes.cpp:1"])
        self.assertEqual(self.found({"src/app/model_settings/llm.cpp": 'return std::unexpected("未转换");\n'}),
                         ["src/app/model_settings/llm.cpp:1"])
        for name in ["shell/src/window/gtk_shell.cpp", "shell/src/commands/toolbar.cpp", "src/mobile/server.cpp",
                     "src/plugins/install.cpp"]:
            with self.subTest(name=name):
                self.assertEqual(self.found({name: 'f("未转换");\n'}), [name + ":1"])

    def test_comments_logs_english_and_other_parts_pass(self):
        for name, text in [("src/app/a.cpp", '// "中文" in a comment\n/* "多行\n注释" */ int a;\n'),
                           ("src/app/a.cpp", 'VLOG_INFO("[Shelf] 切换到会话 {}", id);\n'),
                           ("src/app/a.cpp", 'VLOG_WARN(\n    "[oauth] {} 已登出", p);\n'),
                           ("src/app/a.cpp", 'char c = \'"\'; auto s = "plain english";\n'),
                           ("src/app/a.cpp", 'auto s = "a \\" quote"; // 注释\n'),
                           ("src/store/db.cpp", 'return "中文";\n'),
                           ("src/runtime/react_loop.cpp", 'return "中文";\n'),
                           ("shell/main.cpp", 'return "中文";\n')]:
            with self.subTest(name=name, text=text):
                self.assertEqual(self.found({name: text}), [])

    def test_a_log_call_reports_its_other_chinese_arguments(self):
        self.assertEqual(self.found({"src/app/a.cpp": 'VLOG_INFO("[oauth] {}", ok ? "成功" : "失败");\n'}),
                         ["src/app/a.cpp:1", "src/app/a.cpp:1"])

    def test_a_log_format_written_in_pieces_passes_whole(self):
        files = {"src/app/a.cpp": 'VLOG_ERROR(\n    "[probe] 停摆 {}ms；"\n    "排查主线程。",\n    ms);\n'}
        self.assertEqual(self.found(files), [])
        # A piece after an argument is an argument, and a text after a finished log call is no log.
        self.assertEqual(self.found({"src/app/a.cpp": 'VLOG_INFO("{}", "未知" "值");\n'}),
                         ["src/app/a.cpp:1", "src/app/a.cpp:1"])
        self.assertEqual(self.found({"src/app/a.cpp": 'VLOG_INFO("[x] 完成");\nreturn "完成";\n'}),
                         ["src/app/a.cpp:2"])

    def test_exceptions_are_exact_and_must_still_match(self):
        files = {"src/app/h.cpp": 'constexpr auto kTail = " 步）";\n'}
        self.assertEqual(self.found(files, "src/app/h.cpp |  步） | recognises stored words\n"), [])
        # The literal's own space counts: without it the exception names another literal.
        self.assertEqual(self.found(files, "src/app/h.cpp | 步） | recognises stored words\n"),
                         ["src/app/h.cpp:1", "scripts/inline-text-exceptions.txt"])
        self.assertEqual(self.found({"src/app/h.cpp": "int a;\n"}, "src/app/h.cpp | 旧的 | gone now\n"),
                         ["scripts/inline-text-exceptions.txt"])
        self.assertEqual(self.found(files, "src/app/h.cpp |  步） | \n"),
                         ["scripts/inline-text-exceptions.txt:1", "src/app/h.cpp:1"])

    def test_a_literal_spanning_lines_is_excepted_by_its_first_line(self):
        files = {"shell/src/overlay.cpp": 'auto s = R"JS(<script>\nlog("初始化失败");\n</script>)JS";\n'}
        self.assertEqual(self.found(files, "shell/src/overlay.cpp | <script> | a script's console lines\n"), [])
        self.assertEqual(self.found(files, 'shell/src/overlay.cpp | log("初始化失败"); | not its first line\n'),
                         ["shell/src/overlay.cpp:1", "scripts/inline-text-exceptions.txt"])

    def test_the_real_tree_is_clean(self):
        root = Path(sys.argv[1]) if len(sys.argv) > 1 else HERE.parent
        self.assertEqual(check.findings(root), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
