// Detection of debuggable browsers: Debian's headless Chromium on a chosen port and on port 0 (found only
// through DevToolsActivePort), the managed profile left out, scripted processes against loopback
// endpoints, the name table and the probe's texts.

#include "browser/cdp_detection.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/chromium.hpp"
#include "support/http_server.hpp"
#include "support/refusing_port.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"

namespace velkor::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The pointer leads into the vector passed in and dangles once that vector is assigned again. Null
// means no browser has that port.
const DetectedBrowser* on_port(const std::vector<DetectedBrowser>& found, std::uint16_t port) {
  for (const auto& b : found) {
    if (b.port == port) return &b;
  }
  return nullptr;
}

// A loopback socket that accepts connections and never answers.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  // Binding with port 0 lets the kernel pick a free port, which getsockname then reads back.
  // Nothing calls accept: the kernel completes the handshake from the backlog, so a client
  // connects and then waits for an answer in vain. This produces a time-out instead of a refusal.
  SilentListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

TEST(CdpDetection, HeadlessChromiumOnAFixedPortAndOnPortZero) {
  testing::TempDir dir;
  const std::uint16_t port = testing::unused_loopback_port();
  testing::HeadlessChromium fixed(testing::ChromiumOptions{
      .extra_args = {"--remote-debugging-port=" + std::to_string(port)},
      .profile = dir / "fixed",
      .debugging_port = false});
  testing::HeadlessChromium zero(testing::ChromiumOptions{
      .extra_args = {"--remote-debugging-port=0"}, .profile = dir / "zero", .debugging_port = false});
  // This browser runs like the other two, but its profile is the one handed to the detection as
  // managed, so it must be missing from the result.
  testing::HeadlessChromium managed(testing::ChromiumOptions{
      .extra_args = {"--remote-debugging-port=0"}, .profile = dir / "managed" / "browser_profile_v2", .debugging_port = false});

  std::vector<DetectedBrowser> found;
  // Browsers need time to start, so each attempt lists the processes afresh until the fixed port
  // shows an open page and the port 0 browser appears. The latter is recognised by its profile,
  // since its port is not known here.
  ASSERT_TRUE(testing::wait_until([&] {
    found = detect_cdp_browsers(list_processes(), dir / "managed" / "browser_profile_v2");
    const DetectedBrowser* first = on_port(found, port);
    return first != nullptr && !first->pages.empty() &&
           std::any_of(found.begin(), found.end(), [&](const DetectedBrowser& b) {
             return b.user_data_dir == (dir / "zero").string();
           });
  }, 60s)) << Json(found).dump();
  // Looked up again because the pointer inside the wait belonged to that lambda and the vector was
  // reassigned on each attempt.
  const DetectedBrowser* first = on_port(found, port);
  EXPECT_EQ(first->url, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(first->user_data_dir, (dir / "fixed").string());
  EXPECT_TRUE(first->version.starts_with("HeadlessChrome/") || first->version.starts_with("Chrome/")) << first->version;
  EXPECT_EQ(first->pages, std::vector<std::string>{"about:blank"});
  // /usr/lib/chromium/chromium matches no row of the name table: the folder names it.
  EXPECT_EQ(first->name, "chromium") << first->exe_path;
  for (const auto& b : found) {
    EXPECT_NE(b.user_data_dir, (dir / "managed" / "browser_profile_v2").string()) << "the managed browser is listed";
  }
  // Results are ordered by ascending port.
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.port < b.port; }));
}

