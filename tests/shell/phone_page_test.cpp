// The phone page in Debian's Chromium (driven by Playwright, mobile emulation) against the real phone
// server with its routes, the run service and the loopback model server, and the mock relay tunnelling a
// public port into the phone server, under the name relay.test that the browser maps to 127.0.0.1. The
// scenarios live in tests/npm/playwright-peer/phone_page.mjs; each checks what the page shows and does and
// ends with a line of JSON.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <set>

#include "agent/pending_approvals.hpp"
#include "annotation/store.hpp"
#include "agent/pending_requests.hpp"
#include "app/application.hpp"
#include "app/run/run_service.hpp"
#include "app/settings_service.hpp"
#include "app/shelf/shelf.hpp"
#include "config/model_registry.hpp"
#include "core/command_registry.hpp"
#include "memory/memory_commands.hpp"
#include "fake_window_shell.hpp"
#include "mobile/lifecycle.hpp"
#include "net/http_client.hpp"
#include "mobile/server.hpp"
#include "relay/commands.hpp"
#include "relay/config.hpp"
#include "relay/service.hpp"
#include "run_test_support.hpp"
#include "app/phone_routes.hpp"
#include "src/commands/mobile_server.hpp"
#include "src/commands/relay_client.hpp"
#include "src/interaction/commands.hpp"
#include "session/session.hpp"
#include "store/db.hpp"
#include "support/line_child.hpp"
#include "support/fake_clock.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "support/run_service_seam.hpp"
#include "tools/registry.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/data_folder.hpp"
#include "utils/process.hpp"
#include "utils/runtime.hpp"
#include "core/bounded_json.hpp"
#include "core/command_registry.hpp"
#include "runtime/runtime_fixture.hpp"
#include "../relay/mock_relay.hpp"

