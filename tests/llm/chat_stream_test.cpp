/*
 * Feeds hand-written bytes to the event-stream reader and to the chat-completions decoder, and
 * checks the events or the error text that come out. The first three tests drive sse::EventReader
 * directly: feed for the pieces, then finish once, with a handler that is given the event's name
 * and its data. The others go through decode_reply, whose bool argument tells a streamed body
 * (true) from one JSON answer (false); chat_events builds the streamed body for most of them. No
 * state is shared between tests, as each makes its own reader or body.
 */
#include <gtest/gtest.h>

#include "llm/transports/chat_stream.hpp"
#include "llm/transports/sse.hpp"
#include "support/log_capture.hpp"
#include "transport_test_util.hpp"

namespace velkor::llm::testing {
namespace {

// The events of a chat-completions body made of these data payloads, one event each.
Result<std::vector<AssistantEvent>> chat_events(std::initializer_list<std::string_view> payloads,
                                                DecodeOptions options = {}) {
  std::string body;
  // The blank line after each payload closes its event, so two payloads are not joined as data
  // lines of the same event.
  for (auto p : payloads) body += "data: " + std::string(p) + "\n\n";
  return decode_reply(TransportKind::ChatCompletions, body, true, std::move(options));
}

TEST(SseEventReader, EventsSurviveAnyCutAndEveryLineEnding) {
  // CRLF, a lone CR, LF; a comment; an id and a retry field; a named event; two data lines joined; bytes that
  // are not UTF-8 kept as they came; a last event without its blank line.
  const std::string text =
      "data: 你好\r\n: keep-alive\r\nid: 7\r\nretry: 10\r\n\r\n"
      "event: named\rdata:a\rdata: b\r\r"
      "data: \xff\xfe\n\ndata:   spaced\n\n"
      "data: last";
  // The comment, id and retry lines leave no trace here. One space after the colon is dropped, if
  // there is one: "data:a" and "data: b" join as "a\nb", while "data:   spaced" keeps two of its
  // three spaces.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"", "你好"}, {"named", "a\nb"}, {"", "\xff\xfe"}, {"", "  spaced"}, {"", "last"}};
  // Each cut from 0 to the full length is tried, so some cuts fall between CR and LF, inside a
  // three-byte character and inside a field name. At the two ends one of the feeds gets an empty
  // piece.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    sse::EventReader reader;
    std::vector<std::pair<std::string, std::string>> got;
    const sse::EventHandler on = [&](std::string_view name, std::string_view data) {
      got.emplace_back(name, data);
      return Status{};
    };
    ASSERT_TRUE(reader.feed(std::string_view(text).substr(0, cut), on));
    ASSERT_TRUE(reader.feed(std::string_view(text).substr(cut), on));
    // The text stops after "last" with no line end, so feed cannot know that this event is
    // complete; finish has to deliver it.
    ASSERT_TRUE(reader.finish(on));
    EXPECT_EQ(got, expected);
  }
}

TEST(SseEventReader, AnEndlessLineFailsAtTheCap) {
  sse::EventReader reader(64);
  const sse::EventHandler on = [](std::string_view, std::string_view) { return Status{}; };
  // 6 + 50 = 56 bytes stay under the cap of 64 although the line is still open. The next 50 would
  // make it 106, so the second feed has to fail without ever having seen a line end.
  ASSERT_TRUE(reader.feed("data: " + std::string(50, 'x'), on));
  auto s = reader.feed(std::string(50, 'x'), on);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "LLM error: Stream error: event stream line longer than 64 bytes");
}