TEST(CdpDetection, ScriptedProcessesAgainstLoopbackEndpoints) {
  testing::TempDir dir;
  testing::HttpServer browser;
  // The answer has a WebSocket address but no "Browser" member, so the browser is accepted and its
  // version reads "unknown".
  browser.reply("GET", "/json/version", 200, R"({"Product":"x","webSocketDebuggerUrl":"ws://127.0.0.1:9/devtools/browser/x"})");
  std::string list = "[";
  // Eight titled pages, p0 to p7, are offered; the result keeps the first five, p0 to p4.
  for (int i = 0; i < 8; ++i) list += R"({"type":"page","title":"p)" + std::to_string(i) + R"("},)";
  list += R"({"type":"service_worker","title":"sw"},{"type":"page","title":""}])";
  browser.reply("GET", "/json/list", 200, list);
  testing::HttpServer not_browser;  // answers 404 everywhere
  testing::HttpServer no_socket;    // a version answer the browser tools could not attach through
  no_socket.reply("GET", "/json/version", 200, R"({"Browser":"Chrome/1.2"})");
  const std::uint16_t bp = browser.port();
  // The first line of this file holds the port. It is used further down, where a process with port
  // 0 names this folder as its profile.
  dir.write("zero/DevToolsActivePort", std::to_string(bp) + "\n/devtools/browser/x\n");

  // Processes 1 and 2 share one live port, written once with an equals sign and once as a separate
  // argument; they must give a single entry, with process 2's data. The rest drop out: 3 reaches a
  // server that answers 404, 4 has no port value, 5 has one that is no number, 6 exceeds 65535, 7
  // uses port 0 without naming a profile, 8 has no executable path, and 10 offers no WebSocket
  // address.
  const std::vector<ProcessInfo> processes = {
      {.pid = 1, .args = {"helper", "--remote-debugging-port=" + std::to_string(bp)}, .exe = fs::path("/opt/x/helper")},
      {.pid = 2, .args = {"chrome", "--remote-debugging-port", std::to_string(bp), "--user-data-dir=/tmp/p"},
       .exe = fs::path("/opt/AdsPower/chrome")},
      {.pid = 3, .args = {"b", "--remote-debugging-port=" + std::to_string(not_browser.port())}, .exe = fs::path("/x/b")},
      {.pid = 4, .args = {"b", "--remote-debugging-port"}, .exe = fs::path("/x/b")},
      {.pid = 5, .args = {"b", "--remote-debugging-port=abc"}, .exe = fs::path("/x/b")},
      {.pid = 6, .args = {"b", "--remote-debugging-port=70000"}, .exe = fs::path("/x/b")},
      {.pid = 7, .args = {"b", "--remote-debugging-port=0"}, .exe = fs::path("/x/b")},
      {.pid = 8, .args = {"b", "--remote-debugging-port=9"}, .exe = std::nullopt},
      {.pid = 10, .args = {"b", "--remote-debugging-port=" + std::to_string(no_socket.port())}, .exe = fs::path("/x/b")},
  };
  const auto found = detect_cdp_browsers(processes, dir / "managed");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "AdsPower");
  EXPECT_EQ(found[0].exe_path, "/opt/AdsPower/chrome");
  EXPECT_EQ(found[0].user_data_dir, "/tmp/p");
  EXPECT_EQ(found[0].version, "unknown");
  EXPECT_EQ(found[0].pages, (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4"}));
  EXPECT_EQ(Json(found[0])["url"], "http://127.0.0.1:" + std::to_string(bp));

  // Port 0 is read from the profile's DevToolsActivePort; the managed profile (also through a link) never.
  fs::create_symlink(dir / "zero", dir / "link");
  const std::vector<ProcessInfo> zero = {
      {.pid = 9, .args = {"c", "--remote-debugging-port=0", "--user-data-dir=" + (dir / "zero").string()}, .exe = fs::path("/y/c")}};
  EXPECT_EQ(detect_cdp_browsers(zero, dir / "managed").size(), 1u);
  // The link leads to the same folder as the process's profile, so both paths must be resolved
  // before they are compared.
  EXPECT_TRUE(detect_cdp_browsers(zero, dir / "link").empty());
  // A folder inside the managed profile counts as managed too.
  EXPECT_TRUE(is_self_managed_profile(dir / "zero" / "Default", dir / "link"));
  // Paths are compared by whole components: "zero2" begins with "zero" but is a sibling, not a
  // part of it.
  EXPECT_FALSE(is_self_managed_profile(dir / "zero2", dir / "zero"));
}

TEST(CdpDetection, NameTable) {
  // A known brand in the folder wins over the executable's name, in any letter case:
  // /opt/ADSPOWER/chrome is AdsPower, not Chrome. With no match the parent folder gives the name,
  // as in "someapp", and a bare "runner" without a folder gets the fallback.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/opt/ADSPOWER/chrome", "AdsPower"},   {"/opt/google/chrome/chrome", "Chrome"},
      {"/usr/lib/someapp/runner", "someapp"}, {"/opt/比特/app", "比特浏览器"},
      {"/opt/ms/msedge", "Edge"},             {"runner", "未知浏览器"},
      {"/opt/Dolphin/chrome", "Dolphin Anty"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(browser_display_name(path), name) << path;
  // The file name decides here, without regard to case; the folder /a is the same in all three.
  EXPECT_TRUE(is_browser_exe("/a/Chrome"));
  EXPECT_TRUE(is_browser_exe("/a/msedge"));
  EXPECT_FALSE(is_browser_exe("/a/runner"));
}

TEST(CdpDetection, ProbeTexts) {
  testing::HttpServer html;
  html.reply("GET", "/json/version", 200, "<html>");
  testing::HttpServer missing;
  // The browser tools could not attach here: no WebSocket address, or not one given as text.
  testing::HttpServer no_socket;
  no_socket.reply("GET", "/json/version", 200, R"({"Browser":"Chrome/1.2"})");
  testing::HttpServer numeric_socket;
  numeric_socket.reply("GET", "/json/version", 200, R"({"Browser":"Chrome/1.2","webSocketDebuggerUrl":9222})");
  SilentListener silent;
  const testing::RefusingPort refusing;
  const std::uint16_t closed = refusing.port();
  const std::string h = html.url("").substr(0, html.url("").size());
  struct Case {
    std::string url;
    std::string expected;
  };
  const std::string closed_base = "http://127.0.0.1:" + std::to_string(closed);
  const std::string silent_base = "http://127.0.0.1:" + std::to_string(silent.port);
  const std::vector<Case> cases = {
      {"  " + closed_base + "/ ", "未检测到浏览器在 " + closed_base + " 监听。请先用 --remote-debugging-port 调试模式启动浏览器"},
      {silent_base, "连接 " + silent_base + " 超时。请确认端点地址与端口正确，且未被防火墙拦截"},
      {html.url(""), html.url("") + " 有服务在监听，但不是浏览器调试协议，请确认端口号是否正确"},
      {missing.url(""), missing.url("") + " 返回 HTTP 404 Not Found：该端口上的服务不是浏览器调试端点"},
      {no_socket.url(""), no_socket.url("") + " 有服务在监听，但不是浏览器调试协议，请确认端口号是否正确"},
      {numeric_socket.url(""), numeric_socket.url("") + " 有服务在监听，但不是浏览器调试协议，请确认端口号是否正确"},
      {"127.0.0.1:9222", "CDP 端点必须是 http(s)://host:port 形式，例如 http://127.0.0.1:9222"},
      {"HTTP://127.0.0.1:9222", "CDP 端点必须是 http(s)://host:port 形式，例如 http://127.0.0.1:9222"},
  };
  for (const Case& c : cases) {
    // The short limit matters for the silent listener, which would otherwise hold the test up.
    auto got = test_browser_cdp_url(c.url, 500ms);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error(), c.expected);
  }
  testing::HttpServer endpoint;
  endpoint.reply("GET", "/json/version", 200, R"({"Browser":"Chrome/1.2","webSocketDebuggerUrl":""})");
  // The address has a leading space and two slashes at its end; the request must still go to
  // /json/version, without doubled slashes.
  EXPECT_EQ(test_browser_cdp_url(" " + endpoint.url("/") + "/").value_or("?"), "已连接：Chrome/1.2");
  EXPECT_EQ(endpoint.requests().back().target, "/json/version");
}

}  // namespace
}  // namespace velkor::browser
