// Agent events fanned out to 20 phones over /ws: events per second received and the 99th percentile from
// emit to receipt, beside a broadcast server on npm's ws fed the same events in the same run. The two take
// turns, round by round (the one that goes first alternating), so a shared machine's load falls on both;
// the medians of the rounds are compared.
//
//   build/bench/velkor_bench_mobile [events per second] [seconds] [rounds]   (npm ci in tests/npm/ws-peer first)

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mobile/server.hpp"
#include "utils/fs.hpp"
#include "utils/process.hpp"
#include "utils/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace velkor;

constexpr int kClients = 20;
const std::filesystem::path kNpm = std::filesystem::path(VELKOR_SOURCE_DIR) / "tests/npm/ws-peer";

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

struct Results {
  std::mutex mutex;
  std::vector<std::int64_t> latencies;
  std::atomic<std::int64_t> received{0};
};

// One phone: reads frames until `total` events arrived or the deadline; an event frame carries its emit time.
void phone(std::uint16_t port, std::string target, std::string header, int total, Results& results,
           std::atomic<int>& ready, Clock::time_point deadline) {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.set_option(websocket::stream_base::decorator([header](websocket::request_type& req) {
    if (!header.empty()) req.set("X-Mobile-Token", header);
  }));
  ws.handshake("127.0.0.1", target);
  beast::flat_buffer buffer;
  ws.read(buffer);  // the greeting
  buffer.consume(buffer.size());
  ++ready;
  std::vector<std::int64_t> mine;
  mine.reserve(static_cast<std::size_t>(total));
  while (static_cast<int>(mine.size()) < total && Clock::now() < deadline) {
    beast::get_lowest_layer(ws).expires_at(deadline);
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) break;
    const auto text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    const auto at = text.find("\"t\":");
    if (at == std::string::npos) continue;
    mine.push_back(now_ns() - std::stoll(text.substr(at + 4)));
  }
  results.received += static_cast<std::int64_t>(mine.size());
  std::lock_guard lock(results.mutex);
  results.latencies.insert(results.latencies.end(), mine.begin(), mine.end());
}

struct Figures {
  double events_per_second;
  double p50_ms;
  double p99_ms;
  std::int64_t received;
};

template <typename Ready, typename Emit>
Figures run(std::uint16_t port, std::string target, std::string token, int rate, int seconds, Ready subscribed,
            Emit emit) {
  const int total = rate * seconds;
  Results results;
  std::atomic<int> ready{0};
  const auto deadline = Clock::now() + std::chrono::seconds(seconds + 30);
  std::vector<std::thread> phones;
  for (int i = 0; i < kClients; ++i) {
    phones.emplace_back(phone, port, target, token, total, std::ref(results), std::ref(ready), deadline);
  }
  while (ready < kClients || !subscribed()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = Clock::now();
  const auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + step * i);
    emit(fmt::format(R"({{"type":"text_delta","i":{},"t":{}}})", i, now_ns()));
  }
  for (auto& t : phones) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  auto& l = results.latencies;
  std::sort(l.begin(), l.end());
  auto pct = [&](double p) { return l.empty() ? 0.0 : l[static_cast<std::size_t>(p * (l.size() - 1))] / 1e6; };
  return {results.received / elapsed, pct(0.5), pct(0.99), results.received.load()};
}

