// The answers the settings pages read with readers of their own (the models page's provider, model and
// decision-service readers, the security page's switches, the composer's agent bar) come from here: the
// real commands over a configuration and a hand-off folder that use every field those readers take. With
// VELKOR_RECORD_ANSWERS=1 the answers are written over the committed fixture the page's tests read
// (frontend/tests/fixtures/answers/pages.json); otherwise each answer is compared with it, so a change of
// what a command answers shows up here and there, instead of a page that silently reads a default.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/application.hpp"
#include "core/run_inbox.hpp"
#include "handoff/agent_dir.hpp"
#include "handoff/boards.hpp"
#include "handoff/hidden_agents.hpp"
#include "memory/tenet_commands.hpp"
#include "model_settings_fixture.hpp"
#include "src/commands/config_settings.hpp"
#include "src/commands/decision_settings.hpp"
#include "src/commands/handoff_commands.hpp"

namespace velkor::shell::page_answers_test {
namespace {

namespace fs = std::filesystem;

fs::path fixture_file() {
  return fs::path(VELKOR_SOURCE_DIR) / "frontend" / "tests" / "fixtures" / "answers" / "pages.json";
}

// Times differ from run to run; the readers never depend on their values.
void stabilise(Json& value) {
  if (value.is_object()) {
    for (auto& [key, item] : value.items()) {
      if (key == "updated_at" || key == "ts" || key == "dispatched_at") item = "x";
      else stabilise(item);
    }
  } else if (value.is_array()) {
    for (auto& item : value) stabilise(item);
  }
}

TEST(PageAnswers, WhatThePagesReadIsWhatTheCommandsAnswer) {
  testing::ModelSettingsFixture f;
  f.write(R"(model = "qwen-vl-max"

[[providers]]
name = "qwen"
provider_type = "qwen"
api_key = "sk-qwen-0123456789"
base_url = "http://127.0.0.1:9/compatible-mode/v1"

[[providers.models]]
id = "qwen-vl-max"
supports_vision = true
supports_image_generation = true
context_window = 131072
transport = "responses"
source = "manual"
reasoning_efforts = ["low", "high"]
default_effort = "low"

[[providers]]
name = "custom-relay"
display_name = "Relay Two"
provider_type = "custom"
api_key = ""
base_url = "http://127.0.0.1:9/relay/v1"
extra_headers = { "X-Team" = "blue" }

[providers.oauth]
authorize_url = "http://127.0.0.1:9/auth"
token_url = "http://127.0.0.1:9/token"
client_id = "velkor-desktop"
scopes = "openid email"
use_pkce = false
redirect_port = 53682

[[providers.models]]
id = "relay-a"

[dravik]
enabled = true
api_key = "dk-0123456789"
base_url = "https://dravik.example/v1"
model = "dravik-judge"
timeout_ms = 5000
max_retries = 3
fallback_to_primary_model = false

[sovel]
enabled = false
base_url = "http://127.0.0.1:8000"
model = "sovel-1"
timeout_ms = 20000
max_retries = 0
)");
  app::Application& state = f.state;
  decision::register_decision_settings_commands(f.registry, state.services().config, f.file);
  register_config_settings_commands(f.registry, app::config_settings_deps(state.services(), state.model(), state.automation()));
  ASSERT_TRUE(state.automation().set_permissions(ToolPermissions{.file_access = false, .web_search = true, .system_automation = true}));

  // One agent that has reported on its task, one that was never given one.
  auto places = std::make_shared<handoff::HandoffPlaces>();
  places->plugin_root = f.home.root() / "workspace" / "plugin";
  places->data_dir = f.home.root() / "data";
  places->config_dir = f.home.root() / "config";
  fs::create_directories(places->plugin_root);
  handoff::HiddenAgents hidden;
  RunInbox inbox;
  agents::register_handoff_commands(f.registry, places, hidden, inbox);
  ASSERT_TRUE(handoff::ensure_handoff_at(*places, "coder", "t1", "写一个网页", std::nullopt));
  handoff::update_agent_status_from_doorbell_at(handoff::handoff_root(*places), "coder::t1", "done", "网页已写好",
                                                "/srv/coder/briefs/t1-report.md");
  ASSERT_TRUE(f.registry.invoke("agent_init", {{"agent", "web"}, {"description", "浏览网页"}}));
  ASSERT_TRUE(f.registry.invoke("notify_ext_agent_removed", {{"agent", "web"}}));

  // A principle added for a project folder given with a trailing separator and blanks, as a folder of the
  // session rail may carry them.
  const fs::path memory_dir = f.home.root() / "memory";
  memory::register_tenet_commands(f.registry, [memory_dir] { return memory::TenetStore::open_in(memory_dir); });
  ASSERT_TRUE(f.registry.invoke("add_tenet", {{"content", "回答用中文"}, {"priority", "low"}, {"projectPath", "/home/u/proj/ "}}));
  ASSERT_TRUE(f.registry.invoke("add_tenet", {{"content", "别的项目"}, {"projectPath", "/home/u/other"}}));

  Json answers = Json::object();
  for (const char* command : {"get_supported_providers", "list_models", "get_current_config", "get_dravik_config",
                              "get_sovel_config", "get_tool_permissions", "list_agent_statuses", "get_tenets"}) {
    auto answer = f.registry.invoke(command, Json::object());
    ASSERT_TRUE(answer) << command << ": " << answer.error();
    Json value = *answer;
    stabilise(value);
    if (std::string_view(command) == "get_tenets") {
      int n = 0;
      for (auto& item : value["items"]) {
        item["id"] = "tenet-" + std::to_string(++n);
        item["created_at"] = "x";
      }
    }
    answers[command] = std::move(value);
  }
  // What the program takes for a configuration without the decision services' sections: the forms show the
  // same when they have nothing to show.
  f.write("model = \"qwen-vl-max\"\n");
  for (const char* service : {"dravik", "sovel"}) {
    auto answer = f.registry.invoke(std::string("get_") + service + "_config", Json::object());
    ASSERT_TRUE(answer) << service << ": " << answer.error();
    answers["decision_defaults"][service] = *answer;
  }
  // No key of the configuration reaches a page.
  for (const char* key : {"sk-qwen-0123456789", "dk-0123456789"}) EXPECT_EQ(answers.dump().find(key), std::string::npos);

  const fs::path file = fixture_file();
  if (const char* record = std::getenv("VELKOR_RECORD_ANSWERS"); record && std::string_view(record) == "1") {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << answers.dump(2) << "\n";
    return;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file << " is missing: run with VELKOR_RECORD_ANSWERS=1";
  std::stringstream text;
  text << in.rdbuf();
  const Json recorded = Json::parse(text.str());
  for (const auto& [command, answer] : answers.items()) {
    EXPECT_EQ(recorded.value(command, Json()), answer) << command << " changed: record again (VELKOR_RECORD_ANSWERS=1) "
                                                       << "and see that the page's tests still read it";
  }
}

}  // namespace
}  // namespace velkor::shell::page_answers_test
