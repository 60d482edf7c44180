// The phone's routes over real HTTP (curl) against the real phone server, the real run service with its
// leader runtime talking to the loopback model server, and a real database file.

#include "app/phone_routes.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <signal.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "agent/desktop_approval.hpp"
#include "agent/event_samples.hpp"
#include "agent/pause.hpp"
#include "agent/recording_emitter.hpp"
#include "agent_tools/interaction_tools.hpp"
#include "agent/pending_approvals.hpp"
#include "agent/pending_requests.hpp"
#include "agent/tool_routing.hpp"
#include "app/application.hpp"
#include "app/run/run_service.hpp"
#include "app/settings_service.hpp"
#include "app/shelf/shelf.hpp"
#include "config/model_registry.hpp"
#include "core/append_queue.hpp"
#include "core/automation_gate.hpp"
#include "fake_window_shell.hpp"
#include "mobile/lifecycle.hpp"
#include "src/commands/mobile_server.hpp"
#include "src/commands/relay_client.hpp"
#include "src/commands/run_commands.hpp"
#include "src/commands/shelf_commands.hpp"
#include "src/interaction/commands.hpp"
#include "core/command_registry.hpp"
#include "mobile/server.hpp"
#include "run_test_support.hpp"
#include "session/media.hpp"
#include "memory/memory_commands.hpp"
#include "memory/tenets.hpp"
#include "store/db.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_fixture.hpp"
#include "support/gate.hpp"
#include "support/line_child.hpp"
#include "support/stop_on_exit.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "tools/background_ledger.hpp"
#include "tools/builtin/registrations.hpp"
#include "tools/registry.hpp"
#include "tools/tool_services.hpp"
#include "utils/ascii.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/data_folder.hpp"
#include "utils/fs.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"
#include "utils/runtime.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/engine_agent_port.hpp"
#include "wfengine/engine_test_support.hpp"
#include "workflow/executor.hpp"
#include "workflow/store.hpp"

namespace velkor::shell {
using namespace velkor::app;
namespace {

using namespace std::chrono_literals;
using shell::testing::FakeWindowShell;
using velkor::runtime::testing::call;
using velkor::runtime::testing::text_answer;
using velkor::runtime::testing::tool_answer;
using velkor::testing::MockModelServer;
using velkor::testing::MockReply;
using velkor::testing::wait_until;
using velkor::testing::WireProtocol;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Holds a run in its running stage until opened (or the run is cancelled).
class Gate {
 public:
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool entered() const {
    std::lock_guard l(m_);
    return entered_;
  }
  tools::ToolOutcome hold(const tools::ToolCtx& ctx) {
    std::unique_lock l(m_);
    entered_ = true;
    cv_.wait_for(l, ctx.stop, 60s, [&] { return open_; });
    return ToolResult{.success = true, .output = "held", .error = std::nullopt, .exit_code = 0};
  }

 private:
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  bool open_ = false;
  bool entered_ = false;
};

// The real clock, which once armed runs a step of the test at its next reading: the execution gate reads it
// as a run claims the gate, between the route's look at the stage and the run's claim of it.
class RaceClock : public Clock {
 public:
  void arm(std::function<void()> step) {
    std::lock_guard l(m_);
    step_ = std::move(step);
  }
  Steady::time_point now() const override {
    std::function<void()> step;
    {
      std::lock_guard l(m_);
      step.swap(step_);
    }
    if (step) step();
    return system_clock().now();
  }
  Wall::time_point wall_now() const override { return system_clock().wall_now(); }
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) const override {
    return system_clock().sleep_for(d, stop);
  }

 private:
  mutable std::mutex m_;
  mutable std::function<void()> step_;
};

struct Reply {
  int status = 0;
  std::string body;
  Json json() const { return Json::parse(body); }
};

class MobileRoutesTest : public ::testing::Test {
 protected:
  // `run_clock` is the runs' own clock (their waits and stamps); it outlives the fixture.
  explicit MobileRoutesTest(const Clock& run_clock = system_clock()) {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      home.env().set(v, std::nullopt);
    }
    // The model configuration the model routes read and write; the runs take the loopback server's.
    Services services = Services::create(config::ConfigLocation(config_file));
    services.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
    // The application's clock stamps the answers the runs' waits then age: the two read one clock.
    state = std::make_unique<Application>(std::move(services), run_clock);
    state->automation().replace_gate(AutomationGate::create(race_clock));
    state->services().tool_registry->update(
        [this](ToolRegistry& r) { r.set_automation_gate(state->automation().gate()); });
    app::run::RunOptions o;
    // The configuration file once a test writes one, as the program's runs read it; else the loopback model.
    o.load_registry = [this] {
      if (std::filesystem::exists(config_file)) return config::ModelRegistry::from_toml(config_file.string());
      return config::ModelRegistry::from_toml_text(shell::testing::mock_model_config(server));
    };
    o.leader_tools = [this] {
      tools::ToolRegistry r;
      r.register_tool(tools::ToolDef{.name = "hold",
                                     .description = "waits",
                                     .parameters = Json{{"type", "object"}, {"properties", Json::object()}},
                                     .category = ToolCategory::General,
                                     .handler = [this](const Json&, const tools::ToolCtx& ctx) { return gate.hold(ctx); }});
      // Asks first while file access is switched off.
      r.register_tool(tools::ToolDef{.name = "read_notes",
                                     .description = "reads the notes",
                                     .parameters = Json{{"type", "object"}, {"properties", Json::object()}},
                                     .category = ToolCategory::FileAccess,
                                     .handler = [](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
                                       return ToolResult{.success = true, .output = "3 notes", .error = std::nullopt,
                                                         .exit_code = 0};
                                     }});
      // The shell as the guard judges it by its name: records each command it is given to run.
      r.register_tool(tools::ToolDef{.name = "system_shell",
                                     .description = "runs a command",
                                     .parameters = Json{{"type", "object"}, {"properties", {{"command", {{"type", "string"}}}}}},
                                     .category = ToolCategory::SystemAutomation,
                                     .handler = [this](const Json& args, const tools::ToolCtx&) -> tools::ToolOutcome {
                                       std::lock_guard l(shell_mutex);
                                       shell_ran.push_back(args.value("command", std::string()));
                                       return ToolResult{.success = true, .output = "ran", .error = std::nullopt,
                                                         .exit_code = 0};
                                     }});
      // The real request for the user's input, for the tests that answer one from the phone.
      if (with_user_input) r.register_tool(tools::defined_tool("request_user_input", ToolCategory::General, agent_tools::request_user_input));
      return r;
    };
    o.exec_tools = [] { return tools::ToolRegistry(); };
    o.plugin_root = home.root() / "plugin";
    o.clock = &run_clock;
    EXPECT_TRUE(state->replace_runs(std::move(o)));
    runs = state->runs();
    state->conversations().shelf()->set_event_sinks(
        std::make_shared<CompoundEmitter>(CompoundEmitter::create(shell, state->event_sources())),
        std::make_shared<HubSide>(state->events(), HubSide::Side::Phones));
    // The window listens as the program's window does, for the application's whole life: what the routes
    // announce through the hub reaches it so.
    windows_listen = state->events().subscribe(
        std::make_shared<WindowEventEmitter>(shell, state->event_sources().event_seq), shell.get());
  }
  ~MobileRoutesTest() override {
    gate.open();
    if (host) {
      EXPECT_TRUE(mobile::stop_server(*host));
    }
    // A request the stop cut off may still be answered on the pool, whose answer goes back through the
    // runtime: it ends here, while the runtime is still there.
    state->services().blocking_pool->stop();
    runs->stop();
    runtime.stop();
    state->conversations().shelf()->set_event_sinks(nullptr, nullptr);
  }

  // The server as the program starts it (its host over the application's components), on loopback.
  void SetUp() override {
    ASSERT_TRUE(runtime.start());
    host = make_mobile_host(state->services(), state->signals(), state->events(), state->workflows(), state->phone(),
                            state->appearance(), runs);
    *host->token->lock() = kToken;
    host->runtime = &runtime;
    host->config_path = home.root() / "mobile_server.json";
    host->lan_probe = "127.0.0.1";
    add_phone_routes(
        *host, std::make_shared<const PhoneRouteDeps>(phone_route_deps(
                   state->services(), state->model(), state->events(), state->agents(),
                   state->automation(), state->workflows(), state->phone(), state->conversations(),
                   state->approvals(), shell, state->runs(), [this] {
                     std::lock_guard l(relay_mutex);
                     return relay_now;
                   })));
    // The channel the running server joined to the application's events, for the tests that wait for a
    // phone to connect.
    host->join_events = [this, join = host->join_events](std::shared_ptr<mobile::EventChannel> channel) {
      {
        std::lock_guard l(channel_mutex);
        joined_channel = channel;
      }
      return join(std::move(channel));
    };
    auto started = mobile::start_server(*host, 0, mobile::Exposure::LoopbackOnly);
    ASSERT_TRUE(started) << started.error();
    port = started->port;
  }

  std::shared_ptr<mobile::EventChannel> phone_channel() {
    std::lock_guard l(channel_mutex);
    return joined_channel;
  }

  // A phone on npm's ws client, on the live stream once the server counts it; empty (the failure recorded)
  // when it never got there.
  std::unique_ptr<velkor::testing::LineChild> phone_on_the_stream() {
    const std::filesystem::path source(VELKOR_SOURCE_DIR);
    const auto peer = source / "tests/npm/ws-peer";
    if (!std::filesystem::exists(peer / "node_modules/ws")) {
      ADD_FAILURE() << "run npm ci in tests/npm/ws-peer";
      return nullptr;
    }
    auto phone = std::make_unique<velkor::testing::LineChild>(
        "node", std::vector<std::string>{(source / "tests/mobile/ws_client.mjs").string(), peer.string(),
                                         "ws://127.0.0.1:" + std::to_string(port) + "/ws", "1000",
                                         std::string("auth.") + kToken});
    if (!phone->wait_line([](const std::string& l) { return l.find("ws_connected") != std::string::npos; }, 0, 30s) ||
        !wait_until([&] { return phone_channel() && phone_channel()->receiver_count() == 1; }, 30s)) {
      ADD_FAILURE() << "the phone never joined the live stream: " << fmt::format("{}", fmt::join(phone->lines(), "\n"));
      return nullptr;
    }
    return phone;
  }

  // One request through curl; `token` empty sends none.
  Reply send(const std::string& method, const std::string& target, std::optional<std::string> body = std::nullopt,
             std::string token = kToken, std::string content_type = "application/json") {
    // A file of its own per request: a test's requests run at once (a held run's and the answers to it), and
    // one shared file had a later answer's body overwrite the one its curl had just written.
    const auto out = home.root() / fmt::format("reply-{}.bin", replies_.fetch_add(1) + 1);
    std::vector<std::string> args = {"-sS", "--noproxy", "*", "-o", out.string(), "-w", "%{http_code}", "-X", method,
                                     "--max-time", "60"};
    if (!token.empty()) args.insert(args.end(), {"-H", "X-Mobile-Token: " + token});
    if (body) {
      if (!content_type.empty()) args.insert(args.end(), {"-H", "Content-Type: " + content_type});
      args.insert(args.end(), {"--data-binary", *body});
    }
    args.push_back("http://127.0.0.1:" + std::to_string(port) + target);
    auto ran = run_capture("curl", args, 90s);
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().to_string());
    if (!ran) return {};
    EXPECT_TRUE(ran->status.success()) << ran->err;
    Reply reply{std::stoi(ran->out), velkor::testing::read_file(out)};
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    return reply;
  }
  Reply post(const std::string& target, const Json& body) { return send("POST", target, body.dump()); }

  void push(velkor::testing::MockAnswer a) {
    server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(a)));
  }

  // An answer the model server holds back until released (at most 30 s).
  std::shared_ptr<velkor::testing::Gate> push_held(velkor::testing::MockAnswer a) {
    auto held = std::make_shared<velkor::testing::Gate>();
    auto reply = MockReply::sse(velkor::testing::chat_completions_sse(a));
    reply.before_piece = [held](std::size_t) { (void)held->wait(); };
    server.push(WireProtocol::ChatCompletions, std::move(reply));
    return held;
  }

  // A message run that waits at the "hold" tool; its answer arrives when the gate opens.
  std::future<Reply> start_held(std::string message = "整理下载目录") {
    push(tool_answer({call("h1", "hold", "{}")}));
    push(text_answer("整理好了"));
    auto f = std::async(std::launch::async, [this, message] { return post("/message", Json{{"message", message}}); });
    EXPECT_TRUE(wait_until([&] { return gate.entered(); }));
    return f;
  }

  std::vector<Json> agent_events(std::string_view type) const {
    std::vector<Json> out;
    for (const auto& [name, payload] : shell->emits()) {
      if (name != "velkor-event") continue;
      Json e = Json::parse(payload)["event"];
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> window_events(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, payload] : shell->emits()) {
      if (n == name) out.push_back(payload);
    }
    return out;
  }

  velkor::testing::TempHome home;
  std::atomic<int> replies_{0};
  std::filesystem::path config_file = home.config_home() / "velkor" / "providers.toml";
  MockModelServer server;
  std::shared_ptr<FakeWindowShell> shell = std::make_shared<FakeWindowShell>();
  RaceClock race_clock;  // before the state, whose gate reads it
  std::unique_ptr<Application> state;
  std::shared_ptr<app::run::RunService> runs;
  EventHub::Subscription windows_listen;
  Gate gate;
  bool with_user_input = false;  // set before the first run
  Runtime runtime{2};
  std::shared_ptr<mobile::MobileHost> host;
  std::uint16_t port = 0;
  // What the relay client would report: its file and its channels.
  std::mutex relay_mutex;
  std::mutex shell_mutex;
  std::vector<std::string> shell_ran;  // the commands the shell tool ran, in order
  std::mutex channel_mutex;
  std::shared_ptr<mobile::EventChannel> joined_channel;
  RelaySnapshot relay_now;
};

