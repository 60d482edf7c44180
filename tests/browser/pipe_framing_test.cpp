// The DevTools pipe's framing at its edges: messages cut across reads or sharing one, the bound on a message's
// length, and a read ending inside a message when the browser closes its end.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/pipe_framing.hpp"

namespace velkor::browser {
namespace {

using namespace std::string_literals;

constexpr std::size_t kBound = 8;
constexpr std::size_t kPadding = 5;

struct Read {
  std::vector<std::string> messages;
  std::string error;        // the refusal, once a message is too long
  std::size_t pending = 0;  // bytes of a message whose end did not come
};

// Feeds the reads one by one, taking every message that is whole after each, as the connection does.
Read read_all(const std::vector<std::string>& reads) {
  PipeFraming framing(kBound);
  Read out;
  for (const auto& bytes : reads) {
    framing.feed(bytes);
    for (;;) {
      auto next = framing.next(kPadding);
      if (!next) {
        out.error = next.error();
        EXPECT_FALSE(framing.next(kPadding).has_value()) << "a refusal is final";
        return out;
      }
      if (!*next) break;
      const auto message = **next;
      EXPECT_GE(message.capacity, message.text.size() + kPadding);
      out.messages.emplace_back(message.text);
    }
  }
  out.pending = framing.pending();
  return out;
}

TEST(PipeFraming, HandsOutWholeMessagesHoweverTheReadsCutThem) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> messages;
    std::size_t pending;
  };
  const std::vector<Case> cases = {
      {"one per read", {"{\"a\":1}\0"s, "{}\0"s}, {"{\"a\":1}", "{}"}, 0},
      {"split across reads", {"{\"a\"", ":1", "}\0"s}, {"{\"a\":1}"}, 0},
      {"two in one read", {"{}\0[1]\0"s}, {"{}", "[1]"}, 0},
      {"the end of one and the start of the next", {"{\"a\"", ":1}\0[1"s, "]\0"s}, {"{\"a\":1}", "[1]"}, 0},
      {"the NUL alone", {"[2]", "\0"s}, {"[2]"}, 0},
      {"empty reads between", {"", "[3", "", "]\0"s, ""}, {"[3]"}, 0},
      {"an empty message", {"\0{}\0"s}, {"", "{}"}, 0},
      {"exactly the bound", {"12345678\0"s}, {"12345678"}, 0},
      {"a read ending inside a message at close", {"{}\0{\"a\""s}, {"{}"}, 4},
      {"nothing whole before the close", {"1234567"}, {}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = read_all(c.reads);
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.messages, c.messages);
    EXPECT_EQ(read.pending, c.pending);
  }
}

// A message past the bound is refused as soon as it is known to be, with or without its end read, and
// nothing after it comes out; what came before it did.
TEST(PipeFraming, AMessagePastTheBoundIsAnErrorAndTheLast) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"its end in the same read", {"123456789\0{}\0"s}, {}},
      {"its end not read yet", {"[1]\0"s "123456789"}, {"[1]"}},
      {"grown over several reads", {"12345", "6789", "\0{}\0"s}, {}},
      {"after whole messages in the same read", {"{}\0[]\0"s "123456789\0"s}, {"{}", "[]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = read_all(c.reads);
    EXPECT_EQ(read.messages, c.messages);
    EXPECT_EQ(read.error, "a message from the browser exceeds 8 bytes");
  }
}

// A message stays where it was handed out while the next read goes into the room after the bytes kept.
TEST(PipeFraming, AMessageHandedOutOutlivesTheNextRead) {
  PipeFraming framing(kBound);
  framing.feed("[1]\0[2"s);
  const auto first = framing.next(kPadding);
  ASSERT_TRUE(first && *first);
  const std::string_view text = (*first)->text;
  auto room = framing.room(4);
  ASSERT_EQ(room.size(), 4u);
  room[0] = ']';
  room[1] = '\0';
  framing.filled(2);
  EXPECT_EQ(text, "[1]");
  const auto second = framing.next(kPadding);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->text, "[2]");
  EXPECT_EQ(framing.pending(), 0u);
}

}  // namespace
}  // namespace velkor::browser
