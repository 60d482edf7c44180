#include "app/application.hpp"
#include "app/run/run_service.hpp"
#include "config/model_registry.hpp"
#include "app/settings_service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "agent/task_runs.hpp"
#include "agent/tool_routing.hpp"
#include "config/config_loader.hpp"
#include "core/service_bridges.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"
#include "app_run_fixture.hpp"
#include "handoff/agent_dir.hpp"
#include "handoff/doorbell.hpp"
#include "handoff/task_cli.hpp"
#include "mobile/mobile_client.hpp"
#include "session/session.hpp"
#include "store/db.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/mock_model_server.hpp"
#include "support/run_service_seam.hpp"
#include "tools/background_ledger.hpp"
#include "tools/background_watchdog.hpp"
#include "tools/tool_services.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/process.hpp"
#include "utils/runtime.hpp"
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

  EXPECT_FALSE(state.phone().relation().has_value());
  EXPECT_EQ(state.automation().permissions(), ToolPermissions{});
  {
    const auto rt = state.model().current();
    ASSERT_TRUE(rt.has_value());
    EXPECT_EQ(rt->refine_force_threshold, 0.5);
    EXPECT_FALSE(rt->llama_config.has_value());
    EXPECT_FALSE(rt->context_window.has_value());
  }
  EXPECT_EQ(state.runs()->mode(), "leader");
  EXPECT_EQ(state.events_numbered(), 0u);
  EXPECT_FALSE(state.cancel_flag().is_cancelled());
  EXPECT_EQ(state.events().listeners(), 0u) << "no window and no phone server listens yet";
  EXPECT_EQ(state.phone().serving_port(), std::nullopt);
  EXPECT_EQ(state.appearance().theme(), ThemeSnapshot{});
  EXPECT_EQ(state.appearance().theme().base, "dark");

  // The registry and the engine act on the application's own signals, gate and cancel flag.
  const auto tools = state.services().tool_registry->snapshot();
  EXPECT_TRUE(tools->signals().same_cell(state.signals()));
  EXPECT_TRUE(state.workflows().engine()->signals().same_cell(state.signals()));
  EXPECT_EQ(tools->automation_gate(), state.automation().gate());
  ASSERT_TRUE(tools->cancel_flag().has_value());
  EXPECT_TRUE(tools->cancel_flag()->same_as(state.cancel_flag()));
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
  const auto relation = state.phone().relation();
  ASSERT_TRUE(relation.has_value());
  EXPECT_EQ(relation->assistant_name, "小维");
  EXPECT_EQ(relation->user_label, "老板");
  const ToolPermissions expected{.file_access = false, .web_search = true, .system_automation = true};
  EXPECT_EQ(state.automation().permissions(), expected);
  const auto answered = ConfigSettings(config_settings_deps(state.services(), state.model(), state.automation()))
                            .get_tool_permissions();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(*answered, R"({"file_access":false,"web_search":true,"system_automation":true})")
      << "the settings page reads the switches the runs go by";
  EXPECT_EQ(state.model().refine_threshold(), 0.7);
}

TEST(ApplicationConstruction, BrokenFilesFallBackSilently) {
  TempHome home;
  home.dir().write("home/.config/velkor/relation.json", R"({"assistantName":)");
  home.dir().write("home/.config/velkor/tool_permissions.json", "not json");
  home.dir().write("home/.config/velkor/providers.toml", "[refine]\nlarge_force_threshold = 0.95\n");

  Application state;
  EXPECT_FALSE(state.phone().relation().has_value());
  EXPECT_EQ(state.automation().permissions(), ToolPermissions{});
  EXPECT_EQ(state.model().refine_threshold(), 0.5) << "a threshold out of range is ignored";
}

