// The request bodies the transports send are assembled from each message's text, written once and kept
// with the session's converted messages. They must be byte for byte the serialisation of the body built
// from a fresh conversion of the conversation, in every wire format and provider variant, as the
// conversation grows and when an earlier message changes.

#include <gtest/gtest.h>

#include <functional>
#include <span>

#include "llm/transports/wire.hpp"
#include "session/session.hpp"
#include "transport_test_util.hpp"

namespace velkor::llm::testing::request_text {
namespace {

using session::ContentBlock;
using session::Session;

ToolDefinition tool(std::string name) {
  ToolDefinition t;
  t.function.name = std::move(name);
  t.function.description = "d";
  t.function.parameters = Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
  return t;
}

std::vector<ToolDefinition> prefixed(std::span<const ToolDefinition> tools) {
  std::vector<ToolDefinition> out(tools.begin(), tools.end());
  for (auto& t : out) t.function.name = "K_" + t.function.name;
  return out;
}

constexpr std::string_view kStripTemperature[] = {"temperature"};
constexpr std::string_view kStripInput[] = {"input"};

// Every provider variant whose body differs in how messages are written.
// Made once, so the texts each keeps of repeated body members are found again by later requests.
struct Variants {
  std::vector<std::pair<std::string, ChatCompletionsTransport>> chat;
  std::vector<std::pair<std::string, ResponsesTransport>> responses;
  std::vector<std::pair<std::string, AnthropicConfig>> anthropic;
  std::shared_ptr<wire::MemberTexts> anthropic_texts = std::make_shared<wire::MemberTexts>();

