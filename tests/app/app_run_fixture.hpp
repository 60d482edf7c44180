#pragma once
// A whole run through the application layer with no GTK and no window: a front end that only records what
// it is sent, started through the application's own start list, the loopback model server speaking the
// real streaming protocol, and a database file that outlives the state, so a test can start the program
// again over it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/approvals/approvals.hpp"
#include "app/emitter.hpp"
#include "app/run/run_service.hpp"
#include "app/services.hpp"
#include "app/settings_service.hpp"
#include "app/shelf/shelf.hpp"
#include "runtime/runtime_fixture.hpp"
#include "shell/fake_window_shell.hpp"
#include "shell/run_test_support.hpp"
#include "support/wait_until.hpp"
#include "store/db.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"
#include "tools/registry.hpp"
#include "handoff/agent_dir.hpp"
#include "config/preferences.hpp"
#include "mobile/lifecycle.hpp"
#include "relay/commands.hpp"
#include "relay/service.hpp"
#include "utils/data_folder.hpp"

namespace velkor::app::testing {
using namespace velkor::shell;
using namespace velkor::shell::testing;

using velkor::runtime::testing::call;
using velkor::runtime::testing::text_answer;
using velkor::runtime::testing::tool_answer;
using velkor::testing::MockModelServer;
using velkor::testing::MockReply;
using velkor::testing::WireProtocol;

// A one-pixel PNG as the window sends a picture.
inline constexpr const char* kPixelDataUrl =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// The sessions a shelf lists, by id.
inline std::vector<std::string> listed_ids(shelf::Shelf& shelf) {
  const Json listed = shelf.list_sessions();
  std::vector<std::string> ids;
  for (const auto& item : listed.at("items")) ids.push_back(item.at("id").get<std::string>());
  return ids;
}

// The names of the tools a request the model was sent offered it.
inline std::vector<std::string> offered_tools(const std::string& body) {
  std::vector<std::string> names;
  const Json request = Json::parse(body);
  for (const auto& tool : request.value("tools", Json::array())) names.push_back(tool.at("function").at("name").get<std::string>());
  return names;
}

inline bool offers(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// The content of the last tool message answering `call_id` in a request the model was sent: the result's
// envelope (success, output, error, exit code); null when the request holds none.
inline Json tool_read_in(const velkor::testing::ReceivedRequest& request, std::string_view call_id) {
  const Json body = Json::parse(request.body);
  Json read;
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id) {
      read = Json::parse(m["content"].get<std::string>());
    }
  }
  return read;
}

// `shell`'s windows hear the application's events, as the window's do, until the answer goes.
inline EventHub::Subscription windows_hear(Application& app, const std::shared_ptr<WindowShell>& shell) {
  return app.events().subscribe(
      std::make_shared<WindowEventEmitter>(shell, app.event_sources().event_seq), shell.get());
}

// The parts a front end without windows hands the application's start: `shell`'s emitter and workflow
// sink, the phone server's host over the application's token, event hub and server handle (serving no
// page files), a relay client whose tasks find no taker, and the hand-off places of the data folder.
inline FrontEnd headless_front_end(Application& app, std::shared_ptr<WindowShell> shell) {
  const Services& services = app.services();
  auto phone = app.phone().open_host();
  phone->runtime = services.runtime.get();
  // While the server runs, the application's events reach its phones, as the window's host has them.
  phone->join_events = [hub = app.events()](std::shared_ptr<mobile::EventChannel> channel) {
    return join_phone_channel(hub, std::move(channel));
  };
  phone->options = [pool = services.blocking_pool] {
    mobile::MobileServerOptions options;
    options.pool = pool;
    return options;
  };
  phone->lan_probe = "127.0.0.1";  // no address of the network is looked up
  relay::RelayServiceDeps deps;
  deps.runtime = services.runtime.get();
  deps.pool = services.blocking_pool;
  deps.config_path = services.folder->config() / "relay_client.json";
  deps.handle_task = [](std::string, const CancelFlag&) -> relay::TaskOutcome {
    return std::unexpected(std::string("no run takes relay tasks here"));
  };
  deps.local_port = [] { return std::optional<std::uint16_t>(); };
  auto relay = std::make_shared<relay::RelayHost>();
  relay->config_path = deps.config_path;
  relay->defaults = {};  // no relay of the internet is named
  relay->service = std::make_shared<relay::RelayService>(std::move(deps));
  auto places = std::make_shared<handoff::HandoffPlaces>();
  places->plugin_root = services.folder->plugin_root();
  places->data_dir = services.folder->data();
  places->config_dir = services.folder->config();
  return FrontEnd{.events = std::make_shared<CompoundEmitter>(
                      CompoundEmitter::create(shell, app.event_sources())),
                  .workflow_events = {.emit_all = [shell](std::string_view name, const std::string& payload) {
                                        return shell->emit_all(name, payload);
                                      },
                                      .emit_main = nullptr},
                  .phone = std::move(phone),
                  .relay = std::move(relay),
                  .handoff = std::move(places)};
}

