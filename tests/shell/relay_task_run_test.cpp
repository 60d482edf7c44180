// Relayed tasks as the program wires them (make_relay_host over the run service) against the mock relay on
// loopback and the loopback model server: stopping the relay loops while a relayed task runs stops the run
// that task started, and never a run another entry started.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "app/application.hpp"
#include "src/commands/run_commands.hpp"
#include "app/run/run_service.hpp"
#include "config/model_registry.hpp"
#include "fake_window_shell.hpp"
#include "mobile/lifecycle.hpp"
#include "relay/commands.hpp"
#include "relay/config.hpp"
#include "relay/service.hpp"
#include "run_test_support.hpp"
#include "runtime/runtime_fixture.hpp"
#include "src/commands/mobile_server.hpp"
#include "src/commands/relay_client.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "tools/registry.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/data_folder.hpp"
#include "utils/runtime.hpp"
#include "../relay/mock_relay.hpp"

namespace velkor::shell {
using namespace velkor::app;
namespace {

using namespace std::chrono_literals;
using relay::testing::MockRelay;
using relay::testing::of_type;
using velkor::runtime::testing::call;
using velkor::runtime::testing::text_answer;
using velkor::runtime::testing::tool_answer;
using velkor::testing::MockAnswer;
using velkor::testing::MockReply;
using velkor::testing::wait_until;
using velkor::testing::WireProtocol;

// A tool that holds its run until the test lets it go or the run is stopped, and says which happened.
class Hold {
 public:
  tools::ToolOutcome run(const tools::ToolCtx& ctx) {
    std::unique_lock l(m_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(l, ctx.stop, 60s, [&] { return open_; });
    if (ctx.stop.stop_requested()) ++stopped_;
    return ToolResult{.success = true, .output = "held", .error = std::nullopt, .exit_code = 0};
  }
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  int entered() const {
    std::lock_guard l(m_);
    return entered_;
  }
  int stopped() const {
    std::lock_guard l(m_);
    return stopped_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  bool open_ = false;
  int entered_ = 0;
  int stopped_ = 0;
};

class RelayTaskRunTest : public ::testing::Test {
 protected:
  RelayTaskRunTest() {
    state = testing::state_with_database(home);
    app::run::RunOptions o;
    o.load_registry = [this] { return config::ModelRegistry::from_toml_text(testing::mock_model_config(model)); };
    o.leader_tools = [this] {
      tools::ToolRegistry r;
      r.register_tool(tools::ToolDef{.name = "hold",
                                     .description = "waits",
                                     .parameters = Json{{"type", "object"}, {"properties", Json::object()}},
                                     .category = ToolCategory::General,
                                     .handler = [this](const Json&, const tools::ToolCtx& ctx) { return hold.run(ctx); }});
      return r;
    };
    o.exec_tools = [] { return tools::ToolRegistry(); };
    o.plugin_root = home.root() / "plugin";
    EXPECT_TRUE(state->replace_runs(std::move(o)));
    runs = state->runs();
  }
  ~RelayTaskRunTest() override {
    hold.open();
    if (relay_host && relay_host->service) relay_host->service->stop();
    if (mobile_host) {
      EXPECT_TRUE(mobile::stop_server(*mobile_host));
    }
    // A task's handler still on the pool ends here, while the run service it calls is still there.
    state->services().blocking_pool->stop();
    runs->stop();
    state->services().runtime->stop();
  }

  void SetUp() override {
    ASSERT_TRUE(state->services().runtime->start());
    relay = std::make_unique<MockRelay>();
    relay::RelayClientConfig config{.enabled = true, .url = relay->url(), .device_id = "desktop-relay-stop",
                                    .token = relay->token(), .caller_token = "", .public_url = ""};
    ASSERT_TRUE(relay::save_config(config, state->services().folder->config() / "relay_client.json"));
    mobile_host = make_mobile_host(state->services(), state->signals(), state->events(), state->workflows(), state->phone(),
                                   state->appearance(), runs);
    mobile_host->runtime = state->services().runtime.get();
    // Phone access on: the relay's callers' tasks run only then.
    ASSERT_TRUE(mobile::start_server(*mobile_host, 0, mobile::Exposure::Lan));
    relay_host = make_relay_host(state->services(), runs, mobile_host);
    relay_host->service->spawn();
    ASSERT_EQ(relay->wait_for(of_type("device_connected")).size(), 1u);
  }

  // A turn that calls "hold" and then answers.
  void push_held_turn() {
    model.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(tool_answer({call("h1", "hold", "{}")}))));
    model.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("整理好了"))));
  }

  velkor::testing::TempHome home;
  velkor::testing::MockModelServer model;
  std::unique_ptr<Application> state;
  std::shared_ptr<app::run::RunService> runs;
  Hold hold;
  std::unique_ptr<MockRelay> relay;
  std::shared_ptr<mobile::MobileHost> mobile_host;
  std::shared_ptr<relay::RelayHost> relay_host;
};

