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

    def test_comments_logs_english_and_other_parts_pass(self):
        for name, text in [("src/app/a.cpp", '// "中文" in a comment\n/* "多行\n注释" */ int a;\n'),
                           ("src/app/a.cpp", 'VLOG_INFO("[Shelf] 切换到会话 {}", id);\n'),
                           ("src/app/a.cpp", 'VLOG_WARN(\n    "[oauth] {} 已登出", p);\n'),
                           ("src/app/a.cpp", 'char c = \'"\'; auto s = "plain english";\n'),
                           ("src/app/a.cpp", 'auto s = "a \\" quote"; // 注释\n'),
                           ("src/store/db.cpp", 'return "中文";\n'),
                           ("shell/src/commands/prefs.cpp", 'return "中文";\n')]:
            with self.subTest(name=name, text=text):
                self.assertEqual(self.found({name: text}), [])

    def test_a_log_call_reports_its_other_chinese_arguments(self):
        self.assertEqual(self.found({"src/app/a.cpp": 'VLOG_INFO("[oauth] {}", ok ? "成功" : "失败");\n'}),
                         ["src/app/a.cpp:1", "src/app/a.cpp:1"])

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

    def test_the_real_tree_is_clean(self):
        root = Path(sys.argv[1]) if len(sys.argv) > 1 else HERE.parent
        self.assertEqual(check.findings(root), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
