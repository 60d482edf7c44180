#include "net/ws_frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::net {
namespace {

// A client's frame as a browser sends it: masked with `key`, the length in its shortest form unless
// `length_bytes` asks for a wider one (2 or 8), `first` the FIN, RSV and opcode bits.
std::string client_frame(std::uint8_t first, std::string_view payload, int length_bytes = 0,
                         std::array<std::uint8_t, 4> key = {0x12, 0x34, 0x56, 0x78}) {
  std::string out(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  if (length_bytes == 0) length_bytes = n < 126 ? 0 : n <= 0xFFFF ? 2 : 8;
  if (length_bytes == 0) {
    out += static_cast<char>(0x80 | n);
  } else {
    out += static_cast<char>(0x80 | (length_bytes == 2 ? 126 : 127));
    for (int i = length_bytes - 1; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
  }
  for (auto b : key) out += static_cast<char>(b);
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

std::string unmasked(std::uint8_t first, std::string_view payload) {
  std::string out{static_cast<char>(first), static_cast<char>(payload.size())};
  return out + std::string(payload);
}

constexpr std::uint8_t kFin = 0x80;
const std::string kCloseGoingAway{"\x03\xe9", 2};  // 1001

struct Outcome {
  std::vector<ClientControl> controls;
  std::optional<FrameError> error;
};

// The stream fed in pieces of `piece` bytes (0: whole).
Outcome read_all(const std::string& stream, std::size_t piece) {
  ClientFrameReader reader;
  Outcome out;
  const std::size_t step = piece == 0 ? std::max<std::size_t>(stream.size(), 1) : piece;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    auto fed = reader.feed(std::span<const char>(stream.data() + at, std::min(step, stream.size() - at)), out.controls);
    if (!fed) {
      out.error = fed.error();
      break;
    }
  }
  return out;
}

std::string describe(const Outcome& o) {
  std::string text;
  for (const auto& c : o.controls) {
    text += c.kind == ClientControl::Kind::Ping ? "ping[" + c.payload + "]"
                                                : "close[" + (c.code ? std::to_string(*c.code) : "-") + "]";
    text += " ";
  }
  if (o.error) text += "error:" + std::string(to_string(*o.error));
  return text;
}

TEST(ClientFrameReader, KeepsPingsAndTheCloseSkipsDataAndRefusesWhatBreaksTheProtocol) {
  const std::string big(70000, 'd');
  struct Case {
    const char* name;
    std::string stream;
    std::string expected;
  };
  const Case cases[] = {
      {"ping", client_frame(kFin | 9, "hi"), "ping[hi] "},
      {"empty ping", client_frame(kFin | 9, ""), "ping[] "},
      {"pong answers nothing", client_frame(kFin | 10, "x"), ""},
      {"text, binary and a fragmented message are skipped",
       client_frame(kFin | 1, "hello") + client_frame(kFin | 2, "\x01\x02") + client_frame(1, "frag") +
           client_frame(kFin | 9, "mid") + client_frame(kFin | 0, "ment") + client_frame(kFin | 9, "after"),
       "ping[mid] ping[after] "},
      {"16- and 64-bit lengths", client_frame(kFin | 1, std::string(300, 'a')) + client_frame(kFin | 2, big) +
                                     client_frame(kFin | 9, "z"),
       "ping[z] "},
      {"close with a code ends the reading", client_frame(kFin | 8, kCloseGoingAway + "bye") +
                                                 client_frame(kFin | 9, "ignored"),
       "close[1001] "},
      {"close without a code", client_frame(kFin | 8, ""), "close[-] "},
      {"unmasked", unmasked(kFin | 1, "x"), "error:a client frame without a mask"},
      {"reserved bits", client_frame(kFin | 0x40 | 1, "x"), "error:reserved bits set without an extension"},
      {"unknown opcode", client_frame(kFin | 3, "x"), "error:an unknown opcode"},
      {"control over 125 bytes", client_frame(kFin | 9, std::string(126, 'p')), "error:a control frame over 125 bytes"},
      {"fragmented ping", client_frame(9, "p"), "error:a fragmented control frame"},
      {"continuation alone", client_frame(kFin | 0, "x"), "error:a continuation without a message"},
      {"message inside a message", client_frame(1, "a") + client_frame(kFin | 1, "b"),
       "error:a message begun inside another"},
      {"wide length for a short payload", client_frame(kFin | 1, "short", 2), "error:a length not in its shortest form"},
      {"64-bit length for a 16-bit one", client_frame(kFin | 1, std::string(200, 'a'), 8),
       "error:a length not in its shortest form"},
      {"one-byte close", client_frame(kFin | 8, "\x03"), "error:a close frame with a bad code"},
      {"close 1005 never travels", client_frame(kFin | 8, std::string("\x03\xed", 2)),
       "error:a close frame with a bad code"},
      {"ping before a fault is kept", client_frame(kFin | 9, "a") + unmasked(kFin | 9, "b"),
       "ping[a] error:a client frame without a mask"},
  };
  for (const auto& c : cases) {
    // However the stream is cut into reads, the outcome is the same.
    for (std::size_t piece : {0, 1, 3, 7}) {
      EXPECT_EQ(describe(read_all(c.stream, piece)), c.expected) << c.name << ", read " << piece << " at a time";
    }
  }
}

TEST(ClientFrameReader, AnErrorIsAnsweredAgainAndNothingIsReadAfterTheClose) {
  ClientFrameReader broken;
  std::vector<ClientControl> out;
  const auto bad = unmasked(kFin | 1, "x");
  EXPECT_EQ(broken.feed(bad, out).error(), FrameError::Unmasked);
  const auto ping = client_frame(kFin | 9, "p");
  EXPECT_EQ(broken.feed(ping, out).error(), FrameError::Unmasked);
  EXPECT_TRUE(out.empty());

  ClientFrameReader closing;
  const auto stream = client_frame(kFin | 8, "") + bad;
  EXPECT_TRUE(closing.feed(stream, out).has_value());
  EXPECT_TRUE(closing.closed());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, ClientControl::Kind::Close);
}

// The reader that keeps data: each message whole (its fragments joined, a control frame between them
// answered), however the stream is cut; one over the limit is refused as soon as its length is known.
TEST(ClientFrameReader, KeepsWholeMessagesWithinTheLimit) {
  const std::string big(70000, 'd');
  struct Case {
    const char* name;
    std::string stream;
    std::string messages;  // t:<text> or b:<bytes>, each followed by a space
    std::string controls;  // as describe() writes them, the error last
  };
  const Case cases[] = {
      {"one text", client_frame(kFin | 1, "hello"), "t:hello ", ""},
      {"empty text and binary", client_frame(kFin | 1, "") + client_frame(kFin | 2, std::string("\0\1", 2)),
       std::string("t: b:") + std::string("\0\1", 2) + " ", ""},
      {"fragments joined around a ping", client_frame(1, "frag") + client_frame(kFin | 9, "mid") +
                                             client_frame(0, "me") + client_frame(kFin | 0, "nted"),
       "t:fragmented ", "ping[mid] "},
      {"each fragment has its own key",
       client_frame(2, "abc", 0, {1, 2, 3, 4}) + client_frame(kFin | 0, "defgh", 0, {9, 8, 7, 6}), "b:abcdefgh ", ""},
      {"a 64-bit length", client_frame(kFin | 1, big), "t:" + big + " ", ""},
      {"over the limit at once", client_frame(kFin | 1, std::string(100001, 'x')), "", "error:a message over the limit"},
      {"over the limit by its fragments",
       client_frame(1, std::string(60000, 'x')) + client_frame(kFin | 0, std::string(40001, 'y')), "",
       "error:a message over the limit"},
      {"the close after a message",
       client_frame(kFin | 1, "last") + client_frame(kFin | 8, kCloseGoingAway) + client_frame(kFin | 1, "ignored"),
       "t:last ", "close[1001] "},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {0, 1, 5, 4096}) {
      ClientFrameReader reader(100000);
      Outcome controls;
      std::vector<ClientMessage> messages;
      const std::size_t step = piece == 0 ? std::max<std::size_t>(c.stream.size(), 1) : piece;
      for (std::size_t at = 0; at < c.stream.size(); at += step) {
        auto fed = reader.feed(std::span<const char>(c.stream.data() + at, std::min(step, c.stream.size() - at)),
                               controls.controls, messages);
        if (!fed) {
          controls.error = fed.error();
          break;
        }
      }
      std::string got;
      for (const auto& m : messages) got += (m.text ? "t:" : "b:") + m.payload + " ";
      EXPECT_EQ(got, c.messages) << c.name << ", read " << piece << " at a time";
      EXPECT_EQ(describe(controls), c.controls) << c.name << ", read " << piece << " at a time";
    }
  }
}

TEST(WebSocketAccept, AnswersTheProtocolsExampleAndRefusesOtherKeys) {
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), std::optional<std::string>("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
  for (const char* key : {"", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25j!Q==",
                          "dGhlIHNhbXBsZSBub25jZQ==x"}) {
    EXPECT_FALSE(websocket_accept(key)) << key;
  }
}

TEST(FrameHead, ShortestLengthFormAndNoMask) {
  struct Case {
    std::uint64_t size;
    std::vector<std::uint8_t> head;
  };
  const Case cases[] = {
      {0, {0x81, 0}},
      {125, {0x81, 125}},
      {126, {0x81, 126, 0, 126}},
      {65535, {0x81, 126, 0xFF, 0xFF}},
      {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto head = frame_head(WsOpcode::Text, c.size);
    EXPECT_EQ(std::vector<std::uint8_t>(head.bytes.begin(), head.bytes.begin() + head.size), c.head) << c.size;
  }
  const auto close = frame_head(WsOpcode::Close, 2);
  EXPECT_EQ(close.bytes[0], 0x88);
  EXPECT_EQ(close_payload(1008), std::string("\x03\xf0", 2));
}

}  // namespace
}  // namespace velkor::net
