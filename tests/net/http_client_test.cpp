#include "net/http_client.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/child_peak.hpp"
#include "support/http_server.hpp"
#include "support/refusing_port.hpp"
#include "support/temp_env.hpp"
#include "utils/cancel.hpp"

namespace velkor::net {
namespace {

using namespace std::chrono_literals;
using velkor::testing::HttpResponder;
using velkor::testing::HttpServer;
using velkor::testing::ReceivedRequest;

// A loopback socket that completes TCP handshakes (the kernel does that) but never reads or answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  HttpServer server_;
  HttpClient client_;
};

TEST_F(HttpClientTest, BufferedExchangeCarriesMethodHeadersInOrderAndBody) {
  server_.route("", "/echo", [](const ReceivedRequest& req, HttpResponder& out) {
    out.respond(201, {{"Content-Type", "text/plain"}, {"X-Reply", "yes"}}, req.method + ":" + req.body);
  });
  struct Case {
    const char* method;
    std::optional<std::string> body;
    const char* answer;
  };
  const Case cases[] = {
      {"GET", std::nullopt, "GET:"},
      {"POST", R"({"a":1})", R"(POST:{"a":1})"},
      {"POST", std::nullopt, "POST:"},
      {"PUT", "put body", "PUT:put body"},
      {"PATCH", "p", "PATCH:p"},
      {"DELETE", std::nullopt, "DELETE:"},
  };
  for (const auto& c : cases) {
    HttpRequest request{.method = c.method,
                        .url = server_.url("/echo?x=1"),
                        .headers = {{"X-First", "1"}, {"Authorization", "Bearer t"}, {"X-Empty", ""}}};
    if (c.body) request.body = *c.body;
    auto response = client_.send(request);
    ASSERT_TRUE(response.has_value()) << c.method << ": " << response.error().to_string();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, c.answer);
    EXPECT_EQ(find_header(response->headers, "x-reply"), "yes");
  }
  auto received = server_.requests();
  ASSERT_EQ(received.size(), std::size(cases));
  const auto& headers = received[1].headers;
  auto pos = [&](std::string_view name) {
    for (std::size_t i = 0; i < headers.size(); ++i)
      if (headers[i].first == name) return static_cast<int>(i);
    return -1;
  };
  EXPECT_LT(pos("X-First"), pos("Authorization"));
  EXPECT_LT(pos("Authorization"), pos("X-Empty"));
  EXPECT_EQ(received[1].header("X-Empty"), "");
  EXPECT_EQ(received[0].target, "/echo?x=1");
  EXPECT_FALSE(received[1].header("Expect").has_value());
  EXPECT_EQ(server_.connections_accepted(), 1u) << "the connection is reused between calls";
}

TEST_F(HttpClientTest, MultipartFormSendsEveryPart) {
  server_.reply("POST", "/upload", 200, "ok");
  HttpRequest request{.method = "POST", .url = server_.url("/upload")};
  request.body = MultipartForm{{{"model", "whisper-1", std::nullopt, std::nullopt},
                                {"file", std::string("RIFF\0data", 9), "clip.wav", "audio/wav"}}};
  auto response = client_.send(request);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  auto received = server_.requests().at(0);
  EXPECT_TRUE(received.header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
  EXPECT_NE(received.body.find("Content-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n"),
            std::string::npos);
  EXPECT_NE(received.body.find("name=\"file\"; filename=\"clip.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
                               std::string("RIFF\0data", 9)),
            std::string::npos);
}

TEST_F(HttpClientTest, ErrorStatusCarriesCodeHeadersAndBody) {
  server_.reply("GET", "/limited", 429, R"({"error":"slow down"})", {{"Retry-After", "7"}});
  auto response = client_.send({.url = server_.url("/limited")});
  ASSERT_FALSE(response.has_value());
  const auto& e = response.error();
  EXPECT_EQ(e.kind(), HttpErrorKind::Status);
  EXPECT_EQ(e.status_code(), 429);
  EXPECT_EQ(e.body(), R"({"error":"slow down"})");
  EXPECT_EQ(find_header(e.headers(), "retry-after"), "7");
  EXPECT_NE(e.to_string().find("429"), std::string::npos);
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  server_.reply("GET", "/old", 302, "", {{"Location", "/new"}});
  server_.reply("GET", "/new", 200, "moved here");
  HttpOptions follow;
  follow.follow_redirects = true;
  auto followed = client_.send({.url = server_.url("/old")}, follow);
  ASSERT_TRUE(followed.has_value()) << followed.error().to_string();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "moved here");

  auto kept = client_.send({.url = server_.url("/old")});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(find_header(kept->headers, "Location"), "/new");
}

