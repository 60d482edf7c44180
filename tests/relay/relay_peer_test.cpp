// The relay client against a relay on loopback (npm ws, tests/npm/mock-relay): tasks answered in order with
// result and error frames, a refused upgrade held as a fault, reconnection with the back-off reset, the
// caller-token rotation's answers, the tunnel to the real phone server (and the phone page in headless
// Chromium through it), TLS trusted through SSL_CERT_FILE and refused otherwise, and the idle and write
// limits of the tunnel.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <thread>

#include "mobile/server.hpp"
#include "mock_relay.hpp"
#include "client_fixture.hpp"
#include "relay/commands.hpp"
#include "relay/service.hpp"
#include "support/chromium.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "support/test_certificate.hpp"
#include "support/hostile_peer.hpp"
#include "support/wait_until.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/fs.hpp"
#include "utils/runtime.hpp"

namespace velkor::relay {
namespace {

using namespace std::chrono_literals;
using testing::MockRelay;
using testing::MockRelayOptions;
using testing::of_type;

// Written into the configuration and expected back, unchanged, in the query of the client's
// upgrade request.
constexpr const char* kDeviceId = "desktop-0123456789abcdef0123456789abcdef";

// A TCP client on loopback: sends `request`, reads until the peer closes (bounded).
std::string exchange(std::uint16_t port, const std::string& request, std::chrono::seconds limit = 30s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The limit applies to each recv, not to the whole exchange: a peer that keeps sending can hold
  // the call for longer than `limit`.
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Stays empty when connecting or sending fails, so callers see a failed exchange as a reply
  // without the expected status line.
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // End of stream, timeout and reset all end the loop, and what arrived before them is still
      // returned.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Adds a mock relay to the shared client fixture. Tests call start_relay first, because
// write_config needs its URL and token, and write_config before start_service, so that the loops
// find a configuration when they start.
class RelayPeerTest : public testing::ClientFixture {
 protected:

  void start_relay(MockRelayOptions options = {}) { relay_ = std::make_unique<MockRelay>(std::move(options)); }

  // May be called again while the service runs; one test uses this to switch access off under a
  // live connection.
  void write_config(bool enabled, std::string url, std::string token) {
    RelayClientConfig config{.enabled = enabled, .url = std::move(url), .device_id = kDeviceId,
                             .token = std::move(token), .caller_token = "", .public_url = ""};
    ASSERT_TRUE(save_config(config, path()));
  }

  void start_service(TaskHandler handler = {}, TunnelLimits limits = {}) {
    RelayServiceDeps deps;
    deps.runtime = &runtime_;
    deps.pool = pool_;
    deps.config_path = path();
    // Without a handler each task is answered with its own text behind "echo:", enough for tests
    // that only need a reply.
    deps.handle_task = handler ? std::move(handler) : [](std::string content, const CancelFlag&) -> TaskOutcome {
      return "echo:" + content;
    };
    // Evaluated when the service asks, not when it is built. A test's own listener in local_port_
    // wins over the phone server; with neither, the answer is nullopt, which stands for a local
    // server that is not running.
    deps.local_port = [this]() -> std::optional<std::uint16_t> {
      if (local_port_) return local_port_;
      if (phone_) return phone_->port();
      return std::nullopt;
    };
    deps.tunnel = limits;
    service_ = std::make_shared<RelayService>(std::move(deps));
    // Commands called through host_ then work on the same file and the same service as the running
    // loops.
    host_.config_path = path();
    host_.service = service_;
    service_->spawn();
  }

  // Takes a fresh copy of the state on each poll and looks at one channel only, because the relay
  // and tunnel loops connect and fail independently. False means that 30 s passed without a match.
  bool relay_state_is(const std::function<bool(const ChannelState&)>& pred, Channel channel = Channel::Relay) {
    return velkor::testing::wait_until([&] {
      const auto state = service_->state();
      return pred(channel == Channel::Relay ? state.relay : state.tunnel);
    }, 30s);
  }

  std::unique_ptr<MockRelay> relay_;
  // A test sets this to send tunnels to a socket of its own instead of the phone server.
  std::optional<std::uint16_t> local_port_;
};

bool is_connected(const ChannelState& s) { return std::holds_alternative<Connected>(s); }

TEST_F(RelayPeerTest, TasksAreAnsweredInArrivalOrderOneAtATime) {
  start_relay();
  // The extra slashes check that a base URL ending in "/" still yields a usable address.
  write_config(true, relay_->url() + "//", relay_->token());
  std::atomic<int> in_flight{0};
  std::atomic<int> overlap{0};
  start_service([&](std::string content, const CancelFlag&) -> TaskOutcome {
    // A second call that starts before the first has left raises in_flight to 2 and is counted.
    // The sleep widens that window, so running tasks side by side would show up reliably.
    if (++in_flight > 1) ++overlap;
    std::this_thread::sleep_for(50ms);  // long enough for a second task to be read if the channel did not wait
    --in_flight;
    // A handler's error becomes an "error" frame with this text; a value becomes a "result" frame.
    if (content.empty()) return std::unexpected(std::string("Message cannot be empty"));
    return "  " + content + " ";
  });
  ASSERT_EQ(relay_->wait_for(of_type("device_connected")).size(), 1u);
  ASSERT_TRUE(relay_state_is(is_connected));
  const auto upgrades = relay_->wait_for(of_type("upgrade"));
  ASSERT_FALSE(upgrades.empty());
  EXPECT_EQ(upgrades[0]["query"], std::string("?device_id=") + kDeviceId);
  EXPECT_TRUE(upgrades[0]["auth_ok"].get<bool>());

  // Not tasks: answered by nothing.
  EXPECT_EQ(relay_->control("send-device", R"({"type":"ping"})"), 200);
  EXPECT_EQ(relay_->control("send-device", "not json"), 200);
  // Without a task_id there is nothing an answer could refer to, so the message is passed over.
  EXPECT_EQ(relay_->control("send-device", R"({"type":"task","content":"no id"})"), 200);
  // The members come in another order here, and the task must still be recognised.
  EXPECT_EQ(relay_->control("send-device", R"({"content":"first","task_id":"t1","type":"task"})"), 200);
  EXPECT_EQ(relay_->control("send-device", R"({"type":"task","task_id":"t2","content":""})"), 200);
  const auto answers = relay_->wait_for(of_type("device_message"), 2);
  // The channel answers in order, so a reply to one of the three messages above would have come
  // first and pushed these two out of place.
  ASSERT_EQ(answers.size(), 2u);
  // The raw text is compared, so member order counts, and so do the spaces around the content,
  // which must come through untrimmed.
  EXPECT_EQ(answers[0]["text"], R"({"type":"result","task_id":"t1","content":"  first "})");
  EXPECT_EQ(answers[1]["text"], R"({"type":"error","task_id":"t2","message":"Message cannot be empty"})");
  EXPECT_EQ(overlap.load(), 0);
}

TEST_F(RelayPeerTest, StopEndsPromptlyWhileATaskRunsAndLeavesItUnanswered) {
  start_relay();
  write_config(true, relay_->url(), relay_->token());
  std::atomic<bool> entered{false};
  std::atomic<bool> told_to_stop{false};
  start_service([&](std::string, const CancelFlag& cancel) -> TaskOutcome {
    entered = true;
    // Runs until the channel gives up on it (bounded, should the flag never come).
    told_to_stop = cancel.wait_for(60s);
    return "too late";
  });
  ASSERT_EQ(relay_->wait_for(of_type("device_connected")).size(), 1u);
  EXPECT_EQ(relay_->control("send-device", R"({"type":"task","task_id":"t1","content":"long"})"), 200);
  // Stopping earlier could end the channel before the task was picked up, and the test would then
  // prove nothing about a running handler.
  ASSERT_TRUE(velkor::testing::wait_until([&] { return entered.load(); }, 30s));
  service_->stop();
  EXPECT_EQ(service_->state(), (RelayConnState{Disabled{}, Disabled{}}));
  // True means that the handler's wait ended through the cancel flag rather than by running out
  // its 60 s.
  ASSERT_TRUE(velkor::testing::wait_until([&] { return told_to_stop.load(); }, 30s));
  ASSERT_EQ(relay_->wait_for(of_type("device_closed")).size(), 1u);
  // Counted after the relay saw the connection close, so a late answer can no longer arrive on it.
  EXPECT_EQ(relay_->count(of_type("device_message")), 0u);
}

TEST_F(RelayPeerTest, TaskLogCountsCharactersAndCutsUnknownMessagesAtACharacter) {
  start_relay();
  write_config(true, relay_->url(), relay_->token());
  velkor::testing::LogCapture logs;
  start_service();
  ASSERT_EQ(relay_->wait_for(of_type("device_connected")).size(), 1u);
  // 199 ASCII bytes then a three-byte character across byte 200: the shown text stops before it.
  const std::string unknown = std::string(199, 'a') + "中" + std::string(98, 'b');
  EXPECT_EQ(relay_->control("send-device", unknown), 200);
  // Three characters but nine bytes in UTF-8; the log line below has to say 3.
  EXPECT_EQ(relay_->control("send-device", R"({"type":"task","task_id":"t9","content":"你好吗"})"), 200);
  // Messages are handled in order, so once the task is answered the unknown one before it has been
  // logged, and the log can be read without polling.
  ASSERT_EQ(relay_->wait_for(of_type("device_message")).size(), 1u);
  EXPECT_EQ(logs.matching("[Relay] 收到任务 t9 (3 字符)").size(), 1u);
  const auto shown = logs.matching("[Relay] 收到未知消息: ");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], "DEBUG [Relay] 收到未知消息: " + std::string(199, 'a'));
}

TEST_F(RelayPeerTest, TasksAreRefusedOnceRelayAccessIsSwitchedOff) {
  start_relay();
  write_config(true, relay_->url(), relay_->token());
  std::atomic<int> calls{0};
  start_service([&](std::string, const CancelFlag&) -> TaskOutcome {
    ++calls;
    return "ran";
  });
  ASSERT_EQ(relay_->wait_for(of_type("device_connected")).size(), 1u);
  // Switched off in the file behind the running loops' backs.
  write_config(false, relay_->url(), relay_->token());
  // The connection is still up. The refusal shows that the configuration is looked at again for
  // each task, before the handler gets it.
  EXPECT_EQ(relay_->control("send-device", R"({"type":"task","task_id":"t1","content":"x"})"), 200);
  const auto answers = relay_->wait_for(of_type("device_message"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["text"], R"({"type":"error","task_id":"t1","message":"中继访问已关闭"})");
  // The error frame alone would not rule out that the task ran first and its result was dropped.
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(RelayPeerTest, RefusedUpgradeIsAFault) {
  start_relay();
  write_config(true, relay_->url(), "wrong-token");
  velkor::testing::LogCapture logs;
  start_service();
  // A 401 will not go away by trying again soon, so the state must be Fault with the status in its
  // reason, not Retrying.
  ASSERT_TRUE(relay_state_is([](const ChannelState& s) {
    auto* fault = std::get_if<Fault>(&s);
    return fault != nullptr && fault->reason == "配置/鉴权类错误（HTTP 401），请检查 relay_client.json";
  }));
  // The tunnel has its own loop and its own upgrade, refused for the same token, so it must reach
  // a fault separately.
  ASSERT_TRUE(relay_state_is([](const ChannelState& s) { return std::holds_alternative<Fault>(s); }, Channel::Tunnel));
  service_->stop();
  // Stopping replaces the fault in both channels; it does not linger in the state that is shown.
  EXPECT_EQ(service_->state(), (RelayConnState{Disabled{}, Disabled{}}));
  // One warning per loop; the log pipeline may fold the second, the same line moments later.
  EXPECT_GE(logs.matching("已切 60s 慢档探测").size(), 1u);
  // The device token never reaches the log.
  EXPECT_TRUE(logs.matching("wrong-token").empty());
}

TEST_F(RelayPeerTest, LostConnectionReconnectsWithTheBackoffReset) {
  start_relay();
  write_config(true, relay_->url(), relay_->token());
  start_service();
  for (std::size_t round = 1; round <= 3; ++round) {
    // The mock relay keeps its events, so round n waits for n connections in total. From the
    // second round on, this also proves that the client came back after the loss.
    ASSERT_EQ(relay_->wait_for(of_type("device_connected"), round).size(), round);
    ASSERT_TRUE(relay_state_is(is_connected));
    ASSERT_EQ(relay_->control("close-device", round == 2 ? "" : ""), 200);
    // Every loss after a connection that was up starts a new streak: one attempt, not `round`.
    ASSERT_TRUE(relay_state_is([](const ChannelState& s) {
      // The last error is checked as well, so a retry caused by a failed dial does not pass for a
      // loss of the open connection.
      auto* r = std::get_if<Retrying>(&s);
      return r != nullptr && r->attempts == 1 && r->last_error == "server closed";
    })) << to_json(service_->state()).dump();
  }
}

TEST_F(RelayPeerTest, RotationAnswers) {
  start_relay();
  struct Case {
    const char* name;
    std::string mode;
    std::string token;
    std::string expected;  // the answer, or the start of the rejection
    bool ok;
  };
  // `mode` is the JSON that sets the mock relay's reply. "token refused" has the relay ready to
  // answer 200, but the token written to the file differs from the relay's, which gives the 401.
  // In "no member" the caller_token is present but empty, and that counts as missing.
  const std::vector<Case> cases = {
      {"no endpoint", R"({"rotate":404})", relay_->token(), "中继服务端版本过旧（无轮换端点），请先升级 VPS 上的 relay-server", false},
      {"token refused", R"({"rotate":200})", "other", "轮换被拒: HTTP 401 Unauthorized——token 与中继服务器 device_token 不匹配", false},
      {"server error", R"({"rotate":500})", relay_->token(), "轮换被拒: HTTP 500 Internal Server Error", false},
      {"no member", R"({"rotate":200,"rotateBody":"{\"caller_token\":\"\"}"})", relay_->token(), "响应缺少 caller_token", false},
      {"not json", R"({"rotate":200,"rotateBody":"nope"})", relay_->token(), "响应解析失败: ", false},
      {"rotated", R"({"rotate":200})", relay_->token(), "调用凭据已重新生成，旧凭据即刻失效", true},
  };
  start_service();
  for (const auto& c : cases) {
    // Every round starts from a file with an empty caller_token, so a value found afterwards can
    // only come from this round. Access is switched off throughout: rotation does not depend on
    // it.
    write_config(false, relay_->url(), c.token);
    ASSERT_EQ(relay_->control("mode", c.mode), 200);
    // The last case's body setting must not linger.
    if (c.ok) {
      ASSERT_EQ(relay_->control("mode", R"({"rotateBody":null})"), 200);
    }
    auto answer = relay_caller_token_rotate(host_);
    // Read back from the file, because a rotated token that was only announced would be lost at
    // the next start.
    const auto stored = load_config(path()).caller_token;
    if (c.ok) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(*answer, c.expected);
      EXPECT_TRUE(stored.starts_with("caller-")) << stored;
    } else {
      ASSERT_FALSE(answer) << c.name;
      // Only the beginning is compared, since a parse error carries its own details after the
      // prefix.
      EXPECT_TRUE(answer.error().text().starts_with(c.expected)) << c.name << ": " << answer.error();
      EXPECT_TRUE(stored.empty()) << c.name;
    }
  }
}

TEST_F(RelayPeerTest, TunnelCarriesARequestToTheRealPhoneServer) {
  start_relay();
  start_phone();
  write_config(true, relay_->url(), relay_->token());
  start_service();
  ASSERT_EQ(relay_->wait_for(of_type("tunnel_connected")).size(), 1u);
  ASSERT_TRUE(relay_state_is(is_connected, Channel::Tunnel));
  // "Connection: close" makes the server end the connection after its reply, which is what lets
  // exchange() return before its time limit.
  const auto reply = exchange(relay_->public_port(), "GET /health HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  // The close frame arrives after the reply, so waiting for it shows that the tunnel itself was
  // ended, not only that the caller got an answer.
  const auto frames = relay_->wait_for([](const Json& e) {
    return e.value("type", "") == "tunnel_frame" && e["frame"].value("type", "") == "close";
  });
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(relay_->count([](const Json& e) {
    return e.value("type", "") == "tunnel_frame" && e["frame"].value("type", "") == "ready";
  }) >= 1, true);
  // The tunnel's lan_url names the port the phone server really has, never a fixed one.
  const auto upgrades = relay_->wait_for([](const Json& e) { return e.value("path", "") == "/ws/tunnel"; });
  const std::string query = upgrades.at(0)["query"];
  // lan_url may be absent from the query, so the port is checked only when it is there.
  if (query.find("lan_url") != std::string::npos) {
    EXPECT_NE(query.find(":" + std::to_string(phone_->port())), std::string::npos) << query;
  }
}

// Local clients hold loopback's share of the phone server's places; the relay's tunnel, which comes from
// loopback too, is counted apart: it is answered without taking the place of any of them.
TEST_F(RelayPeerTest, TunnelsAreNotCountedWithOtherLocalClients) {
  start_relay();
  mobile::ConnectionLimits limits;
  limits.request_wait = std::chrono::seconds(120);  // the flood stays for the whole test
  start_phone(limits);
  write_config(true, relay_->url(), relay_->token());
  start_service();
  ASSERT_TRUE(relay_state_is(is_connected, Channel::Tunnel));
  std::vector<velkor::testing::RawConnection> local;
  // These clients connect and then stay silent, so each remains an unauthenticated connection for
  // as long as the server keeps it.
  for (int i = 0; i < 48; ++i) local.emplace_back(phone_->port(), "127.0.0.1");
  const auto closed = [&] {
    return std::count_if(local.begin(), local.end(), [](velkor::testing::RawConnection& c) {
      // A look without blocking: 0 is an orderly close, EAGAIN means the connection is open with
      // nothing to read, and other errors, such as a reset, count as closed.
      char byte = 0;
      const auto n = ::recv(c.fd(), &byte, 1, MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    });
  };
  const auto held = static_cast<std::ptrdiff_t>(limits.unauthenticated_per_address);
  // The server keeps as many as its limit for one address allows and closes the rest: with a limit
  // of 16, for example, 32 of the 48 would be closed. The test takes the number from the limits,
  // so it follows a changed default.
  ASSERT_TRUE(velkor::testing::wait_until([&] { return closed() == 48 - held; })) << closed();
  const auto reply = exchange(relay_->public_port(), "GET /health HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_EQ(closed(), 48 - held) << "a local client gave up its place to the tunnel";
  // The tunnel's own connection also has to go away again; what remains is exactly the local
  // clients that were kept.
  ASSERT_TRUE(velkor::testing::wait_until([&] { return phone_->open_connections() == static_cast<std::size_t>(held); }));
}

TEST_F(RelayPeerTest, TunnelAnswersErrorAtOnceWhenThePhoneServerIsNotRunning) {
  start_relay();
  write_config(true, relay_->url(), relay_->token());
  start_service();
  // No phone server was started and local_port_ is empty, so the service is told that there is no
  // local port.
  ASSERT_EQ(relay_->wait_for(of_type("tunnel_connected")).size(), 1u);
  (void)exchange(relay_->public_port(), "GET /health HTTP/1.1\r\nHost: relay\r\n\r\n");
  const auto errors = relay_->wait_for([](const Json& e) {
    return e.value("type", "") == "tunnel_frame" && e["frame"].value("type", "") == "error";
  });
  // One caller gives one error frame, and the absence of "ready" below shows that the tunnel was
  // never announced as open first.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]["frame"].value("message", "").starts_with("local connect failed: ")) << errors[0].dump();
  EXPECT_EQ(relay_->count([](const Json& e) {
    return e.value("type", "") == "tunnel_frame" && e["frame"].value("type", "") == "ready";
  }), 0u);
}

// The relay opens a tunnel for each caller; beyond the bound each open is answered with an error at once.
TEST_F(RelayPeerTest, TunnelsAreBoundedAndAnOversizedMessageEndsTheSession) {
  start_relay();
  start_phone();
  write_config(true, relay_->url(), relay_->token());
  TunnelLimits limits;
  // Two tunnels for five callers leaves three opens to be refused.
  limits.tunnels = 2;
  start_service({}, limits);
  ASSERT_EQ(relay_->wait_for(of_type("tunnel_connected")).size(), 1u);
  auto frame_of = [](const char* type) {
    return [type](const Json& e) { return e.value("type", "") == "tunnel_frame" && e["frame"].value("type", "") == type; };
  };
  std::vector<velkor::testing::RawConnection> callers;
  // The callers send nothing and stay connected, so the two that got a tunnel keep it while the
  // others are turned away.
  for (int i = 0; i < 5; ++i) callers.emplace_back(relay_->public_port());
  const auto refused = relay_->wait_for(frame_of("error"), 3);
  ASSERT_EQ(refused.size(), 3u);
  for (const auto& e : refused) EXPECT_EQ(e["frame"].value("message", ""), "too many tunnels") << e.dump();
  callers.clear();
  // Once the callers have gone their tunnels end, and a new one gets through.
  const bool through = velkor::testing::wait_until([&] {
    // Places are freed only after the closes have travelled through the relay to the client, so
    // early attempts may still be refused and are simply repeated.
    const auto reply = exchange(relay_->public_port(), "GET /health HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n");
    return reply.starts_with("HTTP/1.1 200");
  }, 30s);
  EXPECT_TRUE(through);

  // A message far above any frame's size ends the session (the service connects again).
  EXPECT_EQ(relay_->control("send-tunnel", std::string(2 << 20, 'x')), 200);
  // One connection from the start and a second after the 2 MiB message: the session was ended and
  // replaced.
  EXPECT_EQ(relay_->wait_for(of_type("tunnel_connected"), 2).size(), 2u);
}

TEST_F(RelayPeerTest, PhonePageLoadsInChromiumThroughTheTunnel) {
  start_relay();
  start_phone();
  write_config(true, relay_->url(), relay_->token());
  start_service();
  ASSERT_EQ(relay_->wait_for(of_type("tunnel_connected")).size(), 1u);
  ASSERT_TRUE(relay_state_is(is_connected, Channel::Tunnel));
  // The profile lives in the test's own folder, so no state from an earlier browser run can supply
  // the page.
  auto run = testing::dump_dom("http://127.0.0.1:" + std::to_string(relay_->public_port()) + "/", dir_.path() / "profile");
  ASSERT_TRUE(run) << run.error().to_string();
  // Running out of time is told apart from a page that loaded without the expected text.
  ASSERT_FALSE(run->timed_out);
  EXPECT_NE(run->out.find("health:"), std::string::npos) << run->out << run->err;
}

TEST_F(RelayPeerTest, TlsRelayIsTrustedThroughSslCertFileAndRefusedOtherwise) {
  const auto certificate = velkor::testing::make_certificate(dir_.path());
  start_relay({.token = "device-token-0123", .cert = certificate.cert, .key = certificate.key, .heartbeat_ms = 20000});
  write_config(true, relay_->url(), relay_->token());
  // Untrusted first: the system's store does not know the certificate.
  env_.set("SSL_CERT_FILE", std::nullopt);
  start_service();
  ASSERT_TRUE(relay_state_is([](const ChannelState& s) {
    // A failed handshake counts as an ordinary lost attempt that is tried again, not as a
    // configuration fault like a 401.
    auto* r = std::get_if<Retrying>(&s);
    return r != nullptr && r->attempts >= 1;
  })) << to_json(service_->state()).dump();
  const auto refused = std::get<Retrying>(service_->state().relay).last_error;
  EXPECT_NE(refused.find("TLS"), std::string::npos) << refused;
  // The handshake failed before any HTTP was sent, so the upgrade request with the token never
  // left the client.
  EXPECT_EQ(relay_->count(of_type("upgrade")), 0u);
  service_->stop();

  // Changed while the loops are stopped. The same service object is then spawned again, so its new
  // connections must look the variable up afresh.
  env_.set("SSL_CERT_FILE", certificate.cert.string());
  service_->spawn();
  ASSERT_EQ(relay_->wait_for(of_type("device_connected")).size(), 1u);
  ASSERT_TRUE(relay_state_is(is_connected));
  EXPECT_EQ(relay_->control("send-device", R"({"type":"task","task_id":"s1","content":"over tls"})"), 200);
  const auto answers = relay_->wait_for(of_type("device_message"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["text"], R"({"type":"result","task_id":"s1","content":"echo:over tls"})");
}

TEST_F(RelayPeerTest, SilentRelayIsGivenUpAfterTheIdleLimit) {
  // A heartbeat of 0 keeps the mock relay quiet, so the tunnel receives nothing after it is up.
  start_relay({.token = "device-token-0123", .cert = {}, .key = {}, .heartbeat_ms = 0});
  write_config(true, relay_->url(), relay_->token());
  velkor::testing::LogCapture logs;
  TunnelLimits limits;
  limits.idle = 300ms;
  start_service({}, limits);
  // The second connection is the sign that the first session was given up and the loop went on by
  // itself.
  ASSERT_EQ(relay_->wait_for(of_type("tunnel_connected"), 2).size(), 2u);
  // The message shows whole seconds, so the 300 ms limit appears as "0s".
  ASSERT_TRUE(velkor::testing::wait_until([&] { return !logs.matching("隧道读空闲超时（0s").empty(); }, 30s));
}

TEST_F(RelayPeerTest, RelayPingsKeepAnOtherwiseQuietTunnel) {
  // A relay whose heartbeat is a WebSocket ping and nothing else: the tunnel is not silent.
  start_relay({.token = "device-token-0123", .cert = {}, .key = {}, .heartbeat_ms = 100});
  // Set before the client connects, so this session sees pings from the start and no other kind of
  // beat that could keep it alive.
  ASSERT_EQ(relay_->control("mode", R"({"beat":"ping"})"), 200);
  write_config(true, relay_->url(), relay_->token());
  velkor::testing::LogCapture logs;
  TunnelLimits limits;
  limits.idle = 1s;
  start_service({}, limits);
  const auto connected = relay_->wait_for(of_type("tunnel_connected"));
  ASSERT_EQ(connected.size(), 1u);
  const auto since = connected[0]["at"].get<std::int64_t>();
  // Pongs (the client heard the pings) over four idle limits after the tunnel came up.
  const auto late_pong = [&](const Json& e) {
    // With an idle limit of 1 s, the pong has to come more than 4 s after the tunnel came up. Had
    // pings not counted as traffic, the session would have been dropped well before that.
    return e.value("type", "") == "tunnel_pong" && e["at"].get<std::int64_t>() - since > 4 * limits.idle.count();
  };
  ASSERT_FALSE(relay_->wait_for(late_pong, 1, 60s).empty());
  // A client that dropped the session and came back could also answer late pings, so the number of
  // connections is checked too.
  EXPECT_EQ(relay_->count(of_type("tunnel_connected")), 1u);
  EXPECT_TRUE(logs.matching("隧道读空闲超时").empty());
}

TEST_F(RelayPeerTest, StalledWriteEndsTheSession) {
  // A local service that never stops sending, behind a relay that stops reading its tunnel.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // Has to be set before a caller connects: the tunnel then dials this listener instead of a phone
  // server.
  local_port_ = ntohs(addr.sin_port);
  std::atomic<bool> done{false};
  // Data starts to flow only when a caller reaches the relay's public port and the client dials
  // this listener for it; until then the thread waits in accept.
  std::thread flood([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    // 200,000 microseconds. A send blocked by full buffers returns after 200 ms, so the loop gets
    // to look at `done` again.
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string chunk(65536, 'x');
    while (!done) (void)::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    ::close(fd);
  });

  start_relay();
  write_config(true, relay_->url(), relay_->token());
  velkor::testing::LogCapture logs;
  TunnelLimits limits;
  limits.write = 300ms;
  start_service({}, limits);
  ASSERT_EQ(relay_->wait_for(of_type("tunnel_connected")).size(), 1u);
  // Paused after the tunnel is up, so the stall hits a running session and not its opening.
  ASSERT_EQ(relay_->control("pause-tunnel"), 200);
  // This caller neither sends nor reads; its connection alone makes the relay open a tunnel.
  const int caller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in pub{};
  pub.sin_family = AF_INET;
  pub.sin_port = htons(relay_->public_port());
  pub.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&pub), sizeof pub), 0);
  // The result is kept and checked only after the clean-up, because leaving the test early would
  // destroy a thread that is still running.
  const bool ended = velkor::testing::wait_until([&] { return !logs.matching("隧道 WS 写方向半死").empty(); }, 60s);
  // Raised first, so the flood ends at its next send. Shutting the listener down then wakes the
  // thread if it is still in accept, and only after that is it joined.
  done = true;
  ::close(caller);
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  flood.join();
  EXPECT_TRUE(ended);
}

TEST_F(RelayPeerTest, FullQueuesHoldTheLocalReaderBack) {
  // The same flood behind a relay that stops reading, but with a write limit long enough that the session
  // stays: what the tunnel takes from the local service must stay bounded instead of piling up in queues.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  local_port_ = ntohs(addr.sin_port);
  // 256 MiB, a stop for the case where nothing holds the sender back; without it the loop would go
  // on as long as memory lasted.
  constexpr std::uint64_t kCeiling = std::uint64_t{256} << 20;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> held_back{false};
  std::thread flood([&] {
    pollfd incoming{listener, POLLIN, 0};
    // The main thread joins this one before it closes the listener, so a tunnel that never dials
    // has to be bounded here, at 60 s.
    if (::poll(&incoming, 1, 60000) != 1) return;
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string chunk(65536, 'x');
    int refused_in_a_row = 0;
    // Held back: ten sends in a row that could not go out within their 200 ms.
    while (refused_in_a_row < 10 && sent < kCeiling) {
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      // A send that got only part of its 64 KiB out before the timeout returns that part. It
      // counts as progress and starts the row again, so slow draining is not taken for a full
      // stop.
      if (n > 0) {
        sent += static_cast<std::uint64_t>(n);
        refused_in_a_row = 0;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ++refused_in_a_row;
      } else {
        break;
      }
    }
    // False when the loop ended at the ceiling or on a socket error, so a session that broke off
    // is not mistaken for one that held back.
    held_back = refused_in_a_row >= 10;
    ::close(fd);
  });

  start_relay();
  write_config(true, relay_->url(), relay_->token());
  TunnelLimits limits;
  // Both limits are far beyond the length of the test. Either one ending the session would close
  // the local socket and cut the measurement short.
  limits.write = 600s;
  limits.idle = 600s;
  start_service({}, limits);
  ASSERT_EQ(relay_->wait_for(of_type("tunnel_connected")).size(), 1u);
  ASSERT_EQ(relay_->control("pause-tunnel"), 200);
  const int caller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in pub{};
  pub.sin_family = AF_INET;
  pub.sin_port = htons(relay_->public_port());
  pub.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&pub), sizeof pub), 0);
  // The caller stays open until the flood has finished, because closing it would end the tunnel
  // that is being measured.
  flood.join();
  ::close(caller);
  ::close(listener);
  // Two conditions are needed: the sender came to a standstill, about 2 s of refused sends, and it
  // did so below 64 MiB, well before the ceiling.
  EXPECT_TRUE(held_back.load()) << sent.load();
  // 64 queued frames of 16 KiB and the sockets' buffers, far below what an unbounded queue takes.
  EXPECT_LT(sent.load(), std::uint64_t{64} << 20) << sent.load();
}

