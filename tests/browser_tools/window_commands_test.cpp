// The browser window commands on a private X display: a web address opens in a headed page of the managed
// browser, the window is shown with and without a default address, other schemes are refused before any
// browser starts, the endpoint moves to a second Chromium with a debugging port and back, and the user's
// own browser found on another port is saved as the endpoint when the window is shown. The browser
// tools' own calls open that headed browser, which showing it keeps with its tabs; where no window can be
// shown (as root, without a display or with one no X server answers at) they run it headless and say why,
// and showing it fails with the reason, keeping that browser and its tabs.
#include "browser_tools/window_commands.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

#include "browser/cdp_commands.hpp"
#include "browser/client.hpp"
#include "browser/devtools_port.hpp"
#include "browser/shared.hpp"
#include "browser_tools/backend.hpp"
#include "browser_tools/cookie_vault.hpp"
#include "core/command_registry.hpp"
#include "support/chromium.hpp"
#include "support/http_server.hpp"
#include "support/rerun.hpp"
#include "support/temp_env.hpp"
#include "support/x_display.hpp"
#include "tool_calls.hpp"
#include "tools/tool_services.hpp"
#include "utils/asio_runtime.hpp"
#include "utils/process.hpp"

namespace velkor::browser_tools {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// A headed Chromium keeps its sandbox, which it cannot do as root: run as root, a test of the headed window
// runs itself again as the unprivileged user nobody, and that run's verdict is the test's.
bool rerun_unprivileged() {
  if (::geteuid() != 0) return false;
  testing::expect_rerun_passes({.program = "setpriv",
                                .args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                         std::filesystem::read_symlink("/proc/self/exe").string()},
                                .cwd = std::filesystem::temp_directory_path()});
  return true;
}

::testing::AssertionResult succeeded(const std::expected<void, std::string>& done) {
  if (done) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << done.error();
}

class WindowCommands : public ::testing::Test {
 protected:
  WindowCommands() {
    env_.set("DISPLAY", display_.name());
    env_.set("VELKOR_MCP_BROWSER_CDP_URL", std::nullopt);
    env_.set("VELKOR_BROWSER_EXE_PATH", std::nullopt);
    env_.set("VELKOR_BROWSER_NAME", std::nullopt);
    env_.set("VELKOR_BROWSER_USER_DATA_DIR", std::nullopt);
    for (const char* page : {"/first", "/second", "/home"}) {
      site_.reply("GET", page, 200, fmt::format("<html><head><title>{}</title></head><body>page</body></html>", page + 1),
                  {{"Content-Type", "text/html"}});
    }
  }
  ~WindowCommands() override { close_client(deps_.slot); }

  // Closes the client of `slot` (a browser it started ends with it).
  static void close_client(std::shared_ptr<browser::shared::SharedClient> slot) {
    (void)browser::shared::runtime().block_on(
        [](std::shared_ptr<browser::shared::SharedClient> held) -> boost::asio::awaitable<void> {
          auto lease = co_await browser::shared::hold(std::move(held));
          if (lease && lease->client()) co_await lease->client()->close();
        }(std::move(slot)),
        60s);
  }

  bool served(const std::string& path) const {
    for (const auto& r : site_.requests()) {
      if (r.path == path) return true;
    }
    return false;
  }
  // The managed browser's state: whether it runs headless, and the address of its current page.
  std::pair<bool, std::string> state() {
    auto got = browser::shared::runtime().block_on(
        [](std::shared_ptr<browser::shared::SharedClient> slot) -> boost::asio::awaitable<std::pair<bool, std::string>> {
          auto lease = co_await browser::shared::hold(std::move(slot));
          if (!lease || !lease->client()) co_return std::pair{true, std::string("no client")};
          auto headless = co_await lease->client()->probe_headless_instance();
          auto href = co_await lease->client()->evaluate("location.href");
          co_return std::pair{headless.value_or(true), href && href->is_string() ? href->get<std::string>() : ""};
        }(deps_.slot),
        60s);
    if (!got) return {true, got.error().to_string()};
    return *got;
  }
  // Whether the page at `path` was asked for and the browser's current page is it: a page's address
  // changes once its answer has come, after the request.
  bool showing(const std::string& path) { return served(path) && state().second == site_.url(path); }

  testing::TempHome home_;
  testing::XDisplay& display_ = testing::shared_x_display();
  testing::ScopedEnv env_;
  testing::HttpServer site_;
  CookieVault vault_;
  WindowCommandDeps deps_{.slot = std::make_shared<browser::shared::SharedClient>(),
                          .vault = &vault_,
                          .preferences_file = home_.home() / ".velkor" / "preferences.json"};
};