// A pieced body: pieces of every size, empty ones among them, one larger than curl's send buffer.
PiecedBody pieced_body() {
  auto big = std::make_shared<const std::string>(200 * 1024, 'b');
  PiecedBody body{.head = "{\"a\":[", .pieces = {"", "1", std::string_view(*big), ""}, .separator = ",", .tail = "]}", .keep = {big}};
  for (int i = 0; i < 500; ++i) body.pieces.push_back(i % 2 == 0 ? std::string_view("x") : std::string_view("yz"));
  return body;
}

TEST(PiecedBody, ReadsAsItsPartsJoined) {
  struct Case {
    PiecedBody body;
    std::string joined;
  };
  const Case cases[] = {
      {PiecedBody{.head = "{", .pieces = {}, .separator = ",", .tail = "}", .keep = {}}, "{}"},
      {PiecedBody{.head = "[", .pieces = {"1"}, .separator = ",", .tail = "]", .keep = {}}, "[1]"},
      {PiecedBody{.head = "[", .pieces = {"1", "", "22"}, .separator = ", ", .tail = "]", .keep = {}}, "[1, , 22]"},
      {PiecedBody{.head = "", .pieces = {"a", "b"}, .separator = "", .tail = "", .keep = {}}, "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.body.joined(), c.joined);
    EXPECT_EQ(c.body.size(), c.joined.size());
  }
}

// Every time curl sends the request (again after a 307 or 308, again on a fresh connection after the kept
// one closed without an answer) the pieces go out from the start, whole; a 303 turns it into a GET.
TEST_F(HttpClientTest, APiecedBodyGoesOutWholeEveryTimeItIsSent) {
  const PiecedBody body = pieced_body();
  const std::string joined = body.joined();
  ASSERT_EQ(joined.size(), body.size());
  server_.route("", "/echo", [](const ReceivedRequest& req, HttpResponder& out) {
    out.respond(200, {{"Content-Type", "text/plain"}}, req.method + ":" + req.body);
  });
  std::atomic<int> flaky_calls{0};
  server_.route("POST", "/flaky", [&](const ReceivedRequest& req, HttpResponder& out) {
    // The second exchange arrives on the kept connection: closed unanswered, as a server restarting would.
    if (flaky_calls.fetch_add(1) == 1) return out.drop();
    out.respond(200, {{"Content-Type", "text/plain"}}, req.body);
  });
  struct Case {
    const char* path;
    int redirect;  // 0: none
    const char* answer_method;
  };
  const Case cases[] = {{"/echo", 0, "POST"}, {"/to-echo-307", 307, "POST"}, {"/to-echo-308", 308, "POST"},
                        {"/to-echo-303", 303, "GET"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.redirect != 0) server_.reply("POST", c.path, c.redirect, "", {{"Location", "/echo"}});
    HttpOptions follow;
    follow.follow_redirects = true;
    auto response = client_.send({.method = "POST", .url = server_.url(c.path), .headers = {}, .body = body}, follow);
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    EXPECT_TRUE(response->body == std::string(c.answer_method) + ":" + (c.redirect == 303 ? "" : joined));
  }
  for (int i = 0; i < 2; ++i) {
    auto response = client_.send({.method = "POST", .url = server_.url("/flaky"), .headers = {}, .body = body});
    ASSERT_TRUE(response.has_value()) << i << ": " << response.error().to_string();
    EXPECT_TRUE(response->body == joined) << i;
  }
  EXPECT_EQ(flaky_calls.load(), 3) << "the dropped exchange was sent again by curl";
  const auto received = server_.requests();
  EXPECT_EQ(received.size(), 4u + 3u + 3u);
  for (const auto& r : received) {
    SCOPED_TRACE(r.target);
    if (r.method == "POST") {
      EXPECT_TRUE(r.body == joined);
    }
    EXPECT_FALSE(r.header("Expect").has_value());
  }
}

TEST_F(HttpClientTest, StreamDeliversChunksAfterTheHead) {
  server_.route("POST", "/stream", [](const ReceivedRequest&, HttpResponder& out) {
    out.begin_chunked(200, {{"Content-Type", "text/event-stream"}});
    for (int i = 0; i < 4; ++i) {
      out.chunk("data: " + std::to_string(i) + "\n\n");
      out.pause(20ms);
    }
    out.finish();
  });
  std::vector<std::string> events;
  std::string received;
  auto outcome = client_.stream(
      {.method = "POST", .url = server_.url("/stream"), .body = std::string("{}")}, {},
      [&](std::string_view chunk) {
        events.push_back("chunk");
        received += chunk;
        return true;
      },
      [&](int status, const HttpHeaders& headers) {
        events.push_back("head " + std::to_string(status) + " " +
                         std::string(find_header(headers, "content-type").value_or("")));
      });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  EXPECT_FALSE(outcome->stopped);
  EXPECT_EQ(received, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\n");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "head 200 text/event-stream");
  EXPECT_EQ(std::count(events.begin(), events.end(), events[0]), 1);
}

TEST_F(HttpClientTest, StreamCanStopEarlyAndEmptyBodiesStillGiveTheHead) {
  server_.route("GET", "/endless", [](const ReceivedRequest&, HttpResponder& out) {
    out.begin_chunked(200, {});
    while (out.chunk("tick\n") && out.pause(10ms)) {
    }
  });
  int chunks = 0;
  auto outcome = client_.stream({.url = server_.url("/endless")}, {}, [&](std::string_view) { return ++chunks < 3; });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  EXPECT_TRUE(outcome->stopped);
  EXPECT_EQ(chunks, 3);

  server_.reply("GET", "/empty", 204, "");
  int heads = 0;
  auto empty = client_.stream(
      {.url = server_.url("/empty")}, {}, [](std::string_view) { return true; },
      [&](int status, const HttpHeaders&) { heads += status == 204; });
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(heads, 1);
}

TEST_F(HttpClientTest, StreamWithErrorStatusCollectsTheBodyInsteadOfStreaming) {
  server_.route("POST", "/fail", [](const ReceivedRequest&, HttpResponder& out) {
    out.begin_chunked(500, {});
    out.chunk(R"({"error":)");
    out.chunk(R"("overloaded"})");
    out.finish();
  });
  bool called = false;
  auto outcome = client_.stream({.method = "POST", .url = server_.url("/fail")}, {}, [&](std::string_view) {
    called = true;
    return true;
  });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), HttpErrorKind::Status);
  EXPECT_EQ(outcome.error().status_code(), 500);
  EXPECT_EQ(outcome.error().body(), R"({"error":"overloaded"})");
  EXPECT_FALSE(called);
}

