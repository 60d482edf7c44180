// The agent events as the window receives them match their declarations, from which the page's event
// union is generated: every variant's kind is declared, and its JSON has exactly the declared fields, of
// the declared kinds, both with every optional field left out and with every one given.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "agent/event_fields.hpp"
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
    const auto* declared = find_event_kind("AgentEvent", type);
    ASSERT_NE(declared, nullptr) << type << " is not declared";
    Json fields = *json;
    fields.erase("type");
    const auto lines = check_fields(fields, declared->fields);
    EXPECT_TRUE(lines.empty()) << type << ": " << fmt::format("{}", fmt::join(lines, "; "));
  }
  // No declared kind is left that no event has.
  for (const auto& kind : event_kinds()) {
    if (kind.family == "AgentEvent") {
      EXPECT_TRUE(seen.contains(kind.kind)) << kind.kind << " is declared but no event has it";
    }
  }
  // The window's frame around each event is declared as the window sends it.
  const Json frame = {{"seq", 7}, {"event", *event_to_json(events::LlmTextDelta{.text = "hi"})}};
  const auto* channel = find_event_channel("velkor-event");
  ASSERT_NE(channel, nullptr);
  EXPECT_TRUE(check_fields(frame, channel->payload).empty());
}

// Each event's description, from which its JSON is written, says the same fields as its declaration, from
// which the page's types are written: the same keys in the same order, the same types, and the same keys
// that may be left out (which no sample value can show of a key it happens to leave out).
TEST(EventDeclarations, EveryDescriptionSaysItsDeclaredFields) {
  for (const auto& [type, notation] : event_fields::AgentEvents::notations()) {
    const auto* declared = find_event_kind("AgentEvent", type);
    ASSERT_NE(declared, nullptr) << type << " is not declared";
    EXPECT_EQ(notation, declared->fields) << type;
  }
}

}  // namespace
}  // namespace velkor::agent