// The query and body readers answer before the token is looked at; a readable request without the right
// token is 401 with an empty body.
TEST_F(MobileRoutesTest, BodyReadersAnswerBeforeTheTokenCheck) {
  struct Case {
    const char* target;
    std::optional<std::string> body;
    std::string content_type;
    int status;
  };
  const std::vector<Case> cases = {
      {"/message", R"({"images":[]})", "application/json", 422},
      {"/message", R"({"message":5})", "application/json", 422},
      {"/message", R"({"message":"hi")", "application/json", 400},
      {"/message", R"({"message":"a","message":"b"})", "application/json", 422},
      {"/message", R"(["hi",null,null,null,null,null,null])", "application/json", 422},
      {"/message", R"({"message":"hi"})", "text/plain", 415},
      {"/confirm", R"({"action_id":"a"})", "application/json", 422},
      {"/rating", R"({"rating":256,"comment":"","tools_summary":"","steps_json":"","session_id":"","goal":"g"})",
       "application/json", 422},
      {"/rating", R"({"rating":5,"comment":"","tools_summary":"","session_id":"","goal":"g"})", "application/json", 422},
      {"/rating", R"({"rating":5,"comment":null,"tools_summary":"","steps_json":"","session_id":"","goal":"g"})",
       "application/json", 422},
      {"/user-input-reject", R"({"action_id":"a"})", "application/json", 422},
      {"/switch-mode", R"({})", "application/json", 422},
      {"/workflow-stop", R"({"id":"w"})", "application/json", 422},
      {"/session/switch", R"({"mode":"leader"})", "application/json", 422},
      {"/switch-model", R"({"provider":"local"})", "application/json", 422},
      {"/resume", R"([])", "application/json", 422},
      {"/message?token=a&token=b", R"({"message":"hi"})", "application/json", 400},
      {"/history?mode=a&mode=b", std::nullopt, "", 400},
      // Readable requests with a wrong token.
      {"/message", R"({"message":"hi"})", "application/json", 401},
      {"/message", R"(["hi",null,null,null,null,null,null,null])", "application/json", 401},
      {"/confirm", R"({"action_id":"a","approved":true})", "application/json", 401},
      {"/pause", std::nullopt, "", 401},
      {"/interrupt", std::nullopt, "", 401},
      {"/new-chat", std::nullopt, "", 401},
      {"/file?path=/etc/passwd", std::nullopt, "", 401},
  };
  for (const auto& c : cases) {
    const std::string method = std::string(c.target).starts_with("/history") || std::string(c.target).starts_with("/file")
                                   ? "GET"
                                   : "POST";
    const Reply r = send(method, c.target, c.body, "wrong-token", c.content_type);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body.value_or("");
    if (c.status == 401) {
      EXPECT_EQ(r.body, "") << c.target;
    }
  }
  EXPECT_FALSE(state->cancel_flag().is_cancelled());
  EXPECT_TRUE(agent_events("execution_paused").empty());
  EXPECT_FALSE(agent::get_pause_action_id(state->signals())) << "no pause was opened";
}

// Idle: the message runs and the answer waits for the whole run. Finalising: 409. Running: appended once
// (a repeat of the main instruction is dropped), images are dropped, a blank text is refused; paused: the
// text answers the pause under its action id.
TEST_F(MobileRoutesTest, AMessageBecomesARunAnAppendOrAPauseAnswerByStage) {
  push(text_answer("你好，我在"));
  const Reply idle = post("/message", Json{{"message", "你好"}, {"send_id", "p1"}});
  ASSERT_EQ(idle.status, 200) << idle.body;
  EXPECT_EQ(idle.json()["success"], true);
  EXPECT_EQ(idle.json()["message"], "你好，我在");
  EXPECT_EQ(state->signals().execution_stage(), kStageIdle);

  state->signals().set_execution_stage(kStageFinalizing);
  const Reply finalizing = post("/message", Json{{"message", ""}});
  EXPECT_EQ(finalizing.status, 409);
  EXPECT_EQ(finalizing.body, R"({"error":"finalizing"})");
  state->signals().set_execution_stage(kStageIdle);

  auto running = start_held("整理下载目录");
  EXPECT_EQ(post("/message", Json{{"message", "   "}, {"images", {"data:image/png;base64,AA"}}}).body,
            R"({"error":"Message cannot be empty"})");
  const Reply appended = post("/message", Json{{"message", " 顺便删掉空文件夹 "}, {"images", {"data:image/png;base64,AA"}}});
  EXPECT_EQ(appended.status, 200);
  EXPECT_EQ(appended.body, R"({"status":"append","message":" 顺便删掉空文件夹 ","images_dropped":true})");
  const Reply repeat = post("/message", Json{{"message", "  整理下载目录 "}});
  EXPECT_EQ(repeat.body, R"({"status":"append","message":"  整理下载目录 ","images_dropped":false})");
  EXPECT_EQ(state->inbox().read()->append_queue, std::vector<std::string>{" 顺便删掉空文件夹 "});

  const Reply paused = send("POST", "/pause");
  ASSERT_EQ(paused.status, 200);
  const std::string id = paused.json()["action_id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(post("/message", Json{{"message", "改用英文回答"}}).status, 200);
  EXPECT_EQ(agent::peek_pause_decision(state->signals(), id), agent::PauseDecision::append("改用英文回答"));
  EXPECT_EQ(state->inbox().read()->append_queue.size(), 1u);  // the pause's answer is not queued

  EXPECT_EQ(post("/resume", Json{{"action_id", " "}}).body, R"({"error":"action_id cannot be empty"})");
  EXPECT_EQ(post("/resume", Json{{"action_id", id}}).body, R"({"status":"resumed"})");
  EXPECT_EQ(agent::peek_pause_decision(state->signals(), id), agent::PauseDecision::resume());
  push(text_answer("done"));
  gate.open();
  const Reply ended = running.get();
  EXPECT_EQ(ended.status, 200) << ended.body;
  EXPECT_FALSE(runs->is_busy());
}

// A message that finds the stage idle but loses the start to another run (which claims the execution while
// this one takes the gate) joins that run as an append, as if it had come a moment later; a blank one is
// refused with the run's text.
TEST_F(MobileRoutesTest, AMessageThatLosesTheStartToAnotherRunJoinsItAsAnAppend) {
  auto claimed_by_another = [&] { state->signals().set_execution_stage(kStageRunning); };
  race_clock.arm(claimed_by_another);
  const Reply joined = post("/message", Json{{"message", "也看看日志目录"}});
  EXPECT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(joined.body, R"({"status":"append","message":"也看看日志目录"})");
  EXPECT_EQ(state->inbox().read()->append_queue, std::vector<std::string>{"也看看日志目录"});
  EXPECT_TRUE(server.requests().empty());  // no second run reached the model

  state->signals().set_execution_stage(kStageIdle);
  race_clock.arm(claimed_by_another);
  const Reply blank = post("/message", Json{{"message", ""}, {"images", {"data:image/png;base64,AA"}}});
  EXPECT_EQ(blank.status, 409) << blank.body;
  EXPECT_EQ(blank.json()["error"], std::string("Task is already running, please wait for completion"));
  EXPECT_EQ(state->inbox().read()->append_queue.size(), 1u);
  state->signals().set_execution_stage(kStageIdle);
}

// While running, a mode that drifted from the one the running conversation is stored under is put back
// before the text is appended; a pause without a recorded id still takes the text (under a fresh id), and
// a repeat of the main instruction is not filed into the pause.
TEST_F(MobileRoutesTest, ARunningMessageRepairsModeDriftAndAnswersAPauseWithoutAnId) {
  // A first turn makes the conversation the next round goes on with; while that round runs, the shelf
  // files it as a workflow conversation and the mode says leader.
  push(text_answer("好"));
  ASSERT_EQ(post("/message", Json{{"message", "设计一个工作流"}}).status, 200);
  std::optional<session::Session> bound;
  (void)state->agents().with_leader([&](runtime::Runtime& leader) { bound = leader.session(); });
  ASSERT_TRUE(bound) << "the first turn's conversation is the leader's";
  auto running = start_held("整理下载目录");
  state->conversations().shelf()->persist_and_mirror("workflow", *bound);
  state->runs()->restore_mode("leader");
  EXPECT_EQ(post("/message", Json{{"message", "再加一步"}}).status, 200);
  EXPECT_EQ(state->runs()->mode(), "workflow");
  EXPECT_EQ(state->inbox().read()->append_queue, std::vector<std::string>{"再加一步"});
  // Filed as a leader conversation again: the mode stays as it is put back.
  state->conversations().shelf()->persist_and_mirror("leader", *bound);
  state->runs()->restore_mode("leader");

  (void)state->runs()->pause();
  agent::clear_pause_action_id(state->signals());
  EXPECT_EQ(post("/message", Json{{"message", "换个目录"}}).body,
            R"({"status":"append","message":"换个目录","images_dropped":false})");
  EXPECT_EQ(state->inbox().read()->append_queue.size(), 1u);
  EXPECT_FALSE(agent::get_pause_action_id(state->signals())) << "the fresh id is not recorded";

  const Reply paused = send("POST", "/pause");
  const std::string id = paused.json()["action_id"];
  EXPECT_EQ(post("/message", Json{{"message", " 整理下载目录"}}).status, 200);
  EXPECT_FALSE(agent::peek_pause_decision(state->signals(), id));
  runs->continue_execution(id);
  gate.open();
  EXPECT_EQ(running.get().status, 200);
}

// /pause opens a pause even while idle; /stop files a terminate decision under the pause id it records and
// /terminate replaces a decision; /interrupt sets the cancel flag, forgets the pause id and kills the
// foreground processes but spares the retained ones.
TEST_F(MobileRoutesTest, PauseStopAndInterruptActOnTheSharedRunSignals) {
  const Reply first = send("POST", "/pause");
  const Reply second = send("POST", "/pause");
  EXPECT_EQ(first.json()["status"], "paused");
  EXPECT_NE(first.json()["action_id"], second.json()["action_id"]);
  EXPECT_EQ(agent::get_pause_action_id(state->signals()), second.json()["action_id"].get<std::string>());
  ASSERT_EQ(agent_events("execution_paused").size(), 2u);

  const Reply stop = send("POST", "/stop");
  ASSERT_EQ(stop.status, 200);
  EXPECT_EQ(stop.json()["status"], "stopping");
  const std::string id = stop.json()["action_id"];
  EXPECT_EQ(agent::get_pause_action_id(state->signals()), id);
  EXPECT_EQ(agent::peek_pause_decision(state->signals(), id), agent::PauseDecision::terminate());
  EXPECT_EQ(post("/resume", Json{{"action_id", id}}).status, 200);
  EXPECT_EQ(post("/terminate", Json{{"action_id", id}}).body, R"({"status":"terminated"})");
  EXPECT_EQ(agent::peek_pause_decision(state->signals(), id), agent::PauseDecision::terminate());

  auto& ledger = *state->services().tools->ledger;
  auto spawn_sleep = [&](bool retain) {
    auto child = spawn(SpawnOptions{.program = "sleep", .args = {"60"}});
    EXPECT_TRUE(child);
    ledger.register_task(tools::BackgroundTask{.id = ledger.next_task_id(),
                                               .tool = "system_shell",
                                               .command = "sleep 60",
                                               .pid = static_cast<std::uint32_t>(child->pid()),
                                               .retain = retain});
    return std::move(*child);
  };
  Child foreground = spawn_sleep(false);
  Child retained = spawn_sleep(true);
  EXPECT_EQ(send("POST", "/interrupt").body, R"({"status":"terminated"})");
  EXPECT_TRUE(state->cancel_flag().is_cancelled());
  EXPECT_FALSE(agent::get_pause_action_id(state->signals()));
  auto ended = foreground.wait_for(10s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->has_value());
  auto still = retained.try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value());
  ::kill(retained.pid(), SIGKILL);
  (void)retained.wait_for(10s);
}