TEST_F(HttpClientTest, TimersEndStalledAndEndlessTransfers) {
  server_.route("GET", "/stall", [](const ReceivedRequest&, HttpResponder& out) {
    out.begin_chunked(200, {});
    out.chunk("first");
    out.pause(30s);
  });
  server_.route("GET", "/trickle", [](const ReceivedRequest&, HttpResponder& out) {
    out.begin_chunked(200, {});
    while (out.chunk(".") && out.pause(20ms)) {
    }
  });
  server_.route("GET", "/silent", [](const ReceivedRequest&, HttpResponder& out) { out.pause(30s); });

  struct Case {
    const char* path;
    std::chrono::milliseconds idle;
    std::chrono::milliseconds total;
    HttpErrorKind kind;
    bool got_data;
  };
  const Case cases[] = {
      {"/stall", 300ms, 0ms, HttpErrorKind::IdleTimeout, true},
      {"/silent", 300ms, 0ms, HttpErrorKind::IdleTimeout, false},
      {"/trickle", 500ms, 400ms, HttpErrorKind::TotalTimeout, true},
      {"/stall", 0ms, 400ms, HttpErrorKind::TotalTimeout, true},
  };
  for (const auto& c : cases) {
    HttpOptions options;
    options.idle_timeout = c.idle;
    options.total_timeout = c.total;
    std::string got;
    auto outcome = client_.stream({.url = server_.url(c.path)}, options, [&](std::string_view chunk) {
      got += chunk;
      return true;
    });
    ASSERT_FALSE(outcome.has_value()) << c.path;
    EXPECT_EQ(outcome.error().kind(), c.kind) << c.path << ": " << outcome.error().to_string();
    EXPECT_TRUE(outcome.error().is_timeout());
    EXPECT_EQ(outcome.error().diag_class(), std::string("timeout"));
    EXPECT_EQ(!got.empty(), c.got_data) << c.path;
  }
}

