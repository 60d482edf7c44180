#pragma once
// One registered tool and what its handler is given and answers.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/signals.hpp"
#include "core/tool_permissions.hpp"
#include "core/tool_types.hpp"
#include "utils/cancel.hpp"
#include "utils/json.hpp"

namespace velkor {
class ServiceBridges;
}

namespace velkor::tools {

// A handler's answer: a ToolResult for whatever the model should read and act on (refusals, bad
// arguments, time-outs), or an error text for conditions the caller reports itself.
using ToolOutcome = std::expected<ToolResult, std::string>;

// Runs a schedule_cron call against the workflow scheduler; blocks until the action is done.
using ScheduleToolCallback = std::function<ToolOutcome(const Json& arguments)>;

// What a handler receives besides its arguments.
struct ToolCtx {
  SharedSignals signals;
  std::shared_ptr<const ScheduleToolCallback> schedule_tool_callback;  // null: none installed
  std::optional<CancelFlag> cancel_flag;                               // the user's cancel request
  std::shared_ptr<const ServiceBridges> bridges;                       // null: none installed
};

// A plain function: handlers hold no state of their own, so a definition copies freely.
using ToolHandler = ToolOutcome (*)(const Json& arguments, const ToolCtx& ctx);

struct ToolDef {
  std::string name;  // may contain "::"; the model sees it with "_" in its place
  std::string description;
  Json parameters;  // JSON schema of the arguments, keys in insertion order
  ToolCategory category = ToolCategory::General;
  ToolHandler handler = nullptr;
  std::vector<std::string> depends;  // filled from config/tool_deps.toml, empty at registration
};

// The fixed success result of this area's handlers: output, no error, exit code 0.
inline ToolResult success_result(std::string output) {
  return ToolResult{.success = true, .output = std::move(output), .error = std::nullopt, .exit_code = 0};
}

}  // namespace velkor::tools