TEST(WebAddresses, OnlyHttpAndHttpsWithAHost) {
  struct Case {
    const char* url;
    bool web;
  };
  const std::vector<Case> cases{{"https://example.com/a?b", true}, {"HTTP://example.com", true},
                                {"http://127.0.0.1:8080/", true},  {"javascript:alert(1)", false},
                                {"file:///etc/passwd", false},     {"data:text/html,hi", false},
                                {"velkor://app/index.html", false}, {"example.com", false},
                                {"http://", false},                {"", false},
                                {" https://example.com", false},   {"ftp://example.com", false}};
  for (const auto& c : cases) EXPECT_EQ(is_web_address(c.url), c.web) << c.url;
}

TEST_F(WindowCommands, OtherSchemesAreRefusedBeforeAnyBrowserStarts) {
  const std::expected<void, std::string> refused = std::unexpected(std::string("只能打开 http 或 https 网址"));
  for (const char* url : {"javascript:alert(document.cookie)", "file:///etc/passwd"}) {
    EXPECT_EQ(open_url(deps_, url), refused) << url;
    EXPECT_EQ(show_window(deps_, std::string(url)), refused) << url;
    EXPECT_EQ(set_cdp_url(deps_, url, std::nullopt), refused) << url;
  }
  EXPECT_EQ(state().second, "no client");
  EXPECT_FALSE(std::filesystem::exists(deps_.preferences_file));
}

TEST_F(WindowCommands, AnAddressOpensInAHeadedPageAndTheWindowIsShownWithOrWithoutADefault) {
  if (rerun_unprivileged()) return;
  // Shown first with a default address: no page is open, so it opens there.
  ASSERT_TRUE(succeeded(show_window(deps_, site_.url("/home"))));
  EXPECT_TRUE(wait_until([&] { return showing("/home"); }));
  auto [headless, href] = state();
  EXPECT_FALSE(headless) << "the window is a headed one";
  EXPECT_EQ(href, site_.url("/home"));

  ASSERT_TRUE(succeeded(open_url(deps_, site_.url("/first"))));
  EXPECT_TRUE(wait_until([&] { return showing("/first"); }));
  EXPECT_EQ(state().second, site_.url("/first"));
  EXPECT_TRUE(vault_.has_source()) << "the connected browser serves the cookie vault";

  // Shown again: a page is open, so the default address is not opened once more.
  const auto before = site_.requests().size();
  ASSERT_TRUE(succeeded(show_window(deps_, site_.url("/second"))));
  ASSERT_TRUE(succeeded(show_window(deps_, std::nullopt)));
  EXPECT_FALSE(served("/second"));
  EXPECT_EQ(site_.requests().size(), before);
  EXPECT_EQ(state().second, site_.url("/first"));
}

TEST_F(WindowCommands, TheEndpointMovesToAnotherBrowserAndBackToTheManagedOne) {
  if (rerun_unprivileged()) return;
  testing::HeadlessChromium other;
  const std::string endpoint = fmt::format("http://127.0.0.1:{}", other.port());
  ASSERT_TRUE(succeeded(
      set_cdp_url(deps_, endpoint + "/", config::BrowserIdentity{.name = "Other", .exe_path = "/usr/bin/chromium"})));
  const auto stored = config::UserPreferences::load_from(deps_.preferences_file);
  EXPECT_EQ(stored.browser_cdp_url, endpoint);
  ASSERT_TRUE(stored.browser_identity);
  EXPECT_EQ(stored.browser_identity->name, "Other");
  EXPECT_STREQ(std::getenv("VELKOR_MCP_BROWSER_CDP_URL"), endpoint.c_str());
  EXPECT_STREQ(std::getenv("VELKOR_BROWSER_EXE_PATH"), "/usr/bin/chromium");

  // The next call attaches to that browser: the page opens there (it runs headless).
  ASSERT_TRUE(succeeded(open_url(deps_, site_.url("/first"))));
  EXPECT_TRUE(wait_until([&] { return showing("/first"); }));
  auto [headless, href] = state();
  EXPECT_TRUE(headless);
  EXPECT_EQ(href, site_.url("/first"));

  // An empty address returns to the managed browser, headed.
  ASSERT_TRUE(succeeded(set_cdp_url(deps_, "", std::nullopt)));
  const auto cleared = config::UserPreferences::load_from(deps_.preferences_file);
  EXPECT_FALSE(cleared.browser_cdp_url);
  EXPECT_FALSE(cleared.browser_identity);
  EXPECT_STREQ(std::getenv("VELKOR_MCP_BROWSER_CDP_URL"), "");
  EXPECT_STREQ(std::getenv("VELKOR_BROWSER_EXE_PATH"), "");
  EXPECT_FALSE(browser::BrowserClient::external_cdp_url_from_env());
  EXPECT_FALSE(browser::BrowserClient::external_identity_from_env());
  ASSERT_TRUE(succeeded(open_url(deps_, site_.url("/second"))));
  EXPECT_TRUE(wait_until([&] { return showing("/second"); }));
  std::tie(headless, href) = state();
  EXPECT_FALSE(headless) << "back on the managed, headed browser";
  EXPECT_EQ(href, site_.url("/second"));
}