// The run service stamps its runs on the application's clock: a kept sending is a repeat for whole
// seconds after the last run's start on it, and a clock gone back counts as just then.
TEST(RunServiceStamps, ARepeatIsMeasuredInWholeSecondsOnTheApplicationsClock) {
  TempHome home;
  FakeClock clock;
  Application state(Services::create(), clock);
  // The model configuration does not load, so every run ends before its leader is made and keeps its text
  // (an answered run would forget it): the guard holds for the sending the last run kept.
  run::RunOptions o;
  o.load_registry = [] {
    return Result<config::ModelRegistry>(std::unexpected(VelkorError::config("providers.toml: expected '='")));
  };
  ASSERT_TRUE(state.replace_runs(std::move(o)));
  // True when the sending started a run (which the configuration then stopped); false when it was
  // answered as a repeat.
  const auto send = [&] {
    const auto answered = state.runs()->submit({.message = "再说一遍"});
    if (answered) {
      EXPECT_EQ(answered->result, run::SubmitResult::Repeated);
      return false;
    }
    EXPECT_EQ(answered.error().code, run::SubmitRefusal::ConfigUnreadable);
    return true;
  };
  ASSERT_TRUE(send());
  clock.advance(std::chrono::milliseconds(29'999));
  EXPECT_FALSE(send()) << "29.999 s count as 29";
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(send());
  clock.set_wall(clock.wall_now() - std::chrono::seconds(60));
  EXPECT_FALSE(send()) << "a start in the future counts as just now";
  state.runs()->stop();
}

// What is wired before the run service is replaced (the shelf, built in the constructor, and deps drawn
// from the application before replace_runs) asks the service in place, not the one it replaced: the
// run's state lives in the service, so asking the old one would read and write a state no run uses.
TEST(ApplicationRunService, TheShelfAndTheModelSettingsAskTheServiceInPlace) {
  TempHome home;
  Services services = Services::create();
  services.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
  Application state(std::move(services));
  const auto models = model_settings_deps(state.services(), state.model(), state.agents(), state.runs());
  const run::RunService* replaced = state.runs().get();
  ASSERT_TRUE(state.replace_runs({}));
  ASSERT_NE(state.runs().get(), replaced);

  const session::SessionText backup(std::string(session::Session::create().to_json_text()));
  velkor::app::run::RunServiceSeam::back_up(*state.runs(), backup);
  const auto seen = models.backed_up_conversation();
  ASSERT_TRUE(seen.has_value()) << "the model settings asked the service that was replaced";
  EXPECT_EQ(seen->str(), backup.str());

  // The shelf resumes a conversation stored in workflow mode: the mode lands on the service in place.
  session::Session stored = session::Session::create();
  stored.push_user("设计一个工作流");
  state.conversations().shelf()->persist_and_mirror("workflow", stored);
  ASSERT_EQ(state.runs()->mode(), "leader");
  ASSERT_TRUE(state.conversations().shelf()->resume_latest_session());
  EXPECT_EQ(state.runs()->mode(), "workflow");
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

  const auto settings_of = [&home](const std::filesystem::path& folder) {
    return std::make_shared<SettingsService>(config::ConfigLocation(home.root() / "none.toml"),
                                             SettingsFiles{.preferences = folder / "preferences.json",
                                                           .permissions = folder / "tool_permissions.json"});
  };
  Automation automation(settings_of(dir));
  EXPECT_EQ(automation.permissions_path(), dir / "tool_permissions.json");
  EXPECT_EQ(automation.permissions(), expected);
  ASSERT_NE(automation.gate(), nullptr);

  PhoneDoor phone(dir);
  EXPECT_EQ(phone.token(), "tok-1");
  ASSERT_TRUE(phone.relation().has_value());
  EXPECT_EQ(phone.relation()->assistant_name, "小维");
  EXPECT_EQ(phone.serving_port(), std::nullopt);

  PhoneDoor elsewhere(home.root() / "empty");
  EXPECT_EQ(elsewhere.token(), "") << "a fresh installation has no token";
  EXPECT_FALSE(elsewhere.relation().has_value());
  // A host the door opens checks the door's token and keeps its settings in the door's folder.
  const auto host = phone.open_host();
  EXPECT_EQ(host->config_path, dir / "mobile_server.json");
  *host->token->lock() = "tok-2";
  EXPECT_EQ(phone.token(), "tok-2");
  EXPECT_EQ(elsewhere.token(), "");
  Automation other(settings_of(home.root() / "empty"));
  EXPECT_NE(other.gate(), automation.gate());
  const ToolPermissions all_on{.file_access = true, .web_search = true, .system_automation = true};
  const auto read_other = other.permission_reader();
  ASSERT_TRUE(other.set_permissions(all_on));
  EXPECT_EQ(other.permissions(), all_on);
  EXPECT_EQ(read_other(), all_on) << "a reader sees the switches as they are at each call";
  EXPECT_EQ(load_tool_permissions(home.root() / "empty" / "tool_permissions.json"), all_on) << "kept whole in the file";
  EXPECT_EQ(automation.permissions(), expected);
}

// The tool switches have one truth: what the settings page answers, what the runs read at each tool call
// and what the file holds are the same switches, whether the page changed them or another copy of the
// program rewrote the file.
TEST(ToolSwitches, ThePageTheRunsAndTheFileShareOneTruth) {
  TempHome home;
  Application state;
  const auto file = state.automation().permissions_path();
  const auto runs_read = state.automation().permission_reader();
  ConfigSettings page(config_settings_deps(state.services(), state.model(), state.automation()));
  const auto page_says = [&page] { return page.get_tool_permissions().value_or("<failed>"); };

  // Another copy of the program (here: a shell) writes the file; the settings' next look publishes it.
  std::filesystem::create_directories(file.parent_path());
  const std::string command =
      "printf '%s' '{\"file_access\": false, \"web_search\": false}' > '" + file.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_TRUE(state.services().settings->poll_once());
  const ToolPermissions written{.file_access = false, .web_search = false, .system_automation = false};
  EXPECT_EQ(runs_read(), written);
  EXPECT_EQ(state.automation().permissions(), written);
  EXPECT_EQ(page_says(), R"({"file_access":false,"web_search":false,"system_automation":false})");

  // The page's change: written whole, then what every reader sees.
  const ToolPermissions all_on{.file_access = true, .web_search = true, .system_automation = true};
  ASSERT_TRUE(state.automation().set_permissions(all_on));
  EXPECT_EQ(load_tool_permissions(file), all_on);
  EXPECT_EQ(runs_read(), all_on);
  EXPECT_EQ(page_says(), R"({"file_access":true,"web_search":true,"system_automation":true})");

  // A file that cannot be written changes nothing anyone reads.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  ASSERT_FALSE(state.automation().set_permissions(written));
  EXPECT_EQ(runs_read(), all_on);
  EXPECT_EQ(page_says(), R"({"file_access":true,"web_search":true,"system_automation":true})");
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


// Whether something accepts connections on 127.0.0.1:`port`.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return connected;
}

// The threads of this process beside the blocking pool's, which keeps its idle workers for later tasks.
std::size_t threads_beside(const BlockingPool& pool) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count - pool.thread_count();
}

// An application over a home whose phone access was left on (on a port of the system's choice), with a
// database file, its run service and a real child process in its background-task ledger: what a start
// brings up and a stop must take down again.
class ApplicationLife : public ::testing::Test {
 protected:
  ApplicationLife() {
    home.dir().write("home/.config/velkor/mobile_server.json",
                     R"({"enabled":true,"port":)" + std::to_string(phone) + R"(,"token":"tok-1"})");
    Services services = Services::create(config::ConfigLocation(home.root() / "models.toml"));
    services.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
    app = std::make_unique<Application>(std::move(services));
    runs = app->runs();
    auto child = spawn(SpawnOptions{.program = "sleep", .args = {"300"}});
    EXPECT_TRUE(child) << child.error().to_string();
    if (child) {
      pid = child->pid();
      sleeper.emplace(std::move(*child));
      app->services().tools->ledger->register_task(tools::BackgroundTask{
          .id = "bg-1", .tool = "system_shell", .command = "sleep 300", .pid = static_cast<std::uint32_t>(pid)});
    }
  }
  ~ApplicationLife() override {
    app->stop();
    runs.reset();
    if (sleeper && !sleeper_gone()) (void)sleeper->terminate_group(std::chrono::seconds(5));
  }

  // The phone server's port while it runs; 0 when none runs.
  std::uint16_t phone_port() {
    return app->phone().serving_port().value_or(0);
  }
  bool sleeper_gone() {
    if (!sleeper) return false;
    auto status = sleeper->try_wait();
    return status && status->has_value();
  }
  // Everything a start brought up is down again: no worker, watchdog, forwarder or watcher thread, no
  // listening socket, no child.
  void expect_all_down(std::uint16_t doorbell, std::size_t threads_before) {
    EXPECT_FALSE(app->running());
    EXPECT_FALSE(app->services().runtime->is_running());
    EXPECT_FALSE(app->services().tools->watchdog->running());
    EXPECT_TRUE(wait_until([&] { return threads_beside(*app->services().blocking_pool) == threads_before; }))
        << threads_beside(*app->services().blocking_pool) << " threads, " << threads_before << " before the start";
    EXPECT_EQ(phone_port(), 0);
    EXPECT_FALSE(accepts(phone)) << "the phone server's port " << phone;
    if (doorbell != 0) {
      EXPECT_FALSE(accepts(doorbell)) << "the doorbell's port " << doorbell;
    }
  }

  TempHome home;
  // The port phone access was left on with.
  const std::uint16_t phone = velkor::testing::unused_loopback_port();
  std::shared_ptr<velkor::shell::testing::FakeWindowShell> front_end =
      std::make_shared<velkor::shell::testing::FakeWindowShell>();
  std::unique_ptr<Application> app;
  std::shared_ptr<run::RunService> runs;
  std::optional<Child> sleeper;
  pid_t pid = 0;
};

TEST_F(ApplicationLife, StartBringsEveryComponentUpAndStopTakesItAllDownOnce) {
  const std::size_t threads_before = threads_beside(*app->services().blocking_pool);
  auto started = app->start(testing::headless_front_end(*app, front_end));
  ASSERT_TRUE(started) << started.error().to_string();

  EXPECT_TRUE(app->running());
  EXPECT_TRUE(app->services().runtime->is_running());
  EXPECT_TRUE(app->services().tools->watchdog->running());
  ASSERT_EQ(phone_port(), phone) << "phone access was on";
  EXPECT_TRUE(accepts(phone));
  const auto bell = app->services().doorbell->doorbell_info();
  ASSERT_TRUE(bell.bound);
  EXPECT_TRUE(accepts(bell.port));
  EXPECT_FALSE(sleeper_gone());
  // A second start while this one runs is refused and leaves it running.
  auto again = app->start(testing::headless_front_end(*app, front_end));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().component, "the application");
  EXPECT_TRUE(accepts(phone));
  // What waits on the user outside a run (a schedule's or a plugin's question) ends with the stop.
  const std::stop_token closing = app->closing().token();
  EXPECT_FALSE(closing.stop_requested());

  app->stop();
  EXPECT_TRUE(closing.stop_requested()) << "the stop left the questions outside a run waiting";
  expect_all_down(bell.port, threads_before);
  EXPECT_TRUE(wait_until([&] { return sleeper_gone(); })) << "the ledger's child, pid " << pid;
  EXPECT_TRUE(app->services().tools->ledger->list().empty());
  app->stop();  // a second stop finds nothing to stop
  EXPECT_FALSE(app->running());
}

