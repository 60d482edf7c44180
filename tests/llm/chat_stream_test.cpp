#include <gtest/gtest.h>

#include "llm/transports/chat_stream.hpp"
#include "support/log_capture.hpp"
#include "transport_test_util.hpp"

namespace velkor::llm::testing {
namespace {

using chat::SseByteBuffer;
using chat::StreamAccumulator;

TEST(SseByteBuffer, LinesSurviveAnyCutAndInvalidLinesAreDroppedWhole) {
  const std::string text = "data: 你好\r\n: keep-alive\n\ndata: {\"a\":1}\nrest";
  // Every cut position, including the middle of the three-byte characters.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    SseByteBuffer buf;
    auto lines = buf.feed(std::string_view(text).substr(0, cut));
    for (auto& l : buf.feed(std::string_view(text).substr(cut))) lines.push_back(l);
    EXPECT_EQ(lines, (std::vector<std::string>{"data: 你好\r", ": keep-alive", "", "data: {\"a\":1}"}));
    EXPECT_EQ(buf.pending(), "rest");  // never flushed without a line feed
  }

  velkor::testing::LogCapture logs;
  SseByteBuffer buf;
  EXPECT_EQ(buf.feed("data: a\ndata: b\xff\xfe" "c\ndata: d\n"), (std::vector<std::string>{"data: a", "data: d"}));
  const auto warnings = logs.messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "SSE 行含非法 UTF-8，已跳过该行（不使用替换字符）");
}

struct LiveRun {
  FakeClock clock;
  Collected got;
  EventCallback cb = got.callback();
  StreamAccumulator acc{"", cb, clock};
  bool complete = false;

  // Feeds lines; true once the stream reported complete.
  bool lines(std::initializer_list<std::string_view> ls) {
    for (auto l : ls) {
      if (acc.handle_line(l)) return complete = true;
    }
    return complete = acc.after_lines();
  }
};

TEST(ChatStreamAccumulator, DoneMarkerVariants) {
  struct Case {
    std::string_view line;
    bool done;
  };
  const Case cases[] = {{"data: [DONE]", true},   {"data:[DONE]", true},  {"data:   [DONE]  \r", true},
                        {"  data: [DONE]", true}, {"DATA: [DONE]", false}, {"data: [done]", false},
                        {"event: [DONE]", false}, {"data: [DONE]x", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LiveRun run;
    EXPECT_EQ(run.lines({c.line}), c.done);
  }
}

TEST(ChatStreamAccumulator, ChunkFieldsInOrder) {
  LiveRun run;
  run.lines({
      R"(data: {"choices":[{"delta":{"reasoning_content":"think","content":"A"}}]})",
      R"(data: {"choices":[{"delta":{"content":null,"text":"B"}}]})",
      R"(data: {"choices":[{"delta":{"content":"","text":"ignored"}}]})",
      R"(data: {"choices":[{"delta":{"content":[{"type":"text","text":"C"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},{"type":"image_url","image_url":{"url":""}},{"type":"other"}]}}]})",
      R"(data: {"choices":[{"message":{"reasoning_content":"think"}}]})",
      "data: not json",
  });
  EXPECT_EQ(kinds(run.got.events), "Reasoning,TextDelta,TextDelta,TextDelta,ImageUrl");
  EXPECT_EQ(run.got.text(), "ABC");
  EXPECT_EQ(run.acc.text_chars(), 3u);

  // A final message's reasoning is delivered only when nothing was streamed before, even when empty.
  LiveRun fresh;
  fresh.lines({R"(data: {"choices":[{"message":{"reasoning_content":""}}]})"});
  ASSERT_EQ(fresh.got.of<stream::Reasoning>().size(), 1u);
  EXPECT_EQ(fresh.got.of<stream::Reasoning>()[0].text, "");
}

TEST(ChatStreamAccumulator, GeneratedImagesAreLoggedAsAPrefixAndTheirLength) {
  velkor::testing::LogCapture logs;
  const std::string url = "data:image/png;base64," + std::string(300'000, 'A');
  LiveRun run;
  run.lines({R"(data: {"choices":[{"delta":{"content":[{"type":"image_url","image_url":{"url":")" + url + R"("}}]}}]})"});
  ASSERT_EQ(run.got.of<stream::ImageUrl>().at(0).url, url);  // the event keeps the whole URL
  const auto infos = logs.messages("INFO");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0], "[IMAGE] model generated image: data:image/png;base64,AAAAAAAAAAAAAAAAAAAAAAAAAA... (300022 bytes)");
}

