/*
 * Runs the mobile server on a loopback port and checks its answers from outside: token checks,
 * cross-origin headers, page and plugin files, pairing, the live event stream and stopping under
 * open connections. The fixture keeps the state that the server reads through its context and
 * options (token, event channel, fake clock, callbacks), so a test changes a member and looks at
 * the next answer. A test prepares that state, calls start() and then sends its requests to port_.
 * Streams become receivers of events_ shortly after their handshake, so tests wait on
 * receiver_count() before they send events. TearDown destroys the server before it stops the
 * runtime beneath it. A few tests need no server and call the token, password, throttle and policy
 * functions directly.
 */
#include "mobile/server.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "mobile/config.hpp"
#include "mobile/mobile_client.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "utils/json.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/runtime.hpp"

namespace velkor::mobile {
namespace {

using test::curl;
using test::fetch;
using test::HeaderList;
using test::HttpConnection;
using test::legacy_hash;
using test::WsClient;

// The tables of answers (token rules, rejections, cross-origin headers, files) are asked through Debian's
// curl, a client that is not ours; the rest through the Beast client of mobile_client.hpp.

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// A phone speaking WebSocket byte by byte, to send what a browser's socket would not (a ping, a close of
// its own at a chosen moment, a broken frame) and to read the server's frames as they are on the wire.
class RawPhone {
 public:
  struct Frame {
    std::uint8_t first = 0;  // FIN, RSV and opcode
    std::string payload;
  };

  // Connects and asks for the upgrade with kToken in the header, so the server's token has to be
  // set to kToken beforehand. The answer's status is not judged here: head() keeps it for the test
  // to look at.
  explicit RawPhone(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const timeval bound{20, 0};  // every read below waits at most this
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect failed");
    send(fmt::format("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                     "X-Mobile-Token: {}\r\n\r\n",
                     port, kToken));
    // The head is taken one byte at a time because the server's first frame may follow it at once.
    // A larger read could swallow the start of the greeting, and read() would then begin in the
    // middle of a frame.
    char c = 0;
    while (!head_.ends_with("\r\n\r\n") && read_exact(&c, 1)) head_ += c;
  }
  ~RawPhone() { ::close(fd_); }
  RawPhone(const RawPhone&) = delete;
  RawPhone& operator=(const RawPhone&) = delete;

