#pragma once
// How one tool call runs (ToolRegistry::execute lives in execution.cpp): the texts of timed-out calls (each
// tool declares its time-out and notice), and the verdict of the security check (ToolServices::security_check) that the manual
// path asks. Which family a call belongs to and which lease it needs come from the tool's declaration.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/tool_types.hpp"
#include "tools/definitions/tool_declaration.hpp"
#include "utils/json.hpp"

namespace velkor::tools {

// What a timed-out call of `name` answers, by the notice its declaration names.
std::string timeout_message(std::string_view name, TimeoutNotice notice, std::uint64_t seconds);

// What a desktop or browser call answers while the registry has automation tools switched off.
ToolResult automation_disabled_result(std::string_view name);
// What a call of a name no tool or family answers to gets.
std::string unknown_tool_text(std::string_view name);

// "manual-tool:{uuid v4}": the lease owner of a desktop call made outside any run.
std::string manual_lease_owner();

// The security filters' verdict on a call: run it, ask the user first, or refuse.
struct SecurityVerdict {
  enum class Kind : std::uint8_t { Allow, Confirm, Block };
  Kind kind = Kind::Allow;
  std::string reason;
};

}  // namespace velkor::tools
