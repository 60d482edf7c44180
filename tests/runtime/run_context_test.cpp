// One context per run, end to end through the leader loop against the loopback model server: the
// application's stop switch ends the run in progress whatever it waits on, and only that run; every tool
// call carries the run's owner onto the pool thread it runs on; and tools that appear after start-up (an
// MCP server started on use) reach the next model request and a workflow's tool step.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/automation_gate.hpp"
#include "mcp/fake_server.hpp"
#include "mcp/pool.hpp"
#include "mcp/tools.hpp"
#include "net/http_client.hpp"
#include "runtime/workflow_step_runner.hpp"
#include "runtime_fixture.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "tools/added_tools.hpp"

namespace velkor::runtime::testing {
namespace {

namespace ev = agent::events;
using Steady = std::chrono::steady_clock;

// Far longer than any bound below: a wait that the stop does not end shows as a time-out or a late run.
constexpr auto kLongWait = 120s;
// How long a stopped run may take to end, on a loaded machine.
constexpr auto kStopBound = 30s;

// A stream that sends its first text delta and then stalls, as a model that thinks for minutes would.
MockReply stalled_stream(const std::string& first, const std::string& rest) {
  MockAnswer answer;
  answer.text = {first, rest};
  std::string body = velkor::testing::chat_completions_sse(answer);
  MockReply reply = MockReply::sse(body);
  // The stall starts with the event after the one that carries the first text.
  reply.stall_at = body.find("data:", body.find(first));
  reply.stall_for = std::chrono::duration_cast<std::chrono::milliseconds>(kLongWait);
  return reply;
}

// The workflow engine as the leader sees it: its one step runs the "waits" tool through the runner the
// loop hands over.
class OneStepEngine final : public WorkflowEngine {
 public:
  explicit OneStepEngine(std::string tool) : tool_(std::move(tool)) {}
  Status refresh() override { return {}; }
  std::vector<std::string> list_ids() override { return {"nightly"}; }
  std::optional<WorkflowValidation> validate(const std::string&, const std::vector<ToolDefinition>&) override {
    return std::nullopt;
  }
  void lend(std::shared_ptr<llm::ApiClient>, std::shared_ptr<const tools::ToolRegistry>, const llm::ClientFactory*) override {}
  Result<std::string> execute(const std::string&, std::optional<Json>, workflow::CallerSecrets, WorkflowToolRunner runner,
                              agent::EventEmitter*, Mode) override {
    auto step = runner(tool_, Json::object(), {});
    if (!step) return std::unexpected(VelkorError::agent(step.error()));
    return *step;
  }
  bool take_user_cancelled() override { return false; }

 private:
  std::string tool_;
};

enum class Wait { ModelStream, ToolOnPool, Sleep, HttpRequest, SubTask, WorkflowStep };

struct StopCase {
  const char* name;
  Wait wait;
};

class StopAtEachWait : public RuntimeTest, public ::testing::WithParamInterface<StopCase> {
 protected:
  // Set once the run is inside the wait under test.
  void reached() { reached_.request_stop(); }