// Each figure's median over the rounds, taken on its own.
Figures median(std::vector<Figures> rounds) {
  auto mid = [&](auto member) {
    std::vector<double> v;
    for (const auto& f : rounds) v.push_back(static_cast<double>(f.*member));
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  return {mid(&Figures::events_per_second), mid(&Figures::p50_ms), mid(&Figures::p99_ms),
          static_cast<std::int64_t>(mid(&Figures::received))};
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  if (!std::filesystem::exists(kNpm / "node_modules/ws")) {
    std::fprintf(stderr, "missing %s: run npm ci in tests/npm/ws-peer\n", (kNpm / "node_modules/ws").c_str());
    return 1;
  }
  Runtime runtime(2);
  if (!runtime.start()) return 1;
  mobile::MobileCtx ctx;
  const std::string token = "0123456789abcdef0123456789abcdef";
  ctx.token = std::make_shared<RwLocked<std::string>>(token);
  ctx.events = std::make_shared<mobile::EventChannel>(mobile::kEventChannelSlots);
  ctx.pair_throttle = std::make_shared<mobile::PairThrottle>();
  ctx.pair_codes = std::make_shared<mobile::PairCodes>();
  ctx.config_path = std::filesystem::temp_directory_path() / "velkor-bench-mobile-none.json";
  mobile::MobileServerOptions options;
  options.bind_address = "127.0.0.1";
  options.port = 0;
  auto server = mobile::MobileServer::start(runtime, std::move(options), ctx);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  const auto velkor_port = (*server)->port();

  auto child = spawn(SpawnOptions{.program = "node",
                                  .args = {(std::filesystem::path(VELKOR_SOURCE_DIR) / "bench/mobile/ws_peer.mjs").string(),
                                           kNpm.string()},
                                  .env = {},
                                  .cwd = std::nullopt,
                                  .in = Stdio::Pipe,
                                  .out = Stdio::Pipe,
                                  .err = Stdio::Inherit});
  if (!child) {
    std::fprintf(stderr, "node: %s\n", child.error().to_string().c_str());
    return 1;
  }
  std::string line;
  char c = 0;
  while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  if (!line.starts_with("port ")) {
    std::fprintf(stderr, "node peer did not start: %s\n", line.c_str());
    return 1;
  }
  const auto peer_port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));

  auto ours = [&] {
    // The phones of the last round have gone, and this round's have all subscribed.
    while (ctx.events->receiver_count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return run(velkor_port, "/ws", token, rate, seconds,
               [&] { return ctx.events->receiver_count() == static_cast<std::size_t>(kClients); },
               [&](std::string text) { ctx.events->send(std::move(text)); });
  };
  auto theirs = [&] {
    // The ws server adds a client to its set before its greeting goes out, and the phone has read that.
    return run(peer_port, "/", "", rate, seconds, [] { return true; }, [&](std::string text) {
      text += '\n';
      (void)write_all(child->stdin_fd(), text);
    });
  };

  std::printf("fan-out to %d clients, %d events/s offered for %d s, %d rounds taking turns\n", kClients, rate,
              seconds, rounds);
  std::printf("  %-5s %-22s %12s %10s %10s %10s\n", "round", "", "events/s", "p50 ms", "p99 ms", "received");
  auto print = [](const char* round, const char* name, const Figures& f) {
    std::printf("  %-5s %-22s %12.0f %10.3f %10.3f %10lld\n", round, name, f.events_per_second, f.p50_ms, f.p99_ms,
                static_cast<long long>(f.received));
    std::fflush(stdout);
  };
  std::vector<Figures> mine, peer;
  for (int r = 0; r < rounds; ++r) {
    const auto label = std::to_string(r + 1);
    if (r % 2 == 0) {
      mine.push_back(ours());
      print(label.c_str(), "velkor /ws (Beast)", mine.back());
      peer.push_back(theirs());
      print(label.c_str(), "npm ws broadcast", peer.back());
    } else {
      peer.push_back(theirs());
      print(label.c_str(), "npm ws broadcast", peer.back());
      mine.push_back(ours());
      print(label.c_str(), "velkor /ws (Beast)", mine.back());
    }
  }
  child->close_stdin();
  (void)child->wait_for(std::chrono::seconds(10));

  const Figures m = median(mine);
  const Figures p = median(peer);
  print("med", "velkor /ws (Beast)", m);
  print("med", "npm ws broadcast", p);
  std::printf("  velkor / ws: events/s %.3f, p50 %.2f, p99 %.2f (p99 goal: under 5 ms at 2,000 events/s)\n",
              p.events_per_second > 0 ? m.events_per_second / p.events_per_second : 0.0,
              p.p50_ms > 0 ? m.p50_ms / p.p50_ms : 0.0, p.p99_ms > 0 ? m.p99_ms / p.p99_ms : 0.0);
  (*server)->stop();
  runtime.stop();
  return 0;
}
