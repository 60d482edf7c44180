// The user's own browser: /json/version answers read from a loopback server (with proxy variables that must
// not apply), the user-facing texts, and attach with self-heal against a second real Chromium standing in
// for a fingerprint browser's window.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "browser/client.hpp"
#include "browser/process_scan.hpp"
#include "coro_run.hpp"
#include "net/http_client.hpp"
#include "scripted_cdp_server.hpp"
#include "support/chromium.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "utils/process.hpp"

namespace velkor::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run;

constexpr const char* kChromiumBinary = "/usr/lib/chromium/chromium";

struct ExternalTest : ::testing::Test {
  testing::TempHome home;
  testing::LogCapture log{nullptr, "velkor=debug,velkor_browser=debug"};
  test::StartedRuntime runtime;
  Runtime& rt = runtime.rt;

  BrowserClient make(std::optional<std::string> url, std::optional<ExternalIdentity> identity = std::nullopt) {
    auto c = BrowserClient::create();
    if (!c) throw std::runtime_error(c.error().to_string());
    c->external_cdp_url = std::move(url);
    c->external_identity = std::move(identity);
    return std::move(*c);
  }
  std::string launch_error(BrowserClient& c) {
    auto r = run(rt, c.launch(false));
    return r ? std::string("<attached>") : r.error().text();
  }
};

// A loopback port nothing listens on (taken from the system, then released).
std::uint16_t dead_port() {
  testing::HttpServer server;
  return server.port();
}

// tinyproxy on loopback logging every connection it takes into its own file.
class LoggingProxy {
 public:
  explicit LoggingProxy(const testing::TempDir& dir) : log_(dir / "tinyproxy.log") {
    {
      testing::HttpServer probe;  // a free port for the proxy
      port_ = probe.port();
    }
    std::ofstream(log_.string()).close();
    auto conf = dir.write("tinyproxy.conf", fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                                        "Allow 127.0.0.1\nLogLevel Connect\nLogFile \"{}\"\n",
                                                        port_, log_.string()));
    auto child = spawn(SpawnOptions{.program = "tinyproxy", .args = {"-d", "-c", conf.string()},
                                    .out = Stdio::Null, .err = Stdio::Null});
    if (!child) {
      throw std::runtime_error("tinyproxy did not start (run scripts/install-deps.sh): " + child.error().to_string());
    }
    child_.emplace(std::move(*child));
    // Ready once it listens, seen without connecting: a connection of ours would be in its log.
    if (!testing::wait_until([&] { return testing::loopback_port_listening(port_); }, 10s)) throw std::runtime_error("tinyproxy is not listening");
  }
  ~LoggingProxy() {
    (void)child_->kill_group(SIGKILL);
    (void)child_->wait_for(10s);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string log_text() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  fs::path log_;
  std::uint16_t port_ = 0;
  std::optional<Child> child_;
};

