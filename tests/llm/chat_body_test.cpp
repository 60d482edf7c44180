#include <gtest/gtest.h>

#include <functional>

#include "support/log_capture.hpp"
#include "transport_test_util.hpp"

namespace velkor::llm::testing {
namespace {

ToolDefinition tool(std::string name) {
  ToolDefinition t;
  t.function.name = std::move(name);
  t.function.description = "d";
  t.function.parameters = Json{{"type", "object"}};
  return t;
}

std::vector<ToolDefinition> upper_names(std::span<const ToolDefinition> tools) {
  std::vector<ToolDefinition> out(tools.begin(), tools.end());
  for (auto& t : out) t.function.name = "K_" + t.function.name;
  return out;
}

constexpr std::string_view kStrip[] = {"temperature"};

TEST(ChatRequestBody, Table) {
  velkor::testing::TempHome home;  // no configuration file supplies an output limit
  struct Case {
    std::string name;
    std::function<void(ChatCompletionsConfig&)> config;
    std::function<void(MessageRequest&)> request;
    std::string body;
  };
  const Json assistant = Json{{"role", "assistant"}, {"content", "a"}};
  const Json assistant_null_rc = Json{{"role", "assistant"}, {"content", "b"}, {"reasoning_content", nullptr}};
  const Json user = Json{{"role", "user"}, {"content", "u"}};
  const Case cases[] = {
      {"request model empty: the transport's", [](auto&) {}, [](auto&) {},
       R"({"model":"mock-model","messages":[],"stream":false})"},
      {"request model wins", [](auto&) {}, [](auto& r) { r.model = "other"; },
       R"({"model":"other","messages":[],"stream":false})"},
      {"merged system replaces system and blocks", [](auto&) {},
       [](auto& r) {
         r.merged_system = "";
         r.system = "s";
         r.system_blocks = {"b1"};
       },
       R"({"model":"mock-model","messages":[{"role":"system","content":""}],"stream":false})"},
      {"blocks without system", [](auto&) {}, [](auto& r) { r.system_blocks = {"b1", "b2"}; },
       R"({"model":"mock-model","messages":[{"role":"system","content":"b1"},{"role":"system","content":"b2"}],"stream":false})"},
      {"thinking placeholder, no tools", [](auto& c) { c.quirks.thinking_mode = true; },
       [&](auto& r) { r.messages = {assistant, assistant_null_rc, user}; },
       R"({"model":"mock-model","messages":[{"role":"assistant","content":"a","reasoning_content":" "},{"role":"assistant","content":"b","reasoning_content":null},{"role":"user","content":"u"}],"stream":false,"thinking":{"type":"enabled"}})"},
      {"thinking with an empty tool list", [](auto& c) { c.quirks.thinking_mode = true; },
       [](auto& r) { r.tools = std::vector<ToolDefinition>{}; },
       R"({"model":"mock-model","messages":[],"stream":false,"tools":[]})"},
      {"stream options, limit and temperature", [](auto&) {},
       [](auto& r) {
         r.stream = true;
         r.max_tokens = 4096;
         r.temperature = 0.5;
       },
       R"({"model":"mock-model","messages":[],"stream":true,"max_tokens":4096,"temperature":0.5,"stream_options":{"include_usage":true}})"},
      {"max_completion_tokens moves to the end", [](auto& c) { c.quirks.use_max_completion_tokens = true; },
       [](auto& r) {
         r.max_tokens = 4096;
         r.temperature = 1.0;
       },
       R"({"model":"mock-model","messages":[],"stream":false,"temperature":1.0,"max_completion_tokens":4096})"},
      {"tool names sanitised", [](auto&) {}, [](auto& r) { r.tools = std::vector{tool("fs::read.file"), tool("a:::b")}; },
       R"({"model":"mock-model","messages":[],"stream":false,"tools":[{"type":"function","function":{"name":"fs_read_file","description":"d","parameters":{"type":"object"}}},{"type":"function","function":{"name":"a__b","description":"d","parameters":{"type":"object"}}}]})"},
      {"a sanitizer replaces the standard conversion", [](auto& c) { c.quirks.tool_sanitizer = &upper_names; },
       [](auto& r) { r.tools = std::vector{tool("fs::read.file")}; },
       R"({"model":"mock-model","messages":[],"stream":false,"tools":[{"type":"function","function":{"name":"K_fs_read_file","description":"d","parameters":{"type":"object"}}}]})"},
      {"effort omitted with tools",
       [](auto& c) {
         c.quirks.send_reasoning_effort = true;
         c.quirks.omit_effort_with_tools = true;
         c.reasoning_effort = "high";
       },
       [](auto& r) { r.tools = std::vector<ToolDefinition>{}; },
       R"({"model":"mock-model","messages":[],"stream":false,"tools":[]})"},
      {"effort sent without tools",
       [](auto& c) {
         c.quirks.send_reasoning_effort = true;
         c.quirks.omit_effort_with_tools = true;
         c.reasoning_effort = "high";
       },
       [](auto&) {}, R"({"model":"mock-model","messages":[],"stream":false,"reasoning_effort":"high"})"},
      {"earlier calls go back under their wire names", [](auto& c) { c.quirks.thinking_mode = true; },
       [&](auto& r) {
         r.tools = std::vector{tool("fs::read")};
         r.messages = {user, Json{{"role", "assistant"}, {"content", nullptr}, {"reasoning_content", "r"},
                                  {"tool_calls", Json::array({Json{{"id", "1"}, {"type", "function"},
                                                                   {"function", {{"name", "fs::read"}, {"arguments", "{}"}}}}})}},
                       Json{{"role", "tool"}, {"tool_call_id", "1"}, {"content", "ok"}}, assistant};
       },
       R"({"model":"mock-model","messages":[{"role":"user","content":"u"},{"role":"assistant","content":null,"reasoning_content":"r","tool_calls":[{"id":"1","type":"function","function":{"name":"fs_read","arguments":"{}"}}]},{"role":"tool","tool_call_id":"1","content":"ok"},{"role":"assistant","content":"a","reasoning_content":" "}],"stream":false,"tools":[{"type":"function","function":{"name":"fs_read","description":"d","parameters":{"type":"object"}}}]})"},
      {"stripped field: the last key takes its place", [](auto& c) { c.quirks.strip_body_fields = kStrip; },
       [](auto& r) {
         r.temperature = 0.2;
         r.stream = true;
       },
       R"({"model":"mock-model","messages":[],"stream":true,"stream_options":{"include_usage":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = chat_config("http://x");
    c.config(config);
    MessageRequest request;
    c.request(request);
    ChatCompletionsTransport t(config);
    const ToolNames names(request.tools);
    EXPECT_EQ(dump_compact(chat::build_request_body(t, request, names)), c.body);
    // The text the transport sends is written without the body; it must be the same text.
    std::size_t count = 0;
    EXPECT_EQ(chat::request_body_text(t, request, names, &count), c.body);
    EXPECT_EQ(count, Json::parse(c.body).at("messages").size());
  }
}

TEST(ChatRequestBody, PlaceholderLogCountsPaddedMessages) {
  velkor::testing::TempHome home;
  velkor::testing::LogCapture logs;
  auto config = chat_config("http://x");
  config.quirks.thinking_mode = true;
  ChatCompletionsTransport t(config);
  MessageRequest r;
  r.messages = {Json{{"role", "user"}, {"content", "u"}}, Json{{"role", "tool"}, {"content", "t"}}};
  // Only the body builder's own lines (the configuration lookup for the output limit may log too).
  auto padded_lines = [&] {
    std::vector<std::string> out;
    for (auto& m : logs.messages("INFO"))
      if (m.starts_with("[REQ]")) out.push_back(m);
    return out;
  };
  chat::build_request_body(t, r);
  EXPECT_TRUE(padded_lines().empty());
  r.messages.push_back(Json{{"role", "assistant"}, {"content", "x"}});
  r.messages.push_back(Json{{"role", "assistant"}, {"content", "y"}});
  chat::build_request_body(t, r);
  EXPECT_EQ(padded_lines(),
            (std::vector<std::string>{
                "[REQ] Padded 2 assistant messages with reasoning_content placeholder for thinking-mode provider"}));
}

}  // namespace
}  // namespace velkor::llm::testing
