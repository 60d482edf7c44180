#pragma once
// The schedule_cron tool: the model lists, adds (or replaces) and removes workflow cron schedules. A
// schedule the model adds runs later with nobody watching, so it is stored only once the user has agreed
// to it: after the request has passed every check, the confirmer shows the user what would be scheduled
// and the add goes on only on a yes. Without a confirmer nothing is added.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/tool_types.hpp"
#include "utils/json.hpp"
#include "workflow/types.hpp"

namespace velkor::tools {
class ToolRegistry;
}

namespace velkor::wfengine {

class ScheduleService;

// What the user is asked to agree to. Input values are never shown (some may be secret); only names.
struct ScheduleProposal {
  std::string workflow_id;
  std::string workflow_name;
  workflow::ScheduleConfig config;
  std::vector<std::string> input_names;
  std::vector<workflow::Timestamp> next_fires;  // the next three
};

// Asks the user; blocks the tool's thread until an answer, the request's own time-out or cancellation.
class ScheduleConfirmer {
 public:
  virtual ~ScheduleConfirmer() = default;
  // True only for the user's explicit yes.
  virtual bool confirm(const ScheduleProposal& proposal) = 0;
};

inline constexpr std::string_view kScheduleEngineClosed = "调度引擎已关闭";
inline constexpr std::string_view kScheduleConfirmUnavailable =
    "无法向用户确认定时调度，未添加。请让用户在工作流页面自行设置定时。";

// The tool's answer: a result for the model, or an error text for a call missing workflow_id or cron.
using ScheduleToolAnswer = std::expected<ToolResult, std::string>;

ScheduleToolAnswer handle_schedule_tool(ScheduleService& service, ScheduleConfirmer* confirmer, const Json& arguments);

// Installs the schedule_cron callback in `registry` (copies of the registry share it). The callback holds
// the service weakly: once the service is gone it answers "调度引擎已关闭".
void register_schedule_tool(tools::ToolRegistry& registry, std::weak_ptr<ScheduleService> service,
                            std::shared_ptr<ScheduleConfirmer> confirmer);

}  // namespace velkor::wfengine
