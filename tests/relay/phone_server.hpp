#pragma once
// What the relay client's tests and benchmarks against a relay share: an environment without proxies, the
// real phone server on loopback with a page that fetches /health, a download it serves, a scratch folder,
// and headless Chromium's view of a page.

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "mobile/server.hpp"
#include "support/chromium.hpp"
#include "support/temp_env.hpp"
#include "utils/process.hpp"

namespace velkor::relay::testing {

inline void clear_proxy_environment(velkor::testing::ScopedEnv& env) {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY",
                           "no_proxy"}) {
    env.set(name, std::nullopt);
  }
}

// The phone server on 127.0.0.1 with the token "phone-token" (unless `ctx` brings its own), its page under
// `dir`/ws a script that shows what /health answers, the data routes `routes` adds; the relay's host
// ("relay") is a name phones reach it by.
inline std::unique_ptr<mobile::MobileServer> start_phone_server(
    Runtime& runtime, const std::filesystem::path& dir, mobile::ConnectionLimits limits = {}, mobile::MobileCtx ctx = {},
    std::function<void(mobile::Router&, const mobile::MobileCtx&)> routes = {}) {
  std::filesystem::create_directories(dir / "ws/frontend/dist");
  std::ofstream(dir / "ws/frontend/dist/mobile.html")
      << R"(<!doctype html><html><body><div id="out">pending</div><script>
fetch('/health').then(r => r.text()).then(t => { document.getElementById('out').textContent = 'health:' + t; });
</script></body></html>)";
  if (!ctx.token) ctx.token = std::make_shared<RwLocked<std::string>>("phone-token");
  if (!ctx.pair_throttle) ctx.pair_throttle = std::make_shared<mobile::PairThrottle>();
  if (!ctx.pair_codes) ctx.pair_codes = std::make_shared<mobile::PairCodes>();
  ctx.config_path = dir / "mobile_server.json";
  mobile::MobileServerOptions options;
  options.bind_address = "127.0.0.1";
  options.port = 0;
  options.files.workspace_root = dir / "ws";
  options.limits = limits;
  options.extra_routes = std::move(routes);
  options.relay = [] { return mobile::RelayView{.url = "ws://relay:9/", .public_url = "", .device_id = ""}; };
  auto started = mobile::MobileServer::start(runtime, std::move(options), std::move(ctx));
  if (!started) throw std::runtime_error("the phone server did not start: " + started.error());
  return std::move(*started);
}

// A benchmark's scratch folder (benchmarks link none of the test support), removed at its end.
struct ScratchFolder {
  explicit ScratchFolder(const std::string& prefix) {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) root = name;
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
};

// `megabytes` MiB of bytes that do not compress as the phone server's file big.bin under `dir`: a download.
inline void write_download(const std::filesystem::path& dir, std::uint64_t megabytes) {
  std::filesystem::create_directories(dir / "ws/frontend/dist");
  std::ofstream big(dir / "ws/frontend/dist/big.bin", std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (std::uint64_t i = 0; i < megabytes; ++i) big.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// The page at `url` as headless Chromium leaves it, a profile of its own under `profile`.
inline Result<Captured> dump_dom(const std::string& url, const std::filesystem::path& profile) {
  return run_capture(velkor::testing::kChromiumPath,
                     {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                      "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.string(),
                      "--virtual-time-budget=10000", "--dump-dom", url},
                     std::chrono::seconds(120));
}

}  // namespace velkor::relay::testing
