#pragma once
// A post-condition of a semantic desktop action as the model states it: an element that exists or is gone,
// a check box that is on, a field that holds a value, a window that is open. It names its element by a
// semantic locator, so it keeps its meaning across fresh reads. Judging one read is pure; re-reading,
// counting stable samples and the time-out belong to the verification that polls.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop_automation/types.hpp"

namespace velkor::desktop_automation {

enum class StateCondition : std::uint8_t {
  Exists, Absent, WindowExists, WindowAbsent, Focused, Checked, Selected, Expanded, ValueEquals
};
// Unknown: this one read can neither confirm nor refute the condition (not a failure).
enum class StateStatus : std::uint8_t { Satisfied, Unsatisfied, Unknown };

template <>
struct EnumNames<StateCondition> {
  static constexpr std::string_view kNames[] = {"exists",  "absent",  "window_exists", "window_absent", "focused",
                                                "checked", "selected", "expanded",     "value_equals"};
};
template <>
struct EnumNames<StateStatus> {
  static constexpr std::string_view kNames[] = {"satisfied", "unsatisfied", "unknown"};
};

inline constexpr std::uint64_t kDefaultExpectationTimeoutMs = 5000;
inline constexpr std::uint64_t kMaxExpectationTimeoutMs = 300'000;
inline constexpr std::uint8_t kDefaultStableSamples = 2;

struct DesktopExpectation {
  SemanticLocator locator;
  StateCondition condition = StateCondition::Exists;
  std::optional<std::string> value;  // value_equals only
  bool expected = true;              // focused, checked, selected and expanded only
  std::uint64_t timeout_ms = kDefaultExpectationTimeoutMs;
  std::uint8_t stable_samples = kDefaultStableSamples;
  bool operator==(const DesktopExpectation&) const = default;
};

inline constexpr std::string_view kExpectationRangeInvalid =
    "expectation 需要有效应用、0\u2013300000ms 超时和 1\u20135 次稳定采样";
inline constexpr std::string_view kValueEqualsNeedsValue = "value_equals 需要 value";
inline constexpr std::string_view kElementNeedsLocator = "元素后置条件需要稳定控件定位信息";

// The first of the three messages that applies, if any: application, time-out and samples; a value for
// value_equals; an element address for element conditions.
[[nodiscard]] std::expected<void, std::string> validate(const DesktopExpectation& expectation);

// The condition judged on one read, given the nodes of that read the caller found to match the locator.
// Any comparison of texts is byte for byte.
StateStatus evaluate(const DesktopExpectation& expectation, const Observation& observation,
                     std::span<const UiNode* const> matched);

}  // namespace velkor::desktop_automation