// The user reopened their browser's window, which now listens on another port, and shows the agent's
// browser (or opens an address in it) before any browser tool ran: the window is found on its new port,
// and that address is the setting from then on, for the settings page, this process's children and the
// next start, as after a browser tool's call.
TEST_F(WindowCommands, AUserEndpointFoundOnAnotherPortIsSavedWhenTheWindowIsShown) {
  testing::HeadlessChromium users;
  const std::string exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", users.pid())).string();
  std::string configured;
  {
    testing::HttpServer gone;  // a port nothing listens on once it is released
    configured = fmt::format("http://127.0.0.1:{}", gone.port());
  }
  ASSERT_TRUE(config::UserPreferences::update_at(deps_.preferences_file, [&](config::UserPreferences& p) {
    p.browser_identity = config::BrowserIdentity{.name = "Users", .exe_path = exe,
                                                 .user_data_dir = users.profile_dir().string()};
  }));
  env_.set("VELKOR_BROWSER_NAME", "Users");
  env_.set("VELKOR_BROWSER_EXE_PATH", exe);
  env_.set("VELKOR_BROWSER_USER_DATA_DIR", users.profile_dir().string());
  const std::string moved = fmt::format("http://127.0.0.1:{}", users.port());
  // Its port is found where the browser writes it, which it may do after announcing it.
  ASSERT_TRUE(wait_until([&] { return browser::devtools_port_of(users.profile_dir()) == users.port(); }));

  struct Command {
    const char* name;
    std::function<std::expected<void, std::string>(const WindowCommandDeps&)> run;
  };
  const std::vector<Command> commands{
      {"browser_show_window", [](const WindowCommandDeps& d) { return show_window(d, std::nullopt); }},
      {"browser_open_url", [this](const WindowCommandDeps& d) { return open_url(d, site_.url("/first")); }},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.name);
    // Configured at the old port, for a client made afresh.
    ASSERT_TRUE(config::UserPreferences::update_at(deps_.preferences_file,
                                                   [&](config::UserPreferences& p) { p.browser_cdp_url = configured; }));
    env_.set("VELKOR_MCP_BROWSER_CDP_URL", configured);
    WindowCommandDeps deps = deps_;
    deps.slot = std::make_shared<browser::shared::SharedClient>();
    ASSERT_TRUE(succeeded(command.run(deps)));
    EXPECT_STREQ(std::getenv("VELKOR_MCP_BROWSER_CDP_URL"), moved.c_str());
    const auto stored = config::UserPreferences::load_from(deps_.preferences_file);
    EXPECT_EQ(stored.browser_cdp_url, moved);
    ASSERT_TRUE(stored.browser_identity);
    EXPECT_EQ(stored.browser_identity->exe_path, exe);
    close_client(deps.slot);
  }
}

// The user chooses a browser endpoint on the settings page and clears it again, over and over, while
// another thread of the program reads the environment: the environment's array stays where it is with as
// many variables, so no reader (getenv takes no lock) walks an array freed or shifted under it.
TEST_F(WindowCommands, ChoosingAndClearingTheEndpointLeavesTheEnvironmentInPlace) {
  reserve_browser_environment();  // as the program's start does, while one thread runs
  CommandRegistry commands;
  register_browser_window_commands(commands, deps_);
  const auto variables = [] {
    std::size_t n = 0;
    for (char** e = environ; *e != nullptr; ++e) ++n;
    return n;
  };
  char** const array = environ;
  const std::size_t count = variables();
  // Reads as getenv does, in code the address checker sees: each entry of the array and each byte of it.
  std::atomic<std::size_t> walks{0};
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::size_t bytes = 0;
      for (char** e = environ; *e != nullptr; ++e) bytes += std::strlen(*e);
      if (bytes > 0) walks.fetch_add(1);
    }
  });
  ASSERT_TRUE(wait_until([&] { return walks.load() > 0; }));
  const Json identity{{"name", "Other"}, {"exe_path", "/usr/bin/chromium"}, {"user_data_dir", "/tmp/other-profile"}};
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const std::string endpoint = fmt::format("http://127.0.0.1:{}", 9300 + i);
    auto chosen = commands.invoke("set_browser_cdp_url", Json{{"url", endpoint}, {"identity", identity}});
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(browser::BrowserClient::external_cdp_url_from_env(), endpoint);
    const auto other = browser::BrowserClient::external_identity_from_env();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->user_data_dir, "/tmp/other-profile");
    EXPECT_EQ(environ, array);
    EXPECT_EQ(variables(), count);

    auto cleared = commands.invoke("set_browser_cdp_url", Json{{"url", ""}});
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_FALSE(browser::BrowserClient::external_cdp_url_from_env());
    EXPECT_FALSE(browser::BrowserClient::external_identity_from_env());
    EXPECT_EQ(environ, array);
    EXPECT_EQ(variables(), count);
  }
  EXPECT_FALSE(config::UserPreferences::load_from(deps_.preferences_file).browser_cdp_url);
}

