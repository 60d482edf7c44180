// The relay client against the relay service that ships (velkor-relay, a child process on loopback): its
// device provisioned with the program's own command, tasks answered over the task channel, the phone
// server reached through the tunnel with the caller token (the phone page in headless Chromium too), a
// rotation that refuses the old caller token, a relay killed and started again, a wrong device token held
// as a fault, and the same over TLS with a certificate file.

#include <gtest/gtest.h>

#include "mobile/server.hpp"
#include "net/local_stream.hpp"
#include "client_fixture.hpp"
#include "real_relay.hpp"
#include "relay/commands.hpp"
#include "relay/service.hpp"
#include "support/temp_env.hpp"
#include "support/test_certificate.hpp"
#include "support/wait_until.hpp"
#include "net/http_client.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/runtime.hpp"

namespace velkor::relay {
namespace {

using namespace std::chrono_literals;
using testing::RealRelay;
using testing::RealRelayOptions;

bool up(const ChannelState& s) { return std::holds_alternative<Connected>(s); }

class RelayServiceTest : public testing::ClientFixture {
 protected:

  void start_relay(RealRelayOptions options = {}) {
    options.data = dir_.path() / "relay";
    device_ = RealRelay::add_device(options.data, "laptop");
    relay_ = std::make_unique<RealRelay>(std::move(options));
  }

  void start_service(std::string token = {}) {
    RelayClientConfig config{.enabled = true, .url = relay_->url(), .device_id = device_.id,
                             .token = token.empty() ? device_.token : token, .caller_token = "", .public_url = ""};
    ASSERT_TRUE(save_config(config, path()));
    RelayServiceDeps deps;
    deps.runtime = &runtime_;
    deps.pool = pool_;
    deps.config_path = path();
    deps.handle_task = [](std::string content, const CancelFlag&) -> TaskOutcome {
      if (content == "busy") return std::unexpected(std::string("Task is already running, please wait for completion"));
      return "echo:" + content;
    };
    deps.local_port = [this]() -> std::optional<std::uint16_t> {
      if (phone_) return phone_->port();
      return std::nullopt;
    };
    // As the application has it: the relayed connections reach the phone server within the process.
    deps.local_serve = [this](net::LocalStream stream) { return phone_ && phone_->serve_tunnel(std::move(stream)); };
    service_ = std::make_shared<RelayService>(std::move(deps));
    host_.config_path = path();
    host_.service = service_;
    service_->spawn();
  }

  bool both_connected(std::chrono::milliseconds limit = 60s) {
    return velkor::testing::wait_until([&] {
      const auto state = service_->state();
      return up(state.relay) && up(state.tunnel);
    }, limit);
  }

  // The caller token the desktop holds, got from the relay the way its rotation command gets it; the
  // loops it restarts are up again when it returns.
  std::string rotate() {
    auto answer = relay_caller_token_rotate(host_);
    EXPECT_TRUE(answer) << answer.error();
    EXPECT_TRUE(both_connected()) << to_json(service_->state()).dump();
    return load_config(path()).caller_token;
  }

  // The relay, the phone server and the desktop's loops up, and the caller token a phone shows.
  std::string everything_up() {
    start_relay();
    start_phone();
    start_service();
    EXPECT_TRUE(both_connected()) << to_json(service_->state()).dump();
    return rotate();
  }

  // A phone's request at the relay's public side; the status, or 0 when it got no answer.
  net::HttpResponse phone(const std::string& method, const std::string& target, const std::string& caller,
                          std::string body = {}) {
    net::HttpRequest request;
    request.method = method;
    request.url = relay_->public_base() + target;
    request.headers = {{"X-Tunnel-Device", device_.id}, {"Content-Type", "application/json"}};
    if (!caller.empty()) request.headers.push_back({"X-Relay-Caller-Token", caller});
    if (!body.empty()) request.body = std::move(body);
    net::HttpOptions options;
    options.total_timeout = 30s;
    if (certificate_) options.ca_file = certificate_->cert.string();
    auto got = net::HttpClient().send(request, options);
    if (!got && got.error().kind() == net::HttpErrorKind::Status) {
      return {got.error().status_code(), got.error().headers(), got.error().body()};
    }
    return got ? *got : net::HttpResponse{};
  }

