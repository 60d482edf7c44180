#include "agent/stream_processing.hpp"

#include <gtest/gtest.h>

#include <set>

#include "recording_emitter.hpp"
#include "support/log_capture.hpp"

namespace velkor::session {
void PrintTo(const ContentBlock& block, std::ostream* os) { *os << Json(block).dump(); }
}  // namespace velkor::session

namespace velkor::agent {
namespace {

using session::ContentBlock;
using namespace velkor::stream;

const std::vector<std::string> kNoTags;
// The extra tool-call tags one built-in provider writes.
const std::vector<std::string> kQuirkTags{"function_call", "tool", "action"};

ContentBlock text_block(std::string text, std::optional<std::string> reasoning = std::nullopt) {
  return ContentBlock::text(std::move(text), std::move(reasoning));
}
ContentBlock use_block(std::string id, std::string name, Json input) {
  return ContentBlock::tool_use(std::move(id), std::move(name), std::move(input));
}

struct ReplyCase {
  const char* name;
  std::vector<AssistantEvent> events;
  const std::vector<std::string>* tags;
  std::vector<ContentBlock> expected;
};

TEST(ProcessEvents, BuildsTheReplyFromTheCollectedEvents) {
  const std::vector<ReplyCase> cases = {
      {"plain text", {TextDelta{"Hello"}, Done{}}, &kNoTags, {text_block("Hello")}},
      {"reasoning channel joined with think tags",
       {Reasoning{"r"}, TextDelta{"<think>t</think>answer"}, Done{}},
       &kNoTags,
       {text_block("answer", "r\nt")}},
      {"think block split across deltas",
       {TextDelta{"<thi"}, TextDelta{"nk>plan"}, TextDelta{" more</th"}, TextDelta{"ink>  done "}, Done{}},
       &kNoTags,
       {text_block("done", "plan more")}},
      {"only reasoning", {Reasoning{"just thinking"}, Done{}}, &kNoTags, {text_block("", "just thinking")}},
      {"text call",
       {TextDelta{R"(ok <tool_call>{"name":"Read","arguments":{"path":"a"}}</tool_call>)"}, Done{}},
       &kNoTags,
       {text_block("ok"), use_block("text-call-1", "Read", {{"path", "a"}})}},
      {"text call without a name is removed all the same",
       {TextDelta{R"(before <tool_call>{"arguments":{}}</tool_call> after)"}, Done{}},
       &kNoTags,
       {text_block("before  after")}},
      {"provider quirk tag read as a call",
       {TextDelta{R"(<function_call>{"name":"x","arguments":1}</function_call>)"}, Done{}},
       &kQuirkTags,
       {use_block("text-call-1", "x", 1)}},
      {"quirk tags numbered after tool_call",
       {TextDelta{R"(<action>{"name":"b"}</action><tool_call>{"name":"a","arguments":{}}</tool_call>)"}, Done{}},
       &kQuirkTags,
       {use_block("text-call-1", "a", Json::object()), use_block("text-call-2", "b", nullptr)}},
      {"quirk tag not read as a call without the provider's tags",
       {TextDelta{R"(<function_call>{"name":"x","arguments":1}</function_call>)"}, Done{}},
       &kNoTags,
       {text_block(R"(<function_call>{"name":"x","arguments":1}</function_call>)")}},
      {"closing tag with a blank before >",
       {TextDelta{"<tool_call>{\"name\":\"Read\",\"arguments\":{}}</tool_call >tail"}, Done{}},
       &kNoTags,
       {text_block("tail"), use_block("text-call-1", "Read", Json::object())}},
      {"native fragments of one call",
       {ToolUse{"c1", "Grep", "{\"a\":"}, ToolUse{"c1", "", "1}"}, Done{}},
       &kNoTags,
       {use_block("c1", "Grep", {{"a", 1}})}},
      {"two native calls",
       {ToolUse{"c1", "Read", "{}"}, ToolUse{"c2", "Write", "{\"p\":2}"}, Done{}},
       &kNoTags,
       {use_block("c1", "Read", Json::object()), use_block("c2", "Write", {{"p", 2}})}},
      {"broken native arguments kept raw",
       {ToolUse{"c1", "Edit", "{"}, Done{}},
       &kNoTags,
       {use_block("c1", "Edit", {{"__raw", "{"}})}},
      {"text, text call and native call in completion order",
       {TextDelta{"hi <tool_call>{\"name\":\"t\",\"arguments\":{}}</tool_call>"}, ToolUse{"n1", "Read", "{}"}, Done{}},
       &kNoTags,
       {text_block("hi"), use_block("text-call-1", "t", Json::object()), use_block("n1", "Read", Json::object())}},
      {"cancelled keeps text but reads no text calls",
       {Reasoning{"r"}, TextDelta{"<think>x</think>part <tool_call>{\"name\":\"a\"}</tool_call>"},
        ToolUse{"c9", "Read", "{}"}, Cancelled{}},
       &kNoTags,
       {text_block("part", "r\nx"), use_block("c9", "Read", Json::object())}},
      {"no end of message", {TextDelta{"lost"}, ToolUse{"c1", "Read", "{}"}}, &kNoTags, {}},
      {"notices and images ignored",
       {Notice{"waiting"}, ImageUrl{"http://127.0.0.1/i.png"}, Salvaged{3, 0}, TextDelta{"x"}, Done{}},
       &kNoTags,
       {text_block("x")}},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessEventsResult result = process_events(c.events, *c.tags);
    // A call written in the text has an id of its own; the table names such calls by their place.
    std::size_t written = 0;
    for (ContentBlock& b : result.blocks) {
      auto* use = b.get_if<ContentBlock::ToolUse>();
      if (use == nullptr || !use->id.starts_with("text-call-")) continue;
      EXPECT_EQ(use->id.size(), std::string_view("text-call-").size() + 36) << use->id;
      use->id = "text-call-" + std::to_string(++written);
    }
    EXPECT_EQ(result.blocks, c.expected);
    EXPECT_FALSE(result.usage);
  }
}

// Every answer numbers the calls it writes from one, so the ids they get are fresh ones: a conversation
// pairs each call with its own result only while no two of its calls share an id.
TEST(ProcessEvents, CallsWrittenInTheTextOfEveryAnswerHaveIdsOfTheirOwn) {
  std::set<std::string> ids;
  for (int answer = 0; answer < 2; ++answer) {
    const ProcessEventsResult result = process_events(
        {TextDelta{R"(<tool_call>{"name":"a","arguments":{}}</tool_call><tool_call>{"name":"b","arguments":{}}</tool_call>)"},
         Done{}},
        kNoTags);
    ASSERT_EQ(result.blocks.size(), 2u);
    for (const ContentBlock& b : result.blocks) {
      const auto* use = b.get_if<ContentBlock::ToolUse>();
      ASSERT_NE(use, nullptr);
      EXPECT_TRUE(use->id.starts_with("text-call-")) << use->id;
      EXPECT_TRUE(ids.insert(use->id).second) << use->id << " given twice";
    }
  }
}

TEST(ProcessEvents, LastUsageWins) {
  const auto result = process_events({Usage{1, 2, 3}, TextDelta{"a"}, Usage{10, 20, 5}, Done{}}, kNoTags);
  ASSERT_TRUE(result.usage);
  EXPECT_EQ(*result.usage, (Usage{10, 20, 5}));
}

TEST(ProcessEvents, BrokenArgumentsLogOneWarningWithAPreview) {
  velkor::testing::LogCapture logs;
  const std::string long_args = "{" + std::string(300, 'x');
  process_events({ToolUse{"c1", "Edit", long_args}, Done{}}, kNoTags);
  const auto warnings = logs.messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[common] JSON parse failed for tool 'Edit': ")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(". Preview: {" + std::string(199, 'x') + "...")) << warnings[0];
}

// A provider that sends fragments without ids must not make two calls answerable by one result.
TEST(ProcessEvents, FragmentsWithoutIdGetUniqueIds) {
  const auto result = process_events(
      {ToolUse{"", "Read", "{\"p\":1}"}, ToolUse{"", "", "{\"p\":2}"}, ToolUse{"", "Write", "{}"}, Done{}}, kNoTags);
  ASSERT_EQ(result.blocks.size(), 3u);
  std::set<std::string> ids;
  std::vector<std::string> names;
  for (const ContentBlock& b : result.blocks) {
    const auto* use = b.get_if<ContentBlock::ToolUse>();
    ASSERT_NE(use, nullptr);
    EXPECT_FALSE(use->id.empty());
    ids.insert(use->id);
    names.push_back(use->name);
  }
  EXPECT_EQ(ids.size(), 3u);
  // A fragment without a name still continues under the last name given.
  EXPECT_EQ(names, (std::vector<std::string>{"Read", "Read", "Write"}));

  const auto second = process_events({ToolUse{"", "Read", "{}"}, Done{}}, kNoTags);
  const auto* use = second.blocks.at(0).get_if<ContentBlock::ToolUse>();
  ASSERT_NE(use, nullptr);
  EXPECT_FALSE(ids.contains(use->id));
}

TEST(ProcessEvents, ARepeatedIdStartsACallOfItsOwn) {
  const auto result = process_events({ToolUse{"c1", "Read", "{}"}, ToolUse{"c2", "Read", "{}"},
                                      ToolUse{"c1", "Write", "{\"p\":"}, ToolUse{"c1", "", "3}"}, Done{}},
                                     kNoTags);
  ASSERT_EQ(result.blocks.size(), 3u);
  ASSERT_TRUE(result.blocks[2].is<ContentBlock::ToolUse>());
  const auto& third = *result.blocks[2].get_if<ContentBlock::ToolUse>();
  EXPECT_NE(third.id, "c1");
  EXPECT_NE(third.id, "c2");
  EXPECT_EQ(third.name, "Write");
  EXPECT_EQ(third.input, (Json{{"p", 3}}));  // its later fragments still join it
}

TEST(ExtractToolCalls, KeepsOneOfEqualCallsAndSkipsNullInputs) {
  const std::vector<ContentBlock> blocks = {
      text_block("x"),
      use_block("a", "Read", {{"path", "p"}, {"n", 1}}),
      use_block("b", "Read", {{"path", "p"}, {"n", 1}}),
      use_block("c", "Read", {{"path", "q"}}),
      use_block("d", "Write", nullptr),
      use_block("e", "Write", {{"path", "p"}, {"n", 1}}),
  };
  const auto calls = extract_tool_calls(blocks);
  std::vector<std::string> ids;
  for (const ToolCall& c : calls) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "e"}));
  EXPECT_EQ(calls[0].arguments, (Json{{"path", "p"}, {"n", 1}}));
}