// The user at the window: approves each security prompt once, through the approvals every front door
// uses, counts the prompts, and passes every event on to the window.
class ApprovingUser final : public agent::EventEmitter {
 public:
  ApprovingUser(SharedSignals signals, std::shared_ptr<agent::EventEmitter> window)
      : approvals_(std::move(signals)), window_(std::move(window)) {}
  void emit(const agent::VelkorEvent& event) override {
    if (const auto* prompt = std::get_if<agent::events::SecurityCheck>(&event)) {
      prompts.fetch_add(1);
      EXPECT_TRUE(approvals_.answer_security(prompt->action_id, SecurityChoice::ApproveOnce, prompt->tool));
    }
    window_->emit(event);
  }
  std::atomic<int> prompts{0};

 private:
  Approvals approvals_;
  std::shared_ptr<agent::EventEmitter> window_;
};

class ApplicationRun : public ::testing::Test {
 protected:
  ApplicationRun() {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      home.env().set(v, std::nullopt);
    }
    config_file = home.dir().write("models.toml", shell::testing::mock_model_config(server));
    state = make_state();
  }
  ~ApplicationRun() override {
    if (state) state->stop();
  }

  // The application over the named configuration and a database file that outlives it; `compose` changes
  // the services before the application is built over them, as a front end composes them.
  std::unique_ptr<Application> make_state(const std::function<void(Services&)>& compose = {}) {
    Services services = Services::create(config::ConfigLocation(config_file));
    services.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
    if (compose) compose(services);
    return std::make_unique<Application>(std::move(services));
  }

  // The test's "count_files" tool: `also` runs on each call, which answers "17 files".
  static tools::ToolDef counting_tool(std::function<void(const Json& arguments)> also) {
    return tools::ToolDef{
        .name = "count_files",
        .description = "counts the files of a folder",
        .parameters = Json{{"type", "object"}, {"properties", {{"folder", {{"type", "string"}}}}}},
        .category = ToolCategory::General,
        .handler = [also = std::move(also)](const Json& arguments, const tools::ToolCtx&) -> tools::ToolOutcome {
          also(arguments);
          return ToolResult{.success = true, .output = "17 files", .error = std::nullopt, .exit_code = 0};
        }};
  }

  // The records the window is handed by 继续对话 once the program has started again over its database.
  std::vector<HistoryMessage> resumed_after_restart() {
    restart();
    auto resumed = state->conversations().shelf()->resume_latest_session();
    EXPECT_TRUE(resumed) << resumed.error();
    std::vector<HistoryMessage> records;
    for (const auto& r : resumed ? Json(*resumed) : Json::array()) {
      auto read = HistoryMessage::from_json(r);
      EXPECT_TRUE(read) << r.dump();
      if (read) records.push_back(std::move(*read));
    }
    return records;
  }

  // The user's messages the window shows of the conversation now, and after a restart and 继续对话.
  std::pair<std::vector<std::string>, std::vector<std::string>> user_messages_then_resumed() {
    const auto users = [](const std::vector<HistoryMessage>& records) {
      std::vector<std::string> out;
      for (const auto& r : records) {
        if (r.role == "user") out.push_back(r.content);
      }
      return out;
    };
    auto live = runs->chat_history();
    EXPECT_TRUE(live) << live.error().text;
    std::vector<std::string> shown = live ? users(*live) : std::vector<std::string>{};
    restart();
    auto resumed = state->conversations().shelf()->resume_latest_session();
    EXPECT_TRUE(resumed) << resumed.error();
    return {std::move(shown), resumed ? users(*resumed) : std::vector<std::string>{}};
  }

  // The run service as the window builds it, with one tool of the test's in the leader's registry.
  void start_service() {
    run::RunOptions options;
    options.leader_tools = [this] {
      tools::ToolRegistry registry;
      registry.register_tool(counting_tool([this](const Json& arguments) {
        tool_arguments = arguments;
        tool_runs.fetch_add(1);
      }));
      return registry;
    };
    options.exec_tools = [] { return tools::ToolRegistry(); };
    start_with(std::move(options));
  }

  // The run service over `options` (the profiles' own tools where it names none), started as the window
  // starts it.
  void start_with(run::RunOptions options) {
    options.plugin_root = home.root() / "plugin";
    windows_listen = windows_hear(*state, front_end);
    EXPECT_TRUE(state->replace_runs(std::move(options)));
    runs = state->runs();
    auto started = state->start(headless_front_end(*state, front_end));
    ASSERT_TRUE(started) << started.error().to_string();
  }

  // The application started again over `config_file`, its run service with the tools the application
  // composes, not started for the window.
  void start_composed() {
    if (runs) runs->stop();
    runs.reset();
    state.reset();
    state = make_state();
    compose_runs();
  }

  // The run service with the tools the application composes, over the application as it is.
  void compose_runs() {
    run::RunOptions options;
    options.plugin_root = home.root() / "plugin";
    windows_listen = windows_hear(*state, front_end);
    EXPECT_TRUE(state->replace_runs(std::move(options)));
    runs = state->runs();
    state->conversations().shelf()->start_up();
  }

  // The program ended and started again over the same database file.
  void restart() {
    state->stop();
    runs.reset();
    state.reset();
    state = make_state();
    start_service();
  }

  // The program's preferences now name `project` as the project folder (none: no project).
  void choose_project(const std::optional<std::filesystem::path>& project) {
    auto saved = config::UserPreferences::update_at(state->services().folder->preferences_file(),
                                                    [&](config::UserPreferences& p) {
                                                      p.project_dir = project ? project->string() : std::string();
                                                    });
    ASSERT_TRUE(saved) << saved.error();
    state->services().settings->republish();
  }

  // The model's next answer, streamed over chat completions.
  void push_chat(const velkor::testing::MockAnswer& answer) {
    server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(answer)));
  }

  void script_model() {
    server.push(WireProtocol::ChatCompletions,
                MockReply::sse(velkor::testing::chat_completions_sse(tool_answer({call("c1", "count_files", R"({"folder":"下载"})")}))));
    auto answer = text_answer("");
    answer.text = {"下载目录里", "有 17 个", "文件。"};
    server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(answer)).every(16));
  }

  std::vector<Json> events() const {
    std::vector<Json> out;
    for (const auto& [name, payload] : front_end->emits()) {
      if (name == "velkor-event") out.push_back(Json::parse(payload)["event"]);
    }
    return out;
  }

  velkor::testing::TempHome home;
  MockModelServer server;
  std::filesystem::path config_file;
  std::shared_ptr<FakeWindowShell> front_end = std::make_shared<FakeWindowShell>();
  EventHub::Subscription windows_listen;
  std::unique_ptr<Application> state;
  std::shared_ptr<run::RunService> runs;
  Json tool_arguments;
  std::atomic<int> tool_runs{0};
};

}  // namespace velkor::app::testing
