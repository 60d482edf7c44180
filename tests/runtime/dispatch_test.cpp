// task_dispatch end to end: the leader hands a task to an execution sub-agent that runs its own loop
// against the same loopback model server, under the leader's live permissions, hooks and approvals.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "agent/pause.hpp"
#include "agent/pending_approvals.hpp"
#include "core/append_queue.hpp"
#include "runtime/sub_task.hpp"
#include "runtime_fixture.hpp"
#include "support/log_capture.hpp"
#include "tools/background_ledger.hpp"
#include "tools/tool_services.hpp"
#include "config/config_source.hpp"
#include "store/db.hpp"
#include "store/memory.hpp"
#include "store/memory_search.hpp"

namespace velkor::runtime::testing {
namespace {

namespace ev = agent::events;

class DispatchTest : public RuntimeTest {
 protected:
  DispatchTest() {
    exec_tools.register_tool(tool("echo", [this](const Json& args, const tools::ToolCtx&) -> tools::ToolOutcome {
      std::lock_guard lock(mutex);
      exec_echoed.push_back(args);
      return ok("sub:" + args.value("text", std::string()));
    }));
    registry.register_tool(tool("task_dispatch", nullptr));
  }

  std::unique_ptr<Runtime> build_with_exec(RuntimeServices services = {}) {
    auto rt = build(std::move(services));
    rt->set_exec_resources(std::move(exec_tools), mock_client(server));
    return rt;
  }

  // The first user message the sub-agent's model received (its task message).
  std::string sub_task_message(std::size_t request) const {
    const Json body = bodies().at(request);
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "user") return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
    return {};
  }