// Phone access left on is restored by the start, and the log says so with the port the server listens on.
TEST_F(ApplicationLife, PhoneAccessLeftOnIsRestoredAndTheLogSaysOnWhichPort) {
  velkor::testing::LogCapture logs;
  ASSERT_TRUE(app->start(testing::headless_front_end(*app, front_end)));
  ASSERT_EQ(phone_port(), phone);
  EXPECT_EQ(logs.matching("自动恢复启动"),
            std::vector<std::string>{fmt::format("INFO [Mobile] 配置 enabled=true，已自动恢复启动（端口 {}）", phone)});
  app->stop();
}

// The desktop makes another conversation the active one while a phone follows the started application:
// the phone is told which (session_changed, on which it reloads the conversation), the windows are not.
TEST_F(ApplicationLife, APhoneHearsTheDesktopSwitchToAnotherConversation) {
  ASSERT_TRUE(app->start(testing::headless_front_end(*app, front_end)));
  ASSERT_EQ(phone_port(), phone);
  session::Session stored = session::Session::create();
  stored.push_user("整理下载目录");
  stored.push_assistant({session::ContentBlock::text("好的")});
  const auto shelf = app->conversations().shelf();
  shelf->persist_and_mirror("leader", stored);
  shelf->warm_from_disk();

  mobile::test::WsClient ws(phone, "/ws?token=tok-1");
  ASSERT_EQ(ws.handshake_status(), 101);
  ASSERT_EQ(ws.read(), R"({"type":"ws_connected"})");
  ASSERT_TRUE(shelf->switch_session(stored.id, "leader"));
  // Frames until the notice (a snapshot and heartbeats may come first), within a bound.
  std::optional<Json> told;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!told && std::chrono::steady_clock::now() < deadline) {
    const auto frame = ws.read(std::chrono::seconds(5));
    if (!frame) continue;
    const Json j = Json::parse(*frame, nullptr, false);
    if (j.is_object() && j.value("type", "") == "session_changed") told = j;
  }
  ASSERT_TRUE(told) << "the phone was not told of the switch";
  EXPECT_EQ((*told)["session_id"], stored.id);
  EXPECT_TRUE(std::ranges::none_of(front_end->emits(), [](const auto& e) {
    return e.first == "velkor-event" && e.second.find("\"session_changed\"") != std::string::npos;
  })) << "the windows are not told";
}

