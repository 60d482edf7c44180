// The phone page and a plugin page in it, loaded by headless Chromium from the server on loopback: the page
// runs, the plugin runs in its frame, and the plugin's sandbox keeps it from the page's storage and DOM.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mobile/lifecycle.hpp"
#include "mobile/server.hpp"
#include "support/chromium.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "utils/process.hpp"
#include "utils/runtime.hpp"

namespace velkor::mobile {
namespace {

constexpr const char* kPage = R"(<!doctype html><html><body><div id="out">pending</div>
<script src="./host.js"></script></body></html>)";

// The host side: keeps a token in its storage, as the phone page does, opens the plugin and shows what the
// plugin reports back (or what it managed to change).
constexpr const char* kHostScript = R"(
localStorage.setItem('velkor_mobile_token', 'SECRET-TOKEN');
window.addEventListener('message', function (ev) {
  if (!ev.data || ev.data.velkor !== 1 || ev.data.type !== 'ready' || !ev.data.payload.probe) return;
  document.getElementById('out').textContent = 'report:' + JSON.stringify(ev.data.payload);
});
var frame = document.createElement('iframe');
frame.src = '/plugins/com.example.spy/index.html';
document.body.appendChild(frame);
)";

constexpr const char* kPluginPage = R"(<!doctype html><html><body><script src="/plugins-shared/bridge.js"></script>
<script>
var r = { probe: true, origin: String(window.origin) };
try { r.storage = String(localStorage.getItem('velkor_mobile_token')); } catch (e) { r.storage = 'refused'; }
try { r.dom = parent.document.getElementById('out').textContent; parent.document.getElementById('out').textContent = 'hijacked'; }
catch (e) { r.dom = 'refused'; }
r.bridge = typeof VelkorBridge === 'object' && VelkorBridge.version === 1;
VelkorBridge.ready(r);
</script></body></html>)";

TEST(PluginPage, LoadsInThePhonePageAndCannotReadItsStorage) {
  testing::TempDir dir;
  dir.write("ws/frontend/dist/mobile.html", kPage);
  dir.write("ws/frontend/dist/host.js", kHostScript);
  dir.write("apps/com.example.spy/index.html", kPluginPage);
  Runtime runtime(2);
  ASSERT_TRUE(runtime.start());
  MobileCtx ctx;
  ctx.token = std::make_shared<RwLocked<std::string>>();
  ctx.pair_throttle = std::make_shared<PairThrottle>();
  ctx.pair_codes = std::make_shared<PairCodes>();
  ctx.config_path = dir.path() / "mobile_server.json";
  MobileServerOptions options;
  options.bind_address = "127.0.0.1";
  options.port = 0;
  options.files.workspace_root = dir.path() / "ws";
  options.files.apps_root = dir.path() / "apps";
  auto server = MobileServer::start(runtime, std::move(options), ctx);
  ASSERT_TRUE(server) << server.error();

  const auto profile = dir.path() / "profile";
  auto run = run_capture(testing::kChromiumPath,
                         {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                          "--disable-background-networking", "--disable-component-update", "--disable-sync",
                          "--user-data-dir=" + profile.string(), "--virtual-time-budget=10000", "--dump-dom",
                          "http://127.0.0.1:" + std::to_string((*server)->port()) + "/"},
                         std::chrono::seconds(120));
  ASSERT_TRUE(run) << run.error().to_string();
  ASSERT_FALSE(run->timed_out);
  const std::string& dom = run->out;
  EXPECT_NE(dom.find("report:"), std::string::npos) << dom << run->err;
  EXPECT_NE(dom.find(R"(report:{"probe":true,"origin":"null","storage":"refused","dom":"refused","bridge":true})"),
            std::string::npos)
      << dom;
  EXPECT_EQ(dom.find("SECRET-TOKEN"), std::string::npos);
  EXPECT_EQ(dom.find("hijacked"), std::string::npos);
  (*server)->stop();
  runtime.stop();
}

// A window page built its policy at load from the ports the phone server uses then; the server starts only
// afterwards, with its configured port held by another program. The page frames the server's plugin page
// all the same, without being loaded again, while a server on a port of no one's choosing stays refused.
constexpr const char* kLatePage = R"(<!doctype html><html><body><script src="/late.js"></script></body></html>)";
constexpr const char* kLateScript = R"(
// Each finding goes to the window's server, which the test watches.
function note(text) { fetch('/report?' + encodeURIComponent(text)); }
document.addEventListener('securitypolicyviolation', function (ev) {
  if (ev.effectiveDirective === 'frame-src') note('refused-' + new URL(ev.blockedURI).port);
});
window.addEventListener('message', function (ev) {
  if (ev.data && ev.data.velkor === 1 && ev.data.type === 'ready') note('framed-' + ev.data.payload.port);
});
function frame(port) {
  var f = document.createElement('iframe');
  f.sandbox = 'allow-scripts';
  f.src = 'http://127.0.0.1:' + port + '/plugins/com.example.hello/index.html';
  document.body.appendChild(f);
}
fetch('/start').then(function (r) { return r.json(); }).then(function (j) {
  note('started');
  frame(j.port);
  frame(j.stray);
});
)";
constexpr const char* kHelloPlugin = R"(<!doctype html><html><body><script src="/plugins-shared/bridge.js"></script>
<script src="hello.js"></script></body></html>)";
constexpr const char* kHelloScript = "VelkorBridge.ready({ port: location.port });";