// A session approval from the phone covers the tool of the waiting prompt, whatever tool the phone names.
TEST_F(MobileRoutesTest, ConfirmApprovesThePendingToolAndIgnoresAForgedOne) {
  agent::record_security_prompt(state->signals(), "act-1", {.conversation_id = "conv-1", .tool = "system_shell"});
  const Reply blank = post("/confirm", Json{{"action_id", "  "}, {"approved", true}});
  EXPECT_EQ(blank.body, R"({"error":"action_id cannot be empty"})");
  EXPECT_TRUE(window_events("mobile-security-resolved").empty());

  const Reply r = post("/confirm", Json{{"action_id", "act-1"}, {"approved", true}, {"session", true}, {"tool", "file_write"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(agent::is_session_approved(state->signals(), "conv-1", "system_shell"));
  EXPECT_FALSE(agent::is_session_approved(state->signals(), "conv-1", "file_write"));
  EXPECT_EQ(agent::check_security_result(state->signals(), "act-1"), agent::SecurityAnswer::Approved);
  EXPECT_EQ(window_events("mobile-security-resolved"), std::vector<std::string>{R"({"action_id":"act-1"})"});

  // The first answer stands: a second one is refused, naming the one taken, and changes nothing.
  const Reply again = post("/confirm", Json{{"action_id", "act-1"}, {"approved", false}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Json::parse(again.body).at("error"), "已被回答：已允许（本会话内）");
  EXPECT_TRUE(agent::is_session_approved(state->signals(), "conv-1", "system_shell"));
  EXPECT_EQ(window_events("mobile-security-resolved").size(), 1u);

  // Without a waiting prompt nothing is taken (the id as sent, so "act-3 " is not "act-3"); a rejection
  // approves nothing.
  EXPECT_EQ(post("/confirm", Json{{"action_id", "act-2"}, {"approved", true}, {"session", true}, {"tool", "file_write"}}).status, 409);
  EXPECT_FALSE(agent::is_session_approved(state->signals(), "conv-1", "file_write"));
  EXPECT_EQ(agent::check_security_result(state->signals(), "act-2"), agent::SecurityAnswer::NoAnswerYet);
  agent::record_security_prompt(state->signals(), "act-3", {.conversation_id = "conv-1", .tool = "browser"});
  EXPECT_EQ(post("/confirm", Json{{"action_id", "act-3 "}, {"approved", true}}).status, 409);
  EXPECT_EQ(post("/confirm", Json{{"action_id", "act-3"}, {"approved", false}, {"session", true}, {"tool", "browser"}}).status, 200);
  EXPECT_FALSE(agent::is_session_approved(state->signals(), "conv-1", "browser"));
  EXPECT_EQ(agent::check_security_result(state->signals(), "act-3"), agent::SecurityAnswer::Denied);
}

// The phone's confirmation answers a critical desktop action waiting under the id, as the window's answers
// do: it goes on or stops.
TEST_F(MobileRoutesTest, ThePhonesConfirmationAnswersDesktopActions) {
  namespace desktop = agent::desktop_approval;
  const SharedSignals signals = state->signals();
  for (const bool approved : {true, false}) {
    SCOPED_TRACE(approved ? "desktop action approved" : "desktop action refused");
    auto asked = std::make_shared<velkor::testing::RecordingEmitter>();
    desktop::install_host(signals, asked, CancelFlag());
    const auto binding = desktop::ApprovalBinding::create(std::nullopt, Json::object(), Json::object());
    auto action = std::async(std::launch::async, [&] {
      return desktop::authorize(binding, signals, "Gedit · Delete all", {.current_owner = {}, .stop = {}, .clock = nullptr});
    });
    ASSERT_TRUE(wait_until([&] { return !asked->of<agent::events::SecurityCheck>().empty(); }, 30s));
    const std::string id = asked->of<agent::events::SecurityCheck>().front().action_id;
    EXPECT_EQ(post("/confirm", Json{{"action_id", id}, {"approved", approved}}).status, 200);
    ASSERT_EQ(action.wait_for(60s), std::future_status::ready);
    const auto ended = action.get();
    EXPECT_EQ(ended.has_value(), approved);
    if (!approved) {
      EXPECT_EQ(ended.error(), desktop::kRejected);
    }
    EXPECT_FALSE(agent::approval::get(signals, id)) << "answered once, the request is gone";
  }
  // A desktop request no action waits for any more is refused with the text the window shows.
  const std::string stale = agent::approval::add(signals, "desktop_action", "t", "c", Json::object());
  const Reply refused = post("/confirm", Json{{"action_id", stale}, {"approved", true}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body.find(desktop::kResolveStale), std::string::npos) << refused.body;
}

// A proposed principle is granted or refused only in the window's dialog. The phone's confirmation under its
// id is recorded as a security answer and answered as one (200, the windows told the phone answered); the
// proposal stays pending and is told to no door as answered (a window would take its question down),
// nothing is stored, and the tool the phone names is approved nowhere.
TEST_F(MobileRoutesTest, ThePhonesConfirmationNeverGrantsOrDropsAProposedPrinciple) {
  const SharedSignals signals = state->signals();
  agent_tools::InteractionServices services;
  const auto filed = agent_tools::tenet_add(
      services, Json{{"title", "简短"}, {"content", "回答保持简短"}, {"priority", "low"}, {"scope", "global"}},
      tools::ToolCtx{.signals = signals});
  ASSERT_TRUE(filed && filed->success && filed->output);
  const std::string id = agent::extract_action_id(*filed->output).value_or("");
  ASSERT_FALSE(id.empty()) << *filed->output;
  const auto tenets_file = state->services().folder->memory() / "tenets.json";
  const auto stored = [&] { return read_file_bytes(tenets_file).value_or("<none>"); };
  const std::string before = stored();
  const struct {
    Json body;
    agent::SecurityAnswer recorded;
  } cases[] = {
      {{{"action_id", id}, {"approved", true}}, agent::SecurityAnswer::Approved},
      {{{"action_id", id}, {"approved", true}, {"session", true}, {"tool", "tenet_add"}}, agent::SecurityAnswer::Approved},
      {{{"action_id", id}, {"approved", false}}, agent::SecurityAnswer::Denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const Reply r = post("/confirm", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(agent::check_security_result(signals, id), c.recorded);
    const auto pending = agent::approval::get(signals, id);
    ASSERT_TRUE(pending) << "the proposal is still pending";
    EXPECT_EQ(pending->content, "回答保持简短");
    EXPECT_EQ(stored(), before) << "no principle stored";
    EXPECT_FALSE(agent::is_session_approved(signals, "conv-1", "tenet_add"));
  }
  EXPECT_EQ(window_events("mobile-security-resolved"), std::vector<std::string>(3, R"({"action_id":")" + id + R"("})"));
  EXPECT_TRUE(agent_events("prompt_answered").empty()) << "told as answered while it still waits";
  // The window's grant still finds it whole, and that answer is told.
  ASSERT_TRUE(state->approvals().answer_filed(id, true));
  ASSERT_EQ(agent_events("prompt_answered").size(), 1u);
  EXPECT_EQ(agent_events("prompt_answered").front()["action_id"], id);
  const auto kept = memory::TenetStore::load(tenets_file);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().content, "回答保持简短");
  EXPECT_EQ(kept->front().priority, memory::TenetPriority::Low);
}

// A run waiting on a security prompt goes on as soon as the phone answers it: its wait looks again only an
// hour after the first look, so only the answer's own wake can end it within the test's bound.
TEST_F(MobileRoutesTest, APhoneApprovalWakesTheWaitingRun) {
  const SharedSignals signals = state->signals();
  agent::record_security_prompt(signals, "act-wake", {.conversation_id = "conv-1", .tool = "system_shell"});
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    return agent::wait_for_security_answer(signals, "act-wake", system_clock(), stop.get_token(), std::chrono::hours(1));
  });
  // Stopped before the wait is joined, however the test leaves.
  const velkor::testing::StopOnExit stop_on_exit{stop};
  EXPECT_EQ(post("/confirm", Json{{"action_id", "act-wake"}, {"approved", true}}).status, 200);
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  const auto outcome = waiting.get();
  ASSERT_TRUE(std::holds_alternative<bool>(outcome));
  EXPECT_TRUE(std::get<bool>(outcome));
}

// The runs' clock here never moves: a sleep on it ends only when it is woken (an answer recorded, the run's
// stop), never when its time is up. Built before the fixture, which hands it to the run service.
struct HeldRunClock {
  HeldRunClock() { run_clock.hold_sleepers(); }
  velkor::testing::FakeClock run_clock;
};

// Cancels the run when the test leaves, however it leaves, so a run still waiting lets its future go.
struct CancelOnExit {
  const CancelFlag& flag;
  ~CancelOnExit() { flag.cancel(); }
};

// A real run (the run service, its leader runtime, the loopback model) waits for the phone on that clock.
class PhoneAnswerWakesTheRunTest : protected HeldRunClock, public MobileRoutesTest {
 protected:
  PhoneAnswerWakesTheRunTest() : MobileRoutesTest(run_clock) {}

  // Every run event, with the run clock's sleep count and the moment it came.
  struct Seen {
    std::string type;
    int sleeps = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Seen> seen() const {
    std::lock_guard l(seen_mutex);
    return seen_;
  }
  std::vector<Seen> of(std::string_view type) const {
    std::vector<Seen> out;
    for (Seen& e : seen()) {
      if (e.type == type) out.push_back(std::move(e));
    }
    return out;
  }
  // The events after the `index`th one of type `type` (none when it has not come).
  std::vector<Seen> after(std::string_view type, std::size_t index = 0) const {
    auto all = seen();
    std::size_t found = 0;
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (it->type == type && found++ == index) return {it + 1, all.end()};
    }
    return {};
  }


 private:
  mutable std::mutex seen_mutex;
  std::vector<Seen> seen_;
  // After what it fills, so it is left first.
  const EventHub::Subscription listening_ = state->events().subscribe(
      std::make_shared<velkor::testing::RecordingEmitter>([this](const agent::VelkorEvent& e) {
        std::lock_guard l(seen_mutex);
        seen_.push_back({std::string(agent::event_type(e)), run_clock.sleeps(), std::chrono::steady_clock::now()});
      }));
};

// The tool waiting at a security prompt is asleep on the run clock when the phone approves it; the answer
// ends that one sleep and the tool runs: the next thing the run tells after the prompt and its heads-up is
// the tool's own output or end, and the clock never moved.
TEST_F(PhoneAnswerWakesTheRunTest, APhoneApprovalResumesTheWaitingToolAtOnce) {
  ASSERT_TRUE(state->automation().set_permissions(
      ToolPermissions{.file_access = false, .web_search = true, .system_automation = true}));
  push(tool_answer({call("r1", "read_notes", "{}")}));
  push(text_answer("读完了"));
  const auto started = run_clock.now();
  auto ran = std::async(std::launch::async, [this] { return runs->submit({.message = "看看笔记", .send_id = "w1"}); });
  // Stopped before the run is waited for, however the test leaves.
  const CancelOnExit cancel_on_exit{state->cancel_flag()};
  ASSERT_TRUE(wait_until([&] { return !after("security_check").empty(); }, 60s));
  const Seen heads_up = after("security_check").front();
  EXPECT_EQ(heads_up.type, "hud_update");
  // The prompt's wait is asleep: the run clock has one sleep more than when the prompt was told.
  ASSERT_TRUE(wait_until([&] { return run_clock.sleeps() > heads_up.sleeps; }, 60s));
  const int asleep = run_clock.sleeps();
  const Json check = agent_events("security_check").front();
  EXPECT_EQ(check["tool"], "read_notes");

  const auto answered_at = std::chrono::steady_clock::now();
  EXPECT_EQ(post("/confirm", Json{{"action_id", check["action_id"]}, {"approved", true}}).status, 200);
  // The doors are told the prompt was answered; beside that, the run's next event is the tool's.
  const auto run_after_prompt = [&] {
    auto events = after("security_check");
    std::erase_if(events, [](const Seen& e) { return e.type == "prompt_answered"; });
    return events;
  };
  ASSERT_TRUE(wait_until([&] { return run_after_prompt().size() >= 2; }, 60s));
  EXPECT_EQ(of("prompt_answered").size(), 1u);
  const Seen went_on = run_after_prompt()[1];
  EXPECT_TRUE(went_on.type == "tool_output_line" || went_on.type == "tool_call_end") << went_on.type;
  EXPECT_EQ(went_on.sleeps, asleep) << "the wait slept again before the tool went on";
  const double ms = std::chrono::duration<double, std::milli>(went_on.at - answered_at).count();
  RecordProperty("phone_approval_to_tool_ms", fmt::format("{:.1f}", ms));
  std::cout << fmt::format("[ measured ] the phone's approval to the tool's going on: {:.1f} ms\n", ms);
  auto done = ran.get();
  ASSERT_TRUE(done) << done.error().text;
  ASSERT_EQ(agent_events("tool_call_end").size(), 1u);
  EXPECT_EQ(agent_events("tool_call_end").front()["success"], true);
  EXPECT_EQ(run_clock.now(), started) << "the run clock moved";
  EXPECT_EQ(run_clock.total_slept(), 0ns) << "a sleep on the run clock ran to its end";
}

// A run paused at its checkpoint is asleep on the run clock when the phone resumes it; the decision ends
// that one sleep and the run goes on to its next model turn, the clock where it was.
TEST_F(PhoneAnswerWakesTheRunTest, APhoneResumeEndsThePauseAtOnce) {
  const auto started = run_clock.now();
  auto running = start_held("整理下载目录");
  const CancelOnExit cancel_on_exit{state->cancel_flag()};
  const Reply paused = send("POST", "/pause");
  ASSERT_EQ(paused.status, 200);
  const std::string id = paused.json()["action_id"];
  gate.open();
  // The second execution_paused is the loop's own announcement at its checkpoint (the first is the
  // request's); the pause's wait is then asleep: one sleep more than at the announcement.
  ASSERT_TRUE(wait_until([&] { return of("execution_paused").size() == 2; }, 60s));
  const Seen announced = of("execution_paused")[1];
  ASSERT_TRUE(wait_until([&] { return run_clock.sleeps() > announced.sleeps; }, 60s));
  const int asleep = run_clock.sleeps();
  const std::size_t asked = server.requests().size();
  EXPECT_TRUE(after("execution_paused", 1).empty()) << "the run went on before it was answered";

  const auto answered_at = std::chrono::steady_clock::now();
  EXPECT_EQ(post("/resume", Json{{"action_id", id}}).body, R"({"status":"resumed"})");
  const Reply ended = running.get();
  ASSERT_EQ(ended.status, 200) << ended.body;
  EXPECT_EQ(ended.json()["message"], "整理好了");
  EXPECT_EQ(server.requests().size(), asked + 1) << "the run went on to its next model turn";
  const auto went_on = after("execution_paused", 1);
  ASSERT_FALSE(went_on.empty());
  EXPECT_EQ(went_on.front().sleeps, asleep) << "the pause slept again before the run went on";
  const double ms = std::chrono::duration<double, std::milli>(went_on.front().at - answered_at).count();
  RecordProperty("phone_resume_to_run_ms", fmt::format("{:.1f}", ms));
  std::cout << fmt::format("[ measured ] the phone's resume to the run's going on ({}): {:.1f} ms\n",
                           went_on.front().type, ms);
  EXPECT_EQ(run_clock.now(), started) << "the run clock moved";
  EXPECT_EQ(run_clock.total_slept(), 0ns) << "a sleep on the run clock ran to its end";
}

// The mode switch by old and target mode; refused while a run is under way.
TEST_F(MobileRoutesTest, ModeSwitchByOldAndTargetMode) {
  struct Case {
    std::string old_mode;
    std::string requested;
    std::string after;
    bool announced;
  };
  const std::vector<Case> cases = {
      {"leader", "WF", "workflow", true},     {"leader", "leader", "leader", false},
      {"leader", "c", "custom", true},
      {"workflow", "l", "leader", true},     {"workflow", "workflow", "workflow", false},
      {"Workflow", "workflow", "workflow", true},
  };
  for (const auto& c : cases) {
    state->runs()->restore_mode(c.old_mode);
    const auto before = agent_events("mode_changed").size();
    const Reply r = post("/switch-mode", Json{{"mode", c.requested}});
    EXPECT_EQ(r.body, R"({"ok":true})") << c.old_mode << " -> " << c.requested;
    EXPECT_EQ(state->runs()->mode(), c.after) << c.old_mode << " -> " << c.requested;
    const auto events = agent_events("mode_changed");
    ASSERT_EQ(events.size() - before, c.announced ? 1u : 0u) << c.old_mode << " -> " << c.requested;
    if (c.announced) {
      EXPECT_EQ(events.back()["mode"], c.after);
    }
  }
  // A text that names no mode changes nothing and says so.
  for (const char* unknown : {" workflow", "xyz"}) {
    state->runs()->restore_mode("custom");
    const auto before = agent_events("mode_changed").size();
    EXPECT_EQ(post("/switch-mode", Json{{"mode", unknown}}).body,
              (Json{{"ok", false}, {"error", std::string("未知的模式（可选 leader、workflow、custom）：") + unknown}}.dump()));
    EXPECT_EQ(state->runs()->mode(), "custom");
    EXPECT_EQ(agent_events("mode_changed").size(), before);
  }
  state->runs()->restore_mode("workflow");
  EXPECT_EQ(post("/switch-mode", Json{{"mode", "   "}}).body, R"({"ok":false,"error":"mode 不能为空"})");
  state->signals().set_execution_stage(kStageRunning);
  EXPECT_EQ(post("/switch-mode", Json{{"mode", "custom"}}).body,
            R"({"ok":false,"error":"任务执行中，暂不可切换模式（执行结束后可切换）"})");
  state->signals().set_execution_stage(kStageIdle);
  EXPECT_EQ(state->runs()->mode(), "workflow");
}

// A switch to a stored conversation of another mode announces the mode once; a refusal is 409 with the
// shelf's text.
TEST_F(MobileRoutesTest, SessionSwitchAnswersTheShelfAndAnnouncesAModeChange) {
  const Reply unknown = post("/session/switch", Json{{"id", "no-such-session"}});
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(unknown.body, R"({"error":"not_found"})");

  session::Session stored = session::Session::create();
  stored.push_user("设计一个工作流");
  stored.push_assistant({session::ContentBlock::text("好的")});
  state->conversations().shelf()->persist_and_mirror("workflow", stored);
  EXPECT_EQ(post("/session/switch", Json{{"id", stored.id}, {"mode", "leader"}}).body, R"({"error":"mode_mismatch"})");
  state->signals().set_execution_stage(kStageRunning);
  EXPECT_EQ(post("/session/switch", Json{{"id", stored.id}}).body, R"({"error":"busy"})");
  state->signals().set_execution_stage(kStageIdle);
  const Reply switched = post("/session/switch", Json{{"id", stored.id}, {"mode", "workflow"}});
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(switched.body, R"({"ok":true})");
  EXPECT_EQ(state->runs()->mode(), "workflow");
  const auto changed = agent_events("mode_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["mode"], "workflow");

  state->signals().set_execution_stage(kStageRunning);
  EXPECT_EQ(send("POST", "/new-chat").body, R"({"error":"busy"})");
  state->signals().set_execution_stage(kStageIdle);
  EXPECT_EQ(send("POST", "/new-chat").body, R"({"ok":true})");
  ASSERT_EQ(agent_events("new_chat_broadcast").size(), 1u);
  EXPECT_EQ(send("GET", "/history").body, "[]");
}

// The phone's conversation list is the window's, member for member: with two conversations a phone's
// messages made, GET /sessions and the boot record's `sessions` answer what the window's
// list_shelf_sessions does.
TEST_F(MobileRoutesTest, ThePhonesConversationListIsTheWindows) {
  CommandRegistry window;
  shelf::register_shelf_commands(window, state->conversations().shelf());
  push(text_answer("整理好了"));
  ASSERT_EQ(post("/message", Json{{"message", "整理下载目录"}}).status, 200);
  ASSERT_EQ(send("POST", "/new-chat").status, 200);
  push(text_answer("写好了"));
  ASSERT_EQ(post("/message", Json{{"message", "写一份周报"}}).status, 200);

  const auto listed = window.invoke(std::string("list_shelf_sessions"), Json::object());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->at("items").size(), 2u) << listed->dump(1);
  const std::string text = listed->dump();
  EXPECT_NE(text.find("整理下载目录"), std::string::npos) << text;
  EXPECT_NE(text.find("写一份周报"), std::string::npos) << text;
  const Reply sessions = send("GET", "/sessions");
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  EXPECT_EQ(sessions.json(), *listed);
  const Reply boot = send("GET", "/boot");
  ASSERT_EQ(boot.status, 200) << boot.body;
  EXPECT_EQ(boot.json()["sessions"], *listed);
}

// An answer goes to a waiting request only; a rejection is told to the windows even for an unknown id.
TEST_F(MobileRoutesTest, UserInputAnswersAWaitingRequestAndTellsTheWindows) {
  EXPECT_EQ(post("/user-input", Json{{"action_id", "nope"}, {"value", "x"}}).body, R"({"error":"输入请求不存在或已过期"})");
  EXPECT_EQ(post("/user-input", Json{{"action_id", "\u3000"}, {"value", "x"}}).body,
            R"({"error":"action_id cannot be empty"})");
  EXPECT_TRUE(window_events("mobile-user-input-resolved").empty());

  const std::string id = agent::user_input::add(state->signals(), agent::PendingInput{.title = "验证码"});
  EXPECT_EQ(post("/user-input", Json{{"action_id", " " + id}, {"value", "x"}}).status, 404);
  const Reply answered = post("/user-input", Json{{"action_id", id}, {"value", ""}});
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "");
  EXPECT_EQ(agent::user_input::poll_response(state->signals(), id), "");
  EXPECT_EQ(post("/user-input-reject", Json{{"action_id", "gone"}, {"value", ""}}).status, 200);
  EXPECT_EQ(window_events("mobile-user-input-resolved"),
            (std::vector<std::string>{Json{{"action_id", id}}.dump(), R"({"action_id":"gone"})"}));
}

// The identity falls back per member; the status follows the stage; a rating is stored.
TEST_F(MobileRoutesTest, IdentityStatusAndRating) {
  EXPECT_EQ(send("GET", "/identity").body, R"({"assistantName":"Velkor","userLabel":"用户"})");
  state->phone().keep_relation(agent::RelationConfig{.assistant_name = " ", .user_label = "", .persona = "secret"});
  EXPECT_EQ(send("GET", "/identity").body, R"({"assistantName":" ","userLabel":"用户"})");
  state->signals().set_execution_stage(kStageFinalizing);
  EXPECT_EQ(send("GET", "/agent-status").body,
            R"({"running":true,"stage":"finalizing","append_accepting":false,"refine_active":false})");
  state->signals().set_execution_stage(kStageIdle);

  const Reply rated = post("/rating", Json{{"rating", 0}, {"comment", ""}, {"tools_summary", ""}, {"steps_json", "[]"},
                                           {"session_id", ""}, {"goal", "整理下载目录"}});
  EXPECT_EQ(rated.status, 200) << rated.body;
  EXPECT_EQ(rated.body, "");
  EXPECT_EQ(send("POST", "/refine-skip").body, R"({"status":"skipped"})");
  EXPECT_EQ(agent_events("refine_skipped").size(), 1u);
  EXPECT_EQ(post("/workflow-stop", Json{{"workflow_id", " "}}).body, R"({"error":"workflow_id cannot be empty"})");
  EXPECT_EQ(post("/workflow-pause", Json{{"workflow_id", "wf-x"}}).body, R"({"status":"paused"})");
  EXPECT_EQ(post("/workflow-resume", Json{{"workflow_id", "wf-x"}}).body, R"({"status":"resumed"})");
  EXPECT_EQ(post("/workflow-stop", Json{{"workflow_id", "wf-x"}}).body, R"({"status":"stopped"})");
}

}  // namespace
}  // namespace velkor::shell

namespace velkor::shell {
using namespace velkor::app;
namespace {

// A picture is served only when it is one by its first bytes and lies, links resolved, in the home folder
// outside hidden folders or in a folder of the program; BMP goes out as PNG.
class MobileFileRouteTest : public MobileRoutesTest {
 protected:
  std::filesystem::path make(const std::filesystem::path& path, const std::vector<std::string>& convert_args) {
    std::filesystem::create_directories(path.parent_path());
    std::vector<std::string> args = convert_args;
    args.push_back(path.string());
    auto made = run_capture("convert", args, 60s);
    EXPECT_TRUE(made && made->status.success()) << path;
    return path;
  }
  static std::string read(const std::filesystem::path& path) { return velkor::testing::read_file(path); }
  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string encoded(std::string_view path) {
    std::string out;
    for (char c : path) {
      if (c == ' ') {
        out += "%20";
      } else {
        out += c;
      }
    }
    return out;
  }
  // The reply and its content type.
  std::pair<Reply, std::string> fetch_file(const std::string& path) {
    const auto headers = home.root() / "headers.txt";
    const auto out = home.root() / "file.bin";
    auto ran = run_capture("curl", {"-sS", "--noproxy", "*", "-D", headers.string(), "-o", out.string(), "-w",
                                    "%{http_code}", "-H", std::string("X-Mobile-Token: ") + kToken,
                                    "http://127.0.0.1:" + std::to_string(port) + "/file?path=" + encoded(path)},
                           90s);
    EXPECT_TRUE(ran && ran->status.success());
    if (!ran) return {};
    std::string type;
    std::ifstream h(headers);
    for (std::string line; std::getline(h, line);) {
      if (line.size() > 14 && ascii::lower(line.substr(0, 13)) == "content-type:") {
        type = std::string(trim_white_space(line.substr(13)));
      }
    }
    return {Reply{std::stoi(ran->out), read(out)}, type};
  }
  std::string describe(const std::string& program, std::vector<std::string> args) {
    args.push_back((home.root() / "file.bin").string());
    auto ran = run_capture(program, args, 60s);
    EXPECT_TRUE(ran && ran->status.success());
    return ran ? ran->out : std::string();
  }
};

TEST_F(MobileFileRouteTest, OnlyPicturesFromTheUsersOwnPlacesAreServed) {
  const auto h = home.home();
  make(h / "pics/real.bmp", {"-size", "4x3", "xc:red"});
  make(h / "pics/ok.png", {"-size", "5x2", "xc:blue"});
  make(h / "pics/named.jpg.png", {"-size", "2x2", "xc:green"});
  std::filesystem::rename(h / "pics/named.jpg.png", h / "pics/named.jpg");  // a PNG under a JPEG name
  write(h / "pics/text.png", "just some text\n");
  write(h / "pics/broken.bmp", std::string("BM") + std::string(60, '\x01'));
  make(h / ".secret/hidden.png", {"-size", "1x1", "xc:black"});
  std::filesystem::create_symlink(h / ".secret/hidden.png", h / "pics/into_hidden.png");
  std::filesystem::create_symlink(h / "pics/ok.png", h / "pics/link.png");
  std::filesystem::create_directories(h / "pics/folder.png");
  make(home.root() / "outside/away.png", {"-size", "1x1", "xc:white"});
  make(state->services().folder->data() / "media/gen.png", {"-size", "1x1", "xc:white"});
  std::filesystem::copy_file(h / "pics/ok.png", h / "pics/UPPER.PNG");

  struct Case {
    std::string path;
    int status;
    std::string body_or_type;  // the error text, or the content type served
  };
  const std::string p = (h / "pics").string();
  const std::vector<Case> cases = {
      {" " + p + "/ok.png ", 200, "image/png"},
      {p + "/./ok.png", 200, "image/png"},
      {p + "/UPPER.PNG", 200, "image/png"},
      {p + "/link.png", 200, "image/png"},
      {p + "/named.jpg", 200, "image/png"},
      {(state->services().folder->data() / "media/gen.png").string(), 200, "image/png"},
      {"", 400, "缺少 path 参数"},
      {"relative/a.png", 400, "path 必须为绝对路径"},
      {p + "/../pics/ok.png", 400, "path 不允许包含上级引用"},
      {p + "/.png", 400, "仅支持图片类型（png/jpg/jpeg/gif/webp/bmp）"},
      {p + "/notes.txt", 400, "仅支持图片类型（png/jpg/jpeg/gif/webp/bmp）"},
      {p + "/text.png", 404, "文件不存在或不可访问"},
      {p + "/into_hidden.png", 404, "文件不存在或不可访问"},
      {(h / ".secret/hidden.png").string(), 404, "文件不存在或不可访问"},
      {(home.root() / "outside/away.png").string(), 404, "文件不存在或不可访问"},
      {p + "/missing.png", 404, "文件不存在或不可访问"},
      {p + "/folder.png", 404, "不是文件"},
      {p + "/broken.bmp", 400, "BMP 解码失败"},
  };
  for (const auto& c : cases) {
    auto [reply, type] = fetch_file(c.path);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << reply.body.substr(0, 100);
    if (c.status == 200) {
      EXPECT_EQ(type, c.body_or_type) << c.path;
    } else {
      EXPECT_EQ(reply.body, (Json{{"error", c.body_or_type}}.dump())) << c.path;
    }
  }

  // The BMP arrives as a PNG of the same picture.
  auto [bmp, bmp_type] = fetch_file(p + "/real.bmp");
  ASSERT_EQ(bmp.status, 200);
  EXPECT_EQ(bmp_type, "image/png");
  EXPECT_TRUE(describe("file", {"-b"}).starts_with("PNG image data, 4 x 3")) << describe("file", {"-b"});
  EXPECT_EQ(describe("identify", {"-format", "%m %wx%h"}), "PNG 4x3");
  auto [named, named_type] = fetch_file(p + "/named.jpg");
  EXPECT_EQ(named.body, read(h / "pics/named.jpg"));
}

TEST_F(MobileFileRouteTest, ThirtyMebibytesAreServedAndOneByteMoreIsNot) {
  const auto h = home.home();
  make(h / "big/seed.png", {"-size", "8x8", "xc:red"});
  std::string bytes = read(h / "big/seed.png");
  bytes.resize(30 * 1024 * 1024, '\0');  // a PNG with padding after its end
  write(h / "big/limit.png", bytes);
  bytes.push_back('\0');
  write(h / "big/over.png", bytes);

  auto [limit, type] = fetch_file((h / "big/limit.png").string());
  EXPECT_EQ(limit.status, 200);
  EXPECT_EQ(limit.body.size(), 31457280u);
  EXPECT_EQ(type, "image/png");
  auto [over, over_type] = fetch_file((h / "big/over.png").string());
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, R"({"error":"文件超过 30MB 上限"})");
}

}  // namespace
}  // namespace velkor::shell