  StopSource reached_;
};

TEST_P(StopAtEachWait, EndsTheRunWithinItsBoundAndLeavesTheNextRunAlone) {
  const Wait wait = GetParam().wait;
  velkor::testing::HttpServer http;
  http.route("GET", "/slow", [this](const velkor::testing::ReceivedRequest&, velkor::testing::HttpResponder& out) {
    out.begin_chunked(200, {});
    reached();
    out.pause(std::chrono::duration_cast<std::chrono::milliseconds>(kLongWait));
  });
  // The tools wait on the call's own stop token, as every tool handler does.
  auto waits = [this](const Json&, const tools::ToolCtx& ctx) -> tools::ToolOutcome {
    reached();
    if (wait_for_stop(ctx.stop, kLongWait)) return ToolResult::failure("stopped");
    return ok("waited it out");
  };
  registry.register_tool(tool("waits", waits));
  registry.register_tool(tool("sleeps", [this](const Json&, const tools::ToolCtx& ctx) -> tools::ToolOutcome {
    reached();
    if (!system_clock().sleep_for(kLongWait, ctx.stop)) return ToolResult::failure("woken");
    return ok("slept it out");
  }));
  registry.register_tool(tool("fetches", [&http](const Json&, const tools::ToolCtx& ctx) -> tools::ToolOutcome {
    net::HttpClient client;
    net::HttpOptions options;
    options.stop = ctx.stop;
    auto got = client.send({.method = "GET", .url = http.url("/slow"), .headers = {}, .body = {}}, options);
    if (!got) return ToolResult::failure(got.error().to_string());
    return ok(got->body);
  }));
  registry.register_tool(tool("task_dispatch", nullptr));
  registry.register_tool(tool("workflow_run", nullptr));
  tools::ToolRegistry exec_tools;

  RuntimeServices services;
  emitter = std::make_shared<RecordingEmitter>([this, wait](const agent::VelkorEvent& e) {
    if ((wait == Wait::ModelStream || wait == Wait::SubTask) && std::holds_alternative<ev::LlmTextDelta>(e)) reached();
  });
  switch (wait) {
    case Wait::ModelStream: server.push(WireProtocol::ChatCompletions, stalled_stream("想一想", "想好了")); break;
    case Wait::ToolOnPool: push(tool_answer({call("c1", "waits", "{}")})); break;
    case Wait::Sleep: push(tool_answer({call("c1", "sleeps", "{}")})); break;
    case Wait::HttpRequest: push(tool_answer({call("c1", "fetches", "{}")})); break;
    case Wait::SubTask:
      push(tool_answer({call("d1", "task_dispatch", R"({"brief":"慢慢做","goal_type":"[Research_Query]","title":"慢"})")}));
      server.push(WireProtocol::ChatCompletions, stalled_stream("子任务开工", "子任务收尾"));
      break;
    case Wait::WorkflowStep:
      services.workflow_engine = std::make_shared<OneStepEngine>("waits");
      push(tool_answer({call("w1", "workflow_run", R"({"id":"nightly"})")}));
      break;
  }
  auto rt = build(std::move(services));
  if (wait == Wait::SubTask) rt->set_exec_resources(std::move(exec_tools), mock_client(server));

  // The window's stop button: raises the application's switch once the run waits.
  std::jthread stopper([this] {
    if (wait_for_stop(reached_.token(), kLongWait)) cancel.cancel();
  });
  const auto started = Steady::now();
  Result<AgentOutput> out = rt->run("任务", std::nullopt, cancel.begin_run());
  const auto took = Steady::now() - started;
  stopper.join();

  ASSERT_TRUE(reached_.stop_requested()) << "the run never reached the wait";
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->text, "任务已被用户中断");
  EXPECT_LT(took, kStopBound);

  // The next run starts as the application starts one (the switch cleared, a new context): the previous
  // run's stop does not reach it.
  cancel.reset();
  push(text_answer("第二轮完成"));
  Result<AgentOutput> next = rt->run("再来", std::nullopt, cancel.begin_run());
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_TRUE(next->success);
  EXPECT_EQ(next->text, "第二轮完成");
}

INSTANTIATE_TEST_SUITE_P(Waits, StopAtEachWait,
                         ::testing::Values(StopCase{"model_stream", Wait::ModelStream},
                                           StopCase{"tool_on_pool", Wait::ToolOnPool}, StopCase{"sleep", Wait::Sleep},
                                           StopCase{"http_request", Wait::HttpRequest},
                                           StopCase{"sub_task", Wait::SubTask},
                                           StopCase{"workflow_step", Wait::WorkflowStep}),
                         [](const auto& info) { return std::string(info.param.name); });

// A run's tool calls run on the handler pool's threads, and a call that needs the desktop lease takes it
// under the run's owner: run A, holding the execution lease, re-enters it; run B's call is refused while A
// holds it.
TEST_F(RuntimeTest, ALeadersToolCallOnThePoolCarriesItsRunsOwner) {
  auto gate = AutomationGate::create();
  registry.set_automation_gate(gate);
  std::mutex seen_mutex;
  std::vector<std::optional<std::string>> owners;
  tools::ToolDef probe = tool("desktop_probe", [&](const Json&, const tools::ToolCtx& ctx) -> tools::ToolOutcome {
    std::lock_guard lock(seen_mutex);
    owners.push_back(ctx.execution_owner);
    return ok("desktop seen");
  });
  probe.declared.family = tools::ToolFamily::SemanticDesktop;
  probe.declared.lease = tools::LeaseNeed::desktop();
  registry.register_tool(std::move(probe));
  push(tool_answer({call("a1", "desktop_probe", "{}")}));
  push(text_answer("A 完成"));
  push(tool_answer({call("b1", "desktop_probe", "{}")}));
  push(text_answer("B 完成"));
  auto rt = build();

  auto run_a = acquire_execution_body_with_owner(gate, "submit_user_message");
  ASSERT_TRUE(run_a) << run_a.error();
  Result<AgentOutput> a = rt->run("A", std::nullopt, cancel.begin_run(run_a->second));
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  ASSERT_EQ(tool_results(rt->session()).size(), 1u);
  EXPECT_NE(tool_results(rt->session())[0].find("desktop seen"), std::string::npos) << tool_results(rt->session())[0];

  // Run B has its own owner while A still holds the lease.
  cancel.reset();
  Result<AgentOutput> b = rt->run("B", std::nullopt, cancel.begin_run(execution_body_owner("submit_user_message")));
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  const auto results = tool_results(rt->session());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[1].find("automation_busy: 任务执行正在被占用"), std::string::npos) << results[1];
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(owners, (std::vector<std::optional<std::string>>{run_a->second})) << "only A's call ran, as A";
}

