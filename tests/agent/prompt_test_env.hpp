#pragma once
// A redirected home, plugin root and model configuration for prompt tests, the neighbours of the prompt
// builders replaced by settable values, and the normalisation that makes assembled prompts comparable
// with golden files (temporary paths, today's date, the session id).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent/system_prompt.hpp"
#include "agent_state_fakes.hpp"
#include "config/config_source.hpp"
#include "config/preferences.hpp"
#include "support/temp_env.hpp"
#include "utils/data_folder.hpp"

namespace velkor::agent::testing {

// The model configuration the prompt tests run with: the segment "acme" with models of known windows.
inline constexpr std::string_view kPromptTestConfig = R"(model = "w200k"

[[providers]]
name = "acme"
provider_type = "openai"
api_key = "sk-test"

[[providers.models]]
id = "w200k"
context_window = 200000

[[providers.models]]
id = "huge"
context_window = 2000000

[[providers.models]]
id = "odd"
context_window = 1500000
)";

struct PromptEnv {
  velkor::testing::TempHome home;
  // Handed to the agents and prompt builders under test; set_services replaces what they read.
  std::shared_ptr<PromptServices> services = std::make_shared<PromptServices>();

  PromptEnv() {
    std::filesystem::create_directories(home.root() / "workspace" / "plugin");
    home.env().set("VELKOR_PLUGIN_DIR", (home.root() / "workspace" / "plugin").string());
    services->folder = DataFolder::from_environment();
    services->preferences = [held = published] { return *held; };
    home.dir().write("home/.velkor/config.toml", kPromptTestConfig);
    services->config = std::make_shared<const config::ConfigSource>();
  }

  // The data folder, the preferences and the model configuration stay unless `s` names its own.
  void set_services(PromptServices s) {
    if (!s.folder) s.folder = services->folder;
    if (!s.preferences) s.preferences = services->preferences;
    if (!s.config) s.config = services->config;
    *services = std::move(s);
  }

  // Publishes preferences naming `dir` as the active project, as the settings service does after a command.
  void set_project(const std::string& dir) {
    auto next = std::make_shared<config::UserPreferences>(**published);
    next->project_dir = dir;
    *published = std::move(next);
  }

  // What the prompt builders are handed as the published preferences.
  std::shared_ptr<std::shared_ptr<const config::UserPreferences>> published =
      std::make_shared<std::shared_ptr<const config::UserPreferences>>(std::make_shared<const config::UserPreferences>());

  // Temporary paths, the date line and the given session id replaced by fixed markers.
  std::string normalize(std::string text, std::string_view session_id = {}) const {
    prompt::fill_placeholder(text, home.root().string(), "<ROOT>");
    if (!session_id.empty()) prompt::fill_placeholder(text, session_id, "<SESSION>");
    const std::string date_key = "日期: ";
    for (std::size_t pos = 0; (pos = text.find(date_key, pos)) != std::string::npos;) {
      pos += date_key.size();
      text.replace(pos, 10, "<DATE>");
    }
    return text;
  }
};

// Compares with tests/fixtures/agent/prompts/<name>; VELKOR_UPDATE_GOLDEN=1 rewrites the file instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
  const auto path = velkor::testing::fixture("agent/prompts/" + name);
  if (std::getenv("VELKOR_UPDATE_GOLDEN") != nullptr) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  const std::string expected = velkor::testing::read_file(path);
  ASSERT_FALSE(expected.empty()) << "missing golden file " << path;
  EXPECT_EQ(actual, expected) << "golden " << name << " differs";
}

}  // namespace velkor::agent::testing
