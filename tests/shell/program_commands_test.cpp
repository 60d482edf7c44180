#include "src/window/program_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/application.hpp"
#include "core/command_surface.hpp"
#include "core/event_surface.hpp"
#include "fake_window_shell.hpp"
#include "program_parts.hpp"
#include "src/window/own_commands.hpp"
#include "store/db.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "utils/fs.hpp"
#include "wfengine/engine.hpp"
#include "workflow/json_read.hpp"
#include "workflow/store.hpp"

namespace velkor::shell {
using namespace velkor::app;
namespace {

// The program's registry, built as the program builds it, and the command declarations say the same:
// every registered command is declared (with the arguments it decodes), every command declared built is
// registered, and none declared not built is. A page's types come from the declarations, so a drift here
// would let a page call a command the program does not answer, or hide one it does.
TEST(ProgramCommands, TheRegistryIsExactlyTheCommandsDeclaredBuilt) {
  velkor::testing::TempHome home;
  Services services = Services::create();
  services.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
  Application state(std::move(services));
  auto shell = std::make_shared<testing::FakeWindowShell>();
  CommandRegistry registry;
  auto program = register_program_commands(
      registry, state, shell,
      testing::parts_without_chooser());
  ASSERT_NE(state.runs(), nullptr);

  const auto report = check_command_surface(registry);
  EXPECT_TRUE(report.mismatches.empty()) << fmt::format("{}", fmt::join(report.mismatches, "\n"));
  EXPECT_TRUE(report.built_but_unregistered.empty())
      << "declared built but not registered: " << fmt::format("{}", fmt::join(report.built_but_unregistered, " "));
  EXPECT_TRUE(report.registered_but_not_built.empty())
      << "registered but declared not built: " << fmt::format("{}", fmt::join(report.registered_but_not_built, " "));
  // What the main window calls is built: the crash screen's export and the capture overlay are the program's
  // own; the agent's browser window opens the main window's links; the file preview and the message list read,
  // open and reveal local files, and links the agent's browser cannot take go to the desktop's browser.
  for (const char* name : {"export_error_log", "start_overlay_mask", "take_capture_result",
                           "browser_open_url", "browser_show_window", "set_browser_cdp_url", "preview_grant",
                           "read_file", "read_file_base64", "open_path", "reveal_path", "open_external",
                           "read_image_base64", "save_user_image", "save_dropped_file"}) {
    const auto* entry = find_command_surface(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->state, CommandState::Built) << name;
    EXPECT_TRUE(registry.contains(name)) << name;
  }

  // What the window's own commands send to the pages is declared as sent: the splash's progress and the
  // skip that ends start-up.
  ASSERT_TRUE(registry.invoke("splash_status_update", Json{{"text", "准备模型…"}, {"pct", 40}}).has_value());
  ASSERT_TRUE(registry.invoke("splash_skip_download", Json::object()).has_value());
  std::set<std::string> sent;
  for (const auto& [event, payload] : shell->emits()) {
    sent.insert(event);
    const auto* channel = find_event_channel(event);
    ASSERT_NE(channel, nullptr) << event << " is not declared";
    EXPECT_EQ(channel->state, CommandState::Built) << event;
    const auto lines = check_fields(Json::parse(payload), channel->payload);
    EXPECT_TRUE(lines.empty()) << event << " " << payload << ": " << fmt::format("{}", fmt::join(lines, "; "));
  }
  EXPECT_TRUE(sent.contains("splash:progress") && sent.contains("splash:skipped"));
  // The commands that only read answer what their declarations say (the page's answer types come from
  // there): each is called as a page calls it, without arguments.
  for (const char* name : {"get_app_version", "get_language", "is_llm_configured", "count_retained_background_tasks",
                           "get_execution_state", "get_current_mode", "get_tenets", "get_memory_stats",
                           "get_current_config", "get_tools", "get_chat_history", "get_project_dir",
                           "get_project_bookmarks", "get_supported_providers", "get_workflow_enhanced_mode",
                           "get_annotations", "skill_list", "list_knowledge", "wf_list", "hud_hide",
                           "get_dravik_config", "get_sovel_config", "get_macos_permission_status",
                           "overlay_capture_session", "dict_ocr_list_dicts"}) {
    const auto* entry = find_command_surface(name);
    ASSERT_NE(entry, nullptr) << name;
    ASSERT_FALSE(entry->answer.empty()) << name << " declares no answer";
    const auto answer = registry.invoke(name, Json::object());
    ASSERT_TRUE(answer.has_value()) << name << ": " << answer.error();
    EXPECT_EQ(check_value(*answer, entry->answer), "") << name;
  }
  state.runs()->stop();
}

// The program over a fresh home whose model configuration is one segment "local" offering the model
// "known" (alias "nick"), with `before` and `after` the segment in the file, and a saved workflow "w" of
// one short wait.
class ProgramOverModels {
 public:
  ProgramOverModels(std::string_view before, std::string_view after) {
    const auto file = home_.config_home() / "velkor" / "providers.toml";
    EXPECT_TRUE(create_data_dirs(file.parent_path()));
    EXPECT_TRUE(write_file_atomic(file, std::string(before) +
                                            "[[providers]]\nname = \"local\"\nprovider_type = \"custom\"\n"
                                            "api_key = \"k\"\nbase_url = \"http://127.0.0.1:9\"\n\n"
                                            "[[providers.models]]\nid = \"known\"\nalias = [\"nick\"]\n\n" +
                                            std::string(after)));
    Services services = Services::create(config::ConfigLocation(file));
    services.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = home_.root() / "velkor.db"});
    state_ = std::make_unique<Application>(std::move(services));
    program_.emplace(register_program_commands(registry_, *state_, std::make_shared<testing::FakeWindowShell>(), {}));
    constexpr std::string_view kFlow =
        R"({"id": "w", "name": "W", "status": "Draft", "steps": [{"id": "a", "name": "Wait", "do": {"sleep": 1}}]})";
    auto flow = workflow::read_workflow(kFlow);
    if (!flow) {
      ADD_FAILURE() << flow.error().to_string();
      return;
    }
    EXPECT_TRUE(state_->workflows().engine()->store().save(*flow));
  }
  ~ProgramOverModels() {
    state_->workflows().stop();
    state_->runs()->stop();
  }