namespace velkor::shell {
using namespace velkor::app;
namespace {

using namespace std::chrono_literals;
using velkor::testing::MockModelServer;
using velkor::testing::MockReply;
using velkor::testing::WireProtocol;

constexpr const char* kPhonePageToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kPhonePagePassword = "pair1234";
constexpr const char* kPhonePageDevice = "dev-phone";

const std::filesystem::path kPhonePagePeerDir = std::filesystem::path(VELKOR_SOURCE_DIR) / "tests/npm/playwright-peer";

class PhonePageTest : public ::testing::Test {
 protected:
  PhonePageTest() {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      home.env().set(v, std::nullopt);
    }
    Services services = Services::create(config::ConfigLocation(home.config_home() / "velkor" / "providers.toml"));
    services.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
    state = std::make_unique<Application>(std::move(services));
    run::RunOptions o;
    o.load_registry = [this] { return config::ModelRegistry::from_toml_text(shell::testing::mock_model_config(model)); };
    o.leader_tools = [] {
      tools::ToolRegistry r;
      r.register_tool(tools::ToolDef{.name = "echo",
                                     .description = "says the text back",
                                     .parameters = Json{{"type", "object"}, {"properties", Json::object()}},
                                     .category = ToolCategory::General,
                                     .handler = [](const Json& args, const tools::ToolCtx&) -> tools::ToolOutcome {
                                       return ToolResult{.success = true,
                                                         .output = "echo:" + args.value("text", std::string()),
                                                         .error = std::nullopt,
                                                         .exit_code = 0};
                                     }});
      return r;
    };
    o.exec_tools = [] { return tools::ToolRegistry(); };
    o.plugin_root = home.root() / "plugin";
    EXPECT_TRUE(state->replace_runs(std::move(o)));
    runs = state->runs();
    state->conversations().shelf()->set_event_sinks(
        std::make_shared<CompoundEmitter>(CompoundEmitter::create(window, state->event_sources())),
        std::make_shared<HubSide>(state->events(), HubSide::Side::Phones));
    // The window listens as the program's window does: what the routes announce through the hub reaches it so.
    windows_listen = state->events().subscribe(
        std::make_shared<WindowEventEmitter>(window, state->event_sources().event_seq),
        window.get());
  }
  ~PhonePageTest() override {
    if (relay_host && relay_host->service) relay_host->service->stop();
    if (host) {
      EXPECT_TRUE(mobile::stop_server(*host));
    }
    // A request the stop cut off may still be answered on the pool (a long history being read): it ends
    // here, while what it reads is still there.
    state->services().blocking_pool->stop();
    runs->stop();
    runtime.stop();
    state->services().runtime->stop();
    state->conversations().shelf()->set_event_sinks(nullptr, nullptr);
  }

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kPhonePagePeerDir / "node_modules/playwright-core"))
        << "playwright-core is missing: run scripts/install-deps.sh";
    ASSERT_TRUE(runtime.start());
    // The relay client runs its loops on the application's runtime.
    ASSERT_TRUE(state->services().runtime->start());
    host = make_mobile_host(state->services(), state->signals(), state->events(), state->workflows(), state->phone(),
                            state->appearance(), runs);
    host->runtime = &runtime;
    host->lan_probe = "127.0.0.1";
    // The channel the running server joins to the application's events, which the cards test sends on.
    host->join_events = [this, join = host->join_events](std::shared_ptr<mobile::EventChannel> channel) {
      {
        std::lock_guard l(channel_mutex);
        joined_channel = channel;
      }
      return join(std::move(channel));
    };
    add_phone_routes(*host,
                     std::make_shared<const PhoneRouteDeps>(phone_route_deps(
                         state->services(), state->model(), state->events(), state->agents(),
                         state->automation(), state->workflows(), state->phone(), state->conversations(),
                         state->approvals(), window, state->runs())));
    // Setting the password signs a new token; the scenarios use this one.
    ASSERT_TRUE(mobile::set_password(*host, kPhonePagePassword));
    *host->token->lock() = kPhonePageToken;

    // The relay: its public port tunnels into the phone server; the page reaches it as relay.test.
    relay = std::make_unique<relay::testing::MockRelay>();
    const std::string public_url = "http://relay.test:" + std::to_string(relay->public_port());
    relay::RelayClientConfig config{.enabled = true, .url = relay->url(), .device_id = kPhonePageDevice, .token = relay->token(),
                                    .caller_token = "", .public_url = public_url};
    ASSERT_TRUE(relay::save_config(config, state->services().folder->config() / "relay_client.json"));

    // Phone access on: the relay's callers reach the server only then.
    auto started = mobile::start_server(*host, 0, mobile::Exposure::Lan);
    ASSERT_TRUE(started) << started.error();
    port = started->port;
    relay_host = make_relay_host(state->services(), runs, host);
    relay_host->service->spawn();
    ASSERT_FALSE(relay->wait_for(relay::testing::of_type("tunnel_connected")).empty());
  }

  void answer(const std::string& text) {
    model.push(WireProtocol::ChatCompletions,
               MockReply::sse(velkor::testing::chat_completions_sse(velkor::testing::MockAnswer{.text = {text}})));
  }

  void push(const velkor::testing::MockAnswer& a) {
    model.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(a)));
  }

  // Runs one scenario in the suite's browser; its checks fail it with their message (its steps go to the
  // error output). Its answer, a JSON object.
  Json scenario(const std::string& name, const Json& extra = Json::object()) {
    Json args = extra;
    args["scenario"] = name;
    args["port"] = port;
    args["relay"] = relay->public_port();
    args["device"] = kPhonePageDevice;
    args["token"] = kPhonePageToken;
    args["password"] = kPhonePagePassword;
    args["shots"] = (velkor::testing::test_program_dir() / "phone_page").string();
    // One browser driver for the suite; a driver that ended or gave no answer is started again.
    if (!driver_ || driver_->ended()) {
      driver_ = std::make_unique<velkor::testing::LineChild>(
          SpawnOptions{.program = "node",
                       .args = {(kPhonePagePeerDir / "phone_page.mjs").string(), "--serve"},
                       .cwd = kPhonePagePeerDir,
                       .err = Stdio::Inherit});
    }
    auto line = driver_->request(args.dump(), 280s);
    if (!line) {
      driver_.reset();
      ADD_FAILURE() << name << ": the browser driver gave no answer within its bound";
      return Json();
    }
    auto parsed = parse_json(*line);
    EXPECT_TRUE(parsed && parsed->is_object() && (*parsed)["ok"] == true) << name << "\n" << line->substr(0, 4000);
    return parsed ? *parsed : Json();
  }

  // Runs a scenario while `ask` hands the page's socket its events, every 300 ms once the socket listens
  // (it may join after a first asking), until the scenario's answer.
  Json asking(const std::string& name, const std::function<void(mobile::EventChannel&)>& ask,
             const Json& extra = Json::object()) {
    auto run = std::async(std::launch::async, [this, name, extra] { return scenario(name, extra); });
    const auto deadline = std::chrono::steady_clock::now() + 200s;
    while (run.wait_for(300ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      std::shared_ptr<mobile::EventChannel> sender;
      {
        std::lock_guard l(channel_mutex);
        sender = joined_channel;
      }
      if (sender && sender->receiver_count() > 0) ask(*sender);
    }
    return run.get();
  }

  static void TearDownTestSuite() { driver_.reset(); }

  // The scenarios' driver (phone_page.mjs --serve) with its one headless Chromium, kept across the suite:
  // each scenario runs in browser contexts of its own, closed before its answer.
  static inline std::unique_ptr<velkor::testing::LineChild> driver_;

  velkor::testing::TempHome home;
  MockModelServer model;
  std::shared_ptr<testing::FakeWindowShell> window = std::make_shared<testing::FakeWindowShell>();
  std::unique_ptr<Application> state;
  std::shared_ptr<run::RunService> runs;
  EventHub::Subscription windows_listen;
  Runtime runtime{2};
  std::shared_ptr<mobile::MobileHost> host;
  std::mutex channel_mutex;
  std::shared_ptr<mobile::EventChannel> joined_channel;
  std::unique_ptr<relay::testing::MockRelay> relay;
  std::shared_ptr<relay::RelayHost> relay_host;
  std::uint16_t port = 0;
};

