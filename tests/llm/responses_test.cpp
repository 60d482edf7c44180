/*
 * Exercises the Responses wire format at three levels: the JSON body built from a configuration
 * and a request, the decoding of reply text into assistant events, and whole calls against a mock
 * server. The first two work on strings alone, so their tables state exact input and output. The
 * whole calls share a fixture whose fake clock records retry pauses and whose server hands out the
 * queued replies in order. A test must therefore queue its replies before the call that uses them,
 * and request counts cover everything sent since the test began.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/refusing_port.hpp"
#include "transport_test_util.hpp"

namespace velkor::llm::testing {
namespace {

// Options and quirks keep their defaults, so each test switches on just what it examines. The key
// is the one the header check expects after "Bearer ".
ResponsesConfig responses_config(std::string base_url) {
  ResponsesConfig c;
  c.base_url = std::move(base_url);
  c.api_key = "sk-resp-secret-000";
  c.model = "gpt-mock";
  c.provider_kind = ProviderKind::OpenAI;
  return c;
}

// The permission is set so that the exact body comparisons show it is not sent. Without a
// description the tool's JSON has no "description" key at all, rather than an empty one.
ToolDefinition described_tool(std::string name, bool described = true) {
  ToolDefinition t;
  t.function.name = std::move(name);
  if (described) t.function.description = "d";
  t.function.parameters = Json{{"type", "object"}};
  t.function.permission = "ask";
  return t;
}

constexpr std::string_view kStripStream[] = {"stream"};

// Comparing the compact text pins the order of items and keys as well as their values.
TEST(ResponsesRequestBody, InputItems) {
  MessageRequest r;
  r.system = "";
  r.system_blocks = {"sec"};
  // Four system texts go in and three items come out: the empty r.system keeps its item, the empty
  // system message yields none. Text parts are joined by a newline and one without text adds
  // nothing, hence "a\nb". The assistant turn leaves only its two calls, and arguments that are an
  // object instead of a string become "". A developer message and one without a role are both sent
  // as user. Unknown part types are dropped, and the last three messages together give a single
  // item with empty content.
  r.messages = {
      Json{{"role", "system"}, {"content", ""}},
      Json{{"role", "system"}, {"content", Json::array({Json{{"type", "text"}, {"text", "a"}}, Json{{"text", "b"}}, Json{{"type", "text"}}})}},
      Json{{"role", "assistant"},
           {"content", ""},
           {"reasoning_content", "kept out"},
           {"tool_calls", Json::array({Json{{"id", "c1"}, {"function", {{"name", "f"}, {"arguments", "{\"x\":1}"}}}},
                                       Json{{"id", "c2"}, {"function", {{"name", "g"}, {"arguments", {{"x", 1}}}}}}})}},
      Json{{"role", "tool"}, {"content", "out"}},
      Json{{"role", "developer"}, {"content", "dev"}},
      Json{{"role", "user"}, {"content", "plain"}},
      Json{{"content", Json::array({Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}},
                                    Json{{"type", "image_url"}, {"image_url", {{"url", "u"}, {"detail", "low"}}}},
                                    Json{{"type", "text"}, {"text", "t"}}, Json{{"type", "audio"}}, Json{{"type", 3}}})}},
      Json{{"role", "user"}, {"content", Json::array({Json{{"type", "file"}}})}},
      Json{{"role", "user"}, {"content", nullptr}},
      Json("not an object"),
  };
  EXPECT_EQ(dump_compact(responses::build_input(r)),
            R"([{"role":"system","content":[{"type":"input_text","text":""}]},)"
            R"({"role":"system","content":[{"type":"input_text","text":"sec"}]},)"
            R"({"role":"system","content":[{"type":"input_text","text":"a\nb"}]},)"
            R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{\"x\":1}"},)"
            R"({"type":"function_call","call_id":"c2","name":"g","arguments":""},)"
            R"({"type":"function_call_output","call_id":"","output":"out"},)"
            R"({"role":"user","content":[{"type":"input_text","text":"dev"}]},)"
            R"({"role":"user","content":[{"type":"input_text","text":"plain"}]},)"
            R"({"role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,AA"},{"type":"input_image","image_url":"u","detail":"low"},{"type":"input_text","text":"t"}]},)"
            R"({"role":"user","content":[]}])");

  // A merged system prompt replaces the other two sources instead of being added to them, so "s"
  // and "x" do not appear.
  MessageRequest merged;
  merged.merged_system = "m";
  merged.system = "s";
  merged.system_blocks = {"x"};
  EXPECT_EQ(dump_compact(responses::build_input(merged)), R"([{"role":"system","content":[{"type":"input_text","text":"m"}]}])");
}

// Each case applies its two edits to a fresh configuration and a fresh request, so cases do not
// influence each other.
TEST(ResponsesRequestBody, FieldsOptionsAndQuirks) {
  struct Case {
    std::string name;
    std::function<void(ResponsesConfig&)> config;
    std::function<void(MessageRequest&)> request;
    std::string body;
  };
  const Json call = Json{{"role", "assistant"}, {"tool_calls", Json::array({Json{{"id", "c"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}})}};
  const Case cases[] = {
      {"minimal", [](auto&) {}, [](auto&) {}, R"({"model":"gpt-mock","input":[],"stream":true})"},
      {"limit, temperature, tools, store", [](auto& c) { c.options.store = false; },
       [](auto& r) {
         // The limit goes out as max_output_tokens, and as max_completion_tokens under the quirk
         // in the next case.
         r.max_tokens = 4096;
         r.temperature = 0.25;
         r.tools = std::vector{described_tool("f"), described_tool("g", false)};
       },
       R"({"model":"gpt-mock","input":[],"stream":true,"temperature":0.25,"max_output_tokens":4096,"tools":[{"type":"function","name":"f","parameters":{"type":"object"},"description":"d"},{"type":"function","name":"g","parameters":{"type":"object"}}],"store":false})"},
      {"max_completion_tokens quirk", [](auto& c) { c.quirks.use_max_completion_tokens = true; },
       [](auto& r) { r.max_tokens = 4096; },
       R"({"model":"gpt-mock","input":[],"stream":true,"max_completion_tokens":4096})"},
      {"empty tool list without namespace", [](auto&) {}, [](auto& r) { r.tools = std::vector<ToolDefinition>{}; },
       R"({"model":"gpt-mock","input":[],"stream":true,"tools":[]})"},
      {"empty tool list with namespace", [](auto& c) { c.options.tool_namespace = "ns"; },
       [](auto& r) { r.tools = std::vector<ToolDefinition>{}; }, R"({"model":"gpt-mock","input":[],"stream":true})"},
      {"namespace wraps tools and marks calls; developer role",
       [](auto& c) {
         // The namespace acts in two places: the tools are nested in one namespace entry, where
         // each gains "strict":false, and earlier calls in the input carry the same name. With an
         // empty tool list there is nothing to wrap and "tools" is left out, whereas without a
         // namespace the empty list is sent as [].
         c.options.tool_namespace = "ns";
         c.options.developer_role = true;
       },
       [&](auto& r) {
         r.system = "sys";
         r.messages = {call};
         r.tools = std::vector{described_tool("f")};
       },
       R"({"model":"gpt-mock","input":[{"role":"developer","content":[{"type":"input_text","text":"sys"}]},{"type":"function_call","call_id":"c","name":"f","arguments":"{}","namespace":"ns"}],"stream":true,"tools":[{"type":"namespace","name":"ns","description":"Tools provided by ns","tools":[{"type":"function","name":"f","parameters":{"type":"object"},"description":"d","strict":false}]}]})"},
      {"effort with tools omitted",
       [](auto& c) {
         // The effort is configured and allowed, yet the body has no "reasoning", because the
         // request carries a tool. The next case has the same configuration without tools, and
         // there the effort is sent.
         c.reasoning_effort = "low";
         c.quirks.send_reasoning_effort = true;
         c.quirks.omit_effort_with_tools = true;
       },
       [](auto& r) { r.tools = std::vector{described_tool("f")}; },
       R"({"model":"gpt-mock","input":[],"stream":true,"tools":[{"type":"function","name":"f","parameters":{"type":"object"},"description":"d"}]})"},
      {"effort without tools",
       [](auto& c) {
         c.reasoning_effort = "low";
         c.quirks.send_reasoning_effort = true;
         c.quirks.omit_effort_with_tools = true;
       },
       [](auto&) {}, R"({"model":"gpt-mock","input":[],"stream":true,"reasoning":{"effort":"low"}})"},
      {"forbidden and stripped fields, absent ones ignored",
       [](auto& c) {
         // Both lists remove members from the body: the first takes temperature, the second
         // stream. The limit of 5 is in neither and stays.
         c.options.forbidden_fields = {"temperature", "nothing"};
         c.quirks.strip_body_fields = kStripStream;
       },
       [](auto& r) {
         r.temperature = 0.3;
         r.max_tokens = 5;
       },
       R"({"model":"gpt-mock","input":[],"max_output_tokens":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = responses_config("http://x");
    c.config(config);
    MessageRequest request;
    c.request(request);
    EXPECT_EQ(dump_compact(responses::build_request_body(ResponsesTransport(config), request)), c.body);
  }
}

// Decodes a complete reply held in memory. The cache argument names the usage field to read cache
// hits from; with stream false the text is taken as one JSON body instead of events.
Result<std::vector<AssistantEvent>> parse(std::string_view text, std::string_view cache = "", bool stream = true) {
  DecodeOptions options;
  options.cache_hit_field = std::string(cache);
  return decode_reply(TransportKind::Responses, text, stream, std::move(options));
}

// A result beginning with "LLM error" means that decoding must fail, and any other result lists
// the event kinds in order.
TEST(ResponsesDecoder, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::string result;  // event kinds, or the error text
    bool stream = true;
  };
  // Done follows even when no completion event arrives, since the default options do not require
  // one. An empty delta gives no event, so the first case has two deltas but one TextDelta. JSON
  // is checked before the event name counts, so bad data fails even under an event that is
  // otherwise ignored. An error carrying a status is reported as an API error; otherwise a missing
  // message, or a code that is not a string such as 5, is replaced by placeholder text.
  const Case cases[] = {
      {"text and completion, CRLF",
       "event: response.output_text.delta\r\ndata: {\"delta\":\"a\"}\r\n\r\nevent: response.output_text.delta\r\n"
       "data: {\"delta\":\"\"}\r\n\r\nevent: response.completed\r\ndata: {\"response\":{}}\r\n\r\n",
       "TextDelta,Done"},
      {"data that is not JSON fails, named or not", "data: {oops\n\ndata: {\"delta\":\"x\"}\n\n",
       "LLM error: Stream error: responses event is not valid JSON: {oops"},
      {"plain JSON body", "{\"output\":[]}", "Done", false},
      {"ignored event with bad JSON fails", "event: response.created\ndata: {bad\n\n",
       "LLM error: Stream error: responses event is not valid JSON: {bad"},
      {"two data lines joined", "event: response.output_text.delta\ndata: {\"delta\":\ndata: \"joined\"}\n\n", "TextDelta,Done"},
      {"reasoning both kinds",
       "event: response.reasoning_text.delta\ndata: {\"delta\":\"r\"}\n\nevent: response.reasoning_summary_text.delta\n"
       "data: {\"delta\":\"s\"}\n\n",
       "Reasoning,Reasoning,Done"},
      {"incomplete is a cut answer, not a failure", "event: response.incomplete\ndata: {}\n\n", "Done"},
      {"failed", "event: response.failed\ndata: {\"response\":{\"error\":{\"code\":\"rate\",\"message\":\"slow down\"}}}\n\n",
       "LLM error: Stream error: responses event 'response.failed' failed: code=rate, message=slow down"},
      {"error event", "event: error\ndata: {\"code\":5}\n\n",
       "LLM error: Stream error: responses event 'error' failed: code=unknown, message=(no message)"},
      {"error event with a status", "event: error\ndata: {\"status\":429,\"message\":\"slow\"}\n\n",
       "LLM error: API error 429: slow"},
      {"last event without blank line", "event: response.output_text.delta\ndata: {\"delta\":\"end\"}", "TextDelta,Done"},
      {"no event of this protocol", "event: message_start\ndata: {\"type\":\"message_start\"}\n\n",
       "LLM error: Stream error: the server answered without any responses event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = parse(c.text, "", c.stream);
    if (c.result.starts_with("LLM error")) {
      ASSERT_FALSE(events);
      // Only the start of the error is compared, so detail added after it does not matter.
      EXPECT_TRUE(events.error().to_string().starts_with(c.result)) << events.error().to_string();
    } else {
      ASSERT_TRUE(events) << events.error().to_string();
      EXPECT_EQ(kinds(*events), c.result);
    }
  }
  // The event kinds alone cannot tell a cut answer from a finished one; the finish reason does.
  EXPECT_EQ(only<stream::Done>(*parse("event: response.incomplete\ndata: {}\n\n"))[0].finish,
            stream::FinishReason::Length);
}

TEST(ResponsesDecoder, ToolCallsUsageAndIds) {
  // Call X is announced with its name, gets its arguments in two pieces that join to {"a":1}, and
  // ends with an item that has no name, so the state kept under its id must supply both. The next
  // three calls appear only in their final item: "C" shows that call_id wins over id, "F2" that id
  // is used when call_id is absent and that missing arguments become "{}".
  const std::string text =
      "event: response.output_item.added\ndata: {\"item\":{\"type\":\"function_call\",\"id\":\"X\",\"name\":\"f\"}}\n\n"
      "event: response.function_call_arguments.delta\ndata: {\"item_id\":\"X\",\"delta\":\"{\\\"a\\\":\"}\n\n"
      "event: response.function_call_arguments.delta\ndata: {\"item_id\":\"X\",\"delta\":\"1}\"}\n\n"
      "event: response.output_item.done\ndata: {\"item\":{\"type\":\"function_call\",\"id\":\"X\"}}\n\n"
      "event: response.output_item.done\ndata: {\"item\":{\"type\":\"function_call\",\"call_id\":\"C\",\"id\":\"F\",\"name\":\"g\",\"arguments\":\"{}\"}}\n\n"
      "event: response.output_item.done\ndata: {\"item\":{\"type\":\"function_call\",\"id\":\"F2\",\"name\":\"h\"}}\n\n"
      "event: response.output_item.done\ndata: {\"item\":{\"type\":\"function_call\",\"name\":\"no_id\"}}\n\n"
      "event: response.completed\ndata: {\"response\":{\"usage\":{\"input_tokens\":-1,\"output_tokens\":1.5,"
      "\"prompt_cache_hit_tokens\":4294967297,\"input_tokens_details\":{\"cached_tokens\":9}}}}\n\n";
  auto events = parse(text);
  ASSERT_TRUE(events) << events.error().to_string();
  EXPECT_EQ(kinds(*events), "ToolUse,ToolUse,ToolUse,ToolUse,Usage,Done");
  const auto tools = only<stream::ToolUse>(*events);
  EXPECT_EQ(tools[0], (stream::ToolUse{"X", "f", "{\"a\":1}"}));
  EXPECT_EQ(tools[1], (stream::ToolUse{"C", "g", "{}"}));
  EXPECT_EQ(tools[2], (stream::ToolUse{"F2", "h", "{}"}));
  // A call without any id gets a unique one, so its result can be matched to it.
  EXPECT_TRUE(tools[3].id.starts_with("call_"));
  // Counts that are negative or fractional read as 0, and without a configured field the cached
  // count comes from input_tokens_details.
  EXPECT_EQ(only<stream::Usage>(*events)[0], (stream::Usage{0, 0, 9}));
  // The configured field wins over the nested 9. Its value is kept in 32 bits: 4294967297 -
  // 4294967296 = 1.
  EXPECT_EQ(only<stream::Usage>(*parse(text, "prompt_cache_hit_tokens"))[0], (stream::Usage{0, 0, 1}));
}

class ResponsesTransportTest : public ::testing::Test {
 protected:
  // Proxy variables are cleared in both spellings, so the tests start with direct connections
  // whatever the environment of the machine; the proxy test sets its own variable afterwards.
  ResponsesTransportTest() {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"})
      home.env().set(v, std::nullopt);
  }
  // The tuning is given the fake clock, which is how a test can read the retry pauses back as a
  // sum.
  ResponsesTransport transport(ResponsesConfig c) const { return ResponsesTransport(std::move(c), quick_tuning(clock)); }

  // Declared first, the temporary home is destroyed last, after the server and the clock.
  velkor::testing::TempHome home;
  FakeClock clock;
  MockModelServer server;
};

TEST_F(ResponsesTransportTest, FullAnswerFromTheMockWithHeaders) {
  MockAnswer a;
  a.reasoning = {"hm"};
  a.text = {"Hel", "lo ✓"};
  // The arguments arrive in two pieces, neither of them valid JSON alone, and must come out as one
  // ToolUse. Text pieces are not merged: "Hel" and "lo ✓" stay two events.
  a.tool_calls = {MockToolCall{"call_9", "f", {"{\"q\":", "\"é\"}"}}};
  a.usage = MockUsage{10, 5, 2};
  server.push(WireProtocol::Responses, MockReply::sse(responses_sse(a)).every(11));
  // The extra slashes must not reach the request path, which is checked below as /v1/responses.
  auto config = responses_config(server.base_url() + "//");
  config.quirks.extra_headers = {{"x-one", "1"}};
  // With this option the call succeeds only if the stream contains response.completed.
  config.options.require_completed = true;
  auto events = collect(transport(config), user_request("hi"));
  ASSERT_TRUE(events) << events.error().to_string();
  EXPECT_EQ(kinds(*events), "Reasoning,TextDelta,TextDelta,ToolUse,Usage,Done");
  EXPECT_EQ(only<stream::ToolUse>(*events)[0], (stream::ToolUse{"call_9", "f", "{\"q\":\"é\"}"}));
  EXPECT_EQ(only<stream::Usage>(*events)[0], (stream::Usage{10, 5, 2}));
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.target, "/v1/responses");
  EXPECT_EQ(req.header("authorization"), "Bearer sk-resp-secret-000");
  EXPECT_EQ(req.header("x-one"), "1");
}

TEST_F(ResponsesTransportTest, RetriesAndFailures) {
  // 503 every time: retried with growing pauses; the last status and body are the error.
  for (const char* body : {"first", "second", "third", "fourth"}) server.push(WireProtocol::Responses, MockReply::json(503, body));
  auto failed = collect(transport(responses_config(server.base_url())), user_request("hi"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "LLM error: API error 503: fourth (gave up after 4 attempts)");
  // Four attempts have three pauses between them, and 14 seconds is their sum. It is read before
  // the later calls of this test, which use the same clock.
  EXPECT_EQ(clock.total_slept(), 14s);

  // 400 and 201 fail at once.
  for (int status : {400, 201}) {
    // 201 is a success status in HTTP, but it is treated here as a failure like 400.
    server.push(WireProtocol::Responses, MockReply::json(status, "nope"));
    auto e = collect(transport(responses_config(server.base_url())), user_request("hi"));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), fmt::format("LLM error: API error {}: nope", status));
  }
  // Four attempts for the 503 and one each for 400 and 201 make 6, which shows that neither of the
  // latter was retried.
  EXPECT_EQ(server.request_count(), 6u);

  // Without completion when it is required; bytes of no protocol.
  server.push(WireProtocol::Responses, MockReply::sse("event: response.output_text.delta\ndata: {\"delta\":\"x\"}\n\n"));
  auto config = responses_config(server.base_url());
  // The decoder table accepts a stream that just stops after its text; this option turns the same
  // ending into an error.
  config.options.require_completed = true;
  EXPECT_EQ(collect(transport(config), user_request("hi")).error().to_string(),
            "LLM error: Responses stream ended without response.completed");
  server.push(WireProtocol::Responses, MockReply::sse("\xff"));
  EXPECT_TRUE(collect(transport(config), user_request("hi")).error().to_string().starts_with(
      "LLM error: Stream error: the server answered without any responses event"));

  // An unusable base URL fails at once, with the diagnosis.
  auto broken = collect(transport(responses_config("not a url")), user_request("hi"));
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().to_string().find("class=other"), std::string::npos) << broken.error().to_string();
}

TEST_F(ResponsesTransportTest, RefusedDirectConnectionGoesThroughTheProxyOnTheSecondAttempt) {
  const velkor::testing::RefusingPort refusing;
  // For plain HTTP a client sends a proxy the absolute URL in the request line, so the proxy's
  // route below is this whole address plus /responses, not just a path.
  const std::string dead = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/v1";
  velkor::testing::HttpServer proxy;
  MockAnswer a;
  a.text = {"via proxy"};
  const std::string body = responses_sse(a);
  // The answer is the route's own: the proxy may still be writing it when the test's locals go.
  proxy.route("POST", dead + "/responses", [body](const auto&, velkor::testing::HttpResponder& out) {
    out.respond(200, {{"Content-Type", "text/event-stream"}}, body);
  });
  home.env().set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  // Capturing has to start before the call, because the fallback message is logged during it.
  velkor::testing::LogCapture logs;
  auto events = collect(transport(responses_config(dead)), user_request("hi"));
  ASSERT_TRUE(events) << events.error().to_string();
  EXPECT_EQ(only<stream::TextDelta>(*events).at(0).text, "via proxy");
  // The answer would be the same if the proxy had been used from the start; the log entry shows
  // that the direct connection was tried first.
  const auto infos = logs.messages("INFO");
  EXPECT_NE(std::find(infos.begin(), infos.end(), "[PROXY] Direct connection failed, falling back to proxy"), infos.end());
}

TEST_F(ResponsesTransportTest, CancellationAndCredentials) {
  MockAnswer a;
  a.text = {"x"};
  // The fallback reply serves any number of requests, so the calls below need no queued replies
  // and only the request count shows which of them reached the server.
  server.set_fallback(WireProtocol::Responses, MockReply::sse(responses_sse(a)));
  std::stop_source cancel;
  // The stop is requested before the call begins, so the call must end without sending anything.
  cancel.request_stop();
  EXPECT_EQ(collect(transport(responses_config(server.base_url())), user_request("hi"), cancel.get_token()).error().to_string(),
            "LLM error: Request cancelled by user");
  EXPECT_EQ(server.request_count(), 0u);

  // An OAuth token is resolved when the call is made; an expired one fails the call without a request.
  auto config = responses_config(server.base_url());
  // With the key empty, the authorization header has to come from the token source.
  config.api_key.clear();
  config::ProviderOAuth oauth;
  oauth.access_token = "oauth-token-1";
  // The expiry is in seconds since the epoch, here one hour ahead, so the first call finds the
  // token valid.
  oauth.expires_at = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  config.token_source = config::TokenSource{oauth, "seg", std::nullopt};
  ASSERT_TRUE(collect(transport(config), user_request("hi")));
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer oauth-token-1");
  // Ten seconds after the epoch is long past. The configuration is copied into a new transport for
  // each call, so this change affects only the next one.
  config.token_source->oauth.expires_at = 10;
  EXPECT_EQ(collect(transport(config), user_request("hi")).error().to_string(),
            "LLM error: OAuth token expired; persistent credentials or a fresh in-memory token are required");
  // The one request is that of the valid token; neither the cancelled nor the expired call added
  // to it.
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace velkor::llm::testing
