#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/refusing_port.hpp"
#include "transport_test_util.hpp"

namespace velkor::llm::testing {
namespace {

AnthropicConfig anthropic_config(std::string base_url) {
  AnthropicConfig c;
  c.api_key = "sk-ant-secret";
  c.base_url = std::move(base_url);
  c.model = "claude-mock";
  c.timeout_secs = 30;
  c.provider_kind = ProviderKind::Anthropic;
  return c;
}

TEST(AnthropicEndpoint, FoldsSlashesAndOneVersionSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/api", "https://h/api/v1/messages"},     {"https://h/api///", "https://h/api/v1/messages"},
      {"https://h/api/v1", "https://h/api/v1/messages"},  {"https://h/api/v1/", "https://h/api/v1/messages"},
      {"https://h/api/v1/v1", "https://h/api/v1/v1/messages"}, {"https://h/api/V1", "https://h/api/V1/v1/messages"},
      {"", "/v1/messages"},                               {"/v1", "/v1/messages"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(anthropic::endpoint(anthropic_config(base)), url) << base;
}

TEST(AnthropicRequestBody, SystemMessagesToolsAndImages) {
  MessageRequest r;
  r.system_blocks = {"a", "", "b"};
  r.temperature = 0.5;
  r.tools = std::vector<ToolDefinition>{};
  r.tools->push_back(ToolDefinition{"function", FunctionDefinition{"f", std::nullopt, Json{{"type", "object"}}, "ask"}});
  r.messages = {
      Json{{"role", "system"}, {"content", "secret system text"}},
      Json{{"role", "user"},
           {"content", Json::array({Json{{"type", "text"}, {"text", "look"}},
                                    Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBOR"}, {"detail", "high"}}}},
                                    Json{{"type", "image_url"}, {"image_url", {{"url", "https://x/y.png"}}}}})}},
      Json{{"role", "assistant"},
           {"content", ""},
           {"tool_calls", Json::array({Json{{"function", {{"arguments", "not json"}}}},
                                       Json{{"id", "c2"}, {"function", {{"name", "g"}, {"arguments", "[1,2]"}}}},
                                       Json{{"id", "c3"}, {"function", {{"name", "h"}, {"arguments", {{"x", 1}}}}}}})}},
      Json{{"role", "tool"}, {"content", Json::array()}},
      Json{{"role", "assistant"}, {"content", "plain"}, {"tool_calls", Json::array()}},
      Json{{"role", 7}, {"content", "numeric role"}},
  };
  AnthropicConfig c = anthropic_config("http://x");
  c.effort = "high";
  EXPECT_EQ(dump_compact(anthropic::build_request_body(c, r)),
            R"({"model":"claude-mock","max_tokens":8192,"stream":false,"system":"a\n\nb","temperature":0.5,"messages":[)"
            R"({"role":"user","content":"[system prompt — see top-level system field]"},)"
            R"({"role":"user","content":[{"type":"text","text":"look"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBOR"}},{"type":"image","source":{"type":"url","url":"https://x/y.png"}}]},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"call_unknown","name":"unknown","input":{}},{"type":"tool_use","id":"c2","name":"g","input":[1,2]},{"type":"tool_use","id":"c3","name":"h","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_unknown","content":""}]},)"
            R"({"role":"assistant","content":"plain"},)"
            R"({"role":"user","content":"numeric role"}],)"
            R"("tools":[{"name":"f","description":null,"input_schema":{"type":"object"}}],"output_config":{"effort":"high"}})");

  MessageRequest merged;
  merged.merged_system = "";
  merged.system = "s";
  merged.max_tokens = 10;
  merged.stream = true;
  EXPECT_EQ(dump_compact(anthropic::build_request_body(anthropic_config("http://x"), merged)),
            R"({"model":"claude-mock","max_tokens":10,"stream":true,"system":"","messages":[]})");
  MessageRequest none;
  EXPECT_EQ(dump_compact(anthropic::build_request_body(anthropic_config("http://x"), none)),
            R"({"model":"claude-mock","max_tokens":8192,"stream":false,"messages":[]})");
}