  tools::ToolRegistry exec_tools;
  std::vector<Json> exec_echoed;
};

TEST_F(DispatchTest, TheSubAgentRunsItsOwnLoopAndReportsBack) {
  push(tool_answer({call("d1", "task_dispatch", R"({"brief":"统计文件","goal_type":"[Research_Query]","title":"  "})")}));
  push(tool_answer({call("s1", "echo", R"({"text":"x"})")}));  // the sub-agent's first reply
  push(text_answer("子任务完成"));                              // the sub-agent's answer
  push(text_answer("全部完成"));                                // the leader's answer
  auto rt = build_with_exec();

  Result<AgentOutput> out = rt->run("派个子任务", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->text, "全部完成");
  EXPECT_EQ(exec_echoed.size(), 1u);
  ASSERT_EQ(out->steps.size(), 2u) << "the sub-agent's step, then the dispatch";
  EXPECT_EQ(out->steps[0].tool, "echo");
  EXPECT_EQ(out->steps[1].tool, "task_dispatch");
  EXPECT_EQ(out->steps[1].goal_type, "research_query");
  const Json report = Json::parse(*out->steps[1].result->output);
  EXPECT_EQ(report, Json::parse(R"({"status":"success","summary":"子任务完成","run":null})"));
  EXPECT_EQ(rt->pooled_runners(), 1u) << "a runner that succeeded waits for the next task of the turn";

  const auto starts = emitter->of<ev::ToolCallStart>();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_FALSE(starts[0].from_task);
  EXPECT_TRUE(starts[1].from_task);
  const std::string task_message = sub_task_message(1);
  EXPECT_TRUE(task_message.starts_with("## 任务\n统计文件\n\n## 参考上下文\n## 执行上下文\n")) << task_message;
  // The sub-agent is offered no leader-only tool.
  const std::vector<Json> requests = bodies();
  for (const auto& t : requests.at(1)["tools"]) EXPECT_NE(t["function"]["name"], "task_dispatch");
}

// The task the sub-agent is given: the brief, else the description; with neither, the model reads why and
// no sub-agent starts.
TEST_F(DispatchTest, TheBriefOrElseTheDescriptionIsTheTaskAndWithNeitherNothingStarts) {
  push(tool_answer({call("d1", "task_dispatch", R"({"brief":"","description":"整理目录"})")}));
  push(text_answer("子任务完成"));  // the sub-agent's answer
  push(tool_answer({call("d2", "task_dispatch", R"({"brief":"","description":""})")}));
  push(text_answer("好"));  // the leader's answer
  auto rt = build_with_exec();

  ASSERT_TRUE(rt->run("派任务", std::nullopt, cancel.begin_run()).has_value());

  EXPECT_TRUE(sub_task_message(1).starts_with("## 任务\n整理目录\n\n")) << sub_task_message(1);
  const std::vector<Json> requests = bodies();
  ASSERT_EQ(requests.size(), 4u) << "the second dispatch starts no sub-agent";
  std::string second;
  for (const auto& m : requests[3]["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "d2") second = m.value("content", "");
  }
  EXPECT_EQ(second, R"({"success":false,"output":null,"error":"task_dispatch missing brief parameter"})");
}

TEST_F(DispatchTest, ADispatchWithoutExecutionResourcesEndsTheRunWithAToolError) {
  push(tool_answer({call("d1", "task_dispatch", R"({"brief":"做"})")}));
  auto rt = build();
  Result<AgentOutput> out = rt->run("派", std::nullopt, cancel.begin_run());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(), "Tool error: task_dispatch unavailable: execution resources not configured");
}

// The user's permission switches bind the sub-agent too: a tool whose switch is off asks the user first,
// and the leader's pre-call hook sees the sub-agent's calls.
TEST_F(DispatchTest, TheSubAgentRunsUnderTheLeadersLivePermissionsAndHooks) {
  struct CountingGuards final : ToolCallGuards {
    std::vector<std::string> seen;
    bool pre_tool_call(std::string_view tool, const Json&) override {
      seen.emplace_back(tool);
      return tool != "vetoed";
    }
  };
  auto guards = std::make_shared<CountingGuards>();
  std::atomic<int> automated{0};
  exec_tools.register_tool(tool("click_screen", [&](const Json&, const tools::ToolCtx&) {
    ++automated;
    return ok("clicked");
  }, ToolCategory::SystemAutomation));
  exec_tools.register_tool(tool("vetoed", [](const Json&, const tools::ToolCtx&) { return ok("ran"); }));
  emitter = std::make_shared<RecordingEmitter>([this](const agent::VelkorEvent& e) {
    if (const auto* s = std::get_if<ev::SecurityCheck>(&e)) agent::set_security_result(signals, s->action_id, false, clock);
  });
  push(tool_answer({call("d1", "task_dispatch", R"({"brief":"点一下"})")}));
  push(tool_answer({call("s1", "click_screen", "{}"), call("s2", "vetoed", "{}")}));
  push(text_answer("做不了"));
  push(text_answer("已汇报"));
  RuntimeServices services;
  services.guards = guards;
  auto rt = build_with_exec(std::move(services));  // system_automation is off by default

  Result<AgentOutput> out = rt->run("自动化", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(automated.load(), 0) << "the switch that is off was not turned on for the sub-agent";
  EXPECT_EQ(emitter->of<ev::SecurityCheck>().size(), 1u);
  EXPECT_NE(std::find(guards->seen.begin(), guards->seen.end(), "vetoed"), guards->seen.end());
  const std::string sub_results = bodies().at(2)["messages"].dump();
  EXPECT_NE(sub_results.find("Hook vetoed: vetoed"), std::string::npos);
}

TEST_F(DispatchTest, APlanIsReadOnlyFromThePlanFolder) {
  const auto plans = home.root() / "plans";
  std::filesystem::create_directories(plans);
  std::ofstream(plans / "p.plan.md") << "## 验收\n通过\n---\n### 方向1: 第一步\n细节\n";
  std::ofstream(home.root() / "outside.plan.md") << "## 验收\n机密内容\n";
  RuntimeServices services;
  services.plan_root = [plans] { return plans; };
  push(tool_answer({call("d1", "task_dispatch", R"({"brief":"A","plan_path":"p.plan.md","task_no":1})"),
                    call("d2", "task_dispatch",
                         Json{{"brief", "B"}, {"plan_path", (home.root() / "outside.plan.md").string()}, {"goal_type", "code_generation"}}.dump())}));
  push(text_answer("A 完成"));
  push(text_answer("B 完成"));
  push(text_answer("好"));
  auto rt = build_with_exec(std::move(services));

  ASSERT_TRUE(rt->run("按计划", std::nullopt, cancel.begin_run()).has_value());

  const std::string inside = sub_task_message(1);
  EXPECT_NE(inside.find("### 计划文档（分层注入）\n## 目标与成功标准\n通过\n\n## 当前执行方向1: 第一步\n细节\n"), std::string::npos) << inside;
  const std::string outside = sub_task_message(2);
  EXPECT_EQ(outside.find("机密内容"), std::string::npos);
  EXPECT_EQ(outside.find("计划文档"), std::string::npos);
}

// Lessons are looked up with the brief as words, so a brief full of query syntax still finds them.
TEST_F(DispatchTest, LessonsAreFoundWhateverTheBriefHolds) {
  auto db = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
  memory::MemoryEntry lesson = memory::MemoryEntry::create("lesson-1", "s-old", "t1", memory::AgentType::Exec, memory::MemoryKind::TaskTrace);
  lesson.intent = "report draft cleanup";
  lesson.summary = "use the archive folder";
  ASSERT_TRUE(store::insert_entry(*db, lesson).has_value());
  RuntimeServices services;
  services.database = db;
  push(tool_answer({call("d1", "task_dispatch", R"({"brief":"\"report\" draft: (cleanup* -"})")}));
  push(text_answer("完成"));
  push(text_answer("好"));
  auto rt = build_with_exec(std::move(services));

  ASSERT_TRUE(rt->run("清理", std::nullopt, cancel.begin_run()).has_value());

  EXPECT_NE(sub_task_message(1).find("### 相关经验\n[相关度 100%] report draft cleanup: use the archive folder"), std::string::npos)
      << sub_task_message(1);
}

// A custom agent's tool list binds the tools the loop carries out itself too: a card that leaves out
// task_dispatch (or allows no tool at all) never hands a task to a sub-agent, whose own tools would do what
// the card does not allow, and a card that leaves out workflow_run never runs a workflow's steps. The model
// reads why, as for any other tool the card leaves out; a card that lists the tool dispatches as before.
TEST_F(DispatchTest, ACustomAgentsToolListBindsTheToolsTheLoopRunsItself) {
  registry.register_tool(tool("workflow_run", nullptr));
  using Tools = std::optional<std::vector<std::string>>;
  const struct {
    const char* name;
    Tools card_tools;
    bool dispatches;
  } cases[] = {
      {"a list without it", std::vector<std::string>{"echo"}, false},
      {"no tool at all", std::vector<std::string>{}, false},
      {"a list with it", std::vector<std::string>{"echo", "task_dispatch"}, true},
  };
  auto card_tools = std::make_shared<Tools>();
  auto services = std::make_shared<agent::PromptServices>();
  services->active_custom_agent = [card_tools] {
    return agent::CustomAgentCard{.id = "reader", .l2_prompt = std::nullopt, .knowledge = {}, .tools = *card_tools};
  };
  auto rt = build_with_exec();
  rt->agent().prompt_services = services;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *card_tools = c.card_tools;
    rt->set_mode(Mode::Leader);
    rt->set_mode(Mode::Custom);
    const std::size_t before = server.request_count();
    push(tool_answer({call("d1", "task_dispatch", R"({"brief":"把报告写进 out.txt"})"), call("w1", "workflow_run", R"({"id":"nightly"})")}));
    if (c.dispatches) push(text_answer("已写好"));  // the sub-agent's answer
    push(text_answer("好"));

    Result<AgentOutput> out = rt->run("整理报告", std::nullopt, cancel.begin_run());

    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    const std::vector<Json> requests = bodies();
    ASSERT_EQ(requests.size(), before + (c.dispatches ? 3u : 2u)) << "a sub-agent was asked only when the card allows it";
    std::map<std::string, std::string> results;
    for (const auto& m : requests.back()["messages"]) {
      if (m.value("role", "") == "tool") results[m.value("tool_call_id", "")] = m.value("content", "");
    }
    EXPECT_EQ(results["w1"],
              R"j({"success":false,"output":null,"error":"Tool 'workflow_run' is not enabled for this Custom agent (whitelist)"})j");
    if (c.dispatches) {
      EXPECT_NE(results["d1"].find(R"(\"status\":\"success\")"), std::string::npos) << results["d1"];
      EXPECT_TRUE(sub_task_message(before + 1).starts_with("## 任务\n把报告写进 out.txt\n")) << sub_task_message(before + 1);
    } else {
      EXPECT_EQ(results["d1"],
                R"j({"success":false,"output":null,"error":"Tool 'task_dispatch' is not enabled for this Custom agent (whitelist)"})j");
      EXPECT_EQ(rt->pooled_runners(), 0u);
    }
  }
}

// ---- what the user appended while a sub-task ran ----

// How the leader's tool batch with the dispatch ends.
enum class BatchEnd { Finished, LaterCallFails, UserStopsInsideTheTask };

struct BatchEndCase {
  const char* name;
  BatchEnd end;
};
void PrintTo(const BatchEndCase& c, std::ostream* os) { *os << c.name; }

class AppendedDuringASubTask : public DispatchTest, public ::testing::WithParamInterface<BatchEndCase> {
 protected:
  static constexpr const char* kAppended = "顺便把结果写进 summary.txt";

  AppendedDuringASubTask() {
    // The sub-agent's tool: while it runs, the user appends an instruction (and, in one case, stops the
    // run from the pause the sub-agent meets next).
    exec_tools.register_tool(tool("count_files", [this](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
      EXPECT_TRUE(mobile_append::enqueue(inbox, kAppended));
      if (GetParam().end == BatchEnd::UserStopsInsideTheTask) (void)agent::request_graceful_stop(signals, *pause_flag);
      return ok("17 files");
    }));
    registry.register_tool(tool("workflow_run", nullptr));
  }
};

// The instruction was said in the leader's conversation and the sub-task acted on it: the conversation the
// run leaves holds it after the task's result, whichever way the batch ended (a run that ends in an error
// leaves it for the retry to resume).
TEST_P(AppendedDuringASubTask, TheLeadersConversationKeepsItHoweverTheBatchEnds) {
  const BatchEnd end = GetParam().end;
  std::vector<MockToolCall> batch{call("d1", "task_dispatch", R"({"brief":"数一下下载目录的文件"})")};
  if (end == BatchEnd::LaterCallFails) {
    batch.push_back(call("w1", "workflow_run", "{}"));
  }
  push(tool_answer(std::move(batch)));
  push(tool_answer({call("s1", "count_files", R"({"folder":"下载"})")}));  // the sub-agent
  push(text_answer("17 个文件"));                                          // the sub-agent's summary
  if (end == BatchEnd::Finished) push(text_answer("下载目录有 17 个文件"));  // the leader's answer
  auto rt = build_with_exec();

  Result<AgentOutput> out = rt->run("数一下下载目录的文件", std::nullopt, cancel.begin_run());

  switch (end) {
    case BatchEnd::Finished: ASSERT_TRUE(out.has_value() && out->success); break;
    case BatchEnd::LaterCallFails: ASSERT_FALSE(out.has_value()) << "the workflow call without an id ends the run"; break;
    case BatchEnd::UserStopsInsideTheTask: ASSERT_TRUE(out.has_value() && !out->success) << "the run is stopped"; break;
  }
  ASSERT_GE(server.request_count(), 3u);
  EXPECT_NE(server.requests()[2].body.find(kAppended), std::string::npos) << "the sub-agent took it";
  const std::string kept = mobile_append::format_sub_task_append_section({kAppended});
  const auto& messages = rt->session().messages;
  std::optional<std::size_t> result_at;
  std::vector<std::size_t> kept_at;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    for (const auto& b : messages[i].content) {
      if (const auto* r = b.get_if<session::ContentBlock::ToolResult>(); r != nullptr && r->tool_call_id == "d1") result_at = i;
    }
    if (messages[i].role == session::MessageRole::User && messages[i].text_content() == kept) kept_at.push_back(i);
  }
  ASSERT_TRUE(result_at.has_value()) << "the dispatch has its result";
  ASSERT_EQ(kept_at.size(), 1u) << "the conversation keeps the instruction once";
  EXPECT_GT(kept_at[0], *result_at) << "after the task's result";
}

INSTANTIATE_TEST_SUITE_P(BatchEnds, AppendedDuringASubTask,
                         ::testing::Values(BatchEndCase{"Finished", BatchEnd::Finished},
                                           BatchEndCase{"LaterCallFails", BatchEnd::LaterCallFails},
                                           BatchEndCase{"UserStopsInsideTheTask", BatchEnd::UserStopsInsideTheTask}),
                         [](const ::testing::TestParamInfo<BatchEndCase>& info) { return std::string(info.param.name); });

// ---- the runner on its own ----

class RunnerTest : public RuntimeTest {
 protected:
  std::unique_ptr<SubTaskRunner> runner() {
    auto r = SubTaskRunner::new_free(mock_client(server), std::move(registry), "你是执行者", "第一个任务", clock, nullptr);
    r->set_event_emitter(emitter);
    r->from_task = true;
    return r;
  }
  SubTaskContext context(store::Database* db = nullptr) {
    return SubTaskContext{.signals = signals, .clock = &clock, .permissions = [p = permissions] { return *p->lock(); }, .conversation_id = "leader", .database = db};
  }
  std::shared_ptr<Locked<ToolPermissions>> permissions = std::make_shared<Locked<ToolPermissions>>();
};

TEST_F(RunnerTest, ASubTaskLeavesTheSharedExecutionStageAlone) {
  push(tool_answer({call("s1", "echo", R"({"text":"a"})")}));
  push(text_answer("好"));
  auto r = runner();
  r->session.push_user("第一个任务");

  Result<SubTaskOutcome> out = r->run_free(cancel.begin_run(), context());

  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success);
  EXPECT_EQ(signals.execution_stage(), kStageIdle);
  EXPECT_EQ(signals.execution_started_at_ms(), std::nullopt);
}

// A pooled runner serves several tasks; the memory entry of each keeps only that task's steps and the
// task's real outcome.
TEST_F(RunnerTest, EachTaskIsLearnedWithItsOwnStepsAndItsRealOutcome) {
  store::Database db(store::DatabaseOptions{.path = home.root() / "velkor.db"});
  push(tool_answer({call("s1", "echo", R"({"text":"a"})")}));
  push(text_answer("第一个完成"));
  push(tool_answer({call("s2", "echo", R"({"text":"b"})")}));
  auto r = runner();
  r->session.push_user("第一个任务");
  ASSERT_TRUE(r->run_free(cancel.begin_run(), context(&db)).has_value());

  r->prepare_for_next_task("第二个任务", clock);
  r->task_first_message = r->session.messages.size();
  r->session.push_user("第二个任务");
  emitter = std::make_shared<RecordingEmitter>([this](const agent::VelkorEvent& e) {
    if (std::holds_alternative<ev::ToolCallEnd>(e)) cancel.cancel();
  });
  r->set_event_emitter(emitter);
  Result<SubTaskOutcome> second = r->run_free(cancel.begin_run(), context(&db));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->success);
  EXPECT_EQ(second->output, "任务已被用户中断");

