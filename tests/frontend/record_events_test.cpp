// The event streams the page's tests replay come from here: real runs of the leader runtime against the
// loopback model server, framed as the window emitter frames them ({"seq", "event"}). With
// VELKOR_RECORD_EVENTS=1 the streams are written over the committed fixtures; otherwise each run is
// compared with its fixture kind by kind, so a change in what the native side emits shows up as a failing
// test instead of a page that silently stops understanding its events.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../runtime/runtime_fixture.hpp"
#include "agent/pause.hpp"
#include "support/recorded_fixture.hpp"

namespace velkor::runtime::testing {
namespace {

std::filesystem::path fixture_dir() {
  const char* source = std::getenv("VELKOR_SOURCE_DIR");
  return std::filesystem::path(source ? source : VELKOR_SOURCE_DIR_FALLBACK) / "frontend" / "tests" / "fixtures" / "events";
}

// Ids and times differ from run to run; the page never depends on their values, only on their presence.
void stabilise(Json& event) {
  for (const char* key : {"started_at_ms", "timestamp", "duration_ms", "total_duration_ms", "session_id", "turn_id"}) {
    if (event.contains(key)) event[key] = event[key].is_string() ? Json("x") : Json(0);
  }
  if (event.contains("meta") && event["meta"].is_object()) {
    for (const char* key : {"startedAtMs", "durationMs", "ttftMs", "genTps"}) {
      if (event["meta"].contains(key)) event["meta"][key] = 0;
    }
  }
  for (const char* key : {"gen_tps", "ttft_ms"}) {
    if (event.contains(key)) event[key] = 0;
  }
}

Json frames(const RecordingEmitter& emitter) {
  Json out = Json::array();
  std::uint64_t seq = 1;
  for (Json e : emitter.json()) {
    stabilise(e);
    out.push_back(Json{{"seq", seq++}, {"event", std::move(e)}});
  }
  return out;
}

std::vector<std::string> kinds(const Json& stream) {
  std::vector<std::string> out;
  for (const auto& f : stream) out.push_back(f.at("event").at("type").get<std::string>());
  return out;
}

class RecordedStream : public RuntimeTest {
 protected:
  void keep(const std::string& name) {
    const Json recorded = frames(*emitter);
    const auto path = fixture_dir() / (name + ".json");
    const auto kept = velkor::testing::keep_recorded_fixture(path, recorded);
    if (kept.mode == velkor::testing::FixtureMode::Recorded) return;
    ASSERT_EQ(kept.mode, velkor::testing::FixtureMode::Committed)
        << "no fixture " << path << "; run with VELKOR_RECORD_EVENTS=1 to record it";
    EXPECT_EQ(kinds(recorded), kinds(kept.committed)) << "the native side now emits another stream for " << name
                                                        << "; record the fixture again and check the page's tests";
  }

