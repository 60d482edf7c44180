// A stream within the process: bytes both ways in order through small buffers (the writer waits for the
// reader), the end of sending and a closed end as each side sees them, a waiting read cancelled, and the
// server's HTTP and WebSocket connection over it against Beast's client on the other end, with its time
// limit.
#include "net/local_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <string>

#include "net/served_connection.hpp"

namespace velkor::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using ErrorCode = boost::system::error_code;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class LocalStreamTest : public ::testing::Test {
 protected:
  // Runs the coroutines on one strand until all of them ended (bounded).
  template <typename... Tasks>
  void run(Tasks&&... tasks) {
    io_.restart();  // after an earlier run that left it without work
    int left = sizeof...(Tasks);
    (asio::co_spawn(strand_, std::forward<Tasks>(tasks), [&](std::exception_ptr e) {
       --left;
       if (e) std::rethrow_exception(e);
     }),
     ...);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (left > 0 && std::chrono::steady_clock::now() < deadline) io_.run_one_for(100ms);
    ASSERT_EQ(left, 0) << "the coroutines did not end";
  }

  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
};

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 61));
  return s;
}

asio::awaitable<std::string> read_to_end(LocalStream& s) {
  std::string got;
  char buf[1000];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    got.append(buf, n);
    if (ec) {
      EXPECT_EQ(ec, asio::error::eof);
      co_return got;
    }
  }
}

asio::awaitable<void> write_all_then_end(LocalStream& s, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), kTuple);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(n, bytes.size());
  s.shutdown_send();
}