TEST(ChatStreamAccumulator, ChunksAreStrictJsonWithEscapesDecoded) {
  // Each of these is skipped as not being one JSON document.
  const std::string_view broken[] = {
      R"(data: {"choices":[{"delta":{"content":"a"}}]} trailing)",
      R"(data: {"choices":[{"delta":{"content":"a"}}],})",
      R"(data: {"choices":[{"delta":{"content":"a","n":01}}]})",
      "data: {\"choices\":[{\"delta\":{\"content\":\"tab\there\"}}]}",
      R"(data: {"choices":[{"delta":{"content":"\ud800"}}]})",
      R"(data: {"choices":[{"delta":{"content":"\x"}}]})",
      R"(data: {"choices":[{"delta":{"content":"a"}}])",
      R"(data: {'choices':[]})",
      R"(data: {"choices":[{"delta":{"content":"a"}}]}{})",
  };
  for (auto line : broken) {
    SCOPED_TRACE(line);
    LiveRun run;
    run.lines({line});
    EXPECT_TRUE(run.got.events.empty());
  }
  LiveRun run;
  run.lines({R"(data: {"id":"x","choices":[{"index":0,"delta":{"content":"\u00e9\ud83d\ude00\n\"\\\/"},"finish_reason":null,"logprobs":{"deep":[[[1.5e3,-2,true,false,null]]]}}],"created":18446744073709551616})"});
  EXPECT_EQ(run.got.text(), "é😀\n\"\\/");
}

TEST(ChatStreamAccumulator, ToolCallsJoinedByIndexInFirstSeenOrderWithUniqueIdsWhenMissing) {
  LiveRun run;
  run.lines({
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"b","arguments":"{\"x\":"}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"a"}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"1}"}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":""}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"name":"c"}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":3,"id":"call_no_name"}]}}]})",
  });
  run.acc.normal_ending();
  const auto tools = run.got.of<stream::ToolUse>();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0], (stream::ToolUse{"call_b", "b", R"({"x":1})"}));
  EXPECT_EQ(tools[1].name, "a");
  EXPECT_EQ(tools[1].arguments, "{}");
  EXPECT_EQ(tools[2].name, "c");
  // Missing ids are made up, never empty and never shared.
  EXPECT_TRUE(tools[1].id.starts_with("call_"));
  EXPECT_GT(tools[1].id.size(), 10u);
  EXPECT_NE(tools[1].id, tools[2].id);
  EXPECT_EQ(kinds(run.got.events), "ToolUse,ToolUse,ToolUse,Done");
}

TEST(ChatStreamAccumulator, UsageAndFinishCompleteTheStreamAndTheLastUsageWins) {
  LiveRun run;
  EXPECT_FALSE(run.lines({R"(data: {"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})"}));
  EXPECT_FALSE(run.lines({R"(data: {"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":0}})"}));
  EXPECT_TRUE(run.lines({R"(data: {"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":-3,"prompt_tokens_details":{"cached_tokens":4294967301}}})"}));
  run.acc.normal_ending();
  const auto usage = run.got.of<stream::Usage>();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0], (stream::Usage{12, 0, 5}));

  // A provider's own cache-hit key replaces the standard detail.
  FakeClock clock;
  Collected got;
  EventCallback cb = got.callback();
  StreamAccumulator deepseek("prompt_cache_hit_tokens", cb, clock);
  deepseek.handle_line(
      R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2,"prompt_cache_hit_tokens":7,"prompt_tokens_details":{"cached_tokens":9}}})");
  deepseek.normal_ending();
  EXPECT_EQ(got.of<stream::Usage>().at(0), (stream::Usage{1, 2, 7}));
}

TEST(ChatStreamAccumulator, FinishLengthWarnsOnlyWithoutOutput) {
  velkor::testing::LogCapture logs;
  LiveRun empty;
  empty.lines({R"(data: {"choices":[{"delta":{},"finish_reason":"length"}]})"});
  empty.acc.normal_ending();
  ASSERT_EQ(logs.messages("WARN").size(), 1u);
  EXPECT_TRUE(logs.messages("WARN")[0].starts_with("[STREAM] finish_reason=length with NO text/tool output"));

  LiveRun ten;
  ten.lines({R"(data: {"choices":[{"delta":{"content":"0123456789"},"finish_reason":"length"}]})"});
  ten.acc.normal_ending();
  EXPECT_EQ(logs.messages("WARN").size(), 1u);
  EXPECT_EQ(logs.messages("DEBUG").back(), "[STREAM] finish_reason=length (text=10 chars, tools=0)");
}

TEST(ChatStreamAccumulator, SalvageKeepsOnlyCompleteToolCalls) {
  LiveRun run;
  run.lines({
      R"(data: {"choices":[{"delta":{"content":"héllo"}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","function":{"name":"whole","arguments":"{\"a\":[1]}"}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c1","function":{"name":"cut","arguments":"{\"a\":"}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c2","function":{"arguments":"{}"}}]}}]})",
      R"(data: {"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
  });
  auto selection = run.acc.salvage_selection();
  EXPECT_EQ(selection.complete.size(), 1u);
  EXPECT_EQ(selection.incomplete, 2u);
  run.acc.salvage_ending(std::move(selection));
  EXPECT_EQ(kinds(run.got.events), "TextDelta,ToolUse,Salvaged,Usage,Done");
  EXPECT_EQ(run.got.of<stream::Salvaged>().at(0), (stream::Salvaged{5, 1}));
}

