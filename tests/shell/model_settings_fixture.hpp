#pragma once
// A model-settings test's world: a home of its own with a configuration file, the application over it,
// the loopback model server the file points to, and the model commands registered.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.hpp"
#include "app/settings_service.hpp"
#include "core/command_registry.hpp"
#include "src/commands/model_commands.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"

namespace velkor::app::testing {}
namespace velkor::shell::testing {
using namespace velkor::app;
using namespace velkor::app::testing;

struct ModelSettingsFixture {
  velkor::testing::TempHome home;
  std::filesystem::path file = home.config_home() / "velkor" / "providers.toml";
  Application state{Services::create(config::ConfigLocation(file))};
  velkor::testing::MockModelServer server;
  CommandRegistry registry;

  ModelSettingsFixture() {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      home.env().set(v, std::nullopt);
    }
    llm_config::register_llm_commands(registry, model_settings_deps(state.services(), state.model(), state.agents(), state.runs()));
  }
  // Replaces the configuration file and publishes it.
  void write(std::string_view text) const {
    home.dir().write(std::filesystem::relative(file, home.root()), text);
    state.services().settings->republish();
  }
  // The server's next chat-completions answer streams these text pieces.
  void answer_pieces(std::vector<std::string> pieces) {
    velkor::testing::MockAnswer a;
    a.text = std::move(pieces);
    server.push(velkor::testing::WireProtocol::ChatCompletions,
                velkor::testing::MockReply::sse(velkor::testing::chat_completions_sse(a)));
  }
};

}  // namespace velkor::shell::testing
