#include "agent/events.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "agent/event_samples.hpp"
#include "support/temp_env.hpp"

namespace velkor::agent {
namespace {

using namespace events;
using testing::one_of_each;

std::vector<std::string> golden_lines(const char* name) {
  std::istringstream in(velkor::testing::read_file(velkor::testing::fixture(std::string("agent/") + name)));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST(VelkorEventJson, EveryVariantMatchesGoldenFormInDeclarationOrder) {
  const auto events = one_of_each();
  ASSERT_EQ(events.size(), std::variant_size_v<VelkorEvent>);
  const auto golden = golden_lines("events.jsonl");
  ASSERT_EQ(golden.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i].index(), i);
    auto text = serialize_event(events[i]);
    ASSERT_TRUE(text.has_value()) << text.error().to_string();
    EXPECT_EQ(*text, golden[i]) << "variant " << i << " (" << event_type(events[i]) << ")";
  }
}

TEST(VelkorEventJson, AbsentOptionalsAreOmittedOrNullAsTheFormSays) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    VelkorEvent event;
    const char* json;
  };
  const Case cases[] = {
      {ShelfUpdated{}, R"({"type":"shelf_updated"})"},
      {ToolCallEnd{.call_id = "c", .tool_name = "t", .success = true, .duration_ms = 1, .output_preview = "",
                   .output_full_size = 0, .is_truncated = false, .error = std::nullopt, .from_task = false},
       R"({"type":"tool_call_end","call_id":"c","tool_name":"t","success":true,"duration_ms":1,)"
       R"("output_preview":"","output_full_size":0,"is_truncated":false,"error":null,"from_task":false})"},
      {ExecutionStarted{.step_index = 0, .goal = "g", .tools = {}, .source = "s", .mode = "leader"},
       R"({"type":"execution_started","step_index":0,"goal":"g","tools":[],"source":"s","mode":"leader"})"},
      {ExecutionCompleted{.step_index = 1, .output = {}, .total_duration_ms = 2, .total_calls = 0},
       R"({"type":"execution_completed","step_index":1,"output":{"step_index":0,"result_message":"",)"
       R"("artifacts":[],"tool_calls_count":0},"total_duration_ms":2,"total_calls":0})"},
      {TokenUsage{.input_tokens = 1, .output_tokens = 2, .cache_hit_tokens = 0, .source = "leader", .gen_tps = inf},
       R"({"type":"token_usage","input_tokens":1,"output_tokens":2,"cache_hit_tokens":0,"source":"leader",)"
       R"("gen_tps":null})"},
      {TokenUsage{.source = "leader", .ttft_ms = nan},
       R"({"type":"token_usage","input_tokens":0,"output_tokens":0,"cache_hit_tokens":0,"source":"leader",)"
       R"("ttft_ms":null})"},
      {UserInputRequest{.action_id = "a", .title = "t", .prompt = "p", .input_type = "text", .rel_x = 0},
       R"({"type":"user_input_request","action_id":"a","title":"t","prompt":"p","sensitive":false,)"
       R"("input_type":"text","rel_x":0})"},
      {Warning{.code = "c", .message = "m", .attempt = 2},
       R"({"type":"warning","code":"c","message":"m","attempt":2})"},
      {MessageAccepted{.source = "mobile"}, R"({"type":"message_accepted","source":"mobile"})"},
      {HudUpdate{.text = "", .phase = "hide"}, R"({"type":"hud_update","text":"","phase":"hide"})"},
      {GoalTypeIdentified{.goal_type = "g", .label = "l",
                          .confidence = std::numeric_limits<float>::quiet_NaN(), .max_iterations = 1},
       R"({"type":"goal_type_identified","goal_type":"g","label":"l","confidence":null,"max_iterations":1})"},
      {UnderstandingComplete{.summary = "s", .confidence = -std::numeric_limits<float>::infinity()},
       R"({"type":"understanding_complete","summary":"s","critiques":[],"needs_clarification":false,)"
       R"("confidence":null})"},
      {UnderstandingComplete{.summary = "s", .confidence = 0.9f},
       R"({"type":"understanding_complete","summary":"s","critiques":[],"needs_clarification":false,)"
       R"("confidence":0.9})"},
      {RefinePrompt{.threshold = -inf, .tier = "t"},
       R"({"type":"refine_prompt","current_tokens":0,"refine_limit":0,"force_limit":0,"threshold":null,)"
       R"("context_window":0,"tier":"t","force_threshold":0.0,"force_min":0.0,"force_max":0.0,"forced":false})"},
  };
  for (const auto& c : cases) {
    auto text = serialize_event(c.event);
    ASSERT_TRUE(text.has_value()) << text.error().to_string();
    EXPECT_EQ(*text, c.json);
  }
}

TEST(VelkorEventJson, InvalidUtf8CostsACharacterNotTheEvent) {
  auto text = serialize_event(ToolOutputLine{.call_id = "c", .line = "ok\xff\xfe", .is_stderr = false});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"type\":\"tool_output_line\",\"call_id\":\"c\",\"line\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\","
                   "\"is_stderr\":false}");
}

TEST(VelkorEventJson, BinaryDataInAJsonMemberFailsSerialisation) {
  Json params = {{"nested", {Json::binary({1, 2, 3})}}};
  auto text = serialize_event(ToolCallStart{.call_id = "c", .tool_name = "t", .params = params});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), VelkorError::Kind::JSON);
  EXPECT_NE(text.error().to_string().find("tool_call_start"), std::string::npos);
}

}  // namespace
}  // namespace velkor::agent
