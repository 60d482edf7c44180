// A streamed tool call arrives in many small deltas; the transports gather them per call and the reply
// builder must see one call with its whole arguments. Checked end to end: the loopback model server
// streams each wire protocol cut into tiny network pieces, the real transport reads it through the model
// client, and the collected events go through process_events and extract_tool_calls as the loops do.

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "agent/stream_processing.hpp"
#include "llm/client.hpp"
#include "llm/transport_test_util.hpp"

namespace velkor::agent {
namespace {

using namespace std::chrono_literals;
using namespace velkor::llm::testing;
using session::ContentBlock;
using velkor::testing::TempHome;

const std::vector<std::string> kNoExtraTags;

// Bounded waits, but roomy enough for a loaded machine: nothing here is about timing.
llm::TransportTuning roomy_tuning(const Clock& clock) {
  llm::TransportTuning t = quick_tuning(clock);
  t.first_response_timeout = 20s;
  t.local_timeout_floor = 20s;
  t.local_timeout_ceiling = 80s;
  t.chunk_timeout = 20s;
  t.after_finish_timeout = 2s;
  return t;
}

// A reply with reasoning, text and two calls whose arguments come in many pieces (a multi-byte character
// cut across pieces included); the second call never gets an id from the provider.
MockAnswer split_call_answer() {
  MockAnswer a;
  a.reasoning = {"先看", "文件"};
  a.text = {"我来", "查一下"};
  a.tool_calls = {
      MockToolCall{"call_read_1", "Read", {"{\"pa", "th\":\"/tmp/", "ä", ".txt\",", "\"lim", "it\":", "3", "}"}},
      MockToolCall{"", "Grep", {"{", "\"pattern\"", ":\"TO", "DO\"", ",\"glob\":\"*.cpp\"}"}},
  };
  a.usage = MockUsage{120, 40, 16};
  return a;
}

enum class Path { Live, WholeReply };

struct ProtocolCase {
  const char* name;
  WireProtocol protocol;
  Path path;
  friend void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }
};

class StreamedToolCalls : public ::testing::TestWithParam<ProtocolCase> {
 protected:
  StreamedToolCalls() {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                          "NO_PROXY", "no_proxy"}) {
      home.env().set(v, std::nullopt);
    }
  }

  std::shared_ptr<const llm::Transport> transport(WireProtocol protocol) const {
    switch (protocol) {
      case WireProtocol::ChatCompletions: {
        return std::make_shared<llm::ChatCompletionsTransport>(chat_config(server.base_url()), std::nullopt,
                                                               roomy_tuning(clock));
      }
      case WireProtocol::Responses: {
        llm::ResponsesConfig c;
        c.base_url = server.base_url();
        c.api_key = "sk-test-0000";
        c.model = "mock-model";
        c.provider_kind = ProviderKind::OpenAI;
        return std::make_shared<llm::ResponsesTransport>(c, roomy_tuning(clock));
      }
      case WireProtocol::Messages: {
        llm::AnthropicConfig c;
        c.api_key = "sk-ant-test";
        c.base_url = server.base_url();
        c.model = "mock-model";
        c.timeout_secs = 30;
        c.provider_kind = ProviderKind::Anthropic;
        return std::make_shared<llm::AnthropicTransport>(c, std::nullopt, roomy_tuning(clock));
      }
    }
    return nullptr;
  }

  // What an agent loop collects from one model call.
  std::vector<AssistantEvent> collect(WireProtocol protocol, Path path) const {
    const llm::LlmClient client = llm::LlmClient::with_transport_arc(transport(protocol));
    if (path == Path::WholeReply) {
      auto events = client.collect(user_request("找出 TODO"));
      EXPECT_TRUE(events) << events.error().to_string();
      return events ? std::move(*events) : std::vector<AssistantEvent>{};
    }
    std::vector<AssistantEvent> events;
    const Status status = client.call(user_request("找出 TODO"), {}, [&](AssistantEvent e) {
      events.push_back(std::move(e));
    });
    EXPECT_TRUE(status) << status.error().to_string();
    return events;
  }

  TempHome home;
  FakeClock clock;
  MockModelServer server;
};