// The results of one turn's parallel calls go out as one user message, as the protocol asks; results of
// different turns stay apart. The body written in pieces (without copying the results) and the one built
// whole say the same.
TEST(AnthropicRequestBody, ParallelToolResultsGoOutAsOneUserMessage) {
  auto calls = [](std::initializer_list<const char*> ids) {
    Json list = Json::array();
    for (const char* id : ids) list.push_back(Json{{"id", id}, {"function", {{"name", "f"}, {"arguments", "{}"}}}});
    return Json{{"role", "assistant"}, {"content", ""}, {"tool_calls", list}};
  };
  auto result = [](const char* id, const char* text) {
    return Json{{"role", "tool"}, {"tool_call_id", id}, {"content", text}};
  };
  const std::string use = R"({"type":"tool_use","id":"%","name":"f","input":{}})";
  auto use_of = [&](const char* id) { return std::string(use).replace(use.find('%'), 1, id); };
  auto result_of = [](const char* id, const char* text) {
    return std::string(R"({"type":"tool_result","tool_use_id":")") + id + R"(","content":")" + text + "\"}";
  };
  MessageRequest r;
  r.messages = {Json{{"role", "user"}, {"content", "go"}},
                calls({"a", "b", "c"}),
                result("a", "1"),
                result("b", "2"),
                result("c", "3"),
                calls({"d"}),
                result("d", "4"),
                Json{{"role", "user"}, {"content", "next"}}};
  const std::string expected =
      R"({"model":"claude-mock","max_tokens":8192,"stream":false,"messages":[{"role":"user","content":"go"},)"
      R"({"role":"assistant","content":[)" + use_of("a") + "," + use_of("b") + "," + use_of("c") + "]}," +
      R"({"role":"user","content":[)" + result_of("a", "1") + "," + result_of("b", "2") + "," + result_of("c", "3") + "]}," +
      R"({"role":"assistant","content":[)" + use_of("d") + "]}," +
      R"({"role":"user","content":[)" + result_of("d", "4") + "]}," + R"({"role":"user","content":"next"}]})";
  const auto config = anthropic_config("http://x");
  EXPECT_EQ(dump_compact(anthropic::build_request_body(config, r)), expected);
  EXPECT_EQ(anthropic::request_body_text(config, r), expected);
  // Asked again, the kept forms of the messages are joined the same way.
  EXPECT_EQ(anthropic::request_body_text(config, r), expected);
}

std::string sse(std::initializer_list<std::string_view> payloads) {
  std::string out;
  for (auto p : payloads) out += "event: x\ndata: " + std::string(p) + "\n\n";
  return out;
}

Result<std::vector<AssistantEvent>> decoded(const std::string& text) {
  return decode_reply(TransportKind::Anthropic, text, true);
}

TEST(MessagesDecoder, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::string kinds;
  };
  const Case cases[] = {
      {"text deltas go out as they come",
       sse({R"({"type":"content_block_start","content_block":{"type":"text","text":""}})",
            R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})",
            R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"b"}})",
            R"({"type":"content_block_stop"})"}),
       "TextDelta,TextDelta,Done"},
      {"no stop still flushes",
       sse({R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t","name":"n","input":{"a":1}}})"}),
       "ToolUse,Done"},
      {"blocks at other indexes are kept apart",
       sse({R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"1","name":"a","input":{}}})",
            R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"2","name":"b","input":{}}})",
            R"({"type":"content_block_stop","index":1})", R"({"type":"content_block_stop","index":0})"}),
       "ToolUse,ToolUse,Done"},
      {"thinking per delta, redacted", sse({R"({"type":"content_block_start","content_block":{"type":"thinking","thinking":"a"}})",
                                            R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"b"}})",
                                            R"({"type":"content_block_start","content_block":{"type":"redacted_thinking"}})"}),
       "Reasoning,Reasoning,Reasoning,Done"},
      {"noise changes nothing", "data: [DONE]\n\n: comment\n\nevent: ping\ndata: {\"type\":\"ping\"}\n\ndata: {\"type\":\"novel\"}\n\n", "Done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = decoded(c.text);
    ASSERT_TRUE(events) << events.error().to_string();
    EXPECT_EQ(kinds(*events), c.kinds);
  }
  const auto tools = only<stream::ToolUse>(*decoded(
      sse({R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t","name":"n","input":{"a":1}}})",
           R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":",more"}})"})));
  EXPECT_EQ(tools.at(0), (stream::ToolUse{"t", "n", R"({"a":1},more)"}));
  // An error event fails the call, whatever came before it.
  auto error = decoded(sse({R"({"type":"content_block_start","content_block":{"type":"text","text":"partial"}})",
                            R"({"type":"error","error":{}})"}));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().to_string(), "LLM error: Stream error: the provider reported an error: unknown anthropic API error");
}

