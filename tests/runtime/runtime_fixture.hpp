#pragma once
// A leader runtime against the loopback model server: the real chat-completions transport and model
// client, a registry of cheap tools, a recording event sink, the fake clock for the runtime's own waits
// (retry back-off, pauses, polls) and a fresh home folder.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../agent/recording_emitter.hpp"
#include "agent/security_gate.hpp"
#include "file_tools/file_tools.hpp"
#include "llm/client.hpp"
#include "llm/transport_test_util.hpp"
#include "runtime/runtime.hpp"
#include "store/db.hpp"
#include "store/session.hpp"
#include "support/fake_clock.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "tools/background_ledger.hpp"
#include "tools/definitions/tool_specs.hpp"
#include "tools/registry.hpp"

namespace velkor::runtime::testing {

using namespace std::chrono_literals;
using velkor::testing::FakeClock;
using velkor::testing::MockAnswer;
using velkor::testing::MockModelServer;
using velkor::testing::MockReply;
using velkor::testing::MockToolCall;
using velkor::testing::MockUsage;
using velkor::testing::RecordingEmitter;
using velkor::testing::TempHome;
using velkor::testing::WireProtocol;

inline MockAnswer text_answer(std::string text) {
  MockAnswer a;
  a.text = {std::move(text)};
  a.usage = MockUsage{100, 10, 0};
  return a;
}

inline MockAnswer tool_answer(std::vector<MockToolCall> calls, std::string text = {}) {
  MockAnswer a;
  if (!text.empty()) a.text = {std::move(text)};
  a.tool_calls = std::move(calls);
  a.finish_reason = "tool_calls";
  a.usage = MockUsage{100, 10, 0};
  return a;
}

inline MockToolCall call(std::string id, std::string name, std::string arguments) {
  return MockToolCall{std::move(id), std::move(name), {std::move(arguments)}};
}

// A model client over the chat-completions transport at the mock server.
inline std::shared_ptr<llm::ApiClient> mock_client(const MockModelServer& server) {
  llm::TransportTuning t = llm::testing::quick_tuning(system_clock());
  t.first_response_timeout = 20s;
  t.local_timeout_floor = 20s;
  t.local_timeout_ceiling = 80s;
  t.chunk_timeout = 20s;
  t.after_finish_timeout = 2s;
  auto transport = std::make_shared<llm::ChatCompletionsTransport>(llm::testing::chat_config(server.base_url()), std::nullopt, t);
  return std::make_shared<llm::LlmClient>(llm::LlmClient::with_transport_arc(transport));
}

// Declares what the product's tool of that name declares in its spec (none: the defaults), so the loops
// treat it as that tool.
inline tools::ToolDef tool(std::string name, tools::ToolHandler handler, ToolCategory category = ToolCategory::General) {
  const tools::ToolSpec* spec = tools::find_tool_spec(name);
  return tools::ToolDef{.name = std::move(name),
                        .description = "test tool",
                        .parameters = Json{{"type", "object"}, {"properties", Json::object()}},
                        .category = category,
                        .handler = std::move(handler),
                        .depends = {},
                        .declared = spec ? spec->declared : tools::ToolDeclaration{}};
}

inline tools::ToolOutcome ok(std::string output) {
  return ToolResult{.success = true, .output = std::move(output), .error = std::nullopt, .exit_code = 0};
}

// The static security rules refuse every call of one tool.
class DenyTool final : public agent::SecurityGuard {
 public:
  explicit DenyTool(std::string name) : name_(std::move(name)) {}
  agent::GuardVerdict check(std::string_view tool, const Json&) const override {
    return tool == name_ ? agent::GuardVerdict::block("危险操作已被拦截") : agent::GuardVerdict::allow();
  }