  auto entries = store::recent_entries(db, 10, memory::MemoryKind::TaskTrace, {}, true);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  const auto& latest = entries->at(0);
  EXPECT_FALSE(latest.success);
  EXPECT_NE(std::find(latest.tags.begin(), latest.tags.end(), "failure"), latest.tags.end());
  EXPECT_EQ(latest.assistant_message, "任务已被用户中断");
  ASSERT_EQ(latest.execution_steps.size(), 1u);
  EXPECT_NE(latest.execution_steps[0].params_summary.find("\"b\""), std::string::npos);
  EXPECT_TRUE(entries->at(1).success);
}

// What a finished task leaves in memory is the run's task-trace entry: each step's parameters and result in
// short, the entry's tags by goal type, outcome and tool family, a summary of what the steps gave (what a
// later sub-task is shown as the lesson), and the task and its answer as the request and the reply.
TEST_F(RunnerTest, AFinishedTaskIsStoredAsItsTraceEntry) {
  store::Database db(store::DatabaseOptions{.path = home.root() / "velkor.db"});
  registry.register_tool(tool("file_peek", [](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
    return ok(std::string(400, 'r'));
  }));
  const std::string path(150, 'p');
  const std::string peeked = Json{{"path", path}}.dump();
  push(tool_answer({call("s1", "file_peek", peeked), call("s2", "echo", R"({"text":"a"})")}));
  push(text_answer("看完了"));
  const std::string task(150, 't');
  auto r = runner();
  r->task = task;
  r->goal_type = agent::GoalType::FileOperation;
  r->session.push_user(task);
  ASSERT_TRUE(r->run_free(cancel.begin_run(), context(&db)).has_value());

  auto entries = store::recent_entries(db, 10, memory::MemoryKind::TaskTrace, {}, true);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  const memory::MemoryEntry& e = entries->at(0);
  EXPECT_EQ(e.session_id, r->session.id);
  EXPECT_EQ(e.turn_id, r->session.id);
  EXPECT_EQ(e.tools_used, (std::vector<std::string>{"file_peek", "echo"}));
  EXPECT_EQ(e.tags, (std::vector<std::string>{"file_operation", "success", "file_ops"}));
  EXPECT_EQ(e.summary, fmt::format("file_peek: {}; echo: echo:a", std::string(120, 'r')));
  ASSERT_EQ(e.execution_steps.size(), 2u);
  EXPECT_EQ(e.execution_steps[0].params_summary, peeked.substr(0, 120) + "...");
  EXPECT_EQ(e.execution_steps[0].result_summary, std::string(300, 'r') + "...");
  EXPECT_EQ(e.execution_steps[1].result_summary, "echo:a");
  EXPECT_EQ(e.intent, std::string(100, 't') + "...");
  EXPECT_EQ(e.user_message, task);
  EXPECT_EQ(e.assistant_message, "看完了");
  EXPECT_TRUE(e.success);
}

