// The workflow enhanced mode over the program's application: the two commands and the binding that a
// workflow run performs when it creates its agent.

#include <gtest/gtest.h>

#include <string>

#include "core/command_registry.hpp"
#include "src/commands/model_commands.hpp"
#include "app/application.hpp"
#include "session/session.hpp"
#include "app/enhanced_mode.hpp"
#include "app/settings_service.hpp"
#include "app/shelf/shelf.hpp"
#include "store/db.hpp"
#include "support/temp_env.hpp"
#include "support/run_service_seam.hpp"

namespace velkor::shell::enhanced_test {
using namespace velkor::app;
namespace {

namespace fs = std::filesystem;

class EnhancedMode : public ::testing::Test {
 protected:
  EnhancedMode() : state(with_database(Services::create(config::ConfigLocation(home.root() / "cfg" / "providers.toml")))) {
    enhanced::register_enhanced_mode_commands(registry, mode_deps());
  }

  // A database beside the data, where the shelf stores each conversation with its mode.
  Services with_database(Services services) {
    services.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
    return services;
  }
  app::enhanced::ModeDeps mode_deps() {
    return enhanced_mode_deps(state.services(), state.model(), state.signals(), state.agents(), state.runs(), state.conversations());
  }
  void set_mode(const std::string& mode) { state.runs()->restore_mode(mode); }
  // An edit of the configuration made outside the program, then the settings' next publication (what
  // their watcher does).
  void write_config(std::string_view text) {
    home.dir().write(home.root() / "cfg" / "providers.toml", text);
    state.services().settings->republish();
  }
  // Makes `session` the backed-up active conversation and answers its id.
  std::string back_up(const session::Session& session) {
    velkor::app::run::RunServiceSeam::back_up(*state.runs(), session::SessionText(std::string(session.to_json_text())));
    return session.id;
  }
  std::optional<bool> entry(const std::string& id) {
    return choices().chosen_for(id);
  }
  std::optional<bool> pending() { return choices().pending(); }
  app::enhanced::EnhancedModes& choices() { return *state.conversations().enhanced(); }
  Json status(bool enabled, bool configured = false) {
    return Json{{"enabled", enabled}, {"configured", configured}, {"status", "unsupported_platform"}};
  }

