// From the configuration file to the wire and back: a model segment written as configuration text, the client
// the factory makes of it, and what the loopback model server receives (path, headers, body) for each
// protocol and provider shape; then what each protocol's answer becomes for the caller, event by event.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <fstream>

#include "llm/client_factory.hpp"
#include "llm/providers/opencode_session.hpp"
#include "transport_test_util.hpp"

namespace velkor::llm::testing {
namespace {

// The conversation every row sends: two system texts, an earlier assistant turn, and the temperature.
MessageRequest conversation(bool with_tools) {
  MessageRequest r;
  r.system = "sys";
  r.system_blocks = {"sec"};
  // The order fixes the indexes the rows point at. In chat completions and responses the two
  // system texts come first, so "hi" is expected at index 2 and "earlier" at index 3; in the
  // messages protocol they move to /system and "hi" is at /messages/0.
  r.messages = {Json{{"role", "user"}, {"content", "hi"}}, Json{{"role", "assistant"}, {"content", "earlier"}},
                Json{{"role", "user"}, {"content", "go"}}};
  // One half has an exact binary form, so the value survives the trip through JSON text and can be
  // compared for equality.
  r.temperature = 0.5;
  r.stream = true;
  if (with_tools) {
    ToolDefinition t;
    // The "::" and the "." are what make this name need rewriting: the rows expect fs_read_file on
    // the wire, with the two colons turned into a single underscore.
    t.function.name = "fs::read.file";
    t.function.description = "reads";
    t.function.parameters = Json{{"type", "object"}};
    // Without tools the field keeps its default, and several rows then check that the body has no
    // /tools at all.
    r.tools = std::vector{t};
  }
  return r;
}

// HTTP header names ignore case, so "authorization" in a row has to match "Authorization" on the
// wire. The sizes are compared first because std::equal with three iterators reads as many
// characters from b as a has, and would run past the end of a shorter b.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters because std::tolower is undefined for a negative char value.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Decides by the end of the path alone, so "/v1/responses" gives Responses. A path with neither
// ending counts as chat completions, which is why the test also compares the full path.
WireProtocol protocol_of(std::string_view path) {
  if (path.ends_with("/responses")) return WireProtocol::Responses;
  if (path.ends_with("/messages")) return WireProtocol::Messages;
  return WireProtocol::ChatCompletions;
}

// The segment text lands inside the open [[providers]] table. It must therefore start with the
// provider's plain keys and open its sub-tables afterwards, since a TOML key belongs to the last
// table header above it. Nothing is escaped, so the base URL must not contain quotes. The name
// "seg" is the one the tests pass to create_client_for.
std::string config_text(const std::string& base_url, const std::string& segment) {
  return "model = \"m\"\n\n[[providers]]\nname = \"seg\"\nbase_url = \"" + base_url + "\"\n" + segment;
}

// A custom segment with a padded key, an effort, two extra headers out of order and an output limit.
constexpr const char* kCustomChat = R"(provider_type = "custom"
api_key = "  sk-abc  "
reasoning_effort = "high"
[providers.extra_headers]
X-B = "2"
X-A = "1"
[[providers.models]]
id = "m"
max_tokens = 777
)";

// One configuration and everything expected of the single request it leads to. The checks are
// partial: a header or body field that no list names is not looked at, so a new setting needs its
// own entry here to be covered.
struct Row {
  const char* what;
  std::string segment;  // the segment's lines after its name and base URL
  // Passed to conversation(). It also matters beyond /tools: the deepseek rows expect /thinking
  // when it is false and no /thinking when it is true.
  bool tools;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // each present once with this value
  std::vector<std::string> absent_headers;
  std::vector<std::pair<std::string, Json>> body;  // JSON pointer → value
  std::vector<std::string> absent;                 // JSON pointers not in the body
  // Rows that leave this out compare an empty list with an empty list, so the order check has no
  // effect on them.
  std::vector<std::string> in_order = {};          // header names that arrive in this order
};

// Each row runs the whole path: configuration text, factory, client, one request to a loopback
// server of its own, then the checks on what that server recorded. To add a case, add a row; the
// loop needs no change as long as the model under test is the first one in the segment.
TEST(SettingsOnTheWire, EachSettingOfASegmentArrivesInTheRequestOfItsProtocol) {
  // These two are compared as whole objects, so an extra key in a system message would fail the
  // row just as a wrong text would.
  const Json sys = Json{{"role", "system"}, {"content", "sys"}};
  const Json sec = Json{{"role", "system"}, {"content", "sec"}};
  const Row rows[] = {
      {"custom, chat completions: bearer key trimmed, headers in key order, limit, effort, tool names made plain",
       kCustomChat,
       true,
       "/v1/chat/completions",
       {{"authorization", "Bearer sk-abc"}, {"X-A", "1"}, {"X-B", "2"}, {"content-type", "application/json"}},
       {"x-api-key"},
       {{"/model", "m"},
        {"/messages/0", sys},
        {"/messages/1", sec},
        {"/messages/2/content", "hi"},
        {"/messages/3", Json{{"role", "assistant"}, {"content", "earlier"}}},
        {"/stream", true},
        {"/stream_options/include_usage", true},
        {"/max_tokens", 777},
        {"/temperature", 0.5},
        {"/tools/0/function/name", "fs_read_file"},
        {"/tools/0/function/description", "reads"},
        {"/reasoning_effort", "high"}},
       {"/thinking", "/max_completion_tokens", "/messages/3/reasoning_content"},
       {"authorization", "X-A", "X-B"}},
      {"custom, own key header and prefix, an extra header of that name left out; no limit configured, none sent",
       "provider_type = \"custom\"\napi_key = \"sk-abc\"\nauth_header = \"x-goog-api-key\"\nauth_prefix = \"Key \"\n"
       "[providers.extra_headers]\nX-Goog-Api-Key = \"other\"\n[[providers.models]]\nid = \"m\"\n",
       false,
       "/v1/chat/completions",
       {{"x-goog-api-key", "Key sk-abc"}},
       {"authorization"},
       {{"/model", "m"}},
       {"/max_tokens", "/reasoning_effort", "/tools", "/thinking"}},
      {"local: no header settings, the key as a bearer token",
       "provider_type = \"local\"\napi_key = \"sk-abc\"\n[[providers.models]]\nid = \"qwen3:8b\"\n",
       false,
       "/v1/chat/completions",
       {{"authorization", "Bearer sk-abc"}},
       {"x-api-key", "x-opencode-session"},
       {{"/model", "qwen3:8b"}},
       {"/reasoning_effort", "/thinking"}},
      {"openai: no effort sent though configured",
       "provider_type = \"openai\"\napi_key = \"sk-abc\"\nreasoning_effort = \"high\"\n[[providers.models]]\nid = \"gpt-4o\"\n"
       "max_tokens = 777\n",
       true,
       "/v1/chat/completions",
       {{"authorization", "Bearer sk-abc"}},
       {},
       {{"/model", "gpt-4o"}, {"/max_tokens", 777}},
       {"/reasoning_effort", "/max_completion_tokens", "/thinking"}},
      {"deepseek, the provider's own transport: thinking asked without tools, earlier answers padded, its extra header",
       "provider_type = \"deepseek\"\napi_key = \"sk-abc\"\nreasoning_effort = \"high\"\n[providers.extra_headers]\n"
       "X-A = \"1\"\n[[providers.models]]\nid = \"deepseek-chat\"\nmax_tokens = 777\n",
       false,
       "/v1/chat/completions",
       {{"authorization", "Bearer sk-abc"}, {"X-A", "1"}},
       {},
       {{"/model", "deepseek-chat"},
        {"/thinking/type", "enabled"},
        {"/messages/3/reasoning_content", " "},
        {"/reasoning_effort", "high"},
        {"/max_tokens", 777}},
       {"/messages/2/reasoning_content", "/tools"}},
      {"deepseek with tools: tools, no thinking",
       "provider_type = \"deepseek\"\napi_key = \"sk-abc\"\n[[providers.models]]\nid = \"deepseek-chat\"\n",
       true,
       "/v1/chat/completions",
       {},
       {},
       {{"/tools/0/function/name", "fs_read_file"}, {"/messages/3/reasoning_content", " "}},
       {"/thinking", "/reasoning_effort"}},
      {"kimi: its user agent, the key bare in x-api-key",
       "provider_type = \"kimi\"\napi_key = \"sk-abc\"\n[[providers.models]]\nid = \"kimi-k2.5\"\n",
       true,
       "/v1/chat/completions",
       {{"user-agent", "velkor/0.1.0"}, {"x-api-key", "sk-abc"}},
       {"authorization"},
       {{"/model", "kimi-k2.5"}},
       {"/thinking"}},
      {"custom, responses: options of the model entry, limit and effort in that protocol's keys",
       "provider_type = \"custom\"\napi_key = \"sk-abc\"\nreasoning_effort = \"high\"\n[providers.extra_headers]\n"
       "X-A = \"1\"\n[[providers.models]]\nid = \"m\"\nmax_tokens = 777\ntransport = \"responses\"\n"
       "[providers.models.responses]\nstore = false\ndeveloper_role = true\nforbidden_fields = [\"temperature\"]\n",
       true,
       "/v1/responses",
       {{"authorization", "Bearer sk-abc"}, {"X-A", "1"}},
       {},
       {{"/model", "m"},
        {"/input/0/role", "developer"},
        {"/input/0/content/0/text", "sys"},
        {"/input/1/role", "developer"},
        {"/input/2/content/0", Json{{"type", "input_text"}, {"text", "hi"}}},
        {"/input/3/content/0", Json{{"type", "output_text"}, {"text", "earlier"}}},
        {"/stream", true},
        {"/max_output_tokens", 777},
        {"/reasoning", Json{{"effort", "high"}}},
        {"/store", false},
        {"/tools/0/name", "fs_read_file"},
        {"/tools/0/description", "reads"}},
       {"/temperature", "/max_tokens", "/messages", "/stream_options"}},
      {"custom, responses: an extra header of the credential header's name left out",
       "provider_type = \"custom\"\napi_key = \"sk-abc\"\n[providers.extra_headers]\nAuthorization = \"other\"\n"
       "[[providers.models]]\nid = \"m\"\ntransport = \"responses\"\n",
       false,
       "/v1/responses",
       {{"authorization", "Bearer sk-abc"}},
       {},
       {{"/model", "m"}},
       {}},
      {"opencode go, chat completions: the installation's session",
       "provider_type = \"opencode-go\"\napi_key = \"sk-abc\"\n[[providers.models]]\nid = \"glm-5\"\n",
       false,
       "/v1/chat/completions",
       {{"authorization", "Bearer sk-abc"}, {"x-opencode-session", "sess-from-last-run"}},
       {},
       {{"/model", "glm-5"}},
       {}},
      {"opencode go, responses: the same session",
       "provider_type = \"opencode-go\"\napi_key = \"sk-abc\"\n[[providers.models]]\nid = \"grok-4.5\"\n",
       false,
       "/v1/responses",
       {{"authorization", "Bearer sk-abc"}, {"x-opencode-session", "sess-from-last-run"}},
       {},
       {{"/model", "grok-4.5"}},
       {}},
      {"custom, messages: the key in x-api-key, the version header, system joined, limit and effort",
       std::string(kCustomChat) + "transport = \"anthropic\"\n",
       true,
       "/v1/messages",
       {{"x-api-key", "sk-abc"}, {"anthropic-version", "2023-06-01"}, {"X-A", "1"}, {"X-B", "2"}},
       {"authorization"},
       {{"/model", "m"},
        {"/max_tokens", 777},
        {"/stream", true},
        {"/system", "sys\nsec"},
        {"/temperature", 0.5},
        {"/messages/0", Json{{"role", "user"}, {"content", "hi"}}},
        {"/messages/1", Json{{"role", "assistant"}, {"content", "earlier"}}},
        {"/tools/0/name", "fs_read_file"},
        {"/tools/0/input_schema/type", "object"},
        {"/output_config/effort", "high"}},
       {"/stream_options", "/reasoning_effort"}},
      {"anthropic, the provider's own transport: the key only from the setting, other headers pass, its effort",
       "provider_type = \"anthropic\"\napi_key = \"sk-abc\"\nreasoning_effort = \"low\"\n"
       "[providers.extra_headers]\nX-Api-Key = \"leak\"\n"
       "X-Team = \"core\"\n[[providers.models]]\nid = \"claude-x\"\n",
       false,
       "/v1/messages",
       {{"x-api-key", "sk-abc"}, {"anthropic-version", "2023-06-01"}, {"X-Team", "core"}},
       {"authorization"},
       {{"/model", "claude-x"}, {"/max_tokens", 8192}, {"/output_config/effort", "low"}, {"/system", "sys\nsec"}},
       {"/tools", "/temperature/0"}},
  };
  // The installation's OpenCode Go session, as a previous run left it.
  velkor::testing::TempHome home;
  const auto session_file = home.root() / kOpencodeSessionFile;
  // The blank line and the spaces around the value are deliberate: the rows expect the bare
  // "sess-from-last-run" in the header. The unnamed stream is destroyed at the end of this
  // statement, so the file is flushed and closed before its path is handed on.
  std::ofstream(session_file) << "\n sess-from-last-run \n";
  // One object serves all the rows, which is how the chat and the responses row of OpenCode Go
  // come to expect the same value. It is given to the factory of every other row too, and the
  // local row checks that its header does not appear there.
  const auto session = std::make_shared<const OpencodeSession>(session_file);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh server for each row keeps the request count and requests().at(0) free of the rows
    // before it.
    MockModelServer server;
    MockAnswer answer;
    answer.text = {"ok"};
    // All three protocols get the same answer. If a client picks the wrong endpoint it still
    // receives "ok", and the row fails at the path check with the path that was really used.
    for (auto p : {WireProtocol::ChatCompletions, WireProtocol::Responses, WireProtocol::Messages})
      server.set_fallback(p, MockReply::sse(sse_body(p, answer)));
    auto factory = ClientFactory::from_text(config_text(server.base_url(), row.segment));
    factory.set_opencode_session(session);
    const auto registry = factory.registry();
    ASSERT_TRUE(registry) << registry.error().to_string();
    // The model id is read back from the parsed configuration, so a row states it only in its
    // segment. The registry is asserted first because a configuration that fails to parse has no
    // providers to index.
    auto client = factory.create_client_for("seg", registry->providers.at(0).models.at(0).id);
    ASSERT_TRUE(client) << client.error().to_string();
    auto events = (*client)->collect(conversation(row.tools));
    ASSERT_TRUE(events) << events.error().to_string();
    // The at(0) throws when no text event came, which GoogleTest reports as a failure of this
    // test.
    EXPECT_EQ(only<stream::TextDelta>(*events).at(0).text, "ok");

    // Exactly one request: a retry or a preliminary call would show up here. It is an assertion
    // because the next line indexes the list, and a failure ends the test with the remaining rows
    // not run.
    ASSERT_EQ(server.request_count(), 1u);
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, row.path);
    EXPECT_EQ(protocol_of(request.path), protocol_of(row.path));
    for (const auto& [name, value] : row.headers) {
      // Gathering all values of the name, not just the first, makes both mistakes visible: a
      // missing header gives an empty list and a doubled one gives two values. In the
      // x-goog-api-key row, sending the configured extra header as well would give "Key sk-abc"
      // and "other" where only the first is expected.
      std::vector<std::string> seen;
      for (const auto& [n, v] : request.headers)
        if (same_name(n, name)) seen.push_back(v);
      EXPECT_EQ(seen, std::vector<std::string>{value}) << name;
    }
    for (const auto& name : row.absent_headers) EXPECT_EQ(request.header(name), std::nullopt) << name;
    // The outer loop follows the order of arrival and the inner one only filters, so the list has
    // the order of the wire with the row's spelling. For the first row it must read authorization,
    // X-A, X-B, although the configuration names X-B first. A repeated header would be listed
    // twice and fail too.
    std::vector<std::string> arrived;
    for (const auto& [n, v] : request.headers)
      for (const auto& name : row.in_order)
        if (same_name(n, name)) arrived.push_back(name);
    EXPECT_EQ(arrived, row.in_order);
    const Json body = Json::parse(request.body);
    for (const auto& [pointer, value] : row.body) {
      const Json::json_pointer at(pointer);
      // The presence check comes before at(), which would throw for a missing key; this way the
      // failure prints the pointer and the whole body.
      ASSERT_TRUE(body.contains(at)) << pointer << " in " << request.body;
      // An object must match in full while a scalar is compared by value: /messages/3 in the first
      // row may hold only role and content, whereas /messages/2/content says nothing about the
      // other keys of that message.
      EXPECT_EQ(body.at(at), value) << pointer;
    }
    // A pointer whose parent is missing counts as not contained and does not throw, so nested
    // pointers can be listed without their parents being there.
    for (const auto& pointer : row.absent) EXPECT_FALSE(body.contains(Json::json_pointer(pointer))) << pointer;
  }
}