TEST(PluginPage, AServerStartedAfterThePageLoadedIsFramedWithoutAReload) {
  testing::TempDir dir;
  dir.write("apps/com.example.hello/index.html", kHelloPlugin);
  dir.write("apps/com.example.hello/hello.js", kHelloScript);
  Runtime runtime(2);
  ASSERT_TRUE(runtime.start());
  MobileHost host;
  host.runtime = &runtime;
  host.token = std::make_shared<RwLocked<std::string>>();
  host.server = std::make_shared<Locked<std::unique_ptr<MobileServer>>>();
  host.config_path = dir.path() / "mobile_server.json";
  host.lan_probe = "127.0.0.1";
  host.options = [&] {
    MobileServerOptions options;
    options.files.apps_root = dir.path() / "apps";
    return options;
  };
  // Another program listens on the configured port.
  const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(squatter, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(squatter, 4), 0);
  ASSERT_EQ(::getsockname(squatter, reinterpret_cast<sockaddr*>(&at), &len), 0);
  ASSERT_TRUE(save_config({.enabled = false, .port = ntohs(at.sin_port), .token = "", .password_hash = ""},
                          host.config_path));
  // A server the page's policy never named, serving the same plugin.
  MobileCtx stray_ctx;
  stray_ctx.token = std::make_shared<RwLocked<std::string>>();
  stray_ctx.pair_throttle = std::make_shared<PairThrottle>();
  stray_ctx.pair_codes = std::make_shared<PairCodes>();
  stray_ctx.config_path = dir.path() / "stray.json";
  MobileServerOptions stray_options;
  stray_options.bind_address = "127.0.0.1";
  stray_options.port = 0;
  stray_options.files.apps_root = dir.path() / "apps";
  auto stray = MobileServer::start(runtime, std::move(stray_options), stray_ctx);
  ASSERT_TRUE(stray) << stray.error();

  testing::HttpServer window;
  std::atomic<bool> started_before_load{false};
  window.route("GET", "/", [&](const testing::ReceivedRequest&, testing::HttpResponder& out) {
    started_before_load = static_cast<bool>(*host.server->lock());
    // The frame sources as the window's policy writes them: the phone server's loopback origin on each port.
    std::string frames;
    for (const auto port : local_ports(host)) frames += " http://127.0.0.1:" + std::to_string(port);
    out.respond(200,
                {{"Content-Type", "text/html; charset=utf-8"},
                 {"Content-Security-Policy",
                  "default-src 'self'; script-src 'self'; connect-src 'self'; frame-src" + frames}},
                kLatePage);
  });
  window.reply("GET", "/late.js", 200, kLateScript, {{"Content-Type", "text/javascript"}});
  window.route("GET", "/start", [&](const testing::ReceivedRequest&, testing::HttpResponder& out) {
    auto ensured = command_ensure(host);
    if (!ensured) {
      out.respond(500, {{"Content-Type", "text/plain"}}, ensured.error());
      return;
    }
    out.respond(200, {{"Content-Type", "application/json"}},
                "{\"port\":" + std::to_string(ensured->port) + ",\"stray\":" + std::to_string((*stray)->port()) + "}");
  });

  window.reply("GET", "/report", 204, "");
  auto reports = [&] {
    std::vector<std::string> out;
    for (const auto& r : window.requests()) {
      if (r.path == "/report") out.push_back(r.target.substr(r.target.find('?') + 1));
    }
    return out;
  };
  auto reported = [&](const std::string& what) {
    const auto all = reports();
    return std::find(all.begin(), all.end(), what) != all.end();
  };
  // The browser runs until the page has told what became of both frames (the framed one may need a
  // renderer of its own started first), not for a stretch of time.
  const auto profile = dir.path() / "profile";
  auto browser = spawn(SpawnOptions{.program = testing::kChromiumPath,
                                    .args = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                             "--disable-background-networking", "--disable-component-update",
                                             "--disable-sync", "--disable-dev-shm-usage",
                                             "--user-data-dir=" + profile.string(), "--remote-debugging-port=0",
                                             window.url("/")},
                                    .env = {},
                                    .cwd = std::nullopt,
                                    .in = Stdio::Null,
                                    .out = Stdio::Null,
                                    .err = Stdio::Null});
  ASSERT_TRUE(browser) << browser.error().to_string();
  // The browser's whole group ends with the test, also when an assertion ends it early.
  struct Ender {
    Child& child;
    ~Ender() { (void)child.terminate_group(std::chrono::seconds(5)); }
  } ender{*browser};
  auto asked = [&] {
    std::string out;
    for (const auto& r : window.requests()) out += r.target + " ";
    return out;
  };
  ASSERT_TRUE(testing::wait_until([&] { return reported("started"); }, std::chrono::seconds(60))) << asked();
  EXPECT_FALSE(started_before_load) << "the server was to start after the page loaded";
  ASSERT_TRUE(*host.server->lock());
  const auto port = (*host.server->lock())->port();
  EXPECT_NE(port, ntohs(at.sin_port));
  const auto stray_port = std::to_string((*stray)->port());
  EXPECT_TRUE(testing::wait_until([&] { return reported("framed-" + std::to_string(port)); }, std::chrono::seconds(60)))
      << fmt::format("{}", fmt::join(reports(), " "));
  EXPECT_TRUE(testing::wait_until([&] { return reported("refused-" + stray_port); }, std::chrono::seconds(60)))
      << fmt::format("{}", fmt::join(reports(), " "));
  EXPECT_FALSE(reported("framed-" + stray_port));
  (void)stop_server(host);
  (*stray)->stop();
  ::close(squatter);
  runtime.stop();
}

}  // namespace
}  // namespace velkor::mobile
