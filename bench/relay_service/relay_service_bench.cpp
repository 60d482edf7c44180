// The phone through velkor-relay beside the phone straight at the phone server, in one run: the first text
// of an answer (the phone posts its message; as a run does, the desktop asks the loopback model server the
// tests use, streamed, and the first text delta goes out on the phone's live stream), the stream of an
// answer's events (a window of events in flight, as a model's deltas come), and a download; then the
// relay's memory with a thousand connected idle devices (each with its task channel and its tunnel), plain
// and over TLS. The desktop side is the real one (the relay client and the phone server in this process),
// the relay the program that ships, a child process.
//
//   build/bench/bench/velkor_bench_relay_service [rounds] [devices] [download MB]
//
// BENCH_EVENTS and BENCH_STREAM_ROUNDS set the stream's events a round and its rounds (50,000 and 3),
// BENCH_WINDOW the events left unread at most (the phone server's channel, 256); BENCH_TUNNEL_TCP=1 has
// the tunnel reach the phone server over a socket to its port instead of within the process.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mobile/server.hpp"
#include "net/local_stream.hpp"
#include "net/client_websocket.hpp"
#include "net/http_client.hpp"
#include "phone_server.hpp"
#include "real_relay.hpp"
#include "support/process_cpu.hpp"
#include "relay/commands.hpp"
#include "relay/service.hpp"
#include "relay_server/registry.hpp"
#include "support/mock_model_server.hpp"
#include "support/test_certificate.hpp"
#include "utils/asio_runtime.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/descriptor_limit.hpp"
#include "utils/json.hpp"
#include "utils/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace velkor;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kPhoneToken = "bench-phone-token";

double rss_mib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

using velkor::testing::cpu_seconds;

// One route a phone takes: a port and the headers that go with every request there.
struct Route {
  const char* name;
  std::uint16_t port;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The phone: one keep-alive HTTP connection and one live stream on a route.
class Phone {
 public:
  explicit Phone(const Route& route) : route_(route), http_(io_), ws_(io_) {
    const tcp::endpoint at(asio::ip::address_v4::loopback(), route.port);
    http_.connect(at);
    beast::get_lowest_layer(ws_).connect(at);
    ws_.set_option(websocket::stream_base::decorator([headers = route.headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.handshake("127.0.0.1", "/ws");
    ws_.read(buffer_);  // the greeting
    buffer_.consume(buffer_.size());
  }
  // POST `target`; the answer's body, empty when it was no 200.
  std::string post(const std::string& target) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : route_.headers) req.set(k, v);
    req.keep_alive(true);
    req.prepare_payload();
    http::write(http_, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(http_, buffer, res);
    return res.result_int() == 200 ? res.body() : std::string();
  }
  // The next frame of the live stream that carries `"seq":` (`mark` in it when given), skipping heartbeats,
  // the snapshot and the other phone's events.
  std::string next_event(const std::string& mark = {}) {
    for (;;) {
      ws_.read(buffer_);
      std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      if (text.find("\"seq\":") != std::string::npos && (mark.empty() || text.find(mark) != std::string::npos)) return text;
    }
  }

 private:
  Route route_;
  asio::io_context io_;
  beast::tcp_stream http_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// GET /big.bin on the route, read to the end; MB/s.
double download(const Route& route) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), route.port));
  http::request<http::empty_body> req{http::verb::get, "/big.bin", 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : route.headers) req.set(k, v);
  req.keep_alive(false);
  const auto start = Steady::now();
  http::write(stream, req);
  std::uint64_t bytes = 0;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    beast::error_code ec;
    const std::size_t n = stream.read_some(asio::buffer(buf), ec);
    bytes += n;
    if (ec) break;
  }
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  if (std::getenv("BENCH_DEBUG")) fmt::print(stderr, "download {}: {} bytes in {:.2f} s\n", route.name, bytes, seconds);
  return static_cast<double>(bytes) / 1e6 / seconds;
}

// A device as far as the relay sees one: its two WebSockets, read so that pings are answered.
asio::awaitable<bool> hold_device(std::uint16_t port, bool tls, std::string id, std::string token, std::string path,
                                  std::shared_ptr<std::atomic<int>> up, std::shared_ptr<std::atomic<bool>> done) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  net::ClientWebSocketOptions options;
  options.tls = tls;
  options.host = "localhost";
  options.host_header = "localhost:" + std::to_string(port);
  options.target = path + "?device_id=" + id;
  options.headers = {{"Authorization", "Bearer " + token}};
  auto opened = co_await net::ClientWebSocket::open(std::move(socket), options);
  if (!opened) co_return false;
  ++*up;
  auto ws = std::move(*opened);
  while (!*done) {
    auto got = co_await ws->read();
    if (got.kind != net::ReceivedMessage::Kind::Text && got.kind != net::ReceivedMessage::Kind::Binary) break;
  }
  ws->close_now();
  co_return true;
}