TEST(ChatStreamAccumulator, ContentRefreshesTheLastContentTime) {
  LiveRun run;
  const auto t0 = run.acc.last_content();
  run.clock.advance(5s);
  run.lines({": keep-alive", R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})"});
  EXPECT_EQ(run.acc.last_content(), t0);  // comments and empty fragments are not content
  run.lines({R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{"}}]}}]})"});
  EXPECT_EQ(run.acc.last_content(), t0 + 5s);
}

// ---- whole-reply parses ----------------------------------------------------------------------------------------

TEST(ChatWholeReply, OrderAccumulationAndDoneMarkerIsNotTheEnd) {
  const std::string reply =
      "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r1 \"}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"  Hello\"}}]}\n\n"
      "data: [DONE]\n"
      "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r2\",\"content\":\" big \"}}]}\n"
      "data: {\"choices\":[{\"message\":{\"reasoning_content\":\"r2\"}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":5,\"function\":{\"name\":\"t\"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":[{\"type\":\"text\",\"text\":\"world  \"},{\"type\":\"image_url\",\"image_url\":{\"url\":\"\"}}],\"text\":\"no\"}}]}\n"
      "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n"
      "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}";  // no closing line feed
  const CancelFlag cancel;
  for (const CancelFlag* flag : {static_cast<const CancelFlag*>(nullptr), &cancel}) {
    auto events = chat::parse_sse(reply, "", flag);
    ASSERT_TRUE(events);
    EXPECT_EQ(kinds(*events), "Usage,Usage,Reasoning,TextDelta,ToolUse,ImageUrl,Done");
    EXPECT_EQ(only<stream::Reasoning>(*events)[0].text, "r1 r2r2");
    // The cancellable parse reads content arrays too: nothing of the answer is lost on that path.
    EXPECT_EQ(only<stream::TextDelta>(*events)[0].text, "Hello big world");
    EXPECT_EQ(only<stream::ImageUrl>(*events)[0].url, "");
    EXPECT_FALSE(only<stream::ToolUse>(*events)[0].id.empty());
    EXPECT_EQ(only<stream::ToolUse>(*events)[0].arguments, "{}");
  }

  auto blank = chat::parse_sse("data: {\"choices\":[{\"delta\":{\"content\":\"   \"}}]}\n", "");
  EXPECT_EQ(kinds(*blank), "Done");
}

TEST(ChatWholeReply, CancelFlagIsReadPerLineButNotForAnEmptyReply) {
  const CancelFlag cancel;
  cancel.cancel();
  auto events = chat::parse_sse("data: {}\n", "", &cancel);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().to_string(), "LLM error: Request cancelled by user");
  EXPECT_EQ(kinds(*chat::parse_sse("", "", &cancel)), "Done");
}

TEST(ChatNonStreaming, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::string cache_field;
    std::string kinds_or_error;
  };
  const Case cases[] = {
      {"error message", R"({"error":{"message":"bad key"},"choices":[{"message":{"content":"x"}}]})", "",
       "LLM error: API error 0: bad key"},
      {"error number", R"({"error":5})", "", "LLM error: API error 0: unknown error"},
      {"not json", "nope", "", "LLM error: Non-streaming response JSON parse failed:"},
      {"tool without id", R"({"choices":[{"message":{"content":"","tool_calls":[{"function":{"name":"f"}}]}}]})", "",
       "ToolUse,Done"},
      {"full", R"({"choices":[{"message":{"content":"hi","reasoning_content":"why","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]}}],"usage":{"prompt_tokens":5,"completion_tokens":6,"prompt_cache_hit_tokens":2,"prompt_tokens_details":{"cached_tokens":1}}})",
       "prompt_cache_hit_tokens", "TextDelta,Reasoning,ToolUse,Usage,Done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = chat::parse_non_streaming(c.text, c.cache_field);
    if (c.kinds_or_error.starts_with("LLM error")) {
      ASSERT_FALSE(events);
      EXPECT_TRUE(events.error().to_string().starts_with(c.kinds_or_error)) << events.error().to_string();
      continue;
    }
    ASSERT_TRUE(events) << events.error().to_string();
    EXPECT_EQ(kinds(*events), c.kinds_or_error);
    if (c.name == "tool without id") {
      EXPECT_EQ(only<stream::ToolUse>(*events)[0], (stream::ToolUse{"call_unknown", "f", "{}"}));
    }
    if (c.name == "full") {
      EXPECT_EQ(only<stream::Usage>(*events)[0], (stream::Usage{5, 6, 2}));
    }
  }
}

}  // namespace
}  // namespace velkor::llm::testing
