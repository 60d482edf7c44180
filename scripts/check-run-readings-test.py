#!/usr/bin/env python3
"""The run-readings check on a tiny tree built for each case: the functions that begin a run or answer
about the next one may read the settings; every other function of the run service's files, however it
reaches them, is reported with its file, line and function."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from housecheck import load_checker, make_tree  # noqa: E402

check = load_checker("check-run-readings.py")

BEGINNING = """namespace velkor::app::run {
std::shared_ptr<const SettingsSnapshot> RunService::settings_reading() const { return deps_.settings->current(); }
Submitted RunService::start_run(SubmitRequest r) {
  const auto reading = settings_reading();
  auto plan = plan_run(*reading, reading->config->registry.value(), "leader", "leader");
  spawn([this] { (void)deps_.settings->config_source(); });
}
bool RunService::llm_configured() const { return options_.load_registry ? options_.load_registry().has_value() : true; }
}  // namespace velkor::app::run
"""


class RunReadingsCheck(unittest.TestCase):
    def tree(self, files):
        return make_tree(self, ("src/app/run", "src/app/shelf"), files)

    def test_the_beginning_of_a_run_may_read(self):
        root = self.tree({
            "src/app/run/run_service.cpp": BEGINNING,
            # Outside the run's files, and comments, nobody is asked.
            "src/app/shelf/shelf.cpp": "void f() { auto r = deps_.settings->current()->config->registry; }\n",
            "src/app/run/notes.cpp": "// complete() once called load_registry() here.\nvoid g() {}\n",
        })
        self.assertEqual(check.violations(root), [])

    def test_readings_after_the_start_are_reported(self):
        cases = [
            ("the end of a run loads the registry", "ProcessInputResponse RunService::complete(RunTask& t) {\n"
             "  if (auto registry = load_registry()) {}\n}\n", "run_service.cpp:2: loads the model registry in complete"),
            ("a refine reads a window", "void RunService::count_tokens_and_refine(RunTask& t) {\n  auto w =\n"
             "      agent::try_get_context_window_for(m, p, deps_.settings->config_source());\n}\n",
             "run_service.cpp:3: asks the model configuration in count_tokens_and_refine"),
            ("the workflow agent's own source", "void RunService::run_workflow(RunTask& t) {\n"
             "  services.config = deps_.settings->config_source();\n}\n",
             "run_service.cpp:2: reads the settings' model configuration in run_workflow"),
            ("a snapshot's registry", "void RunService::complete(RunTask& t) {\n"
             "  const auto s = deps_.settings->current();\n  bool b = s->config->registry.has_value();\n}\n",
             "run_service.cpp:3: reads the settings' model registry in complete"),
            ("an alias of the settings", "void RunService::complete(RunTask& t) {\n  auto& s = deps_.settings;\n"
             "  auto now = s->current();\n}\n", "run_service.cpp:3: reads the settings through an alias in complete"),
            ("a reading taken again after the start", "void RunService::run_task(RunTask& t) {\n"
             "  auto again = settings_reading();\n}\n", "run_service.cpp:2: takes a reading of the settings in run_task"),
            ("a member initialised from the settings", "RunService::RunService(RunDeps deps) {\n"
             "  kit_->services.config = deps_.settings->config_source();\n}\n",
             "run_service.cpp:2: reads the settings' model configuration in RunService"),
        ]
        for what, text, expected in cases:
            with self.subTest(what):
                root = self.tree({"src/app/run/run_service.cpp": BEGINNING + text})
                found = check.violations(root)
                line = int(expected.split(":")[1]) + BEGINNING.count("\n")
                want = f"src/app/run/run_service.cpp:{line}:{expected.split(':', 2)[2]}"
                self.assertTrue(found and all(f.startswith(f"src/app/run/run_service.cpp:{line}:") for f in found), found)
                self.assertTrue(any(f.startswith(want) for f in found), (found, want))


if __name__ == "__main__":
    unittest.main()