namespace velkor::shell {
using namespace velkor::app;
namespace {

// The model list and the switch through the phone: each refusal answers its own text and leaves the
// binding alone; a switch answers its message, announces a fresh session_info and shows in the list.
TEST_F(MobileRoutesTest, ModelConfigAndTheSwitchFailureTable) {
  std::filesystem::create_directories(config_file.parent_path());
  std::ofstream(config_file) << "[[providers]]\nname = \"custom-mock\"\nprovider_type = \"custom\"\napi_key = \"k\"\n"
                         "base_url = \"" + server.base_url() + "\"\n\n"
                         "[[providers.models]]\nid = \"model-a\"\ncontext_window = 64000\n\n"
                         "[[providers.models]]\nid = \"model-b\"\n\n"
                         "[[providers]]\nname = \"deepseek\"\nprovider_type = \"deepseek\"\napi_key = \"\"\n\n"
                         "[[providers.models]]\nid = \"deepseek-chat\"\n\n"
                         "[[providers]]\nname = \"custom-nourl\"\nprovider_type = \"custom\"\napi_key = \"k\"\n\n"
                         "[[providers.models]]\nid = \"m\"\n";
  state->services().settings->republish();

  struct Case {
    Json body;
    std::string error;
  };
  const std::vector<Case> refusals = {
      {{{"provider", " "}, {"model", "x"}}, "model 与 provider 不能为空"},
      {{{"provider", "custom-mock"}, {"model", "\t"}}, "model 与 provider 不能为空"},
      {{{"provider", "deepseek"}, {"model", "deepseek-chat"}},
       "Provider 'deepseek' 尚未配置 API Key，请先在模型配置页面输入密钥"},
      {{{"provider", "custom-nourl"}, {"model", "m"}}, "尚未配置接口地址：请在「接口地址」填入自定义服务商/中转站地址后重试"},
  };
  for (const auto& c : refusals) {
    const Reply r = post("/switch-model", c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(r.body, (Json{{"ok", false}, {"error", c.error}}.dump())) << c.body.dump();
  }
  EXPECT_TRUE(agent_events("session_info").empty());

  const Reply switched = post("/switch-model", Json{{"provider", "custom-mock"}, {"model", "model-a"}});
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(switched.body, R"({"ok":true,"message":"Switched to: provider=custom-mock, model=model-a"})");
  EXPECT_EQ(state->model().current()->llama_config->model, "model-a");
  const Json config = send("GET", "/model-config").json();
  EXPECT_EQ(config["current"], "model-a");
  EXPECT_EQ(config["contextWindow"], 64000);
  ASSERT_EQ(config["models"].size(), 4u);
  EXPECT_EQ(config["models"][1]["id"], "model-b");
  EXPECT_EQ(config["models"][1]["provider"], "custom-mock");
  EXPECT_EQ(send("GET", "/model-config?mode=xyz").json()["current"], "model-a");

  ASSERT_EQ(post("/switch-model", Json{{"provider", "custom-mock"}, {"model", "model-b"}, {"mode", "workflow"}}).status, 200);
  EXPECT_EQ(send("GET", "/model-config?mode=workflow").json()["current"], "model-b");
  EXPECT_EQ(send("GET", "/model-config?mode=workflow").json()["contextWindow"], 0);
  EXPECT_EQ(send("GET", "/model-config").json()["current"], "model-a");
  const auto infos = agent_events("session_info");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_NE(infos[0]["session_id"], infos[1]["session_id"]);
  EXPECT_EQ(infos[1]["model"], "model-b");

  // The next message from the phone goes to the model the phone chose for the leader.
  ASSERT_EQ(post("/switch-model", Json{{"provider", "custom-mock"}, {"model", "model-b"}}).status, 200);
  push(text_answer("好"));
  const Reply answered = post("/message", Json{{"message", "你好"}});
  ASSERT_EQ(answered.status, 200) << answered.body;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(Json::parse(server.requests()[0].body)["model"], "model-b");
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer k");
}

// Refine: without an agent it is refused; a failed run fails it and leaves the conversation; a summary is
// applied with its events in order. After every answer the stage is idle and no refine is active.
TEST_F(MobileRoutesTest, RefineEventsAndTheStageAndFlagAfterEveryAnswer) {
  auto idle_after = [&] {
    const Json status = send("GET", "/agent-status").json();
    EXPECT_EQ(status["stage"], "idle");
    EXPECT_EQ(status["refine_active"], false);
  };
  EXPECT_EQ(send("POST", "/refine").body, R"({"error":"No active agent — refine requires an active session."})");
  idle_after();
  {
    // Another run holds the execution lease: the gate's refusal, and no refine is left marked active.
    auto held = acquire_execution_body_with_owner(state->automation().gate(), "submit_user_message");
    ASSERT_TRUE(held);
    const Reply busy = send("POST", "/refine");
    EXPECT_EQ(busy.status, 400);
    EXPECT_FALSE(busy.json()["error"].get<std::string>().empty());
    EXPECT_EQ(send("GET", "/agent-status").json()["refine_active"], false);
  }
  state->signals().set_execution_stage(kStageFinalizing);
  EXPECT_EQ(send("POST", "/refine").body, R"({"error":"当前轮次仍在收尾（记忆写入 / 自动提炼），请稍候再试。"})");
  EXPECT_EQ(send("GET", "/agent-status").json()["refine_active"], false);
  state->signals().set_execution_stage(kStageIdle);

  push(text_answer("好的，已记下"));
  ASSERT_EQ(post("/message", Json{{"message", "记住我喜欢简洁的回答"}}).status, 200);

  // A model that refuses the request: the refine fails and says so.
  server.push(WireProtocol::ChatCompletions, MockReply::json(400, R"({"error":{"message":"bad request"}})"));
  const Reply failed = send("POST", "/refine");
  EXPECT_EQ(failed.status, 400);
  EXPECT_TRUE(failed.json()["error"].get<std::string>().starts_with("提炼失败：")) << failed.body;
  ASSERT_EQ(agent_events("refine_failed").size(), 1u);
  EXPECT_TRUE(agent_events("session_refined").empty());
  idle_after();

  // The summary is held back until a second refine has been turned away.
  const auto held = push_held(text_answer("简洁回答偏好\n\n用户希望回答简洁。"));
  auto first = std::async(std::launch::async, [&] { return send("POST", "/refine"); });
  ASSERT_TRUE(wait_until([&] { return send("GET", "/agent-status").json()["refine_active"] == true; }, 30s));
  EXPECT_EQ(send("POST", "/refine").body, R"({"error":"提炼进行中，请等待当前提炼完成后再试。"})");
  held->release();
  const Reply refined = first.get();
  ASSERT_EQ(refined.status, 200) << refined.body;
  EXPECT_EQ(refined.json()["status"], "refined");
  const std::string text = refined.json()["message"];
  EXPECT_TRUE(text.starts_with("上下文已提炼（原始 ")) << text;
  std::vector<std::string> order;
  for (const auto& [name, payload] : shell->emits()) {
    if (name != "velkor-event") continue;
    const std::string type = Json::parse(payload)["event"]["type"];
    if (type == "refine_executing" || type == "session_refined" || type == "direct_response") order.push_back(type);
  }
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()),
            (std::vector<std::string>{"refine_executing", "session_refined", "direct_response"}));
  EXPECT_EQ(agent_events("direct_response").back()["message"], text);
  // What the model was asked, what the event carries and what the phone's history then holds.
  const Json asked = Json::parse(server.requests().back().body)["messages"].back();
  EXPECT_EQ(asked["role"], "user");
  EXPECT_NE(asked["content"].dump().find("开始进行上下文提炼，把以上session内完整会话提炼成一份紧凑的上下文摘要"),
            std::string::npos) << asked.dump();
  const Json refined_event = agent_events("session_refined").back();
  EXPECT_EQ(refined_event["summary"], "简洁回答偏好\n\n用户希望回答简洁。");
  EXPECT_EQ(text, fmt::format("上下文已提炼（原始 {} 条已存档）。", refined_event["message_count"].get<std::uint64_t>()));
  EXPECT_GE(refined_event["message_count"].get<std::uint64_t>(), 2u);
  std::string session_id;
  ASSERT_EQ(state->agents().with_leader([&](runtime::Runtime& rt) { session_id = rt.session().id; }), AgentAccess::Reach::Done);
  EXPECT_EQ(refined_event["session_id"], session_id);
  const std::string kept = send("GET", "/history").body;
  EXPECT_NE(kept.find("用户希望回答简洁。"), std::string::npos) << kept;
  idle_after();
}

// A refine is one at a time whichever door starts it: while the window's refine runs the phone sees it as a
// refine, and a refine asked for through the other door meanwhile is told one is under way.
TEST_F(MobileRoutesTest, OneRefineAtATimeAcrossTheWindowAndThePhone) {
  CommandRegistry window;
  shell::interaction::register_interaction_commands(window, state->services(), runs, state->automation(),
                                                    state->conversations(), state->approvals());
  push(text_answer("好的，已记下"));
  ASSERT_EQ(post("/message", Json{{"message", "记住我喜欢简洁的回答"}}).status, 200);

  struct Door {
    std::string name;
    std::function<std::string()> refine;  // the answer or the refusal's text
  };
  const Door by_window{"window", [&] {
                         auto answered = window.invoke(std::string("execute_session_refine"), Json::object());
                         return answered ? answered->get<std::string>() : answered.error();
                       }};
  const Door by_phone{"phone", [&] {
                        const Reply r = send("POST", "/refine");
                        return r.status == 200 ? r.json()["message"].get<std::string>() : r.json()["error"].get<std::string>();
                      }};
  for (const auto& [first, second] : {std::pair{by_window, by_phone}, std::pair{by_phone, by_window}}) {
    SCOPED_TRACE(first.name + " first");
    const auto held = push_held(text_answer("简洁回答偏好\n\n用户希望回答简洁。"));
    auto running = std::async(std::launch::async, first.refine);
    EXPECT_TRUE(wait_until([&] { return send("GET", "/agent-status").json()["refine_active"] == true; }, 30s));
    EXPECT_EQ(second.refine(), "提炼进行中，请等待当前提炼完成后再试。");
    held->release();
    EXPECT_TRUE(running.get().starts_with("上下文已提炼（原始 "));
    const Json status = send("GET", "/agent-status").json();
    EXPECT_EQ(status["refine_active"], false);
    EXPECT_EQ(status["stage"], "idle");
  }
}

// The boot record bundles identity, status, the relay hint (no relay yet: the local address only) and
// the conversation list; the custom agents list their cards.
TEST_F(MobileRoutesTest, BootRelayHintAndCustomAgents) {
  const Json boot = send("GET", "/boot").json();
  EXPECT_EQ(boot["identity"], (Json{{"assistantName", "Velkor"}, {"userLabel", "用户"}}));
  EXPECT_EQ(boot["agentStatus"]["stage"], "idle");
  EXPECT_EQ(boot["relayHint"], send("GET", "/relay-hint").json());
  EXPECT_EQ(boot["relayHint"]["enabled"], false);
  EXPECT_EQ(boot["relayHint"]["state"]["tunnel"]["status"], "disabled");
  if (auto ip = mobile::primary_lan_ip()) {
    EXPECT_EQ(boot["relayHint"]["lan_url"], "http://" + *ip + ":" + std::to_string(port));
  } else {
    EXPECT_TRUE(boot["relayHint"]["lan_url"].is_null());
  }
  EXPECT_EQ(boot["sessions"], Json(state->conversations().shelf()->list_sessions()));
  EXPECT_EQ(send("GET", "/custom-agents").body, R"({"agents":[],"active":null})");

  // A relay whose tunnel connects is named at the next request, in both routes.
  {
    std::lock_guard l(relay_mutex);
    relay_now.config = {.enabled = true, .url = "wss://127.0.0.1:9443/ws", .device_id = "dev-1", .token = "device-secret",
                        .caller_token = "caller-1", .public_url = ""};
    relay_now.state.tunnel = relay::Connected{};
  }
  const Json hint = send("GET", "/relay-hint").json();
  EXPECT_EQ(hint["enabled"], true) << hint.dump();
  EXPECT_EQ(hint["caller_token"], "caller-1");
  EXPECT_EQ(send("GET", "/boot").json()["relayHint"], hint);
}

// The hint names the relay only when the configuration is whole and enabled and the tunnel is connected
// (the task channel plays no part); the device token never goes out, and the local address is there in
// both shapes.
TEST(RelayHint, NamesTheRelayOnlyOnceItsTunnelIsConnected) {
  const relay::RelayClientConfig whole{.enabled = true, .url = "wss://127.0.0.1:9443/ws", .device_id = "dev-1",
                                       .token = "device-secret", .caller_token = "caller-1", .public_url = ""};
  const auto with = [&](auto change) {
    RelaySnapshot s{.config = whole, .state = {.relay = relay::Connected{}, .tunnel = relay::Connected{}}};
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    RelaySnapshot relay;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"whole and connected", with([](RelaySnapshot&) {}), true},
      {"task channel failing", with([](RelaySnapshot& s) { s.state.relay = relay::Fault{"refused"}; }), true},
      {"tunnel retrying", with([](RelaySnapshot& s) { s.state.tunnel = relay::Retrying{"reset", 5, 2}; }), false},
      {"tunnel disabled", with([](RelaySnapshot& s) { s.state.tunnel = relay::Disabled{}; }), false},
      {"turned off", with([](RelaySnapshot& s) { s.config.enabled = false; }), false},
      {"no address", with([](RelaySnapshot& s) { s.config.url.clear(); }), false},
      {"no device", with([](RelaySnapshot& s) { s.config.device_id.clear(); }), false},
      {"no caller credential", with([](RelaySnapshot& s) { s.config.caller_token.clear(); }), false},
      {"nothing configured", RelaySnapshot{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::optional<std::string>& ip : {std::optional<std::string>("192.168.1.20"), std::optional<std::string>()}) {
      const Json j = relay_hint_json(c.relay, ip, 18772);
      EXPECT_EQ(j["enabled"], c.ready);
      EXPECT_EQ(j["lan_url"], ip ? Json("http://192.168.1.20:18772") : Json(nullptr));
      EXPECT_EQ(j["state"], relay::to_json(c.relay.state));
      EXPECT_EQ(j.contains("url") && j.contains("device_id") && j.contains("caller_token") && j.contains("tunnel_url"), c.ready);
      EXPECT_EQ(j.dump().find("device-secret"), std::string::npos) << j.dump();
      if (c.ready) {
        EXPECT_EQ(j["url"], "wss://127.0.0.1:9443/ws");
        EXPECT_EQ(j["device_id"], "dev-1");
        EXPECT_EQ(j["caller_token"], "caller-1");
        EXPECT_EQ(j["tunnel_url"], "https://127.0.0.1:18081");
      }
    }
  }
  // A configured public address is the tunnel's, without its trailing slash; none at all gives null.
  EXPECT_EQ(relay_hint_json(with([](RelaySnapshot& s) { s.config.public_url = "https://127.0.0.1:8443/"; }), {}, 1)["tunnel_url"],
            "https://127.0.0.1:8443");
  EXPECT_TRUE(relay_hint_json(with([](RelaySnapshot& s) { s.config.url = "tcp://127.0.0.1:9"; }), {}, 1)["tunnel_url"].is_null());
}

}  // namespace
}  // namespace velkor::shell