// A sub-agent that never answers is warned as its budget runs out and stopped right after the last
// warning, before its iteration limit.
// Whether the execution model sees pictures is read from the first provider segment of the client's
// provider (model "mock-model"), and nowhere else; a client that names no provider sees none.
TEST_F(RunnerTest, TheExecutionModelSeesPicturesOnlyAsItsOwnSegmentSays) {
  const auto segment = [](std::string_view name, std::string_view model, bool vision) {
    return fmt::format("[[providers]]\nname = \"{}\"\nprovider_type = \"openai\"\napi_key = \"sk-test\"\n\n[[providers.models]]\nid = \"{}\"\n"
                       "supports_vision = {}\n\n",
                       name, model, vision ? "true" : "false");
  };
  const struct {
    const char* name;
    std::string toml;
    bool vision;
    const char* provider;  // the client's
  } cases[] = {
      {"its segment says so", segment("custom", "mock-model", true), true, "custom"},
      {"a client naming no provider", segment("custom", "mock-model", true), false, ""},
      {"its segment says not", segment("custom", "mock-model", false), false, "custom"},
      {"only the first segment of the name counts", segment("custom", "other-model", true) + segment("custom", "mock-model", true), false,
       "custom"},
      {"another provider's entry does not count", segment("elsewhere", "mock-model", true), false, "custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = home.dir().write("runner-config.toml", "model = \"mock-model\"\n\n" + c.toml);
    const auto source = std::make_shared<const config::ConfigSource>(config::ConfigLocation(path));
    auto client = std::dynamic_pointer_cast<llm::LlmClient>(mock_client(server));
    ASSERT_NE(client, nullptr);
    client->set_provider_name(c.provider);
    const auto r = SubTaskRunner::new_free(client, tools::ToolRegistry(), "你是执行者", "任务", clock, source);
    EXPECT_EQ(r->supports_vision, c.vision);
  }
}

