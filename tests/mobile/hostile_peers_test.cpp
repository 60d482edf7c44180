// The phone server against peers that want to exhaust or fool it: floods of connections and unfinished
// bodies, a process out of descriptors, Host names it is not reached by, guesses spread over many addresses.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <expected>
#include <optional>
#include <thread>

#include <sys/syscall.h>

#include <fmt/format.h>

#include "net/admission.hpp"
#include "mobile/config.hpp"
#include "mobile/mobile_client.hpp"
#include "mobile/server.hpp"
#include "support/fake_clock.hpp"
#include "support/hostile_peer.hpp"
#include "support/refused_calls.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/json.hpp"
#include "utils/runtime.hpp"

namespace velkor::mobile {
namespace {

using testing::RawConnection;

constexpr const char* kHostileToken = "0123456789abcdef0123456789abcdef";
constexpr std::size_t kHostileMiB = 1024 * 1024;

class HostilePeerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime_.start()); }
  void TearDown() override {
    server_.reset();
    runtime_.stop();
  }

  void start(ConnectionLimits limits = {}, std::uint32_t server_max_failures = kPairServerMaxFailures) {
    auto started = start_on(runtime_, limits, server_max_failures);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    port_ = server_->port();
  }

  std::expected<std::unique_ptr<MobileServer>, std::string> start_on(
      Runtime& runtime, ConnectionLimits limits = {}, std::uint32_t server_max_failures = kPairServerMaxFailures,
      std::shared_ptr<BlockingPool> pool = nullptr) {
    *token_->lock() = kHostileToken;
    MobileCtx ctx;
    ctx.token = token_;
    ctx.events = std::make_shared<EventChannel>(kEventChannelSlots);
    ctx.pair_throttle = std::make_shared<PairThrottle>(clock_, server_max_failures);
    ctx.pair_codes = std::make_shared<PairCodes>(clock_);
    ctx.config_path = dir_.path() / "mobile_server.json";
    ctx.history_count = []() -> std::expected<std::size_t, std::string> { return 0; };
    ctx.subscribe_workflow = [this] { return std::optional(bus_.subscribe()); };
    MobileServerOptions options;
    options.bind_address = "127.0.0.1";
    options.port = 0;
    options.pool = pool ? pool : pool_;
    options.limits = limits;
    options.machine_name = "Desk-7";
    options.relay = [] { return RelayView{.url = "wss://relay.example.net:9000/x", .public_url = "https://phone.example.org"}; };
    options.files.embedded = [](std::string_view) -> std::optional<EmbeddedAsset> { return std::nullopt; };
    return MobileServer::start(runtime, std::move(options), ctx);
  }

  // The whole of a server's life, made, serving a request and ended, on a runtime and a pool of its own that
  // are joined afterwards: whatever a server runs has then been type-checked by the sanitizer, and none of
  // it still runs when the descriptors are taken (see DescriptorFill).
  void serve_once_apart() {
    Runtime runtime{2};
    ASSERT_TRUE(runtime.start());
    auto pool = std::make_shared<BlockingPool>(2, 8);
    {
      auto served = start_on(runtime, {}, kPairServerMaxFailures, pool);
      ASSERT_TRUE(served) << served.error();
      EXPECT_EQ(test::fetch((*served)->port(), "GET", "/health").status, 200);
      (*served)->stop();
    }
    runtime.stop();
    pool->stop();
  }

  void set_password(const std::string& password) {
    auto hash = hash_password(password);
    ASSERT_TRUE(hash);
    ASSERT_TRUE(save_config({.enabled = false, .port = 1, .token = kHostileToken, .password_hash = *hash},
                            dir_.path() / "mobile_server.json"));
  }

  std::string request(const std::string& method, const std::string& path, const std::string& host,
                      const std::string& body = {}, const std::string& extra = {}) const {
    return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                       "Connection: close\r\n{}\r\n{}",
                       method, path, host, body.size(), extra, body);
  }
  std::string local_host() const { return "127.0.0.1:" + std::to_string(port_); }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  Runtime runtime_{2};
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(4, 64);
  std::shared_ptr<RwLocked<std::string>> token_ = std::make_shared<RwLocked<std::string>>();
  workflow::EventBus bus_;
  std::unique_ptr<MobileServer> server_;
  std::uint16_t port_ = 0;
};

