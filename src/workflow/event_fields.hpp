#pragma once
// Internal to the workflow events: one description per event kind (its "event" name, its keys in order and
// the member each names), from which events.cpp writes both the JSON form and the log line's text form, and
// which gives each kind's fields in the declaration notation, so the page's type of the `workflow-event`
// channel is made from what the writer follows. Included by events.cpp and its tests only.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/record_fields.hpp"
#include "workflow/events.hpp"
#include "workflow/json_write.hpp"

namespace velkor::workflow::event_fields {

// A member's JSON value, its text in the log line and its declared type, by the member's type.
template <typename T>
struct Codec;

template <>
struct Codec<std::string> {
  using V = std::string;
  static Json write(const V& v) { return v; }
  static std::string text(const V& v) { return quoted_text(v); }
  static std::string notation() { return "text"; }
};
template <>
struct Codec<std::uint32_t> {
  using V = std::uint32_t;
  static Json write(V v) { return v; }
  static std::string text(V v) { return std::to_string(v); }
  static std::string notation() { return "u32"; }
};
template <>
struct Codec<bool> {
  using V = bool;
  static Json write(V v) { return v; }
  static std::string text(V v) { return v ? "true" : "false"; }
  static std::string notation() { return "bool"; }
};
// A status is a name or {"Error": message}: any JSON value to the declarations.
template <typename S>
  requires std::is_same_v<S, RunStatus> || std::is_same_v<S, StepRunStatus>
struct Codec<S> {
  using V = S;
  static Json write(const V& v) { return to_value(v); }
  static std::string text(const V& v) { return to_text(v); }
  static std::string notation() { return "json"; }
};

template <typename T, typename V>
constexpr auto field(std::string_view key, V T::*member) {
  return records::field<Codec<V>>(key, member);
}

template <typename E, typename... F>
constexpr records::Rec<E, F...> kind(std::string_view name, F... fields) {
  return {name, {}, {{fields}...}};
}

using namespace event;

inline constexpr auto kRunStarted =
    kind<RunStarted>("run_started", field("run_id", &RunStarted::run_id), field("workflow_id", &RunStarted::workflow_id));
inline constexpr auto kStepRunStarted = kind<StepRunStarted>(
    "step_run_started", field("step_id", &StepRunStarted::step_id), field("step_name", &StepRunStarted::step_name),
    field("depth", &StepRunStarted::depth), field("kind", &StepRunStarted::kind));
inline constexpr auto kStepRunOutput = kind<StepRunOutput>(
    "step_run_output", field("step_id", &StepRunOutput::step_id), field("text", &StepRunOutput::text));
inline constexpr auto kStepRunCompleted = kind<StepRunCompleted>(
    "step_run_completed", field("step_id", &StepRunCompleted::step_id),
    field("step_name", &StepRunCompleted::step_name), field("status", &StepRunCompleted::status),
    field("depth", &StepRunCompleted::depth));
inline constexpr auto kStepRunRetry = kind<StepRunRetry>(
    "step_run_retry", field("step_id", &StepRunRetry::step_id), field("attempt", &StepRunRetry::attempt));
inline constexpr auto kStepRunPaused = kind<StepRunPaused>(
    "step_run_paused", field("step_id", &StepRunPaused::step_id), field("step_name", &StepRunPaused::step_name),
    field("reason", &StepRunPaused::reason));
inline constexpr auto kRunCompleted =
    kind<RunCompleted>("run_completed", field("run_id", &RunCompleted::run_id), field("status", &RunCompleted::status));
inline constexpr auto kSubWorkflowStarted = kind<SubWorkflowStarted>(
    "sub_workflow_started", field("workflow_id", &SubWorkflowStarted::workflow_id),
    field("workflow_name", &SubWorkflowStarted::workflow_name));
inline constexpr auto kSubWorkflowCompleted = kind<SubWorkflowCompleted>(
    "sub_workflow_completed", field("workflow_id", &SubWorkflowCompleted::workflow_id),
    field("workflow_name", &SubWorkflowCompleted::workflow_name), field("success", &SubWorkflowCompleted::success));
inline constexpr auto kError = kind<Error>("error", field("message", &Error::message));
inline constexpr auto kStatusChange = kind<StatusChange>("status_change", field("status", &StatusChange::status));

// "step_run_started" as the log line names it: "StepRunStarted".
inline std::string text_name(std::string_view kind) {
  std::string out;
  bool upper = true;
  for (const char c : kind) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

// The descriptions in the order of the WorkflowEvent variant.
template <const auto&... D>
struct KindList {
  static_assert(sizeof...(D) == std::variant_size_v<WorkflowEvent>, "every event kind has its description");

  // Calls fn(description-constant, event) with the description of the event's kind.
  template <typename Fn>
  static void visit(const WorkflowEvent& e, Fn&& fn) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      static_assert((std::is_same_v<typename std::decay_t<decltype(D)>::Type,
                                    std::variant_alternative_t<I, WorkflowEvent>> && ...),
                    "the descriptions follow the variant's order");
      (void)((e.index() == I && (fn.template operator()<D>(std::get<I>(e)), true)) || ...);
    }(std::index_sequence_for<decltype(D)...>{});
  }

  // Each kind's name with its fields in the declaration notation.
  static std::vector<std::pair<std::string_view, std::string>> notations() {
    return {{D.name, records::notation_fields<D>()}...};
  }
};

using WorkflowEvents = KindList<kRunStarted, kStepRunStarted, kStepRunOutput, kStepRunCompleted, kStepRunRetry,
                                kStepRunPaused, kRunCompleted, kSubWorkflowStarted, kSubWorkflowCompleted, kError,
                                kStatusChange>;

}  // namespace velkor::workflow::event_fields
