#pragma once
// What the relay client's tests against a relay share: an environment without proxies, the real phone
// server on loopback with a page that fetches /health, headless Chromium's view of a page, and the fixture
// that holds a runtime, a pool, the phone server and the relay service with its configuration file.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "mobile/server.hpp"
#include "relay/commands.hpp"
#include "relay/service.hpp"
#include "support/chromium.hpp"
#include "support/temp_env.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/process.hpp"
#include "utils/runtime.hpp"

namespace velkor::relay::testing {

inline void clear_proxy_environment(velkor::testing::ScopedEnv& env) {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY",
                           "no_proxy"}) {
    env.set(name, std::nullopt);
  }
}

// The phone server with the token "phone-token", its page under `dir`/ws a script that shows what /health
// answers; the relay's host ("relay") is a name phones reach it by.
inline std::unique_ptr<mobile::MobileServer> start_phone_server(Runtime& runtime, const velkor::testing::TempDir& dir,
                                                                mobile::ConnectionLimits limits = {}) {
  dir.write("ws/frontend/dist/mobile.html",
            R"(<!doctype html><html><body><div id="out">pending</div><script>
fetch('/health').then(r => r.text()).then(t => { document.getElementById('out').textContent = 'health:' + t; });
</script></body></html>)");
  mobile::MobileCtx ctx;
  ctx.token = std::make_shared<RwLocked<std::string>>("phone-token");
  ctx.pair_throttle = std::make_shared<mobile::PairThrottle>();
  ctx.pair_codes = std::make_shared<mobile::PairCodes>();
  ctx.config_path = dir.path() / "mobile_server.json";
  mobile::MobileServerOptions options;
  options.bind_address = "127.0.0.1";
  options.port = 0;
  options.files.workspace_root = dir.path() / "ws";
  options.limits = limits;
  options.relay = [] { return mobile::RelayView{.url = "ws://relay:9/", .public_url = "", .device_id = ""}; };
  auto started = mobile::MobileServer::start(runtime, std::move(options), ctx);
  if (!started) throw std::runtime_error("the phone server did not start: " + started.error());
  return std::move(*started);
}

// The page at `url` as headless Chromium leaves it, a profile of its own under `profile`.
inline Result<Captured> dump_dom(const std::string& url, const std::filesystem::path& profile) {
  return run_capture(velkor::testing::kChromiumPath,
                     {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                      "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.string(),
                      "--virtual-time-budget=10000", "--dump-dom", url},
                     std::chrono::seconds(120));
}

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_proxy_environment(env_);
    ASSERT_TRUE(runtime_.start());
  }
  void TearDown() override {
    if (service_) service_->stop();
    if (phone_) phone_->stop();
    runtime_.stop();
    pool_->stop();
  }
  void start_phone(mobile::ConnectionLimits limits = {}) { phone_ = start_phone_server(runtime_, dir_, limits); }
  std::filesystem::path path() const { return dir_ / "velkor/relay_client.json"; }

  velkor::testing::TempDir dir_;
  velkor::testing::ScopedEnv env_;
  Runtime runtime_{2};
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(4, 16);
  std::unique_ptr<mobile::MobileServer> phone_;
  std::shared_ptr<RelayService> service_;
  RelayHost host_;
};

}  // namespace velkor::relay::testing