TEST(MessagesDecoder, UsageFromMessageStartAndDeltaMakesOneCompleteReport) {
  auto events = decoded(
      sse({R"({"type":"message_start","message":{"usage":{"input_tokens":25,"output_tokens":1,"cache_read_input_tokens":7}}})",
           R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":15}})"}));
  ASSERT_TRUE(events);
  EXPECT_EQ(only<stream::Usage>(*events), (std::vector<stream::Usage>{{25, 15, 7}}));
  EXPECT_EQ(only<stream::Done>(*events)[0].finish, stream::FinishReason::Length);

  EXPECT_EQ(only<stream::Usage>(*decoded(sse({R"({"type":"message_delta","usage":{"output_tokens":15}})"})))[0],
            (stream::Usage{0, 15, 0}));
  EXPECT_EQ(only<stream::Usage>(*decoded(sse({R"({"type":"message_delta","usage":null})"})))[0],
            (stream::Usage{0, 0, 0}));
  EXPECT_EQ(only<stream::Usage>(*decoded(sse({R"({"type":"message_delta","usage":{"output_tokens":-2,"input_tokens":1.5}})"})))[0],
            (stream::Usage{0, 0, 0}));
}

TEST(MessagesDecoder, ADataLineThatIsNotJsonFailsTheCallAndIsQuoted) {
  auto cut = decoded("data: {\"a\n\n");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(), "LLM error: Stream error: messages event is not valid JSON: {\"a");
  auto empty = decoded("data:\n\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "LLM error: Stream error: messages event is not valid JSON: ");
}

class AnthropicTransportTest : public ::testing::Test {
 protected:
  AnthropicTransport transport(AnthropicConfig c) const { return AnthropicTransport(std::move(c), std::nullopt, quick_tuning(clock)); }
  velkor::testing::TempHome home;
  FakeClock clock;
  MockModelServer server;
};

