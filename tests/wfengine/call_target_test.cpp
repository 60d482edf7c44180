// A call step whose `with` names the workflow to run (`with.workflow_id`) runs that one, not the one its
// `call` key names: the call checks, the refusal of an unattended run and the run itself all follow the
// same workflow, over workflows saved in the real store and run by the program's own step dispatcher.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine_test_support.hpp"
#include "wfengine/engine.hpp"
#include "workflow/compiler.hpp"
#include "workflow/dispatch.hpp"
#include "workflow/json_read.hpp"

namespace velkor::wfengine {
namespace {

// A workflow as its file holds it. A call step when `call` is given (with `with` as given), else one
// tool step noting the workflow's id; `waits` adds a step that waits for a person.
struct Stored {
  std::string id;
  std::optional<std::string> call;
  Json with = Json(nullptr);
  bool waits = false;
};

Json document(const Stored& s) {
  Json steps = Json::array();
  if (s.call) {
    steps.push_back({{"id", "c1"}, {"name", "调用"}, {"do", {{"call", *s.call}, {"with", s.with}}}});
  } else {
    steps.push_back({{"id", "n1"}, {"name", "记录"}, {"do", {{"tool", "note"}, {"with", {{"text", s.id}}}}}});
  }
  if (s.waits) steps.push_back({{"id", "w1"}, {"name", "确认"}, {"do", {{"wait", "请确认"}}}});
  // The run's time-out bounds a run that, wrongly started, would wait for a person nobody sends.
  return {{"id", s.id}, {"name", s.id}, {"status", "Ready"}, {"timeout_secs", 30}, {"steps", steps}};
}

struct CallCase {
  const char* name;
  std::vector<Stored> stored;
  std::string run;            // the workflow checked and run
  RunSource source = RunSource::Ui;
  std::string refused;        // a finding of the checks that also refuses the run; empty: both pass
  std::vector<std::string> noted;  // what the steps that ran noted
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class CallTarget : public ::testing::TestWithParam<CallCase> {
 protected:
  velkor::testing::TempHome home;
  std::shared_ptr<WorkflowEngine> engine = std::make_shared<WorkflowEngine>(
      EngineOptions{.workflows_root = home.root() / "plugin" / "workflows"},
      [](WorkflowEngine&) { return std::make_unique<workflow::StepDispatcher>(); });
  std::mutex noted_mutex;
  std::vector<std::string> noted;

  workflow::ToolRunner runner() {
    return [this](const std::string& name, const Json& args, std::stop_token) -> std::expected<std::string, std::string> {
      if (name != "note") return std::unexpected("unknown tool " + name);
      std::lock_guard lock(noted_mutex);
      noted.push_back(args.value("text", ""));
      return "noted";
    };
  }
};

TEST_P(CallTarget, TheChecksAndTheRunFollowTheWorkflowTheStepRuns) {
  const CallCase& c = GetParam();
  for (const auto& s : c.stored) {
    auto wf = workflow::read_workflow(document(s));
    ASSERT_TRUE(wf) << wf.error().message;
    auto saved = engine->store().save(*wf);
    ASSERT_TRUE(saved) << saved.error().to_string();
  }
  const auto checked = engine->store().get(c.run);
  ASSERT_TRUE(checked);
  // The findings the window's validation shows: the step checks', then the call checks'.
  std::vector<std::string> errors = workflow::Compiler::validate_workflow(*checked, nullptr).errors;
  for (auto& e : workflow::Compiler::validate_call_report(*checked, engine->store()).errors) errors.push_back(e);
  if (c.source == RunSource::Ui && !c.refused.empty()) {
    EXPECT_NE(std::ranges::find(errors, c.refused), errors.end()) << ::testing::PrintToString(errors);
  } else {
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
  }

  ExecuteRequest request;
  request.workflow_id = c.run;
  request.tools = runner();
  request.source = c.source;
  request.fresh = true;
  const auto ran = engine->execute_workflow(std::move(request));
  if (c.refused.empty()) {
    EXPECT_TRUE(ran) << ran.error().to_string();
  } else {
    ASSERT_FALSE(ran) << "the run was not refused";
    EXPECT_NE(ran.error().to_string().find(c.refused), std::string::npos) << ran.error().to_string();
  }
  std::lock_guard lock(noted_mutex);
  EXPECT_EQ(noted, c.noted);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallTarget,
    ::testing::Values(
        CallCase{.name = "a_missing_workflow_in_with_is_refused_though_call_names_a_stored_one",
                 .stored = {{.id = "callee"}, {.id = "outer", .call = "callee", .with = {{"workflow_id", "gone"}}}},
                 .run = "outer",
                 .refused = "Call step '调用': 目标工作流 'gone' 不存在"},
        CallCase{.name = "a_stored_workflow_in_with_runs_though_call_names_a_missing_one",
                 .stored = {{.id = "callee"}, {.id = "outer", .call = "gone", .with = {{"workflow_id", "callee"}}}},
                 .run = "outer",
                 .noted = {"callee"}},
        CallCase{.name = "an_empty_workflow_in_with_is_refused_though_call_names_a_stored_one",
                 .stored = {{.id = "callee"}, {.id = "outer", .call = "callee", .with = {{"workflow_id", ""}}}},
                 .run = "outer",
                 .refused = "Call step '调用' (c1): workflow_id 不能为空"},
        CallCase{.name = "a_cycle_made_through_with_is_refused",
                 .stored = {{.id = "callee"},
                            {.id = "ping", .call = "callee", .with = {{"workflow_id", "pong"}}},
                            {.id = "pong", .call = "callee", .with = {{"workflow_id", "ping"}}}},
                 .run = "ping",
                 .refused = "检测到循环调用链: ping → pong → ping"},
        CallCase{.name = "a_scheduled_run_of_a_call_in_with_that_waits_for_a_person_is_refused",
                 .stored = {{.id = "callee"},
                            {.id = "needs-person", .waits = true},
                            {.id = "outer", .call = "callee", .with = {{"workflow_id", "needs-person"}}}},
                 .run = "outer",
                 .source = RunSource::Schedule,
                 .refused = "定时运行未执行：步骤「确认」是 wait 确认环节，会暂停等用户在 HUD 点继续"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::wfengine
