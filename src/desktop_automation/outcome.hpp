#pragma once
// What a failed desktop action dispatched, carried inside an ordinary tool error text as
// "desktop_action_result:" followed by compact JSON, so that it survives every layer that only passes error
// texts along: a workflow retry must know whether the action may already have reached the application.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_automation/types.hpp"

namespace velkor::desktop_automation {

enum class ActionEffect : std::uint8_t { Confirmed, Unverifiable, SuspectedNoop, Refused, Partial };

template <>
struct EnumNames<ActionEffect> {
  static constexpr std::string_view kNames[] = {"confirmed", "unverifiable", "suspected_noop", "refused", "partial"};
};

inline constexpr std::string_view kDesktopActionPrefix = "desktop_action_result:";

struct DesktopActionError {
  DispatchState dispatch_state = DispatchState::Unknown;
  ActionEffect effect = ActionEffect::Unverifiable;
  std::string message;
  std::optional<bool> retry_allowed;
  bool operator==(const DesktopActionError&) const = default;

  // The text form of {state, the effect the state implies, message}.
  static std::string encode(DispatchState state, std::string_view message);
  // The text form of a refusal before anything was sent; retrying is forbidden.
  static std::string refused(std::string_view message);
  // The record a text carries, or nothing (the text is then an ordinary failure message).
  static std::optional<DesktopActionError> decode(std::string_view text);

  // The prefix and the record as compact JSON.
  std::string text() const;
};

// `text` unchanged when it already carries a desktop action error, else encoded with `state`: a text is
// never wrapped twice.
std::string encode_unless_carried(std::string_view text, DispatchState state);

}  // namespace velkor::desktop_automation