// A command the shell tool kept in the background that then ends on its own: the phone (and the window) hear
// that the background tasks changed when it ends, not only at the next change, and its entry is gone.
TEST_F(ApplicationLife, ABackgroundCommandThatEndsOnItsOwnTellsThePhone) {
  ASSERT_TRUE(app->start(testing::headless_front_end(*app, front_end)));
  ASSERT_EQ(phone_port(), phone);
  mobile::test::WsClient ws(phone, "/ws?token=tok-1");
  ASSERT_EQ(ws.handshake_status(), 101);
  ASSERT_EQ(ws.read(), R"({"type":"ws_connected"})");
  // Frames until the `count`th notice of a change (a snapshot and heartbeats may come between), within a bound.
  std::size_t heard = 0;
  const auto hear_changes = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (heard < count && std::chrono::steady_clock::now() < deadline) {
      const auto frame = ws.read(std::chrono::seconds(5));
      if (!frame) continue;
      const Json j = Json::parse(*frame, nullptr, false);
      if (j.is_object() && j.value("type", "") == "background_tasks_changed") ++heard;
    }
    return heard >= count;
  };

  // The command waits for one byte of a pipe of the test's; a time-out of 0 hands it to the background at once.
  const auto pipe = home.root() / "go.fifo";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string command = "head -c1 '" + pipe.string() + "' >/dev/null";
  auto& ledger = *app->services().tools->ledger;
  const auto kept = app->services().tool_registry->current()->execute(
      "system_shell", Json{{"command", command}, {"timeout", 0}, {"background", true}}, {});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_FALSE(kept->success);
  EXPECT_NE(kept->error.value_or("").find("仍在后台继续运行"), std::string::npos) << kept->error.value_or("");
  EXPECT_EQ(ledger.retained_count(), 1u);
  ASSERT_TRUE(hear_changes(1)) << "the phone heard of the kept command";

  int writer = -1;
  ASSERT_TRUE(wait_until([&] { return (writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
      << "the command opened the pipe";
  ASSERT_EQ(::write(writer, "x", 1), 1);
  ::close(writer);
  // Kept from its registration on: that was the one notice; its end brings the next.
  EXPECT_TRUE(hear_changes(2)) << "the phone heard nothing of the end";
  const auto tasks = ledger.list();
  EXPECT_TRUE(std::ranges::none_of(tasks, [&](const tools::BackgroundTask& t) { return t.command == command; }));
  EXPECT_TRUE(std::ranges::any_of(front_end->emits(), [](const auto& e) {
    return e.first == "velkor-event" && e.second.find("\"background_tasks_changed\"") != std::string::npos;
  }));
}

// The application's doorbell and its hand-off commands share one set of hidden agents: an agent hidden
// before its report shows again once the report reaches the started doorbell, one hidden after it stays
// hidden.
TEST_F(ApplicationLife, AReportToTheDoorbellShowsTheAgentHiddenBeforeItAgain) {
  FrontEnd parts = testing::headless_front_end(*app, front_end);
  const auto places = parts.handoff;
  ASSERT_TRUE(app->start(std::move(parts)));
  const auto bell = app->services().doorbell->doorbell_info();
  ASSERT_TRUE(bell.bound);
  for (const char* agent : {"coder", "web"}) ASSERT_TRUE(handoff::init_agent_at(handoff::handoff_root(*places), agent, "d"));
  const handoff::HiddenAgents& hidden = app->hidden_agents();
  hidden.hide("coder", 1);
  hidden.hide("web", static_cast<std::uint64_t>(now_unix_ms()) + 3'600'000);
  for (const char* agent : {"coder", "web"}) {
    const auto rung = handoff::run_task_cli(
        {"task", "progress", "--id", std::string(agent) + "::t1", "--summary", "working", "--endpoint",
         fmt::format("http://127.0.0.1:{}/handoff", bell.port)},
        app->services().doorbell->agent_token(agent));
    ASSERT_EQ(rung.exit_code, 0) << agent << ": " << rung.err;
  }
  // The doorbell answers once the report is applied.
  EXPECT_FALSE(hidden.since("coder")) << "the report is newer than the hiding";
  EXPECT_TRUE(hidden.since("web")) << "hidden after its report";
}

// A start that fails at one component names it and why, and takes down what had started before it: the
// runtime, the watchdog, the threads and (from the phone server on) the phone server's port.
TEST_F(ApplicationLife, AStartThatFailsAtOneComponentNamesItAndStopsWhatHadStarted) {
  const std::size_t threads_before = threads_beside(*app->services().blocking_pool);
  struct Case {
    const char* component;
    void (*drop)(FrontEnd&);
  };
  const Case cases[] = {
      {"the conversation shelf", [](FrontEnd& f) { f.events = nullptr; }},
      {"the phone server", [](FrontEnd& f) { f.phone = nullptr; }},
      {"the hand-off folders", [](FrontEnd& f) { f.handoff = nullptr; }},
      {"the relay client", [](FrontEnd& f) { f.relay = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.component);
    FrontEnd parts = testing::headless_front_end(*app, front_end);
    c.drop(parts);
    auto started = app->start(std::move(parts));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().component, c.component);
    EXPECT_NE(started.error().to_string().find("the front end handed no"), std::string::npos)
        << started.error().to_string();
    expect_all_down(0, threads_before);
  }
  EXPECT_FALSE(sleeper_gone()) << "the ledger, last in the list, never started and so never stopped";
}

}  // namespace
}  // namespace velkor::app