TEST_F(LocalStreamTest, BytesGoBothWaysInOrderThroughASmallBuffer) {
  // Each way 300 KB through 64 bytes of buffer: every write waits for reads many times over.
  auto [a, b] = LocalStream::pair(strand_, 64);
  const std::string there = pattern(300'000, 'a');
  const std::string back = pattern(300'001, 'K');
  std::string got_there, got_back;
  run(write_all_then_end(a, there), write_all_then_end(b, back),
      [&]() -> asio::awaitable<void> { got_there = co_await read_to_end(b); },
      [&]() -> asio::awaitable<void> { got_back = co_await read_to_end(a); });
  EXPECT_EQ(got_there, there);
  EXPECT_EQ(got_back, back);
}

TEST_F(LocalStreamTest, AWriteThatDoesNotFitNowIsRefusedWithoutWaiting) {
  auto [a, b] = LocalStream::pair(strand_, 10);
  ErrorCode ec;
  EXPECT_EQ(a.write_some(asio::buffer(std::string("0123456789abc")), ec), 10u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(a.write_some(asio::buffer(std::string("x")), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
  std::string got;
  run([&]() -> asio::awaitable<void> {
    char buf[4];
    auto [rec, n] = co_await b.async_read_some(asio::buffer(buf), kTuple);
    EXPECT_FALSE(rec);
    got.assign(buf, n);
  });
  EXPECT_EQ(got, "0123");
  // Room again for what was read.
  EXPECT_EQ(a.write_some(asio::buffer(std::string("wxyz!")), ec), 4u);
  EXPECT_FALSE(ec);
}

TEST_F(LocalStreamTest, AClosedEndIsSeenByTheOtherAsAnEndAndAsABrokenPipe) {
  auto [a, b] = LocalStream::pair(strand_);
  ErrorCode ec;
  (void)a.write_some(asio::buffer(std::string("last words")), ec);
  a.close();
  EXPECT_FALSE(a.is_open());
  std::string got;
  ErrorCode written;
  run([&]() -> asio::awaitable<void> { got = co_await read_to_end(b); },
      [&]() -> asio::awaitable<void> {
        auto [wec, n] = co_await asio::async_write(b, asio::buffer(std::string("anyone?")), kTuple);
        (void)n;
        written = wec;
      },
      [&]() -> asio::awaitable<void> {
        char buf[8];
        auto [rec, n] = co_await a.async_read_some(asio::buffer(buf), kTuple);
        (void)n;
        EXPECT_EQ(rec, asio::error::bad_descriptor);
      });
  // What was written before the close is still read.
  EXPECT_EQ(got, "last words");
  EXPECT_EQ(written, asio::error::broken_pipe);
}

TEST_F(LocalStreamTest, AWaitingReadEndsWhenCancelledOrShutDown) {
  auto [a, b] = LocalStream::pair(strand_);
  asio::cancellation_signal signal;
  ErrorCode by_cancel, by_signal, by_shutdown;
  run(
      [&]() -> asio::awaitable<void> {
        char buf[8];
        auto [ec, n] = co_await a.async_read_some(asio::buffer(buf), kTuple);
        (void)n;
        by_cancel = ec;
        // Cancelled per operation, as a coroutine's cancellation reaches it.
        auto [ec2, n2] = co_await a.async_read_some(asio::buffer(buf),
                                                    asio::bind_cancellation_slot(signal.slot(), kTuple));
        (void)n2;
        by_signal = ec2;
        auto [ec3, n3] = co_await a.async_read_some(asio::buffer(buf), kTuple);
        (void)n3;
        by_shutdown = ec3;
      },
      [&]() -> asio::awaitable<void> {
        // Each step lets the reader start its next read first.
        co_await asio::post(strand_, asio::use_awaitable);
        a.cancel();
        co_await asio::post(strand_, asio::use_awaitable);
        co_await asio::post(strand_, asio::use_awaitable);
        signal.emit(asio::cancellation_type::terminal);
        co_await asio::post(strand_, asio::use_awaitable);
        co_await asio::post(strand_, asio::use_awaitable);
        a.shutdown_receive();
      });
  EXPECT_EQ(by_cancel, asio::error::operation_aborted);
  EXPECT_EQ(by_signal, asio::error::operation_aborted);
  EXPECT_EQ(by_shutdown, asio::error::eof);
  // The other end's writes fail once this end reads no more.
  ErrorCode ec;
  EXPECT_EQ(b.write_some(asio::buffer(std::string("x")), ec), 0u);
  EXPECT_EQ(ec, asio::error::broken_pipe);
}

// Beast's client on its end: a POST, then the upgrade, three messages read and the closing handshake.
asio::awaitable<void> client(LocalStream& end, std::string& answer_seen, std::string& frames_seen) {
  beast::flat_buffer buffer;
  http::request<http::string_body> post{http::verb::post, "/message", 11};
  post.set(http::field::host, "127.0.0.1");
  post.body().assign(3000, 'b');
  post.prepare_payload();
  const auto written = co_await http::async_write(end, post, kTuple);
  EXPECT_FALSE(std::get<0>(written));
  http::response<http::string_body> answer;
  const auto read = co_await http::async_read(end, buffer, answer, kTuple);
  EXPECT_FALSE(std::get<0>(read));
  answer_seen = answer.body();
  beast::websocket::stream<LocalStream&> ws(end);
  const auto shaken = co_await ws.async_handshake("127.0.0.1", "/ws", kTuple);
  EXPECT_FALSE(std::get<0>(shaken)) << std::get<0>(shaken).message();
  for (int i = 0; i < 3; ++i) {
    beast::flat_buffer frame;
    const auto got = co_await ws.async_read(frame, kTuple);
    EXPECT_FALSE(std::get<0>(got));
    frames_seen.append(std::to_string(std::get<1>(got))).append(";");
  }
  const auto closed = co_await ws.async_close(beast::websocket::close_code::normal, kTuple);
  EXPECT_FALSE(std::get<0>(closed)) << std::get<0>(closed).message();
}

TEST_F(LocalStreamTest, TheServersConnectionServesHttpAndAWebSocketOverIt) {
  auto [client_end, server_end] = LocalStream::pair(strand_, 512);
  std::string body_seen, answer_seen, frames_seen;
  std::optional<ClientControl> control;
  run(
      [&, end = std::move(server_end)]() mutable -> asio::awaitable<void> {
        ServedConnection connection(std::move(end));
        EXPECT_EQ(co_await connection.read_head(16 * 1024, 1 << 20, 5s), ReadOutcome::Done);
        EXPECT_EQ(co_await connection.read_body(), ReadOutcome::Done);
        auto request = connection.take();
        body_seen = request.body;
        const ServedResponse posted{.status = 200, .headers = {}, .body = "posted"};
        EXPECT_TRUE(co_await connection.write(posted, 11, true));
        EXPECT_EQ(co_await connection.read_head(16 * 1024, 1 << 20, 5s), ReadOutcome::Done);
        EXPECT_EQ(co_await connection.read_body(), ReadOutcome::Done);
        (void)connection.take();
        EXPECT_TRUE(connection.websocket_upgrade());
        WebSocketStream ws(std::move(connection));
        EXPECT_TRUE(co_await ws.accept({}, 5s));
        // Larger than the stream's buffer: the write waits for the client's reads.
        const std::string big(5000, 'z');
        const OutgoingFrame frames[] = {{WsOpcode::Text, "one"}, {WsOpcode::Text, big}, {WsOpcode::Text, "three"}};
        EXPECT_TRUE(co_await ws.write_frames(frames));
        control = co_await ws.read_control();
        co_await ws.answer_close(5s);
      },
      client(client_end, answer_seen, frames_seen));
  EXPECT_EQ(body_seen, std::string(3000, 'b'));
  EXPECT_EQ(answer_seen, "posted");
  EXPECT_EQ(frames_seen, "3;5000;5;");
  ASSERT_TRUE(control);
  EXPECT_EQ(control->kind, ClientControl::Kind::Close);
}

TEST_F(LocalStreamTest, ARequestThatNeverComesEndsAtTheTimeLimit) {
  auto [client_end, server_end] = LocalStream::pair(strand_);
  ReadOutcome outcome = ReadOutcome::Done;
  run([&, end = std::move(server_end)]() mutable -> asio::awaitable<void> {
    ServedConnection connection(std::move(end));
    outcome = co_await connection.read_head(16 * 1024, 1 << 20, 1s);
  });
  EXPECT_EQ(outcome, ReadOutcome::Failed);
  // The limit closed the server's end: the client reads the end of the stream.
  std::string got = "unset";
  run([&]() -> asio::awaitable<void> { got = co_await read_to_end(client_end); });
  EXPECT_EQ(got, "");
}

}  // namespace
}  // namespace velkor::net