  Variants() {
    const auto base = chat_config("http://127.0.0.1:1/v1");
    chat.emplace_back("plain", base);
    auto thinking = base;
    thinking.quirks.thinking_mode = true;
    chat.emplace_back("thinking", thinking);
    auto sanitized = base;
    sanitized.quirks.tool_sanitizer = prefixed;
    sanitized.quirks.strip_body_fields = kStripTemperature;
    sanitized.quirks.use_max_completion_tokens = true;
    chat.emplace_back("sanitized", sanitized);

    ResponsesConfig r;
    r.model = "gpt-mock";
    responses.emplace_back("plain", r);
    auto developer = r;
    developer.options.developer_role = true;
    developer.options.tool_namespace = "ns";
    developer.options.store = false;
    responses.emplace_back("developer+namespace", developer);
    auto namespace_only = r;
    namespace_only.options.tool_namespace = "other";
    responses.emplace_back("namespace", namespace_only);
    auto stripped = r;
    stripped.quirks.strip_body_fields = kStripInput;
    responses.emplace_back("input stripped", stripped);

    AnthropicConfig a;
    a.model = "claude-mock";
    anthropic.emplace_back("plain", a);
    auto effort = a;
    effort.effort = "high";
    effort.max_output_tokens = 99;
    anthropic.emplace_back("effort", effort);
  }
};

MessageRequest request_with(ApiMessages messages, std::optional<std::vector<ToolDefinition>> tools,
                            std::string system = "你是助手") {
  MessageRequest r;
  r.messages = std::move(messages);
  r.merged_system = std::move(system);
  r.tools = std::move(tools);
  r.temperature = 0.5;
  r.stream = true;
  return r;
}

// The assembled bodies of the session's request against the serialised bodies of a fresh conversion (a
// copy of a session starts without converted messages, and plain JSON shares nothing with them).
void expect_same_bytes(const Session& s, bool vision, const std::optional<std::vector<ToolDefinition>>& tools,
                       const Variants& v, const std::optional<Json>& extra = std::nullopt) {
  ApiMessages cached = s.to_api_messages(vision);
  std::vector<Json> plain;
  for (const Json& m : Session(s).to_api_messages(vision)) plain.push_back(m);
  if (extra) {
    cached.push_back(*extra);
    plain.push_back(*extra);
  }
  const MessageRequest sent = request_with(std::move(cached), tools);
  const MessageRequest fresh = request_with(ApiMessages(plain), tools);
  const ToolNames names(tools);
  for (const auto& [name, t] : v.chat) {
    SCOPED_TRACE("chat-completions " + name);
    std::size_t count = 0;
    EXPECT_EQ(chat::request_body_text(t, sent, names, &count), dump_compact(chat::build_request_body(t, fresh, names)));
    EXPECT_EQ(count, plain.size() + 1);
  }
  for (const auto& [name, t] : v.responses) {
    SCOPED_TRACE("responses " + name);
    std::size_t count = 0;
    const Json reference = responses::build_request_body(t, fresh, names);
    EXPECT_EQ(responses::request_body_text(t, sent, names, &count), dump_compact(reference));
    EXPECT_EQ(count, reference.contains("input") ? reference.at("input").size() : 0u);
  }
  for (const auto& [name, config] : v.anthropic) {
    SCOPED_TRACE("anthropic " + name);
    EXPECT_EQ(anthropic::request_body_text(config, sent, names, v.anthropic_texts.get()),
              dump_compact(anthropic::build_request_body(config, fresh, names)));
  }
}

std::string png_data_url() {
  // A 1x1 PNG.
  return "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
}

// Each step adds to the conversation; after each, every variant is checked with and without vision and
// with tool lists that rename calls or not.
TEST(RequestText, GrowingConversationIsSentAsItsFreshSerialisation) {
  velkor::testing::TempHome home;  // media saved for a text-only model land here
  const Variants v;
  const std::vector<std::optional<std::vector<ToolDefinition>>> tool_lists = {
      std::nullopt, std::vector{tool("files::read.text"), tool("echo")}, std::vector<ToolDefinition>{}};
  const std::vector<std::function<void(Session&)>> steps = {
      [](Session& s) { s.push_user("读取 \"a.txt\"\n然后\t总结 \\ 完毕"); },
      [](Session& s) {
        s.push_assistant({ContentBlock::text("  先读文件 ", "用户要我读 a.txt"),
                          ContentBlock::tool_use("call_1", "files::read.text", Json{{"path", "a.txt"}}),
                          ContentBlock::tool_use("call_2", "echo", Json::parse(R"({"text":"x","n":[1,2.5,null]})"))});
      },
      [](Session& s) { s.push_tool_result("call_1", R"({"success":true,"output":"内容 \u0001"})", false); },
      [](Session& s) { s.push_tool_result("call_2", std::string("bad utf-8 \xff\xfe end"), true); },
      [](Session& s) { s.push_user_blocks({ContentBlock::text("看图"), ContentBlock::image(png_data_url())}); },
      [](Session& s) { s.push_user_internal("密码是 [[sensitive-input:act-7]]"); },
      [](Session& s) {
        s.push_assistant({ContentBlock::text("", "reasoning only"),
                          ContentBlock::tool_use("call_3", "login", Json{{"password", "[[sensitive-input:act-7]]"}})});
      },
      [](Session& s) { s.push_tool_result("call_3", "ok", false); },
      [](Session& s) { s.push_assistant({ContentBlock::text("完成了。")}); },
      [](Session& s) { s.messages.push_back(session::distill_message("earlier turns")); },
      [](Session& s) { s.push_assistant({ContentBlock::tool_use("call_4", "files::read.text", Json::object())}); },
  };
  Session s = Session::create();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i](s);
    for (bool vision : {true, false}) {
      for (const auto& tools : tool_lists) {
        SCOPED_TRACE(::testing::Message() << "step " << i << " vision " << vision << " tools " << tools.has_value());
        expect_same_bytes(s, vision, tools, v);
      }
    }
  }
  // A message added to the request alone (the model-switch notice) goes with the conversation's.
  expect_same_bytes(s, true, tool_lists[1], v, Json{{"role", "user"}, {"content", "当前模型已切换至 m（provider: p）"}});
}