// ---- tools that appear after start-up ----

std::filesystem::path mcp_servers_dir() { return velkor::testing::source_dir() / "tests/npm/mcp-servers"; }

mcp::ServerConfig everything_server() {
  return mcp::ServerConfig{
      .command = "node",
      .args = {(mcp_servers_dir() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string(), "stdio"}};
}

std::vector<std::string> offered_tools(const Json& body) {
  std::vector<std::string> names;
  for (const auto& t : body.value("tools", Json::array())) names.push_back(t["function"]["name"].get<std::string>());
  return names;
}

bool offers(const Json& body, const std::string& name) {
  const auto names = offered_tools(body);
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(RuntimeTest, AnMcpServerStartedAfterStartUpReachesTheNextRequestAndAWorkflowStep) {
  ASSERT_TRUE(std::filesystem::exists(mcp_servers_dir() / "node_modules/@modelcontextprotocol/server-everything"))
      << "the MCP reference servers are installed by scripts/install-deps.sh";
  auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
  mcp::McpConfig config;
  config.servers["everything"] = everything_server();
  auto pool = std::make_shared<mcp::McpPool>(
      mcp::PoolOptions{.limits = {}, .load_config = [config] { return std::expected<mcp::McpConfig, std::string>(config); }});
  mcp::publish_tools_on_start(pool, services->added_tools);
  registry = tools::ToolRegistry(services);
  registry.register_tool(tool("echo", [](const Json&, const tools::ToolCtx&) { return ok("echo"); }));
  // What a workflow run took before the server started.
  const auto lent_before = std::make_shared<const tools::ToolRegistry>(registry.clone());
  push(text_answer("第一轮"));
  push(text_answer("第二轮"));
  auto rt = build();

  ASSERT_TRUE(rt->run("一", std::nullopt, cancel.begin_run()).has_value());
  // The MCP page lists the server's tools: the server starts on that use.
  auto listed = pool->list_tools("everything");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_TRUE(rt->run("二", std::nullopt, cancel.begin_run()).has_value());

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(offers(sent[0], "mcp_everything_echo"));
  EXPECT_TRUE(offers(sent[1], "mcp_everything_echo")) << sent[1]["tools"].dump();
  EXPECT_TRUE(offers(sent[1], "echo")) << "the runtime's own tools stay";

  WorkflowToolRunner step = gated_step_runner(lent_before, StepGate{.signals = signals,
                                                                    .conversation_id = "c",
                                                                    .switches = ToolPermissions{true, true, true},
                                                                    .rules = nullptr,
                                                                    .hooks = nullptr,
                                                                    .sensitive = nullptr,
                                                                    .emitter = nullptr,
                                                                    .run = RunCtx(),
                                                                    .clock = &clock});
  auto echoed = step("mcp_everything_echo", Json{{"message", "来自工作流"}}, {});
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_NE(echoed->find("来自工作流"), std::string::npos) << *echoed;
  pool->shutdown_all();
}

// An MCP server's tools as they cross to the model and back: what the model is offered of each (its name,
// description and parameters as the server lists them), the call the model makes, the result it reads in
// its next request, and a tool the server adds during a call (it says its list changed before it answers),
// offered in the very next request and callable there.
TEST_F(RuntimeTest, AnMcpServersToolsReachTheModelAndAToolItAddsIsOfferedNext) {
  auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
  mcp::McpConfig config;
  config.servers["fake"] =
      mcp::ServerConfig{.command = "python3", .args = {mcp::fake_server_script()}, .env = {{"FAKE_GROW", "1"}}};
  auto pool = std::make_shared<mcp::McpPool>(
      mcp::PoolOptions{.limits = {}, .load_config = [config] { return std::expected<mcp::McpConfig, std::string>(config); }});
  mcp::publish_tools_on_start(pool, services->added_tools);
  ASSERT_TRUE(pool->list_tools("fake")) << "the server starts on its first use";
  registry = tools::ToolRegistry(services);
  push(tool_answer({call("g1", "mcp_fake_grow", "{}")}));
  push(tool_answer({call("g2", "mcp_fake_grown", R"({"n":2,"s":"二"})")}));
  push(text_answer("好了"));
  auto rt = build();

  ASSERT_TRUE(rt->run("加一个工具", std::nullopt, cancel.begin_run()).has_value());

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 3u);
  const auto offered = [](const Json& body, const std::string& name) -> Json {
    for (const auto& t : body.value("tools", Json::array())) {
      if (t["function"]["name"] == name) return t["function"];
    }
    return nullptr;
  };
  const auto result = [](const Json& body, const std::string& id) -> Json {
    for (const auto& m : body.at("messages")) {
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id) return Json::parse(m["content"].get<std::string>());
    }
    return nullptr;
  };
  const Json grow = offered(sent[0], "mcp_fake_grow");
  ASSERT_TRUE(grow.is_object()) << sent[0]["tools"].dump();
  EXPECT_NE(grow.value("description", "").find("fake grow"), std::string::npos) << grow.dump();
  EXPECT_EQ(grow["parameters"], (Json{{"type", "object"}})) << grow.dump();
  EXPECT_TRUE(offered(sent[0], "mcp_fake_grown").is_null()) << "not listed before the server adds it";
  EXPECT_EQ(result(sent[1], "g1").value("output", ""), "grew") << sent[1]["messages"].dump();
  EXPECT_TRUE(offered(sent[1], "mcp_fake_grown").is_object()) << sent[1]["tools"].dump();
  EXPECT_TRUE(offered(sent[1], "mcp_fake_echo").is_object()) << "the tools it had stay";
  const Json grown = result(sent[2], "g2");
  EXPECT_EQ(grown.value("success", false), true) << grown.dump();
  EXPECT_EQ(grown.value("output", ""), R"(grown:{"n":2,"s":"二"})") << grown.dump();
  pool->shutdown_all();
}

