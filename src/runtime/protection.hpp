#pragma once
// The guard every agent loop holds for one run: it notices the model repeating the same call (a dead
// loop), reading the same window of a file again and again, or failing with the same tool twice in a row,
// and raises an alert. It only counts and decides; the loop that owns it acts on the alert.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/tool_types.hpp"
#include "tools/definitions/tool_declaration.hpp"

namespace velkor::runtime {

namespace alerts {
struct DeadLoopWarn {
  std::uint32_t count = 0;
  std::string tool;
  bool operator==(const DeadLoopWarn&) const = default;
};
struct DeadLoop {
  std::uint32_t count = 0;
  std::string tool;
  bool operator==(const DeadLoop&) const = default;
};
struct ConsecutiveError {
  std::uint32_t count = 0;
  std::string tool;
  bool operator==(const ConsecutiveError&) const = default;
};
struct FileReadOveruse {
  std::uint32_t count = 0;
  std::uint32_t limit = 0;
  bool operator==(const FileReadOveruse&) const = default;
};
}  // namespace alerts

struct ProtectionAlert {
  std::variant<alerts::DeadLoopWarn, alerts::DeadLoop, alerts::ConsecutiveError, alerts::FileReadOveruse> value;

  // "dead-loop-warn", "dead-loop", "consecutive-error", "file-read-overuse".
  std::string_view label() const;
  // The text the model is shown.
  std::string to_session_warning() const;
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value); }
  bool operator==(const ProtectionAlert&) const = default;
};

inline constexpr std::uint32_t kDeadLoopThreshold = 5;
inline constexpr std::uint32_t kConsecutiveErrorThreshold = 2;
inline constexpr std::uint32_t kReadOveruseLimit = 7;

class ProtectionGuard {
 public:
  ProtectionGuard(std::uint32_t dead_loop_threshold = kDeadLoopThreshold,
                  std::uint32_t consecutive_error_threshold = kConsecutiveErrorThreshold)
      : dead_loop_threshold_(dead_loop_threshold), consecutive_error_threshold_(consecutive_error_threshold) {}

  // Before a call runs: DeadLoopWarn, DeadLoop or FileReadOveruse (for a tool whose role is FileRead).
  std::optional<ProtectionAlert> check_pre_call(const ToolCall& call, tools::LoopRole role);
  // After a call failed: ConsecutiveError.
  std::optional<ProtectionAlert> check_post_call(const ToolCall& call);
  // After a call succeeded.
  void reset_errors() { consecutive_errors_ = 0; }

  std::uint32_t consecutive_errors() const { return consecutive_errors_; }

 private:
  std::optional<ProtectionAlert> check_read(const ToolCall& call);

  std::string last_tool_;
  std::string last_args_;
  std::string last_error_tool_;
  std::string last_read_key_;
  std::uint32_t dead_loop_count_ = 0;
  std::uint32_t dead_loop_threshold_;
  std::uint32_t consecutive_errors_ = 0;
  std::uint32_t consecutive_error_threshold_;
  std::uint32_t read_repeat_count_ = 0;
  std::uint32_t read_warned_level_ = 0;
};

}  // namespace velkor::runtime