// The user picks another browser on the settings page while a browser call is attaching to the one
// configured before: what the command answers is what stays. A change it reports as made is not undone
// by that call when it ends, and one it reports as failed (the shared client stayed busy) left nothing
// changed meanwhile that the call could take for a moved endpoint.
TEST_F(WindowCommands, AnEndpointChosenWhileACallAttachesIsTheOneThatStays) {
  testing::HeadlessChromium before;
  testing::HeadlessChromium chosen;
  const std::string chosen_url = fmt::format("http://127.0.0.1:{}", chosen.port());
  std::atomic<bool> command_done{false};
  // The endpoint configured before answers its /json/version once the command has done what it does before
  // it waits for the shared client (bounded within the attach's own five seconds).
  testing::HttpServer front;
  front.route("GET", "/json/version", [&](const testing::ReceivedRequest&, testing::HttpResponder& out) {
    (void)wait_until([&] {
      return command_done.load() || config::UserPreferences::load_from(deps_.preferences_file).browser_cdp_url == chosen_url;
    }, 3500ms);
    out.respond(200, {{"Content-Type", "application/json"}},
                Json{{"Browser", "Chrome"}, {"webSocketDebuggerUrl", before.ws_url()}}.dump());
  });
  const std::string configured = front.url("");
  ASSERT_TRUE(config::UserPreferences::update_at(deps_.preferences_file,
                                                 [&](config::UserPreferences& p) { p.browser_cdp_url = configured; }));
  env_.set("VELKOR_MCP_BROWSER_CDP_URL", configured);
  deps_.slot = std::make_shared<browser::shared::SharedClient>(browser::ChromeSearch{}, 2500ms);

  auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
  services->browser_tools = make_browser_family({.slot = deps_.slot, .vault = &vault_, .preferences_file = deps_.preferences_file});
  tools::ToolRegistry registry(services);
  auto call = std::async(std::launch::async, [&] { return registry.execute_browser_tool("browser_list_tabs", Json::object(), {}); });
  ASSERT_TRUE(wait_until([&] { return !front.requests().empty(); }));
  auto command = std::async(std::launch::async, [&] {
    auto done = set_cdp_url(deps_, chosen_url, std::nullopt);
    command_done = true;
    return done;
  });
  const auto answered = command.get();
  (void)call.get();

  const auto stored = config::UserPreferences::load_from(deps_.preferences_file).browser_cdp_url;
  const char* exported = std::getenv("VELKOR_MCP_BROWSER_CDP_URL");
  if (answered) {
    EXPECT_EQ(stored, chosen_url);
    EXPECT_STREQ(exported, chosen_url.c_str());
  } else {
    EXPECT_NE(answered.error().find("Browser automation is busy"), std::string::npos) << answered.error();
    EXPECT_EQ(stored, configured);
    EXPECT_STREQ(exported, configured.c_str());
    // Chosen again once the call has ended: it is made, and the next call keeps it.
    ASSERT_TRUE(succeeded(set_cdp_url(deps_, chosen_url, std::nullopt)));
  }
  auto next = registry.execute_browser_tool("browser_list_tabs", Json::object(), {});
  ASSERT_TRUE(next && next->success) << (next ? next->error.value_or("") : next.error());
  EXPECT_EQ(config::UserPreferences::load_from(deps_.preferences_file).browser_cdp_url, chosen_url);
  EXPECT_STREQ(std::getenv("VELKOR_MCP_BROWSER_CDP_URL"), chosen_url.c_str());
}

// The browser tools, as the agent calls them, over the same shared client as the window commands.
class ToolsAndWindow : public WindowCommands, protected BrowserToolCalls {
 protected:
  ToolsAndWindow() {
    auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
    // Loopback is the test site.
    services->browser_tools = make_browser_family({.slot = deps_.slot, .vault = &vault_, .guard = {.allow_loopback = true}});
    registry_.emplace(services);
  }

