/*
 * Drives the HTTP/1 framer and head renderer with literal byte streams and checks where each
 * message ends, which error stops a bad one, and what the parsed head holds. The tests get their
 * framed messages from one helper, which plays the part of a socket reader: it feeds bytes, drops
 * what the framer took, and resets the framer after each finished message. The same stream is
 * often cut at several sizes, because the result must not depend on where reads happen to split
 * it.
 */
#include "net/http_framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::net {
namespace {

// On an error the messages completed before it stay in place, while rest is left empty because the
// helper returns before filling it.
struct Framed {
  std::vector<std::string> messages;  // each message's bytes, as the framer took them
  std::optional<FramingError> error;
  std::string rest;                   // what followed the last whole message
  HttpHead last_head;
};

// Feeds `stream` cut into pieces of `piece` bytes (0: whole), keeping the bytes a message does not take yet
// to give them again with the next piece, as a server reading a socket does; `end` marks the stream's end.
Framed frame(HttpFramer::Side side, const std::string& stream, std::size_t piece, bool end = false,
             std::size_t head_limit = 8192, std::optional<std::uint64_t> body_limit = std::nullopt,
             bool no_body = false) {
  HttpFramer framer(side, head_limit, body_limit);
  // Has to be said before the first byte is fed, since the head alone cannot tell that its
  // declared length brings no body.
  if (no_body) framer.expect_no_body();
  Framed out;
  std::string held;
  std::string message;
  // With piece 0 the step is the whole stream, so one pass feeds everything. With piece 7 a
  // 20-byte stream goes in as 7, 7 and 6 bytes, as substr stops at the end.
  const std::size_t step = piece == 0 ? std::max<std::size_t>(stream.size(), 1) : piece;
  // Feeds the held bytes until the framer can go no further without more input. Returns false only
  // on a framing error, which ends the whole run.
  auto drain = [&]() -> bool {
    for (;;) {
      auto taken = framer.feed(held);
      if (!taken) {
        out.error = taken.error();
        return false;
      }
      // Append before erasing: the count refers to the front of held, and the bytes must reach the
      // message exactly as they came.
      message += held.substr(0, *taken);
      held.erase(0, *taken);
      if (framer.done()) {
        // The head is copied before the reset below, which readies the framer for the next
        // message.
        out.last_head = framer.head();
        out.messages.push_back(std::exchange(message, {}));
        framer.reset();
        // Set again for each message, so a second bodiless answer on the same stream is framed
        // like the first.
        if (no_body) framer.expect_no_body();
        if (held.empty()) return true;
        continue;
      }
      // Taking nothing means the framer needs more bytes than are held; going round again with the
      // same input would never end.
      if (*taken == 0 || held.empty()) return true;
    }
  };
  for (std::size_t at = 0; at < stream.size(); at += step) {
    held += stream.substr(at, step);
    if (!drain()) return out;
  }
  // Only the end of the stream can finish a body that has no stated length, or show that a stated
  // one was cut short.
  if (end && !out.error) {
    if (auto ended = framer.end_of_stream(); !ended) {
      out.error = ended.error();
    } else if (framer.done() && framer.head_done()) {
      out.last_head = framer.head();
      out.messages.push_back(std::exchange(message, {}));
    }
  }
  // An unfinished message is split between bytes already taken and bytes still held; joined in
  // this order they give the tail of the stream unchanged.
  out.rest = message + held;
  return out;
}

TEST(HttpFramer, FindsEachMessagesEndHoweverTheStreamIsCut) {
  const std::string get = "GET /a?x=1 HTTP/1.1\r\nHost: relay\r\nCookie: a=b\r\n\r\n";
  const std::string post = "POST /message HTTP/1.1\r\nHost: r\r\nContent-Length: 5\r\n\r\nhello";
  // The second chunk carries an extension after its size, so the size must be read as 3 and the
  // rest of that line passed over.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\n\r\n";
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  const std::string empty_chunked = "POST /up HTTP/1.1\r\nHost: r\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
  const std::string trailer = "POST /up HTTP/1.1\r\nHost: r\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Sum: 1\r\n\r\n";
  struct Case {
    const char* name;
    HttpFramer::Side side;
    std::string stream;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"a request without a body", HttpFramer::Side::Request, get, {get}},
      {"two requests back to back", HttpFramer::Side::Request, get + post, {get, post}},
      {"a chunked answer, then a sized one", HttpFramer::Side::Response, chunked + sized, {chunked, sized}},
      // The last chunk first, so no chunk's line end comes before it; then with a trailer.
      {"a chunked request with no data", HttpFramer::Side::Request, empty_chunked, {empty_chunked}},
      {"a chunked request with a trailer", HttpFramer::Side::Request, trailer + get, {trailer, get}},
      {"an upgrade answer has no body", HttpFramer::Side::Response,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"}},
  };
  for (const auto& c : cases) {
    // One-byte pieces split every line end and chunk size. At 64 the first piece of the
    // back-to-back case holds the 49 bytes of the first request and 15 of the second, so leftover
    // bytes must carry over.
    for (std::size_t piece : {0, 1, 2, 7, 64}) {
      const auto got = frame(c.side, c.stream, piece);
      EXPECT_FALSE(got.error) << c.name << " in pieces of " << piece;
      EXPECT_EQ(got.messages, c.messages) << c.name << " in pieces of " << piece;
      EXPECT_TRUE(got.rest.empty()) << c.name << " in pieces of " << piece << ": " << got.rest;
    }
  }
  // What the head says, as read.
  const auto read = frame(HttpFramer::Side::Request, post, 3);
  EXPECT_EQ(read.last_head.method, "POST");
  EXPECT_EQ(read.last_head.target, "/message");
  EXPECT_EQ(read.last_head.content_length, std::optional<std::uint64_t>(5));
  EXPECT_TRUE(read.last_head.keep_alive);
  // The stream spells it Content-Length; finding it in lower case shows that field names match
  // whatever their case.
  ASSERT_NE(read.last_head.field("content-length"), nullptr);
  const auto upgrade = frame(HttpFramer::Side::Request,
                             "GET /ws HTTP/1.1\r\nHost: r\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 0);
  EXPECT_TRUE(upgrade.last_head.upgrade);
  EXPECT_EQ(upgrade.last_head.path(), "/ws");
}

TEST(HttpFramer, AnswersWithoutALengthEndWithTheStreamAndHeadAnswersHaveNoBody) {
  const std::string open_ended = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it";
  // Without the end mark the body may still go on, so no message is reported even though every
  // byte was fed.
  const auto cut = frame(HttpFramer::Side::Response, open_ended, 4);
  EXPECT_TRUE(cut.messages.empty());
  const auto ended = frame(HttpFramer::Side::Response, open_ended, 4, true);
  ASSERT_EQ(ended.messages.size(), 1u);
  EXPECT_EQ(ended.messages[0], open_ended);
  // A body the head promises but the stream does not bring is cut short.
  const auto short_body = frame(HttpFramer::Side::Response, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, true);
  // Three of the ten promised bytes arrived.
  EXPECT_EQ(short_body.error, FramingError::Truncated);
  // The answer to HEAD: its Content-Length names the body a GET would get; none follows.
  const std::string head_answer = "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n";
  // If the length were believed, the second answer would be counted into the 1234 body bytes of
  // the first and neither would complete.
  const auto head = frame(HttpFramer::Side::Response, head_answer + head_answer, 5, false, 8192, std::nullopt, true);
  EXPECT_EQ(head.messages, (std::vector<std::string>{head_answer, head_answer}));
}

TEST(HttpFramer, RefusesWhatIsNotHttpOrGoesPastItsLimits) {
  struct Case {
    const char* name;
    std::string stream;
    FramingError error;
  };
  // Run with a head limit of 256 and a body limit of 100. The declared length of 101 is refused
  // from the head alone, as no body byte follows it; the chunk size 65 is hexadecimal, also 101,
  // one past the limit.
  const Case cases[] = {
      {"not HTTP", "HELLO\r\n\r\n", FramingError::Malformed},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", FramingError::Malformed},
      {"a length and chunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       FramingError::Malformed},
      {"a bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", FramingError::Malformed},
      {"a head past its limit", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", FramingError::HeadTooLarge},
      {"a declared body past its limit", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", FramingError::BodyTooLarge},
      {"a chunked body past its limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'b'),
       FramingError::BodyTooLarge},
  };
  for (const auto& c : cases) {
    // The cut must not change which error is reported, even when the offending text arrives one
    // byte at a time.
    for (std::size_t piece : {0, 1, 9}) {
      const auto got = frame(HttpFramer::Side::Request, c.stream, piece, false, 256, 100);
      EXPECT_EQ(got.error, c.error) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(HttpFramer, RendersAHeadAsItStands) {
  HttpHead request;
  request.method = "GET";
  request.target = "/boot?x=1";
  request.fields = {{"Host", "relay"}, {"X-Mobile-Token", "t"}};
  EXPECT_EQ(render_head(request), "GET /boot?x=1 HTTP/1.1\r\nHost: relay\r\nX-Mobile-Token: t\r\n\r\n");
  // Given in lower case, it still removes the field stored as X-Mobile-Token, and the other field
  // stays.
  request.erase("x-mobile-token");
  EXPECT_EQ(render_head(request), "GET /boot?x=1 HTTP/1.1\r\nHost: relay\r\n\r\n");
  // What it renders reads back to the same head.
  const auto again = frame(HttpFramer::Side::Request, render_head(request), 0);
  ASSERT_EQ(again.messages.size(), 1u);
  EXPECT_EQ(again.last_head.target, request.target);
  EXPECT_EQ(again.last_head.fields, request.fields);

  // An answer's status keeps its three digits, so one read as "099" is passed on as it came and reads back.
  for (const std::string status : {"099", "200", "304", "999"}) {
    // The zero length lets the answer end with its head; with no length a 200 would run on to the
    // end of the stream, which is not marked here.
    const auto answer = frame(HttpFramer::Side::Response, "HTTP/1.1 " + status + " X\r\nContent-Length: 0\r\n\r\n", 0);
    ASSERT_EQ(answer.messages.size(), 1u) << status;
    const std::string rendered = render_head(answer.last_head);
    // The text is checked as well as the value read back: without its leading zero the first line
    // would begin HTTP/1.1 99.
    EXPECT_TRUE(rendered.starts_with("HTTP/1.1 " + status + " X\r\n")) << rendered;
    const auto back = frame(HttpFramer::Side::Response, rendered, 0);
    ASSERT_EQ(back.messages.size(), 1u) << status;
    EXPECT_EQ(back.last_head.status, answer.last_head.status) << status;
  }
}

}  // namespace
}  // namespace velkor::net