namespace velkor::shell {
using namespace velkor::app;
namespace {

// A phone server started while a run is under way (its emitter made long before) hears the run's security
// prompt on its live stream (npm's ws client); the phone's approval over HTTP lets the tool run, whose end is
// the next thing the stream tells after the prompt. The window, listening on the same events (as the
// fixture's window does, for the application's whole life), hears the prompt once.
TEST_F(MobileRoutesTest, APhoneServerStartedLaterHearsThePromptAndItsApprovalResumesTheTool) {
  const std::filesystem::path source(VELKOR_SOURCE_DIR);
  const auto peer = source / "tests/npm/ws-peer";
  ASSERT_TRUE(std::filesystem::exists(peer / "node_modules/ws")) << "run npm ci in tests/npm/ws-peer";
  ASSERT_TRUE(mobile::stop_server(*host));
  ASSERT_TRUE(state->automation().set_permissions(
      ToolPermissions{.file_access = false, .web_search = true, .system_automation = true}));
  push(tool_answer({call("h1", "hold", "{}")}));
  push(tool_answer({call("r1", "read_notes", "{}")}));
  push(text_answer("读完了"));
  auto ran = std::async(std::launch::async, [this] { return runs->submit({.message = "看看笔记", .send_id = "w1"}); });
  // Opened before the run is waited for, however the test leaves.
  struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
  } open_on_exit{gate};
  ASSERT_TRUE(wait_until([&] { return gate.entered(); }, 30s));

  auto started = mobile::start_server(*host, 0, mobile::Exposure::LoopbackOnly);
  ASSERT_TRUE(started) << started.error();
  port = started->port;
  velkor::testing::LineChild phone("node", {(source / "tests/mobile/ws_client.mjs").string(), peer.string(),
                                            "ws://127.0.0.1:" + std::to_string(port) + "/ws", "200",
                                            std::string("auth.") + kToken});
  ASSERT_TRUE(phone.wait_line([](const std::string& l) { return l.find("ws_connected") != std::string::npos; }, 0, 30s));
  ASSERT_TRUE(wait_until([&] { return phone_channel() && phone_channel()->receiver_count() == 1; }, 30s));
  gate.open();