// One answer with everything in it, in each protocol, streamed and (where the protocol has it) whole: the
// caller receives the reasoning, the text, the tool call under its registered name with its arguments, the
// usage and the end with its reason, in that order.
TEST(SettingsOnTheWire, EachProtocolsAnswerReachesTheCallerFieldByField) {
  // The transport string goes into the configuration and decides what the client speaks; wire
  // decides what the mock server answers. The two must name the same protocol in each entry, or
  // the client gets no answer it can read.
  struct Shape {
    const char* what;
    const char* transport;
    WireProtocol wire;
    // Drives three things that have to agree: the form of the mock body, the kind of reply it is
    // sent as, and the stream flag of the request.
    bool stream;
  };
  const Shape shapes[] = {{"chat, streamed", "chat-completions", WireProtocol::ChatCompletions, true},
                          {"chat, whole", "chat-completions", WireProtocol::ChatCompletions, false},
                          {"responses", "responses", WireProtocol::Responses, true},
                          {"messages, streamed", "anthropic", WireProtocol::Messages, true},
                          {"messages, whole", "anthropic", WireProtocol::Messages, false}};
  // The finish string is what the mock answer is given, for all the protocols alike, and expected
  // is what the caller must see at the end of the events.
  struct Ending {
    const char* finish;
    bool tool_call;
    stream::FinishReason expected;
  };
  const Ending endings[] = {{"tool_calls", true, stream::FinishReason::Complete},
                            {"length", false, stream::FinishReason::Length}};
  // Five shapes with two endings each make ten runs, each with its own server and client.
  for (const auto& shape : shapes) {
    for (const auto& ending : endings) {
      SCOPED_TRACE(std::string(shape.what) + ", " + ending.finish);
      MockModelServer server;
      MockAnswer a;
      // Reasoning and text are cut in the middle of a word, so a streamed answer that loses or
      // reorders a piece cannot add up to "think" or "Hello".
      a.reasoning = {"thi", "nk"};
      a.text = {"Hel", "lo"};
      // Neither half of the arguments is valid JSON alone; only {"p":1}, joined in order, parses.
      // The name is the plain form of the registered fs::read.file, as a model would repeat it
      // from the tools it was offered.
      if (ending.tool_call) a.tool_calls = {MockToolCall{"call_1", "fs_read_file", {"{\"p\":", "1}"}}};
      // Three different numbers, so that two counts swapped on the way would be noticed.
      a.usage = MockUsage{11, 7, 3};
      a.finish_reason = ending.finish;
      std::string body;
      // Streamed bodies come from one function for every protocol, whole ones from a function per
      // protocol. The last branch takes whatever is not Messages, so a whole responses shape would
      // wrongly get a chat body; the table has none.
      if (shape.stream) body = sse_body(shape.wire, a);
      else if (shape.wire == WireProtocol::Messages) body = messages_json(a);
      else body = chat_completions_json(a);
      server.set_fallback(shape.wire, shape.stream ? MockReply::sse(body) : MockReply::json(200, body));
      const std::string segment = std::string("provider_type = \"custom\"\napi_key = \"k\"\n[[providers.models]]\n") +
                                  "id = \"m\"\ntransport = \"" + shape.transport + "\"\n";
      // The factory is a temporary that is gone after this statement, so the client has to work
      // without it.
      auto client = ClientFactory::from_text(config_text(server.base_url(), segment)).create_client_for("seg", "m");
      ASSERT_TRUE(client) << client.error().to_string();
      MessageRequest request = conversation(true);
      // conversation() asks for streaming, so the whole-answer shapes have to turn it off here.
      request.stream = shape.stream;
      auto events = (*client)->collect(request);
      ASSERT_TRUE(events) << events.error().to_string();

      std::string reasoning, text;
      // The pieces are joined before comparing, so the test does not fix how many events a
      // protocol splits them into.
      for (const auto& r : only<stream::Reasoning>(*events)) reasoning += r.text;
      for (const auto& t : only<stream::TextDelta>(*events)) text += t.text;
      EXPECT_EQ(reasoning, "think");
      EXPECT_EQ(text, "Hello");
      const auto tools = only<stream::ToolUse>(*events);
      // The length ending must give no tool call at all. The assertion also guards the tools[0]
      // below.
      ASSERT_EQ(tools.size(), ending.tool_call ? 1u : 0u);
      if (ending.tool_call) {
        EXPECT_EQ(tools[0].id, "call_1");
        EXPECT_EQ(tools[0].name, "fs::read.file");
        // Compared as parsed JSON, so spacing in the argument text makes no difference.
        EXPECT_EQ(Json::parse(tools[0].arguments), (Json{{"p", 1}}));
      }
      const auto usage = only<stream::Usage>(*events);
      // Exactly one usage event: counts passed on in several parts would fail here even if they
      // added up.
      ASSERT_EQ(usage.size(), 1u);
      EXPECT_EQ(usage[0], (stream::Usage{11, 7, 3}));
      const auto done = only<stream::Done>(*events);
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0].finish, ending.expected);
      // Reasoning before text before the tool call; the end last.
      std::string order;
      // Writes one letter for each run of equal events: R R T T U D becomes "RTUD", while
      // reasoning that resumed after text would give "RTRTD" and fail. Usage has no letter, so its
      // place among the others is not checked.
      for (const auto& e : *events) {
        const char mark = std::holds_alternative<stream::Reasoning>(e)   ? 'R'
                          : std::holds_alternative<stream::TextDelta>(e) ? 'T'
                          : std::holds_alternative<stream::ToolUse>(e)   ? 'U'
                          : std::holds_alternative<stream::Done>(e)      ? 'D'
                                                                         : '\0';
        if (mark != '\0' && (order.empty() || order.back() != mark)) order += mark;
      }
      EXPECT_EQ(order, ending.tool_call ? "RTUD" : "RTD");
      // The default is the opposite of what is expected, so a body without the key fails. The
      // client has to send "stream": false explicitly for a whole answer.
      EXPECT_EQ(Json::parse(server.requests().at(0).body).value("stream", !shape.stream), shape.stream);
    }
  }
}