  CommandRegistry& registry() { return registry_; }
  // The client the workflow engine runs on, none before a run has bound one.
  std::shared_ptr<llm::ApiClient> workflow_client() const { return state_->workflows().engine()->llm_client(); }
  // Starts the workflow "w" as the window's run button does.
  void run_from_the_window() {
    const auto started = registry_.invoke("wf_run", Json{{"id", "w"}, {"fresh", true}});
    EXPECT_TRUE(started) << started.error();
  }

 private:
  velkor::testing::TempHome home_;
  std::unique_ptr<Application> state_;
  CommandRegistry registry_;
  std::optional<ProgramServices> program_;
};

// A scoped edit asked with no usable model for the workflow role answers the settings' own message, as the
// models page words it, with nothing put before it; a run started from the window logs the same text.
TEST(ProgramCommands, AScopedEditWithoutAWorkflowModelAnswersTheSettingsMessage) {
  struct Case {
    const char* name;
    const char* bindings;
    const char* answer;
  };
  const Case cases[] = {
      {"nothing bound", "", "no model configured for mode 'workflow'"},
      {"bound to a model no provider offers", "[agent_models]\nworkflow = \"ghost\"\n", "model 'ghost' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velkor::testing::LogCapture logs;
    ProgramOverModels program("", c.bindings);
    const Json request = {{"base_revision", "rev-1"},
                          {"steps", Json::array({{{"id", "a"}, {"name", "Wait"}, {"do", {{"sleep", 1}}}}})},
                          {"selected_ids", {"a"}},
                          {"instruction", "faster"}};
    const auto answer = program.registry().invoke("wf_propose_scoped_edit", Json{{"request", request}});
    ASSERT_FALSE(answer.has_value()) << answer->dump();
    EXPECT_EQ(answer.error(), c.answer);

    program.run_from_the_window();
    const std::string logged = std::string("[workflow] the run of 'w' keeps the model it was handed, its binding failing: ") + c.answer;
    EXPECT_TRUE(velkor::testing::wait_until(
        [&] {
          const auto warned = logs.messages("WARN");
          return std::find(warned.begin(), warned.end(), logged) != warned.end();
        },
        std::chrono::seconds(30)))
        << fmt::format("{}", fmt::join(logs.messages("WARN"), "\n"));
  }
}

// A run from the window binds the engine's model first: no main model and one no segment offers are told
// apart in the log; a main model named by its alias binds the entry it stands for, with nothing logged.
TEST(ProgramCommands, AWindowRunLogsWhichPartOfItsModelBindingFailed) {
  struct Case {
    const char* name;
    const char* main_model;
    const char* logged;  // none: the run binds the model "known" of "local"
  };
  const Case cases[] = {
      {"no main model", "", "[workflow] No workflow provider+model binding: Config error: no model configured"},
      {"a main model no segment offers", "model = \"ghost\"\n",
       "[workflow] No workflow provider+model binding: LLM error: model 'ghost' not found"},
      {"a main model named by its alias", "model = \"nick\"\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velkor::testing::LogCapture logs;
    ProgramOverModels program(c.main_model, "");
    program.run_from_the_window();
    const auto binding_lines = [&] {
      auto lines = logs.matching("[workflow] No workflow provider+model binding");
      const auto created = logs.matching("[workflow] Failed to create bound client");
      lines.insert(lines.end(), created.begin(), created.end());
      return lines;
    };
    if (c.logged == nullptr) {
      ASSERT_TRUE(velkor::testing::wait_until([&] { return program.workflow_client() != nullptr; }, std::chrono::seconds(30)));
      EXPECT_EQ(program.workflow_client()->provider_name(), "local");
      EXPECT_EQ(program.workflow_client()->model_name(), "known");
      EXPECT_EQ(binding_lines(), std::vector<std::string>{});
      continue;
    }
    EXPECT_TRUE(velkor::testing::wait_until([&] { return !binding_lines().empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(binding_lines(), std::vector<std::string>{std::string("WARN ") + c.logged});
    EXPECT_EQ(program.workflow_client(), nullptr);
  }
}

// The commands declared as the window's own are exactly the ones the window shell answers itself.
TEST(ProgramCommands, TheWindowsOwnCommandsAreDeclaredAsSuch) {
  std::set<std::string_view> declared;
  for (const auto& entry : command_surface()) {
    if (entry.state == CommandState::Window) declared.insert(entry.name);
  }
  EXPECT_EQ(declared, std::set<std::string_view>(std::begin(window::kWindowOwnCommands),
                                                 std::end(window::kWindowOwnCommands)));
  EXPECT_TRUE(window::is_window_own_command("window_close"));
  EXPECT_FALSE(window::is_window_own_command("window_"));
  EXPECT_FALSE(window::is_window_own_command("wf_run"));
}

}  // namespace
}  // namespace velkor::shell
