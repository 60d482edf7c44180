// The X server's answers decoded from their bytes: titles in their encodings, CARD32 lists, a RandR
// monitor list whose counts do not match what it carries, and the clipboard owner's answer per request.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "desktop/x11_decode.hpp"

namespace velkor::desktop::x11 {
namespace {

// Lays the raw bytes of the arguments end to end, in host byte order and without padding, so each
// field is as wide as its argument's type. That is why callers spell out std::uint8_t{1} or
// std::uint32_t{0}: a plain int would change the width and shift the fields after it.
template <typename... T>
std::string pack(T... values) {
  std::string out;
  (out.append(reinterpret_cast<const char*>(&values), sizeof values), ...);
  return out;
}

// One monitor record: 24 fixed bytes, then 4 bytes per output. Records therefore vary in size, and
// a reader can reach the next one only through the output count.
std::string monitor(std::uint32_t name, bool primary, std::uint16_t outputs, std::int16_t x, std::int16_t y,
                    std::uint16_t w, std::uint16_t h) {
  return pack(name, std::uint8_t{primary}, std::uint8_t{1}, outputs, x, y, w, h, std::uint32_t{300}, std::uint32_t{200}) +
         std::string(std::size_t{outputs} * 4, '\x01');
}

// A 32-byte reply header followed by the body. The monitor count and the length, in 4-byte words
// beyond the header, are passed apart from the body so that a test can make them disagree with it.
std::string reply(std::uint32_t count, const std::string& body, std::uint32_t length_words) {
  return pack(std::uint8_t{1}, std::uint8_t{0}, std::uint16_t{7}, length_words, std::uint32_t{0}, count, std::uint32_t{0}) +
         std::string(12, '\0') + body;
}

TEST(X11Decode, TitlesInTheirEncodings) {
  struct Case {
    std::uint8_t format;
    TextEncoding encoding;
    std::string bytes;
    std::optional<std::string> text;
  };
  // The explicit length keeps the bytes after the NUL, which a string built from the literal alone
  // would lose. A 16-bit format yields no text at all, not an empty one.
  const Case cases[] = {
      {8, TextEncoding::Utf8, "Notes \xe2\x80\x94 \xe7\xac\x94\xe8\xae\xb0", "Notes \xe2\x80\x94 \xe7\xac\x94\xe8\xae\xb0"},
      {8, TextEncoding::Latin1, "Caf\xe9 \xff", "Caf\xc3\xa9 \xc3\xbf"},   // STRING is ISO 8859-1
      {8, TextEncoding::Utf8, "Caf\xe9", "Caf\xef\xbf\xbd"},               // broken UTF-8 is replaced
      {8, TextEncoding::Other, std::string("first\0second", 12), "first"},  // a list's first entry
      {16, TextEncoding::Utf8, "abcd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(property_text(c.format, c.encoding, c.bytes), c.text) << c.bytes;
}

TEST(X11Decode, TextListsSplitAtEachNul) {
  using Texts = std::optional<std::vector<std::string>>;
  struct Case {
    std::uint8_t format;
    TextEncoding encoding;
    std::string bytes;
    Texts texts;
  };
  // A NUL ends an entry, so a final one adds no empty text and a missing one is tolerated. The
  // empty list is written out as a vector to keep it apart from nullopt, which marks a refused
  // format.
  const Case cases[] = {
      {8, TextEncoding::Latin1, std::string("xterm\0XTerm\0", 12), Texts({"xterm", "XTerm"})},
      {8, TextEncoding::Latin1, std::string("caf\xe9\0Caf\xe9", 9), Texts({"caf\xc3\xa9", "Caf\xc3\xa9"})},
      {8, TextEncoding::Utf8, std::string("a\0\0b\0", 5), Texts({"a", "", "b"})},  // an empty entry inside is kept
      {8, TextEncoding::Utf8, "only", Texts({"only"})},
      {8, TextEncoding::Utf8, std::string("\0", 1), Texts(std::vector<std::string>{})},
      {8, TextEncoding::Utf8, "", Texts(std::vector<std::string>{})},
      {8, TextEncoding::Utf8, "x\xff", Texts({"x\xef\xbf\xbd"})},
      {32, TextEncoding::Utf8, "abcd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(property_texts(c.format, c.encoding, c.bytes), c.texts) << c.bytes;
}

TEST(X11Decode, Card32ListsDropAPartialValueAndRefuseOtherFormats) {
  EXPECT_EQ(property_card32s(32, pack(std::uint32_t{0x1200001}, std::uint32_t{9}) + "\x01\x02"),
            (std::vector<std::uint32_t>{0x1200001, 9}));
  // No bytes make a valid empty list, while format 8 is refused even though its four bytes would
  // fill one value.
  EXPECT_EQ(property_card32s(32, ""), std::vector<std::uint32_t>{});
  EXPECT_FALSE(property_card32s(8, pack(std::uint32_t{1})));
}

TEST(X11Decode, MonitorCountsAreCheckedAgainstTheReplyLength) {
  // The second record starts at byte 28, after the first one's single output, and its y of -10 has
  // to be read as signed. Together they take 60 bytes, a declared length of 15 words.
  const std::string two = monitor(500, false, 1, 0, 0, 1280, 800) + monitor(501, true, 2, 1280, -10, 1920, 1080);
  EXPECT_EQ(decode_randr_monitors(reply(2, two, two.size() / 4)),
            (std::vector<RandrMonitor>{{500, false, 0, 0, 1280, 800}, {501, true, 1280, -10, 1920, 1080}}));
  const std::string one = monitor(9, false, 0, 0, 0, 640, 480);
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The record in `one` takes 24 bytes, so a length of 2 words leaves only 8 of them inside the
  // reply. Cutting a record at 28 bytes leaves room for one output id of the 65535 it announces,
  // and 31 bytes are one short of a header.
  const Case refused[] = {
      {"more monitors than carried", reply(0x7fffffff, one, one.size() / 4)},
      {"more outputs than carried", reply(1, monitor(9, false, 0xffff, 0, 0, 1, 1).substr(0, 28), 7)},
      {"a length beyond the bytes", reply(1, one, 1000)},
      {"the bytes of one monitor past the declared length", reply(1, one, 2)},
      {"no reply", std::string(31, '\x01')},
      {"an error, not a reply", std::string(1, '\0') + reply(0, "", 0).substr(1)},
  };
  for (const auto& c : refused) EXPECT_FALSE(decode_randr_monitors(c.bytes)) << c.what;
  // Zero monitors in a well-formed reply is an answer, the empty list, and not a refusal.
  EXPECT_EQ(decode_randr_monitors(reply(0, "", 0)), std::vector<RandrMonitor>{});
}

TEST(X11Decode, ClipboardAnswersPerRequest) {
  const ClipboardAtoms atoms{.clipboard = 69, .targets = 70, .timestamp = 71, .utf8 = 72, .string = 31, .text = 73};
  // A 32-byte SelectionRequest event, in which 0x400001 is the owner and 0x600001 the requestor
  // checked below.
  auto event = [](std::uint32_t selection, std::uint32_t target, std::uint32_t property) {
    return pack(std::uint8_t{30}, std::uint8_t{0}, std::uint16_t{5}, std::uint32_t{0}, std::uint32_t{0x400001},
                std::uint32_t{0x600001}, selection, target, property, std::uint32_t{0});
  };
  using Kind = SelectionAnswer::Kind;
  struct Case {
    const char* what;
    std::uint32_t selection, target, property;
    bool has_text;
    std::size_t size;
    Kind kind;
    std::uint32_t answered_property, type;
  };
  // With the limit of 100 passed below, 10 bytes go out at once and 101 in increments. A request
  // without a property is answered in the one named by its target, so target 70 gives property 70;
  // with no target either, nothing is left to answer in.
  const Case cases[] = {
      {"text", 69, 72, 80, true, 10, Kind::Text, 80, 72},
      {"TEXT is served as UTF-8", 69, 73, 80, true, 10, Kind::Text, 80, 72},
      {"STRING", 69, 31, 80, true, 10, Kind::Text, 80, 31},
      {"larger than a chunk", 69, 72, 80, true, 101, Kind::IncrText, 80, 72},
      {"old client without a property", 69, 70, 0, true, 10, Kind::Targets, 70, 0},
      {"timestamp", 69, 71, 81, true, 10, Kind::Timestamp, 81, 0},
      {"the primary selection", 1, 72, 80, true, 10, Kind::Refuse, 0, 0},
      {"no text held", 69, 72, 80, false, 0, Kind::Refuse, 0, 0},
      {"an unknown target", 69, 999, 80, true, 10, Kind::Refuse, 0, 0},
      {"neither target nor property", 69, 0, 0, true, 10, Kind::Refuse, 0, 0},
  };
  for (const auto& c : cases) {
    const auto request = decode_selection_request(event(c.selection, c.target, c.property));
    ASSERT_TRUE(request) << c.what;
    EXPECT_EQ(request->requestor, 0x600001u) << c.what;
    const auto answer = answer_selection(*request, atoms, c.has_text, c.size, 100);
    EXPECT_EQ(answer.kind, c.kind) << c.what;
    EXPECT_EQ(answer.property, c.answered_property) << c.what;
    EXPECT_EQ(answer.type, c.type) << c.what;
  }
  EXPECT_FALSE(decode_selection_request(event(69, 72, 80).substr(0, 31)));
  EXPECT_FALSE(decode_selection_request("\x1f" + event(69, 72, 80).substr(1)));
}

}  // namespace
}  // namespace velkor::desktop::x11