  // The managed browser the client started: its process, its connection and the mode it was started in.
  struct Managed {
    pid_t pid = 0;
    const void* connection = nullptr;
    std::optional<bool> launched_headless;
  };
  Managed managed() {
    auto got = browser::shared::runtime().block_on(
        [](std::shared_ptr<browser::shared::SharedClient> slot) -> boost::asio::awaitable<Managed> {
          auto lease = co_await browser::shared::hold(std::move(slot));
          if (!lease || !lease->client()) co_return Managed{};
          const browser::BrowserClient& c = *lease->client();
          co_return Managed{.pid = c.child ? c.child->pid() : 0, .connection = c.browser.get(),
                            .launched_headless = c.launched_headless};
        }(deps_.slot),
        60s);
    return got ? *got : Managed{};
  }
  // The command line the browser process shows (the browser writes its arguments back as one text).
  static std::string command_line(pid_t pid) {
    std::string text = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::ranges::replace(text, '\0', ' ');
    return text;
  }
  static bool has_headless_switch(pid_t pid) { return command_line(pid).find(" --headless") != std::string::npos; }

  // Showing the browser kept the one the agent had, in its mode, with both of its tabs (and no other) and the
  // current one; the default address was not opened.
  void expect_kept(const Managed& before) {
    const Managed after = managed();
    EXPECT_EQ(after.pid, before.pid);
    EXPECT_EQ(after.connection, before.connection);
    EXPECT_EQ(after.launched_headless, before.launched_headless);
    EXPECT_FALSE(served("/home"));
    EXPECT_EQ(state().second, site_.url("/second"));
    const std::string tabs = ok("browser_list_tabs");
    EXPECT_NE(tabs.find(site_.url("/first")), std::string::npos) << tabs;
    EXPECT_NE(tabs.find(site_.url("/second")), std::string::npos) << tabs;
    // Those two alone: the New Tab page a headed start opens its window with became the agent's first tab.
    EXPECT_EQ(std::ranges::count(tabs, '\n'), 1) << tabs;
  }

  // Closes the tab at `url` as the user does in the browser window: by the browser's own DevTools, past the
  // tools (on the client's connection, the only one the browser takes), and waits (unless `wait` is false:
  // only for the browser's answer) until the browser no longer lists it.
  std::expected<void, std::string> close_in_browser(const std::string& url, bool wait = true) {
    auto closed = browser::shared::runtime().block_on(
        [](std::shared_ptr<browser::shared::SharedClient> slot, std::string url,
           bool wait) -> boost::asio::awaitable<std::expected<void, std::string>> {
          std::shared_ptr<browser::CdpConnection> connection;
          {
            auto lease = co_await browser::shared::hold(std::move(slot));
            if (!lease || !lease->client() || !lease->client()->browser) co_return std::unexpected(std::string("no client"));
            connection = lease->client()->browser;
          }
          auto& user = *connection;
          const auto listed = [&](const std::vector<browser::cdp::TargetInfo>& targets) -> std::optional<std::string> {
            for (const auto& t : targets) {
              if (t.type == "page" && t.url == url) return t.target_id;
            }
            return std::nullopt;
          };
          auto targets = co_await browser::cdp::get_targets(user, 10s);
          if (!targets) co_return std::unexpected("targets: " + targets.error().to_string());
          const auto id = listed(*targets);
          if (!id) co_return std::unexpected("no tab at " + url);
          if (auto done = co_await browser::cdp::close_target(user, *id); !done) {
            co_return std::unexpected("close: " + done.error().to_string());
          }
          if (!wait) co_return std::expected<void, std::string>{};
          boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
          for (int look = 0; look < 200; ++look) {
            auto now = co_await browser::cdp::get_targets(user, 10s);
            // The connection ends with the browser: it quit with its last window.
            if (!now || !listed(*now)) co_return std::expected<void, std::string>{};
            pause.expires_after(50ms);
            co_await pause.async_wait(boost::asio::use_awaitable);
          }
          co_return std::unexpected("the tab at " + url + " is still listed");
        }(deps_.slot, url, wait),
        60s);
    if (!closed) return std::unexpected(closed.error().to_string());
    return *closed;
  }

  // Whether the agent's connection to the browser has ended: the browser has quit.
  bool connection_ended() {
    auto ended = browser::shared::runtime().block_on(
        [](std::shared_ptr<browser::shared::SharedClient> slot) -> boost::asio::awaitable<bool> {
          auto lease = co_await browser::shared::hold(std::move(slot));
          if (!lease || !lease->client()) co_return true;
          const auto& connection = lease->client()->browser;
          co_return !connection || connection->is_closed();
        }(deps_.slot),
        60s);
    return ended && *ended;
  }