TEST_P(StreamedToolCalls, EachCallArrivesWholeOnceWithItsOwnId) {
  const ProtocolCase& c = GetParam();
  server.push(c.protocol, MockReply::sse(sse_body(c.protocol, split_call_answer())).every(3));

  std::vector<AssistantEvent> events = collect(c.protocol, c.path);
  std::size_t tool_events = 0;
  for (const AssistantEvent& e : events) tool_events += std::holds_alternative<stream::ToolUse>(e) ? 1 : 0;
  EXPECT_EQ(tool_events, 2u) << "the transport hands over each call whole";

  const ProcessEventsResult reply = process_events(std::move(events), kNoExtraTags);
  ASSERT_EQ(reply.blocks.size(), 3u);
  // Blocks come in the order they were completed: the first call when the second one opens, the text
  // and the second call at the end of the message.
  ASSERT_TRUE(reply.blocks[0].is<ContentBlock::ToolUse>());
  const auto* text = reply.blocks[1].get_if<ContentBlock::Text>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, "我来查一下");
  EXPECT_EQ(text->reasoning, "先看文件");
  ASSERT_TRUE(reply.usage);
  EXPECT_EQ(reply.usage->prompt_tokens, 120u);
  EXPECT_EQ(reply.usage->completion_tokens, 40u);

  const std::vector<ToolCall> calls = extract_tool_calls(reply.blocks);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "call_read_1");
  EXPECT_EQ(calls[0].name, "Read");
  EXPECT_EQ(calls[0].arguments, (Json{{"path", "/tmp/ä.txt"}, {"limit", 3}}));
  EXPECT_EQ(calls[1].name, "Grep");
  EXPECT_EQ(calls[1].arguments, (Json{{"pattern", "TODO"}, {"glob", "*.cpp"}}));
  EXPECT_FALSE(calls[1].id.empty());
  EXPECT_NE(calls[1].id, calls[0].id);
  EXPECT_EQ(server.request_count(), 1u);
}

// Every call of a longer reply keeps its own arguments and id, whatever the protocol.
TEST_P(StreamedToolCalls, ManyCallsWithoutProviderIdsStayApart) {
  const ProtocolCase& c = GetParam();
  MockAnswer a;
  for (int i = 0; i < 6; ++i) {
    a.tool_calls.push_back(MockToolCall{"", "Read", {"{\"path\":", "\"/w/f" + std::to_string(i), ".txt\"}"}});
  }
  server.push(c.protocol, MockReply::sse(sse_body(c.protocol, a)).every(5));

  const ProcessEventsResult reply = process_events(collect(c.protocol, c.path), kNoExtraTags);
  const std::vector<ToolCall> calls = extract_tool_calls(reply.blocks);
  ASSERT_EQ(calls.size(), 6u);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].arguments, (Json{{"path", "/w/f" + std::to_string(i) + ".txt"}}));
    EXPECT_FALSE(calls[i].id.empty());
    ids.insert(calls[i].id);
  }
  EXPECT_EQ(ids.size(), calls.size());
}

// Arguments of about 200 KB nesting 100,000 levels used to be read whole and then written out, which
// overflowed the stack. The reader refuses them, and the call keeps the text for the tool to report on.
TEST_P(StreamedToolCalls, ArgumentsNestedTooDeepAreKeptAsTextNotRead) {
  const ProtocolCase& c = GetParam();
  constexpr std::size_t kDepth = 100'000;
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < kDepth / 1000; ++i) {
    std::string piece;
    for (std::size_t j = 0; j < 1000; ++j) piece += "{\"a\":";
    pieces.push_back(std::move(piece));
  }
  pieces.push_back("1" + std::string(kDepth, '}'));
  std::string whole;
  for (const std::string& p : pieces) whole += p;
  MockAnswer a;
  a.tool_calls = {MockToolCall{"call_deep", "Read", pieces}};
  server.push(c.protocol, MockReply::sse(sse_body(c.protocol, a)).every(4096));

  const ProcessEventsResult reply = process_events(collect(c.protocol, c.path), kNoExtraTags);
  const std::vector<ToolCall> calls = extract_tool_calls(reply.blocks);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "Read");
  ASSERT_TRUE(calls[0].arguments.is_object());
  EXPECT_EQ(calls[0].arguments.value("__raw", std::string()), whole);
}

INSTANTIATE_TEST_SUITE_P(
    ThroughTheTransports, StreamedToolCalls,
    ::testing::Values(ProtocolCase{"ChatCompletionsLive", WireProtocol::ChatCompletions, Path::Live},
                      ProtocolCase{"ChatCompletionsWholeReply", WireProtocol::ChatCompletions, Path::WholeReply},
                      ProtocolCase{"ResponsesLive", WireProtocol::Responses, Path::Live},
                      ProtocolCase{"ResponsesWholeReply", WireProtocol::Responses, Path::WholeReply},
                      ProtocolCase{"MessagesLive", WireProtocol::Messages, Path::Live},
                      ProtocolCase{"MessagesWholeReply", WireProtocol::Messages, Path::WholeReply}),
    [](const ::testing::TestParamInfo<ProtocolCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::agent
