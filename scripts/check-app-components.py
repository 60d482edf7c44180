#!/usr/bin/env python3
"""Components are added only in Application: the application's components with a life start and stop in
one list, Application::start and Application::stop (src/app/application.cpp), and a front end only hands
that start its parts.

1. The start list (`Components`, src/app/components.hpp) is named only by its own files and by the
   application (src/app/application.hpp, src/app/application.cpp).
2. Outside src/app/application.cpp no code under src/, shell/, bench/ or fuzz/ starts one of the
   application's components: the runtime, the background-task watchdog, the settings watcher, the
   conversation shelf, the schedules' restore, the workflows' event forwarder, the phone server's start at
   start-up, the relay client's start, the hand-off doorbell or the ledger's notifier and exit clearance.
   Each component's own files (where it is defined) are let be; the tests start single components freely.

    scripts/check-app-components.py [project root]     exit 0 when clean, 1 with one line per violation
"""

import re
import sys

from housecheck import line_of, project_root, report, sources

SCOPE = ("src", "shell", "bench", "fuzz")
APPLICATION = "src/app/application.cpp"
LIST = re.compile(r"\bComponents\b")
LIST_HOMES = {"src/app/components.hpp", "src/app/components.cpp", "src/app/application.hpp", APPLICATION}

# (what is started, its pattern, the files that define it)
STARTS = [
    ("the runtime", re.compile(r"\bruntime(?:\(\))?\s*->\s*start\s*\("), set()),
    ("the background-task watchdog", re.compile(r"\bwatchdog(?:\(\))?\s*->\s*start\s*\("), set()),
    ("the settings watcher", re.compile(r"\bsettings(?:\(\))?\s*->\s*start\s*\("), set()),
    ("the conversation shelf", re.compile(r"\bconversations(?:\(\)|_)\s*\.\s*start\s*\("), set()),
    ("the workflow schedules", re.compile(r"\bstart_restore\s*\("),
     {"src/wfengine/schedule_service.hpp", "src/wfengine/schedule_service.cpp"}),
    ("the workflow event forwarder", re.compile(r"\bWorkflowEventForwarder\b"),
     {"src/wfengine/engine_events.hpp", "src/wfengine/engine_events.cpp"}),
    ("the phone server", re.compile(r"\bautostart\s*\("), {"src/mobile/lifecycle.hpp", "src/mobile/lifecycle.cpp"}),
    ("the relay client", re.compile(r"\bstart_relay\s*\("), {"src/relay/commands.hpp", "src/relay/commands.cpp"}),
    ("the hand-off doorbell", re.compile(r"\bDoorbellServer\s*::\s*start\s*\("),
     {"src/handoff/doorbell_server.hpp", "src/handoff/doorbell_server.cpp"}),
    ("the background-task ledger", re.compile(r"\bledger(?:\(\))?\s*->\s*(?:set_change_notifier|kill_all)\s*\("), set()),
]


def violations(root):
    root = root.resolve()
    found = []
    for name, text in sources(root, SCOPE):
        if name not in LIST_HOMES:
            for match in LIST.finditer(text):
                found.append(f"{name}:{line_of(text, match.start())}: names the start list outside the application; "
                             "add the component in Application::start (src/app/application.cpp)")
        if name == APPLICATION:
            continue
        for what, pattern, homes in STARTS:
            if name in homes:
                continue
            for match in pattern.finditer(text):
                found.append(f"{name}:{line_of(text, match.start())}: starts {what} outside the application; "
                             "it starts and stops in Application::start / Application::stop "
                             "(src/app/application.cpp), the front end hands it its parts (FrontEnd)")
    return found


def main(argv):
    root = project_root(argv)
    found = violations(root)
    return report(found, f"app components: {len(found)} violation(s) in {root}")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