// Providers that rename tools on the way out (Kimi's sanitiser, the plain names of the others): a call of the
// name the server was offered comes back under the name the caller registered.
TEST(SettingsOnTheWire, AToolCallOfTheOfferedNameComesBackUnderTheRegisteredOne) {
  for (const char* provider_id : {"kimi", "custom", "deepseek"}) {
    SCOPED_TRACE(provider_id);
    MockModelServer server;
    // The reply is made from the request itself: the handler reads the tool name the client
    // offered and calls the tool by it. The test thus holds for any renaming scheme and need not
    // know what a provider's names look like.
    server.push_made(WireProtocol::ChatCompletions, [](const velkor::testing::ReceivedRequest& request) {
      MockAnswer a;
      a.tool_calls = {MockToolCall{
          "call_9", Json::parse(request.body).at(Json::json_pointer("/tools/0/function/name")).get<std::string>(), {"{}"}}};
      return MockReply::sse(chat_completions_sse(a));
    });
    // No transport is set, so each provider uses its default one, which must be chat completions
    // because the reply is queued for that protocol only.
    const std::string segment = std::string("provider_type = \"") + provider_id +
                                "\"\napi_key = \"k\"\n[[providers.models]]\nid = \"m\"\n";
    auto client = ClientFactory::from_text(config_text(server.base_url(), segment)).create_client_for("seg", "m");
    ASSERT_TRUE(client) << client.error().to_string();
    auto events = (*client)->collect(conversation(true));
    ASSERT_TRUE(events) << events.error().to_string();
    const auto offered = Json::parse(server.requests().at(0).body).at(Json::json_pointer("/tools/0/function/name"));
    // Keeps the check below meaningful: if the name went out unchanged, it would come back right
    // without any mapping.
    EXPECT_NE(offered, "fs::read.file");
    const auto tools = only<stream::ToolUse>(*events);
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].name, "fs::read.file");
    EXPECT_EQ(tools[0].id, "call_9");
  }
}

}  // namespace
}  // namespace velkor::llm::testing