TEST(ExtractToolCallsFromText, UnclosedOrInvalidBlocks) {
  auto unclosed = extract_tool_calls_from_text_with_tags("  a <tool_call>{\"name\":\"x\"} b ", kNoTags);
  EXPECT_EQ(unclosed.text, "a <tool_call>{\"name\":\"x\"} b");
  EXPECT_TRUE(unclosed.calls.empty());

  auto invalid = extract_tool_calls_from_text_with_tags(
      "<tool_call>not json</tool_call>mid<tool_call>{\"name\":\"ok\",\"arguments\":[1]}</tool_call>", kNoTags);
  EXPECT_EQ(invalid.text, "mid");
  ASSERT_EQ(invalid.calls.size(), 1u);
  EXPECT_EQ(invalid.calls[0], (TextToolCall{"text-call-1", "ok", Json::array({1})}));
}

// A call written in the reply text is read by the same bounded reader: a deep one is dropped like any
// other unreadable block instead of overflowing the stack.
TEST(ExtractToolCallsFromText, DeepArgumentsAreNotRead) {
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += "[";
  const std::string text = "a<tool_call>{\"name\":\"x\",\"arguments\":" + deep + "}</tool_call>b"
                           "<tool_call>{\"name\":\"ok\"}</tool_call>";
  const auto extracted = extract_tool_calls_from_text_with_tags(text, kNoTags);
  EXPECT_EQ(extracted.text, "ab");
  ASSERT_EQ(extracted.calls.size(), 1u);
  EXPECT_EQ(extracted.calls[0].name, "ok");
}