  // A tool call works on a headless browser the tools started.
  void expect_headless_tools() {
    ok("browser_navigate", {{"url", site_.url("/first")}});
    EXPECT_TRUE(wait_until([&] { return showing("/first"); }));
    const Managed m = managed();
    EXPECT_EQ(m.launched_headless, true);
    ASSERT_NE(m.pid, 0);
    EXPECT_TRUE(has_headless_switch(m.pid)) << command_line(m.pid);
    EXPECT_TRUE(state().first) << "runs headless";
  }
};

TEST_F(ToolsAndWindow, TheToolsFirstCallOpensAHeadedBrowserThatShowingItKeepsWithItsTabs) {
  if (rerun_unprivileged()) return;
  ok("browser_navigate", {{"url", site_.url("/first")}});
  EXPECT_TRUE(wait_until([&] { return showing("/first"); }));
  const Managed first = managed();
  EXPECT_EQ(first.launched_headless, false);
  ASSERT_NE(first.pid, 0);
  EXPECT_NE(command_line(first.pid).find(" --user-data-dir="), std::string::npos) << command_line(first.pid);
  EXPECT_FALSE(has_headless_switch(first.pid)) << command_line(first.pid);
  EXPECT_FALSE(state().first) << "the agent's browser is a window on the display";
  ok("browser_new_tab", {{"url", site_.url("/second")}});
  EXPECT_TRUE(wait_until([&] { return showing("/second"); }));

  // Shown from the window: the same browser, both of the agent's tabs, the current one unchanged.
  ASSERT_TRUE(succeeded(show_window(deps_, site_.url("/home"))));
  expect_kept(first);

  // The background page fetch asks for a headless browser: the headed one serves it and stays.
  auto fetched =
      browser::shared::runtime().block_on(browser::shared::fetch_via_browser(deps_.slot, site_.url("/home"), 100), 120s);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().to_string();
  ASSERT_TRUE(fetched->has_value()) << fetched->error();
  EXPECT_EQ(**fetched, "page");
  const Managed fetching = managed();
  EXPECT_EQ(fetching.pid, first.pid);
  EXPECT_EQ(fetching.connection, first.connection);
  EXPECT_EQ(fetching.launched_headless, false);
}

// The user closes the agent's current tab in the browser window: the next call works in the tab the agent
// used before it, and once the last tab is closed too (the browser quits with its window), in a new browser;
// each answer says so.
TEST_F(ToolsAndWindow, ATabTheUserClosesGivesWayToAnotherOpenTabOrAFreshOne) {
  if (rerun_unprivileged()) return;
  ok("browser_navigate", {{"url", site_.url("/first")}});
  EXPECT_TRUE(wait_until([&] { return showing("/first"); }));
  ok("browser_new_tab", {{"url", site_.url("/second")}});
  EXPECT_TRUE(wait_until([&] { return showing("/second"); }));

  ASSERT_TRUE(succeeded(close_in_browser(site_.url("/second"))));
  const std::string moved = ok("browser_evaluate", {{"script", "location.href"}});
  EXPECT_EQ(moved.rfind(site_.url("/first"), 0), 0u) << moved;
  EXPECT_NE(moved.find("\n[browser] The tab the agent was working in was closed in the browser window. The current tab is "
                       "now the one at " + site_.url("/first") + " (title: first)."),
            std::string::npos)
      << moved;
  const std::string tabs = ok("browser_list_tabs");
  EXPECT_EQ(std::ranges::count(tabs, '\n'), 0) << tabs;
  EXPECT_NE(tabs.find(site_.url("/first") + " (id: "), std::string::npos) << tabs;
  EXPECT_NE(tabs.find("← current"), std::string::npos) << tabs;
  EXPECT_EQ(tabs.find("[browser]"), std::string::npos) << "told once: " << tabs;

  // The last tab: the browser quits with its window, and the next call starts a new one.
  ASSERT_TRUE(succeeded(close_in_browser(site_.url("/first"))));
  ASSERT_TRUE(wait_until([&] { return connection_ended(); }));
  const std::string fresh = ok("browser_navigate", {{"url", site_.url("/home")}});
  EXPECT_NE(fresh.find("\n[browser] The browser had closed (its last window was closed or it ended); a new one is "
                       "started, without the tabs of the one before."),
            std::string::npos)
      << fresh;
  EXPECT_TRUE(wait_until([&] { return showing("/home"); }));
  EXPECT_FALSE(state().first) << "still a window on the display";
}

