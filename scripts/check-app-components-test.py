#!/usr/bin/env python3
"""The components check on a tiny tree built for each case: what the application, the components' own
files and the tests may do passes; a front end or another area that names the start list or starts one of
the application's components is reported with its file and line."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from housecheck import load_checker, make_tree  # noqa: E402

check = load_checker("check-app-components.py")


class AppComponentsCheck(unittest.TestCase):
    def tree(self, files):
        return make_tree(self, ("src/app", "shell/src", "bench", "fuzz"), files)

    def test_what_is_allowed_passes(self):
        root = self.tree({
            "src/app/application.cpp": "Components list;\nlist.add(\"r\", [&] { return services.runtime->start(); }, {});\n"
                                        "conversations_.start(events);\nschedules->service().start_restore();\n"
                                        "forwarder.emplace(WorkflowEventForwarder(sub, sink));\n"
                                        "relay::start_relay(*host);\nhandoff::DoorbellServer::start(rt, pool, host);\n"
                                        "services.tools->ledger->set_change_notifier(f);\n",
            "src/app/application.hpp": "#include \"app/components.hpp\"\nComponents components;\n",
            "src/app/components.hpp": "class Components {};\n",
            "src/wfengine/engine_events.hpp": "class WorkflowEventForwarder {};\n",
            "src/handoff/doorbell_server.cpp": "std::shared_ptr<DoorbellServer> DoorbellServer::start(Runtime& r) {}\n",
            "src/mobile/lifecycle.cpp": "void autostart(MobileHost& host) {}\n",
            "src/wfengine/schedule_service.cpp": "void ScheduleService::start_restore() {}\n",
            "shell/src/window/app.cpp": "// the runtime->start() and the Components list live in the application now\n"
                                        "auto started = app.start(FrontEnd{});\nstall_probe.start();\n",
            "bench/relay/relay_bench.cpp": "Runtime runtime;\nif (!runtime.start()) return 1;\n",
            "tests/app/application_test.cpp": "services.runtime->start();\nComponents c;\n",
        })
        self.assertEqual(check.violations(root), [])

    def test_starts_outside_the_application_are_reported(self):
        cases = [
            ("the start list in the window", "shell/src/window/app.cpp", "\nComponents components;\n",
             "shell/src/window/app.cpp:2: names the start list"),
            ("the runtime", "shell/src/window/app.cpp", "if (auto s = services.runtime->start(); !s) {}\n",
             "shell/src/window/app.cpp:1: starts the runtime"),
            ("the watchdog", "shell/src/main.cpp", "(void)services.tools->watchdog->start();\n",
             "shell/src/main.cpp:1: starts the background-task watchdog"),
            ("the settings watcher", "src/plugins/host.cpp", "services.settings->start();\n",
             "src/plugins/host.cpp:1: starts the settings watcher"),
            ("the shelf", "shell/src/window/app.cpp", "app.conversations().start(emitter);\n",
             "shell/src/window/app.cpp:1: starts the conversation shelf"),
            ("the schedules", "shell/src/window/app.cpp", "schedules->service().start_restore();\n",
             "shell/src/window/app.cpp:1: starts the workflow schedules"),
            ("the forwarder", "shell/src/window/app.cpp", "wfengine::WorkflowEventForwarder events(sub, sink);\n",
             "shell/src/window/app.cpp:1: starts the workflow event forwarder"),
            ("the phone server", "shell/src/window/app.cpp", "mobile::autostart(*host);\n",
             "shell/src/window/app.cpp:1: starts the phone server"),
            ("the relay", "fuzz/relay_fuzz.cpp", "relay::start_relay(host);\n",
             "fuzz/relay_fuzz.cpp:1: starts the relay client"),
            ("the doorbell", "shell/src/window/app.cpp", "bell = velkor::handoff::DoorbellServer::start(\n  rt, pool, h);\n",
             "shell/src/window/app.cpp:1: starts the hand-off doorbell"),
            ("the ledger", "shell/src/window/app.cpp", "services.tools->ledger->kill_all();\n",
             "shell/src/window/app.cpp:1: starts the background-task ledger"),
        ]
        for name, path, text, expected in cases:
            with self.subTest(name):
                found = check.violations(self.tree({path: text}))
                self.assertEqual(len(found), 1, found)
                self.assertIn(expected, found[0])

    def test_exit_status(self):
        clean = self.tree({"src/app/application.cpp": "Components list;\n"})
        self.assertEqual(check.main(["check-app-components.py", str(clean)]), 0)
        dirty = self.tree({"shell/src/window/app.cpp": "Components list;\n"})
        self.assertEqual(check.main(["check-app-components.py", str(dirty)]), 1)


if __name__ == "__main__":
    unittest.main()