// Blocks are taken out in one pass: what lies between them is kept in order, text that only forms a tag
// once a block is gone is not read as one, and each configured tag is handled in turn.
TEST(ExtractToolCallsFromText, OnePassKeepsTheTextBetweenBlocks) {
  const std::vector<std::string> extra{"function_call"};
  struct Case {
    const char* name;
    std::string text;
    std::string kept;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"blocks between text", "1<tool_call>{\"name\":\"a\"}</tool_call>2<tool_call>{\"name\":\"b\"}</tool_call>3",
       "123", {"a", "b"}},
      {"a tag joined across a removed block stays text",
       "<tool_<tool_call>{\"name\":\"a\"}</tool_call>call>{\"name\":\"b\"}</tool_call>",
       "<tool_call>{\"name\":\"b\"}</tool_call>", {"a"}},
      {"the second tag after the first", "<function_call>{\"name\":\"f\"}</function_call>x<tool_call>{\"name\":\"t\"}</tool_call>",
       "x", {"t", "f"}},
      {"an unclosed block keeps the rest", "x<tool_call>{\"name\":\"a\"}</tool_call>y<tool_call>{", "xy<tool_call>{",
       {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = extract_tool_calls_from_text_with_tags(c.text, extra);
    EXPECT_EQ(got.text, c.kept);
    std::vector<std::string> names;
    for (const auto& call : got.calls) names.push_back(call.name);
    EXPECT_EQ(names, c.names);
  }
}

TEST(RouteStreamTextDelta, SplitsThinkingAcrossDeltas) {
  velkor::testing::RecordingEmitter emitter;
  std::atomic<std::uint32_t> depth{0};
  std::vector<bool> visible;
  for (const char* delta : {"Hi <think>pl", "an", "</think> there", "<tool_call>{}</tool_call>"}) {
    visible.push_back(route_stream_text_delta(delta, depth, kNoTags, &emitter, true));
  }
  EXPECT_EQ(visible, (std::vector<bool>{true, false, true, false}));
  std::vector<std::pair<std::string, bool>> deltas;
  for (const auto& e : emitter.of<events::LlmTextDelta>()) {
    EXPECT_TRUE(e.from_task);
    deltas.emplace_back(e.text, e.is_thinking);
  }
  EXPECT_EQ(deltas, (std::vector<std::pair<std::string, bool>>{
                        {"pl", true}, {"Hi ", false}, {"an", true}, {" there", false}}));
  EXPECT_EQ(depth.load(), 0u);
}

TEST(RouteStreamTextDelta, WithoutEmitterReportsNothingButFollowsDepth) {
  std::atomic<std::uint32_t> depth{0};
  EXPECT_FALSE(route_stream_text_delta("visible <think>open", depth, kNoTags, nullptr, false));
  EXPECT_EQ(depth.load(), 1u);
}

TEST(EmitTextBreak, EmitsOneLineFeedAsAnswerText) {
  velkor::testing::RecordingEmitter emitter;
  emit_text_break(&emitter, false);
  emit_text_break(nullptr, false);
  ASSERT_EQ(emitter.json().size(), 1u);
  EXPECT_EQ(emitter.json()[0].dump(), R"({"type":"llm_text_delta","text":"\n","is_thinking":false,"from_task":false})");
}

}  // namespace
}  // namespace velkor::agent
