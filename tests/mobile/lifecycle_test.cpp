#include "mobile/lifecycle.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "mobile/mobile_client.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "utils/fs.hpp"
#include "utils/runtime.hpp"

namespace velkor::mobile {
namespace {

using test::fetch;
using test::legacy_hash;

class MobileLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.start());
    host_.runtime = &runtime_;
    host_.token = std::make_shared<RwLocked<std::string>>();
    // The server's channel joins the application's events while it runs: here, this slot.
    host_.join_events = [this](std::shared_ptr<EventChannel> channel) -> std::shared_ptr<void> {
      *slot_.lock() = std::move(channel);
      return std::shared_ptr<void>(nullptr, [this](void*) { *slot_.lock() = nullptr; });
    };
    host_.server = std::make_shared<Locked<std::unique_ptr<MobileServer>>>();
    host_.config_path = dir_.path() / "velkor" / "mobile_server.json";
    // The route to loopback is loopback: no LAN address, and the test names no other host.
    host_.lan_probe = "127.0.0.1";
  }
  void TearDown() override {
    (void)stop_server(host_);
    runtime_.stop();
  }
  // Not a port the server got from the system and gave back: another program's outgoing connection can
  // take such a port before the server binds it again (two suites at once did), and the server then
  // falls back to a port of the system's choosing.
  std::uint16_t free_port() { return velkor::testing::unused_loopback_port(); }

  testing::TempDir dir_;
  Runtime runtime_{2};
  Locked<std::shared_ptr<EventChannel>> slot_;
  MobileHost host_;
};

TEST_F(MobileLifecycleTest, FirstStartMakesAndStoresTheTokenAndTheCommandStoresTheBoundPort) {
  auto status = command_start(host_, 0);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->running);
  EXPECT_NE(status->port, 0);
  EXPECT_EQ(status->token.size(), 32u);
  EXPECT_EQ(status->lan_url, std::nullopt);
  // Started by the command, the server listens on every interface, whether or not a local address was found.
  EXPECT_TRUE(status->listen_all);
  EXPECT_TRUE(current_status(host_).listen_all);
  EXPECT_TRUE(*slot_.lock());
  const auto config = load_config(host_.config_path);
  EXPECT_TRUE(config.enabled);
  EXPECT_EQ(config.port, status->port);
  EXPECT_EQ(config.token, status->token);
  EXPECT_EQ(fetch(status->port, "GET", "/health").status, 200);
  // Running: the same server answers, with the configured port.
  auto again = command_start(host_, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, status->port);
  EXPECT_EQ(again->token, status->token);
  ASSERT_TRUE(command_stop(host_));
  EXPECT_FALSE(*slot_.lock());
  EXPECT_FALSE(current_status(host_).running);
  EXPECT_FALSE(load_config(host_.config_path).enabled);
  EXPECT_THROW(fetch(status->port, "GET", "/health"), std::exception);
  EXPECT_TRUE(command_stop(host_));  // stopping when stopped succeeds
}

// A server that no longer accepts was reported running, and a start answered "running" without one.
TEST_F(MobileLifecycleTest, AServerThatNoLongerAcceptsIsNotReportedRunningAndIsReplacedOnStart) {
  auto status = command_start(host_, 0);
  ASSERT_TRUE(status) << status.error();
  {
    auto held = host_.server->lock();
    ASSERT_TRUE(*held);
    (*held)->stop();  // its accept loop ends; the server object stays held
  }
  EXPECT_FALSE(current_status(host_).running);
  auto again = command_start(host_, 0);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->running);
  EXPECT_TRUE(current_status(host_).running);
  EXPECT_EQ(fetch(again->port, "GET", "/health").status, 200);
}

TEST_F(MobileLifecycleTest, TakenPortFallsBackToOneOfTheSystems) {
  auto first = start_server(host_, 0, Exposure::LoopbackOnly);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->listen_all);
  EXPECT_FALSE(current_status(host_).listen_all);
  MobileHost other = host_;
  other.join_events = nullptr;
  other.events_joined = std::make_shared<Locked<std::shared_ptr<void>>>();
  other.server = std::make_shared<Locked<std::unique_ptr<MobileServer>>>();
  ASSERT_TRUE(save_config({.enabled = false, .port = first->port, .token = "", .password_hash = ""}, host_.config_path));
  auto second = start_server(other, first->port, Exposure::LoopbackOnly);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->port, first->port);
  // It fell back to the port held for this, which the window's policy admits beside the configured one
  // (the copy of the host holds the same).
  EXPECT_EQ(second->port, host_.fallback->port());
  EXPECT_EQ(local_ports(other), (std::vector<std::uint16_t>{first->port, second->port}));
  EXPECT_EQ(local_ports(host_), (std::vector<std::uint16_t>{first->port, second->port}));
  (void)stop_server(other);
}

