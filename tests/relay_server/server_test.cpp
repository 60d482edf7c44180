// The relay service on loopback against scripted devices and raw phones: who gets in on either side, what a
// device is given of a phone's request, the caps and bounds a hostile peer meets (held sockets, slow heads,
// huge frames, unknown tunnel ids, another device's id), one device's slow phone against another device,
// tasks, and no token in any log line.
#include "relay_server/server.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "net/http_client.hpp"
#include "relay_server/registry.hpp"
#include "relay_wire/frames.hpp"
#include "scripted_device.hpp"
#include "support/hostile_peer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "utils/runtime.hpp"

namespace velkor::relay_server {
namespace {

using namespace std::chrono_literals;
using testing::DeviceScript;
using testing::ScriptedDevice;

// The phone server's answer to any request: 200 with the request's bytes as its body.
std::string echo(const std::string& request) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(request.size()) + "\r\n\r\n" +
         request;
}

// Sends `request` on a fresh connection and reads until the relay closes it (bounded).
std::string roundtrip(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit = 20s) {
  velkor::testing::RawConnection phone(port);
  std::size_t sent = 0;
  if (!phone.send_some(request, sent)) return {};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (sent < request.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    if (!phone.send_some(request, sent)) return {};
  }
  return phone.read_until_closed(limit).value_or("");
}

int status_of(const std::string& answer) {
  return answer.size() >= 12 && answer.starts_with("HTTP/1.") ? std::atoi(answer.c_str() + 9) : 0;
}

class RelayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_runtime_.start());
    ASSERT_TRUE(device_runtime_.start());
  }
  void TearDown() override {
    devices_.clear();
    if (server_) server_->stop();
    device_runtime_.stop();
    server_runtime_.stop();
  }

  AddedDevice add(const std::string& name) {
    auto added = DeviceRegistry(dir_.path()).add(name);
    EXPECT_TRUE(added) << added.error();
    return *added;
  }

  void start(ServerLimits limits = {}) {
    ServerOptions options;
    options.data_folder = dir_.path();
    options.device_listen = "127.0.0.1:0";
    options.public_listen = "127.0.0.1:0";
    options.limits = limits;
    auto started = RelayServer::start(server_runtime_, std::move(options));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }

  net::HttpResponse post(std::uint16_t port, const std::string& target, net::HttpHeaders headers, std::string body = {}) {
    net::HttpOptions options;
    options.total_timeout = 20s;
    net::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + target;
    request.headers = std::move(headers);
    request.body = std::move(body);
    auto got = net::HttpClient().send(request, options);
    // A refusal is an answer too.
    if (!got && got.error().kind() == net::HttpErrorKind::Status) {
      return net::HttpResponse{got.error().status_code(), got.error().headers(), got.error().body()};
    }
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? *got : net::HttpResponse{};
  }

  // A new caller token for the device, through the rotation call as the desktop makes it.
  std::string caller_token(const AddedDevice& device) {
    const auto answer = post(server_->device_port(), "/admin/rotate-caller-token", {{"X-Relay-Token", device.token}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto parsed = Json::parse(answer.body, nullptr, false);
    return parsed.is_object() ? parsed.value("caller_token", "") : "";
  }

  ScriptedDevice& connect(DeviceScript script) {
    script.port = server_->device_port();
    devices_.push_back(std::make_unique<ScriptedDevice>(device_runtime_, std::move(script)));
    return *devices_.back();
  }

  velkor::testing::TempDir dir_;
  Runtime server_runtime_{1};
  Runtime device_runtime_{1};
  std::unique_ptr<RelayServer> server_;
  std::vector<std::unique_ptr<ScriptedDevice>> devices_;
};

TEST_F(RelayServerTest, DevicesGetInWithTheirOwnTokenOnlyAndGuessesAreHeldOff) {
  velkor::testing::LogCapture logs;
  const auto laptop = add("laptop");
  const auto desk = add("desk");
  ServerLimits limits;
  limits.guesses = 6;
  start(limits);
  struct Case {
    const char* name;
    std::string path;
    std::string id;
    std::string token;
    int status;
  };
  const Case cases[] = {
      {"its own id and token", "/ws/tunnel", laptop.record.id, laptop.token, 101},
      {"the task channel too", "/ws/device", laptop.record.id, laptop.token, 101},
      {"another device's id with its own token", "/ws/tunnel", desk.record.id, laptop.token, 401},
      {"a wrong token", "/ws/device", laptop.record.id, "0123456789abcdef0123456789abcdef", 401},
      {"an unknown device", "/ws/tunnel", "dev-unknown", laptop.token, 401},
      {"no token", "/ws/tunnel", laptop.record.id, "", 401},
      {"a path that is none", "/ws/other", laptop.record.id, laptop.token, 404},
  };
  for (const auto& c : cases) {
    auto& device = connect({.path = c.path, .id = c.id, .token = c.token});
    EXPECT_EQ(device.status(), c.status) << c.name;
  }
  // Not an upgrade at all.
  EXPECT_EQ(status_of(roundtrip(server_->device_port(), "GET /ws/tunnel?device_id=" + laptop.record.id +
                                                           " HTTP/1.1\r\nHost: r\r\nAuthorization: Bearer " +
                                                           laptop.token + "\r\n\r\n")),
            400);
  // The rotation names no device: the device token alone says whose.
  EXPECT_FALSE(caller_token(desk).empty());
  EXPECT_EQ(post(server_->device_port(), "/admin/rotate-caller-token", {{"X-Relay-Token", "nope"}}).status, 401);
  EXPECT_EQ(post(server_->device_port(), "/admin/rotate-caller-token", {}).status, 401);
  // Six wrong ones from this address: from now on even the right token waits out the window.
  auto& held = connect({.path = "/ws/tunnel", .id = desk.record.id, .token = desk.token});
  EXPECT_EQ(held.status(), 429);
  EXPECT_EQ(post(server_->device_port(), "/admin/rotate-caller-token", {{"X-Relay-Token", desk.token}}).status, 429);

  devices_.clear();
  server_->stop();
  for (const auto& [level, message] : logs.events()) {
    EXPECT_EQ(message.find(laptop.token), std::string::npos) << message;
    EXPECT_EQ(message.find(desk.token), std::string::npos) << message;
  }
}

TEST_F(RelayServerTest, PhonesShowTheCallerTokenAndDevicesNeverSeeOne) {
  velkor::testing::LogCapture logs;
  const auto laptop = add("laptop");
  const auto desk = add("desk");
  start();
  const std::string caller = caller_token(laptop);
  const std::string other = caller_token(desk);
  const auto port = server_->public_port();
  const std::string page = "GET /?device=" + laptop.record.id + " HTTP/1.1\r\nHost: relay.test\r\nSec-Fetch-Mode: navigate\r\n";
  const std::string call = "GET /boot HTTP/1.1\r\nHost: relay.test\r\nX-Tunnel-Device: " + laptop.record.id + "\r\n";

  // Offline first: the right token, no tunnel.
  EXPECT_EQ(status_of(roundtrip(port, call + "X-Relay-Caller-Token: " + caller + "\r\nConnection: close\r\n\r\n")), 503);

  auto& device = connect({.path = "/ws/tunnel", .id = laptop.record.id, .token = laptop.token, .answer = echo,
                          .close_after_answer = false});
  ASSERT_EQ(device.status(), 101);
  ASSERT_TRUE(velkor::testing::wait_until([&] { return server_->counts().devices == 1; }));

  struct Refused {
    const char* name;
    std::string request;
    int status;
    std::string says;
  };
  const Refused refused[] = {
      {"no token", call + "Connection: close\r\n\r\n", 403, "调用凭据无效"},
      {"a wrong token", call + "X-Relay-Caller-Token: " + other + "\r\nConnection: close\r\n\r\n", 403, "调用凭据无效"},
      {"another device's cookie", call + "Cookie: velkor_caller_" + desk.record.id + "=" + other + "\r\nConnection: close\r\n\r\n",
       403, "调用凭据无效"},
      {"a page without a token asks for one", page + "Connection: close\r\n\r\n", 403, "<form method=\"post\" action=\"/_relay/sign-in\">"},
      {"no device named", "GET /boot HTTP/1.1\r\nHost: r\r\nConnection: close\r\n\r\n", 400, "请求没有指明设备"},
  };
  for (const auto& r : refused) {
    const auto answer = roundtrip(port, r.request);
    EXPECT_EQ(status_of(answer), r.status) << r.name << ": " << answer;
    EXPECT_NE(answer.find(r.says), std::string::npos) << r.name << ": " << answer;
  }
  EXPECT_TRUE(device.requests().empty());

  // The scanned link: the token goes into a cookie and out of the address.
  const auto moved = roundtrip(port, "GET /?device=" + laptop.record.id + "&caller_token=" + caller +
                                        "&t=1 HTTP/1.1\r\nHost: relay.test\r\nSec-Fetch-Mode: navigate\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(moved), 303) << moved;
  EXPECT_NE(moved.find("Location: /?device=" + laptop.record.id + "&t=1\r\n"), std::string::npos) << moved;
  EXPECT_NE(moved.find("Set-Cookie: velkor_caller_" + laptop.record.id + "=" + caller + "; Path=/;"), std::string::npos) << moved;

  // With the cookie: two requests on one connection, one tunnel id, and what the device got carries no
  // caller token of any device.
  const std::string cookie = "Cookie: theme=dark; velkor_caller_" + laptop.record.id + "=" + caller + "; velkor_caller_" +
                             desk.record.id + "=" + other + "\r\n";
  const auto both = roundtrip(port, call + cookie + "\r\n" + "GET /d/" + laptop.record.id +
                                       "/assets/app.js HTTP/1.1\r\nHost: relay.test\r\n" + cookie + "Connection: close\r\n\r\n");
  EXPECT_EQ(status_of(both), 200) << both;
  EXPECT_NE(both.find("GET /d/" + laptop.record.id + "/assets/app.js"), std::string::npos) << both;
  const auto carried = device.requests();
  ASSERT_EQ(carried.size(), 1u);
  const std::string& bytes = carried.begin()->second;
  EXPECT_EQ(bytes.find(caller), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find(other), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("Cookie: theme=dark\r\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("GET /boot HTTP/1.1\r\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("X-Tunnel-Device: " + laptop.record.id), std::string::npos) << bytes;

  // A new caller token: the old cookie is refused, and told to go.
  const std::string renewed = caller_token(laptop);
  const auto stale = roundtrip(port, call + cookie + "Connection: close\r\n\r\n");
  EXPECT_EQ(status_of(stale), 403) << stale;
  EXPECT_NE(stale.find("Set-Cookie: velkor_caller_" + laptop.record.id + "=; Path=/; Max-Age=0"), std::string::npos) << stale;
  EXPECT_EQ(status_of(roundtrip(port, call + "X-Relay-Caller-Token: " + renewed + "\r\nConnection: close\r\n\r\n")), 200);

  // The sign-in form sets the cookie too.
  const std::string form = "device=" + laptop.record.id + "&caller_token=" + renewed;
  const auto signed_in = roundtrip(port, "POST /_relay/sign-in HTTP/1.1\r\nHost: r\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                        "Content-Length: " + std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form);
  EXPECT_EQ(status_of(signed_in), 303) << signed_in;
  EXPECT_NE(signed_in.find("Location: /?device=" + laptop.record.id), std::string::npos) << signed_in;

  devices_.clear();
  server_->stop();
  for (const auto& [level, message] : logs.events()) {
    for (const auto* secret : {&caller, &other, &renewed, &laptop.token, &desk.token}) {
      EXPECT_EQ(message.find(*secret), std::string::npos) << message;
    }
  }
}

TEST_F(RelayServerTest, HeldSocketsAndSlowHeadsAreCut) {
  ServerLimits limits;
  limits.per_address = 4;
  limits.header = 500ms;
  limits.header_bytes = 2048;
  start(limits);
  const auto port = server_->public_port();
  std::vector<velkor::testing::RawConnection> held;
  for (int i = 0; i < 4; ++i) held.emplace_back(port);
  ASSERT_TRUE(velkor::testing::wait_until([&] { return server_->counts().connections == 4; }));
  // The address holds its share: one more is closed at once, answered nothing.
  velkor::testing::RawConnection fifth(port);
  EXPECT_EQ(fifth.read_until_closed(10s).value_or("(nothing before the time ran out)"), "");
  // The four that send nothing are cut when the bound passes.
  for (auto& c : held) EXPECT_EQ(c.read_until_closed(20s).value_or("(still open)"), "");
  ASSERT_TRUE(velkor::testing::wait_until([&] { return server_->counts().connections == 0; }));

  // A head a byte at a time never gets past the bound either.
  velkor::testing::RawConnection slow(port);
  const std::string head = "GET /boot HTTP/1.1\r\nHost: relay.test\r\nX-Padding: " + std::string(200, 'p') + "\r\n\r\n";
  bool cut = false;
  for (std::size_t at = 0; at < head.size() && !cut; ++at) {
    std::size_t sent = 0;
    cut = !slow.send_some(head.substr(at, 1), sent);
    std::this_thread::sleep_for(20ms);
    char byte = 0;
    const auto n = ::recv(slow.fd(), &byte, 1, MSG_DONTWAIT);
    cut = cut || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  EXPECT_TRUE(cut) << "a head trickled over " << head.size() * 20 << " ms was read to its end";
  // A head past its limit is refused with 431.
  EXPECT_EQ(status_of(roundtrip(port, "GET / HTTP/1.1\r\nX: " + std::string(4096, 'x') + "\r\n\r\n")), 431);
}

TEST_F(RelayServerTest, UnknownTunnelIdsChangeNothingAndAHugeMessageEndsOnlyItsDevice) {
  const auto laptop = add("laptop");
  ServerLimits limits;
  limits.device_message = 64 * 1024;
  start(limits);
  const std::string caller = caller_token(laptop);
  auto& device = connect({.path = "/ws/tunnel", .id = laptop.record.id, .token = laptop.token, .answer = echo});
  ASSERT_EQ(device.status(), 101);
  // Frames for ids the relay never opened (its first is "t1"), one of the relay's own kind, and garbage. The
  // phone's request below opens t1 after them: they come first on the connection.
  for (const char* frame : {R"({"type":"data","tunnel_id":"t99","data":"aGk="})", R"({"type":"close","tunnel_id":"t2"})",
                            R"({"type":"ready","tunnel_id":"nope"})", R"({"type":"error","tunnel_id":"x","message":"m"})",
                            R"({"type":"open","tunnel_id":"t1"})", "not json", R"({"type":"data","tunnel_id":"t3","data":"!!!!"})"}) {
    device.send(frame);
  }
  const std::string call = "GET /health HTTP/1.1\r\nHost: r\r\nX-Tunnel-Device: " + laptop.record.id +
                           "\r\nX-Relay-Caller-Token: " + caller + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(status_of(roundtrip(server_->public_port(), call)), 200);

  // A message past the limit: this device's connection ends, the service goes on.
  device.send(std::string(100 * 1024, 'x'));
  ASSERT_TRUE(velkor::testing::wait_until([&] { return device.closed(); }));
  ASSERT_TRUE(velkor::testing::wait_until([&] { return server_->counts().devices == 0; }));
  auto& again = connect({.path = "/ws/tunnel", .id = laptop.record.id, .token = laptop.token, .answer = echo});
  ASSERT_EQ(again.status(), 101);
  EXPECT_EQ(status_of(roundtrip(server_->public_port(), call)), 200);
}

// The service's share of devices, a device's share of phones, and a desktop that answers nothing (not even
// the heartbeat's pings) given up, so its place goes to the next one.
TEST_F(RelayServerTest, DeviceAndPhoneCapsHoldAndASilentDeviceIsGivenUp) {
  const auto laptop = add("laptop");
  const auto desk = add("desk");
  ServerLimits limits;
  limits.devices = 1;
  limits.callers_per_device = 2;
  limits.heartbeat = 200ms;
  limits.device_idle = 1s;
  start(limits);
  const std::string caller = caller_token(laptop);
  // Reads the tunnel's requests and answers none, so each phone keeps its place.
  auto& device = connect({.path = "/ws/tunnel", .id = laptop.record.id, .token = laptop.token});
  ASSERT_EQ(device.status(), 101);
  ASSERT_TRUE(velkor::testing::wait_until([&] { return server_->counts().devices == 1; }));
  EXPECT_EQ(connect({.path = "/ws/tunnel", .id = desk.record.id, .token = desk.token}).status(), 503)
      << "a second device past the service's share";

  const std::string request = "GET /boot HTTP/1.1\r\nHost: r\r\nX-Tunnel-Device: " + laptop.record.id +
                              "\r\nX-Relay-Caller-Token: " + caller + "\r\n\r\n";
  std::vector<velkor::testing::RawConnection> phones;
  for (int i = 0; i < 2; ++i) {
    phones.emplace_back(server_->public_port());
    std::size_t sent = 0;
    ASSERT_TRUE(phones.back().send_some(request, sent));
  }
  ASSERT_TRUE(velkor::testing::wait_until([&] { return device.requests().size() == 2; }));
  const auto third = roundtrip(server_->public_port(), request.substr(0, request.size() - 2) + "Connection: close\r\n\r\n");
  EXPECT_EQ(status_of(third), 503) << third;
  EXPECT_NE(third.find("这台电脑的连接已满"), std::string::npos) << third;
  phones.clear();
  devices_.clear();
  ASSERT_TRUE(velkor::testing::wait_until([&] { return server_->counts().devices == 0; }));

  // A desktop that upgrades and then stays silent.
  velkor::testing::RawConnection silent(server_->device_port());
  const std::string upgrade = "GET /ws/tunnel?device_id=" + desk.record.id +
                              " HTTP/1.1\r\nHost: r\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                              "Authorization: Bearer " + desk.token + "\r\n\r\n";
  std::size_t sent = 0;
  ASSERT_TRUE(silent.send_some(upgrade, sent));
  std::string got;
  ASSERT_TRUE(velkor::testing::wait_until([&] {
    char buf[4096];
    const auto n = ::recv(silent.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    return got.find("\r\n\r\n") != std::string::npos;
  }));
  ASSERT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
  ASSERT_TRUE(velkor::testing::wait_until([&] { return server_->counts().devices == 1; }));
  // Its pings and heartbeats go unanswered: it is cut, and the next device takes the place.
  EXPECT_TRUE(velkor::testing::wait_until([&] { return server_->counts().devices == 0; }, 30s));
  EXPECT_TRUE(velkor::testing::wait_until([&] {
    char buf[4096];
    const auto n = ::recv(silent.fd(), buf, sizeof buf, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  })) << "the silent desktop's connection is still open";
  EXPECT_EQ(connect({.path = "/ws/tunnel", .id = laptop.record.id, .token = laptop.token}).status(), 101);
}

// The operator's changes count while the service runs: a device added is let in (the list is looked at
// again within a second), one removed is disconnected at its next heartbeat, the others stay.
TEST_F(RelayServerTest, TheDeviceListIsFollowedWhileServing) {
  const auto first = add("first");
  ServerLimits limits;
  limits.heartbeat = 200ms;
  // The new device is refused until the list is read again: those tries are not guesses held against it.
  limits.guesses = 1'000'000;
  start(limits);
  const auto second = add("second");
  ScriptedDevice* joined = nullptr;
  ASSERT_TRUE(velkor::testing::wait_until([&] {
    auto& device = connect({.path = "/ws/tunnel", .id = second.record.id, .token = second.token});
    joined = device.status() == 101 ? &device : nullptr;
    return joined != nullptr;
  }, 20s));
  auto& kept = connect({.path = "/ws/tunnel", .id = first.record.id, .token = first.token});
  ASSERT_EQ(kept.status(), 101);
  ASSERT_TRUE(DeviceRegistry(dir_.path()).remove("second"));
  EXPECT_TRUE(velkor::testing::wait_until([&] { return joined->closed(); }, 20s));
  EXPECT_TRUE(velkor::testing::wait_until([&] { return server_->counts().devices == 1; }, 20s));
  EXPECT_FALSE(kept.closed());
}

TEST_F(RelayServerTest, OneDevicesSlowPhoneNeverStallsAnotherDevice) {
  const auto slow_home = add("slow");
  const auto quick_home = add("quick");
  ServerLimits limits;
  limits.caller_buffer = 256 * 1024;
  limits.slow_caller = 1500ms;
  start(limits);
  const std::string slow_caller = caller_token(slow_home);
  const std::string quick_caller = caller_token(quick_home);
  const std::string big = "HTTP/1.1 200 OK\r\nContent-Length: 33554432\r\n\r\n" + std::string(32 << 20, 'b');
  auto& slow = connect({.path = "/ws/tunnel", .id = slow_home.record.id, .token = slow_home.token,
                        .answer = [&](const std::string&) { return big; }});
  auto& quick = connect({.path = "/ws/tunnel", .id = quick_home.record.id, .token = quick_home.token, .answer = echo});
  ASSERT_EQ(slow.status(), 101);
  ASSERT_EQ(quick.status(), 101);

  // A phone that asks for 32 MiB and reads none of it.
  velkor::testing::RawConnection stalled;
  int small = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stalled.connect_to(server_->public_port());
  const std::string request = "GET /big HTTP/1.1\r\nHost: r\r\nX-Tunnel-Device: " + slow_home.record.id +
                              "\r\nX-Relay-Caller-Token: " + slow_caller + "\r\n\r\n";
  std::size_t sent = 0;
  ASSERT_TRUE(stalled.send_some(request, sent));
  ASSERT_TRUE(slow.wait_for([](const std::vector<std::string>& got) {
    return std::any_of(got.begin(), got.end(), [](const std::string& t) { return t.find("\"type\":\"open\"") != std::string::npos; });
  }));

  // Meanwhile the other device's phone is answered at once.
  const auto started = std::chrono::steady_clock::now();
  const auto answer = roundtrip(server_->public_port(), "GET /q HTTP/1.1\r\nHost: r\r\nX-Tunnel-Device: " + quick_home.record.id +
                                                         "\r\nX-Relay-Caller-Token: " + quick_caller + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - started, limits.slow_caller) << "the quick device waited for the slow phone";

  // The phone that reads nothing is given up, and its device is told.
  ASSERT_TRUE(slow.wait_for([](const std::vector<std::string>& got) {
    return std::any_of(got.begin(), got.end(), [](const std::string& t) { return t.find("\"type\":\"close\"") != std::string::npos; });
  }, 30s));
  char byte = 0;
  EXPECT_TRUE(velkor::testing::wait_until([&] {
    const auto n = ::recv(stalled.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n > 0) {
      // Drain what the kernel holds to see the end behind it.
      char sink[65536];
      while (::recv(stalled.fd(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
      return false;
    }
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }, 30s));
}

TEST_F(RelayServerTest, TasksAreCarriedToTheDeviceAndAnswered) {
  const auto laptop = add("laptop");
  ServerLimits limits;
  limits.task_wait = 800ms;
  limits.task_bytes = 1024;
  start(limits);
  const std::string caller = caller_token(laptop);
  const auto task = [&](const std::string& body, const std::string& token = "") {
    return post(server_->public_port(), "/_relay/task?device=" + laptop.record.id,
                {{"Content-Type", "application/json"}, {"X-Relay-Caller-Token", token.empty() ? caller : token}}, body);
  };
  EXPECT_EQ(task(R"({"content":"hi"})").status, 503);  // no task channel yet
  auto& device = connect({.path = "/ws/device", .id = laptop.record.id, .token = laptop.token, .task =
                              [](const std::string& id, const std::string& content) -> std::optional<std::string> {
                                if (content == "slow") return std::nullopt;
                                if (content == "fail") return relay::device_error(id, "Task is already running");
                                return relay::device_result(id, "echo:" + content);
                              }});
  ASSERT_EQ(device.status(), 101);
  ASSERT_TRUE(velkor::testing::wait_until([&] { return server_->counts().devices == 1; }));
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"answered", R"({"content":"你好"})", 200, R"("type":"result")"},
      {"refused by the desktop", R"({"content":"fail"})", 200, R"("message":"Task is already running")"},
      {"never answered", R"({"content":"slow"})", 504, "没有得到答复"},
      {"no content", R"({"text":"x"})", 400, "content"},
      {"not JSON", "hello", 400, "content"},
      {"too large", R"({"content":")" + std::string(2000, 'x') + R"("})", 413, "请求体过大"},
  };
  for (const auto& c : cases) {
    const auto got = task(c.body);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    EXPECT_NE(got.body.find(c.says), std::string::npos) << c.name << ": " << got.body;
  }
  EXPECT_NE(task(R"({"content":"你好"})").body.find(R"("content":"echo:你好")"), std::string::npos);
  EXPECT_EQ(task(R"({"content":"hi"})", "0123456789abcdef0123456789abcdef").status, 403);
  EXPECT_EQ(server_->counts().tasks, 0u);
}

}  // namespace
}  // namespace velkor::relay_server