TEST(SseEventReader, TheLineCapHoldsHoweverTheLineArrives) {
  constexpr std::size_t kCap = 64;
  // "data: " takes 6 bytes, so 58 letters make a line of exactly 64. That length is still allowed,
  // and the line end after it does not count.
  const std::string at_cap = "data: " + std::string(kCap - 6, 'x');
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The failing lines are 65, 66 and 66 bytes long. A comment counts like a data line although it
  // gives no event, and the last text has no line end at all, so the cap cannot depend on finding
  // one.
  const Case cases[] = {
      {"a line at the cap", "data: a\n\n" + at_cap + "\n\n", true},
      {"a data line one byte over", "data: a\n\n" + at_cap + "x\r\n\r\ndata: b\n\n", false},
      {"a comment over the cap", ": " + std::string(kCap, 'c') + "\rdata: b\n\n", false},
      {"an over-long line never ended", "data: a\n\n" + at_cap + "xy", false},
  };
  // What one run leaves behind. Comparing it whole means that the events delivered before a
  // failure must match too, not just the verdict and the error text.
  struct Read {
    bool ok = true;
    std::string error;
    std::vector<std::string> events;
    bool operator==(const Read&) const = default;
  };
  // Fed in pieces of `step` bytes (the whole text at once when step is its size).
  auto read = [&](std::string_view text, std::size_t step) {
    Read out;
    sse::EventReader reader(kCap);
    const sse::EventHandler on = [&](std::string_view, std::string_view data) {
      out.events.emplace_back(data);
      return Status{};
    };
    Status s;
    // Feeding stops at the first error, and finish is called only if no feed failed. substr
    // shortens the last piece to what is left of the text.
    for (std::size_t at = 0; s && at < text.size(); at += step) s = reader.feed(text.substr(at, step), on);
    if (s) s = reader.finish(on);
    out.ok = static_cast<bool>(s);
    if (!s) out.error = s.error().to_string();
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The run with the whole text in one feed is the reference for the stepped runs below.
    const Read whole = read(c.text, c.text.size());
    EXPECT_EQ(whole.ok, c.ok) << whole.error;
    if (!c.ok) {
      EXPECT_EQ(whole.error, "LLM error: Stream error: event stream line longer than 64 bytes");
    }
    // 63, 64 and 65 put the piece boundary just before, at and just after the cap; a step of 1
    // cuts at each byte.
    for (std::size_t step : {1, 3, 7, 16, 63, 64, 65}) {
      SCOPED_TRACE(step);
      EXPECT_EQ(read(c.text, step), whole);
    }
  }
}

TEST(ChatDecoder, DoneMarkerVariants) {
  struct Case {
    std::string_view body;
    bool ok;
  };
  // [DONE] ends the answer; text that is only like it is a payload that does not parse.
  const Case cases[] = {{"data: [DONE]\n\n", true},    {"data:[DONE]\n\n", true},     {"data:   [DONE]  \r\n\r\n", true},
                        {"data: [done]\n\n", false},   {"data: [DONE]x\n\n", false},  {"event: x\ndata: [DONE]\n\n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // These bodies are complete event streams, so they go to decode_reply directly; chat_events
    // would put its own "data: " in front.
    auto events = decode_reply(TransportKind::ChatCompletions, c.body, true);
    EXPECT_EQ(events.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(kinds(*events), "Done");
    }
  }
}

TEST(ChatDecoder, ChunkFieldsInOrderAndLeadingWhiteSpaceKept) {
  // Chunk by chunk: the first gives Reasoning, then "  A"; null content falls back to text, "B";
  // an empty content string does not, so "ignored" is dropped; the list gives "C" and one
  // ImageUrl, with nothing for the empty url or the unknown type; the message in the last chunk
  // adds no event.
  auto events = chat_events({
      R"({"choices":[{"delta":{"reasoning_content":"think","content":"  A"}}]})",
      R"({"choices":[{"delta":{"content":null,"text":"B"}}]})",
      R"({"choices":[{"delta":{"content":"","text":"ignored"}}]})",
      R"({"choices":[{"delta":{"content":[{"type":"text","text":"C"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},{"type":"image_url","image_url":{"url":""}},{"type":"other"}]}}]})",
      R"({"choices":[{"message":{"reasoning_content":"think"}}]})",
      "[DONE]",
  });
  ASSERT_TRUE(events) << events.error().to_string();
  EXPECT_EQ(kinds(*events), "Reasoning,TextDelta,TextDelta,TextDelta,ImageUrl,Done");
  std::string text;
  for (const auto& t : only<stream::TextDelta>(*events)) text += t.text;
  EXPECT_EQ(text, "  ABC");
  // Without a finish reason the answer may have been cut: the caller is told.
  EXPECT_EQ(only<stream::Done>(*events)[0].finish, stream::FinishReason::None);
}

TEST(ChatDecoder, AChunkThatIsNotOneJsonDocumentFailsTheCall) {
  // Each payload breaks JSON in one way, among them text after the document, a comma before a
  // closing brace, a number with a leading zero, a raw tab inside a string, an unknown escape and
  // a brace that is missing at the end.
  const std::string_view broken[] = {
      R"({"choices":[{"delta":{"content":"a"}}]} trailing)",
      R"({"choices":[{"delta":{"content":"a"}}],})",
      R"({"choices":[{"delta":{"content":"a","n":01}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"tab\there\"}}]}",
      R"({"choices":[{"delta":{"content":"\x"}}]})",
      R"({"choices":[{"delta":{"content":"a"}}])",
      R"({'choices':[]})",
      R"({"choices":[{"delta":{"content":"a"}}]}{})",
      "{\"choices\":[{\"delta\":{\"content\":\"a\",\"k\xC3\":1}}]}",  // a key that is not UTF-8
      "not json",
  };
  for (auto payload : broken) {
    SCOPED_TRACE(payload);
    // The broken payload stands between a good chunk and [DONE]: neither the text decoded before
    // it nor the proper end after it may turn the failure into a success.
    auto events = chat_events({R"({"choices":[{"delta":{"content":"before"}}]})", payload, "[DONE]"});
    ASSERT_FALSE(events);
    EXPECT_TRUE(events.error().to_string().starts_with("LLM error: Stream error: chat completions event is not valid JSON"))
        << events.error().to_string();
  }
  auto events = chat_events({R"({"id":"x","choices":[{"index":0,"delta":{"content":"\u00e9\ud83d\ude00\n\"\\\/"},"finish_reason":null,"logprobs":{"deep":[[[1.5e3,-2,true,false,null]]]}}],"created":18446744073709551616})"});
  ASSERT_TRUE(events);
  EXPECT_EQ(only<stream::TextDelta>(*events)[0].text, "é😀\n\"\\/");
}