 private:
  std::string name_;
};

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      home.env().set(v, std::nullopt);
    }
    registry.register_tool(tool("echo", [this](const Json& args, const tools::ToolCtx&) -> tools::ToolOutcome {
      std::lock_guard lock(mutex);
      echoed.push_back(args);
      return ok("echo:" + args.value("text", std::string()));
    }));
  }

  void push(MockAnswer answer) { server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(answer))); }
  void push_status(int status, std::string body) { server.push(WireProtocol::ChatCompletions, MockReply::json(status, std::move(body))); }

  // On the test's fake clock, or on `run_clock` (the program's clock, for a run whose real handlers file
  // requests on it).
  std::unique_ptr<Runtime> build(RuntimeServices services = {}, const Clock* run_clock = nullptr) {
    services.signals = signals;
    services.inbox = inbox;
    services.clock = run_clock != nullptr ? run_clock : &clock;
    RuntimeConfig config;
    config.agent.model = "mock-model";
    config.agent.provider = provider;
    config.agent.max_iterations = max_iterations;
    config.tool_permissions = [p = switches] { return *p->lock(); };
    auto built = RuntimeBuilder()
                     .llm(llm ? llm : mock_client(server))
                     .tools(std::move(registry))
                     .config(std::move(config))
                     .emitter(emitter)
                     .pause_flag(pause_flag)
                     .services(std::move(services))
                     .build();
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }

  // Three runs of one conversation: one to its end, one the user stops (a tool of the test cancels it),
  // then one more; the last answered with `last_answer`.
  void run_stopped_between(Runtime& rt, std::string_view last_answer) {
    auto first = rt.run("回声一下", std::nullopt, cancel.begin_run());
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    auto stopped = rt.run("慢慢做", std::nullopt, cancel.begin_run());
    ASSERT_TRUE(stopped.has_value()) << stopped.error().to_string();
    EXPECT_EQ(stopped->text, "任务已被用户中断");
    cancel.reset();
    auto next = rt.run("继续", std::nullopt, cancel.begin_run());
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    EXPECT_EQ(next->text, last_answer);
  }

  // Each call of a request's assistant messages as (id, the content of its answer), after checking that the
  // tool messages directly following the message answer its calls in their order.
  static std::vector<std::pair<std::string, std::string>> answered_calls(const Json& messages) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (!messages[i].contains("tool_calls")) continue;
      std::size_t next_at = i + 1;
      for (const auto& c : messages[i].at("tool_calls")) {
        const std::string id = c.value("id", std::string());
        if (next_at >= messages.size()) {
          ADD_FAILURE() << "call " << id << " has no answer: " << messages.dump(1);
          return out;
        }
        EXPECT_EQ(messages[next_at].value("role", std::string()), "tool") << messages.dump(1);
        EXPECT_EQ(messages[next_at].value("tool_call_id", std::string()), id) << messages.dump(1);
        out.emplace_back(id, messages[next_at].value("content", std::string()));
        ++next_at;
      }
    }
    return out;
  }

  // The warnings of repeated security refusals in a request, after checking that its `calls` calls are each
  // followed directly by their result and that every warning comes after the last result.
  static std::vector<std::string> refusal_warnings(const Json& messages, std::size_t calls) {
    EXPECT_EQ(answered_calls(messages).size(), calls) << messages.dump(1);
    std::size_t last_result = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].value("role", "") == "tool") last_result = i;
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      std::string text = messages[i].dump();
      if (text.find("安全检查警告：你已被连续拒绝") == std::string::npos) continue;
      EXPECT_GT(i, last_result) << messages.dump(1);
      out.push_back(std::move(text));
    }
    return out;
  }

  // The conversation `id` as a restart reads it back from its snapshot in `db`.
  static Result<session::Session> stored_session(store::Database& db, std::string_view id) {
    auto stored = store::get_snapshot(db, id);
    if (!stored) return fail(stored.error());
    if (!*stored) return fail(VelkorError::io(fmt::format("no snapshot of {}", id)));
    return session::Session::from_json_text((*stored)->snapshot);
  }

  // The model requests the server received, as JSON bodies.
  std::vector<Json> bodies() const {
    std::vector<Json> out;
    for (const auto& r : server.requests()) out.push_back(Json::parse(r.body));
    return out;
  }

  TempHome home;
  MockModelServer server;
  FakeClock clock;
  SharedSignals signals;
  RunInbox inbox;
  tools::ToolRegistry registry;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<std::atomic<bool>> pause_flag = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t max_iterations = 1000;
  // The configuration segment the runtime's model is taken from, as the program sets it.
  std::string provider = "custom";
  // The user's switches as the runtime reads them at each call; a test may change them between calls.
  std::shared_ptr<Locked<ToolPermissions>> switches = std::make_shared<Locked<ToolPermissions>>(
      ToolPermissions{.file_access = true, .web_search = true, .system_automation = false});
  // The runtime's model client; null: mock_client(server).
  std::shared_ptr<llm::ApiClient> llm;
  CancelFlag cancel;
  std::mutex mutex;
  std::vector<Json> echoed;
};

// The real file and shell tools on `registry`, relative paths under `root`; answers the ledger the shell
// lists its running commands in.
inline std::shared_ptr<tools::BackgroundTaskRegistry> with_real_shell(tools::ToolRegistry& registry,
                                                                       const std::filesystem::path& root) {
  file_tools::FileToolServices files;
  files.project_dir = [root] { return root.string(); };
  files.ledger = registry.services()->ledger;
  file_tools::register_file_tools(registry, files);
  return files.ledger;
}

// The ledger's list as soon as it names a running command (empty when none comes within the bound).
inline std::vector<tools::BackgroundTask> listed_once_running(tools::BackgroundTaskRegistry& ledger) {
  std::vector<tools::BackgroundTask> listed;
  velkor::testing::wait_until([&] { return !(listed = ledger.list()).empty(); }, std::chrono::seconds(30));
  return listed;
}

// The tool-result contents of a session, in order.
inline std::vector<std::string> tool_results(const session::Session& s) {
  std::vector<std::string> out;
  for (const auto& m : s.messages) {
    for (const auto& b : m.content) {
      if (const auto* r = b.get_if<session::ContentBlock::ToolResult>()) out.push_back(r->content);
    }
  }
  return out;
}

}  // namespace velkor::runtime::testing