// A server offering two tools the model would know by one name ("twin::a" and "twin_a" both read
// mcp_fake_twin_a): the model is offered that name once, and its call reaches the tool it was offered, the
// first one listed; the one left out is named in the log.
TEST_F(RuntimeTest, TwoMcpToolsOfOneModelFacingNameAreOfferedOnce) {
  velkor::testing::LogCapture log(&clock);
  auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
  mcp::McpConfig config;
  config.servers["fake"] =
      mcp::ServerConfig{.command = "python3", .args = {mcp::fake_server_script()}, .env = {{"FAKE_TWINS", "1"}}};
  auto pool = std::make_shared<mcp::McpPool>(
      mcp::PoolOptions{.limits = {}, .load_config = [config] { return std::expected<mcp::McpConfig, std::string>(config); }});
  mcp::publish_tools_on_start(pool, services->added_tools);
  ASSERT_TRUE(pool->list_tools("fake")) << "the server starts on its first use";
  registry = tools::ToolRegistry(services);
  // The same with the tools registered at start-up; a tool registered later under a name the model already
  // calls one of them by is left out too.
  tools::ToolRegistry listed(services);
  ASSERT_TRUE(mcp::register_mcp_tools(listed, pool).empty());
  EXPECT_FALSE(listed.register_tool(tool("mcp_fake_echo", [](const Json&, const tools::ToolCtx&) { return ok("own echo"); })));
  push(tool_answer({call("t1", "mcp_fake_twin_a", "{}")}));
  push(text_answer("好了"));
  auto rt = build();

  ASSERT_TRUE(rt->run("叫一下", std::nullopt, cancel.begin_run()).has_value());

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  const auto names = offered_tools(sent[0]);
  EXPECT_EQ(std::count(names.begin(), names.end(), "mcp_fake_twin_a"), 1) << sent[0]["tools"].dump();
  std::string answered;
  for (const auto& m : sent[1].at("messages")) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "t1") answered = m["content"].get<std::string>();
  }
  EXPECT_EQ(Json::parse(answered).value("output", ""), "I am twin::a") << answered;
  // Lines of one source line fold on the test's clock, which stands still: the first is the one kept.
  const auto warned = log.matching("is not offered");
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned[0],
            "WARN [tools] mcp::fake::twin_a is not offered: the model already calls mcp::fake::twin::a by the name "
            "mcp_fake_twin_a");

  std::set<std::string> seen;
  for (const auto& def : listed.get_schemas()) {
    EXPECT_TRUE(seen.insert(def.function.name).second) << def.function.name << " offered twice";
  }
  EXPECT_TRUE(seen.contains("mcp_fake_twin_a"));
  EXPECT_EQ(listed.get("mcp_fake_twin_a")->name, "mcp::fake::twin::a");
  EXPECT_EQ(listed.get("mcp_fake_echo")->name, "mcp::fake::echo");
  pool->shutdown_all();
}

}  // namespace
}  // namespace velkor::runtime::testing
