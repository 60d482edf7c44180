#include "agent/events.hpp"

#include <exception>

#include <fmt/format.h>

#include "agent/event_fields.hpp"
#include "core/event_surface.hpp"

namespace velkor::agent {
namespace {

// Binary values and discarded parse results have no JSON text form (the library would write a made-up
// object or a placeholder); they can only arrive through the JSON-valued members.
bool has_textless_value(const Json& j) {
  switch (j.type()) {
    case Json::value_t::binary:
    case Json::value_t::discarded: return true;
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& item : j) {
        if (has_textless_value(item)) return true;
      }
      return false;
    default: return false;
  }
}

}  // namespace

const EventFamily& agent_event_family() {
  static const EventFamilyTable table("AgentEvent", event_fields::AgentEvents::notations());
  return table.family;
}

void to_json(Json& j, const StepOutput& o) {
  j = Json::object();
  j["step_index"] = o.step_index;
  j["result_message"] = o.result_message;
  j["artifacts"] = o.artifacts;
  j["tool_calls_count"] = o.tool_calls_count;
}

std::string_view event_type(const VelkorEvent& event) {
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kType; }, event);
}

[[nodiscard]] Result<Json> event_to_json(const VelkorEvent& event) {
  try {
    Json j = Json::object();
    j["type"] = std::string(event_type(event));
    event_fields::AgentEvents::put(j, event);
    if (has_textless_value(j)) {
      return fail(VelkorError::json(
          fmt::format("event {}: a member holds binary data, which JSON text cannot express", event_type(event))));
    }
    return j;
  } catch (const std::exception& e) {
    return fail(VelkorError::json(fmt::format("event {}: {}", event_type(event), e.what())));
  }
}

[[nodiscard]] Result<std::string> serialize_event(const VelkorEvent& event) {
  auto j = event_to_json(event);
  if (!j) return fail(j.error());
  try {
    return dump_compact(*j);
  } catch (const std::exception& e) {
    return fail(VelkorError::json(fmt::format("event {}: {}", event_type(event), e.what())));
  }
}

}  // namespace velkor::agent