// The relay's resident memory with `count` devices connected and idle, each answering the heartbeats.
void idle_devices(const std::filesystem::path& root, std::size_t count, bool tls) {
  const auto data = root / (tls ? "idle-tls" : "idle");
  std::vector<relay_server::DeviceRecord> records;
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < count; ++i) {
    tokens.push_back(relay_server::new_token());
    records.push_back({fmt::format("dev-{:05}", i), fmt::format("device {}", i), relay_server::token_hash(tokens.back()), "",
                       "2025-01-01T00:00:00Z"});
  }
  std::filesystem::create_directories(data);
  std::ofstream(data / relay_server::kDevicesFile) << relay_server::render_devices(records);
  // Every device of the bench comes from loopback: the share of one address is lifted.
  relay::testing::RealRelayOptions options{.data = data, .cert = {}, .key = {},
                                           .limits = {"heartbeat=1000", fmt::format("per_address={}", 2 * count + 16)}};
  std::optional<velkor::testing::TestCertificate> certificate;
  if (tls) {
    certificate = velkor::testing::make_certificate(root, "idle");
    options.cert = certificate->cert;
    options.key = certificate->key;
    ::setenv("SSL_CERT_FILE", certificate->cert.c_str(), 1);
  }
  relay::testing::RealRelay relay(options);
  const pid_t pid = relay.pid();
  const double before = rss_mib(pid);
  Runtime runtime(2);
  if (!runtime.start()) return;
  auto up = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<bool>>(false);
  for (std::size_t i = 0; i < count; ++i) {
    for (const char* path : {"/ws/device", "/ws/tunnel"}) {
      asio::co_spawn(asio::make_strand(runtime.context()),
                     hold_device(relay.device_port(), tls, records[i].id, tokens[i], path, up, done), asio::detached);
    }
  }
  const auto deadline = Steady::now() + 300s;
  while (*up < static_cast<int>(2 * count) && Steady::now() < deadline) std::this_thread::sleep_for(20ms);
  // Some heartbeats go by (one a second), answered by each device.
  double peak = rss_mib(pid);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, rss_mib(pid));
  }
  fmt::print("{} idle devices connected ({} WebSockets{}): the relay's resident memory {:.1f} MiB with none, {:.1f} MiB "
             "with them ({:.1f} KiB a device)\n",
             count, up->load(), tls ? ", TLS" : "", before, peak, (peak - before) * 1024.0 / static_cast<double>(count));
  *done = true;
  runtime.stop();
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 300;
  const std::size_t devices = argc > 2 ? std::stoul(argv[2]) : 1000;
  const std::uint64_t megabytes = argc > 3 ? std::stoull(argv[3]) : 200;
  (void)raise_descriptor_limit();

  relay::testing::ScratchFolder dir("velkor-relay-service-bench");
  relay::testing::write_download(dir.root, megabytes);

  // The desktop: the phone server (its /message publishes the answer's first text on the live stream) and
  // the relay client.
  Runtime runtime(kRuntimeWorkers);
  if (!runtime.start()) return 1;
  auto pool = std::make_shared<BlockingPool>(2, 8);
  velkor::testing::MockModelServer model;
  velkor::testing::MockAnswer answer;
  answer.text = {"你好！", "这是回答。"};
  model.set_fallback(velkor::testing::WireProtocol::ChatCompletions,
                     velkor::testing::MockReply::sse(velkor::testing::chat_completions_sse(answer)));
  mobile::MobileCtx ctx;
  ctx.token = std::make_shared<RwLocked<std::string>>(kPhoneToken);
  ctx.events = std::make_shared<mobile::EventChannel>(mobile::kEventChannelSlots);
  auto events = ctx.events;
  std::atomic<std::int64_t> seq{0};
  auto phone_server = relay::testing::start_phone_server(runtime, dir.root, {}, ctx, [&](mobile::Router& router, const mobile::MobileCtx&) {
    // As the phone's message route does: the answer comes later, from the run, on the live stream. The run
    // here is the model's streamed answer up to its first text.
    router.post("/message", [&](const mobile::Request&) {
      const auto n = ++seq;
      std::thread([&, n] {
        net::HttpRequest ask;
        ask.method = "POST";
        ask.url = model.base_url() + "/chat/completions";
        ask.headers = {{"Content-Type", "application/json"}};
        ask.body = std::string(R"({"model":"mock-model","stream":true,"messages":[{"role":"user","content":"你好"}]})");
        net::HttpOptions options;
        options.total_timeout = 30s;
        bool sent = false;
        (void)net::HttpClient().stream(ask, options, [&](std::string_view chunk) {
          if (!sent && chunk.find(R"("content":)") != std::string_view::npos) {
            sent = true;
            events->send(fmt::format(R"({{"type":"llm_text_delta","text":"你好！","seq":{}}})", n));
          }
          return !sent;
        });
      }).detach();
      Json j = Json::object();
      j["seq"] = n;
      return mobile::Response::json(200, j);
    });
  });

  const auto data = dir.root / "relay";
  const auto device = relay::testing::RealRelay::add_device(data, "bench", std::string("desktop-bench"));
  relay::testing::RealRelay relay({.data = data, .cert = {}, .key = {}, .limits = {}});
  relay::RelayClientConfig config{.enabled = true, .url = relay.url(), .device_id = device.id, .token = device.token,
                                  .caller_token = "", .public_url = ""};
  const auto config_path = dir.root / "relay_client.json";
  if (!relay::save_config(config, config_path)) return 1;
  relay::RelayServiceDeps deps;
  deps.runtime = &runtime;
  deps.pool = pool;
  deps.config_path = config_path;
  deps.local_port = [port = phone_server->port()]() -> std::optional<std::uint16_t> { return port; };
  // As the application has it: the relayed connections reach the phone server within the process
  // (`BENCH_TUNNEL_TCP=1`: over a socket to its port, as before).
  if (!std::getenv("BENCH_TUNNEL_TCP")) {
    deps.local_serve = [server = phone_server.get()](net::LocalStream stream) { return server->serve_tunnel(std::move(stream)); };
  }
  auto service = std::make_shared<relay::RelayService>(std::move(deps));
  relay::RelayHost host{.config_path = config_path, .service = service, .defaults = {}};
  service->spawn();
  const auto up = [&] {
    const auto deadline = Steady::now() + 60s;
    while (Steady::now() < deadline) {
      const auto state = service->state();
      if (std::holds_alternative<relay::Connected>(state.relay) && std::holds_alternative<relay::Connected>(state.tunnel)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  if (!up() || !relay::relay_caller_token_rotate(host) || !up()) {
    std::fprintf(stderr, "the relay client did not connect\n");
    return 1;
  }
  const std::string caller = relay::load_config(config_path).caller_token;

  const Route direct{"straight", phone_server->port(), {{"X-Mobile-Token", kPhoneToken}}};
  const Route relayed{"through velkor-relay", relay.public_port(),
                      {{"X-Mobile-Token", kPhoneToken}, {"X-Tunnel-Device", device.id}, {"X-Relay-Caller-Token", caller}}};

  // First text: the phone posts, the event comes back on its stream; the routes take turns.
  std::vector<double> first[2];
  {
    Phone straight(direct);
    Phone through(relayed);
    Phone* phones[2] = {&straight, &through};
    for (int round = 0; round < rounds; ++round) {
      for (int r = 0; r < 2; ++r) {
        const int which = (round + r) % 2;
        const auto start = Steady::now();
        const auto answer = phones[which]->post("/message");
        const auto at = answer.find("\"seq\":");
        if (at == std::string::npos) return 1;
        (void)phones[which]->next_event("\"seq\":" + answer.substr(at + 6, answer.find('}', at) - at - 6) + "}");
        first[which].push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      }
    }
  }
  fmt::print("first text (the phone's message to the model's first text on its stream), {} rounds, median / 95th percentile:\n",
             rounds);
  for (int r = 0; r < 2; ++r) {
    fmt::print("  {:22} {:6.2f} ms / {:6.2f} ms\n", r == 0 ? direct.name : relayed.name, median(first[r]), percentile(first[r], 0.95));
  }
  fmt::print("  through the relay / straight: {:.2f}x (goal: within 1.5x)\n", median(first[1]) / median(first[0]));

  // The answer's stream: events published as fast as the phone takes them, each of the size of a few
  // sentences. The phone's page reads every frame as it comes and sends nothing back that paces the
  // desktop; what holds a run's events back is the phone server, which keeps a phone's events in a channel
  // of kEventChannelSlots and cuts a phone that falls further behind. So the producer publishes while fewer
  // than that many are published and not yet read by the phone (the phone's socket and the relay's buffers
  // counted too, which a real phone would hold beyond it): the fastest a run could go without cutting the
  // phone. The routes take turns, `BENCH_STREAM_ROUNDS` rounds of `BENCH_EVENTS` events each, a new phone
  // each round; the rates' medians and each round's ratio are given.
  const std::string sentence(200, 'x');
  const int kEvents = std::getenv("BENCH_EVENTS") ? std::atoi(std::getenv("BENCH_EVENTS")) : 50'000;
  const int kStreamRounds = std::getenv("BENCH_STREAM_ROUNDS") ? std::atoi(std::getenv("BENCH_STREAM_ROUNDS")) : 3;
  const int kWindow = std::getenv("BENCH_WINDOW") ? std::atoi(std::getenv("BENCH_WINDOW"))
                                                  : static_cast<int>(mobile::kEventChannelSlots);
  // Events a second, and the processor time an event took (this process's and the relay's, in µs).
  const auto stream_rate = [&](const Route& route) -> std::pair<double, double> {
    Phone phone(route);
    const double cpu_before = cpu_seconds(0) + cpu_seconds(relay.pid());
    // The producer waits (it does not spin: two cores are shared by every party) while the window is full.
    std::mutex mutex;
    std::condition_variable moved;
    int taken = 0;
    std::thread producer([&] {
      for (int i = 0; i < kEvents; ++i) {
        {
          std::unique_lock lock(mutex);
          moved.wait(lock, [&] { return i - taken < kWindow; });
        }
        events->send(fmt::format(R"({{"type":"llm_text_delta","text":"{}","seq":{}}})", sentence, i));
      }
    });
    const auto start = Steady::now();
    for (int i = 0; i < kEvents; ++i) {
      (void)phone.next_event();
      {
        std::lock_guard lock(mutex);
        ++taken;
      }
      moved.notify_one();
    }
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    producer.join();
    const double cpu = cpu_seconds(0) + cpu_seconds(relay.pid()) - cpu_before;
    return {kEvents / seconds, cpu * 1e6 / kEvents};
  };
  std::vector<double> rates[2];
  std::vector<double> cpus[2];
  std::vector<double> ratios;
  for (int round = 0; round < kStreamRounds; ++round) {
    double rate[2] = {0, 0};
    for (int r = 0; r < 2; ++r) {
      const int which = (round + r) % 2;
      const auto [events_per_second, cpu_per_event] = stream_rate(which == 0 ? direct : relayed);
      rate[which] = events_per_second;
      rates[which].push_back(events_per_second);
      cpus[which].push_back(cpu_per_event);
    }
    ratios.push_back(rate[1] / rate[0]);
  }
  fmt::print("answer stream, {} rounds of {} events, at most {} unread, median (lowest-highest):\n", kStreamRounds, kEvents,
             kWindow);
  for (int r = 0; r < 2; ++r) {
    fmt::print("  {:22} {:.0f} events/s ({:.0f}-{:.0f}), {:.2f} µs of processor an event (this process and the relay)\n",
               r == 0 ? direct.name : relayed.name, median(rates[r]), *std::min_element(rates[r].begin(), rates[r].end()),
               *std::max_element(rates[r].begin(), rates[r].end()), median(cpus[r]));
  }
  fmt::print("  through the relay / straight: {:.2f} of the rate ({:.2f}-{:.2f} by round; goal: at least 0.5)\n",
             median(ratios), *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));

  // The routes take turns, three downloads each; the medians are compared.
  std::vector<double> straight_runs, relayed_runs;
  for (int i = 0; i < 3; ++i) {
    straight_runs.push_back(download(direct));
    relayed_runs.push_back(download(relayed));
  }
  const double straight_mb = median(straight_runs);
  const double relayed_mb = median(relayed_runs);
  fmt::print("download of {} MiB: straight {:.1f} MB/s, through velkor-relay {:.1f} MB/s ({:.2f} of it)\n", megabytes, straight_mb,
             relayed_mb, relayed_mb / straight_mb);
  fmt::print("the relay's resident memory after all that: {:.1f} MiB\n", rss_mib(relay.pid()));

  service->stop();
  phone_server->stop();
  runtime.stop();
  pool->stop();

  if (devices > 0) {
    idle_devices(dir.root, devices, false);
    idle_devices(dir.root, devices, true);
  }
  return 0;
}