// The user closes the browser's last window and the agent's call comes while the browser quits: the call
// meets the connection as it ends, before it did anything, and runs in a new browser, whose answer says so.
TEST_F(ToolsAndWindow, ACallMadeWhileTheBrowserQuitsWithItsLastWindowRunsInANewOne) {
  if (rerun_unprivileged()) return;
  ok("browser_navigate", {{"url", site_.url("/first")}});
  EXPECT_TRUE(wait_until([&] { return showing("/first"); }));
  const pid_t quitting = managed().pid;
  ASSERT_TRUE(succeeded(close_in_browser(site_.url("/first"), false)));
  const std::string answer = ok("browser_navigate", {{"url", site_.url("/home")}});
  EXPECT_NE(answer.find("\n[browser] The browser had closed (its last window was closed or it ended); a new one is "
                        "started, without the tabs of the one before."),
            std::string::npos)
      << answer;
  EXPECT_EQ(answer.find("dead CDP connection"), std::string::npos) << answer;
  const std::string next = ok("browser_list_tabs");
  EXPECT_EQ(next.find("[browser]"), std::string::npos) << "told once: " << next;
  EXPECT_TRUE(wait_until([&] { return showing("/home"); }));
  EXPECT_NE(managed().pid, quitting);
  EXPECT_FALSE(state().first) << "a window on the display";
}

TEST_F(ToolsAndWindow, WhereNoWindowCanBeShownTheToolsRunHeadless) {
  if (::geteuid() == 0) {
    // Root: Chromium keeps no window with its sandbox on.
    expect_headless_tools();
    close_browser();
    // An ordinary user without a display.
    (void)rerun_unprivileged();
    return;
  }
  env_.set("DISPLAY", std::nullopt);
  env_.set("WAYLAND_DISPLAY", std::nullopt);
  expect_headless_tools();
}

// A display name no X server listens at.
std::string dead_display() {
  for (int n = 900;; ++n) {
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) return ":" + std::to_string(n);
  }
}

TEST_F(ToolsAndWindow, AStaleDisplayStartsTheToolsBrowserHeadlessAndTheAnswerSaysWhy) {
  if (rerun_unprivileged()) return;
  const std::string display = dead_display();
  env_.set("DISPLAY", display);
  env_.set("WAYLAND_DISPLAY", std::nullopt);
  const std::string answer = ok("browser_navigate", {{"url", site_.url("/first")}});
  EXPECT_NE(answer.find("[browser] The browser runs headless, with no window on the desktop: no X server answers at "
                        "DISPLAY=" + display),
            std::string::npos)
      << answer;
  EXPECT_EQ(managed().launched_headless, true);
  // Told once: the next answer is the page's alone.
  const std::string next = ok("browser_list_tabs");
  EXPECT_EQ(next.find("runs headless"), std::string::npos) << next;
}

// As root (Chromium keeps no window with its sandbox on), or where DISPLAY names no X server: showing the
// browser fails with the reason, and the agent's headless browser goes on with its tabs.
TEST_F(ToolsAndWindow, WhereNoWindowCanBeShownShowingTheBrowserKeepsTheAgentsOneAndSaysWhy) {
  const bool root = ::geteuid() == 0;
  if (!root) env_.set("DISPLAY", dead_display());
  ok("browser_navigate", {{"url", site_.url("/first")}});
  EXPECT_TRUE(wait_until([&] { return showing("/first"); }));
  ok("browser_new_tab", {{"url", site_.url("/second")}});
  EXPECT_TRUE(wait_until([&] { return showing("/second"); }));
  const Managed before = managed();
  ASSERT_EQ(before.launched_headless, true);

  for (const std::optional<std::string>& fallback : {std::optional<std::string>(site_.url("/home")), std::optional<std::string>()}) {
    const auto shown = show_window(deps_, fallback);
    ASSERT_FALSE(shown.has_value());
    EXPECT_NE(shown.error().find("No browser window can be shown: "), std::string::npos) << shown.error();
    EXPECT_NE(shown.error().find(root ? "runs as root" : "no X server answers"), std::string::npos) << shown.error();
    EXPECT_NE(shown.error().find("keeps running headless with its tabs"), std::string::npos) << shown.error();
  }
  expect_kept(before);
  if (root) {
    close_browser();
    (void)rerun_unprivileged();  // and as an ordinary user whose DISPLAY names no X server
  }
}

