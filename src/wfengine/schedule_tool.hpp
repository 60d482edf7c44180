#pragma once
// The schedule_cron tool: the model lists, adds (or replaces) and removes workflow cron schedules. A
// schedule the model adds runs later with nobody watching, so it is stored only once the user has agreed
// to it: after the request has passed every check, the confirmer shows the user what would be scheduled
// and the add goes on only on a yes. Without a confirmer nothing is added.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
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

// The tool call an add is asked in: once it is stopped (the run stopped, the call given up) or its
// deadline has come, nobody waits for the user's answer any more.
struct ScheduleCall {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // none: no bound but the prompt's own
  // The arguments as the model wrote them, the user's sensitive answers as their placeholders, when they
  // differ from those handed to the tool (tools::ToolCtx::shown_arguments); null: the same. An input whose
  // value differs there holds such an answer: the schedule keeps it sealed, its runs keep it secret.
  Json shown_arguments;
};

// Asks the user; blocks the tool's thread until an answer, the request's own time-out, or the end of the
// call it is asked in.
class ScheduleConfirmer {
 public:
  virtual ~ScheduleConfirmer() = default;
  // True only for the user's explicit yes, given while `call` still waits.
  virtual bool confirm(const ScheduleProposal& proposal, const ScheduleCall& call) = 0;
};

inline constexpr std::string_view kScheduleEngineClosed = "调度引擎已关闭";
inline constexpr std::string_view kScheduleConfirmUnavailable =
    "无法向用户确认定时调度，未添加。请让用户在工作流页面自行设置定时。";

// The tool's answer: a result for the model, or an error text for a call missing workflow_id or cron.
using ScheduleToolAnswer = std::expected<ToolResult, std::string>;

ScheduleToolAnswer handle_schedule_tool(ScheduleService& service, ScheduleConfirmer* confirmer, const Json& arguments,
                                        const ScheduleCall& call);

// Installs the schedule_cron callback in `registry` (copies of the registry share it). The callback holds
// the service weakly: once the service is gone it answers "调度引擎已关闭". An add asks the user within
// the call's stop and deadline.
void register_schedule_tool(tools::ToolRegistry& registry, std::weak_ptr<ScheduleService> service,
                            std::shared_ptr<ScheduleConfirmer> confirmer);

}  // namespace velkor::wfengine