TEST_F(RelayTaskRunTest, StoppingTheRelayWhileItsTaskRunsStopsThatRun) {
  push_held_turn();
  ASSERT_EQ(relay->control("send-device", R"({"type":"task","task_id":"t1","content":"整理下载目录"})"), 200);
  ASSERT_TRUE(wait_until([&] { return hold.entered() == 1; }, 30s));
  ASSERT_TRUE(runs->is_busy());

  relay_host->service->stop();
  // The run ends through its own stop: the tool is stopped and the turn goes no further. (A run left going
  // would end too, once the tool's time-out released it, but by asking the model for its next step.)
  ASSERT_TRUE(wait_until([&] { return !runs->is_busy(); }, 60s));
  // The run gives the tool up at its stop and answers at once; the tool sees its stop on its own thread,
  // which on a loaded machine may wake after the run has ended.
  EXPECT_TRUE(wait_until([&] { return hold.stopped() == 1; }, 30s)) << "the tool's stop never reached it";
  EXPECT_EQ(model.request_count(), 1u) << "the relayed run went on after the relay stopped";
  EXPECT_EQ(runs->execution_state().stage, "idle");
  // The loops stopped with the connection: the task is left unanswered, as the relay expects of a device
  // that goes away.
  ASSERT_EQ(relay->wait_for(of_type("device_closed")).size(), 1u);
  EXPECT_EQ(relay->count(of_type("device_message")), 0u);
}

TEST_F(RelayTaskRunTest, StoppingTheRelayLeavesTheRunItsTaskWasAppendedTo) {
  push_held_turn();
  auto window_run = std::async(std::launch::async, [&] { return run::window_answer(runs->submit({.message = "整理下载目录", .send_id = "w1"})); });
  ASSERT_TRUE(wait_until([&] { return hold.entered() == 1; }, 30s));

  ASSERT_EQ(relay->control("send-device", R"({"type":"task","task_id":"t2","content":"顺便清空回收站"})"), 200);
  const auto answers = relay->wait_for(of_type("device_message"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["text"], R"({"type":"result","task_id":"t2","content":"顺便清空回收站"})");

  relay_host->service->stop();
  ASSERT_EQ(relay->wait_for(of_type("device_closed")).size(), 1u);
  EXPECT_TRUE(runs->is_busy()) << "the window's run was stopped by the relay";
  EXPECT_EQ(hold.stopped(), 0);

  hold.open();
  ASSERT_EQ(window_run.wait_for(60s), std::future_status::ready);
  auto ended = window_run.get();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(ended->success);
}

// With phone access off (the phone server stopped, or hosting plugin pages alone on loopback) a relayed
// task is answered with an error and starts no run; with it on again, the next one runs.
TEST_F(RelayTaskRunTest, PhoneAccessOffRefusesRelayedTasks) {
  struct Case {
    const char* name;
    std::optional<mobile::Exposure> exposure;
  };
  int n = 0;
  for (const Case& c : {Case{"server stopped", std::nullopt}, Case{"plugin hosting on loopback", mobile::Exposure::LoopbackOnly}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mobile::stop_server(*mobile_host));
    if (c.exposure) {
      ASSERT_TRUE(mobile::start_server(*mobile_host, 0, *c.exposure));
    }
    const std::string id = "off" + std::to_string(++n);
    ASSERT_EQ(relay->control("send-device", R"({"type":"task","task_id":")" + id + R"(","content":"整理下载目录"})"), 200);
    const auto answers = relay->wait_for(of_type("device_message"), static_cast<std::size_t>(n));
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(answers.back()["text"], R"({"type":"error","task_id":")" + id + R"(","message":"中继访问已关闭"})");
    EXPECT_EQ(model.request_count(), 0u) << "a relayed task ran while phone access was off";
  }

  ASSERT_TRUE(mobile::stop_server(*mobile_host));
  ASSERT_TRUE(mobile::start_server(*mobile_host, 0, mobile::Exposure::Lan));
  model.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("整理好了"))));
  ASSERT_EQ(relay->control("send-device", R"({"type":"task","task_id":"on1","content":"整理下载目录"})"), 200);
  const auto answers = relay->wait_for(of_type("device_message"), 3);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers.back()["text"], R"({"type":"result","task_id":"on1","content":"整理好了"})");
}

}  // namespace
}  // namespace velkor::shell
