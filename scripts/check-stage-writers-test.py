#!/usr/bin/env python3
"""The stage-writer check on a tiny tree built for each case: the run service, the signals that define the
stage, the tests and the comments may write or name the stage's operations, and anyone may read it; any
other source that moves the stage is reported with its file and line."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from housecheck import load_checker, make_tree  # noqa: E402

check = load_checker("check-stage-writers.py")


class StageWriterCheck(unittest.TestCase):
    def tree(self, files):
        return make_tree(self, ("src", "shell", "bench", "fuzz", "tests"), files)

    def test_what_is_allowed_passes(self):
        root = self.tree({
            "src/app/run/run_service.cpp": "if (!deps_.run.signals().claim_running(*options_.clock)) return;\n"
                                           "signals.set_execution_stage(kStageIdle);\n",
            "src/app/run/run_service.hpp": "  [[nodiscard]] std::optional<StageLease> claim_stage();\n",
            "src/core/signals.cpp": "bool SharedSignals::claim_running(const Clock& clock) const {\n"
                                    "  w->execution_stage = kStageRunning;\n  ++w->execution_stage_seq;\n}\n",
            "src/core/signals.hpp": "  std::uint8_t set_execution_stage(std::uint8_t stage) const;\n",
            "tests/shell/mobile_routes_test.cpp": "state->run().signals().set_execution_stage(kStageRunning);\n",
            "src/app/interaction/refine.cpp": "// Once called set_execution_stage( itself.\n"
                                              "std::optional<StageLease> stage = deps.claim_stage();\n"
                                              "/* claim_running( */ stage->finalizing();\n",
            "src/app/shelf/shelf.cpp": "if (deps_.signals.execution_stage() != kStageIdle) return busy;\n",
            "src/app/run/refresh.cpp": "const bool idle = s->execution_stage == kStageIdle;\n"
                                       "const auto seq = s->execution_stage_seq;\n"
                                       "const auto calls = s->execution_tool_calls;\n"
                                       "if (s->execution_started_at_ms == std::nullopt) return;\n",
            "src/plugins/plugin_runs.cpp": "if (tool_call_) tool_call_();\n",
            "shell/src/commands/mobile_server.cpp": "ctx.execution_stage = [s = run.signals()] { return s.execution_stage(); };\n",
        })
        self.assertEqual(check.violations(root), [])

    def test_stray_writers_are_reported(self):
        cases = [
            ("a refine that sets the stage", "src/app/interaction/refine.cpp",
             "x;\ndeps.signals.set_execution_stage(kStageRunning);\n",
             "src/app/interaction/refine.cpp:2: sets the run stage"),
            ("a loop that marks its start", "src/runtime/react_loop.cpp",
             "(void)services_.signals.set_execution_stage(kStageRunning, clock);\n",
             "src/runtime/react_loop.cpp:1: sets the run stage"),
            ("a chat that claims", "src/plugins/plugin_runs.cpp", "if (!deps.signals.claim_running()) return;\n",
             "src/plugins/plugin_runs.cpp:1: claims the run stage"),
            ("a window command", "shell/src/commands/run_commands.cpp", "signals_.claim_running (clock);\n",
             "shell/src/commands/run_commands.cpp:1: claims the run stage"),
            ("a field written under the lock", "src/mobile/server.cpp",
             "\n\nsignals.write()->execution_stage = kStageIdle;\n", "src/mobile/server.cpp:3: writes the run stage's fields"),
            ("the change number bumped", "fuzz/signals_fuzz.cpp", "guard->execution_stage_seq += 1;\n",
             "fuzz/signals_fuzz.cpp:1: writes the run stage's fields"),
            ("a file beside the run service", "src/app/run/run_service_extra.cpp",
             "signals.set_execution_stage(kStageFinalizing);\n", "src/app/run/run_service_extra.cpp:1: sets the run stage"),
            ("a benchmark", "bench/stage_bench.cpp", "s.set_execution_stage(kStageIdle);\n",
             "bench/stage_bench.cpp:1: sets the run stage"),
            ("a loop that counts its own calls", "src/runtime/tool_stage.cpp",
             "(void)rt.services_.signals.inc_execution_tool_calls();\n",
             "src/runtime/tool_stage.cpp:1: counts a tool call"),
            ("a count written under the lock", "src/runtime/sub_task_loop.cpp",
             "ctx.signals.write()->execution_tool_calls += 1;\n",
             "src/runtime/sub_task_loop.cpp:1: writes the run's counters"),
            ("a start stamped by hand", "shell/src/commands/run_commands.cpp",
             "g->execution_started_at_ms = now;\n",
             "shell/src/commands/run_commands.cpp:1: writes the run's counters"),
        ]
        for label, name, text, expected in cases:
            with self.subTest(label):
                found = check.violations(self.tree({name: text}))
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith(expected), found[0])

    def test_main_exits_by_what_it_finds(self):
        self.assertEqual(check.main(["check", str(self.tree({}))]), 0)
        self.assertEqual(check.main(["check", str(self.tree({"src/a.cpp": "s.set_execution_stage(1);\n"}))]), 1)


if __name__ == "__main__":
    unittest.main()