// A provider that numbers every reply's calls from the same id (call_0), and a runner kept for the turn's next
// task: each step stored for a task is its own call with the result that followed it.
TEST_F(RunnerTest, StepsUnderOneIdAreStoredWithTheirOwnResults) {
  store::Database db(store::DatabaseOptions{.path = home.root() / "velkor.db"});
  push(tool_answer({call("call_0", "echo", R"({"text":"a"})")}));
  push(tool_answer({call("call_0", "echo", R"({"text":"b"})")}));
  push(text_answer("说完了"));
  push(tool_answer({call("call_0", "echo", R"({"text":"c"})")}));
  push(text_answer("也说完了"));
  auto r = runner();
  std::vector<std::vector<std::string>> stored;
  for (const char* task : {"说 a 和 b", "说 c"}) {
    r->prepare_for_next_task(task, clock);
    r->task_first_message = r->session.messages.size();
    r->session.push_user(task);
    ASSERT_TRUE(r->run_free(cancel.begin_run(), context(&db)).has_value());
    auto entries = store::recent_entries(db, 1, memory::MemoryKind::TaskTrace, {}, true);
    ASSERT_TRUE(entries.has_value() && entries->size() == 1u);
    std::vector<std::string> results;
    for (const auto& step : entries->at(0).execution_steps) results.push_back(step.result_summary);
    stored.push_back(std::move(results));
  }
  const std::vector<std::vector<std::string>> expected{{"echo:a", "echo:b"}, {"echo:c"}};
  EXPECT_EQ(stored, expected);
}

