// The phone page and a plugin page in it, loaded by headless Chromium from the server on loopback: the page
// runs, the plugin runs in its frame, and the plugin's sandbox keeps it from the page's storage and DOM.

#include <gtest/gtest.h>

#include "mobile/server.hpp"
#include "support/chromium.hpp"
#include "support/temp_env.hpp"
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

}  // namespace
}  // namespace velkor::mobile