// A loopback listener of another program.
struct Squatter {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  // Binds `port` on `address` (0 for one of the system's); listens unless told not to.
  bool take(std::uint32_t address, std::uint16_t wanted, bool listen = true) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(address);
    at.sin_port = htons(wanted);
    socklen_t len = sizeof at;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return false;
    if (listen && ::listen(fd, 4) != 0) return false;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) return false;
    port = ntohs(at.sin_port);
    return true;
  }
  ~Squatter() { ::close(fd); }
};

// The window's pages build their policy at load from local_ports(); a server started after that and
// pushed off its configured port lands on a port they already admit, so they frame it without a reload.
TEST_F(MobileLifecycleTest, AServerStartedAfterThePagesLoadedFallsBackToAPortTheyAlreadyAdmit) {
  Squatter other_program;
  ASSERT_TRUE(other_program.take(INADDR_LOOPBACK, 0));
  ASSERT_TRUE(save_config({.enabled = false, .port = other_program.port, .token = "", .password_hash = ""},
                          host_.config_path));
  const auto admitted = local_ports(host_);  // what a page loaded now names
  ASSERT_EQ(admitted.size(), 2u) << "the configured port and the held one, no other";
  EXPECT_EQ(admitted[0], other_program.port);

  auto ensured = command_ensure(host_);
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ(ensured->port, admitted[1]);
  EXPECT_EQ(fetch(ensured->port, "GET", "/health").status, 200);
  EXPECT_EQ(local_ports(host_), admitted);

  // Stopped, the port stays held: another program cannot bind it, on any address.
  ASSERT_TRUE(stop_server(host_));
  Squatter late;
  EXPECT_FALSE(late.take(INADDR_LOOPBACK, admitted[1], false));
  EXPECT_EQ(errno, EADDRINUSE);
  // Phone access turned on later: on every interface, still on the admitted port.
  auto started = command_start(host_, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->port, admitted[1]);
  EXPECT_TRUE(started->listen_all);
  EXPECT_EQ(fetch(started->port, "GET", "/health").status, 200);
}

TEST_F(MobileLifecycleTest, EnsureListensOnLoopbackUntilPhoneAccessIsTurnedOn) {
  auto ensured = command_ensure(host_);
  ASSERT_TRUE(ensured);
  EXPECT_EQ((*host_.server->lock())->bind_address(), "127.0.0.1");
  EXPECT_FALSE(load_config(host_.config_path).enabled);
  auto started = command_start(host_, ensured->port);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*host_.server->lock())->bind_address(), "0.0.0.0");
  EXPECT_EQ(fetch(started->port, "GET", "/health").status, 200);
  // Ensure again while phone access is on keeps the server as it is.
  EXPECT_TRUE(command_ensure(host_));
  EXPECT_EQ((*host_.server->lock())->bind_address(), "0.0.0.0");
}

TEST_F(MobileLifecycleTest, RegeneratedTokenAndNewPasswordReplaceTheToken) {
  auto status = start_server(host_, 0, Exposure::LoopbackOnly);
  ASSERT_TRUE(status);
  const auto old_token = status->token;
  auto fresh = regenerate_token(host_);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, old_token);
  EXPECT_EQ(current_status(host_).token, *fresh);
  EXPECT_EQ(load_config(host_.config_path).token, *fresh);

  EXPECT_EQ(set_password(host_, "abcde").error(), "密码长度至少 6 位");
  ASSERT_TRUE(set_password(host_, "pass123"));
  const auto after_set = load_config(host_.config_path);
  EXPECT_NE(after_set.token, *fresh);
  EXPECT_EQ(after_set.password_hash.rfind("$argon2id$", 0), 0u);
  EXPECT_TRUE(current_status(host_).password_set);
  // The same password again changes nothing.
  ASSERT_TRUE(set_password(host_, "pass123"));
  EXPECT_EQ(load_config(host_.config_path), after_set);
  auto paired = fetch(status->port, "POST", "/pair", {{"Content-Type", "application/json"}}, R"({"password":"pass123"})");
  EXPECT_EQ(paired.body, std::string(R"({"token":")") + after_set.token + "\"}");
}