TEST(ChatDecoder, ToolCallsJoinedByIndexInFirstSeenOrderWithUniqueIdsWhenMissing) {
  // The index is seen first as 1, then 0, 2 and 3, and the calls come out in that order. Index 1
  // joins its two fragments to {"x":1}, index 0 has no argument text and gets {}, and index 3
  // never receives a name and is dropped, so four indexes give three calls.
  auto events = chat_events({
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"b","arguments":"{\"x\":"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"a"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"1}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":""}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"name":"c"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"call_no_name"}]}}],"finish_reason":"tool_calls"})",
  });
  ASSERT_TRUE(events);
  const auto tools = only<stream::ToolUse>(*events);
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0], (stream::ToolUse{"call_b", "b", R"({"x":1})"}));
  EXPECT_EQ(tools[1].name, "a");
  EXPECT_EQ(tools[1].arguments, "{}");
  EXPECT_EQ(tools[2].name, "c");
  // Missing ids are made up, never empty and never shared.
  EXPECT_TRUE(tools[1].id.starts_with("call_"));
  // "call_" is five characters long, so at least six more must follow it.
  EXPECT_GT(tools[1].id.size(), 10u);
  EXPECT_NE(tools[1].id, tools[2].id);
  EXPECT_EQ(kinds(*events), "ToolUse,ToolUse,ToolUse,Done");
}