  testing::ProvisionedDevice device_;
  std::unique_ptr<RealRelay> relay_;
  std::optional<velkor::testing::TestCertificate> certificate_;
};

TEST_F(RelayServiceTest, TasksAndThePhoneServerAreReachedWithTheCallerTokenOnly) {
  const std::string caller = everything_up();
  ASSERT_EQ(caller.size(), 32u);

  const auto task = phone("POST", "/_relay/task", caller, R"({"content":"你好"})");
  EXPECT_EQ(task.status, 200) << task.body;
  EXPECT_NE(task.body.find(R"("content":"echo:你好")"), std::string::npos) << task.body;
  const auto refused = phone("POST", "/_relay/task", caller, R"({"content":"busy"})");
  EXPECT_NE(refused.body.find(R"("type":"error")"), std::string::npos) << refused.body;

  const auto health = phone("GET", "/health", caller);
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_NE(health.body.find("velkor-mobile"), std::string::npos) << health.body;
  EXPECT_EQ(phone("GET", "/health", "").status, 403);

  // A new caller token: the old one is refused from now on, the new one goes through.
  const std::string renewed = rotate();
  ASSERT_NE(renewed, caller);
  EXPECT_EQ(phone("GET", "/health", caller).status, 403);
  EXPECT_EQ(phone("GET", "/health", renewed).status, 200);

  // No token of either kind in what the relay logged.
  const auto logged = relay_->log();
  EXPECT_NE(logged.find(device_.id), std::string::npos);
  for (const std::string& secret : {caller, renewed, device_.token}) EXPECT_EQ(logged.find(secret), std::string::npos);
}

// Far more than the relay holds for one phone: it goes through whole, the relay reading the tunnel as fast
// as the phone reads.
TEST_F(RelayServiceTest, ALargeDownloadGoesThroughWhole) {
  std::string big(24 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  dir_.write("ws/frontend/dist/big.bin", big);
  const std::string caller = everything_up();
  const auto got = phone("GET", "/big.bin", caller);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.size(), big.size());
  EXPECT_TRUE(got.body == big);
}

TEST_F(RelayServiceTest, ThePhonePageLoadsInChromiumFromTheScannedLink) {
  const std::string caller = everything_up();
  // The link the desktop's code shows: the relay keeps the token in a cookie and sends the page on without it.
  const std::string link = relay_->public_base() + "/?device=" + device_.id + "&caller_token=" + caller + "&t=1";
  auto run = testing::dump_dom(link, dir_.path() / "profile");
  ASSERT_TRUE(run) << run.error().to_string();
  ASSERT_FALSE(run->timed_out);
  EXPECT_NE(run->out.find("health:"), std::string::npos) << run->out << run->err;
}

TEST_F(RelayServiceTest, TheDesktopComesBackAfterTheRelayIsKilled) {
  const std::string caller = everything_up();
  ASSERT_EQ(phone("GET", "/health", caller).status, 200);

  relay_->kill();
  ASSERT_TRUE(velkor::testing::wait_until([&] {
    const auto state = service_->state();
    return !up(state.relay) && !up(state.tunnel);
  }, 60s)) << to_json(service_->state()).dump();
  relay_->start();
  // The back-off was reset by the lost connections: the first attempts come within seconds.
  ASSERT_TRUE(both_connected(90s)) << to_json(service_->state()).dump();
  EXPECT_EQ(phone("GET", "/health", caller).status, 200);
}

TEST_F(RelayServiceTest, AWrongDeviceTokenIsAConfigurationFault) {
  start_relay();
  start_service("0123456789abcdef0123456789abcdef");
  const auto fault = [](const ChannelState& s) {
    const auto* f = std::get_if<Fault>(&s);
    return f != nullptr && f->reason == "配置/鉴权类错误（HTTP 401），请检查 relay_client.json";
  };
  ASSERT_TRUE(velkor::testing::wait_until([&] {
    const auto state = service_->state();
    return fault(state.relay) && fault(state.tunnel);
  }, 60s)) << to_json(service_->state()).dump();
}

TEST_F(RelayServiceTest, ARelayWithACertificateFileIsReachedOverTls) {
  certificate_ = velkor::testing::make_certificate(dir_.path());
  env_.set("SSL_CERT_FILE", certificate_->cert.string());
  start_relay({.data = {}, .cert = certificate_->cert, .key = certificate_->key, .limits = {}});
  start_phone();
  start_service();
  ASSERT_TRUE(both_connected()) << to_json(service_->state()).dump();
  // The caller token asked for as the desktop asks, over TLS trusting the test's certificate (the desktop's
  // HTTP client trusts the system's store only).
  net::HttpRequest rotation;
  rotation.method = "POST";
  rotation.url = "https://localhost:" + std::to_string(relay_->device_port()) + "/admin/rotate-caller-token";
  rotation.headers = {{"X-Relay-Token", device_.token}};
  net::HttpOptions options;
  options.total_timeout = 30s;
  options.ca_file = certificate_->cert.string();
  auto rotated = net::HttpClient().send(rotation, options);
  ASSERT_TRUE(rotated) << rotated.error().to_string();
  const auto caller = Json::parse(rotated->body).value("caller_token", "");
  const auto health = phone("GET", "/health", caller);
  EXPECT_EQ(health.status, 200) << health.body;
}

}  // namespace
}  // namespace velkor::relay