TEST_F(HttpClientTest, ConnectFailuresAreTypedAsConnect) {
  SilentListener silent;
  const velkor::testing::RefusingPort refusing;
  HttpOptions short_connect;
  short_connect.connect_timeout = 300ms;
  struct Case {
    std::string url;
    HttpErrorKind kind;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(refusing.port()) + "/", HttpErrorKind::Connect},
      // The TLS handshake is part of connecting, and this peer never answers it.
      {"https://127.0.0.1:" + std::to_string(silent.port()) + "/", HttpErrorKind::ConnectTimeout},
  };
  for (const auto& c : cases) {
    auto response = client_.send({.url = c.url}, short_connect);
    ASSERT_FALSE(response.has_value()) << c.url;
    EXPECT_EQ(response.error().kind(), c.kind) << c.url << ": " << response.error().to_string();
    EXPECT_GE(response.error().chain().size(), 2u) << "curl's own detail travels as a cause";
  }
}

TEST_F(HttpClientTest, DroppedConnectionsAreBodyErrors) {
  server_.route("GET", "/drop-mid", [](const ReceivedRequest&, HttpResponder& out) {
    out.begin_chunked(200, {});
    out.chunk("partial");
    out.drop();
  });
  server_.route("GET", "/drop-now", [](const ReceivedRequest&, HttpResponder& out) { out.drop(); });
  server_.route("GET", "/short", [](const ReceivedRequest&, HttpResponder& out) {
    out.raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    out.drop();
  });
  for (const char* path : {"/drop-mid", "/drop-now", "/short"}) {
    std::string got;
    auto outcome = client_.stream({.url = server_.url(path)}, {}, [&](std::string_view chunk) {
      got += chunk;
      return true;
    });
    ASSERT_FALSE(outcome.has_value()) << path;
    EXPECT_EQ(outcome.error().kind(), HttpErrorKind::Body) << path << ": " << outcome.error().to_string();
    EXPECT_EQ(outcome.error().diag_class(), std::string("body"));
  }
}

// libcurl 7.88 remembers the last header an easy handle stored and frees it when the handle's next
// transfer starts; a reply whose first header line is folded (starts with a space) then made curl append
// to the freed header of the exchange before. Any server could send that: it must fail as a bad reply
// and leave the client usable (under the sanitizer the old reuse of the handle aborted here).
TEST_F(HttpClientTest, AFoldedFirstHeaderLineNeverReachesThePreviousExchange) {
  server_.route("GET", "/plain", [](const ReceivedRequest&, HttpResponder& out) {
    out.raw("HTTP/1.1 200 OK\r\nX-Previous: a value long enough to be noticed when read again\r\n"
            "Content-Length: 2\r\n\r\nok");
    out.drop();
  });
  server_.route("GET", "/folded", [](const ReceivedRequest&, HttpResponder& out) {
    out.raw("HTTP/1.1 200 OK\r\n folded: onto the header of the exchange before\r\nContent-Length: 2\r\n\r\nok");
    out.drop();
  });
  for (int round = 0; round < 3; ++round) {
    auto plain = client_.send({.url = server_.url("/plain")});
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    EXPECT_EQ(plain->body, "ok");
    auto folded = client_.send({.url = server_.url("/folded")});
    EXPECT_FALSE(folded.has_value()) << "a folded first header line was accepted";
    auto streamed = client_.stream({.url = server_.url("/folded")}, {}, [](std::string_view) { return true; });
    EXPECT_FALSE(streamed.has_value()) << "a folded first header line was accepted";
  }
}