// A pairing password an older version stored (its salted SHA-256), set again as it was: the paired phones
// keep their token and their stream, and the file stays as it is (the next pairing with it stores its new
// form).
TEST_F(MobileLifecycleTest, TheSamePasswordAnOlderVersionStoredKeepsThePairedPhones) {
  const std::string legacy = legacy_hash("00112233445566778899aabbccddeeff", "pass123");
  ASSERT_TRUE(save_config({.enabled = true, .port = 0, .token = "0123456789abcdef0123456789abcdef", .password_hash = legacy},
                          host_.config_path));
  const std::string before = read_file_bytes(host_.config_path).value();
  // The token in memory is the file's, as the application reads it at its start.
  *host_.token->lock() = load_config(host_.config_path).token;
  auto status = start_server(host_, 0, Exposure::LoopbackOnly);
  ASSERT_TRUE(status);
  test::WsClient paired_phone(status->port, "/ws", {{"X-Mobile-Token", "0123456789abcdef0123456789abcdef"}});
  EXPECT_EQ(paired_phone.read(), R"({"type":"ws_connected"})");

  ASSERT_TRUE(set_password(host_, "pass123"));
  EXPECT_EQ(current_status(host_).token, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(read_file_bytes(host_.config_path).value(), before) << "the file was rewritten";
  // The phone still follows the desktop: the next event reaches it.
  (*slot_.lock())->send(R"({"type":"after_password"})");
  std::optional<std::string> frame;
  do {
    frame = paired_phone.read();
  } while (frame && *frame != R"({"type":"after_password"})");
  EXPECT_TRUE(frame.has_value()) << "the paired phone was cut off";
  auto paired = fetch(status->port, "POST", "/pair", {{"Content-Type", "application/json"}}, R"({"password":"pass123"})");
  EXPECT_EQ(paired.body, R"({"token":"0123456789abcdef0123456789abcdef"})");
}

TEST_F(MobileLifecycleTest, ANewTokenOrPasswordEndsTheStreamsOfTheOldToken) {
  auto status = start_server(host_, 0, Exposure::LoopbackOnly);
  ASSERT_TRUE(status);
  test::WsClient before_regenerate(status->port, "/ws", {{"X-Mobile-Token", status->token}});
  EXPECT_EQ(before_regenerate.read(), R"({"type":"ws_connected"})");
  auto fresh = regenerate_token(host_);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(before_regenerate.closed_by_server());
  // A close frame that says the credentials no longer hold (policy), so the phone pairs again.
  EXPECT_EQ(before_regenerate.close_code(), 1008u);
  test::WsClient before_password(status->port, "/ws", {{"X-Mobile-Token", *fresh}});
  EXPECT_EQ(before_password.read(), R"({"type":"ws_connected"})");
  ASSERT_TRUE(set_password(host_, "pass123"));
  EXPECT_TRUE(before_password.closed_by_server());
  EXPECT_EQ(before_password.close_code(), 1008u);
}

TEST_F(MobileLifecycleTest, AutostartOnlyWhenEnabled) {
  autostart(host_);
  EXPECT_FALSE(current_status(host_).running);
  const auto port = free_port();
  ASSERT_TRUE(save_config({.enabled = true, .port = port, .token = "", .password_hash = ""}, host_.config_path));
  autostart(host_);
  EXPECT_TRUE(current_status(host_).running);
  EXPECT_EQ(current_status(host_).port, port);
}

TEST(MobileStatus, SerialisesInItsMemberOrder) {
  EXPECT_EQ(to_json(MobileServerStatus{.running = false, .port = 1, .token = "t", .lan_url = std::nullopt,
                                       .password_set = true})
                .dump(),
            R"({"running":false,"port":1,"token":"****","lan_url":null,"password_set":true,"listen_all":false})");
  // The token never reaches a status in the clear: only whether there is one, and its last four characters.
  EXPECT_EQ(to_json(MobileServerStatus{.token = "0123456789abcdef"}).at("token"), "****cdef");
  EXPECT_EQ(to_json(MobileServerStatus{}).at("token"), "");
  EXPECT_EQ(primary_lan_ip("127.0.0.1"), std::nullopt);
}

}  // namespace
}  // namespace velkor::mobile
