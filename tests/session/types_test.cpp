#include "session/types.hpp"

#include <gtest/gtest.h>

#include "../support/fake_clock.hpp"

namespace velkor::session {
namespace {

Json parse(std::string_view text) { return Json::parse(text); }

TEST(SessionRecords, DefaultsAreWrittenBackExplicitly) {
  auto m = message_from_json(parse(R"({"content":[{"type":"text","text":"hi"},
      {"is_error":false,"type":"tool_result","tool_call_id":"c","content":"x"},
      {"tool_call_id":"d","content":"y","type":"tool_result"}],"role":"user","extra":1})"));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_FALSE(m->internal);
  EXPECT_FALSE(m->timestamp.has_value());
  EXPECT_EQ(dump_compact(Json(*m)),
            R"({"role":"user","content":[{"type":"text","text":"hi","reasoning":null},)"
            R"({"type":"tool_result","tool_call_id":"c","content":"x","is_error":false},)"
            R"({"type":"tool_result","tool_call_id":"d","content":"y","is_error":false}],)"
            R"("internal":false,"timestamp":null})");
}

TEST(SessionRecords, ToolInputOfAnyJsonTypeRoundTrips) {
  for (const char* input : {"null", R"({"b":[1,{"c":null}],"a":"ü"})", "[1,\"2\",3.5]", "\"text\"", "7", "false"}) {
    const std::string block = std::string(R"({"type":"tool_use","id":"i","name":"n","input":)") + input + "}";
    auto b = content_block_from_json(parse(block));
    ASSERT_TRUE(b) << input;
    EXPECT_EQ(dump_compact(Json(*b)), block) << input;
  }
}

TEST(SessionRecords, ReaderRefusesWhatTheFormDoesNotAllow) {
  struct Case {
    const char* name;
    const char* json;
    const char* error_part;
  };
  const Case cases[] = {
      {"content as a string", R"({"role":"user","content":"hi"})", "content: expected an array"},
      {"block kind in other case", R"({"role":"user","content":[{"type":"Text","text":"a"}]})", "unknown block type \"Text\""},
      {"unknown block kind", R"({"role":"user","content":[{"type":"video","url":"u"}]})", "unknown block type"},
      {"role in capitals", R"({"role":"User","content":[]})", "unknown role \"User\""},
      {"missing role", R"({"content":[]})", "missing key \"role\""},
      {"missing content", R"({"role":"tool"})", "missing key \"content\""},
      {"block without type", R"({"role":"user","content":[{"text":"a"}]})", "content[0]: missing key \"type\""},
      {"tool_use without input", R"({"role":"assistant","content":[{"type":"tool_use","id":"i","name":"n"}]})",
       "missing key \"input\""},
      {"tool_result without content", R"({"role":"tool","content":[{"type":"tool_result","tool_call_id":"c"}]})",
       "missing key \"content\""},
      {"image without url", R"({"role":"user","content":[{"type":"image"}]})", "missing key \"url\""},
      {"internal as null", R"({"role":"user","content":[],"internal":null})", "internal: expected a boolean"},
      {"negative timestamp", R"({"role":"user","content":[],"timestamp":-1})", "timestamp: expected an unsigned"},
      {"fractional timestamp", R"({"role":"user","content":[],"timestamp":1.5})", "timestamp: expected an unsigned"},
      {"reasoning as a number", R"({"role":"user","content":[{"type":"text","text":"a","reasoning":3}]})",
       "reasoning: expected a string or null"},
      {"not an object", R"(["user",[],false,null])", "expected an object"},
  };
  for (const auto& c : cases) {
    auto m = message_from_json(parse(c.json));
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().kind(), VelkorError::Kind::JSON) << c.name;
    EXPECT_NE(m.error().detail().find(c.error_part), std::string::npos) << c.name << ": " << m.error().detail();
  }
}

TEST(SessionRecords, OneBadBlockFailsTheWholeList) {
  auto list = messages_from_json(parse(R"([{"role":"user","content":[]},
      {"role":"user","content":[{"type":"text","text":"ok"},{"type":"image","url":5}]}])"));
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().detail().find("messages[1].content[1].url"), std::string::npos) << list.error().detail();
}

TEST(SessionRecords, RefineStrategyNamesAreCaseSensitive) {
  EXPECT_EQ(refine_strategy_from_json(Json("None")).value(), RefineStrategy::None);
  EXPECT_EQ(refine_strategy_from_json(Json("SemanticSummary")).value(), RefineStrategy::SemanticSummary);
  EXPECT_FALSE(refine_strategy_from_json(Json("none")));
  EXPECT_FALSE(refine_strategy_from_json(Json("semanticsummary")));
  EXPECT_FALSE(refine_strategy_from_json(Json(nullptr)));  // null means "absent" only where optional
  EXPECT_EQ(Json(RefineStrategy::None), Json("None"));
}

TEST(SessionRecords, AccessorsPickTheirBlocksInOrder) {
  Message m{MessageRole::Assistant,
            {ContentBlock::text("a", "hidden reasoning"), ContentBlock::image("data:image/png;base64,AA=="),
             ContentBlock::audio("data:audio/wav;base64,BB=="), ContentBlock::text("b"),
             ContentBlock::image("data:image/png;base64,CC==")},
            false,
            std::nullopt};
  EXPECT_EQ(m.text_content(), "a\nb");
  EXPECT_EQ(m.image_urls(), (std::vector<std::string>{"data:image/png;base64,AA==", "data:image/png;base64,CC=="}));
  EXPECT_EQ(m.audio_urls(), (std::vector<std::string>{"data:audio/wav;base64,BB=="}));

  Message only_call{MessageRole::Assistant, {ContentBlock::tool_use("i", "n", Json::object())}, false, std::nullopt};
  EXPECT_EQ(only_call.text_content(), "");
  EXPECT_TRUE(only_call.image_urls().empty());
}

TEST(SessionRecords, ConstructorsStampTheClockAndClampBeforeTheEpoch) {
  velkor::testing::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123) +
                                                                 std::chrono::microseconds(999)));
  auto u = Message::user_text("hello", clock);
  EXPECT_EQ(u.role, MessageRole::User);
  EXPECT_EQ(u.timestamp, 1'700'000'000'123u);  // truncated, not rounded
  EXPECT_EQ(u.content, std::vector<ContentBlock>{ContentBlock::text("hello")});

  clock.set_wall(std::chrono::system_clock::time_point(-std::chrono::hours(24 * 365)));
  auto r = Message::tool_result("call", "out", true, clock);
  EXPECT_EQ(r.role, MessageRole::Tool);
  ASSERT_TRUE(r.timestamp.has_value());
  EXPECT_EQ(*r.timestamp, 0u);
  EXPECT_EQ(r.content, std::vector<ContentBlock>{ContentBlock::tool_result("call", "out", true)});
}

}  // namespace
}  // namespace velkor::session