TEST_F(HttpClientTest, CancellationEndsAWaitingTransferPromptly) {
  std::promise<void> started;
  auto started_future = started.get_future();
  server_.route("GET", "/slow", [&](const ReceivedRequest&, HttpResponder& out) {
    out.begin_chunked(200, {});
    out.chunk("hello");
    out.pause(30s);
  });
  const RunCtx run;
  HttpOptions options;
  options.stop = run.stop_token();
  std::thread canceller([&] {
    if (started_future.wait_for(10s) == std::future_status::ready) run.request_stop();
  });
  bool first = true;
  auto outcome = client_.stream({.url = server_.url("/slow")}, options, [&](std::string_view) {
    if (std::exchange(first, false)) started.set_value();
    return true;
  });
  canceller.join();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), HttpErrorKind::Cancelled);

  // Already cancelled: nothing is sent.
  auto before = server_.requests().size();
  auto again = client_.send({.url = server_.url("/slow")}, options);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), HttpErrorKind::Cancelled);
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(HttpClientTest, AStopRequestWakesAWaitingTransferAtOnce) {
  // Nothing else wakes the transfer: no deadline, no cancel flag to look at; the server stalls far longer.
  server_.route("GET", "/slow", [&](const ReceivedRequest&, HttpResponder& out) {
    out.begin_chunked(200, {});
    out.chunk("hello");
    out.pause(60s);
  });
  std::promise<void> arrived;
  auto arrived_future = arrived.get_future();
  server_.route("GET", "/silent", [&](const ReceivedRequest&, HttpResponder& out) {
    arrived.set_value();
    out.pause(60s);
  });
  for (const char* path : {"/slow", "/silent"}) {
    SCOPED_TRACE(path);
    std::stop_source stop;
    HttpOptions options;
    options.stop = stop.get_token();
    std::jthread stopper;
    if (std::string_view(path) == "/silent") {
      // Stopped from another thread once the request is with the server.
      stopper = std::jthread([&] {
        if (arrived_future.wait_for(10s) == std::future_status::ready) stop.request_stop();
      });
    }
    auto outcome = client_.stream({.url = server_.url(path)}, options, [&](std::string_view) {
      stop.request_stop();  // from inside the transfer, as a sink that gives up does
      return true;
    });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), HttpErrorKind::Cancelled);
  }
}

TEST_F(HttpClientTest, ABufferedBodyOverTheCapFails) {
  server_.route("GET", "/endless", [](const ReceivedRequest&, HttpResponder& out) {
    out.begin_chunked(200, {});
    const std::string block(4096, 'x');
    for (int i = 0; i < 10'000 && out.chunk(block); ++i) {
    }
  });
  HttpOptions options;
  options.max_body_bytes = 64 * 1024;
  auto response = client_.send({.url = server_.url("/endless")}, options);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind(), HttpErrorKind::TooLarge);
  EXPECT_NE(response.error().to_string().find("larger than 65536 bytes"), std::string::npos)
      << response.error().to_string();
}

// `bytes` zero bytes as a gzip stream: a thousand to one.
std::string gzipped_zeros(std::size_t bytes) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  for (std::size_t left = bytes;;) {
    const std::size_t n = std::min(left, zeros.size());
    left -= n;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(n);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buffer);
      zs.avail_out = sizeof buffer;
      deflate(&zs, flush);
      out.append(buffer, sizeof buffer - zs.avail_out);
    } while (zs.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&zs);
  return out;
}

// A body is counted as it is decoded, and held to a cap even where the caller names none (the model
// catalogue, the relay's and the hand-off's requests): 1 GiB of zeros sent as 1 MiB of gzip once made the
// buffered send hold all of it.
TEST_F(HttpClientTest, ABufferedBodyIsCappedByDefaultAsItIsDecoded) {
  const std::string bomb = gzipped_zeros(std::size_t{1} << 30);
  ASSERT_LT(bomb.size(), std::size_t{2} << 20);
  server_.route("GET", "/bomb", [&](const ReceivedRequest&, HttpResponder& out) {
    out.respond(200, {{"Content-Encoding", "gzip"}, {"Content-Type", "application/json"}}, bomb);
  });
  const std::string url = server_.url("/bomb");
  const auto cost = velkor::testing::cost_in_child(
      [&] {
        auto response = client_.send({.url = url});
        return response ? "ok: " + std::to_string(response->body.size()) : response.error().to_string();
      },
      std::chrono::seconds(60), 256 * velkor::testing::kMiB);
  ASSERT_TRUE(cost.finished) << (cost.over_memory ? "past its memory bound" : "no answer in time");
  EXPECT_NE(cost.answer.find("larger than " + std::to_string(HttpOptions{}.max_body_bytes) + " bytes"), std::string::npos) << cost.answer;
  EXPECT_EQ(HttpOptions{}.max_body_bytes, std::size_t{64} << 20);
}

TEST_F(HttpClientTest, SilenceIsReportedAsItHappens) {
  server_.route("GET", "/late", [](const ReceivedRequest&, HttpResponder& out) {
    out.pause(450ms);
    out.respond(200, {}, "late");
  });
  HttpOptions options;
  options.silence_every = 100ms;
  std::vector<std::chrono::milliseconds> reported;
  options.on_silence = [&](std::chrono::milliseconds silent) { reported.push_back(silent); };
  auto response = client_.send({.url = server_.url("/late")}, options);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  ASSERT_FALSE(reported.empty());
  // Each report comes after more silence than the one before.
  for (std::size_t i = 1; i < reported.size(); ++i) EXPECT_GT(reported[i], reported[i - 1]);
  EXPECT_GE(reported[0], 100ms);
}