TEST_F(AnthropicTransportTest, StreamedAndWholeAnswersFromTheMock) {
  MockAnswer a;
  a.reasoning = {"th", "ink"};
  a.text = {"Hi ", "there ✓"};
  a.tool_calls = {MockToolCall{"toolu_1", "search", {"{\"q\":\"", "ü\"}"}}};
  a.usage = MockUsage{30, 12, 4};
  server.push(WireProtocol::Messages, MockReply::sse(messages_sse(a)).every(9));
  auto config = anthropic_config(server.base_url());
  config.extra_headers = {{"X-API-KEY", "never sent"}, {"x-api-key-extra", "sent"}, {"anthropic-beta", "b"}};
  auto events = collect(transport(config), user_request("hi"));
  ASSERT_TRUE(events) << events.error().to_string();
  EXPECT_EQ(kinds(*events), "Reasoning,Reasoning,TextDelta,TextDelta,ToolUse,Usage,Done");
  EXPECT_EQ(only<stream::TextDelta>(*events)[0].text + only<stream::TextDelta>(*events)[1].text, "Hi there ✓");
  EXPECT_EQ(only<stream::ToolUse>(*events)[0], (stream::ToolUse{"toolu_1", "search", "{\"q\":\"ü\"}"}));
  EXPECT_EQ(only<stream::Usage>(*events).back(), (stream::Usage{30, 12, 4}));

  const auto req = server.requests().at(0);
  EXPECT_EQ(req.target, "/v1/messages");
  std::vector<std::string> names;
  for (const auto& [n, v] : req.headers)
    if (n != "Host" && n != "Accept" && n != "Accept-Encoding" && n != "Content-Length") names.push_back(n + ": " + v);
  EXPECT_EQ(names, (std::vector<std::string>{"x-api-key: sk-ant-secret", "anthropic-version: 2023-06-01",
                                             "content-type: application/json", "x-api-key-extra: sent",
                                             "anthropic-beta: b"}));

  // A request without streaming is answered with one message object: its content is read, not dropped.
  server.push(WireProtocol::Messages, MockReply::json(200, messages_json(a)));
  auto whole = collect(transport(anthropic_config(server.base_url())), user_request("hi", false));
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(kinds(*whole), "Reasoning,TextDelta,ToolUse,Usage,Done");
  EXPECT_EQ(only<stream::ToolUse>(*whole)[0], (stream::ToolUse{"toolu_1", "search", "{\"q\":\"ü\"}"}));
  EXPECT_EQ(only<stream::Usage>(*whole)[0], (stream::Usage{30, 12, 4}));
}

TEST_F(AnthropicTransportTest, Failures) {
  struct Case {
    std::vector<MockReply> replies;
    std::string error;
  };
  MockAnswer failing;
  failing.text = {"partial"};
  failing.error = "Overloaded";
  const auto plain = MockReply::json(500, "plain text failure");
  const Case cases[] = {
      {{MockReply::json(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})")},
       "LLM error: API error 401: invalid x-api-key"},
      {{plain, plain, plain, plain}, "LLM error: API error 500: plain text failure (gave up after 4 attempts)"},
      {{MockReply::sse(messages_sse(failing))}, "LLM error: API error 529: Overloaded"},
      {{MockReply::json(200, R"({"type":"error","error":{"message":"bad"}})")},
       "LLM error: Stream error: the provider reported an error: bad"},
  };
  for (const auto& c : cases) {
    for (const auto& r : c.replies) server.push(WireProtocol::Messages, r);
    auto events = collect(transport(anthropic_config(server.base_url())), user_request("hi"));
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().to_string(), c.error);
  }
  const velkor::testing::RefusingPort refusing;
  const std::string dead = "http://127.0.0.1:" + std::to_string(refusing.port());
  auto refused = collect(transport(anthropic_config(dead)), user_request("hi"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("LLM error: Retry loop exhausted: Request failed: could not connect"))
      << refused.error().to_string();
  // The third connection failure ends the call: the count says so.
  EXPECT_NE(refused.error().to_string().find("attempt=3/3"), std::string::npos) << refused.error().to_string();
  EXPECT_EQ(server.request_count(), 7u);
}

TEST_F(AnthropicTransportTest, OAuthTokenIsResolvedPerCall) {
  MockAnswer a;
  a.text = {"x"};
  server.set_fallback(WireProtocol::Messages, MockReply::sse(messages_sse(a)));
  config::ProviderOAuth oauth;
  oauth.access_token = "tok-A";
  oauth.expires_at = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  AnthropicTransport t(anthropic_config(server.base_url()), config::TokenSource{oauth, "seg", std::nullopt}, quick_tuning(clock));
  ASSERT_TRUE(collect(t, user_request("hi")));
  EXPECT_EQ(server.requests().at(0).header("x-api-key"), "tok-A");
  oauth.expires_at = 5;
  AnthropicTransport expired(anthropic_config(server.base_url()), config::TokenSource{oauth, "seg", std::nullopt}, quick_tuning(clock));
  EXPECT_EQ(collect(expired, user_request("hi")).error().to_string(),
            "LLM error: OAuth token expired; persistent credentials or a fresh in-memory token are required");
}

}  // namespace
}  // namespace velkor::llm::testing