  const auto is_type = [](std::string_view type) {
    return [type](const std::string& l) {
      const Json j = Json::parse(l, nullptr, false);
      return j.is_object() && j.value("type", std::string()) == type;
    };
  };
  const auto prompt = phone.wait_line(is_type("security_check"), 0, 60s);
  ASSERT_TRUE(prompt) << fmt::format("{}", fmt::join(phone.lines(), "\n"));
  const Json check = Json::parse(*prompt);
  EXPECT_EQ(check["tool"], "read_notes");
  EXPECT_EQ(post("/confirm", Json{{"action_id", check["action_id"]}, {"approved", true}}).status, 200);
  // The held tool's end came before the prompt: wait for the approved tool's own.
  const auto approved_end = [](const std::string& l) {
    const Json j = Json::parse(l, nullptr, false);
    return j.is_object() && j.value("type", std::string()) == "tool_call_end" && j.value("call_id", std::string()) == "r1";
  };
  ASSERT_TRUE(phone.wait_line(approved_end, 0, 60s)) << fmt::format("{}", fmt::join(phone.lines(), "\n"));
  auto answered = ran.get();
  ASSERT_TRUE(answered) << answered.error().text;

  // From the prompt on: the prompt and its heads-up, then the tool's end, nothing of the run between; the
  // phone is told once, besides, that the prompt was answered.
  std::vector<Json> after;
  std::size_t told_answered = 0;
  bool seen = false;
  for (const auto& line : phone.lines()) {
    if (!seen && line == *prompt) seen = true;
    if (!seen) continue;
    const Json j = Json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    if (j.value("type", "") == "prompt_answered") {
      EXPECT_EQ(j["action_id"], check["action_id"]);
      ++told_answered;
      continue;
    }
    after.push_back(j);
  }
  EXPECT_EQ(told_answered, 1u);
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after[0]["type"], "security_check");
  EXPECT_EQ(after[1]["type"], "hud_update");
  EXPECT_EQ(after[1]["phase"], "security");
  // Then the tool's own output and its end: nothing of the run comes between the answer and the tool.
  std::size_t at = 2;
  while (at < after.size() && after[at]["type"] == "tool_output_line") {
    EXPECT_EQ(after[at]["call_id"], "r1") << after[at].dump();
    ++at;
  }
  ASSERT_LT(at, after.size());
  EXPECT_EQ(after[at]["type"], "tool_call_end") << after[at].dump();
  EXPECT_EQ(after[at]["call_id"], "r1");
  EXPECT_EQ(after[at]["success"], true);
  const auto window_prompts = std::ranges::count_if(shell->emits(), [](const auto& e) {
    return e.first == "velkor-event" && Json::parse(e.second)["event"]["type"] == "security_check";
  });
  EXPECT_EQ(window_prompts, 1);
}

// A shell call the guard judges, as each side meets it: the question the phone and the window are shown
// (the same prompt, field by field), the phone's answer, whether the command ran, what the model reads of
// the call in its next request, and the call's end as the window draws it. A call the rules block is never
// put to the user; one the permission switch and the rules both question is asked once, with both reasons
// and the higher risk; an approval for the conversation lets the next such call through unasked.
TEST_F(MobileRoutesTest, AGuardedShellCallFromTheQuestionToWhatTheModelReads) {
  const std::filesystem::path source(VELKOR_SOURCE_DIR);
  const auto peer = source / "tests/npm/ws-peer";
  ASSERT_TRUE(std::filesystem::exists(peer / "node_modules/ws")) << "run npm ci in tests/npm/ws-peer";
  velkor::testing::LineChild phone("node", {(source / "tests/mobile/ws_client.mjs").string(), peer.string(),
                                            "ws://127.0.0.1:" + std::to_string(port) + "/ws", "2000",
                                            std::string("auth.") + kToken});
  ASSERT_TRUE(phone.wait_line([](const std::string& l) { return l.find("ws_connected") != std::string::npos; }, 0, 30s));
  ASSERT_TRUE(wait_until([&] { return phone_channel() && phone_channel()->receiver_count() == 1; }, 30s));

  const std::string refused_tail = "。此调用没有执行。不要重试同一调用；可改用其他方法完成任务，或先询问用户。";
  const std::string switched_off = "工具 'system_shell' 的「系统命令与桌面」权限已关闭";
  // The shell's output as the model reads it: marked as outside content.
  const std::string ran_read = "<<<UNTRUSTED_EXTERNAL_CONTENT>>>\nran\n<<<END_UNTRUSTED_EXTERNAL_CONTENT>>>";
  struct Answer {
    bool approved;
    bool session;
  };
  const struct {
    const char* name;
    bool automation;                     // the system automation switch
    std::vector<std::string> commands;   // the calls of the model's one reply, ids c0, c1, ...
    std::optional<Answer> answer;        // the phone's answer to the one prompt; none: nothing is asked
    const char* risk;
    std::string reason;                  // the question as shown
    std::vector<std::string> ran;        // the commands that ran
    std::vector<std::string> model_reads;  // the first call's result as the model reads it: output or error
    std::string notice;                  // a line the next request holds besides the result (empty: none)
  } cases[] = {
      {"the rules ask, the phone refuses", true, {"del /f /s build"}, Answer{false, false}, "high",
       "recursive deletion of many files may cause data loss", {},
       {"error", "用户拒绝了此操作：recursive deletion of many files may cause data loss" + refused_tail}, ""},
      {"the rules ask, the phone allows once", true, {"del /f /s build"}, Answer{true, false}, "high",
       "recursive deletion of many files may cause data loss", {"del /f /s build"}, {"output", ran_read}, ""},
      {"the rules block unasked", true, {"rm -rf /tmp/build"}, std::nullopt, "", "", {},
       {"error", "command will destroy system drive, blocked for system safety"},
       "⚠ 安全拦截：操作被安全规则拒绝（command will destroy system drive, blocked for system safety）。此路径不可行，请立即改用其他方法。"},
      {"switch and rules ask once, the phone refuses", false, {"del /f /s build"}, Answer{false, false}, "high",
       switched_off + "。是否临时放行此操作?将执行命令：del /f /s build\nrecursive deletion of many files may cause data loss",
       {},
       {"error", "用户拒绝了此操作：" + switched_off + "，用户未临时放行；recursive deletion of many files may cause data loss" +
                     refused_tail},
       ""},
      {"the switch asks, approved for the conversation", false, {"cat /etc/hosts", "ls /usr/"}, Answer{true, true},
       "medium", switched_off + "。是否临时放行此操作?将执行命令：cat /etc/hosts", {"cat /etc/hosts", "ls /usr/"},
       {"output", ran_read}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(state->automation().set_permissions(
        ToolPermissions{.file_access = true, .web_search = true, .system_automation = c.automation}));
    {
      std::lock_guard l(shell_mutex);
      shell_ran.clear();
    }
    std::vector<velkor::testing::MockToolCall> calls;
    for (std::size_t i = 0; i < c.commands.size(); ++i) {
      calls.push_back(call("c" + std::to_string(i), "system_shell", Json{{"command", c.commands[i]}}.dump()));
    }
    push(tool_answer(calls));
    push(text_answer("好"));
    const std::size_t requests_before = server.requests().size();
    const std::size_t window_prompts_before = agent_events("security_check").size();
    const std::size_t window_ends_before = agent_events("tool_call_end").size();
    const std::size_t phone_from = phone.lines().size();
    auto ran = std::async(std::launch::async, [this] { return runs->submit({.message = "清理一下"}); });
    const CancelOnExit cancel_on_exit{state->cancel_flag()};

    const auto is_prompt = [](const std::string& l) {
      const Json j = Json::parse(l, nullptr, false);
      return j.is_object() && j.value("type", std::string()) == "security_check";
    };
    if (c.answer) {
      const auto line = phone.wait_line(is_prompt, phone_from, 60s);
      ASSERT_TRUE(line) << fmt::format("{}", fmt::join(phone.lines(), "\n"));
      const Json heard = Json::parse(*line);
      ASSERT_TRUE(wait_until([&] { return agent_events("security_check").size() > window_prompts_before; }, 30s));
      const Json shown = agent_events("security_check").back();
      EXPECT_EQ(heard, shown) << "the phone and the window are shown one prompt";
      const std::string id = heard.value("action_id", std::string());
      EXPECT_EQ(id.size(), 36u) << id;
      EXPECT_EQ(heard.value("tool", std::string()), "system_shell");
      EXPECT_EQ(Json::parse(heard.value("params", std::string("null"))), (Json{{"command", c.commands[0]}}));
      EXPECT_EQ(heard.value("risk", std::string()), c.risk);
      EXPECT_EQ(heard.value("reason", std::string()), c.reason);
      EXPECT_FALSE(heard.contains("session_scope")) << "an approval for the conversation covers the whole tool";
      Json answer{{"action_id", id}, {"approved", c.answer->approved}};
      if (c.answer->session) answer.update(Json{{"session", true}, {"tool", "system_shell"}});
      EXPECT_EQ(post("/confirm", answer).status, 200);
    }
    auto done = ran.get();
    ASSERT_TRUE(done) << done.error().text;

    EXPECT_EQ(agent_events("security_check").size() - window_prompts_before, c.answer ? 1u : 0u)
        << "asked at most once, and never for a call the rules block";
    {
      std::lock_guard l(shell_mutex);
      EXPECT_EQ(shell_ran, c.ran);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), requests_before + 2);
    const Json next = Json::parse(requests.back().body);
    Json result;
    std::string all_text;
    for (const auto& m : next.at("messages")) {
      if (m.contains("content") && m["content"].is_string()) all_text += m["content"].get<std::string>() + "\n";
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "c0") result = Json::parse(m["content"].get<std::string>());
    }
    ASSERT_TRUE(result.is_object()) << next.dump();
    EXPECT_EQ(result.value("success", false), c.model_reads[0] == "output") << result.dump();
    EXPECT_EQ(result.value(c.model_reads[0], Json()), c.model_reads[1]) << result.dump();
    if (!c.notice.empty()) {
      EXPECT_NE(all_text.find(c.notice), std::string::npos) << all_text;
    }
    // The call's end as the window draws it, one per call of the reply.
    ASSERT_TRUE(wait_until([&] { return agent_events("tool_call_end").size() >= window_ends_before + c.commands.size(); }, 30s));
    const Json end = agent_events("tool_call_end")[window_ends_before];
    EXPECT_EQ(end["call_id"], "c0");
    EXPECT_EQ(end["tool_name"], "system_shell");
    EXPECT_EQ(end["success"], c.model_reads[0] == "output");
    if (c.model_reads[0] == "error") {
      EXPECT_EQ(end["error"], c.model_reads[1]) << end.dump();
    } else {
      EXPECT_TRUE(end["error"].is_null()) << end.dump();
    }
  }
}

// Every agent event a run's emitter sends reaches a phone on the live stream (npm's ws client) as the event's
// JSON alone, and the windows numbered in "velkor-event", each field as sent: one of every variant with every
// member filled, then values that stretch a reader (member names such as "__proto__", the line separators,
// a NUL, the largest integers a phone's numbers hold exactly).
TEST_F(MobileRoutesTest, EveryAgentEventReachesThePhoneAndTheWindowsFieldByField) {
  const std::vector<agent::VelkorEvent> events = agent::testing::every_sample();
  auto phone_child = phone_on_the_stream();
  ASSERT_TRUE(phone_child);
  auto& phone = *phone_child;
  const std::size_t window_before = shell->emits().size();

  CompoundEmitter run_events = CompoundEmitter::create(shell, state->event_sources());
  for (const auto& e : events) run_events.emit(e);
  const auto last = agent::serialize_event(events.back());
  ASSERT_TRUE(last);
  ASSERT_TRUE(phone.wait_line([&](const std::string& l) { return l == *last; }, 0, 60s))
      << fmt::format("{}", fmt::join(phone.lines(), "\n"));

  std::vector<Json> heard;
  for (const auto& line : phone.lines()) {
    const Json j = Json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("type")) continue;
    const std::string type = j["type"];
    if (type == "ws_connected" || type == "session_snapshot" || type == "heartbeat") continue;
    heard.push_back(j);
  }
  std::vector<Json> framed;
  const auto emits = shell->emits();
  for (std::size_t i = window_before; i < emits.size(); ++i) {
    if (emits[i].first == "velkor-event") framed.push_back(Json::parse(emits[i].second));
  }
  ASSERT_EQ(heard.size(), events.size());
  ASSERT_EQ(framed.size(), events.size());
  const std::uint64_t first_seq = framed[0]["seq"];
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto sent = agent::event_to_json(events[i]);
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_EQ(heard[i], *sent) << "phone: " << agent::event_type(events[i]) << " (" << i << ")";
    EXPECT_EQ(framed[i], (Json{{"seq", first_seq + i}, {"event", *sent}}))
        << "windows: " << agent::event_type(events[i]) << " (" << i << ")";
  }
}

// What the routes announce reaches a phone on the live stream (npm's ws client), in the order sent.
TEST_F(MobileRoutesTest, ThePhoneHearsWhatTheRoutesAnnounce) {
  const std::filesystem::path source(VELKOR_SOURCE_DIR);
  const auto peer = source / "tests/npm/ws-peer";
  ASSERT_TRUE(std::filesystem::exists(peer / "node_modules/ws")) << "run npm ci in tests/npm/ws-peer";
  auto phone = std::async(std::launch::async, [&] {
    return run_capture("node", {(source / "tests/mobile/ws_client.mjs").string(), peer.string(),
                                "ws://127.0.0.1:" + std::to_string(port) + "/ws", "6", std::string("auth.") + kToken},
                       60s);
  });
  ASSERT_TRUE(wait_until([&] { return phone_channel() && phone_channel()->receiver_count() == 1; }, 30s));
  const Reply paused = send("POST", "/pause");
  ASSERT_EQ(post("/switch-mode", Json{{"mode", "WF"}}).status, 200);
  ASSERT_EQ(send("POST", "/new-chat").status, 200);
  auto ran = phone.get();
  ASSERT_TRUE(ran) << ran.error().to_string();
  std::vector<std::string> lines;
  std::string_view out = ran->out;
  while (!out.empty()) {
    const auto nl = out.find('\n');
    lines.emplace_back(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
  }
  ASSERT_GE(lines.size(), 7u) << ran->out;
  EXPECT_EQ(lines[1], R"({"type":"ws_connected"})");
  EXPECT_EQ(Json::parse(lines[3]), (Json{{"type", "execution_paused"}, {"action_id", paused.json()["action_id"]}, {"requested", true}}));
  EXPECT_EQ(lines[4], R"({"type":"mode_changed","mode":"workflow"})");
  // The shelf's own news reaches the phone too, though its emitter was made before the server started.
  EXPECT_EQ(Json::parse(lines[5])["type"], "session_changed") << lines[5];
  EXPECT_EQ(lines[6], R"({"type":"new_chat_broadcast"})");
}

}  // namespace
}  // namespace velkor::shell

