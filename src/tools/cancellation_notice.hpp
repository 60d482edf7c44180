#pragma once
// What a cancelled call hands back to the model about the command it ran.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/tool_types.hpp"
#include "utils/json.hpp"

namespace velkor::tools {

// At most 160 characters, else the first 160 and "…".
std::string truncate_command(std::string_view command);

struct CancellationNotice {
  bool terminated = false;  // nothing of the command runs any more
  std::optional<std::uint32_t> pid;
  std::optional<std::string> output_path;  // only retained notices carry one
  std::string message;

  static CancellationNotice no_process(std::string_view command);
  static CancellationNotice terminated_notice(std::string_view command, std::optional<std::uint32_t> pid);
  static CancellationNotice retained(std::string_view command, std::optional<std::uint32_t> pid,
                                     std::optional<std::string> output_path);

  // {"terminated","pid","output_path","message"}, absent values null.
  Json to_json() const;
};

// "__CANCELLED__ " + compact JSON + "\n" + message.
std::string encode_cancellation(const CancellationNotice& notice);
// The failed result of a cancelled call: the partial output when it has any non-blank character.
ToolResult cancelled_result(std::string_view partial_output, const CancellationNotice& notice);
// Whether `result` is a cancelled call's notice that its command goes on running (kept in the background,
// its output going on to a file): the one cancelled answer whose news outlives the call.
bool leaves_command_running(const ToolResult& result);

}  // namespace velkor::tools
