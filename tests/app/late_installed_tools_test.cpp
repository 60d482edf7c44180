// What the application installs on its registry after the run service was built serves the runs that
// follow: the workflow-design agent's UI-tree tools, and a saved workflow's steps, answer from the backend
// the window installs once the application stands, not "no semantic adapter"; and the agent is told that a
// semantic action it took can be saved in a workflow and replayed.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "app/app_run_fixture.hpp"
#include "desktop_tools/family.hpp"
#include "semantic_desktop/backend.hpp"
#include "semantic_desktop/entry.hpp"

namespace velkor::app::testing {
namespace {

using semantic_desktop::AutomationError;

// A UI tree that cannot be read: every read answers the same failure, so a result carrying its text came
// from this backend.
class UnreadableTree final : public semantic_desktop::ObservationSource {
 public:
  static constexpr std::string_view kText = "无障碍总线没有回应（测试）";

  std::expected<semantic_desktop::Observation, AutomationError> observe(const semantic_desktop::ObservationScope&,
                                                                        std::stop_token) const override {
    reads.fetch_add(1);
    return std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed, std::string(kText)));
  }
  std::expected<semantic_desktop::LocatedObservation, AutomationError> locate(const semantic_desktop::SemanticLocator&,
                                                                              std::stop_token) const override {
    return std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed, std::string(kText)));
  }
  std::expected<semantic_desktop::LocatedObservation, AutomationError> observe_locator(
      const semantic_desktop::SemanticLocator&, const semantic_desktop::ObservationScope&, std::stop_token) const override {
    return std::unexpected(AutomationError(AutomationError::Kind::ObservationFailed, std::string(kText)));
  }

  mutable std::atomic<int> reads{0};
};

// The text of the last tool message of a request body.
std::string last_tool_result(const std::string& body) {
  std::string out;
  const Json request = Json::parse(body);
  for (const auto& m : request["messages"]) {
    if (m.value("role", "") == "tool") out = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  }
  return out;
}

TEST_F(ApplicationRun, AUiTreeBackendInstalledAfterTheRunServiceServesTheWorkflowAgent) {
  // The application with a desktop family of no screen client: only the UI-tree tools come to the offer.
  state.reset();
  Services services = Services::create(config::ConfigLocation(config_file));
  services.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
  services.tools->desktop_family = std::make_shared<const desktop_tools::DesktopExecutorFamily>(desktop::DesktopClient(nullptr));
  state = std::make_unique<Application>(std::move(services));
  run::RunOptions options;
  options.plugin_root = home.root() / "plugin";
  options.emitter = [this] {
    return std::make_shared<ApprovingUser>(
        state->signals(),
        std::make_shared<CompoundEmitter>(CompoundEmitter::create(front_end, state->event_sources())));
  };
  windows_listen = windows_hear(*state, front_end);
  EXPECT_TRUE(state->replace_runs(std::move(options)));
  runs = state->runs();
  state->conversations().shelf()->start_up();
  ASSERT_TRUE(state->automation().set_permissions(
      ToolPermissions{.file_access = true, .web_search = true, .system_automation = true}));

  // Installed after the run service was built, as the window does once the application stands.
  const auto tree = std::make_shared<UnreadableTree>();
  state->services().tool_registry->update([&](tools::ToolRegistry& r) {
    r.set_semantic_backend(semantic_desktop::make_semantic_desktop_backend(tree, nullptr, nullptr));
  });

  const std::size_t before = server.request_count();
  server.push(WireProtocol::ChatCompletions,
              MockReply::sse(velkor::testing::chat_completions_sse(
                  tool_answer({call("c1", "desktop_semantic_observe", R"({"goal":"保存按钮"})")}))));
  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("读不到界面"))));
  auto answer = runs->submit({.message = "看看窗口里有什么", .mode = "workflow", .send_id = "tree-1", .new_session = true});
  ASSERT_TRUE(answer) << answer.error().text;

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), before + 2);
  // The backend is offered to the model ...
  std::vector<std::string> offered;
  const Json first = Json::parse(requests[before].body);
  for (const auto& tool : first.at("tools")) {
    offered.push_back(tool.at("function").at("name").get<std::string>());
  }
  EXPECT_NE(std::ranges::find(offered, "desktop_semantic_observe"), offered.end());
  EXPECT_NE(std::ranges::find(offered, "desktop_semantic_action"), offered.end());
  // ... with its saved steps' replay named as there.
  const std::string system = first.at("messages").at(0).value("content", std::string());
  const auto capability = system.find("## 当前桌面能力\n");
  ASSERT_NE(capability, std::string::npos) << system;
  const std::string note = system.substr(capability, system.find("\n\n", capability) - capability);
  EXPECT_NE(note.find("语义动作可通过候选返回的 workflow_step 保存并重放。"), std::string::npos) << note;
  EXPECT_EQ(note.find("当前未提供语义动作重放"), std::string::npos) << note;
  // ... and answers the call.
  const std::string result = last_tool_result(requests.back().body);
  EXPECT_EQ(result.find(semantic_desktop::kNoSemanticAdapter), std::string::npos) << result;
  EXPECT_NE(result.find(UnreadableTree::kText), std::string::npos) << result;
  EXPECT_EQ(tree->reads.load(), 1);

  // The registry the workflow engine runs a saved workflow's steps with was copied before the backend came;
  // its step reaches the same backend.
  const auto step = state->workflows().backend_tools()->execute("desktop_semantic_observe", Json{{"goal", "保存按钮"}}, {});
  const std::string step_text = step ? step->to_compact_json() : step.error();
  EXPECT_NE(step_text.find(UnreadableTree::kText), std::string::npos) << step_text;
  EXPECT_EQ(tree->reads.load(), 2);
}

// The application's own desktop family, as the program composes it: the UI-tree tools are offered from the
// first run after a backend is installed in the registry, whenever that is, and not before.
TEST_F(ApplicationRun, TheProgramsDesktopFamilyOffersTheUiTreeToolsOnceABackendIsInstalled) {
  compose_runs();
  ASSERT_TRUE(state->automation().set_permissions(
      ToolPermissions{.file_access = true, .web_search = true, .system_automation = true}));
  const auto offered_by_a_run = [&](const char* send_id) {
    const std::size_t before = server.request_count();
    server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("好的"))));
    auto answer = runs->submit({.message = "看看窗口里有什么", .mode = "workflow", .send_id = send_id, .new_session = true});
    EXPECT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(server.request_count(), before + 1);
    return offered_tools(server.requests().back().body);
  };

  const std::vector<std::string> without = offered_by_a_run("tree-0");
  EXPECT_TRUE(offers(without, "desktop_screenshot")) << "the pixel tools are offered all along";
  EXPECT_FALSE(offers(without, "desktop_semantic_observe"));

  state->services().tool_registry->update([&](tools::ToolRegistry& r) {
    r.set_semantic_backend(semantic_desktop::make_semantic_desktop_backend(std::make_shared<UnreadableTree>(), nullptr, nullptr));
  });
  const std::vector<std::string> with = offered_by_a_run("tree-1");
  EXPECT_TRUE(offers(with, "desktop_semantic_observe"));
  EXPECT_TRUE(offers(with, "desktop_semantic_action"));
}

}  // namespace
}  // namespace velkor::app::testing
