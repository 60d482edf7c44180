// The refine's time limit as the program chooses it: from the configuration file the user named, through
// the application's settings, for the main model's segment as its transport connects to it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

#include "app/application.hpp"
#include "app/refine_deps.hpp"
#include "app/services.hpp"
#include "app/settings_service.hpp"
#include "config/config_source.hpp"
#include "support/temp_env.hpp"

namespace velkor::app {
namespace {

using std::chrono::seconds;

TEST(RefineDeps, TheLimitFollowsTheAddressTheModelIsReachedAt) {
  struct Case {
    const char* name;
    std::string segment;  // the main model's provider lines, without its models
    seconds expected;
  };
  const std::vector<Case> cases = {
      // A local model left at its default address loads as slowly as one named at that address.
      {"local_at_its_default_address", "provider_type = \"local\"\n", seconds(960)},
      {"local_at_its_default_address_with_a_long_time_out", "provider_type = \"local\"\ntimeout_secs = 1200\n",
       seconds(1260)},
      {"local_named_at_a_loopback_address", "provider_type = \"local\"\nbase_url = \"http://127.0.0.1:9/v1\"\n",
       seconds(960)},
      // The local provider's server is local wherever it is named (a machine of the house network by its
      // name), as its transport waits for it.
      {"local_named_at_a_host_name", "provider_type = \"local\"\nbase_url = \"http://gpu-box.lan:11434/v1\"\n",
       seconds(960)},
      {"remote_at_its_default_address", "provider_type = \"deepseek\"\n", seconds(90)},
      {"custom_at_a_host_name", "provider_type = \"custom\"\nbase_url = \"http://gpu-box.lan:11434/v1\"\n",
       seconds(90)},
      {"custom_at_a_private_address", "provider_type = \"custom\"\nbase_url = \"http://192.168.1.20:8000/v1\"\n",
       seconds(960)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velkor::testing::TempHome home;
    const auto named = home.dir().write(
        "named.toml", fmt::format("model = \"m\"\n\n[[providers]]\nname = \"main\"\napi_key = \"\"\n{}\n[[providers.models]]\nid = \"m\"\n",
                                  c.segment));
    Application state(Services::for_application(named));
    const auto deps = application_refine_deps(state.services(), state.runs(), state.automation(), state.conversations());
    ASSERT_TRUE(deps.connection);
    const auto& registry = state.services().settings->current()->config->registry;
    ASSERT_TRUE(registry) << registry.error().to_string();
    const auto connection = deps.connection(shelf::AgentKind::Leader);
    ASSERT_TRUE(connection);
    EXPECT_EQ(interaction::refine_time_limit(connection, deps.leader_limit), c.expected) << connection->base_url;
  }
}

// Each mode's refine is judged by the model that mode runs on (its [agent_models] binding), not by the
// configuration's default model.
TEST(RefineDeps, EachModeIsJudgedByTheModelItRunsOn) {
  velkor::testing::TempHome home;
  const auto named = home.dir().write(
      "named.toml",
      "model = \"m\"\n\n[[providers]]\nname = \"main\"\nprovider_type = \"deepseek\"\napi_key = \"\"\n\n"
      "[[providers.models]]\nid = \"m\"\n\n[[providers]]\nname = \"near\"\nprovider_type = \"local\"\n"
      "api_key = \"\"\n\n[[providers.models]]\nid = \"l\"\n\n[agent_models]\nleader = \"l\"\n"
      "leader_provider = \"near\"\nworkflow = \"m\"\nworkflow_provider = \"main\"\n");
  Application state(Services::for_application(named));
  const auto deps = application_refine_deps(state.services(), state.runs(), state.automation(), state.conversations());
  ASSERT_TRUE(deps.connection);
  EXPECT_EQ(interaction::refine_time_limit(deps.connection(shelf::AgentKind::Leader), deps.leader_limit), seconds(960));
  EXPECT_EQ(interaction::refine_time_limit(deps.connection(shelf::AgentKind::Workflow), deps.workflow_limit), seconds(60));
}

}  // namespace
}  // namespace velkor::app
