#pragma once
// How one tool call runs (ToolRegistry::execute lives in execution.cpp): per-tool time-outs, the texts of
// timed-out calls, the name families that are routed instead of looked up, and the verdict of the
// security check (ToolServices::security_check) that the manual path asks.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/json.hpp"

namespace velkor::tools {

// Whole seconds a registered handler may run; the name must match exactly.
std::chrono::seconds tool_timeout(std::string_view name);

// What a timed-out call answers.
std::string timeout_message(std::string_view name, std::uint64_t seconds);

bool is_browser_tool(std::string_view name);
bool is_desktop_tool(std::string_view name);
bool is_semantic_desktop_tool(std::string_view name);
// A non-semantic desktop call that works on the semantic family's state and so takes the desktop lease.
bool is_lease_bound_desktop_call(std::string_view name, const Json& arguments);

// "manual-tool:{uuid v4}": the lease owner of a desktop call made outside any run.
std::string manual_lease_owner();

// The security filters' verdict on a call: run it, ask the user first, or refuse.
struct SecurityVerdict {
  enum class Kind : std::uint8_t { Allow, Confirm, Block };
  Kind kind = Kind::Allow;
  std::string reason;
};

}  // namespace velkor::tools
