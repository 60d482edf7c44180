#!/usr/bin/env python3
"""The inline-text check on small trees: a Chinese literal in any source of the program is reported with its
file and line in each way C++ writes one, comments, log formats, the catalogue, the tests and listed
exceptions pass, a stale or reasonless exception is itself reported, a pending file holds its count and no
more, and the real tree given on the command line is clean."""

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
    def tree(self, files, exceptions=None, pending=None):
        root = Path(self.enterContext(tempfile.TemporaryDirectory()))
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text, encoding="utf-8")
        for listing, text in [(check.EXCEPTIONS, exceptions), (check.PENDING, pending)]:
            if text is not None:
                (root / listing).parent.mkdir(parents=True, exist_ok=True)
                (root / listing).write_text(text, encoding="utf-8")
        return root

    def found(self, files, exceptions=None, pending=None):
        return [line.split(": ", 1)[0] for line in check.findings(self.tree(files, exceptions, pending))]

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
                     "src/plugins/install.cpp", "src/store/db.cpp", "src/runtime/react_loop.cpp", "src/config/a.hpp",
                     "src/core/texts.hpp"]:
            with self.subTest(name=name):
                self.assertEqual(self.found({name: 'f("未转换");\n'}), [name + ":1"])

    def test_comments_logs_english_and_other_parts_pass(self):
        for name, text in [("src/app/a.cpp", '// "中文" in a comment\n/* "多行\n注释" */ int a;\n'),
                           ("src/app/a.cpp", 'VLOG_INFO("[Shelf] 切换到会话 {}", id);\n'),
                           ("src/app/a.cpp", 'VLOG_WARN(\n    "[oauth] {} 已登出", p);\n'),
                           ("src/app/a.cpp", 'char c = \'"\'; auto s = "plain english";\n'),
                           ("src/app/a.cpp", 'auto s = "a \\" quote"; // 注释\n'),
                           ("src/core/texts.cpp", 'return "中文";\n'),
                           ("tests/store/db_test.cpp", 'return "中文";\n'),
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

    def test_a_pending_file_holds_its_count_and_no_more(self):
        two = {"src/agent/p.cpp": 'a("第一");\nb("第二");\n'}
        self.assertEqual(self.found(two, pending="# not yet\n2 src/agent/p.cpp\n"), [])
        # One more than listed: every literal of the file is shown, as the new one is not known.
        self.assertEqual(self.found(two, pending="1 src/agent/p.cpp\n"), ["src/agent/p.cpp:1", "src/agent/p.cpp:2"])
        # Fewer than listed, or none, or the file gone: the count is lowered, the line dropped.
        self.assertEqual(self.found(two, pending="3 src/agent/p.cpp\n"), ["scripts/inline-text-pending.txt"])
        self.assertEqual(self.found(two, pending="2 src/agent/p.cpp\n1 src/agent/gone.cpp\n"),
                         ["scripts/inline-text-pending.txt"])
        # An exception is not counted; a malformed line is reported.
        self.assertEqual(self.found(two, "src/agent/p.cpp | 第一 | a stored word\n", "1 src/agent/p.cpp\n"), [])
        self.assertEqual(self.found(two, pending="2 src/agent/p.cpp\nsrc/agent/q.cpp\n0 src/agent/r.cpp\n"),
                         ["scripts/inline-text-pending.txt:2", "scripts/inline-text-pending.txt:3"])

    def test_a_door_answering_with_words_is_reported_in_any_script(self):
        files = {"src/app/phone_routes.cpp": 'int a;\n'
                 'if (blank) return Response::error(400, "action_id cannot be empty");\n'
                 'if (late) return Response::error(409, "finalizing");\n'
                 'return Response::error(400, render(TextCode::PhoneModeEmpty));\n'
                 '// Response::error(500, "once a comment")\n'
                 'auto n = "a sentence that is no answer";\n',
                 "src/mobile/server.cpp": 'resp = done ? std::move(*done) : Response::error( 503 , "server busy");\n'}
        self.assertEqual(self.found(files), ["src/app/phone_routes.cpp:2", "src/mobile/server.cpp:1"])
        # A listed exception keeps one where a peer must read those very words.
        self.assertEqual(self.found(files, exceptions="src/mobile/server.cpp | server busy | the peer matches it\n"),
                         ["src/app/phone_routes.cpp:2"])

    def test_the_real_tree_is_clean(self):
        root = Path(sys.argv[1]) if len(sys.argv) > 1 else HERE.parent
        self.assertEqual(check.findings(root), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