// A browser the tools start headless where no window can be shown, whose start is held (by the browser
// found on this machine, a script that waits before it runs Chromium headless): asked meanwhile to show the
// browser, the window commands answer at once with the reason, not after the start (or the slot's wait of
// 30 s), and the tools' start then goes on to its page.
class HeldHeadlessStart : public ToolsAndWindow {
 protected:
  HeldHeadlessStart() {
    const std::filesystem::path bin = home_.root() / "machine" / "usr" / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "chromium") << "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --headless*) touch '" << started_.string()
                                    << "'; while [ ! -e '" << release_.string() << "' ]; do sleep 0.05; done;; esac; done\n"
                                    << "exec '" << testing::kChromiumPath << "' \"$@\"\n";
    std::filesystem::permissions(bin / "chromium", std::filesystem::perms::owner_all);
  }
  ~HeldHeadlessStart() override { std::ofstream{release_}; }

  // The slot's client, made as the slot makes it, with `as_root` (none: asked of the system), waiting for a
  // start longer than a user's 20 s: the held start must not end by its own deadline on a busy machine.
  void use_client(std::optional<bool> as_root) {
    const browser::ChromeSearch machine{.root = home_.root() / "machine"};
    deps_.slot = std::make_shared<browser::shared::SharedClient>(machine);
    auto made = browser::shared::runtime().block_on(
        [](std::shared_ptr<browser::shared::SharedClient> slot, browser::ChromeSearch search,
           std::optional<bool> as_root) -> boost::asio::awaitable<bool> {
          auto lease = co_await browser::shared::hold(std::move(slot));
          auto client = browser::BrowserClient::create(search);
          if (!lease || !client) co_return false;
          client->tunables.startup_deadline = std::chrono::minutes(2);
          client->tunables.as_root = as_root;
          lease->slot_client().emplace(std::move(*client));
          co_return true;
        }(deps_.slot, machine, as_root),
        60s);
    ASSERT_TRUE(made && *made) << "the slot's client could not be made";
    auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
    services->browser_tools = make_browser_family({.slot = deps_.slot, .vault = &vault_, .guard = {.allow_loopback = true}});
    registry_.emplace(services);
  }

  // The tools' call while its headless start is held, the window commands meanwhile, then the start released.
  void expect_answered_at_once(const std::string& why) {
    auto navigated = std::async(std::launch::async, [this] { return call("browser_navigate", {{"url", site_.url("/first")}}); });
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started_); }, std::chrono::seconds(60)))
        << "the tools' headless start never began";
    for (const std::optional<std::string>& fallback : {std::optional<std::string>(site_.url("/home")), std::optional<std::string>()}) {
      const auto shown = show_window(deps_, fallback);
      ASSERT_FALSE(shown.has_value());
      EXPECT_NE(shown.error().find("No browser window can be shown: " + why), std::string::npos) << shown.error();
    }
    const auto opened = open_url(deps_, site_.url("/second"));
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().find("No browser window can be shown: " + why), std::string::npos) << opened.error();
    EXPECT_EQ(navigated.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "answered only once the headless start had ended";

    // The start goes on: the tools' call opens its page in the headless browser, which showing the browser then
    // keeps with its tab, as where no window can be shown.
    std::ofstream{release_};
    const ToolResult r = navigated.get();
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_TRUE(wait_until([&] { return showing("/first"); }));
    EXPECT_EQ(managed().launched_headless, true);
    const auto kept = show_window(deps_, std::nullopt);
    ASSERT_FALSE(kept.has_value());
    EXPECT_NE(kept.error().find("keeps running headless with its tabs"), std::string::npos) << kept.error();
    EXPECT_FALSE(served("/second"));
    EXPECT_FALSE(served("/home"));
  }

  const std::filesystem::path started_ = home_.root() / "headless-started";
  const std::filesystem::path release_ = home_.root() / "headless-released";
};

// Where a window is refused before any browser starts: as root, or with a display no X server answers at.
TEST_F(HeldHeadlessStart, ShowingTheBrowserWhileItStartsHeadlessWhereNoWindowCanBeShownAnswersAtOnce) {
  const bool root = ::geteuid() == 0;
  if (!root) env_.set("DISPLAY", dead_display());
  use_client(std::nullopt);
  expect_answered_at_once(root ? "the program runs as root" : "no X server answers");
}

// Where the visible browser's sandbox failed to start (as root, told it is not): the tools' start falls back
// to headless, and a request for the window meanwhile is told so at once.
TEST_F(HeldHeadlessStart, ShowingTheBrowserWhileItStartsHeadlessAfterASandboxRefusalAnswersAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: there a headed browser's sandbox cannot start";
  use_client(false);
  expect_answered_at_once("a visible browser cannot start its sandbox in this session");
}

}  // namespace
}  // namespace velkor::browser_tools
