#include "wfengine/trace_commands.hpp"

#include <gtest/gtest.h>

#include "support/answer_pins.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"
#include "workflow/trace.hpp"

namespace velkor::wfengine {
namespace trace_commands_test {

namespace fs = std::filesystem;
using workflow::TraceRecorder;

class TraceCommandsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::FakeClock clock;
  fs::path root = dir / "workflows";
  CommandRegistry registry;

  void SetUp() override { register_trace_commands(registry, [this] { return root; }); }

  std::shared_ptr<TraceRecorder> run(const std::string& run_id, bool debug) {
    workflow::Workflow wf;
    wf.id = "wf";
    wf.name = "Flow";
    auto rec = TraceRecorder::create({}, root, wf, run_id, debug, {&clock, workflow::trace::kRunsKept});
    EXPECT_TRUE(rec);
    return *rec;
  }
};

TEST_F(TraceCommandsTest, ListsTheRunsOfOneKindNewestFirst) {
  const std::vector<std::pair<std::string, int>> runs = {{"00000000-0000-4000-8000-000000000010", 10},
                                                         {"00000000-0000-4000-8000-000000000011", 11},
                                                         {"00000000-0000-4000-8000-000000000009", 9}};
  for (const auto& [id, hour] : runs) {
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000 + hour)));
    run(id, false)->complete("success");
  }
  run("00000000-0000-4000-8000-0000000000dd", true);
  auto listed = registry.invoke("wf_trace_list", Json{{"workflowId", "wf"}, {"debug", false}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0]["run_id"], runs[1].first);
  EXPECT_EQ((*listed)[1]["run_id"], runs[0].first);
  EXPECT_EQ((*listed)[2]["run_id"], runs[2].first);
  EXPECT_EQ((*listed)[0]["status"], "success");
  auto debug = registry.invoke("wf_trace_list", Json{{"workflowId", "wf"}, {"debug", true}});
  ASSERT_EQ(debug->size(), 1u);
  EXPECT_EQ((*debug)[0]["status"], "running");
  EXPECT_EQ((*debug)[0]["finished_at"], nullptr);
  EXPECT_EQ(*registry.invoke("wf_trace_list", Json{{"workflowId", "never"}, {"debug", false}}), Json::array());
  EXPECT_EQ(registry.invoke("wf_trace_list", Json{{"workflowId", ".."}, {"debug", false}}).error(),
            "invalid_workflow_id");
  EXPECT_FALSE(registry.invoke("wf_trace_list", Json{{"workflowId", "wf"}}));
}

// The runs and an invocation exactly as the page receives them, on the test's clock.
TEST_F(TraceCommandsTest, AnswersAsThePageReadsThem) {
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000 + 10)));
  const std::string id = "00000000-0000-4000-8000-0000000000aa";
  auto rec = run(id, false);
  workflow::Step step;
  step.id = "s1";
  step.name = "first";
  step.action = workflow::action::Sleep{1};
  const auto inv = rec->begin("wf", step, {{"x", 1}}, Json::object());
  rec->finish(inv, false, "", std::string("failed once"), {{"x", 2}});
  rec->complete("error");
  const std::vector<velkor::testing::AnswerPin> pins = {
      {"wf_trace_list", R"({"workflowId":"wf","debug":false})", R"([{"version":1,"run_id":"00000000-0000-4000-8000-0000000000aa","workflow_id":"wf","debug":false,"revision":"0bf086ab88d4093b4553955ea531c155a03f97f844ae18c042b7b64189ef84f9","started_at":"2024-10-04T10:00:00Z","finished_at":"2024-10-04T10:00:00Z","status":"error","invocations":[{"id":1,"parent_id":null,"workflow_id":"wf","step_id":"s1","step_name":"first","started_at":"2024-10-04T10:00:00Z","finished_at":"2024-10-04T10:00:00Z","status":"error"}],"storage_error":null,"source":null,"error":null}])"},
      {"wf_trace_list", R"({"workflowId":"wf","debug":true})", R"([])"},
      {"wf_trace_read", R"({"workflowId":"wf","runId":")" + id + R"(","debug":false,"invocationId":1})", R"({"id":1,"parent_id":null,"workflow_id":"wf","step_id":"s1","step_name":"first","started_at":"2024-10-04T10:00:00Z","finished_at":"2024-10-04T10:00:00Z","status":"error","definition":{"id":"s1","name":"first","description":"","on_error":"abort","do":{"sleep":1.0}},"variables_before":{"x":1},"variables_after":{"x":2},"inputs":{},"output":null,"error":"","attempts":[],"verification":"failed once"})"},
      {"wf_trace_read", R"({"workflowId":"wf","runId":")" + id + R"(","debug":false,"invocationId":7})", R"(error: IO error: read {dir}/workflows/.editor-runs/wf/normal/00000000-0000-4000-8000-0000000000aa/7.json: No such file or directory)"},
  };
  velkor::testing::expect_pinned_answers(registry, pins, dir.path().string());
}

TEST_F(TraceCommandsTest, ReadsOneInvocationOfARun) {
  const std::string id = "00000000-0000-4000-8000-0000000000aa";
  auto rec = run(id, false);
  workflow::Step step;
  step.id = "s1";
  step.name = "first";
  step.action = workflow::action::Sleep{1};
  const auto inv = rec->begin("wf", step, {{"x", 1}}, Json::object());
  rec->finish(inv, true, "done", std::nullopt, {{"x", 2}});
  auto read = registry.invoke("wf_trace_read",
                              Json{{"workflowId", "wf"}, {"runId", id}, {"debug", false}, {"invocationId", 1}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["step_id"], "s1");
  EXPECT_EQ((*read)["output"], "done");
  EXPECT_EQ((*read)["variables_after"], Json({{"x", 2}}));

  struct Case {
    Json args;
    std::string error_part;
  };
  const std::vector<Case> bad = {
      {Json{{"workflowId", "wf"}, {"runId", "abc"}, {"debug", false}, {"invocationId", 1}}, "invalid_run_id"},
      {Json{{"workflowId", "a/b"}, {"runId", id}, {"debug", false}, {"invocationId", 1}}, "invalid_run_id"},
      {Json{{"workflowId", "wf"}, {"runId", id}, {"debug", false}, {"invocationId", 0}}, "IO error"},
      {Json{{"workflowId", "wf"}, {"runId", id}, {"debug", true}, {"invocationId", 1}}, "IO error"},
      {Json{{"workflowId", "wf"}, {"runId", id}, {"debug", false}, {"invocationId", -1}}, "invocationId"},
  };
  for (const auto& c : bad) {
    auto r = registry.invoke("wf_trace_read", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

}  // namespace trace_commands_test
}  // namespace velkor::wfengine