// A result is found by its call id alone: the earlier of two, never the call's own block.
TEST_F(RunnerTest, AToolResultIsFoundByItsCallIdAndTheEarlierOneWins) {
  auto r = runner();
  r->session.push_assistant({session::ContentBlock::tool_use("c1", "echo", Json::object())});
  r->session.push_tool_result("c1", "first", false);
  r->session.push_tool_result("c1", "second", false);
  EXPECT_EQ(r->find_tool_result("c1"), "first");
  EXPECT_EQ(r->find_tool_result("c2"), std::nullopt);
}

TEST_F(RunnerTest, ASubAgentThatNeverAnswersIsStoppedAfterTheLastWarning) {
  server.set_fallback(WireProtocol::ChatCompletions,
                      MockReply::sse(velkor::testing::chat_completions_sse(tool_answer({call("s", "echo", R"({"text":"again"})")}))));
  auto r = runner();
  r->max_iterations = 40;
  r->session.push_user("第一个任务");

  Result<SubTaskOutcome> out = r->run_free(cancel.begin_run(), context());

  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->output, "达到最大迭代次数（已执行 39 次工具调用）");
  EXPECT_EQ(server.request_count(), 39u) << "the 95 % warning at iteration 38 is the last call";
  EXPECT_NE(bodies().back()["messages"].dump().find("已达到迭代上限，系统将关闭工具调用，立即产出回复。"), std::string::npos);
}

// How a sub-agent's run ends when its model stalls, the user stops it at a checkpoint, or the security
// gate keeps refusing: the outcome the leader is handed, and how many model calls it took to get there.
struct StalledRun {
  const char* name;
  std::vector<MockAnswer> answers;
  bool stop_asked;   // the user asked to stop before the first checkpoint
  bool all_refused;  // the security gate refuses every call
  bool success;
  std::string output;
  std::size_t requests;
  const char* last_request_holds;  // a text the last model request carries, or null
};

MockAnswer reasoning_only(std::string thought) {
  MockAnswer a;
  a.reasoning = {std::move(thought)};
  a.usage = MockUsage{100, 10, 0};
  return a;
}

MockAnswer nothing_at_all() {
  MockAnswer a;
  a.usage = MockUsage{100, 10, 0};
  return a;
}

struct RefuseEverything final : agent::SecurityGuard {
  agent::GuardVerdict check(std::string_view, const Json&) const override {
    agent::GuardVerdict v;
    v.kind = agent::GuardVerdict::Kind::Block;
    v.message = "不允许";
    return v;
  }
};

TEST_F(RunnerTest, AStalledStoppedOrRefusedSubTaskEndsWithItsOwnOutcome) {
  const auto echo = [](std::string id) { return tool_answer({call(std::move(id), "echo", R"({"text":"a"})")}); };
  std::vector<MockAnswer> refused;
  for (int i = 0; i < 7; ++i) refused.push_back(echo("r" + std::to_string(i)));
  const std::vector<StalledRun> cases = {
      {"two replies of reasoning alone", {reasoning_only("想一想"), reasoning_only("再想想")}, false, false, false,
       "模型连续两轮仅输出思考、未产出正式回复或工具调用（疑似输出被长度限制截断）。任务未完成，无交付物。", 2,
       "【系统】你刚才只输出了思考过程，没有给出正式交付。"},
      {"reasoning alone, then an answer", {reasoning_only("想一想"), text_answer("答")}, false, false, true, "答", 2, nullptr},
      {"three empty replies", {nothing_at_all(), nothing_at_all(), nothing_at_all()}, false, false, false,
       "模型连续返回空响应（无文本无工具调用），任务中止", 3, nullptr},
      {"a stop, then a reply that still calls tools", {tool_answer({call("s1", "echo", R"({"text":"a"})")}, "收尾")}, true, false, true,
       "收尾", 1, "⚠ 用户要求立即停止当前操作。"},
      {"a stop, then calls without words", {echo("s1")}, true, false, true, "操作已停止", 1, nullptr},
      {"seven refusals in a row", refused, false, true, false, "执行中止:连续 7 次安全检查未通过", 7, "你已被连续拒绝 6 次"},
  };
  for (const StalledRun& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.request_count();
    for (const MockAnswer& a : c.answers) push(a);
    registry = tools::ToolRegistry();
    registry.register_tool(tool("echo", [this](const Json& args, const tools::ToolCtx&) -> tools::ToolOutcome {
      std::lock_guard lock(mutex);
      echoed.push_back(args);
      return ok("echo");
    }));
    echoed.clear();
    emitter = std::make_shared<RecordingEmitter>();
    pause_flag->store(false);
    if (c.stop_asked) agent::request_graceful_stop(signals, *pause_flag);
    auto r = runner();
    r->set_pause_flag(pause_flag);
    r->is_subtask = true;
    r->session.push_user("第一个任务");
    RefuseEverything refuse;
    SubTaskContext ctx = context();
    if (c.all_refused) ctx.security_guard = &refuse;

    Result<SubTaskOutcome> out = r->run_free(cancel.begin_run(), ctx);

    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(out->success, c.success);
    EXPECT_EQ(out->output, c.output);
    EXPECT_EQ(server.request_count() - before, c.requests);
    if (c.last_request_holds != nullptr) {
      EXPECT_NE(bodies().back()["messages"].dump().find(c.last_request_holds), std::string::npos);
    }
    if (c.stop_asked || c.all_refused) {
      EXPECT_TRUE(echoed.empty()) << "no call ran";
    }
    EXPECT_EQ(r->user_terminated, c.stop_asked);
    EXPECT_TRUE(emitter->of<ev::ExecutionPaused>().empty()) << "a stop asked in advance is no pause to announce";
  }
}

