// The conversation cases of the session's transform fixtures, sent through each protocol's body builder.
// Goldens: tests/fixtures/llm/transform/<case>.<protocol>.json. VELKOR_UPDATE_GOLDEN=1 rewrites them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "session/session.hpp"
#include "transport_test_util.hpp"

namespace velkor::llm::testing {
namespace {

namespace fs = std::filesystem;
using velkor::testing::fixture;
using velkor::testing::read_file;

// Builds the request from one fixture case. The stored messages pass through a session, so the
// goldens cover its conversion to API messages as well as the body builders; supports_vision comes
// from the case and at() throws if it is missing.
MessageRequest request_for(const Json& c) {
  auto messages = session::messages_from_json(c.at("messages"));
  EXPECT_TRUE(messages) << messages.error().to_string();
  session::Session s = session::Session::create();
  s.messages = std::move(*messages);
  MessageRequest r;
  r.messages = s.to_api_messages(c.at("supports_vision").get<bool>());
  r.system = "你是助手";
  r.system_blocks = {"section two"};
  r.max_tokens = 1024;
  r.stream = true;
  ToolDefinition t;
  t.function.name = "files::read.text";
  t.function.description = "Read a file";
  t.function.parameters = Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
  r.tools = std::vector{t};
  return r;
}

TEST(TransformGolden, SessionCasesInEveryProtocol) {
  velkor::testing::TempHome home;
  // Only the presence of the variable counts: setting it to 0 or to nothing also rewrites the
  // goldens.
  const bool update = std::getenv("VELKOR_UPDATE_GOLDEN") != nullptr;
  std::vector<fs::path> cases;
  for (const auto& e : fs::directory_iterator(fixture("session/transform"))) cases.push_back(e.path());
  // Directory iteration has no fixed order; sorting makes runs and their failure output
  // repeatable.
  std::sort(cases.begin(), cases.end());
  // Without a minimum, an empty fixture directory would let the loop run zero times and the test
  // pass.
  ASSERT_GE(cases.size(), 4u);

  // The address is never contacted, as only the body builders are called.
  auto chat_cfg = chat_config("https://example.invalid/v1");
  ChatCompletionsTransport chat(chat_cfg);
  ResponsesConfig resp_cfg;
  resp_cfg.model = "mock-model";
  ResponsesTransport responses(resp_cfg);
  AnthropicConfig msg_cfg;
  msg_cfg.model = "mock-model";

  for (const auto& path : cases) {
    const std::string name = path.stem().string();
    SCOPED_TRACE(name);
    const MessageRequest request = request_for(Json::parse(read_file(path)));
    const std::pair<std::string, Json> bodies[] = {
        {"chat", chat::build_request_body(chat, request)},
        {"responses", responses::build_request_body(responses, request)},
        {"messages", anthropic::build_request_body(msg_cfg, request)},
    };
    for (const auto& [protocol, body] : bodies) {
      const fs::path golden = fixture("llm/transform") / (name + "." + protocol + ".json");
      // The comparison is on text, so key order, indentation and the final newline are part of the
      // golden.
      const std::string text = dump_pretty(body) + "\n";
      // An update run writes the files and skips the comparison, so it proves nothing by itself;
      // the differences have to be read before they are kept.
      if (update) {
        fs::create_directories(golden.parent_path());
        // Binary mode keeps line ends as they are on every platform.
        std::ofstream(golden, std::ios::binary) << text;
        continue;
      }
      EXPECT_EQ(text, read_file(golden)) << golden;
    }
  }
}

}  // namespace
}  // namespace velkor::llm::testing