TEST_F(ExternalTest, JsonVersionAnswersDecideProbeAndAttachWithoutAnyProxy) {
  testing::TempDir dir;
  LoggingProxy proxy(dir);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    home.env().set(name, proxy.url());
  }
  home.env().set("no_proxy", std::nullopt);
  home.env().set("NO_PROXY", std::nullopt);

  // The endpoint's WebSocket: a scripted peer answering the target list.
  test::ScriptedCdpServer peer([](test::Ws& ws) { test::answer_everything(ws); });
  const std::string dead_ws = fmt::format("ws://127.0.0.1:{}/devtools/browser/x", dead_port());

  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> product;  // what the probe answers
    std::string attach;                  // a part of the attach error, "" for success
  };
  const std::vector<Case> cases = {
      {"404", 404, "Not Found", std::nullopt, "invalid JSON"},
      {"404 with an address", 404, fmt::format(R"({{"webSocketDebuggerUrl": "{}"}})", dead_ws), std::nullopt,
       "external browser ws connect failed"},
      {"not JSON", 200, "<html>hello</html>", std::nullopt, "invalid JSON"},
      {"an array", 200, R"([{"webSocketDebuggerUrl": "ws://127.0.0.1:1/x"}])", std::nullopt, "missing webSocketDebuggerUrl"},
      {"numeric address", 200, R"({"Browser": "Chrome/1", "webSocketDebuggerUrl": 9222})", std::nullopt,
       "missing webSocketDebuggerUrl"},
      {"no Browser", 200, fmt::format(R"({{"webSocketDebuggerUrl": "{}"}})", dead_ws), "unknown",
       "external browser ws connect failed"},
      {"empty address", 200, R"({"Browser": "Chrome/2", "webSocketDebuggerUrl": ""})", "Chrome/2",
       "is not on the endpoint's host"},
      {"another host", 200, R"({"Browser": "Chrome/3", "webSocketDebuggerUrl": "ws://203.0.113.9:9222/devtools/browser/x"})",
       "Chrome/3", "is not on the endpoint's host"},
      {"loopback by name", 200,
       fmt::format(R"({{"Browser": "Chrome/4", "webSocketDebuggerUrl": "ws://localhost:{}/devtools/browser/s"}})", peer.port()),
       "Chrome/4", ""},
  };
  for (const auto& c : cases) {
    testing::HttpServer endpoint;
    endpoint.reply("GET", "/json/version", c.status, c.body, {{"Content-Type", "application/json"}});
    const std::string base = endpoint.url("");
    EXPECT_EQ(run(rt, probe_cdp_version(base)), c.product) << c.name;

    auto client = make(base);
    auto attached = run(rt, client.try_attach_external(base));
    if (c.attach.empty()) {
      ASSERT_TRUE(attached.has_value()) << c.name << ": " << attached.error().to_string();
      EXPECT_TRUE(client.browser) << c.name;
      EXPECT_TRUE(test::wait_logged(log, "[Browser] attached to external browser (" + base + ")")) << c.name;
    } else {
      ASSERT_FALSE(attached.has_value()) << c.name;
      EXPECT_EQ(attached.error().kind(), BrowserError::Kind::Launch) << c.name;
      EXPECT_NE(attached.error().text().find(c.attach), std::string::npos) << c.name << ": " << attached.error().text();
      EXPECT_FALSE(client.browser) << c.name;
    }
    // Both went straight to the endpoint.
    EXPECT_EQ(endpoint.requests().size(), 2u) << c.name;
  }
  EXPECT_EQ(proxy.log_text().find("CONNECT"), std::string::npos) << proxy.log_text();

  // The log does show a request that does go through the proxy.
  testing::HttpServer endpoint;
  endpoint.reply("GET", "/json/version", 200, "{}");
  net::HttpOptions via_proxy;
  via_proxy.proxy = net::ProxySetting{.url = proxy.url()};
  via_proxy.total_timeout = 20s;
  auto proxied = net::HttpClient().send(net::HttpRequest{.url = endpoint.url("/json/version")}, via_proxy);
  ASSERT_TRUE(proxied.has_value()) << proxied.error().to_string();
  EXPECT_TRUE(testing::wait_until([&] { return proxy.log_text().find("CONNECT") != std::string::npos; }, 5s))
      << proxy.log_text();
}

TEST_F(ExternalTest, FailureTextsFollowIdentityAndHeal) {
  const ExternalIdentity id{"紫鸟-店铺A", kChromiumBinary, std::nullopt};
  EXPECT_EQ(attach_failure_message("http://127.0.0.1:9", std::nullopt, std::nullopt),
            "无法连接已配置的外部浏览器（http://127.0.0.1:9）。该配置缺少浏览器身份信息，无法自动恢复。请让用户到 Velkor "
            "设置页的「浏览器执行环境」中重新检测并选择目标浏览器窗口——重新选择后连接即可恢复。不要切换到内置浏览器、不要盲目重试。");
  EXPECT_EQ(attach_failure_message("x", id, ExternalHeal{ExternalHeal::Kind::NotRunning, {}}),
            "指纹浏览器「紫鸟-店铺A」当前没有运行中的窗口。请让用户在指纹浏览器平台中打开该窗口——窗口打开后连接会自动恢复。"
            "不要切换浏览器、不要修改配置、不要盲目重试。");
  const std::string unresponsive =
      "指纹浏览器「紫鸟-店铺A」的窗口进程正在运行，但调试端口无响应。请让用户在指纹浏览器平台中关闭并重新打开该窗口（确认调试端"
      "口已开启）——窗口重开后连接会自动恢复。不要切换浏览器、不要修改配置。";
  EXPECT_EQ(attach_failure_message("x", id, ExternalHeal{ExternalHeal::Kind::PortUnresponsive, {}}), unresponsive);
  EXPECT_EQ(attach_failure_message("x", id, std::nullopt), unresponsive);

  // Without an identity: one attach, the configured address in the text, the first error only in the log.
  const std::string address = fmt::format("http://127.0.0.1:{}", dead_port());
  auto client = make(address);
  EXPECT_EQ(launch_error(client), attach_failure_message(address, std::nullopt, std::nullopt));
  EXPECT_TRUE(test::wait_logged(log, "[Browser] external attach to " + address + " failed: "));
  EXPECT_FALSE(client.browser || client.child);  // the managed browser never stands in
}

// Waits (bounded) until no process of `exe` runs on `profile`.
bool wait_gone(const fs::path& profile) {
  return testing::wait_until([&] {
    const auto running = find_identity_processes(kChromiumBinary);
    return std::none_of(running.begin(), running.end(), [&](const auto& p) { return p.user_data_dir == profile; });
  });
}

TEST_F(ExternalTest, UsersBrowserIsAttachedHealedAndExplained) {
  testing::TempDir dir;
  const fs::path profile = dir / "window-profile";
  const ExternalIdentity id{"店铺窗口", kChromiumBinary, profile.string()};

  auto window = std::make_unique<testing::HeadlessChromium>(testing::ChromiumOptions{.profile = profile});
  const std::string first = fmt::format("http://127.0.0.1:{}", window->port());
  auto client = make(first, id);
  ASSERT_EQ(launch_error(client), "<attached>");
  EXPECT_EQ(client.external_cdp_url, first);

  // The window is reopened: the browser picks another port (0 on its command line, the real one in its
  // DevToolsActivePort), and the client follows it.
  window->kill9();
  window.reset();
  ASSERT_TRUE(wait_gone(profile));
  window = std::make_unique<testing::HeadlessChromium>(testing::ChromiumOptions{.profile = profile});
  const std::string moved = fmt::format("http://127.0.0.1:{}", window->port());
  ASSERT_NE(moved, first);
  ASSERT_EQ(launch_error(client), "<attached>");
  EXPECT_EQ(client.external_cdp_url, moved);
  EXPECT_TRUE(test::wait_logged(log, fmt::format("[Browser] external endpoint self-healed: {} -> {}", first, moved)));
  EXPECT_TRUE(run(rt, client.is_connection_alive()));

  // Closed: nothing of the identity runs.
  window->kill9();
  window.reset();
  ASSERT_TRUE(wait_gone(profile));
  EXPECT_EQ(launch_error(client), attach_failure_message(moved, id, ExternalHeal{ExternalHeal::Kind::NotRunning, {}}));

  // Open again, but without its debugging port.
  window = std::make_unique<testing::HeadlessChromium>(
      testing::ChromiumOptions{.profile = profile, .debugging_port = false});
  EXPECT_EQ(launch_error(client),
            attach_failure_message(moved, id, ExternalHeal{ExternalHeal::Kind::PortUnresponsive, {}}));
  EXPECT_FALSE(client.browser && run(rt, client.is_connection_alive()));
  EXPECT_FALSE(client.child);
}

TEST_F(ExternalTest, AnotherProfileOfThePlatformIsNeverTaken) {
  testing::TempDir dir;
  // Another account's window runs with a debugging port; this identity's own window does not run.
  testing::HeadlessChromium other(testing::ChromiumOptions{.profile = dir / "other-account"});
  const ExternalIdentity id{"店铺窗口", kChromiumBinary, (dir / "my-account").string()};
  const std::string configured = fmt::format("http://127.0.0.1:{}", dead_port());
  auto client = make(configured, id);
  EXPECT_EQ(launch_error(client), attach_failure_message(configured, id, ExternalHeal{ExternalHeal::Kind::NotRunning, {}}));
  EXPECT_EQ(client.external_cdp_url, configured);
  EXPECT_FALSE(client.browser);
  EXPECT_EQ(run(rt, heal_external_endpoint(id)).kind, ExternalHeal::Kind::NotRunning);
  // The same window is found once the identity names its profile.
  const ExternalIdentity its_own{"店铺窗口", kChromiumBinary, (dir / "other-account").string()};
  const auto healed = run(rt, heal_external_endpoint(its_own));
  EXPECT_EQ(healed, (ExternalHeal{ExternalHeal::Kind::Healed, fmt::format("http://127.0.0.1:{}", other.port())}));
}

// Started with the session bus switched off, Chromium rewrites its process title: /proc then shows its
// switches joined by spaces in one argument. Its window is found all the same, in a profile folder whose
// name holds spaces.
TEST_F(ExternalTest, ABrowserThatRewroteItsTitleIsFound) {
  testing::TempDir dir;
  const fs::path profile = dir / "my accounts" / "shop 1";
  std::optional<testing::HeadlessChromium> window;
  {
    testing::ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    window.emplace(testing::ChromiumOptions{.profile = profile});
  }
  const auto args = split_proc_cmdline(testing::read_file(fmt::format("/proc/{}/cmdline", window->pid())));
  EXPECT_EQ(args.size(), 1u) << "the browser kept its argument list: this case no longer shows a rewritten title";
  const ExternalIdentity id{"店铺窗口", kChromiumBinary, profile.string()};
  EXPECT_EQ(run(rt, heal_external_endpoint(id)),
            (ExternalHeal{ExternalHeal::Kind::Healed, fmt::format("http://127.0.0.1:{}", window->port())}));
}

// A window whose browser was updated while it runs (its executable replaced under it, as a package update
// does) is still that browser's window: the kernel names its image with " (deleted)" after the path. A
// program whose own file name ends so is found by that name. Either window runs without a debugging port,
// so the text tells the user it runs but its port does not answer.
TEST_F(ExternalTest, AWindowWhoseBrowserWasUpdatedWhileItRunsIsStillFound) {
  struct Case {
    const char* file;
    bool replaced;
  };
  for (const Case c : {Case{"browser", true}, Case{"browser (deleted)", false}}) {
    SCOPED_TRACE(c.file);
    testing::TempDir dir;
    const fs::path exe = dir / c.file;
    fs::copy_file("/usr/bin/sleep", exe);
    auto child = spawn(SpawnOptions{.program = exe.string(), .args = {"300"}, .out = Stdio::Null, .err = Stdio::Null});
    ASSERT_TRUE(child) << child.error().to_string();
    struct Reap {
      Child& window;
      ~Reap() {
        (void)window.kill_group(SIGKILL);
        (void)window.wait_for(10s);
      }
    } reap{*child};
    if (c.replaced) {
      fs::copy_file("/usr/bin/sleep", dir / "update");
      fs::rename(dir / "update", exe);
    }
    const ExternalIdentity id{"店铺窗口", exe.string(), std::nullopt};
    const std::string configured = fmt::format("http://127.0.0.1:{}", dead_port());
    auto client = make(configured, id);
    EXPECT_EQ(launch_error(client),
              attach_failure_message(configured, id, ExternalHeal{ExternalHeal::Kind::PortUnresponsive, {}}));
    EXPECT_EQ(find_identity_processes(exe).size(), 1u);
  }
}

}  // namespace
}  // namespace velkor::browser
