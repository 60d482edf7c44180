// The official `openai` and `@anthropic-ai/sdk` clients, run by node against the mock model server: what
// they read out of its streams is what the protocols mean, so the mock speaks them.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"
#include "utils/json.hpp"
#include "utils/process.hpp"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds one assistant turn with reasoning, text, two tool calls and token counts. Five of the
// seven queued replies encode this turn, in three protocols and in streamed and whole form, so a
// changed value here has to be changed in the expectations for each of them too.
MockAnswer answer() {
  MockAnswer a;
  // The blank between the words sits at the end of the first piece, so "let me think" comes out
  // right only if the pieces are joined untrimmed.
  a.reasoning = {"let me ", "think"};
  a.text = {"Hel", "lo, 世", "界!"};
  // The first call's arguments break off inside a JSON string: neither piece parses alone, and
  // joined they give {"path": "/tmp/ä.txt"}. The second call covers an empty argument object and
  // shows that the two calls are kept apart.
  a.tool_calls = {MockToolCall{"call_a", "read_file", {"{\"path\": \"/tmp/", "ä.txt\"}"}},
                  MockToolCall{"call_b", "list_dir", {"{}"}}};
  a.usage = MockUsage{42, 17, 5};
  return a;
}

// Queues seven replies, runs the node script once against the mock's address, and reads a single
// JSON object from its standard output, with one member per client call.
TEST(NpmPeer, OfficialClientsParseTheMockStreams) {
  const fs::path peer = source_dir() / "tests/npm/openai-peer";
  ASSERT_TRUE(fs::exists(peer / "node_modules/openai") && fs::exists(peer / "node_modules/@anthropic-ai/sdk"))
      << "tests/npm/openai-peer/node_modules is missing: run scripts/install-deps.sh (a missing peer fails the run)";

  MockModelServer server;
  const MockAnswer a = answer();
  // Carries text as well as an error, so the failing streams are not empty ones. The checks look
  // for this message in what each client reports.
  MockAnswer failing;
  failing.text = {"part"};
  failing.error = "upstream overloaded";
  // In the order peer.mjs asks, each stream cut into 5-byte pieces.
  server.push(WireProtocol::ChatCompletions, MockReply::sse(chat_completions_sse(a)).every(5));
  server.push(WireProtocol::ChatCompletions, MockReply::json(200, chat_completions_json(a)));
  server.push(WireProtocol::ChatCompletions, MockReply::sse(chat_completions_sse(failing)).every(5));
  server.push(WireProtocol::Responses, MockReply::sse(responses_sse(a)).every(5));
  server.push(WireProtocol::Messages, MockReply::sse(messages_sse(a)).every(5));
  server.push(WireProtocol::Messages, MockReply::json(200, messages_json(a)));
  server.push(WireProtocol::Messages, MockReply::sse(messages_sse(failing)).every(5));

  SpawnOptions options;
  options.program = "node";
  options.args = {(peer / "peer.mjs").string(), server.base_url()};
  options.cwd = peer;
  // The two streams are kept apart because standard output is parsed as JSON, while standard error
  // is shown when the script exits with a failure.
  options.out = Stdio::Pipe;
  options.err = Stdio::Pipe;
  // The time limit turns a hanging node process into a failed test. The first check below covers a
  // run that gave no result, the second a script that ran and failed.
  auto run = run_capture(options, 90s);
  ASSERT_TRUE(run) << run.error().to_string();
  ASSERT_TRUE(run->status.success()) << run->err;
  const Json out = Json::parse(run->out);

  const Json& chat = out.at("chat_stream");
  ASSERT_FALSE(chat.contains("error")) << chat.dump();
  EXPECT_EQ(chat["text"], "Hello, 世界!");
  EXPECT_EQ(chat["reasoning"], "let me think");
  EXPECT_EQ(chat["finish"], "tool_calls");
  // Compared as text, so member order counts too. Arguments are still the raw string here, with
  // the space after the colon kept.
  EXPECT_EQ(chat["tools"].dump(),
            R"([{"id":"call_a","name":"read_file","arguments":"{\"path\": \"/tmp/ä.txt\"}"},{"id":"call_b","name":"list_dir","arguments":"{}"}])");
  EXPECT_EQ(chat["usage"]["prompt_tokens"], 42);
  EXPECT_EQ(chat["usage"]["completion_tokens"], 17);
  EXPECT_EQ(chat["usage"]["prompt_tokens_details"]["cached_tokens"], 5);

  const Json& whole = out.at("chat_whole");
  ASSERT_FALSE(whole.contains("error")) << whole.dump();
  EXPECT_EQ(whole["text"], "Hello, 世界!");
  EXPECT_EQ(whole["tools"][0]["function"]["arguments"], "{\"path\": \"/tmp/ä.txt\"}");
  // 42 prompt plus 17 completion tokens; the 5 cached ones are not added on top.
  EXPECT_EQ(whole["usage"]["total_tokens"], 59);

  // A call that wrongly succeeded has no "error" member, so value() gives "", the search finds
  // nothing and the check fails.
  EXPECT_NE(out.at("chat_error").value("error", "").find("upstream overloaded"), std::string::npos)
      << out["chat_error"].dump();

  const Json& responses = out.at("responses_stream");
  ASSERT_FALSE(responses.contains("error")) << responses.dump();
  EXPECT_EQ(responses["text"], "Hello, 世界!");
  EXPECT_EQ(responses["output_text"], "Hello, 世界!");
  EXPECT_EQ(responses["tools"].dump(),
            R"([{"id":"call_a","name":"read_file","arguments":"{\"path\": \"/tmp/ä.txt\"}"},{"id":"call_b","name":"list_dir","arguments":"{}"}])");
  EXPECT_EQ(responses["usage"]["input_tokens"], 42);
  EXPECT_EQ(responses["usage"]["output_tokens"], 17);
  EXPECT_EQ(responses["usage"]["input_tokens_details"]["cached_tokens"], 5);

  const Json& messages = out.at("messages_stream");
  ASSERT_FALSE(messages.contains("error")) << messages.dump();
  EXPECT_EQ(messages["text"], "Hello, 世界!");
  EXPECT_EQ(messages["thinking"], "let me think");
  // Here the arguments arrive as a parsed object, so the space after the colon is gone and the
  // empty call shows as {}.
  EXPECT_EQ(messages["tools"].dump(),
            R"([{"id":"call_a","name":"read_file","input":{"path":"/tmp/ä.txt"}},{"id":"call_b","name":"list_dir","input":{}}])");
  EXPECT_EQ(messages["usage"]["input_tokens"], 42);
  EXPECT_EQ(messages["usage"]["output_tokens"], 17);
  EXPECT_EQ(messages["usage"]["cache_read_input_tokens"], 5);
  // The same turn ends as "tool_calls" in chat completions and as "tool_use" here.
  EXPECT_EQ(messages["stop_reason"], "tool_use");

  const Json& messages_whole = out.at("messages_whole");
  ASSERT_FALSE(messages_whole.contains("error")) << messages_whole.dump();
  EXPECT_EQ(messages_whole["text"], "Hello, 世界!");
  EXPECT_EQ(messages_whole["usage"]["output_tokens"], 17);

  EXPECT_NE(out.at("messages_error").value("error", "").find("upstream overloaded"), std::string::npos)
      << out["messages_error"].dump();

  // The clients' requests reached the mock as the protocols route them.
  const auto requests = server.requests();
  // One request per queued reply; a client that retried or skipped a call would change the count.
  // It stops the test because the lines below index by queue position: 0 is the first chat call, 3
  // the Responses call, 4 the first Messages call.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].header("authorization").value_or("(none)"), "Bearer sk-peer-test");
  EXPECT_EQ(requests[3].target, "/v1/responses");
  EXPECT_EQ(requests[4].target, "/v1/messages");
  EXPECT_TRUE(requests[4].header("anthropic-version").has_value());
}

}  // namespace
}  // namespace velkor::testing