TEST_F(RelayPeerTest, FullStreamQueueHoldsTheRelayBack) {
  // A local service that takes the connection and never reads: the chunks for it fill its queue, the
  // tunnel stops reading the relay, and the relay stops reading the caller, whose sends are held back.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever calls accept. The kernel completes the connection from the backlog, so the
  // client's dial succeeds, and the bytes sent to it stay in the socket buffers unread.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  local_port_ = ntohs(addr.sin_port);

  start_relay();
  write_config(true, relay_->url(), relay_->token());
  TunnelLimits limits;
  // As in the test before, neither time limit may end the session, or the caller would see an
  // error instead of a full connection.
  limits.write = 600s;
  limits.idle = 600s;
  start_service({}, limits);
  ASSERT_EQ(relay_->wait_for(of_type("tunnel_connected")).size(), 1u);
  const int caller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in pub{};
  pub.sin_family = AF_INET;
  pub.sin_port = htons(relay_->public_port());
  pub.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&pub), sizeof pub), 0);
  // Sending starts once the relay passes bytes on, after the desktop's "ready".
  ASSERT_FALSE(relay_->wait_for([](const Json& e) {
    return e.value("type", "") == "tunnel_frame" && e["frame"].value("type", "") == "ready";
  }).empty());
  timeval tv{0, 200000};
  ::setsockopt(caller, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The same ceiling and the same ten timeouts in a row as for the other direction; here the
  // test's own thread sends, so plain counters are enough.
  constexpr std::uint64_t kCeiling = std::uint64_t{256} << 20;
  std::uint64_t sent = 0;
  int refused_in_a_row = 0;
  std::string chunk(65536, 'y');
  while (refused_in_a_row < 10 && sent < kCeiling) {
    const ssize_t n = ::send(caller, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      refused_in_a_row = 0;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Ten in a row at 200 ms each. A single timeout may only mean that one of the hops was slow
      // for a moment.
      ++refused_in_a_row;
    } else {
      break;
    }
  }
  ::close(caller);
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  // The row stops at ten, so any other number means that the ceiling was reached or the connection
  // broke, and `sent` tells which is likelier.
  EXPECT_EQ(refused_in_a_row, 10) << sent;
  // 64 MiB leaves ample room for the buffers of each hop, yet lies far under the 256 MiB that an
  // unbounded queue would let through.
  EXPECT_LT(sent, std::uint64_t{64} << 20) << sent;
}

}  // namespace
}  // namespace velkor::relay