// A wrong password, the right one, the token from the address taken and removed, a reload that keeps the
// pairing, then five wrong passwords and the lock-out's countdown.
TEST_F(PhonePageTest, PairingAndTheLockOut) { scenario("pairing"); }

// On the relay origin the page moves to a reachable LAN address after two probes, and back to the relay
// when the LAN goes, never within 20 s of the last switch.
TEST_F(PhonePageTest, RouteSwitchesBetweenLanAndRelay) { scenario("routes"); }

// A send that fails on the LAN moves the page to the cached relay entry.
TEST_F(PhonePageTest, AFailedSendOnTheLanMovesToTheRelay) {
  answer("好的");
  scenario("failed_send");
}

// The socket's reconnect delays and its watchdog on the page's own clock.
TEST_F(PhonePageTest, SocketBackOffAndWatchdog) { scenario("socket"); }

// The loading guard with an entry script that never arrives and one that fails.
TEST_F(PhonePageTest, LoadingGuard) { scenario("guard"); }

// The shell from the service worker while the server is away; routes never from its cache.
TEST_F(PhonePageTest, ServiceWorkerKeepsTheShellOnly) { scenario("service_worker"); }

// The main screens in both themes (screenshots under the build folder), the theme and text size kept
// across a reload, and the drawer switching the desktop's mode.
TEST_F(PhonePageTest, ScreensThemesAndTheDrawer) {
  // The drawer's model card reads the configuration the desktop uses.
  const auto config = home.config_home() / "velkor" / "providers.toml";
  std::filesystem::create_directories(config.parent_path());
  std::ofstream(config) << shell::testing::mock_model_config(model)
                        << "context_window = 128000\n\n[agent_models]\nleader = \"mock-model\"\nleader_provider = \"local\"\n";
  state->services().settings->republish();
  answer("## 介绍\n\n| 名称 | 说明 |\n|---|---|\n| 表格 | 一段**加粗**文字和 `代码` |\n\n- [x] 完成\n- [ ] 待办\n\n```ts\nconst a = 1;\n```\n");
  scenario("screens");
}

