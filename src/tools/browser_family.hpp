#pragma once
// The browser tools as the registry needs them: the definitions offered to the model, what each tool
// declares, and the entry that runs a call. The browser area provides the real family (its operation table,
// time-outs, reconnect rule and texts live there) through ToolServices::browser_tools; the registry only
// refuses a call while automation is off and hands the others over (ToolRegistry::execute_browser_tool).

#include <optional>
#include <string_view>
#include <vector>

#include "core/model_types.hpp"
#include "tools/tool_def.hpp"
#include "utils/json.hpp"

namespace velkor::tools {

class ToolRegistry;

class BrowserToolFamily {
 public:
  virtual ~BrowserToolFamily() = default;

  // The definitions of the tools the family runs, in its order.
  virtual std::vector<ToolDefinition> definitions() const = 0;
  // The whole declaration of the tool of that name; nothing for a name the family does not run.
  virtual std::optional<ToolDeclaration> declaration(std::string_view name) const = 0;
  // Runs a call of a tool the family declares for `run`, to its end under bounds of its own; the wait
  // ends early when the run is stopped. `registry` lends its handler pool, its timings and its settling
  // of a cancelled call.
  virtual ToolOutcome execute(const ToolRegistry& registry, std::string_view name, const Json& arguments,
                              const ToolRun& run) const = 0;
};

}  // namespace velkor::tools