TEST_F(HttpClientTest, HandlerExceptionsReachTheCaller) {
  server_.route("GET", "/s", [](const ReceivedRequest&, HttpResponder& out) {
    out.begin_chunked(200, {});
    out.chunk("x");
    out.finish();
  });
  EXPECT_THROW(client_.stream({.url = server_.url("/s")}, {},
                              [](std::string_view) -> bool { throw std::runtime_error("parser failed"); }),
               std::runtime_error);
  // The client stays usable.
  server_.reply("GET", "/ok", 200, "fine");
  auto response = client_.send({.url = server_.url("/ok")});
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "fine");
}

TEST_F(HttpClientTest, UnusableRequestsAreRefusedBeforeSending) {
  const HttpRequest cases[] = {
      {.url = server_.url("/"), .headers = {{"X-Injected", "a\r\nX-Evil: 1"}}},
      {.url = server_.url("/"), .headers = {{"Bad Name", "v"}}},
      {.method = "GE T", .url = server_.url("/")},
      {.url = "file:///etc/passwd"},
      {.url = "ftp://127.0.0.1/x"},
      {.url = "no scheme at all"},
  };
  for (const auto& request : cases) {
    auto response = client_.send(request);
    ASSERT_FALSE(response.has_value()) << request.url;
    EXPECT_EQ(response.error().kind(), HttpErrorKind::Request) << request.url << ": " << response.error().to_string();
  }
  EXPECT_TRUE(server_.requests().empty());
  // A refused header name is shown escaped: a line break never reaches a log line raw.
  auto injected = client_.send({.url = server_.url("/"), .headers = {{"X-A\r\nX-Evil", "v"}}});
  ASSERT_FALSE(injected.has_value());
  EXPECT_NE(injected.error().to_string().find("invalid header 'X-A\\r\\nX-Evil'"), std::string::npos)
      << injected.error().to_string();
  EXPECT_EQ(injected.error().to_string().find_first_of("\r\n"), std::string::npos);
}

TEST_F(HttpClientTest, ErrorTextsLeaveOutCredentialsAndQuery) {
  const velkor::testing::RefusingPort refusing;
  auto response = client_.send({.url = "http://user:pa55word@127.0.0.1:" + std::to_string(refusing.port()) +
                                        "/v1?key=AIzaSecret"});
  ASSERT_FALSE(response.has_value());
  auto text = response.error().to_string();
  EXPECT_EQ(text.find("pa55word"), std::string::npos) << text;
  EXPECT_EQ(text.find("AIzaSecret"), std::string::npos) << text;
  EXPECT_NE(text.find("http://127.0.0.1:"), std::string::npos) << text;
}

TEST_F(HttpClientTest, ProxyVariablesAreNotReadBehindTheCallersBack) {
  velkor::testing::ScopedEnv env;
  const velkor::testing::RefusingPort refusing;
  const std::string dead = "http://127.0.0.1:" + std::to_string(refusing.port());
  for (const char* v : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) env.set(v, dead);
  server_.reply("GET", "/direct", 200, "direct");
  auto response = client_.send({.url = server_.url("/direct")});
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ(response->body, "direct");
}

TEST_F(HttpClientTest, ResolverRecordsLookupsForDiagnostics) {
  server_.reply("GET", "/named", 200, "by name");
  HttpOptions options;
  options.resolver = DiagResolver::new_arc();
  auto response = client_.send({.url = "http://localhost:" + std::to_string(server_.port()) + "/named"}, options);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ(response->body, "by name");
  auto last = options.resolver->last();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->host, "localhost");
  EXPECT_FALSE(last->error.has_value());

  const std::string url = "http://no-such-host.invalid/v1/chat";
  auto failed = client_.send({.url = url}, options);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), HttpErrorKind::Connect);
  auto line = format_diag(host_of(url), options.resolver->last(), failed.error().diag_class(),
                          error_chain(failed.error().chain()), 5, 1, 3);
  EXPECT_TRUE(line.starts_with("[net] host=no-such-host.invalid dns=")) << line;
  EXPECT_NE(line.find(" class=connect "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" hint=DNS 解析失败")) << line;
}

}  // namespace
}  // namespace velkor::net