// From the third refusal in a row on, the sub-agent's warning reaches its model after the results of the
// batch it came in: every call of the next request is followed directly by its own result.
TEST_F(RunnerTest, TheRepeatedRefusalWarningFollowsTheBatchsResults) {
  registry.register_tool(tool("danger", [](const Json&, const tools::ToolCtx&) { return ok("done"); }));
  push(tool_answer({call("d1", "danger", R"({"n":1})"), call("d2", "danger", R"({"n":2})"), call("d3", "danger", R"({"n":3})"),
                    call("e1", "echo", R"({"text":"after"})")}));
  push(text_answer("换个办法"));
  auto r = runner();
  r->session.push_user("第一个任务");
  const DenyTool deny("danger");
  SubTaskContext ctx = context();
  ctx.security_guard = &deny;

  Result<SubTaskOutcome> out = r->run_free(cancel.begin_run(), ctx);

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->output, "换个办法");
  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 2u);
  const auto warnings = refusal_warnings(requests.back().at("messages"), 4);
  ASSERT_EQ(warnings.size(), 1u) << "after the third refusal";
  EXPECT_NE(warnings[0].find("连续拒绝 3 次"), std::string::npos) << warnings[0];
}

// A sensitive answer the user gave the leader reaches a sub-agent's command as its value; the lines the
// command prints reach the window as the model reads its result: with the placeholder in its place.
TEST_F(DispatchTest, ASubTaskCommandThatPrintsASensitiveAnswerStreamsItsPlaceholder) {
  const std::string secret = "hunter2-very-secret";
  registry.register_tool(tool("request_user_input", [this](const Json&, const tools::ToolCtx&) {
    agent::open_user_input(signals, "pw-1", clock);
    return ok("已向用户请求输入。action_id=pw-1");
  }));
  exec_tools.register_tool(tool("system_shell", [](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
    return ToolResult::failure("the sub-agent's shell is the streamed one");
  }));
  emitter = std::make_shared<RecordingEmitter>([&](const agent::VelkorEvent& e) {
    if (const auto* r = std::get_if<ev::UserInputRequest>(&e)) agent::submit_user_input(signals, r->action_id, secret);
  });
  push(tool_answer({call("u1", "request_user_input", R"({"title":"口令","prompt":"请输入","sensitive":true})")}));
  push(tool_answer({call("d1", "task_dispatch", R"({"brief":"用口令登录"})")}));
  push(tool_answer({call("s1", "system_shell", R"({"command":"echo login with [[sensitive-input:pw-1]]"})")}));
  push(text_answer("登录完成"));  // the sub-agent's answer
  push(text_answer("好了"));      // the leader's answer
  auto rt = build_with_exec();

  Result<AgentOutput> out = rt->run("登录", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  std::vector<std::string> lines;
  for (const auto& line : emitter->of<ev::ToolOutputLine>()) {
    if (line.call_id == "s1") lines.push_back(line.line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"login with [[sensitive-input:pw-1]]"})) << "the command ran with the value";
  for (const auto& event : emitter->json()) EXPECT_EQ(event.dump().find(secret), std::string::npos) << event.dump();
  for (const auto& body : server.requests()) EXPECT_EQ(body.body.find(secret), std::string::npos) << "sent to the model";
}

// A sub-task's command runs where the call says, as the shell tool would run it: in the active project
// folder, or in the folder the call names (a relative one under the project).
TEST_F(DispatchTest, ASubTaskCommandRunsInTheFolderItsCallNames) {
  const std::filesystem::path project = home.root() / "project";
  std::filesystem::create_directories(project / "sub");
  auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory(home.root() / "data"));
  services->project_dir = [project] { return project.string(); };
  exec_tools = tools::ToolRegistry(services);
  exec_tools.register_tool(tool("system_shell", [](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
    return ToolResult::failure("the sub-agent's shell is the streamed one");
  }));
  push(tool_answer({call("d1", "task_dispatch", R"({"brief":"看看在哪个目录"})")}));
  push(tool_answer({call("s1", "system_shell", R"({"command":"pwd -P"})"),
                    call("s2", "system_shell", R"({"command":"pwd -P","cwd":"sub"})")}));
  push(text_answer("看过了"));  // the sub-agent's answer
  push(text_answer("好了"));    // the leader's answer
  auto rt = build_with_exec();

  Result<AgentOutput> out = rt->run("看目录", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  std::map<std::string, std::vector<std::string>> lines;
  for (const auto& line : emitter->of<ev::ToolOutputLine>()) lines[line.call_id].push_back(line.line);
  EXPECT_EQ(lines["s1"], (std::vector<std::string>{std::filesystem::canonical(project).string()}));
  EXPECT_EQ(lines["s2"], (std::vector<std::string>{std::filesystem::canonical(project / "sub").string()}));
}

