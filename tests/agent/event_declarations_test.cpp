// The agent events as the window receives them match their declared fields, which are made from the same
// descriptions the JSON is written from and from which the page's event union is generated: every
// variant's kind is declared, and its JSON has exactly the declared fields, of the declared kinds (so each
// field's written value and its declared type agree), both with every optional field left out and with
// every one given.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "agent/events.hpp"
#include "core/event_surface.hpp"

namespace velkor::agent {
namespace {

template <std::size_t... I>
std::vector<VelkorEvent> every_variant(std::index_sequence<I...>) {
  return {VelkorEvent(std::in_place_index<I>)...};
}

// The variants with optional fields, each with all of them given.
std::vector<VelkorEvent> with_every_optional() {
  TurnMeta meta;
  return {
      events::ExecutionStarted{.session_id = "s", .turn_id = "t", .started_at_ms = 1},
      events::ExecutionCompleted{.meta = meta},
      events::UserInputRequest{.icon_path = "i", .default_name = "n", .default_shortcut = "k", .rel_x = -3,
                               .rel_y = 4, .default_note = "o", .default_stage = "g"},
      events::Warning{.attempt = 1, .max_attempts = 3},
      events::MessageAccepted{.send_id = "x"},
      events::TokenUsage{.gen_tps = 12.5, .ttft_ms = 300.0},
      events::HudUpdate{.step_kind = "tool"},
      events::ToolCallEnd{.error = "failed"},
      events::TaskRuns{.runs = {TaskRun{}}},
  };
}

TEST(EventDeclarations, EveryAgentEventMatchesItsDeclaredFields) {
  auto all = every_variant(std::make_index_sequence<std::variant_size_v<VelkorEvent>>{});
  for (auto& e : with_every_optional()) all.push_back(std::move(e));
  std::set<std::string_view> seen;
  for (const auto& event : all) {
    const auto json = event_to_json(event);
    ASSERT_TRUE(json) << json.error().to_string();
    const auto type = event_type(event);
    seen.insert(type);
    const auto* declared = agent_event_family().find(type);
    ASSERT_NE(declared, nullptr) << type << " is not declared";
    Json fields = *json;
    fields.erase("type");
    const auto lines = check_fields(fields, declared->fields);
    EXPECT_TRUE(lines.empty()) << type << ": " << fmt::format("{}", fmt::join(lines, "; "));
  }
  // Every kind is declared once, and none is left that no event has.
  EXPECT_EQ(agent_event_family().kinds.size(), std::variant_size_v<VelkorEvent>);
  for (const auto& kind : agent_event_family().kinds) {
    EXPECT_TRUE(seen.contains(kind.kind)) << kind.kind << " is declared but no event has it";
  }
  // The window's frame around each event is declared as the window sends it.
  const EventFamily families[] = {agent_event_family()};
  const Json frame = {{"seq", 7}, {"event", *event_to_json(events::LlmTextDelta{.text = "hi"})}};
  const auto* channel = find_event_channel("velkor-event");
  ASSERT_NE(channel, nullptr);
  EXPECT_TRUE(check_fields(frame, channel->payload, families).empty());
  // The frame's event is checked by its kind, not only as an object.
  const Json wrong = {{"seq", 7}, {"event", {{"type", "mode_changed"}}}};
  EXPECT_EQ(check_fields(wrong, channel->payload, families),
            (std::vector<std::string>{"event: AgentEvent mode_changed: mode: declared but absent"}));
}

// The declared fields of a few kinds, as the pages' types read them: keys in the written order, the
// optional ones bracketed, nullable ones marked, records by their names.
TEST(EventDeclarations, TheDeclaredFieldsOfAKindFollowItsDescription) {
  struct Case {
    std::string_view kind;
    std::string_view fields;
  };
  const Case cases[] = {
      {"mode_changed", "mode: text"},
      {"shelf_updated", ""},
      {"message_accepted", "[send_id: text], source: text"},
      {"goal_type_identified", "goal_type: text, label: text, confidence: f32 or null, max_iterations: u64"},
      {"execution_completed",
       "step_index: u64, output: StepOutput, total_duration_ms: u64, total_calls: u64, [meta: TurnMeta], "
       "[stop_reason: text], [stop_note: text]"},
      {"token_usage",
       "input_tokens: u32, output_tokens: u32, cache_hit_tokens: u32, source: text, [gen_tps: f64 or null], "
       "[ttft_ms: f64 or null]"},
  };
  for (const auto& c : cases) {
    const auto* declared = agent_event_family().find(c.kind);
    ASSERT_NE(declared, nullptr) << c.kind;
    EXPECT_EQ(declared->fields, c.fields) << c.kind;
  }
  EXPECT_EQ(agent_event_family().find("no_such_kind"), nullptr);
}

}  // namespace
}  // namespace velkor::agent