TEST(ChatDecoder, UsageAndFinishReasonReachTheCaller) {
  // Of the counts, 12 is kept, -3 becomes 0, and 4294967301, which is 2^32 + 5, comes out as 5.
  // The usage chunk has no choices and follows the finish reason, and both must still reach the
  // caller.
  auto events = chat_events({
      R"({"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":-3,"prompt_tokens_details":{"cached_tokens":4294967301}}})",
  });
  ASSERT_TRUE(events);
  EXPECT_EQ(only<stream::Usage>(*events).at(0), (stream::Usage{12, 0, 5}));
  EXPECT_EQ(only<stream::Done>(*events).at(0).finish, stream::FinishReason::Length);

  // A provider's own cache-hit key replaces the standard detail.
  DecodeOptions deepseek;
  // The reply below carries 7 under this key and 9 in the standard detail, so the number that
  // comes out shows which one was read.
  deepseek.cache_hit_field = "prompt_cache_hit_tokens";
  auto cached = chat_events(
      {R"({"choices":[{"delta":{},"finish_reason":"content_filter"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"prompt_cache_hit_tokens":7,"prompt_tokens_details":{"cached_tokens":9}}})"},
      deepseek);
  ASSERT_TRUE(cached);
  EXPECT_EQ(only<stream::Usage>(*cached).at(0), (stream::Usage{1, 2, 7}));
  EXPECT_EQ(only<stream::Done>(*cached).at(0).finish, stream::FinishReason::ContentFilter);
}

TEST(ChatDecoder, SplitCharactersAreJoinedAndInvalidBytesKeptAsReplacement) {
  // "ä" split between two events, then a byte that can never start a character, in text and in arguments.
  auto events = chat_events({
      "{\"choices\":[{\"delta\":{\"content\":\"/tmp/\xC3\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"\xA4.txt \xFF!\"}}]}",
      "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"function\":{\"name\":\"read\",\"arguments\":\"{\\\"p\\\":\\\"/tmp/\xC3\"}}]}}]}",
      "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"\xA4\xFF\\\"}\"}}]}}]}",
      "[DONE]",
  });
  ASSERT_TRUE(events) << events.error().to_string();
  std::string text;
  for (const auto& t : only<stream::TextDelta>(*events)) text += t.text;
  // The first event ends in C3 and the next begins with A4, so the decoder has to hold C3 back
  // until its other half arrives.
  EXPECT_EQ(text, "/tmp/ä.txt \uFFFD!");
  // Arguments are joined in the same way as text. FF costs one replacement character and nothing
  // after it, so the closing quote and brace survive.
  EXPECT_EQ(only<stream::ToolUse>(*events).at(0).arguments, "{\"p\":\"/tmp/ä\uFFFD\"}");
}

TEST(ChatDecoder, NonStreamedAnswers) {
  struct Case {
    std::string name;
    std::string text;
    // Either the list of event kinds or the beginning of the error text; the prefix "LLM error"
    // tells the loop which of the two it is.
    std::string kinds_or_error;
  };
  // An error wins over choices in the same body: the first case has both and must fail, with its
  // code 401 in the text. In "tool without id" the empty content gives no TextDelta.
  const Case cases[] = {
      {"error message", R"({"error":{"message":"bad key","code":401},"choices":[{"message":{"content":"x"}}]})",
       "LLM error: API error 401: bad key"},
      {"error text", R"({"error":"overloaded"})", "LLM error: Stream error: the provider reported an error: overloaded"},
      {"not json", "{nope", "LLM error: Stream error: chat completions answer is not valid JSON"},
      {"no choices", R"({"object":"list"})", "LLM error: Stream error: the server answered without any chat completions"},
      {"tool without id", R"({"choices":[{"message":{"content":"","tool_calls":[{"function":{"name":"f"}}]}}]})",
       "ToolUse,Done"},
      {"full", R"({"choices":[{"message":{"content":" hi","reasoning_content":"why","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"completion_tokens":6,"prompt_tokens_details":{"cached_tokens":1}}})",
       "Reasoning,TextDelta,ToolUse,Usage,Done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = decode_reply(TransportKind::ChatCompletions, c.text, false);
    if (c.kinds_or_error.starts_with("LLM error")) {
      ASSERT_FALSE(events);
      EXPECT_TRUE(events.error().to_string().starts_with(c.kinds_or_error)) << events.error().to_string();
      continue;
    }
    ASSERT_TRUE(events) << events.error().to_string();
    EXPECT_EQ(kinds(*events), c.kinds_or_error);
    if (c.name == "full") {
      EXPECT_EQ(only<stream::TextDelta>(*events)[0].text, " hi");
      EXPECT_EQ(only<stream::Usage>(*events)[0], (stream::Usage{5, 6, 1}));
    }
  }
}

}  // namespace
}  // namespace velkor::llm::testing
