#!/usr/bin/env python3
"""The prompt-answer check on a tiny tree built for each case: the owner, the defining files, the tests and
the comments may name the answering operations; any other source that calls one is reported with its file
and line."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from housecheck import load_checker, make_tree  # noqa: E402

check = load_checker("check-prompt-answers.py")


class PromptAnswerCheck(unittest.TestCase):
    def tree(self, files):
        return make_tree(self, ("src", "shell", "bench", "fuzz", "tests"), files)

    def test_what_is_allowed_passes(self):
        root = self.tree({
            "src/app/approvals/approvals.cpp": "agent::set_security_result(s, id, true);\n"
                                                "agent::desktop_approval::resolve(s, id, ok);\n"
                                                "agent::approval::remove(s, id);\n",
            "src/agent/pending_approvals.cpp": "void set_security_result(const S& s) {\n"
                                               "  prompt_desk(s).book.lock()->x = 1;\n}\n",
            "src/agent/desktop_approval.cpp": "(void)approval::remove_locked(*guard, id);\n",
            "tests/shell/interaction_test.cpp": "agent::set_security_result(signals, \"a\", true);\n",
            "shell/src/interaction/security.cpp": "// Once called set_security_result( itself.\n"
                                                  "approvals().answer(id, app::SecurityChoice::Reject);\n",
            "src/agent/security_gate.cpp": "auto out = wait_for_security_answer(s, id, clock, stop);\n"
                                           "const bool b = prompt_desk(s).book.read()->x;\n",
            "src/wfengine/ask.cpp": "auto got = agent::approval::add(s, \"tenet\", t, c, m);\n",
            "shell/src/interaction/user_input.cpp": "Answer Interaction::submit_user_input(const std::string& id) {}\n"
                                                    "return in->submit_user_input(a.actionId);\n",
            "shell/src/interaction/interaction.hpp": "  Answer submit_user_input(const std::string& id, std::string v);\n",
        })
        self.assertEqual(check.violations(root), [])

    def test_answers_outside_the_owner_are_reported(self):
        cases = [
            ("a security answer", "src/app/phone_routes.cpp", "x;\nagent::set_security_result(s, id, true);\n",
             "src/app/phone_routes.cpp:2: records a security answer"),
            ("a session approval", "shell/src/interaction/security.cpp", "agent::approve_session_tool(s, c, t);\n",
             "shell/src/interaction/security.cpp:1: approves a tool for a conversation"),
            ("an input answer", "src/relay/answers.cpp", "agent::user_input::submit(s, id, v);\n",
             "src/relay/answers.cpp:1: answers a request for input"),
            ("an input refusal", "bench/inputs.cpp", "agent::cancel_user_input(s, id);\n",
             "bench/inputs.cpp:1: answers a request for input"),
            ("an input answer inside the agent", "src/agent/loop.cpp", "if (submit_user_input(s, id, v)) {}\n",
             "src/agent/loop.cpp:1: answers a request for input"),
            ("a desktop action", "shell/src/interaction/commands.cpp",
             "return agent::desktop_approval::resolve(signals, id, approved);\n",
             "shell/src/interaction/commands.cpp:1: answers a desktop action"),
            ("a claimed proposal", "shell/src/interaction/approvals.cpp",
             "\n\nauto claimed = agent::approval::remove(deps_.signals, id);\n",
             "shell/src/interaction/approvals.cpp:3: claims a filed approval"),
            ("a written book", "fuzz/answers.cpp", "agent::prompt_desk(s).filed.lock()->desktop.tickets.clear();\n",
             "fuzz/answers.cpp:1: writes the answers' book"),
            ("a book written through a held desk", "src/relay/desk.cpp",
             "auto& desk = agent::prompt_desk(s);\ndesk.book.lock()->security_answers.clear();\n",
             "src/relay/desk.cpp:2: writes the answers' book"),
            ("a defining file's name elsewhere", "src/agent/pending_approvals_extra.cpp",
             "set_security_result(s, id, false);\n", "src/agent/pending_approvals_extra.cpp:1: records a security answer"),
        ]
        for label, name, text, expected in cases:
            with self.subTest(label):
                found = check.violations(self.tree({name: text}))
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith(expected), found[0])

    def test_main_exits_by_what_it_finds(self):
        self.assertEqual(check.main(["check", str(self.tree({}))]), 0)
        self.assertEqual(check.main(["check", str(self.tree({"src/a.cpp": "set_security_result(s, i, 1);\n"}))]), 1)


if __name__ == "__main__":
    unittest.main()