  const std::string& head() const { return head_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
      // a connection the server has ended into an error return; without it SIGPIPE would kill the
      // whole test process.
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // A client's frame: final, masked, the length in its shortest form.
  static std::string masked(std::uint8_t first, std::string_view payload) {
    // A fixed key is enough for a test. Byte i is XORed with key[i % 4], so byte 4 uses 0xA1
    // again, and the server undoes it with the same XOR.
    const std::uint8_t key[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    // The top bit of the second byte says that the frame is masked, the other seven hold the
    // length. That holds for payloads of up to 125 bytes, as 126 and 127 announce a longer length
    // field. "are you there" has 13 bytes, which gives 0x8D.
    std::string out{static_cast<char>(first), static_cast<char>(0x80 | payload.size())};
    for (auto k : key) out += static_cast<char>(k);
    for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
    return out;
  }
  // The server's next frame; nothing once it ended the connection (ended()) or the read's bound passed.
  std::optional<Frame> read() {
    std::uint8_t head[2];
    if (!read_exact(reinterpret_cast<char*>(head), 2)) return std::nullopt;
    // Drops the mask bit and reads no key, as a server's frames are unmasked. Values up to 125 are
    // the length itself; 126 means that two length bytes follow, 127 that eight do.
    std::uint64_t size = head[1] & 0x7F;
    const int extra = size == 126 ? 2 : size == 127 ? 8 : 0;
    if (extra) {
      std::uint8_t wide[8];
      if (!read_exact(reinterpret_cast<char*>(wide), static_cast<std::size_t>(extra))) return std::nullopt;
      size = 0;
      // The length comes with its highest byte first: 0x01 0x2C becomes (1 << 8) | 0x2C = 300.
      for (int i = 0; i < extra; ++i) size = (size << 8) | wide[i];
    }
    Frame frame{.first = head[0], .payload = std::string(size, '\0')};
    if (size > 0 && !read_exact(frame.payload.data(), size)) return std::nullopt;
    return frame;
  }
  // Tells apart the two reasons why read() returns nothing: true when the connection is over,
  // false when the server was merely silent until the receive timeout.
  bool ended() const { return ended_; }

 private:
  // Fills all n bytes, however many pieces they arrive in, or returns false. Bytes taken before a
  // failure are lost to the caller, so a frame cannot be resumed after a timeout in its middle.
  bool read_exact(char* to, std::size_t n) {
    while (n > 0) {
      const auto got = ::recv(fd_, to, n, 0);
      if (got <= 0) {
        // Zero bytes is an orderly end and most errors, a reset for instance, end the connection
        // as well. The receive timeout shows as EAGAIN or EWOULDBLOCK and leaves the flag false.
        ended_ = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return false;
      }
      to += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd_;
  std::string head_;
  bool ended_ = false;
};

// Owns what the server's callbacks point into: they capture this fixture, so the server must not
// outlive it. The server itself is created by start() and not by SetUp, which leaves each test
// time to prepare its state.
class MobileServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime_.start()); }
  void TearDown() override {
    // The server goes first, as its connections run on the runtime's threads; a runtime stopped
    // beneath it could no longer carry them to their end.
    server_.reset();
    runtime_.stop();
  }

  // Builds the context and the options from the members and starts the server. stop_wait_ and the
  // heartbeat are copied here, so changing them later has no effect, while the token and the
  // callbacks go on following the fixture. A failed assertion in here returns from start() alone
  // and not from the test that called it.
  void start(std::chrono::milliseconds heartbeat = kHeartbeatPeriod) {
    ctx_.token = token_;
    ctx_.events = events_;
    // The throttle and the pairing codes take their time from the fake clock, so lock-outs and
    // expiry are tested by advancing it instead of by waiting a minute.
    ctx_.pair_throttle = std::make_shared<PairThrottle>(clock_);
    ctx_.pair_codes = std::make_shared<PairCodes>(clock_);
    ctx_.config_path = config_path();
    // The error branch lets a test see the stream's greeting when the history cannot be counted;
    // the snapshot is then left out instead of being sent with a made-up number.
    ctx_.history_count = [this]() -> std::expected<std::size_t, std::string> {
      if (history_fails_) return std::unexpected("history unreadable");
      return messages_.load();
    };
    ctx_.execution_stage = [this] { return stage_.load(); };
    // Each call hands out a new subscription to bus_, so what a test emits there reaches the
    // stream that asked for it.
    ctx_.subscribe_workflow = [this] { return std::optional(bus_.subscribe()); };
    MobileServerOptions options;
    options.bind_address = "127.0.0.1";
    // Port 0 lets the system choose a free port, so test runs side by side do not collide. The
    // real number is read back into port_ below.
    options.port = 0;
    options.heartbeat = heartbeat;
    options.allow_dev_origins = true;
    options.pool = pool_;
    options.stop_wait = stop_wait_;
    // Both roots lie in the temporary directory and may still be empty at this point: many tests
    // write their files after start(), so the files have to be looked up when they are asked for.
    options.files.workspace_root = dir_.path() / "ws";
    options.files.apps_root = dir_.path() / "apps";
    // Knows the phone page and nothing else. Any other name gives nullopt, which is why a missing
    // script ends in a 404 instead of an embedded answer.
    options.files.embedded = [](std::string_view rel) -> std::optional<EmbeddedAsset> {
      if (rel == "mobile.html") return EmbeddedAsset{"<html>embedded</html>", "text/html; charset=utf-8"};
      return std::nullopt;
    };
    // Asked through a callback instead of being copied, so a test can give the device an id while
    // the server is already running.
    options.files.relay_device_id = [this] { return device_id_; };
    options.files.theme = [] { return ThemeView{.base = "light", .overrides = {{"--accent", "#ff0000"}}}; };
    // The address has a wss scheme, a port and a path on purpose: the cross-origin test expects
    // its host to be accepted under another scheme and port.
    options.relay = [] { return RelayView{.url = "wss://relay.example.net:9000/x", .public_url = "", .device_id = ""}; };
    // Adds routes that exist just for these tests. The handlers run after this callback has
    // returned, so they hold ctx by value; the copy still shares the one token, and a change made
    // by set_token() reaches them.
    options.extra_routes = [this](Router& router, const MobileCtx& ctx) {
      router.get("/probe", [ctx](const Request& r) {
        if (!ctx.authorized(r)) return Response::empty(401);
        return Response::json(200, Json{{"ok", true}});
      });
      // Reports whether the handler runs on one of the runtime's own threads, which a blocking
      // route must not occupy.
      router.get("/where", [this](const Request&) {
        return Response::json(200, Json{{"network_thread", runtime_.in_worker_thread()}});
      });
      // Held until the test lets it go, so a stop can come while it is being answered.
      router.get("/slow", [this](const Request&) {
        slow_entered_ = true;
        // The bound of 60 seconds keeps a failed test, which never sets release_slow_, from
        // holding a pool thread for good. The answer tells the two ways out apart: released is
        // false after a timeout.
        const bool released = testing::wait_until([this] { return release_slow_.load(); }, std::chrono::seconds(60));
        slow_finished_ = true;
        return Response::json(200, Json{{"released", released}});
      });
      // Reads the body before it looks at the token. The order of the statuses checked in
      // BodyReadersRefuseBeforeTheTokenCheck depends on this.
      router.post("/echo", [ctx](const Request& r) {
        auto body = read_json_body(r);
        if (!body) return body.error();
        if (!ctx.authorized(r)) return Response::empty(401);
        return Response::json(200, Json{{"size", r.body.size()}});
      });
    };
    auto started = MobileServer::start(runtime_, std::move(options), ctx_);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    port_ = server_->port();
  }

  std::filesystem::path config_path() const { return dir_.path() / "cfg" / "mobile_server.json"; }
  // Puts a file where the server looks for the built phone page, below the frontend/dist directory
  // of the workspace root.
  void write_dist(const std::string& rel, const std::string& bytes) { dir_.write("ws/frontend/dist/" + rel, bytes); }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  Runtime runtime_{2};
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(4, 64);
  std::shared_ptr<RwLocked<std::string>> token_ = std::make_shared<RwLocked<std::string>>();
  // Shared with the server: the test sends into it and reads receiver_count() to learn how many
  // streams are listening.
  std::shared_ptr<EventChannel> events_ = std::make_shared<EventChannel>(kEventChannelSlots);
  workflow::EventBus bus_;
  // Atomic, like the stage below, because the server's threads read them through the callbacks
  // while the test's thread may write them.
  std::atomic<std::size_t> messages_{0};
  std::atomic<std::uint8_t> stage_{0};
  // A plain bool read by the server's threads, so a test sets it before start().
  bool history_fails_ = false;
  std::string device_id_;
  MobileCtx ctx_;
  std::unique_ptr<MobileServer> server_;
  std::uint16_t port_ = 0;
  // How long stop() waits for requests still being answered before it cuts them. Set it before
  // start(), which copies it.
  std::chrono::milliseconds stop_wait_ = kStopWait;
  // The three flags of /slow: the route reports that it was entered and that it finished, and the
  // test sets release_slow_ in between to let it go.
  std::atomic<bool> slow_entered_{false};
  std::atomic<bool> release_slow_{false};
  std::atomic<bool> slow_finished_{false};

  // Whether a new connection is refused or ended at once: the server has begun to stop.
  bool refuses_connections() {
    // An answer of whatever status counts as still serving; a failure to connect or a connection
    // ended without an answer surfaces as an exception from fetch.
    try {
      (void)fetch(port_, "GET", "/health");
      return false;
    } catch (const std::exception&) {
      return true;
    }
  }

  // The lock is held until the end of the statement, so a request sees either the old token or the
  // new one and never a half-written string.
  void set_token(const std::string& t) { *token_->lock() = t; }
};

TEST_F(MobileServerTest, HealthNeedsNoTokenAndTheTokenComesFromTheHeaderOnly) {
  set_token(kToken);
  start();
  auto h = curl(port_, "GET", "/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, R"({"status":"ok","service":"velkor-mobile"})");

  struct Case {
    const char* name;
    HeaderList headers;
    std::string target;
    int status;
  };
  // Header names match in either case, the token's bytes do not. The query is no way in here: a
  // right token in it still gets 401 outside the stream.
  const std::vector<Case> cases = {
      {"header", {{"X-Mobile-Token", kToken}}, "/probe", 200},
      {"lower-case header name", {{"x-mobile-token", kToken}}, "/probe", 200},
      {"query only (read on /ws alone)", {}, std::string("/probe?token=") + kToken, 401},
      {"no token", {}, "/probe", 401},
      {"empty header", {{"X-Mobile-Token", ""}}, "/probe", 401},
      {"other case", {{"X-Mobile-Token", "0123456789ABCDEF0123456789abcdef"}}, "/probe", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = curl(port_, "GET", c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST(TokenValid, ExactBytesOnlyAndTheHeaderWins) {
  RwLocked<std::string> current;
  // While no token has been set, nothing is valid. An empty header must not pass by being equal to
  // the empty current token.
  EXPECT_FALSE(token_valid({.header = "", .query = std::nullopt, .subprotocol = std::nullopt}, current));
  *current.lock() = kToken;
  struct Case {
    PresentedToken presented;
    bool valid;
  };
  // A readable header settles the matter even when it is wrong or empty, so a right token in the
  // query cannot rescue it. A header with bytes outside ASCII counts as absent, and there the
  // query decides. A trailing space or a missing first character is enough to refuse.
  const std::vector<Case> cases = {
      {{.header = kToken, .query = std::nullopt, .subprotocol = std::nullopt}, true},
      {{.header = std::string(kToken) + " ", .query = std::nullopt, .subprotocol = std::nullopt}, false},
      {{.header = "wrong", .query = kToken, .subprotocol = std::nullopt}, false},
      {{.header = "", .query = kToken, .subprotocol = std::nullopt}, false},
      {{.header = "caf\xc3\xa9", .query = kToken, .subprotocol = std::nullopt}, true},
      {{.header = std::nullopt, .query = std::nullopt, .subprotocol = kToken}, true},
      {{.header = std::nullopt, .query = std::string(kToken).substr(1), .subprotocol = std::nullopt}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(token_valid(cases[i].presented, current), cases[i].valid) << i;
}

// A route may block, on a file or a password hash, so handlers belong on the blocking pool. On a
// network thread such a route would hold up other connections too.
TEST_F(MobileServerTest, RoutesRunOffTheNetworkThreads) {
  start();
  EXPECT_EQ(fetch(port_, "GET", "/where").body, R"({"network_thread":false})");
}

// The token is compared with the current value on each request, so a change needs no restart and
// leaves no time in which both tokens work.
TEST_F(MobileServerTest, ANewTokenRefusesTheOldOneAtOnce) {
  set_token(kToken);
  start();
  EXPECT_EQ(fetch(port_, "GET", "/probe", {{"X-Mobile-Token", kToken}}).status, 200);
  set_token("ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(fetch(port_, "GET", "/probe", {{"X-Mobile-Token", kToken}}).status, 401);
  EXPECT_EQ(fetch(port_, "GET", "/probe", {{"X-Mobile-Token", "ffffffffffffffffffffffffffffffff"}}).status, 200);
}

TEST_F(MobileServerTest, BodyReadersRefuseBeforeTheTokenCheck) {
  set_token(kToken);
  start();
  const HeaderList json = {{"Content-Type", "application/json"}};
  // The first four requests carry no token and still get different statuses: no JSON content type
  // is 415, broken JSON 400, a password of the wrong type 422. The 401 shows just once the body
  // has been read successfully.
  EXPECT_EQ(curl(port_, "POST", "/echo", {}, "{}").status, 415);
  EXPECT_EQ(curl(port_, "POST", "/echo", json, "{nope").status, 400);
  EXPECT_EQ(curl(port_, "POST", "/pair", json, R"({"password":5})").status, 422);
  EXPECT_EQ(curl(port_, "POST", "/echo", json, "{}").status, 401);
  // Nine MiB of text between two quotes is over the body limit. It is refused for its size
  // although no token was sent either.
  const std::string big = "\"" + std::string(9 * 1024 * 1024, 'a') + "\"";
  EXPECT_EQ(curl(port_, "POST", "/echo", json, big).status, 413);
  // With its two quotes this body is kBodyLimit - 14 bytes long, just inside the limit, so it
  // shows that large bodies are let through and not merely that oversized ones are refused.
  const std::string fits = "\"" + std::string(kBodyLimit - 16, 'a') + "\"";
  auto ok = curl(port_, "POST", "/echo", {{"Content-Type", "application/json"}, {"X-Mobile-Token", kToken}}, fits);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(curl(port_, "GET", "/pair").status, 405);
  EXPECT_EQ(curl(port_, "OPTIONS", "/pair").status, 200);
}

TEST_F(MobileServerTest, CrossOriginHeadersOnEveryAnswer) {
  set_token(kToken);
  start();
  // The system picked the port that is really bound, so the origins on 18772 below rest on the
  // configured port. The last case covers the bound one.
  ASSERT_TRUE(save_config({.enabled = false, .port = 18772, .token = "", .password_hash = ""}, config_path()));
  struct Case {
    std::string origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://192.168.1.20:18772", true},
      {"http://LOCALHOST:18772", true},
      {"http://172.20.3.4:18772", true},
      {"http://172.32.0.1:18772", false},
      // A phone that opened the page at the desktop's overlay-network (Tailscale) address, which the page
      // counts as a direct connection, and that falls back to the relay when that link drops.
      {"http://100.101.102.103:18772", true},
      {"http://100.127.255.254:18772", true},
      {"http://100.128.0.1:18772", false},
      {"http://100.63.255.255:18772", false},
      {"http://10.example:18772", false},
      {"http://[::1]:18772", true},
      {"http://localhost:5173", true},  // a development build
      {"http://127.0.0.1", true},
      {"http://localhost.evil.com", false},
      {"https://relay.example.net:1", true},
      {"null", false},
      {"", false},
      {"http://127.0.0.1:" + std::to_string(port_), true},  // the port actually bound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    // One path that is served, one refused for want of a token and one that is unknown. Without
    // the headers on failures, a page from an allowed origin could not read why its request
    // failed.
    for (const char* path : {"/health", "/probe", "/nothing-here"}) {
      auto r = curl(port_, "GET", path, {{"Origin", c.origin}});
      // The origin comes back exactly as it was sent, LOCALHOST in capitals included, since the
      // browser compares it with its own. Vary keeps a cache from handing an answer made for one
      // origin to another. A refused origin gets neither header, while the two lists below are
      // sent in both cases.
      EXPECT_EQ(r.header("access-control-allow-origin"), c.allowed ? std::optional(c.origin) : std::nullopt);
      EXPECT_EQ(r.header("vary"), c.allowed ? std::optional<std::string>("Origin") : std::nullopt);
      EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, OPTIONS");
      EXPECT_EQ(r.header("access-control-allow-headers"), "Content-Type, X-Mobile-Token, X-Relay-Token, X-Tunnel-Device");
    }
  }
  // A preflight is answered for a path that has no route as well, with an empty 200, so the
  // browser goes on to the real request and sees its true status.
  auto pre = curl(port_, "OPTIONS", "/anything", {{"Origin", "http://192.168.1.20:18772"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("access-control-allow-origin"), "http://192.168.1.20:18772");
}

TEST_F(MobileServerTest, DevelopmentOriginsOnlyInDevelopmentBuilds) {
  // Without development origins, localhost is still allowed on the server's own port 18772 but not
  // on 5173: the port decides and not the host name alone.
  CorsInputs release{.relay_public_url = "", .relay_url = "", .server_port = 18772, .allow_dev_origins = false};
  EXPECT_FALSE(origin_allowed("http://localhost:5173", release));
  EXPECT_TRUE(origin_allowed("http://localhost:18772", release));
  EXPECT_EQ(origin_host_of("https://a.b:8/c"), "a.b");
  // The brackets belong to an IPv6 host and are kept; they are also what tells the colons of the
  // address from the one before the port. Blank input has no host at all.
  EXPECT_EQ(origin_host_of("[fe80::1]:80"), "[fe80::1]");
  EXPECT_EQ(origin_host_of("   "), std::nullopt);
}

TEST_F(MobileServerTest, PhonePageAssetsAndTheDevicePrefix) {
  start();
  write_dist("mobile.html", R"(<script src="./assets/app.js"></script><link href="./assets/a.css">)");
  write_dist("assets/app.js", "console.log(1)");
  // The device prefix is dropped before the lookup, with or without a slash at its end, so all
  // four paths lead to the same page. No device id is set yet, which leaves the page's relative
  // links as they were written.
  for (const char* path : {"/", "/mobile.html", "/d/0123abcd", "/d/0123abcd/"}) {
    SCOPED_TRACE(path);
    auto page = curl(port_, "GET", path);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("cache-control"), "no-cache");
    EXPECT_EQ(page.header("content-security-policy"), std::string(kPageCsp));
    EXPECT_NE(page.body.find("\"./assets/app.js\""), std::string::npos);
  }
  for (const char* path : {"/assets/app.js", "/d/0123abcd/assets/app.js"}) {
    auto js = curl(port_, "GET", path);
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.body, "console.log(1)");
    EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
    // Assets may be cached for a year without asking again, while the page that names them is
    // checked each time. A new build is therefore noticed through its page, provided that changed
    // assets get new names.
    EXPECT_EQ(js.header("cache-control"), "public, max-age=31536000, immutable");
  }
  // Paths that climb out of the directory, encoded or not, and paths with a backslash get the same
  // 404 as a file that does not exist.
  for (const char* path : {"/assets/../secret", "/assets/..%2fsecret/../x", "/a\\b"}) {
    auto r = curl(port_, "GET", path);
    EXPECT_EQ(r.status, 404) << path;
  }
  EXPECT_EQ(curl(port_, "GET", "/assets/../secret").body,
            R"({"error":"not found","hint":"移动端资源未构建：frontend/ 下执行 npm run build"})");
  // From now on the page's ./assets/ links are rewritten to /d/dev42/assets/. At /d/dev42, without
  // a slash at the end, a browser would resolve ./assets/app.js to /d/assets/app.js and miss the
  // prefix.
  device_id_ = "dev42";
  EXPECT_EQ(curl(port_, "GET", "/").body,
            R"(<script src="/d/dev42/assets/app.js"></script><link href="/d/dev42/assets/a.css">)");
}

TEST_F(MobileServerTest, EmbeddedPageWhenTheBuildIsMissing) {
  start();
  // Nothing was written to the dist directory, so the page comes from the embedded callback.
  auto page = curl(port_, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>embedded</html>");
  EXPECT_EQ(curl(port_, "GET", "/missing.js").status, 404);
}

// A sandboxed page's opaque origin matches 'self' in some engines and not in others: its own loopback
// address is named beside each 'self'; a host that is not loopback with a port (a forged header included)
// adds nothing to the policy.
TEST(PluginPolicy, NamesTheLoopbackOriginBesideSelfAndNothingElse) {
  const std::string plain(kPluginCsp);
  struct Case {
    std::optional<std::string_view> host;
    bool named;
  };
  // A host is named if it is loopback and has a usable port. A missing or empty port and one of
  // six digits fail; so do the last two cases, where text after the port would add a directive or
  // a source of its own to the policy.
  for (const Case& c : {Case{"127.0.0.1:18772", true}, Case{"localhost:9", true}, Case{"[::1]:4000", true},
                        Case{std::nullopt, false}, Case{"127.0.0.1", false}, Case{"127.0.0.1:", false},
                        Case{"127.0.0.1:123456", false}, Case{"evil.example:80", false},
                        Case{"127.0.0.1:80; script-src *", false}, Case{"127.0.0.1:80 https://evil.example", false}}) {
    const std::string policy = plugin_csp(c.host);
    SCOPED_TRACE(std::string(c.host.value_or("(none)")));
    if (!c.named) {
      // A refused host leaves the policy byte for byte as it is without one, so nothing of the
      // header leaks into it.
      EXPECT_EQ(policy, plain);
      continue;
    }
    const std::string self = "'self' http://" + std::string(*c.host);
    // rfind with position 0 looks at the very start alone, which makes this a check of the
    // policy's beginning.
    EXPECT_EQ(policy.rfind("sandbox allow-scripts; default-src " + self + "; script-src " + self + " 'unsafe-inline';", 0), 0u)
        << policy;
    // Counts each 'self' and each 'self' followed by the origin. Equal counts mean that no
    // directive was passed over, and the fixed 6 notices when a directive disappears from both
    // counts at once.
    std::size_t selfs = 0;
    std::size_t named = 0;
    for (auto at = policy.find("'self'"); at != std::string::npos; at = policy.find("'self'", at + 1)) ++selfs;
    for (auto at = policy.find(self); at != std::string::npos; at = policy.find(self, at + 1)) ++named;
    EXPECT_EQ(selfs, named);
    EXPECT_EQ(selfs, 6u);
  }
}

TEST_F(MobileServerTest, PluginFilesAreSandboxedAndTraversalIsRefused) {
  start();
  dir_.write("apps/com.example.hello/index.html", "<p>hi</p>");
  // The type is looked up by the extension as it is written: PNG in capitals is not recognised and
  // goes out as application/octet-stream.
  dir_.write("apps/com.example.hello/logo.PNG", "png");
  // Lies in the apps root but outside the plugin's own directory, so a request that managed to
  // climb one level would find a real file and not a harmless 404.
  dir_.write("apps/secret.txt", "secret");
  auto index = curl(port_, "GET", "/plugins/com.example.hello/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<p>hi</p>");
  // The policy names the host the request was sent to, here the loopback address with the bound
  // port.
  EXPECT_EQ(index.header("content-security-policy"), plugin_csp("127.0.0.1:" + std::to_string(port_)));
  EXPECT_EQ(index.header("content-security-policy")->rfind("sandbox allow-scripts;", 0), 0u);
  EXPECT_EQ(index.header("cache-control"), "no-cache");
  auto logo = curl(port_, "GET", "/plugins/com.example.hello/logo.PNG");
  EXPECT_EQ(logo.header("content-type"), "application/octet-stream");
  EXPECT_EQ(logo.header("cache-control"), "no-cache");
  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  // The check works on the decoded path: %2e%2e, %2f and %5c are refused like the characters they
  // stand for, and so is the empty segment in a//b.js. An escape that cannot be decoded, %zz, is a
  // 400 whose text is left open here.
  const std::vector<Case> cases = {
      {"/plugins/Hello/index.html", 400, "invalid plugin id"},
      {"/plugins/com.example.hello/a//b.js", 400, "path traversal rejected"},
      {"/plugins/com.example.hello/%2e%2e/secret.txt", 400, "path traversal rejected"},
      {"/plugins/com.example.hello/..%2fsecret.txt", 400, "path traversal rejected"},
      {"/plugins/com.example.hello/a%5cb", 400, "path traversal rejected"},
      {"/plugins/com.example.hello/nope.js", 404, "plugin asset not found"},
      {"/plugins/com.example.hello/%zz", 400, nullptr},
  };
  for (const auto& c : cases) {
    auto r = curl(port_, "GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
}

// A plugin's files were kept fresh for an hour, so an upgraded plugin ran its old scripts that long: each
// file is now revalidated by the tag of its content, answered 304 while it is unchanged and whole once the
// upgrade changed it.
TEST_F(MobileServerTest, AnUpgradedPluginFileIsSeenAtOnce) {
  start();
  dir_.write("apps/com.example.hello/index.html", "<p>hi</p>");
  dir_.write("apps/com.example.hello/app.js", "version = 1;");
  const auto first = curl(port_, "GET", "/plugins/com.example.hello/app.js");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("cache-control"), "no-cache");
  const std::string tag = first.header("etag").value_or("");
  // An entity tag is a quoted string. The quotes are part of it, and a case below depends on that.
  ASSERT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;
  EXPECT_NE(curl(port_, "GET", "/plugins/com.example.hello/index.html").header("etag"), tag);

  struct Case {
    std::string if_none_match;
    int status;
  };
  // A tag matches on its own, with the weak prefix W/ or as one of a list, and a star matches
  // whatever is there. The same tag without its quotes is not a tag and gets the whole file, as an
  // empty header does.
  const std::vector<Case> cases = {
      {tag, 304},
      {"W/" + tag, 304},
      {"\"other\", " + tag, 304},
      {"*", 304},
      {"\"other\"", 200},
      {tag.substr(1, tag.size() - 2), 200},
      {"", 200},
  };
  for (const auto& c : cases) {
    const auto r = curl(port_, "GET", "/plugins/com.example.hello/app.js", {{"If-None-Match", c.if_none_match}});
    EXPECT_EQ(r.status, c.status) << c.if_none_match;
    EXPECT_EQ(r.body, c.status == 304 ? "" : "version = 1;") << c.if_none_match;
    // The 304 repeats the tag and the security policy, as the full answer has them.
    EXPECT_EQ(r.header("etag"), tag) << c.if_none_match;
    EXPECT_EQ(r.header("content-security-policy").has_value(), true) << c.if_none_match;
  }

  // A 304 keeps the connection usable, as a browser reuses it for the next file; after the upgrade the
  // cached tag no longer matches and the new content comes whole, with its own tag.
  HttpConnection connection(port_);
  connection.send("GET", "/plugins/com.example.hello/app.js", {{"If-None-Match", tag}});
  const auto unchanged = connection.read_reply();
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->status, 304);
  EXPECT_EQ(unchanged->body, "");
  // The new text is exactly as long as the old one, so a tag made from the file's size alone would
  // not notice the change.
  dir_.write("apps/com.example.hello/app.js", "version = 2;");
  connection.send("GET", "/plugins/com.example.hello/app.js", {{"If-None-Match", tag}});
  const auto upgraded = connection.read_reply();
  ASSERT_TRUE(upgraded);
  EXPECT_EQ(upgraded->status, 200);
  EXPECT_EQ(upgraded->body, "version = 2;");
  EXPECT_NE(upgraded->header("etag"), tag);
}

TEST_F(MobileServerTest, SharedPluginResources) {
  start();
  auto theme = curl(port_, "GET", "/plugins-shared/theme.css");
  // Built from the theme callback in start(): the base goes into the comment and each override
  // becomes a custom property.
  EXPECT_EQ(theme.body, "/* base: light */\n:root {\n  --accent: #ff0000;\n}\n");
  EXPECT_EQ(theme.header("cache-control"), "no-cache");
  auto tokens = curl(port_, "GET", "/plugins-shared/tokens.css");
  // The stylesheet begins with the three bytes of the UTF-8 byte order mark, which are checked
  // apart from its text.
  EXPECT_EQ(tokens.body.rfind("\xEF\xBB\xBF", 0), 0u);
  EXPECT_NE(tokens.body.find("--surface-0: #0a0a10"), std::string::npos);
  EXPECT_EQ(tokens.header("content-type"), "text/css; charset=utf-8");
  auto bridge = curl(port_, "GET", "/plugins-shared/bridge.js");
  EXPECT_EQ(bridge.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_NE(bridge.body.find("VelkorBridge"), std::string::npos);
  EXPECT_EQ(curl(port_, "GET", "/plugins-shared/base.css").status, 200);
}

// ---- pairing --------------------------------------------------------------------------------------------

class PairingTest : public MobileServerTest {
 protected:
  // Building the body with Json escapes the password properly, whatever characters it holds. Each
  // call is a separate curl request, and all of them reach the server from the same address, so
  // their failures add up in one count.
  test::Reply pair(const std::string& password) {
    return curl(port_, "POST", "/pair", {{"Content-Type", "application/json"}}, Json{{"password", password}}.dump());
  }
};

TEST_F(PairingTest, NoPasswordSetNeverLocks) {
  set_token(kToken);
  start();
  // Seven tries are more than the five that lock. With no password to be wrong about, none of them
  // may count, so the answer stays 503 and never turns into 429.
  for (int i = 0; i < 7; ++i) {
    auto r = pair("whatever1");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"桌面端未设置配对密码"})");
  }
}

TEST_F(PairingTest, FiveWrongPasswordsLockThisAddressForAMinute) {
  set_token(kToken);
  auto hash = hash_password("secret12");
  ASSERT_TRUE(hash);
  ASSERT_TRUE(save_config({.enabled = false, .port = 1, .token = kToken, .password_hash = *hash}, config_path()));
  start();
  auto good = pair("secret12");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, std::string(R"({"token":")") + kToken + "\"}");
  // The first of five failures, since case matters in passwords; the four in the loop bring the
  // count to five.
  EXPECT_EQ(pair("SECRET12").status, 401);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pair("wrong").body, R"({"error":"密码错误"})");
  // While the address is locked even the right password is turned away, so the answer gives no
  // hint whether the guess was right.
  auto locked = pair("secret12");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, R"({"error":"尝试过多，请 60 秒后重试"})");
  // 59.5 seconds remain and the message says 59: the rest is rounded down to whole seconds.
  clock_.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(pair("secret12").body, R"({"error":"尝试过多，请 59 秒后重试"})");
  // 60.5 seconds have now passed in all, the lock is over and the earlier failures no longer
  // count: it takes five new ones to lock again, three before the right password and two after it.
  clock_.advance(std::chrono::seconds(60));
  EXPECT_EQ(pair("secret12").status, 200);
  // A right password between wrong ones does not start the count again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pair("wrong").status, 401);
  EXPECT_EQ(pair("secret12").status, 200);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(pair("wrong").status, 401);
  EXPECT_EQ(pair("secret12").status, 429);
}

TEST(PairThrottle, LockOutIsPerAddress) {
  testing::FakeClock clock;
  PairThrottle throttle(clock);
  for (int i = 0; i < 5; ++i) throttle.record_failure("10.0.0.9");
  // The seconds left are returned while an address is locked, nothing otherwise. The neighbouring
  // address has failed never and stays free.
  EXPECT_EQ(throttle.locked_for("10.0.0.9"), 60);
  EXPECT_EQ(throttle.locked_for("10.0.0.8"), std::nullopt);
  // The lock ends at exactly 60 seconds and not after them.
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(throttle.locked_for("10.0.0.9"), std::nullopt);
  // A success does not reset the count: three, then two more lock.
  for (int i = 0; i < 3; ++i) throttle.record_failure("10.0.0.8");
  EXPECT_EQ(throttle.locked_for("10.0.0.8"), std::nullopt);
  for (int i = 0; i < 2; ++i) throttle.record_failure("10.0.0.8");
  EXPECT_TRUE(throttle.locked_for("10.0.0.8"));
}

TEST_F(PairingTest, LegacyHashVerifiesAndIsReplacedByArgon2id) {
  set_token(kToken);
  const auto legacy = legacy_hash("00112233445566778899aabbccddeeff", "abc123");
  EXPECT_EQ(verify_password("abc123", legacy), PasswordMatch::YesButLegacy);
  // The stored text is compared as it stands, so the same entry in capitals does not match. The
  // other entries lack the colon, the salt or the digest and have to be a plain No instead of a
  // match or a crash.
  std::string upper = legacy;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& stored : {std::string("no-colon"), std::string(":abc"), std::string("salt:"), upper}) {
    EXPECT_EQ(verify_password("abc123", stored), PasswordMatch::No) << stored;
  }
  ASSERT_TRUE(save_config({.enabled = false, .port = 1, .token = kToken, .password_hash = legacy}, config_path()));
  start();
  EXPECT_EQ(pair("abc123").status, 200);
  // The pairing above had the password in clear, which is the one moment when a new hash can be
  // made. The config on disk must now hold it, and the next pairing has to work with it.
  const auto rehashed = load_config(config_path()).password_hash;
  EXPECT_EQ(rehashed.rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(verify_password("abc123", rehashed), PasswordMatch::Yes);
  EXPECT_EQ(pair("abc123").status, 200);
  EXPECT_EQ(pair("abc124").status, 401);
}

TEST(PasswordRules, LengthCountsBytesAndLettersAndDigitsAreNeeded) {
  // This one is too short and also lacks a digit; the length is reported first.
  EXPECT_EQ(password_rule_error("abcde"), "密码长度至少 6 位");
  EXPECT_EQ(password_rule_error("abcdef"), "密码需同时包含字母和数字");
  EXPECT_EQ(password_rule_error("123456"), "密码需同时包含字母和数字");
  // Five characters but seven bytes, as 中 takes three in UTF-8. Counted in characters it would
  // fall below the six needed.
  EXPECT_EQ(password_rule_error("ab12中"), std::nullopt);
}

TEST_F(PairingTest, OneTimeCodeIsAskedForWithTheTokenAndWorksOnce) {
  set_token(kToken);
  start();
  // A code is worth as much as the token, because /pair exchanges it for the token; asking for one
  // therefore needs the token already.
  EXPECT_EQ(fetch(port_, "POST", "/pair-code").status, 401);
  auto issued = fetch(port_, "POST", "/pair-code", {{"X-Mobile-Token", kToken}});
  ASSERT_EQ(issued.status, 200);
  const auto code = Json::parse(issued.body).at("code").get<std::string>();
  const HeaderList json = {{"Content-Type", "application/json"}};
  auto first = fetch(port_, "POST", "/pair", json, Json{{"code", code}}.dump());
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, std::string(R"({"token":")") + kToken + "\"}");
  // The first use consumed the code, so a repeat is refused although no time has passed on the
  // fake clock.
  EXPECT_EQ(fetch(port_, "POST", "/pair", json, Json{{"code", code}}.dump()).status, 401);
  // Stays a Json string and is put into the next body unchanged. This code was never used, so the
  // 401 after 61 seconds is due to its age.
  auto late = Json::parse(fetch(port_, "POST", "/pair-code", {{"X-Mobile-Token", kToken}}).body).at("code");
  clock_.advance(std::chrono::seconds(61));
  EXPECT_EQ(fetch(port_, "POST", "/pair", json, Json{{"code", late}}.dump()).status, 401);
}

// ---- live stream -------------------------------------------------------------------------------------------

TEST_F(MobileServerTest, StreamRefusesWithoutTheTokenAndEchoesTheAuthSubprotocol) {
  set_token(kToken);
  start();
  EXPECT_EQ(WsClient(port_, "/ws").handshake_status(), 401);
  EXPECT_EQ(WsClient(port_, "/ws?token=wrong").handshake_status(), 401);
  // Two token parameters leave open which one is meant, so the request is malformed (400) instead
  // of unauthorized (401).
  EXPECT_EQ(WsClient(port_, "/ws?token=a&token=b").handshake_status(), 400);
  // The query's token opens the stream even though the text after "auth." is no token. The answer
  // picks the offer that begins with "auth." and passes over "chat".
  WsClient by_query(port_, std::string("/ws?token=") + kToken, {{"Sec-WebSocket-Protocol", "chat, auth.x"}});
  EXPECT_EQ(by_query.handshake_status(), 101);
  EXPECT_EQ(by_query.subprotocol(), "auth.x");
  WsClient by_protocol(port_, "/ws", {{"Sec-WebSocket-Protocol", std::string("auth.") + kToken}});
  EXPECT_EQ(by_protocol.handshake_status(), 101);
  // Without the dot this is not an offer of the expected form, so no subprotocol is answered; the
  // query's token still opens the stream.
  WsClient bare(port_, std::string("/ws?token=") + kToken, {{"Sec-WebSocket-Protocol", "auth"}});
  EXPECT_EQ(bare.handshake_status(), 101);
  EXPECT_EQ(bare.subprotocol(), std::nullopt);
  // "auth." alone is an offer too; an offer with a byte outside visible ASCII is none, and the stream opens.
  WsClient shortest(port_, std::string("/ws?token=") + kToken, {{"Sec-WebSocket-Protocol", "chat, auth."}});
  EXPECT_EQ(shortest.handshake_status(), 101);
  EXPECT_EQ(shortest.subprotocol(), "auth.");
  WsClient odd(port_, std::string("/ws?token=") + kToken, {{"Sec-WebSocket-Protocol", "auth.caf\xc3\xa9"}});
  EXPECT_EQ(odd.handshake_status(), 101);
  EXPECT_EQ(odd.subprotocol(), std::nullopt);
}

TEST_F(MobileServerTest, GreetingSnapshotEventsInOrderAndWorkflowEventsTagged) {
  set_token(kToken);
  // Stage 2 appears in the snapshot as "finalizing" and makes running true; three messages make
  // welcome false. HeartbeatEveryPeriod shows the opposite, with stage 0 and an empty history.
  stage_ = 2;
  messages_ = 3;
  start();
  WsClient ws(port_, "/ws", {{"X-Mobile-Token", kToken}});
  ASSERT_EQ(ws.handshake_status(), 101);
  EXPECT_EQ(ws.read(), R"({"type":"ws_connected"})");
  EXPECT_EQ(ws.read(), R"({"type":"session_snapshot","welcome":false,"running":true,"stage":"finalizing","message_count":3})");
  // The handshake is over before the stream is sure to listen on the channel. Without this wait
  // the first events could be sent to nobody and the reads below would miss them.
  ASSERT_TRUE(testing::wait_until([&] { return events_->receiver_count() == 1; }));
  for (int i = 0; i < 50; ++i) events_->send(R"({"type":"n","i":)" + std::to_string(i) + "}");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ws.read(), R"({"type":"n","i":)" + std::to_string(i) + "}");
  bus_.emit(workflow::event::StatusChange{"paused"});
  auto wf = ws.read();
  ASSERT_TRUE(wf);
  // The expected ending, from the quote before type to the closing brace, is 24 characters long.
  // The tag is added as the last member, so the rest of the event may vary.
  EXPECT_EQ(wf->substr(wf->size() - 24), R"("type":"workflow_event"})");
  // What a phone sends as text is dropped; the next event shows that it neither ended the stream
  // nor produced an answer.
  ws.send_text("ignored");
  events_->send("after");
  EXPECT_EQ(ws.read(), "after");
}

// The phones' writers are woken by the channel itself, each time it has something for a writer that had
// sent everything: bursts sent while some writers are busy and others idle reach every phone, each frame
// once and in order, without a heartbeat or anything else to push them out.
TEST_F(MobileServerTest, EveryPhoneGetsEveryEventOnceInOrderAcrossBursts) {
  set_token(kToken);
  start();
  constexpr int kPhones = 4;
  constexpr int kBursts = 40;
  constexpr int kBurst = 25;  // well within the channel, so no phone is closed for lagging
  std::vector<std::unique_ptr<WsClient>> phones;
  for (int i = 0; i < kPhones; ++i) {
    phones.push_back(std::make_unique<WsClient>(port_, "/ws", HeaderList{{"X-Mobile-Token", kToken}}));
    ASSERT_EQ(phones.back()->read(), R"({"type":"ws_connected"})");
    ASSERT_TRUE(phones.back()->read());  // the snapshot
  }
  ASSERT_TRUE(testing::wait_until([&] { return events_->receiver_count() == kPhones; }));
  std::vector<std::vector<std::string>> got(kPhones);
  for (int burst = 0; burst < kBursts; ++burst) {
    // The numbers run on across bursts, burst 2 sending 50 to 74, so a lost, doubled or swapped
    // frame shows at its place in the final comparison.
    for (int i = 0; i < kBurst; ++i) events_->send(std::to_string(burst * kBurst + i));
    // Every phone reads the burst before the next: its writer has sent all and waits to be woken again.
    for (int p = 0; p < kPhones; ++p) {
      for (int i = 0; i < kBurst; ++i) {
        auto frame = phones[p]->read();
        ASSERT_TRUE(frame) << "phone " << p << " burst " << burst;
        // A heartbeat is no event: taking i back makes the loop read one more frame in its place.
        if (*frame == R"({"type":"heartbeat"})") {
          --i;  // a slow machine may see the period pass
          continue;
        }
        got[p].push_back(*frame);
      }
    }
  }
  for (int p = 0; p < kPhones; ++p) {
    ASSERT_EQ(got[p].size(), static_cast<std::size_t>(kBursts * kBurst));
    for (int i = 0; i < kBursts * kBurst; ++i) ASSERT_EQ(got[p][i], std::to_string(i)) << "phone " << p;
  }
}

// The phone's own frames: a ping, however its bytes arrive, is answered with its payload; what the phone
// sends otherwise is dropped; its close is answered with its code before the connection ends; and a frame
// that breaks the protocol (a client frame without a mask) ends the stream at once.
TEST_F(MobileServerTest, APhonesPingIsAnsweredItsCloseEchoedAndABrokenFrameEndsItsStream) {
  set_token(kToken);
  start();
  {
    RawPhone phone(port_);
    ASSERT_TRUE(phone.head().starts_with("HTTP/1.1 101")) << phone.head();
    auto greeting = phone.read();
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->first, 0x81);
    EXPECT_EQ(greeting->payload, R"({"type":"ws_connected"})");
    ASSERT_TRUE(phone.read());  // the snapshot
    ASSERT_TRUE(testing::wait_until([&] { return events_->receiver_count() == 1; }));
    // 0x89 is a final ping frame, 0x8A the pong, 0x81 text and 0x88 a close.
    const auto ping = RawPhone::masked(0x89, "are you there");
    // Three bytes end inside the mask key, after the two header bytes. The rest then arrives
    // together with the start of another frame, so the server has to cope both with a split frame
    // and with two frames in one read.
    phone.send(ping.substr(0, 3));
    phone.send(ping.substr(3) + RawPhone::masked(0x81, "dropped"));
    auto pong = phone.read();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->first, 0x8A);
    EXPECT_EQ(pong->payload, "are you there");
    // The next frame after the pong being this event shows that the text frame was not answered.
    events_->send("after");
    auto after = phone.read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->payload, "after");
    // The code is 0x03E8 = 1000, a normal closure, followed by a reason. The reply carries the two
    // code bytes without the reason.
    phone.send(RawPhone::masked(0x88, std::string("\x03\xe8", 2) + "done"));
    auto close = phone.read();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->first, 0x88);
    EXPECT_EQ(close->payload, std::string("\x03\xe8", 2));
    EXPECT_FALSE(phone.read());
    EXPECT_TRUE(phone.ended());
  }
  {
    RawPhone phone(port_);
    // The greeting and the snapshot are read first, so the next read can see nothing but the
    // server's reaction to the broken frame.
    ASSERT_TRUE(phone.read());
    ASSERT_TRUE(phone.read());
    // A text frame of one byte whose second byte lacks the mask bit.
    phone.send(std::string("\x81\x01x", 3));
    EXPECT_FALSE(phone.read());
    EXPECT_TRUE(phone.ended());
  }
  // Both ways of ending must also give up the receiver, otherwise the channel would go on counting
  // phones that have left.
  EXPECT_TRUE(testing::wait_until([&] { return events_->receiver_count() == 0; }));
}

TEST_F(MobileServerTest, SnapshotLeftOutWhenTheHistoryCannotBeRead) {
  set_token(kToken);
  history_fails_ = true;
  start();
  WsClient ws(port_, "/ws", {{"X-Mobile-Token", kToken}});
  EXPECT_EQ(ws.read(), R"({"type":"ws_connected"})");
  ASSERT_TRUE(testing::wait_until([&] { return events_->receiver_count() == 1; }));
  events_->send("first");
  // The event comes straight after the greeting: no snapshot with an error or a zero count takes
  // the place between them.
  EXPECT_EQ(ws.read(), "first");
}

TEST_F(MobileServerTest, HeartbeatEveryPeriod) {
  set_token(kToken);
  // The short period is all that sets this test apart; with the usual one the reads would have to
  // wait far longer.
  start(std::chrono::milliseconds(100));
  WsClient ws(port_, "/ws", {{"X-Mobile-Token", kToken}});
  EXPECT_EQ(ws.read(), R"({"type":"ws_connected"})");
  EXPECT_EQ(ws.read(), R"({"type":"session_snapshot","welcome":true,"running":false,"stage":"idle","message_count":0})");
  EXPECT_EQ(ws.read(), R"({"type":"heartbeat"})");
  EXPECT_EQ(ws.read(), R"({"type":"heartbeat"})");
}

TEST_F(MobileServerTest, APhoneThatStopsReadingIsClosedWhenItFallsAChannelBehind) {
  set_token(kToken);
  start();
  WsClient slow(port_, "/ws", {{"X-Mobile-Token", kToken}});
  WsClient fast(port_, "/ws", {{"X-Mobile-Token", kToken}});
  ASSERT_TRUE(testing::wait_until([&] { return events_->receiver_count() == 2; }));
  // The other phone reads all along (on a loaded machine it may fall behind too: that is not asserted).
  std::thread fast_reader([&] {
    while (fast.read(std::chrono::seconds(30))) {
    }
  });
  // Large events fill the socket buffers after comparatively few sends, so the slow phone's stream
  // stalls early.
  const std::string payload(64 * 1024, 'x');
  // The slow phone reads nothing: its socket buffers fill, its sends stall, and it falls behind. The
  // server closing it shows on its side of the connection, which leaves the established state.
  std::size_t sent = 0;
  // A socket that has vanished from the system's table gives 0, which differs from established and
  // so counts as closed too.
  auto closed = [&] { return test::tcp_state(port_, slow.local_port()).value_or(0) != test::kTcpEstablished; };
  // The bound of 20000 events, 1250 MiB in all, ends the loop if the phone is never closed; the
  // expectation after it then fails with the number sent.
  while (!closed() && sent < 20000) {
    events_->send(payload);
    ++sent;
    // Sending is much quicker than the server's reaction, so each 256 events it gets up to 50
    // milliseconds to notice the lag and close.
    if (sent % 256 == 0) testing::wait_until(closed, std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed()) << "sent " << sent;
  EXPECT_TRUE(slow.closed_by_server());
  // Ending the server ends the fast phone's stream, its read returns nothing and the thread can be
  // joined. Joining first could wait for a long time, as heartbeats keep that loop alive.
  server_->stop();
  fast_reader.join();
}

TEST_F(MobileServerTest, StopEndsTheStreamAndFreesThePort) {
  set_token(kToken);
  start();
  WsClient ws(port_, "/ws", {{"X-Mobile-Token", kToken}});
  EXPECT_EQ(ws.read(), R"({"type":"ws_connected"})");
  // The phone reads on while the server stops, as a phone does: it is told the server is going away, in a
  // close frame it answers, rather than finding its socket cut.
  std::thread stopper([&] { server_->stop(); });
  EXPECT_TRUE(ws.closed_by_server());
  stopper.join();
  // 1001 is the WebSocket code for an endpoint that is going away, which a phone can tell from a
  // broken connection.
  EXPECT_EQ(ws.close_code(), 1001u);
  EXPECT_THROW(fetch(port_, "GET", "/health"), std::exception);
}

// ---- stopping under open connections ---------------------------------------------------------------------
// Each of these ends with the runtime stopped right after the server, as the program and the fixture do:
// a coroutine or handler of the server left behind would run into freed memory there (the sanitizers).

TEST_F(MobileServerTest, StopEndsKeepAliveConnectionsAndHalfSentRequestsBeforeItReturns) {
  start();
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(port_));
    idle.back()->send("GET", "/health");
    auto reply = idle.back()->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("connection"), std::nullopt);  // kept open
  }
  HttpConnection half(port_);
  // There is no blank line, so the server is still reading the head when stop() comes. Such a
  // connection has no answer to wait for and is ended like an idle one.
  half.send_raw("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Partial: ");
  server_->stop();
  for (auto& c : idle) EXPECT_TRUE(c->closed_by_server());
  EXPECT_TRUE(half.closed_by_server());
  EXPECT_TRUE(refuses_connections());
}