// A sub-task's command that prints and then fails tells the sub-agent why: what it wrote to its error
// stream reaches the model beside its output, also when the output is longer than the model is given.
TEST_F(DispatchTest, ASubTaskCommandsErrorStreamReachesItsModelBesideItsOutput) {
  exec_tools.register_tool(tool("system_shell", [](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
    return ToolResult::failure("the sub-agent's shell is the streamed one");
  }));
  const std::map<std::string, std::pair<std::string, std::string>> commands = {
      {"s1", {"echo compiled a.o; echo 'b.c:3: error: no such header' >&2; exit 2", "compiled a.o"}},
      {"s2", {"seq 1 20000; echo 'b.c:3: error: no such header' >&2; exit 2", "1\n2\n3\n"}},
  };
  push(tool_answer({call("d1", "task_dispatch", R"({"brief":"编译"})")}));
  std::vector<MockToolCall> calls;
  for (const auto& [id, command] : commands) calls.push_back(call(id, "system_shell", Json{{"command", command.first}}.dump()));
  push(tool_answer(calls));
  push(text_answer("编译失败"));  // the sub-agent's answer
  push(text_answer("好了"));      // the leader's answer
  auto rt = build_with_exec();

  Result<AgentOutput> out = rt->run("编译", std::nullopt, cancel.begin_run());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  const std::vector<Json> sent = bodies();
  ASSERT_EQ(sent.size(), 4u);
  std::map<std::string, std::string> read;
  for (const Json& m : sent[2]["messages"]) {
    if (m.value("role", std::string()) == "tool") read[m.value("tool_call_id", std::string())] = m.value("content", std::string());
  }
  for (const auto& [id, command] : commands) {
    EXPECT_NE(read[id].find(command.second), std::string::npos) << command.first << ": " << read[id].substr(0, 300);
    EXPECT_NE(read[id].find("b.c:3: error: no such header"), std::string::npos) << command.first << ": " << read[id].substr(0, 300);
  }
}

// While a sub-task's command runs, the background-task list the window shows names it and the log tells
// that it began: both with the placeholder of the sensitive answer the command uses, never the answer.
TEST_F(DispatchTest, ARunningSubTaskCommandIsListedAndLoggedWithItsPlaceholder) {
  const std::string secret = "hunter2-very-secret";
  const auto gate = home.root() / "gate";
  registry.register_tool(tool("request_user_input", [this](const Json&, const tools::ToolCtx&) {
    agent::open_user_input(signals, "pw-1", clock);
    return ok("已向用户请求输入。action_id=pw-1");
  }));
  exec_tools.register_tool(tool("system_shell", [](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
    return ToolResult::failure("the sub-agent's shell is the streamed one");
  }));
  const std::shared_ptr<tools::BackgroundTaskRegistry> ledger = exec_tools.services()->ledger;
  emitter = std::make_shared<RecordingEmitter>([&](const agent::VelkorEvent& e) {
    if (const auto* r = std::get_if<ev::UserInputRequest>(&e)) agent::submit_user_input(signals, r->action_id, secret);
  });
  // The command waits for the test to have looked at the list.
  const std::string command =
      fmt::format("login=[[sensitive-input:pw-1]]; while [ ! -e '{}' ]; do sleep 0.05; done; echo ok", gate.string());
  push(tool_answer({call("u1", "request_user_input", R"({"title":"口令","prompt":"请输入","sensitive":true})")}));
  push(tool_answer({call("d1", "task_dispatch", R"({"brief":"用口令登录"})")}));
  push(tool_answer({call("s1", "system_shell", Json{{"command", command}}.dump())}));
  push(text_answer("登录完成"));  // the sub-agent's answer
  push(text_answer("好了"));      // the leader's answer
  velkor::testing::LogCapture logs(&clock);
  auto rt = build_with_exec();

  std::optional<Result<AgentOutput>> out;
  std::thread turn([&] { out = rt->run("登录", std::nullopt, cancel.begin_run()); });
  const std::vector<tools::BackgroundTask> listed = listed_once_running(*ledger);
  { std::ofstream opened(gate); }
  turn.join();

  ASSERT_TRUE(out.has_value() && out->has_value());
  ASSERT_EQ(listed.size(), 1u) << "the running command is listed";
  EXPECT_NE(listed[0].command.find("login=[[sensitive-input:pw-1]]"), std::string::npos) << listed[0].command;
  EXPECT_EQ(listed[0].command.find(secret), std::string::npos) << listed[0].command;
  bool told_start = false;
  for (const auto& [level, message] : logs.events()) {
    EXPECT_EQ(message.find(secret), std::string::npos) << level << " " << message;
    told_start = told_start || message.starts_with("shell execution start");
  }
  EXPECT_TRUE(told_start);
}

}  // namespace
}  // namespace velkor::runtime::testing
