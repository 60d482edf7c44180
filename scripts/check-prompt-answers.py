#!/usr/bin/env python3
"""Prompts are answered only through their owner.

What a run asks the user (a security prompt, a request for input, a critical desktop action, a proposed
principle) waits for an answer recorded on the run's prompt desk. The application's prompt owner
(src/app/approvals/) is the one place that records those answers: every front door (the window's commands,
the phone's routes) calls it. No other file under src/, shell/, bench/ or fuzz/ calls an operation that
records an answer or claims a filed approval, nor writes the books the answers are kept in; the files that
define those operations (OWN_DEFINITIONS) are the exception. Tests play the user and may answer directly.

    scripts/check-prompt-answers.py [project root]     exit 0 when clean, 1 with one line per violation
"""

import re
import sys
from pathlib import Path

from housecheck import findings, project_root, report, sources

SCOPE = ("src", "shell", "bench", "fuzz")
OWNER = Path("src/app/approvals")
OWN_DEFINITIONS = {
    "src/agent/pending_approvals.hpp", "src/agent/pending_approvals.cpp",
    "src/agent/pending_requests.hpp",
    "src/agent/desktop_approval.hpp", "src/agent/desktop_approval.cpp",
    "src/agent/prompt_desk.hpp", "src/agent/prompt_desk.cpp",
}
# What records an answer, with the reason shown for it. The window's commands of the same names are
# methods (in->submit_user_input): outside the agent's own folder the free functions are named with agent::,
# inside it without (AGENT_BARE).
ANSWER_WRITERS = [
    (re.compile(r"\bset_security_result\s*\("), "records a security answer"),
    (re.compile(r"\bapprove_session_tool\s*\("), "approves a tool for a conversation"),
    (re.compile(r"\bagent::(?:submit|cancel)_user_input\s*\("), "answers a request for input"),
    (re.compile(r"\buser_input::(?:submit|cancel)\s*\("), "answers a request for input"),
    (re.compile(r"\bdesktop_approval::resolve\s*\("), "answers a desktop action"),
    (re.compile(r"\bapproval::(?:remove|remove_locked|restore)\s*\("), "claims a filed approval"),
    (re.compile(r"(?:\.|->)\s*(?:book|filed)\s*\.\s*lock(?:_checked)?\s*\("), "writes the answers' book"),
]


AGENT_FOLDER = Path("src/agent")
AGENT_BARE = (re.compile(r"(?<![\w:>.])(?:submit|cancel)_user_input\s*\((?!\s*const\b)"), "answers a request for input")


def violations(root):
    root = root.resolve()
    found = []
    for posix, text in sources(root, SCOPE):
        name = Path(posix)
        if posix in OWN_DEFINITIONS or OWNER in name.parents:
            continue
        writers = ANSWER_WRITERS + ([AGENT_BARE] if AGENT_FOLDER in name.parents else [])
        found += findings(posix, text, writers,
                          "outside the prompt owner; call app::Approvals (src/app/approvals/approvals.hpp)")
    return sorted(found)


def main(argv):
    root = project_root(argv)
    found = violations(root)
    return report(found, f"prompt answers: {len(found)} outside their owner in {root}")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