// Changes of messages whose texts were written and sent before: each must reach the next body.
TEST(RequestText, AnEditedEarlierMessageIsWrittenAgain) {
  const Variants v;
  const std::optional<std::vector<ToolDefinition>> tools = std::vector{tool("files::read.text")};
  const auto base = [] {
    Session s = Session::create();
    s.push_user("first");
    s.push_assistant({ContentBlock::text("calling", "why"), ContentBlock::tool_use("A", "files::read.text", Json{{"p", 1}})});
    s.push_tool_result("A", "one", false);
    s.push_assistant({ContentBlock::text("done")});
    return s;
  };
  const std::vector<std::pair<std::string, std::function<void(Session&)>>> edits = {
      {"user text", [](Session& s) { s.messages.edit(0).content[0] = ContentBlock::text("first, edited"); }},
      {"reasoning", [](Session& s) { s.messages.edit(1).content[0] = ContentBlock::text("calling", "why not"); }},
      {"call arguments", [](Session& s) { s.messages.edit(1).content[1] = ContentBlock::tool_use("A", "files::read.text", Json{{"p", 2}}); }},
      {"result text", [](Session& s) { s.messages.edit(2).content[0] = ContentBlock::tool_result("A", "two", false); }},
      {"result removed: the call goes unanswered", [](Session& s) { s.messages.erase(s.messages.begin() + 2); }},
      {"message replaced in place", [](Session& s) { s.messages.edit(3) = session::Message::user_text("other"); }},
      {"conversation replaced by a summary", [](Session& s) { s.replace_with_distill("summary"); }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    Session s = base();
    expect_same_bytes(s, true, tools, v);  // every form written and kept
    edit(s);
    expect_same_bytes(s, true, tools, v);
  }
}

// A long conversation sent request after request and changed between them in the ways a session changes
// besides growing: an edit and a replacement in the middle, a compaction, truncations (one leaving a call
// without its result), a summary in place of it all. After each change, and after the turns that follow
// it, every body is the serialisation of a fresh conversion.
TEST(RequestText, ALongConversationChangedInTheMiddleIsSentAsItsFreshSerialisation) {
  const Variants v;
  const std::optional<std::vector<ToolDefinition>> tools = std::vector{tool("files::read.text"), tool("echo")};
  const auto turn = [](Session& s, int n) {
    const std::string id = "call_" + std::to_string(n);
    s.push_user("第 " + std::to_string(n) + " 轮");
    s.push_assistant({ContentBlock::text("读一下", n % 3 == 0 ? std::optional<std::string>("想一想") : std::nullopt),
                      ContentBlock::tool_use(id, n % 2 == 0 ? "files::read.text" : "echo", Json{{"n", n}})});
    s.push_tool_result(id, "结果 " + std::to_string(n), n % 7 == 0);
    s.push_assistant({ContentBlock::text("完成 " + std::to_string(n))});
  };
  Session s = Session::create();
  int turns = 0;
  for (; turns < 150; ++turns) turn(s, turns);
  expect_same_bytes(s, true, tools, v);
  const std::vector<std::pair<std::string, std::function<void(Session&)>>> changes = {
      {"a result in the middle edited",
       [](Session& s) { s.messages.edit(302).content[0] = ContentBlock::tool_result("call_75", "改过的结果", false); }},
      {"a message in the middle replaced", [](Session& s) { s.messages.replace(200, session::Message::user_text("替换")); }},
      {"cut after a whole turn", [](Session& s) { s.messages.truncate(120); }},
      {"cut between a call and its result", [](Session& s) { s.messages.truncate(42); }},
      {"compacted, an earlier summary amid the conversation",
       [](Session& s) {
         s.messages.insert(s.messages.begin() + 20, session::distill_message("早先的提炼"));
         s.accumulate_distill("新的提炼");
       }},
      {"replaced by a summary", [](Session& s) { s.replace_with_distill("全部提炼"); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change(s);
    expect_same_bytes(s, true, tools, v);
    for (int k = 0; k < 3; ++k) turn(s, turns++);
    expect_same_bytes(s, true, tools, v);
  }
}

// Every body of the request in every variant, in order.
std::vector<std::string> bodies_of(const MessageRequest& r, const Variants& v) {
  const ToolNames names(r.tools);
  std::vector<std::string> out;
  for (const auto& [name, t] : v.chat) out.push_back(chat::request_body_text(t, r, names));
  for (const auto& [name, t] : v.responses) out.push_back(responses::request_body_text(t, r, names));
  for (const auto& [name, config] : v.anthropic)
    out.push_back(anthropic::request_body_text(config, r, names, v.anthropic_texts.get()));
  return out;
}

// A conversation whose kept texts fill many chunks, sent while the requests made before are still held
// (as a request sent from another thread is): after each change (an edit, a removed result, a cut, the
// model's vision switched off and on again) and the turns after it, the body is that of a fresh
// conversion, and every held request still sends what it sent when it was made.
TEST(RequestText, HeldRequestsKeepTheirBodiesWhileTheConversationChanges) {
  const Variants v;
  const std::optional<std::vector<ToolDefinition>> tools = std::vector{tool("files::read.text"), tool("echo")};
  // Stretches of twenty turns with texts of a few hundred bytes and of a few alternate: sixty turns fill
  // several chunks, the holds and the changes below land in different ones, each held request reads a
  // chunk that later turns go on filling, and a chunk sized while the texts were long runs out of room
  // for messages before it runs out of bytes once they are short.
  const auto turn = [](Session& s, int n) {
    const std::string id = "call_" + std::to_string(n);
    const bool long_texts = (n / 20) % 2 == 0;
    s.push_user("第 " + std::to_string(n) + " 轮 " + std::string(long_texts ? 300 + static_cast<std::size_t>(n) : 0, 'u'));
    s.push_assistant({ContentBlock::text("读", n % 4 == 0 ? std::optional<std::string>("想") : std::nullopt),
                      ContentBlock::tool_use(id, n % 2 == 0 ? "files::read.text" : "echo", Json{{"n", n}})});
    s.push_tool_result(id, std::string(long_texts ? 200 : 0, 'r') + std::to_string(n), false);
    s.push_assistant({ContentBlock::text("完成 " + std::to_string(n))});
  };
  struct Held {
    MessageRequest request;
    std::vector<std::string> bodies;
  };
  std::vector<Held> held;
  bool vision = true;
  const auto hold = [&](const Session& s) {
    MessageRequest r = request_with(s.to_api_messages(vision), tools);
    std::vector<std::string> bodies = bodies_of(r, v);
    held.push_back({std::move(r), std::move(bodies)});
  };
  Session s = Session::create();
  int turns = 0;
  for (; turns < 60; ++turns) {
    turn(s, turns);
    if (turns % 20 == 0) hold(s);
  }
  expect_same_bytes(s, vision, tools, v);
  hold(s);
  const std::vector<std::pair<std::string, std::function<void(Session&)>>> changes = {
      {"a user message in the middle edited", [](Session& s) { s.messages.edit(41).content[0] = ContentBlock::text("改过"); }},
      {"a result in the middle removed", [](Session& s) { s.messages.erase(s.messages.begin() + 54); }},
      {"cut after a whole turn", [](Session& s) { s.messages.truncate(100); }},
      {"vision switched off", [&](Session&) { vision = false; }},
      {"vision switched on again", [&](Session&) { vision = true; }},
      {"cut to the first message", [](Session& s) { s.messages.truncate(1); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change(s);
    expect_same_bytes(s, vision, tools, v);
    hold(s);
    for (int k = 0; k < 3; ++k) turn(s, turns++);
    expect_same_bytes(s, vision, tools, v);
    hold(s);
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(bodies_of(held[i].request, v), held[i].bodies) << "held request " << i;
  }
}

// The system prompt and the tool list are written once and found again while they stay the same; a
// change, even one that compares equal as JSON but is written otherwise (1 and 1.0, 0.0 and -0.0), is
// written anew.
TEST(RequestText, RepeatedBodyMembersAreWrittenAsTheyAreNow) {
  const Variants v;
  const std::string long_prompt(2000, 'p');
  const auto tools_with = [](Json minimum) {
    ToolDefinition t = tool("files::read.text");
    t.function.parameters["properties"]["n"] = Json{{"type", "number"}, {"minimum", std::move(minimum)}};
    t.function.description = std::string(600, 'd');
    return std::optional<std::vector<ToolDefinition>>(std::vector{t});
  };
  const std::vector<std::pair<std::string, std::optional<std::vector<ToolDefinition>>>> requests = {
      {long_prompt, tools_with(1)},       {long_prompt, tools_with(1)},   {long_prompt, tools_with(1.0)},
      {long_prompt + "\n变了", tools_with(1.0)}, {long_prompt, tools_with(0.0)}, {long_prompt, tools_with(-0.0)},
      {long_prompt, tools_with(1)},
  };
  const ApiMessages messages = {Json{{"role", "user"}, {"content", "hi"}}};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "request " << i);
    const auto& [system, tools] = requests[i];
    const MessageRequest r = request_with(messages, tools, system);
    const ToolNames names(tools);
    for (const auto& [name, t] : v.chat)
      EXPECT_EQ(chat::request_body_text(t, r, names), dump_compact(chat::build_request_body(t, r, names))) << name;
    for (const auto& [name, t] : v.responses)
      EXPECT_EQ(responses::request_body_text(t, r, names), dump_compact(responses::build_request_body(t, r, names))) << name;
    for (const auto& [name, config] : v.anthropic)
      EXPECT_EQ(anthropic::request_body_text(config, r, names, v.anthropic_texts.get()),
                dump_compact(anthropic::build_request_body(config, r, names)))
          << name;
  }
}

}  // namespace
}  // namespace velkor::llm::testing::request_text
