// An accepted connection, plain and over TLS with a certificate made by openssl, against curl as the client;
// a TLS handshake that never comes ends at its bound; a renewed certificate is taken for the connections
// that follow, a broken one is not.
#include "net/edge_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <thread>

#include "net/http_client.hpp"
#include "support/hostile_peer.hpp"
#include "support/temp_env.hpp"
#include "support/test_certificate.hpp"
#include "support/wait_until.hpp"
#include "utils/asio_runtime.hpp"
#include "utils/fs.hpp"
#include "utils/runtime.hpp"

namespace velkor::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class EdgeStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime_.start()); }
  void TearDown() override { runtime_.stop(); }

  // Accepts one connection on 127.0.0.1 and runs `serve` on it; the port.
  template <typename Serve>
  std::uint16_t serve_one(std::shared_ptr<ServerTls> tls, Serve serve) {
    acceptor_ = std::make_unique<tcp::acceptor>(runtime_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    runtime_.spawn([](tcp::acceptor& acceptor, std::shared_ptr<ServerTls> t, Serve s) -> asio::awaitable<void> {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      EdgeStream stream(std::move(socket), std::move(t));
      co_await s(stream);
    }(*acceptor_, std::move(tls), std::move(serve)));
    return acceptor_->local_endpoint().port();
  }

  velkor::testing::TempDir dir_;
  Runtime runtime_{1};
  std::unique_ptr<tcp::acceptor> acceptor_;
};

// Reads a request's head and answers it.
auto answer_ok(std::shared_ptr<std::string> seen) {
  return [seen](EdgeStream& stream) -> asio::awaitable<void> {
    if (!co_await stream.handshake(10s)) co_return;
    char buffer[4096];
    while (seen->find("\r\n\r\n") == std::string::npos) {
      const auto n = co_await stream.read_some(buffer);
      if (n == 0) co_return;
      seen->append(buffer, n);
    }
    (void)co_await stream.write(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
    stream.cut();
  };
}

TEST_F(EdgeStreamTest, PlainAndTlsConnectionsCarryBytesBothWays) {
  const auto pair = velkor::testing::make_certificate(dir_.path(), "first");
  auto tls = ServerTls::load(pair.cert, pair.key);
  ASSERT_TRUE(tls) << tls.error();
  for (const bool secure : {false, true}) {
    auto seen = std::make_shared<std::string>();
    const auto port = serve_one(secure ? *tls : nullptr, answer_ok(seen));
    HttpOptions options;
    options.total_timeout = 20s;
    options.ca_file = pair.cert.string();
    const std::string url = (secure ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port) + "/x";
    auto got = HttpClient().send({.method = "GET", .url = url, .headers = {}, .body = {}}, options);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "ok");
    EXPECT_TRUE(seen->starts_with("GET /x HTTP/1.1")) << *seen;
  }
}

TEST_F(EdgeStreamTest, AHandshakeThatNeverComesEndsAtItsBound) {
  const auto pair = velkor::testing::make_certificate(dir_.path(), "first");
  auto tls = ServerTls::load(pair.cert, pair.key);
  ASSERT_TRUE(tls) << tls.error();
  std::atomic<int> outcome{-1};  // 0: failed, 1: succeeded
  const auto port = serve_one(*tls, [&outcome](EdgeStream& stream) -> asio::awaitable<void> {
    outcome = co_await stream.handshake(200ms) ? 1 : 0;
  });
  velkor::testing::RawConnection silent(port);  // connects and sends nothing
  ASSERT_TRUE(velkor::testing::wait_until([&] { return outcome.load() >= 0; }, 30s));
  EXPECT_EQ(outcome.load(), 0);
}

TEST_F(EdgeStreamTest, ARenewedCertificateIsTakenAndABrokenOneIsNot) {
  const auto first = velkor::testing::make_certificate(dir_.path(), "first");
  const auto cert = dir_.path() / "cert.pem";
  const auto key = dir_.path() / "key.pem";
  std::filesystem::copy_file(first.cert, cert);
  std::filesystem::copy_file(first.key, key);
  auto tls = ServerTls::load(cert, key, 0ms);
  ASSERT_TRUE(tls) << tls.error();
  const auto before = (*tls)->current();
  EXPECT_EQ((*tls)->current(), before);

  const auto renewed = velkor::testing::make_certificate(dir_.path(), "second");
  ASSERT_TRUE(write_file_atomic(cert, *read_file_bytes(renewed.cert)));
  ASSERT_TRUE(write_file_atomic(key, *read_file_bytes(renewed.key)));
  const auto after = (*tls)->current();
  EXPECT_NE(after, before);
  EXPECT_TRUE((*tls)->reload_failure().empty());

  // The key of the first pair beside the second certificate: refused, the second pair stays in use.
  ASSERT_TRUE(write_file_atomic(key, *read_file_bytes(first.key)));
  EXPECT_EQ((*tls)->current(), after);
  EXPECT_NE((*tls)->reload_failure().find("key.pem"), std::string::npos) << (*tls)->reload_failure();

  // A missing file is refused at the start with its name.
  auto missing = ServerTls::load(dir_.path() / "none.pem", key);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("none.pem"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace velkor::net
