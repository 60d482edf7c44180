/*
 * Pins the string forms of provider kinds, transports, tool definitions and risk levels, as
 * written to JSON and, for the first three, as read back. Reading is strict: an id must match byte
 * for byte, and parsing a wrong one gives an error that quotes it and lists the accepted ids. The
 * request builders are checked to replace earlier values.
 */
#include "core/model_types.hpp"

#include <gtest/gtest.h>

namespace velkor {
namespace {

TEST(ProviderKindIds, FromIdIsByteExact) {
  // nullopt marks an id that must be refused: a change of case, a blank at either end or an
  // underscore in place of the hyphen is enough.
  const std::pair<const char*, std::optional<ProviderKind::Value>> cases[] = {
      {"openai", ProviderKind::OpenAI},    {"opencode-go", ProviderKind::OpencodeGo},
      {"stepfun", ProviderKind::StepFun},  {"xai", ProviderKind::XAI},
      {"OpenAI", std::nullopt},            {" openai", std::nullopt},
      {"openai ", std::nullopt},           {"", std::nullopt},
      {"opencode_go", std::nullopt},       {"claude", std::nullopt},
  };
  for (const auto& [id, expected] : cases) {
    auto k = ProviderKind::from_id(id);
    ASSERT_EQ(k.has_value(), expected.has_value()) << id;
    if (k) {
      EXPECT_EQ(*k, *expected) << id;
    }
  }
}

TEST(ProviderKindIds, IdTableRoundTripsInOrder) {
  const char* ids[] = {"openai", "minimax", "kimi",   "deepseek", "openrouter",  "google", "qwen",   "zhipu",
                       "bytedance", "anthropic", "custom", "local", "opencode-go", "xai", "stepfun"};
  // The sizes must agree before the loop, which uses one index for both lists.
  ASSERT_EQ(ProviderKind::kAll.size(), std::size(ids));
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    ProviderKind k = ProviderKind::kAll[i];
    // A kind's number is also its position in kAll, so a new kind needs the same place in the
    // enum, in kAll and in this list. Kimi, for instance, is 2 in all three.
    EXPECT_EQ(static_cast<std::size_t>(static_cast<ProviderKind::Value>(k)), i);
    EXPECT_EQ(k.id(), ids[i]);
    EXPECT_EQ(Json(k), ids[i]);
    auto back = ProviderKind::from_json(Json(ids[i]));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, k);
  }
  // A bare enumerator writes its id, not its number.
  EXPECT_EQ(dump_compact(Json(ProviderKind::Kimi)), "\"kimi\"");
}

TEST(ProviderKindIds, ReadErrorNamesTheTextAndListsEveryId) {
  auto r = ProviderKind::parse("Kimi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "unknown provider kind \"Kimi\", expected one of: openai, minimax, kimi, deepseek, openrouter, google, "
            "qwen, zhipu, bytedance, anthropic, custom, local, opencode-go, xai, stepfun");
  // A number is not taken as a position in kAll, although 3 would be in range there.
  auto j = ProviderKind::from_json(Json(3));
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().kind(), VelkorError::Kind::JSON);
  auto text = ProviderKind::from_json(Json("nope"));
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().to_string().find("\"nope\""), std::string::npos);
}

TEST(TransportKindIds, WrittenAndReadAsTheirStrings) {
  EXPECT_EQ(Json(TransportKind::ChatCompletions), "chat-completions");
  EXPECT_EQ(Json(TransportKind(TransportKind::Responses)), "responses");
  auto ok = TransportKind::parse("anthropic");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, TransportKind::Anthropic);
  auto bad = TransportKind::parse("chat_completions");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown transport \"chat_completions\", expected one of: chat-completions, anthropic, responses");
}

TEST(ToolDefinitionJson, WrittenFormAndReadBack) {
  FunctionDefinition bare{"Read", std::nullopt, Json{{"type", "object"}}, std::nullopt};
  // Both unset optionals are left out of the text instead of being written as null.
  EXPECT_EQ(dump_compact(Json(bare)), R"({"name":"Read","parameters":{"type":"object"}})");

  ToolDefinition full{"function", {"Write", "writes a file", Json{{"type", "object"}}, "file_write"}};
  const std::string text =
      R"({"type":"function","function":{"name":"Write","description":"writes a file","parameters":{"type":"object"},"permission":"file_write"}})";
  // The whole text is compared, so the order of the keys is fixed as well as their values.
  EXPECT_EQ(dump_compact(Json(full)), text);

  auto back = ToolDefinition::from_json(Json::parse(text));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, full);
  auto bare_back = FunctionDefinition::from_json(Json(bare));
  ASSERT_TRUE(bare_back);
  EXPECT_EQ(*bare_back, bare);

  // The first four texts each lack one required key: type, function, name, parameters. A
  // description may be absent, but one that is present must be a string.
  const char* refused[] = {
      R"({"function":{"name":"a","parameters":{}}})",
      R"({"type":"function"})",
      R"({"type":"function","function":{"parameters":{}}})",
      R"({"type":"function","function":{"name":"a"}})",
      R"({"type":"function","function":{"name":"a","parameters":{},"description":7}})",
      R"([])",
  };
  for (const char* t : refused) EXPECT_FALSE(ToolDefinition::from_json(Json::parse(t))) << t;
}

TEST(RiskLevelJson, FourGradesAsStrings) {
  EXPECT_EQ(dump_compact(Json::array({RiskLevel::Low, RiskLevel::Medium, RiskLevel::High, RiskLevel::Critical})),
            R"(["low","medium","high","critical"])");
}

TEST(MessageRequestBuilders, ReplaceWhatTheySet) {
  ToolDefinition a{"function", {"a", std::nullopt, Json::object(), std::nullopt}};
  ToolDefinition b{"function", {"b", std::nullopt, Json::object(), std::nullopt}};
  // The second with_tools drops a instead of appending to it, so b is the one tool left. The two
  // system texts go to separate fields and do not replace each other.
  MessageRequest r = MessageRequest{}.with_tools({a}).with_tools({b}).with_system("s").with_merged_system("m");
  ASSERT_TRUE(r.tools);
  ASSERT_EQ(r.tools->size(), 1u);
  EXPECT_EQ(r.tools->front().function.name, "b");
  EXPECT_EQ(r.system, "s");
  EXPECT_EQ(r.merged_system, "m");

  // An empty list that was set stays distinct from no list at all: the first is an optional
  // holding zero tools, the second is nullopt.
  MessageRequest offered_empty = MessageRequest{}.with_tools({});
  ASSERT_TRUE(offered_empty.tools.has_value());
  EXPECT_TRUE(offered_empty.tools->empty());
  EXPECT_FALSE(MessageRequest{}.tools.has_value());
}

}  // namespace
}  // namespace velkor