namespace velkor::shell {
using namespace velkor::app;
namespace {

// /interrupt also stops the workflow run that owns the heads-up display, marked as cancelled by the user.
TEST_F(MobileRoutesTest, InterruptCancelsTheWorkflowRunThatOwnsTheHud) {
  auto& engine = *state->workflows().engine();
  workflow::Workflow wf;
  wf.id = "hud-wf";
  wf.name = "hud-wf";
  workflow::Step step;
  step.id = "hold";
  step.name = "hold";
  step.action = workflow::action::Tool{"hold", Json::object()};
  wf.steps = {step};
  ASSERT_TRUE(engine.store().save(wf));

  wfengine::ExecuteRequest request;
  request.workflow_id = "hud-wf";
  request.fresh = true;
  request.tools = [](const std::string&, const Json&, std::stop_token stop) -> std::expected<std::string, std::string> {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait_for(l, stop, 30s, [] { return false; });
    return std::unexpected("stopped");
  };
  auto run = std::async(std::launch::async, [&] { return engine.execute_workflow(std::move(request)); });
  ASSERT_TRUE(wait_until([&] { return engine.executor().hud_active_id() == std::optional<std::string>("hud-wf"); }, 30s));

  EXPECT_EQ(send("POST", "/interrupt").body, R"({"status":"terminated"})");
  EXPECT_FALSE(run.get());
  EXPECT_TRUE(engine.take_user_cancelled());
  EXPECT_FALSE(engine.executor().hud_active_id());
  EXPECT_TRUE(state->cancel_flag().is_cancelled());
}

}  // namespace
}  // namespace velkor::shell

namespace velkor::shell {
using namespace velkor::app;
namespace {

// A rating from the phone is stored as the window's rating form stores the same run: every member of the
// phone's body (snake_case) reaches the memory entry the memory page lists, as the form's (camelCase) does.
TEST_F(MobileRoutesTest, APhonesRatingIsStoredAsTheWindowsRatingForm) {
  CommandRegistry page;
  memory::register_memory_commands(page, *state->services().database);
  const std::string steps = Json::array({Json{{"tool", "Glob"}, {"params", {{"pattern", "*.pdf"}}}, {"result", "3 个文件"},
                                              {"success", true}, {"durationMs", 12}},
                                         Json{{"tool", "Read"}, {"params", {{"path", "a.pdf"}}}, {"error", "读取失败"},
                                              {"success", false}}})
                                .dump();
  // The listed entry of a goal, its own id and times left out and its goal written as `as`.
  const auto entry_of = [&](const std::string& goal, const std::string& as) -> Json {
    const auto listed = page.invoke(std::string("list_memories"), Json::object());
    EXPECT_TRUE(listed) << listed.error();
    for (Json m : listed.value_or(Json::object()).value("memories", Json::array())) {
      std::string text = m.dump();
      if (text.find(goal) == std::string::npos) continue;
      for (auto at = text.find(goal); at != std::string::npos; at = text.find(goal, at + as.size())) text.replace(at, goal.size(), as);
      Json entry = Json::parse(text);
      for (const char* own : {"id", "created_at", "updated_at"}) entry.erase(own);
      return entry;
    }
    return nullptr;
  };
  for (int rating : {5, 1}) {
    SCOPED_TRACE(rating);
    const std::string phone_goal = fmt::format("手机评价的任务 {}", rating);
    const std::string window_goal = fmt::format("窗口评价的任务 {}", rating);
    const Reply rated = post("/rating", Json{{"rating", rating}, {"comment", "先按月份归档"}, {"tools_summary", "Glob, Read"},
                                             {"steps_json", steps}, {"session_id", "s-rate"}, {"goal", phone_goal}});
    ASSERT_EQ(rated.status, 200) << rated.body;
    ASSERT_TRUE(page.invoke(std::string("submit_execution_rating"),
                            Json{{"goal", window_goal}, {"rating", rating}, {"comment", "先按月份归档"},
                                 {"toolsSummary", "Glob, Read"}, {"stepsJson", steps}, {"sessionId", "s-rate"}}));
    const Json phone = entry_of(phone_goal, "(goal)");
    ASSERT_TRUE(phone.is_object());
    EXPECT_EQ(phone, entry_of(window_goal, "(goal)"));
    const std::string kept = phone.dump();
    for (const char* part : {"先按月份归档", "s-rate", rating == 5 ? "Glob → Read" : "rating_1"}) {
      EXPECT_NE(kept.find(part), std::string::npos) << part << " in " << kept;
    }
  }
  // The steps each sent are the conversation's steps as the session history tells them.
  const auto detail = page.invoke(std::string("get_session_detail"), Json{{"sessionId", "s-rate"}});
  ASSERT_TRUE(detail) << detail.error();
  ASSERT_EQ(detail->size(), 4u) << detail->dump();
  for (const Json& turn : *detail) EXPECT_EQ(turn["steps_summary"], Json::array({"Glob", "Read"})) << turn.dump();
}

// A run's request for the user's input, answered from the phone: the phone's live stream hears the request
// with the fields the tool filed, the phone's answer goes to the model (or, for a sensitive request, only
// its placeholder does), and the windows hear that the phone answered it.
TEST_F(MobileRoutesTest, ARunsRequestForInputIsAnsweredFromThePhone) {
  with_user_input = true;
  auto phone = phone_on_the_stream();
  ASSERT_TRUE(phone);
  struct Case {
    bool sensitive;
    std::string value;
  };
  std::size_t from = 0;
  std::size_t requests = 0;
  for (const Case& c : {Case{false, "京A·12345"}, Case{true, "246810"}}) {
    SCOPED_TRACE(c.sensitive ? "sensitive" : "plain");
    const Json args = {{"title", "车牌号"}, {"prompt", "请输入车牌号"}, {"sensitive", c.sensitive}, {"input_type", "text"}};
    push(tool_answer({call("u1", "request_user_input", args.dump())}));
    push(text_answer("收到"));
    auto answered = std::async(std::launch::async, [&] { return post("/message", Json{{"message", "帮我登记车辆"}}); });
    const auto asked = phone->wait_line([](const std::string& l) { return l.find(R"("type":"user_input_request")") != std::string::npos; },
                                        from, 60s);
    ASSERT_TRUE(asked) << fmt::format("{}", fmt::join(phone->lines(), "\n"));
    from = phone->lines().size();
    Json request = Json::parse(*asked);
    const std::string id = request["action_id"];
    EXPECT_FALSE(id.empty());
    request.erase("action_id");
    EXPECT_EQ(request, (Json{{"type", "user_input_request"}, {"title", "车牌号"}, {"prompt", "请输入车牌号"},
                             {"sensitive", c.sensitive}, {"input_type", "text"}}));
    const Reply sent = post("/user-input", Json{{"action_id", id}, {"value", c.value}});
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(sent.body, "");
    const Reply done = answered.get();
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.json()["message"], "收到");
    requests += 2;
    ASSERT_EQ(server.requests().size(), requests);
    const std::string tool_message = Json::parse(server.requests()[requests - 1].body)["messages"].back().dump();
    EXPECT_EQ(tool_message.find(c.value) != std::string::npos, !c.sensitive) << tool_message;
    EXPECT_EQ(window_events("mobile-user-input-resolved").back(), (Json{{"action_id", id}}.dump()));
    for (const auto& line : phone->lines()) EXPECT_EQ(c.sensitive && line.find(c.value) != std::string::npos, false) << line;
  }
}

// The phone's workflow controls on a real run of the workflow engine, and what the phone's live stream
// hears of it: a pause holds the run before its next step until the phone resumes it; a stop ends the run
// as stopped by the user.
TEST_F(MobileRoutesTest, ThePhonesWorkflowControlsHoldResumeAndStopARun) {
  using wfengine::engine_testing::make_workflow;
  using wfengine::engine_testing::tool_step;
  auto& engine = *state->workflows().engine();
  ASSERT_TRUE(engine.store().save(make_workflow("phone-wf", {tool_step("first", "first"), tool_step("second", "second")})));
  auto phone = phone_on_the_stream();
  ASSERT_TRUE(phone);

  std::mutex m;
  std::condition_variable_any cv;
  bool first_entered = false;
  bool first_released = false;
  bool resume_sent = false;
  std::optional<bool> second_after_resume;
  const auto tools = [&](const std::string& name, const Json&, std::stop_token stop) -> std::expected<std::string, std::string> {
    std::unique_lock l(m);
    if (name == "first") {
      first_entered = true;
      cv.notify_all();
      if (!cv.wait_for(l, stop, 30s, [&] { return first_released; })) return std::unexpected("stopped");
      return "first done";
    }
    second_after_resume = resume_sent;
    return "second done";
  };
  const auto run = [&] {
    wfengine::ExecuteRequest request;
    request.workflow_id = "phone-wf";
    request.fresh = true;
    request.tools = tools;
    return std::async(std::launch::async, [&engine, request = std::move(request)]() mutable {
      return engine.execute_workflow(std::move(request));
    });
  };
  const auto heard = [&](std::string_view event, std::string_view step, std::size_t from) {
    return phone->wait_line(
               [&](const std::string& l) {
                 const Json j = Json::parse(l, nullptr, false);
                 return j.is_object() && j.value("type", "") == "workflow_event" && j.value("event", "") == event &&
                        (step.empty() || j.value("step_id", "") == step);
               },
               from, 30s)
        .has_value();
  };

  auto paused_run = run();
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return first_entered; }));
  }
  EXPECT_EQ(post("/workflow-pause", Json{{"workflow_id", "phone-wf"}}).body, R"({"status":"paused"})");
  EXPECT_TRUE(engine.is_paused("phone-wf"));
  {
    std::lock_guard l(m);
    first_released = true;
    cv.notify_all();
  }
  // The first step gives its output; the second waits for the phone.
  ASSERT_TRUE(heard("step_run_output", "first", 0)) << fmt::format("{}", fmt::join(phone->lines(), "\n"));
  {
    std::lock_guard l(m);
    resume_sent = true;
  }
  EXPECT_EQ(post("/workflow-resume", Json{{"workflow_id", "phone-wf"}}).body, R"({"status":"resumed"})");
  const auto finished = paused_run.get();
  ASSERT_TRUE(finished) << finished.error().to_string();
  EXPECT_EQ(second_after_resume, std::optional<bool>(true));
  EXPECT_FALSE(engine.is_paused("phone-wf"));
  EXPECT_FALSE(engine.take_user_cancelled());
  ASSERT_TRUE(heard("run_completed", "", 0)) << fmt::format("{}", fmt::join(phone->lines(), "\n"));

  // A stop from the phone ends the next run while its first step holds.
  {
    std::lock_guard l(m);
    first_entered = false;
    first_released = false;
  }
  const std::size_t before_stop = phone->lines().size();
  auto stopped_run = run();
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return first_entered; }));
  }
  EXPECT_EQ(post("/workflow-stop", Json{{"workflow_id", "phone-wf"}}).body, R"({"status":"stopped"})");
  EXPECT_FALSE(stopped_run.get());
  EXPECT_TRUE(engine.take_user_cancelled());
  ASSERT_TRUE(heard("run_completed", "", before_stop)) << fmt::format("{}", fmt::join(phone->lines(), "\n"));
}

// A stop sent for a workflow that is not running (the phone showing a run that has just ended) is answered
// as usual but stops nothing: the agent whose run of another workflow goes on meanwhile is not told the user
// ended it, and that run goes through.
TEST_F(MobileRoutesTest, APhonesStopWithoutARunIsNotReportedAsAnotherRunsStop) {
  using wfengine::engine_testing::make_workflow;
  using wfengine::engine_testing::tool_step;
  const auto engine = state->workflows().engine();
  ASSERT_TRUE(engine->store().save(make_workflow("idle-wf", {tool_step("only", "only")})));
  ASSERT_TRUE(engine->store().save(make_workflow("busy-wf", {tool_step("hold", "hold")})));

  velkor::testing::Gate hold;
  wfengine::AgentWorkflowPort agent(engine);
  auto agent_run = std::async(std::launch::async, [&] {
    auto ran = agent.execute(
        "busy-wf", std::nullopt, {},
        [&](const std::string&, const Json&, std::stop_token stop) -> std::expected<std::string, std::string> {
          if (stop.stop_requested() || !hold.wait()) return std::unexpected("stopped");
          return "held";
        },
        nullptr, runtime::Mode::Leader);
    return std::pair{std::move(ran), agent.take_user_cancelled()};
  });
  ASSERT_TRUE(hold.wait_arrived());

  EXPECT_EQ(post("/workflow-stop", Json{{"workflow_id", "idle-wf"}}).body, R"({"status":"stopped"})");
  hold.release();
  auto [ran, told_stopped] = agent_run.get();
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_FALSE(told_stopped);
}

// A pause sent while the workflow is idle (the phone showing a run that has just ended) is answered as
// usual but kept for nothing: the workflow's next run, a schedule's at 09:00 say, runs through and frees
// the run slot.
TEST_F(MobileRoutesTest, APhonesPauseWithoutARunLeavesTheNextRunFree) {
  using wfengine::engine_testing::make_workflow;
  using wfengine::engine_testing::tool_step;
  auto& engine = *state->workflows().engine();
  ASSERT_TRUE(engine.store().save(make_workflow("idle-wf", {tool_step("only", "only")})));

  EXPECT_EQ(post("/workflow-pause", Json{{"workflow_id", "idle-wf"}}).body, R"({"status":"paused"})");
  EXPECT_FALSE(engine.is_paused("idle-wf"));

  wfengine::ExecuteRequest request;
  request.workflow_id = "idle-wf";
  request.fresh = true;
  request.source = wfengine::RunSource::Schedule;
  request.tools = [](const std::string&, const Json&, std::stop_token) -> std::expected<std::string, std::string> {
    return "done";
  };
  auto next = std::async(std::launch::async, [&engine, request = std::move(request)]() mutable {
    return engine.execute_workflow(std::move(request));
  });
  const bool ended = next.wait_for(30s) == std::future_status::ready;
  // A run held by a kept pause is let go, so the test ends either way.
  if (!ended) engine.resume_workflow("idle-wf");
  ASSERT_TRUE(ended) << "the next run stood paused";
  const auto finished = next.get();
  ASSERT_TRUE(finished) << finished.error().to_string();
  EXPECT_EQ(engine.active_run_info(), std::nullopt);
}

}  // namespace
}  // namespace velkor::shell

