// Agent events fanned out to 20 phones over /ws: events per second received, the 99th percentile from
// emit to receipt and the processor time each server spent, beside a broadcast server on npm's ws fed the
// same events in the same run. Both servers run in processes of their own and are fed alike: each event is
// a line written to the server's standard input, which it sends to every phone (ours through the phone
// server's event channel). The phones run in this process. The two take turns, round by round (the one
// that goes first alternating), so a shared machine's load falls on both; the medians of the rounds are
// compared.
//
//   build/bench/velkor_bench_mobile [events per second] [seconds] [rounds]   (npm ci in tests/npm/ws-peer first)
//   build/bench/velkor_bench_mobile --server     (our side: the phone server, fed as above; run by the bench)
//
// A line "#count" asks either server how many phones it serves; it answers "count N".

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

#include <iostream>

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
  double cpu_ms;  // the server process's processor time over the round
};

// Processor time (user and system) a process has spent so far, in milliseconds.
double process_cpu_ms(pid_t pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (f == nullptr) return 0;
  char buf[1024] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string stat(buf, n);
  const auto close = stat.rfind(')');  // the name may hold spaces; the fields follow its parenthesis
  if (close == std::string::npos) return 0;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
    return 0;
  }
  return double(utime + stime) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

// A server process fed lines on its standard input, answering "#count" on its output.
class Server {
 public:
  Server(std::string program, std::vector<std::string> args) {
    auto child = spawn(SpawnOptions{.program = std::move(program),
                                    .args = std::move(args),
                                    .env = {},
                                    .cwd = std::nullopt,
                                    .in = Stdio::Pipe,
                                    .out = Stdio::Pipe,
                                    .err = Stdio::Inherit});
    if (!child) throw std::runtime_error(child.error().to_string());
    child_.emplace(std::move(*child));
    const auto line = read_line();
    if (!line.starts_with("port ")) throw std::runtime_error("server did not start: " + line);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  ~Server() {
    child_->close_stdin();
    if (!child_->wait_for(std::chrono::seconds(10))) (void)child_->terminate_group(std::chrono::seconds(2));
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  void send(std::string line) {
    line += '\n';
    (void)write_all(child_->stdin_fd(), line);
  }
  std::size_t phones() {
    send("#count");
    const auto line = read_line();
    return line.starts_with("count ") ? static_cast<std::size_t>(std::stoul(line.substr(6))) : 0;
  }

 private:
  std::string read_line() {
    std::string line;
    char c = 0;
    while (::read(child_->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  std::optional<Child> child_;
  std::uint16_t port_ = 0;
};

Figures run(Server& server, std::string target, std::string token, int rate, int seconds) {
  const std::uint16_t port = server.port();
  // The phones of the last round have gone.
  while (server.phones() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto subscribed = [&] { return server.phones() == static_cast<std::size_t>(kClients); };
  const auto emit = [&](std::string text) { server.send(std::move(text)); };
  const double cpu0 = process_cpu_ms(server.pid());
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
  const double cpu = process_cpu_ms(server.pid()) - cpu0;
  auto& l = results.latencies;
  std::sort(l.begin(), l.end());
  auto pct = [&](double p) { return l.empty() ? 0.0 : l[static_cast<std::size_t>(p * (l.size() - 1))] / 1e6; };
  return {results.received / elapsed, pct(0.5), pct(0.99), results.received.load(), cpu};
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
          static_cast<std::int64_t>(mid(&Figures::received)), mid(&Figures::cpu_ms)};
}

const std::string kToken = "0123456789abcdef0123456789abcdef";

// Our side in a process of its own: the phone server, each line of standard input one event.
int serve() {
  Runtime runtime(2);
  if (!runtime.start()) return 1;
  mobile::MobileCtx ctx;
  ctx.token = std::make_shared<RwLocked<std::string>>(kToken);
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
  std::printf("port %u\n", static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "#count") {
      std::printf("count %zu\n", ctx.events->receiver_count());
      std::fflush(stdout);
    } else {
      ctx.events->send(std::move(line));
    }
  }
  (*server)->stop();
  runtime.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--server") return serve();
  const int rate = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  if (!std::filesystem::exists(kNpm / "node_modules/ws")) {
    std::fprintf(stderr, "missing %s: run npm ci in tests/npm/ws-peer\n", (kNpm / "node_modules/ws").c_str());
    return 1;
  }
  std::optional<Server> velkor_server, peer_server;
  try {
    velkor_server.emplace("/proc/self/exe", std::vector<std::string>{"--server"});
    peer_server.emplace("node", std::vector<std::string>{
        (std::filesystem::path(VELKOR_SOURCE_DIR) / "bench/mobile/ws_peer.mjs").string(), kNpm.string()});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  auto ours = [&] { return run(*velkor_server, "/ws", kToken, rate, seconds); };
  // The ws server adds a client to its set before its greeting goes out, and the phone has read that.
  auto theirs = [&] { return run(*peer_server, "/", "", rate, seconds); };

  std::printf("fan-out to %d clients, %d events/s offered for %d s, %d rounds taking turns\n", kClients, rate,
              seconds, rounds);
  std::printf("  %-5s %-22s %12s %10s %10s %10s %14s\n", "round", "", "events/s", "p50 ms", "p99 ms", "received",
              "server CPU ms");
  auto print = [](const char* round, const char* name, const Figures& f) {
    std::printf("  %-5s %-22s %12.0f %10.3f %10.3f %10lld %14.0f\n", round, name, f.events_per_second, f.p50_ms,
                f.p99_ms, static_cast<long long>(f.received), f.cpu_ms);
    std::fflush(stdout);
  };
  std::vector<Figures> mine, peer;
  for (int r = 0; r < rounds; ++r) {
    const auto label = std::to_string(r + 1);
    if (r % 2 == 0) {
      mine.push_back(ours());
      print(label.c_str(), "velkor /ws", mine.back());
      peer.push_back(theirs());
      print(label.c_str(), "npm ws broadcast", peer.back());
    } else {
      peer.push_back(theirs());
      print(label.c_str(), "npm ws broadcast", peer.back());
      mine.push_back(ours());
      print(label.c_str(), "velkor /ws", mine.back());
    }
  }
  velkor_server.reset();
  peer_server.reset();

  const Figures m = median(mine);
  const Figures p = median(peer);
  print("med", "velkor /ws", m);
  print("med", "npm ws broadcast", p);
  std::printf("  velkor / ws: events/s %.3f, p50 %.2f, p99 %.2f, server CPU %.2f (goals: p99 under 5 ms at 2,000 "
              "events/s; CPU no more than ws's)\n",
              p.events_per_second > 0 ? m.events_per_second / p.events_per_second : 0.0,
              p.p50_ms > 0 ? m.p50_ms / p.p50_ms : 0.0, p.p99_ms > 0 ? m.p99_ms / p.p99_ms : 0.0,
              p.cpu_ms > 0 ? m.cpu_ms / p.cpu_ms : 0.0);
  return 0;
}
