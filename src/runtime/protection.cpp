/*
 * Notices an agent that is stuck by comparing each tool call with the ones before it. Before a
 * call, file reads and all other tools go through separate repeat counters; after a call, a third
 * counter follows failures in a row of one tool. The counters live in the guard between calls, so
 * calls must be passed in the order they run. The guard only returns an alert, which can render
 * itself as a label or a warning text; acting on it is left to the caller.
 */
#include "runtime/protection.hpp"

#include <fmt/format.h>

#include <limits>

#include "utils/log.hpp"
#include "utils/overloaded.hpp"

namespace velkor::runtime {

namespace {

std::string compact(const Json& value) {
  try {
    return value.dump();
  } catch (const std::exception&) {
    // dump() throws on a string that is not valid UTF-8; the empty text lets the check go on
    // without an exception.
    return {};
  }
}

}  // namespace

std::string_view ProtectionAlert::label() const {
  // There is no catch-all arm, so a new alert type does not compile until it is given a label here
  // and a text below.
  return std::visit(Overloaded{[](const alerts::DeadLoopWarn&) { return std::string_view("dead-loop-warn"); },
                               [](const alerts::DeadLoop&) { return std::string_view("dead-loop"); },
                               [](const alerts::ConsecutiveError&) { return std::string_view("consecutive-error"); },
                               [](const alerts::FileReadOveruse&) { return std::string_view("file-read-overuse"); }},
                    value);
}

std::string ProtectionAlert::to_session_warning() const {
  return std::visit(
      Overloaded{
          [](const alerts::DeadLoopWarn& a) {
            return fmt::format("防死循环机制已介入：工具 `{}` 已连续 {} 次执行重复操作，连续 {} 次将终止执行！"
                               "请立即更换方法、调整参数或直接给出最终结果。",
                               a.tool, a.count, 5);
          },
          [](const alerts::DeadLoop& a) {
            return fmt::format("任务已被防死循环机制终止：工具 `{}` 已连续 {} 次执行完全相同的重复操作（同工具同参数），"
                               "没有任何进展迹象。继续重复只会产生相同结果，因此执行被强制结束。"
                               "请基于已获得的结果更换思路，或直接向用户说明当前进展与卡点。",
                               a.tool, a.count);
          },
          [](const alerts::ConsecutiveError& a) {
            return fmt::format("工具 `{}` 连续失败，请尝试其他方法或检查参数后重试。", a.tool);
          },
          [](const alerts::FileReadOveruse& a) -> std::string {
            // count holds the level that check_read crossed (3, 5 or 7), and the last text serves
            // 7.
            if (a.count == 3) {
              return "检测到同一文件连续读取 3 次。如需反复读取，请确认是否必要，或考虑基于已掌握信息继续推进。";
            }
            if (a.count == 5) {
              return fmt::format("同一文件已连续读取 5 次（上限 {} 次）。请停止读取该文件，基于已掌握信息做决策。", a.limit);
            }
            return fmt::format("同一文件已连续读取 {} 次。请立即停止读取该文件，基于已掌握信息做决策。", a.limit);
          }},
      value);
}

std::optional<ProtectionAlert> ProtectionGuard::check_pre_call(const ToolCall& call, tools::LoopRole role) {
  // A read leaves the dead-loop state untouched, so reads between identical calls do not break
  // their run. Any other call does end a run of reads.
  if (role == tools::LoopRole::FileRead) return check_read(call);

  last_read_key_.clear();
  read_repeat_count_ = 0;
  read_warned_level_ = 0;

  std::string args = compact(call.arguments);
  if (call.name == last_tool_ && args == last_args_) {
    ++dead_loop_count_;
  } else {
    // The count is of repeats, not calls: the first call gives 0, and the fourth identical one
    // gives 3.
    dead_loop_count_ = 0;
  }
  last_tool_ = call.name;
  last_args_ = std::move(args);

  // The warning comes only when the threshold leaves room for it; at a threshold of 3 the same
  // count goes straight to the dead-loop alert.
  if (dead_loop_count_ == 3 && dead_loop_threshold_ >= 4) {
    VLOG_WARN("protection: dead loop early warning guard=dead_loop_warn tool={} count={}", call.name, dead_loop_count_);
    return ProtectionAlert{alerts::DeadLoopWarn{3, call.name}};
  }
  if (dead_loop_count_ >= dead_loop_threshold_) {
    const std::uint32_t count = dead_loop_count_;
    // The remembered tool and arguments stay, so one more identical call counts as repeat 1 and a
    // full run is needed for the next alert.
    dead_loop_count_ = 0;
    VLOG_WARN("protection: dead loop detected guard=dead_loop tool={} count={}", call.name, count);
    return ProtectionAlert{alerts::DeadLoop{count, call.name}};
  }
  return std::nullopt;
}

std::optional<ProtectionAlert> ProtectionGuard::check_read(const ToolCall& call) {
  const Json& args = call.arguments;
  std::string path;
  std::int64_t offset = 1;
  std::uint64_t limit = 500;
  if (args.is_object()) {
    if (auto it = args.find("path"); it != args.end() && it->is_string()) path = it->get<std::string>();
    if (auto it = args.find("offset"); it != args.end() && it->is_number_integer()) {
      if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        // An offset too large for a signed 64-bit integer keeps the default of 1, as does one that
        // is not an integer.
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) offset = static_cast<std::int64_t>(v);
      } else {
        offset = it->get<std::int64_t>();
      }
    }
    if (auto it = args.find("limit"); it != args.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
      limit = it->get<std::uint64_t>();
    }
  }
  // A read without a usable path is not counted and leaves the current run as it is.
  if (path.empty()) return std::nullopt;

  // The defaults make equivalent calls share a key: path "a" alone and "a" with offset 1 and limit
  // 500 both give "a#1#500". Reading another part of the file is a new key.
  std::string key = fmt::format("{}#{}#{}", path, offset, limit);
  if (key != last_read_key_) {
    last_read_key_ = std::move(key);
    read_repeat_count_ = 1;
    read_warned_level_ = 0;
    return std::nullopt;
  }
  ++read_repeat_count_;
  const std::uint32_t n = read_repeat_count_;
  // Highest level first, each reported once per run: the third, fifth and seventh identical read
  // raise an alert, while the fourth, sixth and those after the seventh stay silent.
  for (const auto& [level, name] : {std::pair{7u, 3}, std::pair{5u, 2}, std::pair{3u, 1}}) {
    if (n >= level && read_warned_level_ < level) {
      read_warned_level_ = level;
      VLOG_WARN("protection: repeated file read (level {}) guard=file_read_overuse signature={} count={}", name,
                last_read_key_, level);
      return ProtectionAlert{alerts::FileReadOveruse{level, kReadOveruseLimit}};
    }
  }
  return std::nullopt;
}

// No result is looked at here, so every call to this method counts as one failure. Only the tool
// name is compared; other arguments do not restart the count.
std::optional<ProtectionAlert> ProtectionGuard::check_post_call(const ToolCall& call) {
  if (call.name == last_error_tool_) {
    if (consecutive_errors_ < std::numeric_limits<std::uint32_t>::max()) ++consecutive_errors_;
  } else {
    last_error_tool_ = call.name;
    consecutive_errors_ = 1;
  }
  if (consecutive_errors_ < consecutive_error_threshold_) return std::nullopt;
  const std::uint32_t count = consecutive_errors_;
  // With a threshold of 3, the third failure in a row alerts and, since the name is kept, the
  // sixth alerts again.
  consecutive_errors_ = 0;
  VLOG_WARN("protection: consecutive tool errors guard=consecutive_error tool={} count={}", call.name, count);
  return ProtectionAlert{alerts::ConsecutiveError{count, call.name}};
}

}  // namespace velkor::runtime