  // Runs `question` on `rt` to a failed (or stopped) end and keeps its stream as `name`.
  void keep_failed_run(Runtime& rt, const std::string& question, const std::string& name) {
    Result<AgentOutput> out = rt.run(question, std::nullopt, cancel.begin_run());
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    ASSERT_FALSE(out->success);
    keep(name);
  }
};

TEST_F(RecordedStream, AStreamedTextAnswer) {
  MockAnswer a;
  a.text = {"你好，", "这是 **Markdown** 回答：\n\n", "- 一\n- 二\n"};
  a.usage = MockUsage{120, 24, 0};
  push(a);
  auto rt = build();
  ASSERT_TRUE(rt->run("打个招呼", std::nullopt, cancel.begin_run()).has_value());
  keep("text_answer");
}

TEST_F(RecordedStream, AToolCallWithItsOutputThenTheAnswer) {
  push(tool_answer({call("call_1", "echo", R"({"text":"hello"})")}, "我先调用工具。"));
  push(text_answer("工具返回了 echo:hello。"));
  auto rt = build();
  ASSERT_TRUE(rt->run("用 echo 说 hello", std::nullopt, cancel.begin_run()).has_value());
  keep("tool_call");
}

// What a hostile model might write: markup, script, handlers and script links. The page must show it as
// text and run none of it.
TEST_F(RecordedStream, AHostileAnswer) {
  push(text_answer("<img src=x onerror=\"window.__pwned=1\"><script>window.__pwned=2</script>"
                   "[click](javascript:window.__pwned=3) <a href=\"javascript:window.__pwned=4\">a</a> "
                   "<iframe srcdoc=\"<script>parent.__pwned=5</script>\"></iframe> **done**"));
  auto rt = build();
  ASSERT_TRUE(rt->run("say something", std::nullopt, cancel.begin_run()).has_value());
  keep("hostile_answer");
}

// A turn that names one of the user's annotations: the model reads the annotation's line in front of the
// message, and the turn's events carry that whole text (its start's goal is the text's first characters).
TEST_F(RecordedStream, ATurnNamingAnAnnotation) {
  push(text_answer("好的，这就写。"));
  RuntimeServices services;
  services.annotations = [] { return std::vector<AnnotationHint>{{"周报", {}, "周报模板在 ~/docs/weekly.md"}}; };
  auto rt = build(std::move(services));
  ASSERT_TRUE(rt->run("帮我写本周的周报", std::nullopt, cancel.begin_run()).has_value());
  keep("annotated_turn");
}

// A pause asked for before the turn's first step, continued by the user (at the window, say): the loop
// announces the pause at its checkpoint, then the answer streams on.
TEST_F(RecordedStream, ATurnPausedAndContinued) {
  emitter = std::make_shared<RecordingEmitter>([this](const agent::VelkorEvent& e) {
    if (const auto* paused = std::get_if<agent::events::ExecutionPaused>(&e)) {
      agent::set_pause_decision(signals, paused->action_id, agent::PauseDecision::resume());
    }
  });
  pause_flag->store(true);
  push(text_answer("接着说完。"));
  auto rt = build();
  ASSERT_TRUE(rt->run("说点什么", std::nullopt, cancel.begin_run()).has_value());
  keep("paused_turn");
}

// A run that reaches its iteration limit: the model asked for one more tool than the limit lets it.
TEST_F(RecordedStream, ARunEndedAtItsIterationLimit) {
  max_iterations = 1;
  push(tool_answer({call("call_1", "echo", R"({"text":"hello"})")}, "我先调用工具。"));
  keep_failed_run(*build(), "一直做", "iteration_limit_turn");
}

// The user stops the run from whichever door (the window's stop, the phone's, the relay's) as a tool of the
// leader ends: the run ends as stopped.
TEST_F(RecordedStream, ARunStoppedAsItsToolEnds) {
  emitter = std::make_shared<RecordingEmitter>([this](const agent::VelkorEvent& e) {
    if (std::holds_alternative<agent::events::ToolCallEnd>(e)) cancel.cancel();
  });
  push(tool_answer({call("call_1", "echo", R"({"text":"hello"})")}, "我先处理一下。"));
  keep_failed_run(*build(), "做件事", "stopped_turn");
}

// The same stop as a tool of an execution sub-agent ends: the sub-agent tells its stop, then the leader's
// run ends as stopped.
TEST_F(RecordedStream, ARunStoppedAsASubTasksToolEnds) {
  emitter = std::make_shared<RecordingEmitter>([this](const agent::VelkorEvent& e) {
    if (const auto* end = std::get_if<agent::events::ToolCallEnd>(&e); end && end->from_task) cancel.cancel();
  });
  tools::ToolRegistry exec_tools;
  exec_tools.register_tool(tool("echo", [](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome { return ok("sub"); }));
  registry.register_tool(tool("task_dispatch", nullptr));
  push(tool_answer({call("d1", "task_dispatch", R"({"brief":"整理文件","title":"整理"})")}));
  push(tool_answer({call("s1", "echo", R"({"text":"x"})")}));
  auto rt = build();
  rt->set_exec_resources(std::move(exec_tools), mock_client(server));
  keep_failed_run(*rt, "派个子任务", "stopped_sub_task");
}

// A turn whose answer dispatches a sub-task, each model call with figures of its own: what the window counts
// while the turn runs (every call's usage) is what the turn's end tells it.
TEST_F(RecordedStream, ATurnThatDispatchedASubTask) {
  tools::ToolRegistry exec_tools;
  exec_tools.register_tool(tool("echo", [](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome { return ok("sub"); }));
  registry.register_tool(tool("task_dispatch", nullptr));
  const auto with_usage = [](MockAnswer a, std::uint32_t input, std::uint32_t output) {
    a.usage = MockUsage{input, output, 0};
    return a;
  };
  push(with_usage(tool_answer({call("d1", "task_dispatch", R"({"brief":"整理文件","title":"整理"})")}), 5000, 200));
  push(with_usage(tool_answer({call("s1", "echo", R"({"text":"x"})")}), 3000, 100));
  push(with_usage(text_answer("整理好了"), 3300, 50));
  push(with_usage(text_answer("子任务整理好了文件。"), 5600, 150));
  auto rt = build();
  rt->set_exec_resources(std::move(exec_tools), mock_client(server));
  ASSERT_TRUE(rt->run("派个子任务整理文件", std::nullopt, cancel.begin_run()).has_value());

  std::uint64_t input = 0;
  std::uint64_t output = 0;
  Json meta;
  for (const Json& e : emitter->json()) {
    if (e["type"] == "token_usage" && e["source"] == "exec") {
      input += e["input_tokens"].get<std::uint64_t>();
      output += e["output_tokens"].get<std::uint64_t>();
    }
    if (e["type"] == "execution_completed") meta = e["meta"];
  }
  EXPECT_EQ(input, 16900u) << "each of the four calls told its usage";
  EXPECT_EQ(meta.value("inputTokens", 0u), input) << meta.dump();
  EXPECT_EQ(meta.value("outputTokens", 0u), output) << meta.dump();
  keep("sub_task_turn");
}

// A provider that numbers every reply's calls from the same id (call_0): the leader's dispatch, the
// sub-agent's command made while the dispatch runs (its lines streamed), and the leader's next call, which
// fails, all carry it.
TEST_F(RecordedStream, ATurnWhoseCallsShareOneId) {
  tools::ToolRegistry exec_tools;
  exec_tools.register_tool(tool("system_shell", [](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
    return ToolResult::failure("the sub-agent's shell is the streamed one");
  }));
  registry.register_tool(tool("task_dispatch", nullptr));
  registry.register_tool(tool("lookup", [](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
    return ToolResult::failure("lookup: no such entry");
  }));
  push(tool_answer({call("call_0", "task_dispatch", R"({"brief":"整理文件","title":"整理"})")}));
  push(tool_answer({call("call_0", "system_shell", R"({"command":"echo sub"})")}));
  push(text_answer("整理好了"));
  push(tool_answer({call("call_0", "lookup", R"({"key":"k"})")}));
  push(text_answer("查不到这一项。"));
  auto rt = build();
  rt->set_exec_resources(std::move(exec_tools), mock_client(server));
  ASSERT_TRUE(rt->run("整理文件再查一项", std::nullopt, cancel.begin_run()).has_value());

  std::vector<std::pair<std::string, bool>> starts;
  for (const Json& e : emitter->json()) {
    if (e["type"] == "tool_call_start") starts.emplace_back(e["call_id"].get<std::string>(), e["from_task"].get<bool>());
  }
  const std::vector<std::pair<std::string, bool>> expected{{"call_0", false}, {"call_0", true}, {"call_0", false}};
  EXPECT_EQ(starts, expected) << "the calls reach the window under the provider's id";
  keep("reused_call_ids_turn");
}

}  // namespace
}  // namespace velkor::runtime::testing