  velkor::testing::TempHome home;
  Application state;
  CommandRegistry registry;
};

TEST_F(EnhancedMode, OutsideWorkflowModeItIsOffAndCannotBeSet) {
  choices().set_effective(true);
  for (const char* mode : {"leader", "custom"}) {
    set_mode(mode);
    EXPECT_EQ(registry.invoke("get_workflow_enhanced_mode", Json::object()).value(), status(false));
    EXPECT_FALSE(choices().effective());
    EXPECT_EQ(registry.invoke("set_workflow_enhanced_mode", {{"enabled", true}}).error(), "当前不在 Workflow 模式");
  }
  set_mode("workflow");
  state.signals().set_execution_stage(kStageRunning);
  EXPECT_EQ(registry.invoke("set_workflow_enhanced_mode", {{"enabled", true}}).error(),
            "任务执行中，停止后才能切换增强模式");
  EXPECT_FALSE(pending());
}

// Chosen before the conversation has an id, the switch waits as pending and lands on the first agent.
TEST_F(EnhancedMode, APendingChoiceIsBoundToTheFirstAgent) {
  set_mode("workflow");
  EXPECT_EQ(registry.invoke("set_workflow_enhanced_mode", {{"enabled", true}}).value(), status(true));
  EXPECT_EQ(pending(), true);
  EXPECT_EQ(registry.invoke("get_workflow_enhanced_mode", Json::object()).value(), status(true));

  EXPECT_TRUE(choices().bind("s-new", std::nullopt));
  EXPECT_EQ(entry("s-new"), true);
  EXPECT_FALSE(pending());
  EXPECT_TRUE(choices().effective());

  // Without a choice the next new conversation starts off, and that is recorded too.
  EXPECT_FALSE(choices().bind("s-other", std::nullopt));
  EXPECT_EQ(entry("s-other"), false);
  EXPECT_FALSE(choices().effective());
}

// A continuing conversation that gets a new agent takes its switch along; a pending value is dropped.
TEST_F(EnhancedMode, AContinuingConversationMovesItsSwitchToTheNewAgent) {
  choices().choose_for("s-prev", true);
  choices().keep_pending(false);
  EXPECT_TRUE(choices().bind("s-next", "s-prev"));
  EXPECT_EQ(entry("s-next"), true);
  EXPECT_FALSE(entry("s-prev"));
  EXPECT_FALSE(pending());
  EXPECT_TRUE(choices().effective());
}

// Switching to or resuming a conversation puts its own choice in force and voids a pending one.
TEST_F(EnhancedMode, TheShelfSetsTheEffectiveSwitchAndClearsAPendingOne) {
  choices().keep_pending(true);
  state.conversations().shelf()->deps().set_workflow_enhanced_mode(true);
  EXPECT_TRUE(choices().effective());
  EXPECT_FALSE(pending());
  state.conversations().shelf()->deps().set_workflow_enhanced_mode(false);
  EXPECT_FALSE(choices().effective());
}

TEST_F(EnhancedMode, TheBackedUpConversationIsTheOneTheSwitchRefersTo) {
  set_mode("workflow");
  velkor::app::run::RunServiceSeam::back_up(*state.runs(), session::SessionText(std::string("{not a conversation")));
  EXPECT_FALSE(app::enhanced::workflow_backup_session_id(mode_deps()));

  // A conversation the shelf knows as a workflow conversation (stored with its mode) counts.
  const auto& shelf = state.conversations().shelf();
  auto workflow_conv = session::Session::create();
  workflow_conv.push_user("按清单整理下载目录");
  shelf->persist_and_mirror("workflow", workflow_conv);
  EXPECT_EQ(app::enhanced::workflow_backup_session_id(mode_deps()), back_up(workflow_conv));
  EXPECT_EQ(registry.invoke("set_workflow_enhanced_mode", {{"enabled", true}}).value(), status(true));
  EXPECT_EQ(entry(workflow_conv.id), true);
  EXPECT_FALSE(pending());

  // Another mode's conversation counts only once it has a switch of its own.
  auto leader_conv = session::Session::create();
  leader_conv.push_user("你好");
  shelf->persist_and_mirror("leader", leader_conv);
  back_up(leader_conv);
  EXPECT_FALSE(app::enhanced::workflow_backup_session_id(mode_deps()));
  EXPECT_EQ(registry.invoke("get_workflow_enhanced_mode", Json::object()).value(), status(false));
  choices().choose_for(leader_conv.id, true);
  EXPECT_EQ(app::enhanced::active_workflow_session_id(mode_deps()), leader_conv.id);
  EXPECT_EQ(registry.invoke("get_workflow_enhanced_mode", Json::object()).value(), status(true));

  set_mode("leader");
  EXPECT_FALSE(app::enhanced::active_workflow_session_id(mode_deps()));
}

TEST_F(EnhancedMode, ConfiguredFollowsTheDecisionServiceKey) {
  set_mode("workflow");
  write_config("[dravik]\napi_key = \"  \"\n");
  EXPECT_EQ(registry.invoke("get_workflow_enhanced_mode", Json::object()).value(), status(false, false));
  write_config("[dravik]\napi_key = \"dk-123\"\n");
  EXPECT_EQ(registry.invoke("set_workflow_enhanced_mode", {{"enabled", false}}).value(), status(false, true));

  write_config("[dravik\napi_key = ");
  for (const char* name : {"get_workflow_enhanced_mode", "set_workflow_enhanced_mode"}) {
    auto answer = registry.invoke(name, {{"enabled", true}});
    ASSERT_FALSE(answer) << name;
    EXPECT_TRUE(answer.error().starts_with("读取增强判断模型配置失败: ")) << answer.error();
  }
  EXPECT_EQ(pending(), false) << "a failed set changes nothing";
}

}  // namespace
}  // namespace velkor::shell::enhanced_test