// An answer as the phone draws it: a picture named by its path shown through /file (fetched once for both
// places it is named, released with the conversation), a missing one with its reload button, the table's
// column widths, task marks, coloured code with its copy button, and markup and a script link as text;
// screenshots in both themes.
TEST_F(PhonePageTest, AnswersWithPicturesTablesAndCode) {
  const auto picture = home.home() / "Pictures" / "窗口截图.png";
  const std::string missing = (home.home() / "Pictures" / "gone.png").string();
  answer("## 截图\n\n已保存到 " + picture.string() + " ，再看一次：`" + picture.string() + "`\n\n缺失的图：" + missing +
         "\n\n| 名称 | 说明 |\n|---|---|\n| 截图 | A long English description of the captured window and what it shows |\n\n"
         "- [x] 截图\n- [ ] 上传\n\n```yml\n# 配置\nname: velkor\nport: 8080\n```\n\n"
         "```ts\nconst answer: number = 42; // 注释\n```\n\n"
         "<img src=x onerror=\"window.__pwned=1\"> [危险](javascript:window.__pwned=2) [网页](https://example.com/x)\n");
  Json extra = Json::object();
  extra["picture"] = picture.string();
  extra["missing"] = missing;
  scenario("rendering", extra);
}

// With no relay configured the hint says so: the page caches nothing from it, offers the LAN alone, and
// stays on the LAN when it goes.
TEST_F(PhonePageTest, WithoutARelayThePageKeepsToTheLan) {
  relay_host->service->stop();
  ASSERT_TRUE(relay::save_config(relay::RelayClientConfig{}, state->services().folder->config() / "relay_client.json"));
  scenario("no_relay");
}

// A photo shrunk in the image worker before it is sent; a file over 20 MB refused.
TEST_F(PhonePageTest, ImagesAreShrunkBeforeSending) {
  answer("收到图片");
  scenario("images");
}

// A conversation of 5,000 messages: the list keeps 50 rows in the page and shows 50 more on request.
TEST_F(PhonePageTest, ALongHistoryIsWindowed) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 2500; ++i) {
    pairs.emplace_back("user", "问题 " + std::to_string(i));
    pairs.emplace_back("assistant", "回答 " + std::to_string(i));
  }
  velkor::app::run::RunServiceSeam::back_up(*state->runs(), session::SessionText(std::string(session::Session::from_history(pairs).to_json_text())));
  scenario("long_history");
}

// A risky action to allow and a question to answer, as the agent's events bring them to the phone's socket;
// the answers reach the waiting prompt and request.
TEST_F(PhonePageTest, ApprovalAndQuestionCards) {
  const std::string input_id = agent::user_input::add(state->signals(), agent::PendingInput{.title = "验证码"});
  agent::record_security_prompt(state->signals(), "sec-1",
                                agent::SecurityPrompt{.conversation_id = "c1", .tool = "system_shell"});
  const Json approval = {{"type", "security_check"}, {"action_id", "sec-1"},   {"tool", "system_shell"},
                         {"params", R"({"command":"rm -rf build"})"},            {"risk", "high"}, {"reason", "删除文件"}};
  const Json question = {{"type", "user_input_request"}, {"action_id", input_id},      {"title", "验证码"},
                         {"prompt", "请输入**短信验证码**"}, {"input_type", "text"}, {"sensitive", false}};
  auto resolved = [this](const char* name) {
    return std::ranges::any_of(window->emits(), [&](const auto& e) { return e.first == name; });
  };
  // Each card's event goes out until its answer is back.
  asking("cards", [&](mobile::EventChannel& sender) {
    if (!resolved("mobile-security-resolved")) sender.send(approval.dump());
    if (!resolved("mobile-user-input-resolved")) sender.send(question.dump());
  });
  EXPECT_EQ(agent::check_security_result(state->signals(), "sec-1"), agent::SecurityAnswer::Approved);
  EXPECT_EQ(agent::user_input::poll_response(state->signals(), input_id), "1234");
}