namespace velkor::shell {
using namespace velkor::app;
namespace {

// What each front door answers for every outcome of one submission, each through its own adapter over the
// same run service: the window's command, the phone's route and the relay's task handler.
struct DoorAnswers {
  std::string window;  // the command's JSON answer, or "error: " and its text
  int phone_status = 0;
  std::string phone;
  std::string relay;  // the task's result text, or "error: " and its text; empty: no such message there
};

// The runs' stamps on a clock that stands still: every repeat below falls within seconds of the last run.
struct StillRunClock {
  velkor::testing::FakeClock run_clock;
};
class FrontDoorAnswersTest : protected StillRunClock, public MobileRoutesTest {
 protected:
  FrontDoorAnswersTest() : MobileRoutesTest(run_clock) {}
};

TEST_F(FrontDoorAnswersTest, EverySubmitOutcomeAsEachFrontDoorAnswersIt) {
  CommandRegistry window;
  run::register_run_commands(window, runs);
  const auto relay = relay_task_handler(runs);
  const auto ask = [&](const Json& body, bool relay_too = true) {
    DoorAnswers got;
    Json args = body;
    if (args.contains("send_id")) {
      args["sendId"] = args["send_id"];
      args.erase("send_id");
    }
    auto w = window.invoke("send_message_cmd", args);
    got.window = w ? w->dump() : "error: " + w.error();
    const Reply p = post("/message", body);
    got.phone_status = p.status;
    got.phone = p.body;
    if (relay_too) {
      auto r = relay(body["message"].get<std::string>(), CancelFlag());
      got.relay = r ? *r : "error: " + r.error();
    }
    return got;
  };
  const auto expect = [](const DoorAnswers& got, const DoorAnswers& want, std::string_view row) {
    EXPECT_EQ(got.window, want.window) << row;
    EXPECT_EQ(got.phone_status, want.phone_status) << row;
    EXPECT_EQ(got.phone, want.phone) << row;
    EXPECT_EQ(got.relay, want.relay) << row;
  };
  const std::string empty_error = R"({"error":"Message cannot be empty"})";

  // Ran: each door's message is a run of its own.
  for (int i = 0; i < 3; ++i) push(text_answer("你好，我在"));
  const std::string ran = R"({"success":true,"message":"你好，我在","steps_count":0})";
  expect(ask(Json{{"message", "你好"}}), {ran, 200, ran, "你好，我在"}, "ran");
  EXPECT_EQ(server.request_count(), 3u);

  // Repeated: the sending a run that ended before its leader was made kept (the configuration file did not
  // load then), again within seconds, is answered without a run.
  std::filesystem::create_directories(config_file.parent_path());
  std::ofstream(config_file) << "[[providers]\n";
  EXPECT_EQ(runs->submit({.message = "再说一遍", .send_id = "d1"}).error().code, app::run::SubmitRefusal::ConfigUnreadable);
  std::filesystem::remove(config_file);
  const std::string repeated = R"({"success":true,"message":"","steps_count":0})";
  expect(ask(Json{{"message", "再说一遍"}, {"send_id", "d1"}}, false), {repeated, 200, repeated, ""}, "repeated");
  EXPECT_EQ(server.request_count(), 3u);

  expect(ask(Json{{"message", "  "}}), {"error: Message cannot be empty", 400, empty_error, "error: Message cannot be empty"},
         "empty");

  // Finalizing: nothing joins the round and nothing starts; the phone turns an empty message away alike.
  state->signals().set_execution_stage(kStageFinalizing);
  expect(ask(Json{{"message", "还有一件事"}}),
         {R"({"success":true,"message":"","rejected":"finalizing","steps_count":0})", 409, R"({"error":"finalizing"})",
          "error: busy"},
         "finalizing");
  expect(ask(Json{{"message", ""}}), {"error: Message cannot be empty", 409, R"({"error":"finalizing"})",
                                      "error: Message cannot be empty"},
         "empty while finalizing");
  expect(ask(Json{{"message", "再说一遍"}, {"send_id", "d1"}}, false), {repeated, 409, R"({"error":"finalizing"})", ""},
         "repeated while finalizing");
  state->signals().set_execution_stage(kStageIdle);

  // Busy: the stage was idle when read, and another run claimed the execution while this one took the
  // gate. The phone joins that run; the window and the relay are told it is running.
  const std::string busy = "error: " + std::string("Task is already running, please wait for completion");
  const auto claimed_by_another = [&] { state->signals().set_execution_stage(kStageRunning); };
  DoorAnswers raced;
  race_clock.arm(claimed_by_another);
  auto w = window.invoke("send_message_cmd", Json{{"message", "也看看日志目录"}});
  raced.window = w ? w->dump() : "error: " + w.error();
  state->signals().set_execution_stage(kStageIdle);
  race_clock.arm(claimed_by_another);
  const Reply p = post("/message", Json{{"message", "也看看日志目录"}});
  raced.phone_status = p.status;
  raced.phone = p.body;
  state->signals().set_execution_stage(kStageIdle);
  race_clock.arm(claimed_by_another);
  auto r = relay("也看看日志目录", CancelFlag());
  raced.relay = r ? *r : "error: " + r.error();
  state->signals().set_execution_stage(kStageIdle);
  expect(raced, {busy, 200, R"({"status":"append","message":"也看看日志目录"})", busy}, "busy");
  EXPECT_EQ(state->inbox().read()->append_queue, std::vector<std::string>{"也看看日志目录"});
  state->inbox().write()->append_queue.clear();

  // The gate refuses while another holder keeps the execution lease: every door carries its text.
  {
    auto held = acquire_execution_body_with_owner(state->automation().gate(), "another run");
    ASSERT_TRUE(held);
    const DoorAnswers got = ask(Json{{"message", "整理一下"}});
    ASSERT_TRUE(got.window.starts_with("error: ")) << got.window;
    const std::string text = got.window.substr(7);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(got.phone_status, 500);
    EXPECT_EQ(Json::parse(got.phone)["error"], text);
    EXPECT_EQ(got.relay, got.window);
  }
  EXPECT_EQ(server.request_count(), 3u);

  // While a round runs: appended once (queued, or the paused round's answer), a repeat of the main
  // instruction dropped, images not taken.
  auto running = start_held("整理下载目录");
  expect(ask(Json{{"message", "顺便删掉空文件夹"}}),
         {R"({"success":true,"message":"顺便删掉空文件夹","appended":true,"steps_count":0})", 200,
          R"({"status":"append","message":"顺便删掉空文件夹","images_dropped":false})", "顺便删掉空文件夹"},
         "appended");
  EXPECT_EQ(state->inbox().read()->append_queue, std::vector<std::string>{"顺便删掉空文件夹"});
  expect(ask(Json{{"message", " 整理下载目录"}}),
         {R"({"success":true,"message":" 整理下载目录","appended":true,"steps_count":0})", 200,
          R"({"status":"append","message":" 整理下载目录","images_dropped":false})", " 整理下载目录"},
         "duplicate of the main instruction");
  // The running round's own message sent again right after the last run ended.
  expect(ask(Json{{"message", "整理下载目录"}}),
         {repeated, 200, R"({"status":"append","message":"整理下载目录","images_dropped":false})", "done"},
         "repeated while running");
  expect(ask(Json{{"message", " "}, {"images", {"data:image/png;base64,AA"}}}, false),
         {R"({"success":true,"message":" ","appended":true,"image_warning":"追加指令只带文字：随附的图片和引用没有交给正在执行的任务","steps_count":0})",
          400, empty_error, ""},
         "images only");
  EXPECT_EQ(state->inbox().read()->append_queue.size(), 1u);

  const std::string id = send("POST", "/pause").json()["action_id"];
  expect(ask(Json{{"message", "改用英文回答"}}),
         {R"({"success":true,"message":"改用英文回答","appended":true,"steps_count":0})", 200,
          R"({"status":"append","message":"改用英文回答","images_dropped":false})", "改用英文回答"},
         "the paused round's answer");
  // Each door's answer is kept: the paused loop reads them together.
  EXPECT_EQ(agent::peek_pause_decision(state->signals(), id),
            agent::PauseDecision::append("改用英文回答\n改用英文回答\n改用英文回答"));
  EXPECT_EQ(state->inbox().read()->append_queue.size(), 1u);
  EXPECT_EQ(post("/resume", Json{{"action_id", id}}).body, R"({"status":"resumed"})");

  push(text_answer("done"));
  gate.open();
  EXPECT_EQ(running.get().status, 200);
  EXPECT_FALSE(runs->is_busy());

  // Stopping: the application is going away and starts nothing more.
  runs->stop();
  const std::string stopping = "the application is stopping; the message was not run";
  DoorAnswers late;
  auto refused = window.invoke("send_message_cmd", Json{{"message", "窗口的最后一件事"}});
  late.window = refused ? refused->dump() : "error: " + refused.error();
  const Reply phone_late = post("/message", Json{{"message", "手机的最后一件事"}});
  late.phone_status = phone_late.status;
  late.phone = phone_late.body;
  auto relayed = relay("中继的最后一件事", CancelFlag());
  late.relay = relayed ? *relayed : "error: " + relayed.error();
  expect(late, {"error: " + stopping, 500, Json{{"error", stopping}}.dump(), "error: " + stopping}, "stopping");
  EXPECT_EQ(state->signals().execution_stage(), kStageIdle)
      << "a message refused at the stop left the stage taken";
}

// One message from the phone with every companion a message may carry, through the real phone server to
// the run, the model and back: what the model is sent, what the phone is answered, what its live stream
// hears and what the conversation keeps, field by field.
TEST_F(MobileRoutesTest, APhonesMessageAndItsCompanionsReachTheModelAndComeBack) {
  std::filesystem::create_directories(home.root() / "plugin" / "knowledge");
  std::ofstream(home.root() / "plugin" / "knowledge" / "weekly.md") << "周三交周报";
  const std::string pixel =
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  const auto pixel_file = home.root() / "pixel.png";
  std::ofstream(pixel_file, std::ios::binary) << *session::decode_base64(pixel.substr(pixel.find(',') + 1));
  push(text_answer("好的，老板"));

  auto phone = phone_on_the_stream();
  ASSERT_TRUE(phone);

  const Json body = {
      {"message", " 看看这张图 "},
      {"images", {pixel}},
      {"history", {{{"role", "user"}, {"content", "早上好"}}, {{"role", "assistant"}, {"content", "早"}}}},
      {"relation", {{"assistantName", "小柯"}, {"userLabel", "老板"}, {"persona", "说话简短"}}},
      {"mode", "leader"},
      {"references", {{{"type", "knowledge"}, {"id", "weekly"}, {"label", "周报"}},
                      {{"type", "quote"}, {"id", "q1"}, {"label", "上次说的"}}}},
      {"send_id", "phone-7"},
      {"new_session", true}};
  const Reply answer = post("/message", body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The answer, with the warning that the model saw no picture.
  EXPECT_EQ(answer.body, R"({"success":true,"message":"好的，老板",)"
                         R"("image_warning":"AI 看不到这张图片：请在 模型管理 → 图像音频模型 → 图像理解 中选一个能看图的模型",)"
                         R"("steps_count":0})");

  // What the model was sent.
  ASSERT_EQ(server.requests().size(), 1u);
  const Json sent = Json::parse(server.requests()[0].body);
  const Json& messages = sent["messages"];
  ASSERT_GE(messages.size(), 2u) << sent.dump(1);
  const std::string system = messages[0]["content"].is_string() ? messages[0]["content"].get<std::string>()
                                                                  : messages[0]["content"].dump();
  struct Expect {
    std::string_view what;
    bool found;
  };
  // The bytes of the file the user's message names as the attached picture.
  const auto saved_picture = [](const std::string& text) -> std::string {
    static constexpr std::string_view kSaved = "已保存至: ";
    const auto at = text.find(kSaved);
    if (at == std::string::npos) return "(no picture named)";
    const auto from = at + kSaved.size();
    return velkor::testing::read_file(text.substr(from, text.find(']', from) - from));
  };
  const Json& last = messages.back();
  const std::string user = last["content"].dump();
  const Expect rows[] = {
      {"relation: the assistant's name", system.find("你是 小柯") != std::string::npos},
      {"relation: the user's label", system.find("始终以「老板」称呼对方") != std::string::npos},
      {"relation: the persona", system.find("**人格设定（Persona）**：说话简短") != std::string::npos},
      // A new conversation starts empty: the phone's history is only what a run falls back on when it has
      // no conversation of its own to go on with.
      {"new_session: no earlier words", messages.size() == 2 && user.find("早上好") == std::string::npos},
      {"message", last["role"] == "user" && user.find(" 看看这张图 ") != std::string::npos},
      {"references: the knowledge document", user.find("[knowledge] 周报:\\n周三交周报") != std::string::npos},
      {"references: the quote", user.find("[quote]\\n上次说的") != std::string::npos},
      // The model does not see pictures: the picture is kept in the media folder and the model told where.
      {"images", saved_picture(user) == velkor::testing::read_file(pixel_file)},
  };
  for (const auto& row : rows) EXPECT_TRUE(row.found) << row.what << "\nsystem: " << system << "\nmessages: " << messages.dump(1);

  // What the phone's live stream heard of it.
  ASSERT_TRUE(phone->wait_line([](const std::string& l) { return l.find(R"("type":"leader_done")") != std::string::npos
                                                               || l.find(R"("type":"execution_completed")") != std::string::npos; },
                              0, 60s))
      << fmt::format("{}", fmt::join(phone->lines(), "\n"));
  std::vector<Json> heard;
  for (const auto& line : phone->lines()) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("type")) heard.push_back(std::move(j));
  }
  const auto first = [&](std::string_view type) -> Json {
    for (const auto& j : heard) {
      if (j["type"] == type) return j;
    }
    return nullptr;
  };
  EXPECT_EQ(first("session_changed"), (Json{{"type", "session_changed"}, {"session_id", ""}}));
  EXPECT_EQ(first("message_accepted"), (Json{{"type", "message_accepted"}, {"send_id", "phone-7"}, {"source", "mobile"}}));
  const Json received = first("user_message_received");
  ASSERT_TRUE(received.is_object()) << fmt::format("{}", fmt::join(phone->lines(), "\n"));
  EXPECT_EQ(received["source"], "mobile");
  EXPECT_EQ(received["images"], Json::array({pixel}));
  EXPECT_NE(received["content"].get<std::string>().find("看看这张图"), std::string::npos) << received.dump();

  // What the conversation keeps, as the phone's history reads it.
  const Reply history = send("GET", "/history");
  ASSERT_EQ(history.status, 200) << history.body;
  const Json kept = history.json();
  ASSERT_GE(kept.size(), 2u) << kept.dump(1);
  EXPECT_EQ(kept[kept.size() - 1]["content"], "好的，老板") << kept.dump(1);
  EXPECT_EQ(kept[kept.size() - 2]["role"], "user") << kept.dump(1);
  // The relation the message carried names the two sides from now on; the persona stays with the desktop.
  EXPECT_EQ(send("GET", "/identity").body, R"({"assistantName":"小柯","userLabel":"老板"})");
}

}  // namespace
}  // namespace velkor::shell
