// An accepted connection, plain and over TLS with a certificate made by openssl, against curl as the client;
// over TLS, bulk both ways at once against asio's TLS client, and writes to a peer that left (in the
// middle of a large write, or before it); a TLS handshake that never comes ends at its bound; a renewed certificate is taken for the
// connections that follow, a broken one is not.
#include "net/edge_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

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

// Bytes of a stream `seed` numbers: each side checks what it got is what the other sent, in order.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 4099) & 0xff);
  return bytes;
}

// A TLS client of asio's own on a thread of its own, against the stream under test.
class TlsClient {
 public:
  TlsClient(std::uint16_t port, const std::filesystem::path& ca) : ctx_(asio::ssl::context::tls_client), tls_(io_, ctx_) {
    ctx_.load_verify_file(ca.string());
    tls_.set_verify_mode(asio::ssl::verify_peer);
    SSL_set_tlsext_host_name(tls_.native_handle(), "localhost");
    tls_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    tls_.handshake(asio::ssl::stream_base::client);
  }
  ~TlsClient() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Runs `work` on the client's thread.
  template <typename Work>
  void run(Work work) {
    // The work is kept by the spawned coroutine (its captures live as long as it runs).
    asio::co_spawn(io_, [this, work = std::move(work)]() mutable { return work(tls_); }, asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

 private:
  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ssl::stream<tcp::socket> tls_;
  std::thread thread_;
};

TEST_F(EdgeStreamTest, ATlsConnectionCarriesBulkBothWaysAtOnce) {
  // Larger than both sockets' buffers: each side's write waits for the other's reads while its own
  // read goes on.
  constexpr std::size_t kBytes = 12 * 1024 * 1024;
  const auto pair = velkor::testing::make_certificate(dir_.path(), "first");
  auto tls = ServerTls::load(pair.cert, pair.key);
  ASSERT_TRUE(tls) << tls.error();
  const std::string down = pattern(kBytes, 1);
  const std::string up = pattern(kBytes, 2);
  auto server_got = std::make_shared<std::string>();
  std::atomic<bool> server_done{false}, server_wrote{false};
  const auto port = serve_one(*tls, [&](EdgeStream& stream) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    if (!co_await stream.handshake(10s)) co_return;
    auto reading = [&]() -> asio::awaitable<void> {
      std::vector<char> buffer(5000);
      while (server_got->size() < kBytes) {
        const auto n = co_await stream.read_some(buffer);
        if (n == 0) break;
        server_got->append(buffer.data(), n);
      }
    };
    // Pieces of all sizes: a frame head's few bytes, a record's worth and more.
    auto writing = [&]() -> asio::awaitable<void> {
      std::size_t at = 0;
      for (std::size_t round = 0; at < kBytes; ++round) {
        const std::size_t sizes[] = {3, 700, 16 * 1024, 40'000, 1};
        std::vector<asio::const_buffer> pieces;
        for (const auto size : sizes) {
          const auto take = std::min(size + round % 5, kBytes - at);
          pieces.emplace_back(down.data() + at, take);
          at += take;
          if (at == kBytes) break;
        }
        if (!co_await stream.write(pieces)) co_return;
      }
      server_wrote = true;
    };
    co_await (reading() && writing());
    server_done = true;
  });
  TlsClient client(port, pair.cert);
  auto client_got = std::make_shared<std::string>();
  std::atomic<bool> client_done{false};
  client.run([&](asio::ssl::stream<tcp::socket>& s) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto reading = [&]() -> asio::awaitable<void> {
      client_got->resize(kBytes);
      (void)co_await asio::async_read(s, asio::buffer(*client_got), asio::as_tuple(asio::use_awaitable));
    };
    auto writing = [&]() -> asio::awaitable<void> {
      (void)co_await asio::async_write(s, asio::buffer(up), asio::as_tuple(asio::use_awaitable));
    };
    co_await (reading() && writing());
    client_done = true;
  });
  ASSERT_TRUE(velkor::testing::wait_until([&] { return server_done.load() && client_done.load(); }, 120s));
  EXPECT_TRUE(server_wrote.load());
  EXPECT_TRUE(*server_got == up) << "the server got " << server_got->size() << " bytes";
  EXPECT_TRUE(*client_got == down) << "the client got other bytes";
}

// A send to a connection that is gone raises SIGPIPE unless it is asked not to: the test process would end.
TEST_F(EdgeStreamTest, TlsWritesToAPeerThatLeftFail) {
  const auto pair = velkor::testing::make_certificate(dir_.path(), "first");
  auto tls = ServerTls::load(pair.cert, pair.key);
  ASSERT_TRUE(tls) << tls.error();
  const std::string bulk = pattern(64 * 1024 * 1024, 3);
  struct Case {
    const char* name;
    bool read_first;  // the server reads the peer's end before it writes: its write meets a closed socket
  };
  for (const Case c : {Case{"leaves during a large write", false}, Case{"reset before the write", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> wrote{-1};  // 0: failed, 1: all written
    const auto port = serve_one(*tls, [&](EdgeStream& stream) -> asio::awaitable<void> {
      if (!co_await stream.handshake(10s)) co_return;
      if (c.read_first) {
        char byte[16];
        while (co_await stream.read_some(byte) > 0) {
        }
      }
      bool ok = co_await stream.write(bulk);
      // A failed connection fails again, quietly.
      if (!ok) ok = co_await stream.write(std::string_view("more"));
      wrote = ok ? 1 : 0;
    });
    {
      TlsClient client(port, pair.cert);
      std::atomic<bool> left{false};
      client.run([&](asio::ssl::stream<tcp::socket>& s) -> asio::awaitable<void> {
        if (!c.read_first) {
          char first[1000];
          (void)co_await asio::async_read(s, asio::buffer(first), asio::as_tuple(asio::use_awaitable));
        }
        // Gone at once, with a reset.
        boost::system::error_code ignored;
        s.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
        s.lowest_layer().close(ignored);
        left = true;
      });
      ASSERT_TRUE(velkor::testing::wait_until([&] { return left.load(); }, 30s));
    }
    ASSERT_TRUE(velkor::testing::wait_until([&] { return wrote.load() >= 0; }, 30s));
    EXPECT_EQ(wrote.load(), 0);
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