// 250 connections, each with a pairing body it never finishes: before, each could make the server buffer
// up to 8 MB before any check; now a body without the token is held against a small limit.
TEST_F(HostilePeerTest, UnfinishedBodiesWithoutATokenHoldLittleMemory) {
  ConnectionLimits limits;
  limits.unauthenticated = 300;
  limits.unauthenticated_per_address = 300;
  start(limits);
  struct Case {
    const char* name;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"declared length", "POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: 8000000\r\n\r\n"},
      {"chunked", "POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n7a1200\r\n"},
  };
  const std::string chunk(256 * 1024, '"');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rss_before = testing::resident_bytes();
    const auto fds_before = testing::open_descriptors();
    std::vector<RawConnection> flood;
    std::vector<std::size_t> sent(250, 0);
    const std::string bytes = c.head + chunk;
    for (int i = 0; i < 250; ++i) flood.emplace_back(port_);
    // Each sends what the server takes of its 256 KiB, until the server stops reading or closes.
    std::vector<bool> open(250, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool pending = true;
    while (pending && std::chrono::steady_clock::now() < deadline) {
      pending = false;
      for (std::size_t i = 0; i < flood.size(); ++i) {
        if (!open[i] || sent[i] == bytes.size()) continue;
        open[i] = flood[i].send_some(bytes, sent[i]);
        pending = pending || (open[i] && sent[i] < bytes.size());
      }
      if (pending) std::this_thread::yield();
    }
    const auto rss_during = testing::resident_bytes();
    EXPECT_LT(rss_during, rss_before + 48 * kHostileMiB) << (rss_during - rss_before) / kHostileMiB << " MiB";
    flood.clear();
    ASSERT_TRUE(testing::wait_until([&] { return server_->open_connections() == 0; }));
    // The count is the whole process's: the last of the server's threads to let a connection go may close
    // its socket after the connection is counted out, so the count is awaited rather than read once.
    EXPECT_TRUE(testing::wait_until([&] { return testing::open_descriptors() <= fds_before + 2; }))
        << testing::open_descriptors() << " descriptors open against " << fds_before << " before";
    EXPECT_LT(testing::resident_bytes(), rss_before + 48 * kHostileMiB);
  }
  // The refusal itself, seen on a connection that sent the head alone (the server leaves nothing unread).
  for (const auto& c : cases) {
    RawConnection conn(port_);
    std::size_t offset = 0;
    ASSERT_TRUE(conn.send_some(c.head, offset));
    EXPECT_EQ(conn.status(), 413) << c.name;
  }
  // A body with the token may still be large.
  const std::string big = "\"" + std::string(2 * kHostileMiB, 'a') + "\"";
  auto ok = test::fetch(port_, "POST", "/pair-code", {{"Content-Type", "application/json"}, {"X-Mobile-Token", kHostileToken}}, big);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(test::fetch(port_, "POST", "/pair", {{"Content-Type", "application/json"}}, big).status, 413);
}

