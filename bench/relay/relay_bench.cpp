// A download of the phone server through the relay (mock relay on npm's ws, the tunnel, one local stream),
// beside the same download straight from the phone server, in one run; then the same download read slowly
// through the tunnel, with the resident memory of this process and of the relay sampled while it runs.
//
//   build/bench/velkor_bench_relay [megabytes] [slow megabytes]   (scripts/install-deps.sh first)

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "mobile/server.hpp"
#include "mock_relay.hpp"
#include "phone_server.hpp"
#include "support/process_cpu.hpp"
#include "relay/service.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/runtime.hpp"

namespace {

using namespace velkor;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// VmRSS of a process in MiB.
double rss_mib(pid_t pid) {
  std::ifstream status(pid == 0 ? "/proc/self/status" : fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

using velkor::testing::cpu_seconds;

struct Download {
  std::uint64_t bytes = 0;
  double seconds = 0;
};

// GET /big.bin on 127.0.0.1:port, read to the end; `pause` after every 64 KiB read, and stop after `limit`.
Download download(std::uint16_t port, std::uint64_t limit, std::chrono::microseconds pause = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A small receive buffer, so a slow reader is felt upstream at once.
  if (pause.count() > 0) {
    int size = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  Download out;
  const auto start = Steady::now();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string buf(64 * 1024, '\0');
    while (out.bytes < limit) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      out.bytes += static_cast<std::uint64_t>(n);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }
  out.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  ::close(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::stoull(argv[1]) : 200;
  const std::uint64_t slow_megabytes = argc > 2 ? std::stoull(argv[2]) : 48;
  const std::uint64_t size = megabytes << 20;

  relay::testing::ScratchFolder dir("velkor-relay-bench");
  relay::testing::write_download(dir.root, megabytes);

  Runtime runtime(kRuntimeWorkers);
  if (!runtime.start()) return 1;
  auto pool = std::make_shared<BlockingPool>(2, 8);
  mobile::MobileCtx ctx;
  ctx.token = std::make_shared<RwLocked<std::string>>("bench");
  auto phone = relay::testing::start_phone_server(runtime, dir.root, {}, ctx);
  const std::uint16_t phone_port = phone->port();

  relay::testing::MockRelay mock;
  relay::RelayClientConfig config{.enabled = true, .url = mock.url(), .device_id = "desktop-bench", .token = mock.token(),
                                  .caller_token = "", .public_url = ""};
  if (!relay::save_config(config, dir.root / "relay_client.json")) return 1;
  relay::RelayServiceDeps deps;
  deps.runtime = &runtime;
  deps.pool = pool;
  deps.config_path = dir.root / "relay_client.json";
  deps.local_port = [phone_port]() -> std::optional<std::uint16_t> { return phone_port; };
  relay::RelayService service(std::move(deps));
  service.spawn();
  const auto deadline = Steady::now() + 30s;
  while (!std::holds_alternative<relay::Connected>(service.state().tunnel) && Steady::now() < deadline) std::this_thread::sleep_for(10ms);
  if (!std::holds_alternative<relay::Connected>(service.state().tunnel)) {
    std::fprintf(stderr, "the tunnel did not connect\n");
    return 1;
  }
  pid_t relay_pid = 0;
  {
    // The relay's pid: the only node child of this process.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string pid_text, comm, state;
      pid_t ppid = 0;
      stat >> pid_text >> comm >> state >> ppid;
      if (ppid == ::getpid() && comm == "(node)") relay_pid = std::stoi(pid_text);
    }
  }

  const auto direct = download(phone_port, UINT64_MAX);
  const double self_cpu = cpu_seconds(0);
  const double relay_cpu = relay_pid ? cpu_seconds(relay_pid) : 0;
  const auto tunnel = download(mock.public_port(), UINT64_MAX);
  const double self_used = cpu_seconds(0) - self_cpu;
  const double relay_used = relay_pid ? cpu_seconds(relay_pid) - relay_cpu : 0;
  fmt::print("download of {} MiB (HTTP headers included)\n", megabytes);
  fmt::print("  straight from the phone server: {:8.1f} MB/s ({:.2f} s)\n", direct.bytes / 1e6 / direct.seconds, direct.seconds);
  fmt::print("  through relay and tunnel:       {:8.1f} MB/s ({:.2f} s)\n", tunnel.bytes / 1e6 / tunnel.seconds, tunnel.seconds);
  fmt::print("  CPU during the tunnel download: this process {:.2f} s, mock relay {:.2f} s\n", self_used, relay_used);
  if (direct.bytes < size || tunnel.bytes < size) fmt::print("  INCOMPLETE: {} / {} bytes\n", direct.bytes, tunnel.bytes);

  // Slow readers, about 13 MB/s, straight and through the tunnel, while memory is sampled. The phone server
  // holds the whole file for each answer in both; what the tunnel adds is the difference of the peaks.
  auto slow_run = [&](std::uint16_t port, const char* what) {
    const double self_before = rss_mib(0);
    const double relay_before = relay_pid ? rss_mib(relay_pid) : 0;
    std::atomic<bool> reading{true};
    double self_peak = self_before;
    double relay_peak = relay_before;
    std::thread sampler([&] {
      while (reading) {
        self_peak = std::max(self_peak, rss_mib(0));
        if (relay_pid) relay_peak = std::max(relay_peak, rss_mib(relay_pid));
        std::this_thread::sleep_for(50ms);
      }
    });
    const auto slow = download(port, slow_megabytes << 20, 5ms);
    reading = false;
    sampler.join();
    fmt::print("slow reader, {}: {} MiB at {:.1f} MB/s; resident memory of this process (client, tunnel, phone server) "
               "{:.1f} MiB before, {:.1f} MiB peak; of the mock relay {:.1f} MiB before, {:.1f} MiB peak\n",
               what, slow.bytes >> 20, slow.bytes / 1e6 / slow.seconds, self_before, self_peak, relay_before, relay_peak);
    return self_peak;
  };
  const double straight_peak = slow_run(phone_port, "straight");
  const double tunnel_peak = slow_run(mock.public_port(), "through the tunnel");
  fmt::print("  the tunnel's own share of the peak: {:+.1f} MiB\n", tunnel_peak - straight_peak);
  service.stop();
  phone->stop();
  runtime.stop();
  pool->stop();
  return 0;
}
