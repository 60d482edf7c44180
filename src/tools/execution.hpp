#pragma once
// How one tool call runs (ToolRegistry::execute lives in execution.cpp): per-tool time-outs, the texts of
// timed-out calls, and the verdict of the security check (ToolServices::security_check) that the manual
// path asks. Which family a call belongs to and which lease it needs come from the tool's declaration.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/tool_types.hpp"
#include "utils/json.hpp"

namespace velkor::tools {

// Whole seconds a registered handler may run; the name must match exactly.
std::chrono::seconds tool_timeout(std::string_view name);

// What a timed-out call answers.
std::string timeout_message(std::string_view name, std::uint64_t seconds);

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