// Idle connections from loopback addresses (each 127.x used to count as an address of its own, and 48 of
// 127.0.0.1, where the relay's tunnels come from, locked that address out; 48 from three addresses locked
// everyone out). Now loopback is one address holding its share, idle connections are cut, and neither the
// phone's authenticated stream nor a relay tunnel is counted with the flood.
TEST_F(HostilePeerTest, IdleFloodsHoldTheirShareBrieflyAndLockNobodyOut) {
  ConnectionLimits limits;
  limits.request_wait = std::chrono::seconds(1);
  start(limits);
  // The phone's live stream, opened before the flood.
  test::WsClient phone(port_, "/ws", {{"X-Mobile-Token", kHostileToken}});
  ASSERT_EQ(phone.handshake_status(), 101);
  // A relay tunnel: its source port is recorded as this process's before it connects, and forgotten with
  // the test (a later one, or this one repeated, may be given that port for a connection of its flood).
  RawConnection tunnel;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(tunnel.fd(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  socklen_t size = sizeof from;
  ASSERT_EQ(::getsockname(tunnel.fd(), reinterpret_cast<sockaddr*>(&from), &size), 0);
  const std::uint16_t tunnel_port = ntohs(from.sin_port);
  net::OwnTunnelSources::instance().add(tunnel_port);
  const std::shared_ptr<void> forget_tunnel(nullptr, [&](void*) { net::OwnTunnelSources::instance().remove(tunnel_port); });
  tunnel.connect_to(port_);
  // What the server and the clients above hold already (the first answers make the pools' own).
  EXPECT_EQ(test::fetch(port_, "GET", "/health").status, 200);
  EXPECT_EQ(test::fetch(port_, "POST", "/pair-code", {{"Content-Type", "application/json"}, {"X-Mobile-Token", kHostileToken}}).status,
            200);
  const auto fds_before = testing::open_descriptors();
  const auto rss_before = testing::resident_bytes();
  auto closed_by_server = [](RawConnection& c) {
    char byte = 0;
    const auto n = ::recv(c.fd(), &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  std::vector<RawConnection> flood;
  // One of them comes from another loopback address on the tunnel's port number: no tunnel of ours.
  {
    RawConnection posing;
    sockaddr_in other = from;
    ::inet_pton(AF_INET, "127.0.0.2", &other.sin_addr);
    ASSERT_EQ(::bind(posing.fd(), reinterpret_cast<sockaddr*>(&other), sizeof other), 0) << errno;
    posing.connect_to(port_);
    flood.push_back(std::move(posing));
  }
  for (int a = 1; a <= 3; ++a) {
    for (int i = 0; i < 48; ++i) flood.emplace_back(port_, fmt::format("127.0.0.{}", a));
  }
  // All loopback together holds its share of places without the token; the rest is closed at once.
  ASSERT_TRUE(testing::wait_until([&] {
    return std::count_if(flood.begin(), flood.end(), closed_by_server) >=
           static_cast<std::ptrdiff_t>(flood.size() - limits.unauthenticated_per_address);
  }));
  EXPECT_LE(server_->open_connections(), limits.unauthenticated_per_address + 2);
  // The flood's own descriptors, and at most the share the server keeps of them.
  EXPECT_LE(testing::open_descriptors(), fds_before + flood.size() + limits.unauthenticated_per_address + 2);
  // Meanwhile a new client, without and with the token, is answered: it takes the place of the flood's
  // oldest connection.
  EXPECT_EQ(test::fetch(port_, "GET", "/health").status, 200);
  EXPECT_EQ(test::fetch(port_, "POST", "/pair-code", {{"Content-Type", "application/json"}, {"X-Mobile-Token", kHostileToken}}).status,
            200);
  // The tunnel was admitted apart and is still served.
  std::size_t offset = 0;
  ASSERT_TRUE(tunnel.send_some(request("GET", "/health", local_host()), offset));
  EXPECT_EQ(tunnel.status(), 200);
  // Every idle connection is cut within a few seconds; the phone's stream stays.
  ASSERT_TRUE(testing::wait_until([&] { return std::all_of(flood.begin(), flood.end(), closed_by_server); }));
  EXPECT_FALSE(phone.closed_by_server(std::chrono::milliseconds(200)));
  EXPECT_EQ(server_->open_connections(), 1u);
  EXPECT_LT(testing::resident_bytes(), rss_before + 32 * kHostileMiB);
  flood.clear();
  EXPECT_TRUE(testing::wait_until([&] { return testing::open_descriptors() <= fds_before + 2; }))
      << testing::open_descriptors() << " descriptors open against " << fds_before << " before";
}

// About a thousand idle connections used to end the accept loop for good ("Too many open files"), while
// the status still said running. Here every descriptor is taken while a connection waits to be accepted.
TEST_F(HostilePeerTest, RunningOutOfDescriptorsIsSurvived) {
  // What the server is still doing while the descriptors go (its runtime's first run of its reactor, which
  // may come late under load, say) has been run before.
  serve_once_apart();
  start();
  RawConnection waiting;
  {
    testing::DescriptorFill fill;
    ASSERT_GT(fill.held(), 0u);
    waiting.connect_to(port_);
    ASSERT_TRUE(testing::wait_until([&] { return server_->accept_failures() > 0; }));
    EXPECT_TRUE(server_->serving());
  }
  const std::string ask = request("GET", "/health", local_host());
  std::size_t offset = 0;
  ASSERT_TRUE(waiting.send_some(ask, offset));
  EXPECT_EQ(waiting.status(), 200);
  EXPECT_EQ(test::fetch(port_, "GET", "/health").status, 200);
  EXPECT_TRUE(server_->serving());
  server_->stop();
  EXPECT_FALSE(server_->serving());
}

// A start whose descriptor or thread cannot be made is refused with the reason, whichever step it was: the
// runtime's reactor (its epoll, made with the runtime's first socket), the listening socket, the thread of the
// workflow's events. Once they can be made again, a start on the same runtime serves. The reactor's and the
// thread's failures used to escape start() as exceptions.
TEST_F(HostilePeerTest, AStartThatCannotMakeADescriptorOrThreadIsRefusedAndTheNextOneServes) {
  start();  // the fixture's runtime has its reactor from here on
  server_.reset();
  struct Case {
    const char* step;
    std::vector<long> calls;
    int error;
    bool fresh_runtime;  // no socket or timer made on it yet
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"the runtime's reactor", {SYS_epoll_create1, SYS_epoll_create}, EMFILE, true, "Too many open files"},
      {"the listening socket", {SYS_socket}, EMFILE, false, "Too many open files"},
      {"the workflow events' thread", {SYS_clone3, SYS_clone}, EAGAIN, false, "Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::optional<Runtime> fresh;
    if (c.fresh_runtime) {
      fresh.emplace(1);
      ASSERT_TRUE(fresh->start());
    }
    Runtime& runtime = fresh ? *fresh : runtime_;
    auto refused = testing::run_refusing(c.calls, c.error, [&] { return start_on(runtime); });
    ASSERT_TRUE(refused) << refused.error();
    ASSERT_FALSE(*refused) << "started on port " << (**refused)->port();
    EXPECT_NE(refused->error().find(c.reason), std::string::npos) << refused->error();
    auto served = start_on(runtime);
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(test::fetch((*served)->port(), "GET", "/health").status, 200);
    EXPECT_TRUE((*served)->serving());
    (*served)->stop();
  }
}

TEST_F(HostilePeerTest, OnlyTheHostNamesTheServerIsReachedByAreAnswered) {
  start();
  struct Case {
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {
      {local_host(), 200},
      {"localhost", 200},
      {"LOCALHOST.:18772", 200},
      {"[::1]:18772", 200},
      {"192.168.1.20:18772", 200},
      {"desk-7.local:18772", 200},
      {"Desk-7", 200},
      {"relay.example.net", 200},
      {"phone.example.org:443", 200},
      {"rebind.example:18772", 421},  // a name someone else's DNS points here
      {"127.0.0.1.nip.io", 421},
      {"localhost.evil.com", 421},
      {"desk-7.evil", 421},
      {"127.0.0.1:80x", 421},
      {"[::1", 421},
      {"", 421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    for (const char* path : {"/health", "/pair"}) {
      RawConnection conn(port_);
      std::size_t offset = 0;
      const std::string body = std::string(path) == "/pair" ? R"({"password":"x"})" : "";
      ASSERT_TRUE(conn.send_some(request(std::string(path) == "/pair" ? "POST" : "GET", path, c.host, body), offset));
      const int status = conn.status();
      if (c.status == 421) {
        EXPECT_EQ(status, 421) << path;
      } else {
        EXPECT_NE(status, 421) << path;
        EXPECT_NE(status, 0) << path;
      }
    }
  }
  // The live stream's upgrade too.
  RawConnection ws(port_);
  std::size_t offset = 0;
  ASSERT_TRUE(ws.send_some(fmt::format("GET /ws?token={} HTTP/1.1\r\nHost: rebind.example\r\nUpgrade: websocket\r\n"
                                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                       "Sec-WebSocket-Version: 13\r\n\r\n",
                                       kHostileToken),
                           offset));
  EXPECT_EQ(ws.status(), 421);
}

// 300 guesses from 60 addresses, five each: the per-address lockout alone let every one be checked.
TEST_F(HostilePeerTest, PairingGuessesFromManyAddressesAreBoundedForTheServer) {
  set_password("secret12");
  start();
  int checked = 0;
  int locked = 0;
  for (int a = 0; a < 60; ++a) {
    const std::string source = fmt::format("127.0.{}.{}", 1 + a / 200, 2 + a % 200);
    for (int i = 0; i < 5; ++i) {
      RawConnection conn(port_, source);
      std::size_t offset = 0;
      ASSERT_TRUE(conn.send_some(request("POST", "/pair", local_host(), R"({"password":"guess1"})"), offset));
      const int status = conn.status();
      if (status == 401) ++checked;
      if (status == 429) ++locked;
    }
  }
  EXPECT_EQ(checked, static_cast<int>(kPairServerMaxFailures));
  EXPECT_EQ(locked, 300 - checked);
  // The lockout ends after its period, for the right password as for any.
  clock_.advance(kPairLockout);
  EXPECT_EQ(test::fetch(port_, "POST", "/pair", {{"Content-Type", "application/json"}}, R"({"password":"secret12"})").status,
            200);
}

// A guessing flood spends the server's budget of wrong guesses; the owner's one-time code from the window
// is still taken (it used to be answered 429 like the guesses).
TEST_F(HostilePeerTest, AValidPairingCodeIsTakenDuringAGuessingFlood) {
  set_password("secret12");
  start();
  int locked = 0;
  for (int a = 0; a < 30; ++a) {
    RawConnection conn(port_, fmt::format("127.0.3.{}", 2 + a));
    std::size_t offset = 0;
    ASSERT_TRUE(conn.send_some(request("POST", "/pair", local_host(), R"({"code":"0123456789abcdef0123456789abcdef"})"), offset));
    if (conn.status() == 429) ++locked;
  }
  ASSERT_GT(locked, 0) << "the flood did not reach the server's budget";
  const std::string code = server_->ctx().pair_codes->issue();
  auto paired = test::fetch(port_, "POST", "/pair", {{"Content-Type", "application/json"}}, Json{{"code", code}}.dump());
  EXPECT_EQ(paired.status, 200) << paired.body;
  EXPECT_NE(paired.body.find(kHostileToken), std::string::npos);
  // A code is spent once; a wrong password still waits for the lockout.
  EXPECT_EQ(test::fetch(port_, "POST", "/pair", {{"Content-Type", "application/json"}}, Json{{"code", code}}.dump()).status, 429);
  EXPECT_EQ(test::fetch(port_, "POST", "/pair", {{"Content-Type", "application/json"}}, R"({"password":"secret12"})").status, 429);
}

// Password checks queue on a pool of their own: other routes answer while they run.
TEST_F(HostilePeerTest, HealthAnswersWhilePasswordChecksQueue) {
  set_password("secret12");
  // One thread for the other routes: a check queued there would hold /health up until it is done.
  pool_ = std::make_shared<BlockingPool>(1, 64);
  start({}, 1000);
  std::vector<RawConnection> guesses;
  for (int a = 0; a < 8; ++a) {
    guesses.emplace_back(port_, fmt::format("127.0.3.{}", 2 + a));
    std::size_t offset = 0;
    ASSERT_TRUE(guesses.back().send_some(request("POST", "/pair", local_host(), R"({"password":"guess1"})"), offset));
  }
  ASSERT_TRUE(testing::wait_until([&] { return server_->open_connections() == 8; }));
  EXPECT_EQ(test::fetch(port_, "GET", "/health").status, 200);
  // Answered while most guesses still wait for their check (one runs at a time).
  int answered = 0;
  for (auto& g : guesses) {
    pollfd p{g.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) ++answered;
  }
  EXPECT_LT(answered, 6);
  for (auto& g : guesses) EXPECT_EQ(g.status(std::chrono::seconds(60)), 401);
}

// Each live stream used to hold a thread of its own waking every 20 ms for the workflow's events.
TEST_F(HostilePeerTest, LiveStreamsShareOneWorkflowThread) {
  start();
  const auto threads_before = testing::thread_count();
  std::vector<std::unique_ptr<test::WsClient>> phones;
  for (int i = 0; i < 24; ++i) {
    phones.push_back(std::make_unique<test::WsClient>(port_, std::string("/ws?token=") + kHostileToken));
    ASSERT_EQ(phones.back()->handshake_status(), 101);
    ASSERT_EQ(phones.back()->read(), R"({"type":"ws_connected"})");
  }
  EXPECT_LE(testing::thread_count(), threads_before + 2);
  bus_.emit(workflow::event::RunStarted{.run_id = "r1", .workflow_id = "w1"});
  for (auto& phone : phones) {
    bool tagged = false;
    for (int i = 0; i < 3 && !tagged; ++i) {
      auto frame = phone->read();
      ASSERT_TRUE(frame);
      tagged = frame->find("\"workflow_event\"") != std::string::npos && frame->find("r1") != std::string::npos;
    }
    EXPECT_TRUE(tagged);
  }
}

}  // namespace
}  // namespace velkor::mobile
