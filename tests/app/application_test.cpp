#include "app/application.hpp"

#include <gtest/gtest.h>

#include "agent/task_runs.hpp"
#include "agent/tool_routing.hpp"
#include "config/config_loader.hpp"
#include "core/service_bridges.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"
#include "wfengine/engine.hpp"

namespace velkor::app {
namespace {

using velkor::testing::FakeClock;
using velkor::testing::TempHome;

TEST(ApplicationConstruction, EmptyConfigurationFolderGivesDefaultsAndOneWiredSetOfHandles) {
  TempHome home;
  Application state;

  const auto dir = home.config_home() / "velkor";
  EXPECT_EQ(state.model().config_file(), dir / "providers.toml");
  EXPECT_EQ(state.automation().permissions_path(), dir / "tool_permissions.json");
  EXPECT_FALSE(std::filesystem::exists(dir)) << "construction creates nothing";
  // The first search candidate of this state's configuration, and of no other.
  EXPECT_EQ(config::config_search_paths(state.services().config).front(), dir / "providers.toml");
  EXPECT_NE(config::config_search_paths().front(), dir / "providers.toml");
  EXPECT_NE(state.services().database, nullptr);

  EXPECT_FALSE(state.phone().relation()->read()->has_value());
  EXPECT_EQ(*state.automation().permissions()->lock(), ToolPermissions{});
  {
    auto rt = state.model().connection().lock();
    EXPECT_EQ(rt->refine_force_threshold, 0.5);
    EXPECT_EQ(rt->tool_permissions, ToolPermissions{});
    EXPECT_FALSE(rt->llama_config.has_value());
    EXPECT_FALSE(rt->context_window.has_value());
  }
  EXPECT_EQ(*state.run().current_mode()->read(), "leader");
  EXPECT_EQ(state.run().event_seq()->load(), 0u);
  EXPECT_FALSE(state.run().pause_flag()->load());
  EXPECT_FALSE(state.run().cancel_flag().is_cancelled());
  EXPECT_EQ(state.run().events().listeners(), 0u) << "no window and no phone server listens yet";
  EXPECT_FALSE(*state.phone().server()->lock());
  EXPECT_EQ(*state.appearance().theme().lock(), ThemeSnapshot{});
  EXPECT_EQ(state.appearance().theme().lock()->base, "dark");
  EXPECT_EQ(state.run().process_started_at_ms().load(), 0u);
  EXPECT_EQ(state.run().completed_at_ms().load(), 0u);

  // The registry and the engine act on the application's own signals, gate and cancel flag.
  const auto tools = state.services().tool_registry->snapshot();
  EXPECT_TRUE(tools->signals().same_cell(state.run().signals()));
  EXPECT_TRUE(state.workflows().engine()->signals().same_cell(state.run().signals()));
  EXPECT_EQ(tools->automation_gate(), state.automation().gate());
  ASSERT_TRUE(tools->cancel_flag().has_value());
  EXPECT_TRUE(tools->cancel_flag()->same_as(state.run().cancel_flag()));
}

TEST(ApplicationConstruction, ReadsRelationPermissionsAndRefineThresholdFromTheConfigurationFolder) {
  TempHome home;
  const auto dir = home.config_home() / "velkor";
  home.dir().write("home/.config/velkor/relation.json",
                   R"({"assistantName":"小维","userLabel":"老板","persona":"严谨"})");
  home.dir().write("home/.config/velkor/tool_permissions.json",
                   R"({"file_access":false,"web_search":true,"system_automation":true})");
  home.dir().write("home/.config/velkor/providers.toml", "[refine]\nlarge_force_threshold = 0.7\n");

  Application state;
  const auto relation = *state.phone().relation()->read();
  ASSERT_TRUE(relation.has_value());
  EXPECT_EQ(relation->assistant_name, "小维");
  EXPECT_EQ(relation->user_label, "老板");
  const ToolPermissions expected{.file_access = false, .web_search = true, .system_automation = true};
  EXPECT_EQ(*state.automation().permissions()->lock(), expected);
  EXPECT_EQ(state.model().connection().lock()->tool_permissions, expected);
  EXPECT_EQ(state.model().connection().lock()->refine_force_threshold, 0.7);
}

TEST(ApplicationConstruction, BrokenFilesFallBackSilently) {
  TempHome home;
  home.dir().write("home/.config/velkor/relation.json", R"({"assistantName":)");
  home.dir().write("home/.config/velkor/tool_permissions.json", "not json");
  home.dir().write("home/.config/velkor/providers.toml", "[refine]\nlarge_force_threshold = 0.95\n");

  Application state;
  EXPECT_FALSE(state.phone().relation()->read()->has_value());
  EXPECT_EQ(*state.automation().permissions()->lock(), ToolPermissions{});
  EXPECT_EQ(state.model().connection().lock()->refine_force_threshold, 0.5) << "a threshold out of range is ignored";
}

TEST(RunStateStamps, ElapsedSecondsRoundDownAndNeverGoNegative) {
  FakeClock clock;
  RunState run(clock);
  const auto now = static_cast<std::uint64_t>(now_unix_ms(clock));

  EXPECT_EQ(run.elapsed_since_process_start(), -1);
  EXPECT_EQ(run.elapsed_since_completion(), -1);

  run.completed_at_ms() = now - 1999;
  EXPECT_EQ(run.elapsed_since_completion(), 1);
  run.completed_at_ms() = now + 60'000;  // the clock went backwards
  EXPECT_EQ(run.elapsed_since_completion(), 0);

  run.record_process_start();
  EXPECT_EQ(run.process_started_at_ms().load(), now);
  clock.advance(std::chrono::milliseconds(30'500));
  EXPECT_EQ(run.elapsed_since_process_start(), 30);
  // The run service's stamps are these two, on the same clock.
  EXPECT_EQ(run.stamps().since_start(), 30);
}

// The components that read the configuration folder are built from the folder alone, each reading its own
// files, and two of them share nothing.
TEST(ComponentsAlone, EachReadsItsOwnFilesOfTheFolderItIsGiven) {
  TempHome home;
  const auto dir = home.root() / "cfg";
  home.dir().write("cfg/tool_permissions.json", R"({"file_access":false,"web_search":true,"system_automation":false})");
  home.dir().write("cfg/relation.json", R"({"assistantName":"小维","userLabel":"老板"})");
  home.dir().write("cfg/mobile_server.json", R"({"enabled":false,"port":18080,"token":"tok-1"})");
  const ToolPermissions expected{.file_access = false, .web_search = true, .system_automation = false};

  Automation automation(dir);
  EXPECT_EQ(automation.permissions_path(), dir / "tool_permissions.json");
  EXPECT_EQ(automation.loaded_permissions(), expected);
  EXPECT_EQ(*automation.permissions()->lock(), expected);
  ASSERT_NE(automation.gate(), nullptr);

  PhoneDoor phone(dir);
  EXPECT_EQ(*phone.token()->read(), "tok-1");
  ASSERT_TRUE(phone.relation()->read()->has_value());
  EXPECT_EQ((*phone.relation()->read())->assistant_name, "小维");
  EXPECT_FALSE(*phone.server()->lock());

  PhoneDoor elsewhere(home.root() / "empty");
  EXPECT_EQ(*elsewhere.token()->read(), "") << "a fresh installation has no token";
  EXPECT_FALSE(elsewhere.relation()->read()->has_value());
  *phone.token()->lock() = "tok-2";
  EXPECT_EQ(*elsewhere.token()->read(), "");
  Automation other(home.root() / "empty");
  EXPECT_NE(other.gate(), automation.gate());
  EXPECT_NE(other.permissions(), automation.permissions());
}

TEST(ExecutionState, KeepsTheNewest256FinishedSendIds) {
  ExecutionState execution;
  for (int i = 0; i < 300; ++i) execution.remember_finished_send_id("send-" + std::to_string(i));
  ASSERT_EQ(execution.finished_send_ids.size(), kFinishedSendIdsKept);
  EXPECT_EQ(execution.finished_send_ids.front(), "send-44");
  EXPECT_EQ(execution.finished_send_ids.back(), "send-299");
}

TEST(ApplicationConstruction, TwoApplicationsInOneProcessShareNoServices) {
  TempHome home;
  Application first(Services::create(config::ConfigLocation(home.root() / "a.toml")));
  Application second(Services::create());
  ASSERT_TRUE(first.services().task_runs->open("t", "task", "g", std::nullopt));
  EXPECT_EQ(first.services().task_runs->snapshot().size(), 1u);
  EXPECT_TRUE(second.services().task_runs->snapshot().empty());
  EXPECT_TRUE(first.services().bridges->video_extract.set_once(
      [](const std::string&, std::stop_token) { return std::expected<std::string, std::string>("first"); }));
  EXPECT_FALSE(second.services().bridges->video_extract.is_set());
  first.services().startup->finished = true;
  EXPECT_FALSE(second.services().startup->finished.load());
  EXPECT_TRUE(first.services().vision_banner->claim());
  EXPECT_TRUE(second.services().vision_banner->claim());
  EXPECT_EQ(first.model().config_file(), home.root() / "a.toml");
  EXPECT_EQ(second.model().config_file(), std::filesystem::path());
  EXPECT_EQ(first.services().database, nullptr) << "a test's services open no database unless given one";
}

}  // namespace
}  // namespace velkor::app