// A private page's prompt on the phone: the card says how far an approval for the conversation reaches,
// as the window's dialog does, and that answer grants the tool's pages at that address, not the tool.
TEST_F(PhonePageTest, AScopedApprovalSaysHowFarItReaches) {
  const std::string grant = "browser_navigate:private-page:127.0.0.1:5173";
  agent::record_security_prompt(state->signals(), "sec-4",
                                agent::SecurityPrompt{.conversation_id = "c1", .tool = "browser_navigate", .grant = grant});
  const Json approval = {{"type", "security_check"},
                         {"action_id", "sec-4"},
                         {"tool", "browser_navigate"},
                         {"params", R"({"url":"http://127.0.0.1:5173/app"})"},
                         {"risk", "high"},
                         {"reason", "browser_navigate 请求打开本机或局域网地址上的页面：http://127.0.0.1:5173/app"},
                         {"session_scope", "private-page:127.0.0.1:5173"}};
  auto resolved = [this] {
    return std::ranges::any_of(window->emits(), [](const auto& e) { return e.first == "mobile-security-resolved"; });
  };
  const Json shown = asking("scoped_card", [&](mobile::EventChannel& sender) {
    if (!resolved()) sender.send(approval.dump());
  });
  EXPECT_EQ(shown.value("said", ""), "此对话中不再询问此工具打开 127.0.0.1:5173 上的页面");
  EXPECT_EQ(shown["kept"].value("sessionScope", ""), "private-page:127.0.0.1:5173");
  EXPECT_EQ(shown["confirm"].value("session", false), true) << shown.dump();
  EXPECT_EQ(shown["confirm"].value("tool", ""), "browser_navigate") << shown.dump();
  EXPECT_EQ(agent::check_security_result(state->signals(), "sec-4"), agent::SecurityAnswer::Approved);
  EXPECT_TRUE(agent::is_session_approved(state->signals(), "c1", grant));
  EXPECT_FALSE(agent::is_session_approved(state->signals(), "c1", "browser_navigate"));
}

// A caller through the relay reaches the phone server while phone access is on; with it off, the server
// that hosts plugin pages alone on loopback is out of the relay's reach too.
TEST_F(PhonePageTest, TheRelayReachesThePhoneServerOnlyWhileItIsOpen) {
  const auto health = [this] {
    net::HttpClient client;
    net::HttpOptions options;
    options.connect_timeout = 10s;
    options.total_timeout = 20s;
    auto answer = client.send(
        net::HttpRequest{.method = "GET", .url = "http://127.0.0.1:" + std::to_string(relay->public_port()) + "/health"},
        options);
    if (answer) return answer->status;
    return answer.error().kind() == net::HttpErrorKind::Status ? answer.error().status_code() : 0;
  };
  EXPECT_EQ(health(), 200);
  ASSERT_TRUE(mobile::stop_server(*host));
  auto hosting = mobile::start_server(*host, 0, mobile::Exposure::LoopbackOnly);
  ASSERT_TRUE(hosting) << hosting.error();
  EXPECT_NE(health(), 200) << "the relay's caller reached the server while phone access was off";
  ASSERT_TRUE(mobile::start_server(*host, 0, mobile::Exposure::Lan));
  EXPECT_EQ(health(), 200);
}

// The lock-out's last second, which the server gives as 0 seconds to wait: the page waits that second, not
// the whole minute again. The server runs on a clock the test moves.
TEST_F(PhonePageTest, TheLockOutsLastSecond) {
  velkor::testing::FakeClock clock;
  ASSERT_TRUE(mobile::stop_server(*host));
  host->clock = &clock;
  auto started = mobile::start_server(*host, 0, mobile::Exposure::LoopbackOnly);
  ASSERT_TRUE(started) << started.error();
  port = started->port;
  {
    auto server = host->server->lock();
    for (int i = 0; i < 5; ++i) (*server)->ctx().pair_throttle->record_failure("127.0.0.1");
  }
  clock.advance(59s + 500ms);
  const Json shown = scenario("last_second");
  EXPECT_EQ(shown.value("answer", ""), "尝试过多，请 0 秒后重试");
  EXPECT_EQ(shown.value("countdown", -1), 1);
  // Stopped while the clock it runs on is still there.
  EXPECT_TRUE(mobile::stop_server(*host));
}

// A conversation of the workflow mode chosen in the phone's drawer while the desktop is in the leader mode:
// the desktop switches into the workflow mode with it and the phone shows it.
TEST_F(PhonePageTest, AConversationOfAnotherModeSwitchesTheMode) {
  session::Session stored = session::Session::create();
  stored.push_user("设计一个整理下载目录的工作流");
  stored.push_assistant({session::ContentBlock::text("好的，先列出步骤。")});
  state->conversations().shelf()->persist_and_mirror("workflow", stored);
  state->conversations().shelf()->warm_from_disk();
  ASSERT_EQ(state->runs()->mode(), "leader");
  Json extra = Json::object();
  extra["text"] = "设计一个整理下载目录的工作流";
  scenario("switch_other_mode", extra);
  EXPECT_EQ(state->runs()->mode(), "workflow");
}

// A risky action and a question on the phone's cards, answered at the desktop through the window's
// commands: the phone hears that they were answered and takes both cards down.
TEST_F(PhonePageTest, CardsTheDesktopAnsweredGoFromThePhone) {
  CommandRegistry desk;
  shell::interaction::register_interaction_commands(desk, state->services(), runs, state->automation(),
                                                    state->conversations(), state->approvals());
  const std::string input_id = agent::user_input::add(state->signals(), agent::PendingInput{.title = "验证码"});
  agent::record_security_prompt(state->signals(), "sec-3",
                                agent::SecurityPrompt{.conversation_id = "c1", .tool = "system_shell"});
  const Json approval = {{"type", "security_check"}, {"action_id", "sec-3"}, {"tool", "system_shell"},
                         {"params", R"({"command":"make clean"})"}, {"risk", "high"}, {"reason", "清理构建"}};
  const Json question = {{"type", "user_input_request"}, {"action_id", input_id},   {"title", "验证码"},
                         {"prompt", "请输入验证码"},            {"input_type", "text"}, {"sensitive", false}};
  const auto shown = home.root() / "cards-shown";
  Json extra = Json::object();
  extra["shown"] = shown.string();
  bool answered = false;
  // The cards' events go out until the phone shows both; then the desktop answers them, once.
  asking(
      "desktop_answered",
      [&](mobile::EventChannel& sender) {
        if (!std::filesystem::exists(shown)) {
          sender.send(approval.dump());
          sender.send(question.dump());
        } else if (!answered) {
          answered = true;
          EXPECT_TRUE(desk.invoke(std::string("approve_once_security"), Json{{"actionId", "sec-3"}}));
          EXPECT_TRUE(desk.invoke(std::string("submit_user_input"), Json{{"actionId", input_id}, {"value", "42"}}));
        }
      },
      extra);
  EXPECT_TRUE(answered) << "the phone never showed both cards";
  EXPECT_EQ(agent::check_security_result(state->signals(), "sec-3"), agent::SecurityAnswer::Approved);
  EXPECT_EQ(agent::user_input::poll_response(state->signals(), input_id), "42");
}

// A risky action the desktop's window allowed first: the phone's answer to its card is refused, and the card
// says why in the desktop's words, not by a status code.
TEST_F(PhonePageTest, AnApprovalTheDesktopAnsweredFirst) {
  agent::record_security_prompt(state->signals(), "sec-2",
                                agent::SecurityPrompt{.conversation_id = "c1", .tool = "system_shell"});
  ASSERT_TRUE(state->approvals().answer("sec-2", SecurityChoice::ApproveOnce, std::nullopt));
  const Json approval = {{"type", "security_check"}, {"action_id", "sec-2"}, {"tool", "system_shell"},
                         {"params", R"({"command":"make clean"})"}, {"risk", "high"}, {"reason", "清理构建"}};
  const Json shown = asking("answered_first", [&](mobile::EventChannel& sender) { sender.send(approval.dump()); });
  EXPECT_EQ(shown.value("error", ""), "已被回答：已允许本次");
  EXPECT_TRUE(std::ranges::none_of(window->emits(), [](const auto& e) { return e.first == "mobile-security-resolved"; }))
      << "a refused answer tells the windows nothing";
}

// A plain answer streamed to the phone, read in the page as it comes: the answer once, never a second time
// in a progress line above it. The answer's second piece waits at the model server until the page has
// drawn the first.
TEST_F(PhonePageTest, APlainAnswerShowsOnceWhileItStreams) {
  const std::string first = "流式回答的第一行";
  const std::string second = "第二段随后到来。";
  const auto release = home.root() / "plain-first-shown";
  std::string body = velkor::testing::chat_completions_sse(velkor::testing::MockAnswer{.text = {first + "\n\n", second}});
  const auto at = body.rfind("data:", body.find(second));
  ASSERT_NE(at, std::string::npos);
  MockReply reply = MockReply::sse(std::move(body)).cut_at({at});
  reply.before_piece = [release](std::size_t piece) {
    if (piece == 1) velkor::testing::wait_until([&] { return std::filesystem::exists(release); }, 120s);
  };
  model.push(WireProtocol::ChatCompletions, std::move(reply));
  Json extra = Json::object();
  extra["text"] = "说一段话";
  extra["first"] = first;
  extra["second"] = second;
  extra["release"] = release.string();
  const Json got = scenario("plain_stream", extra);
  EXPECT_TRUE(std::filesystem::exists(release)) << "the page never drew the answer's first piece";
  EXPECT_GT(got.value("halfway", 0), 0) << got.dump();
}

// A message naming one of the user's annotations reaches the desktop's turn with the annotation's line before
// it (the echo the phone hears carries that turn text), and the phone still shows its message once, delivered.
TEST_F(PhonePageTest, AMessageNamingAnAnnotationIsTakenAsDelivered) {
  auto added = annotation::AnnotationStore(*state->services().annotations)
                   .add("周报", "周报模板在 ~/docs/weekly.md", {}, {}, {}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(added) << added.error();
  push(velkor::runtime::testing::text_answer("好的，这就写。"));
  Json extra = Json::object();
  extra["text"] = "帮我写本周的周报";
  const Json got = scenario("annotated_send", extra);
  EXPECT_EQ(got.value("echo", std::string()), "[相关标注: 周报] 周报模板在 ~/docs/weekly.md\n\n帮我写本周的周报") << got.dump();
}

// A rating made on the phone is stored under the conversation the phone shows: a second conversation begun
// there, then the first one, switched back to in the drawer. Each conversation switched to shows alone,
// switched to in the drawer or on the desktop (which the phone hears of).
TEST_F(PhonePageTest, ARatingIsStoredUnderTheConversationShown) {
  answer("甲话题的回答");
  answer("乙话题的回答");
  Json extra = Json::object();
  extra["first"] = "甲话题";
  extra["firstAnswer"] = "甲话题的回答";
  extra["second"] = "乙话题";
  extra["secondAnswer"] = "乙话题的回答";
  const Json shown = scenario("rating", extra);
  // The conversation switched to shows alone, without the turn the page had built live in the other one.
  EXPECT_EQ(shown.value("onFirst", Json()), Json::array({"甲话题", "甲话题的回答"})) << shown.dump();
  EXPECT_EQ(shown.value("onSecond", Json()), Json::array({"乙话题", "乙话题的回答"})) << shown.dump();
  // The conversations by their last reply, as the desktop keeps them.
  std::map<std::string, std::string> conversations;
  for (const auto& item : state->conversations().shelf()->list_sessions().items) conversations[item.preview] = item.id;
  ASSERT_TRUE(conversations.contains("甲话题的回答") && conversations.contains("乙话题的回答"));
  ASSERT_NE(conversations["甲话题的回答"], conversations["乙话题的回答"]);
  CommandRegistry page;
  memory::register_memory_commands(page, *state->services().database);
  const auto listed = page.invoke(std::string("list_memories"), Json::object());
  ASSERT_TRUE(listed) << listed.error();
  // The conversation of the rating with the given score (the second conversation's reply was given 5, the
  // first one's 3).
  const auto conversation_of = [&](const std::string& score) {
    for (const Json& m : listed->value("memories", Json::array())) {
      const Json tags = m.value("tags", Json::array());
      if (std::ranges::find(tags, Json(score)) != tags.end()) return m.value("session_id", "");
    }
    return std::string("(none)");
  };
  EXPECT_EQ(conversation_of("rating_5"), conversations["乙话题的回答"]) << listed->dump();
  EXPECT_EQ(conversation_of("rating_3"), conversations["甲话题的回答"]) << listed->dump();
  // The goal of the first conversation's rating is its own reply alone.
  for (const Json& m : listed->value("memories", Json::array())) {
    const Json tags = m.value("tags", Json::array());
    if (std::ranges::find(tags, Json("rating_3")) != tags.end()) {
      EXPECT_EQ(m.value("title", ""), "用户评分: 3⭐ · 甲话题的回答");
    }
  }
}

// Ids and times differ from run to run; the page's tests depend on their presence, not their values.
void stabilise(Json& v) {
  if (v.is_array()) {
    for (auto& x : v) stabilise(x);
    return;
  }
  if (!v.is_object()) return;
  for (auto& [key, value] : v.items()) {
    static const std::set<std::string> kVolatile = {"started_at_ms", "timestamp", "duration_ms", "total_duration_ms",
                                                    "session_id", "turn_id", "startedAtMs", "durationMs", "ttftMs",
                                                    "genTps", "gen_tps", "ttft_ms", "at"};
    if (kVolatile.contains(key)) {
      value = value.is_string() ? Json("x") : Json(0);
    } else {
      stabilise(value);
    }
  }
}

// What the phone page's own tests replay: the socket frames and the history of real runs, as the page
// received them from the phone server. VELKOR_RECORD_EVENTS=1 writes them over the committed fixture;
// otherwise the frames' kinds are compared with it, so a change on the native side shows as a failure.
TEST_F(PhonePageTest, RecordedStreams) {
  using velkor::runtime::testing::call;
  using velkor::runtime::testing::text_answer;
  using velkor::runtime::testing::tool_answer;
  push(velkor::testing::MockAnswer{.text = {"你好，", "这是 **Markdown** 回答：\n\n", "- 一\n- 二\n"}});
  push(tool_answer({call("call_1", "echo", R"({"text":"hello"})")}, "我先调用工具。"));
  push(text_answer("工具返回了 echo:hello。"));
  push(text_answer("<img src=x onerror=\"window.__pwned=1\"><script>window.__pwned=2</script>"
                   "[click](javascript:window.__pwned=3) [mail](mailto:a@b.c) [web](https://example.com/x) **done**"));
  Json got = scenario("record");
  ASSERT_TRUE(got.contains("frames") && got.contains("history"));
  Json kept = Json::object();
  kept["frames"] = got["frames"];
  kept["history"] = got["history"];
  stabilise(kept);
  const auto path = velkor::testing::source_dir() / "frontend/tests/fixtures/phone/conversation.json";
  const char* record = std::getenv("VELKOR_RECORD_EVENTS");
  if (record && std::string_view(record) == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << kept.dump(2) << "\n";
    return;
  }
  const auto committed = parse_json(velkor::testing::read_file(path));
  ASSERT_TRUE(committed) << "no fixture " << path << "; run with VELKOR_RECORD_EVENTS=1 to record it";
  auto kinds = [](const Json& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.value("type", std::string()));
    return out;
  };
  EXPECT_EQ(kinds(kept["frames"]), kinds((*committed)["frames"]))
      << "the phone server now sends another stream; record the fixture again and check the page's tests";
}

}  // namespace
}  // namespace velkor::shell
