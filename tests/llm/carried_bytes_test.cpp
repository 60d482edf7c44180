// Bytes that are not UTF-8 ride through the JSON reader as private characters of the last plane; the same
// characters sent by a server, raw or escaped, must come out as sent on every protocol.

#include <gtest/gtest.h>

#include <string>

#include "transport_test_util.hpp"

namespace velkor::llm::testing {
namespace {

// One answer text on each protocol, streamed as a single event.
std::string body_with_text(TransportKind kind, std::string_view json_string) {
  const std::string s(json_string);
  switch (kind) {
    case TransportKind::ChatCompletions:
      return "data: {\"choices\":[{\"delta\":{\"content\":\"" + s + "\"}}]}\n\ndata: [DONE]\n\n";
    case TransportKind::Responses:
      return "event: response.output_text.delta\ndata: {\"delta\":\"" + s +
             "\"}\n\nevent: response.completed\ndata: {\"response\":{}}\n\n";
    case TransportKind::Anthropic:
      return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\","
             "\"text\":\"" + s + "\"}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  }
  return {};
}

std::string decoded_text(TransportKind kind, std::string_view json_string) {
  auto events = decode_reply(kind, body_with_text(kind, json_string), true);
  EXPECT_TRUE(events) << events.error().to_string();
  std::string text;
  if (events)
    for (const auto& t : only<stream::TextDelta>(*events)) text += t.text;
  return text;
}

TEST(CarriedBytes, ServerCharactersOfTheCarriedRangeArriveAsSent) {
  struct Case {
    const char* name;
    std::string sent;      // inside the JSON string
    std::string expected;  // the answer text
  };
  const std::string u10ff95 = "\xF4\x8F\xBE\x95";
  const std::string zero_width_bytes = "\xF4\x8F\xBF\xA2\xF4\x8F\xBE\x80\xF4\x8F\xBE\x8B";  // U+10FFE2 U+10FF80 U+10FF8B
  const Case cases[] = {
      {"one raw character", "a" + u10ff95 + "b", "a" + u10ff95 + "b"},
      {"three raw characters that spell a zero-width space as carried bytes", zero_width_bytes, zero_width_bytes},
      {"the first and last of the range", "\xF4\x8F\xBC\x80\xF4\x8F\xBF\xBF", "\xF4\x8F\xBC\x80\xF4\x8F\xBF\xBF"},
      {"escaped as a surrogate pair", "x\\uDBFF\\udF95y", "x" + u10ff95 + "y"},
      {"escaped next to an escaped backslash", "\\\\\\uDBFF\\uDF95", "\\" + u10ff95},
      {"an escaped backslash before letters is no escape pair", "\\\\uDBFF\\\\uDF95", "\\uDBFF\\uDF95"},
      {"beside a byte that is not UTF-8", u10ff95 + "\xFF" + u10ff95, u10ff95 + "\xEF\xBF\xBD" + u10ff95},
      {"the replacement character itself", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const TransportKind kind : {TransportKind::ChatCompletions, TransportKind::Responses, TransportKind::Anthropic}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on protocol " + std::to_string(static_cast<int>(kind)));
      EXPECT_EQ(decoded_text(kind, c.sent), c.expected);
    }
  }
}

// The carrying itself still works: a character split between two events is joined on every protocol.
TEST(CarriedBytes, ACharacterSplitBetweenEventsIsJoined) {
  const std::string bodies[] = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"\xC3\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"\xA4\"}}]}\n\n"
      "data: [DONE]\n\n",
      "event: response.output_text.delta\ndata: {\"delta\":\"\xC3\"}\n\nevent: response.output_text.delta\ndata: "
      "{\"delta\":\"\xA4\"}\n\nevent: response.completed\ndata: {\"response\":{}}\n\n",
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\xC3\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\xA4\"}}\n\n"
      "data: {\"type\":\"message_stop\"}\n\n",
  };
  const TransportKind kinds[] = {TransportKind::ChatCompletions, TransportKind::Responses, TransportKind::Anthropic};
  for (std::size_t i = 0; i < 3; ++i) {
    auto events = decode_reply(kinds[i], bodies[i], true);
    ASSERT_TRUE(events) << events.error().to_string();
    std::string text;
    for (const auto& t : only<stream::TextDelta>(*events)) text += t.text;
    EXPECT_EQ(text, "ä") << i;
  }
}

}  // namespace
}  // namespace velkor::llm::testing