TEST_F(MobileServerTest, StopDuringARequestAnswersItFirstAndEndsTheConnection) {
  start();
  HttpConnection client(port_);
  client.send("GET", "/slow");
  // Without this wait stop() might come before the request is being answered, and the test would
  // check an idle connection instead.
  ASSERT_TRUE(testing::wait_until([&] { return slow_entered_.load(); }));
  std::atomic<bool> stop_returned{false};
  // A plain bool will do: the stopper writes it and this thread reads it after the join, which
  // orders the two.
  bool route_done_at_return = false;
  std::thread stopper([&] {
    server_->stop();
    route_done_at_return = slow_finished_;
    stop_returned = true;
  });
  // Refused connections show that stop() has really begun, so the check after it does not merely
  // catch a thread that has not started yet.
  ASSERT_TRUE(testing::wait_until([&] { return refuses_connections(); }));
  EXPECT_FALSE(stop_returned);  // it waits for the request being answered
  release_slow_ = true;
  stopper.join();
  EXPECT_TRUE(route_done_at_return);
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // True means that the route ended because the test let it go and not by its own timeout.
  EXPECT_EQ(reply->body, R"({"released":true})");
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(MobileServerTest, StopCutsARequestThatOutlastsItsWait) {
  stop_wait_ = std::chrono::milliseconds(100);
  start();
  HttpConnection client(port_);
  client.send("GET", "/slow");
  ASSERT_TRUE(testing::wait_until([&] { return slow_entered_.load(); }));
  server_->stop();
  // The connection was cut without an answer; the route itself still runs on the pool, on its own.
  EXPECT_FALSE(slow_finished_);
  EXPECT_FALSE(client.read_reply().has_value());
  release_slow_ = true;
  // The route still uses members of this fixture, so the test has to see it finish before the
  // fixture is destroyed.
  EXPECT_TRUE(testing::wait_until([&] { return slow_finished_.load(); }));
}

TEST_F(MobileServerTest, StopCutsAnAnswerToAClientThatReadsNothingOnceItsWaitRunsOut) {
  stop_wait_ = std::chrono::milliseconds(100);
  start();
  // 32 MiB is far more than the socket buffers take, so the answer cannot be handed to the kernel
  // in one go.
  write_dist("assets/big.js", std::string(32 * 1024 * 1024, 'x'));
  HttpConnection stuck(port_, 4096);
  stuck.send("GET", "/assets/big.js");
  // Bytes that the server's socket cannot get rid of show that the answer has begun and is now
  // stuck behind a client that does not read.
  ASSERT_TRUE(testing::wait_until([&] { return test::unsent_bytes(port_, stuck.local_port()).value_or(0) > 0; }));
  server_->stop();
  EXPECT_TRUE(refuses_connections());
  // What the kernel had taken still arrives; then the connection ends, the answer cut short.
  auto reply = stuck.read_reply(std::chrono::seconds(20));
  EXPECT_FALSE(reply.has_value());
  EXPECT_TRUE(stuck.closed_by_server());
}

TEST_F(MobileServerTest, StopDuringAStreamWriteToAPhoneThatReadsNothing) {
  set_token(kToken);
  start();
  WsClient stuck(port_, "/ws", {{"X-Mobile-Token", kToken}}, 4096);
  ASSERT_EQ(stuck.handshake_status(), 101);
  ASSERT_TRUE(testing::wait_until([&] { return events_->receiver_count() == 1; }));
  // Far more than the socket buffers hold, and fewer events than the channel keeps, so the phone is
  // not closed for lagging: the server's send stays pending on the full socket.
  const std::string payload(1024 * 1024, 'x');
  for (int i = 0; i < 24; ++i) events_->send(payload);
  ASSERT_TRUE(testing::wait_until([&] { return test::unsent_bytes(port_, stuck.local_port()).value_or(0) > 0; }));
  server_->stop();
  // The stream's coroutine and its pumps are gone: their receiver of the channel with them.
  EXPECT_EQ(events_->receiver_count(), 0u);
  EXPECT_TRUE(stuck.closed_by_server());
}

TEST_F(MobileServerTest, SecondStopAndStopsFromTwoThreadsEachReturnOnceTheServerHasEnded) {
  set_token(kToken);
  start();
  WsClient ws(port_, "/ws", {{"X-Mobile-Token", kToken}});
  EXPECT_EQ(ws.read(), R"({"type":"ws_connected"})");
  HttpConnection idle(port_);
  idle.send("GET", "/health");
  ASSERT_TRUE(idle.read_reply());
  ASSERT_TRUE(testing::wait_until([&] { return events_->receiver_count() == 1; }));
  // 99 is a count that the test cannot produce, so a value that was never stored would fail the
  // checks for 0.
  std::atomic<std::size_t> receivers_after[2] = {99, 99};
  std::thread first([&] {
    server_->stop();
    receivers_after[0] = events_->receiver_count();
  });
  std::thread second([&] {
    // The thread that comes second must not return early because a stop is already under way: it
    // too has to find no receivers left.
    server_->stop();
    receivers_after[1] = events_->receiver_count();
  });
  first.join();
  second.join();
  EXPECT_EQ(receivers_after[0], 0u);
  EXPECT_EQ(receivers_after[1], 0u);
  // A stop after the end has nothing left to do and simply returns.
  server_->stop();
  EXPECT_TRUE(ws.closed_by_server());
  EXPECT_TRUE(idle.closed_by_server());
}

TEST_F(MobileServerTest, ANewTokenEndsTheStreamsOpenedWithTheOldOne) {
  set_token(kToken);
  start();
  WsClient old_phone(port_, std::string("/ws?token=") + kToken);
  EXPECT_EQ(old_phone.read(), R"({"type":"ws_connected"})");
  const std::string fresh = "ffffffffffffffffffffffffffffffff";
  set_token(fresh);
  // Setting the token affects later checks alone; an open stream was checked at its handshake.
  // This call makes the server look at its open streams again and end those that came with another
  // token.
  server_->token_changed();
  EXPECT_TRUE(old_phone.closed_by_server());
  WsClient new_phone(port_, "/ws", {{"X-Mobile-Token", fresh}});
  EXPECT_EQ(new_phone.read(), R"({"type":"ws_connected"})");
  EXPECT_TRUE(new_phone.read());  // the snapshot
  server_->token_changed();  // the same token again: a stream opened with it stays
  ASSERT_TRUE(testing::wait_until([&] { return events_->receiver_count() == 1; }));
  events_->send("still here");
  EXPECT_EQ(new_phone.read(), "still here");
}

}  // namespace
}  // namespace velkor::mobile
