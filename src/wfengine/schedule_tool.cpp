/*
 * Answers the schedule_cron tool's list, add and remove calls on top of ScheduleService. A call
 * enters through the registered callback, which locks the service and hands over to
 * handle_schedule_tool, and that picks the branch by `action`. An add runs in a fixed order: read
 * the arguments, try every check, ask the user, then store. Two kinds of failure leave here: an
 * unexpected text for a missing workflow_id or cron, and a failed ToolResult for the other
 * refusals. No state is kept between calls.
 */
#include "wfengine/schedule_tool.hpp"

#include <map>
#include <set>

#include "tools/registry.hpp"
#include "wfengine/schedule_service.hpp"
#include "workflow/cron.hpp"
#include "workflow/human_step.hpp"
#include "workflow/inputs.hpp"
#include "workflow/scheduler.hpp"
#include "workflow/store.hpp"

namespace velkor::wfengine {
namespace {

ToolResult tool_success(std::string text) {
  return ToolResult{.success = true, .output = std::move(text), .error = std::nullopt, .exit_code = 0};
}

// Null stands for three cases alike: arguments that are no object, a missing key, and a value that
// is no string. The pointer leads into `arguments`, so it holds only while that object lives
// unchanged.
const std::string* text_member(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

ScheduleToolAnswer list_schedules(ScheduleService& service) {
  const auto all = service.scheduler().list_schedules();
  if (all.empty()) return tool_success("暂无定时调度任务。");
  std::string text = "定时调度 (" + std::to_string(all.size()) + " 个):";
  for (const auto& [id, config] : all) {
    text += "\n- `" + id + "` — cron: " + config.cron + " (tz: " + config.timezone + ", " +
            (config.enabled ? "启用" : "禁用") + ")";
  }
  return tool_success(std::move(text));
}

// The given inputs that hold the user's sensitive answers: the model wrote something else for them.
std::set<std::string> held_inputs(const Json& inputs, const Json& shown_arguments) {
  std::set<std::string> out;
  // Null shown arguments mean the model's text and the handed arguments agree, so nothing is held.
  if (!shown_arguments.is_object()) return out;
  const auto shown = shown_arguments.find("inputs");
  if (shown == shown_arguments.end() || !shown->is_object()) return out;
  for (auto it = inputs.begin(); it != inputs.end(); ++it) {
    // Example: shown {"user":"bob","pin":"<p>"} against inputs {"user":"bob","pin":"42"} gives
    // {"pin"}. An input the model's text lacks altogether is not counted.
    if (const auto written = shown->find(it.key()); written != shown->end() && *written != it.value()) out.insert(it.key());
  }
  return out;
}

ScheduleToolAnswer add_schedule(ScheduleService& service, ScheduleConfirmer* confirmer, const Json& arguments,
                                const ScheduleCall& call) {
  const std::string* id = text_member(arguments, "workflow_id");
  if (id == nullptr) return std::unexpected(std::string("缺少 workflow_id 参数"));
  const std::string* cron = text_member(arguments, "cron");
  if (cron == nullptr) return std::unexpected(std::string("缺少 cron 参数"));
  const std::string* zone = text_member(arguments, "timezone");
  Json inputs = Json::object();
  // The ids read above prove that `arguments` is an object by now. Absent inputs leave the empty
  // object, while a null or a list is refused.
  if (auto it = arguments.find("inputs"); it != arguments.end()) {
    if (!it->is_object()) return ToolResult::failure("inputs 必须是对象");
    inputs = *it;
  }

  workflow::ScheduleConfig config;
  config.cron = *cron;
  // Without a zone the schedule reads in the user's own zone, as a person saying "9 o'clock" means.
  config.timezone = zone != nullptr ? *zone : workflow::local_timezone().name();
  config.enabled = true;

  // Everything that can refuse the schedule is checked before the user is asked about it.
  auto wf = service.store().get(*id);
  if (!wf) return ToolResult::failure(VelkorError::agent("Workflow not found: " + *id).to_string());
  if (auto blocker = workflow::human_blocker_with_calls(service.store(), wf->steps, wf->id))
    return ToolResult::failure(VelkorError::agent(workflow::schedule_save_refusal(*blocker)).to_string());
  // Does two jobs: it refuses timing the scheduler cannot use, and it yields the three fire times
  // shown in the proposal.
  auto fires = service.scheduler().preview(config, 3);
  if (!fires) return ToolResult::failure(fires.error().to_string());
  const std::set<std::string> held = held_inputs(inputs, call.shown_arguments);
  // Run for its verdict only; the resolved values are dropped, and the inputs go on to
  // set_schedule as they were given.
  if (auto checked = workflow::resolve_declared_only(wf->inputs, inputs, held); !checked)
    return ToolResult::failure(checked.error().to_string());

  if (confirmer == nullptr) return ToolResult::failure(std::string(kScheduleConfirmUnavailable));
  ScheduleProposal proposal{.workflow_id = wf->id, .workflow_name = wf->name, .config = config,
                            .input_names = {}, .next_fires = std::move(*fires)};
  for (auto it = inputs.begin(); it != inputs.end(); ++it) proposal.input_names.push_back(it.key());
  // Blocks until the user answers or the call ends, and the workflow may change meanwhile. That is
  // why set_schedule below runs its own checks again and can still fail after a yes.
  if (!confirmer->confirm(proposal, call))
    return ToolResult::failure("用户没有同意为工作流 `" + *id + "` 添加定时调度，未做任何更改。");

  // Copied before `config` is moved away, since the answer names the zone in use even when the
  // call gave none.
  const std::string used_zone = config.timezone;
  if (auto set = service.set_schedule(*id, std::move(config), inputs, std::nullopt, held); !set)
    return ToolResult::failure(set.error().to_string());
  return tool_success("已为工作流 `" + *id + "` 添加定时调度: cron=" + *cron + " (tz=" + used_zone + ")，现已生效。");
}

ScheduleToolAnswer remove_schedule(ScheduleService& service, const Json& arguments) {
  const std::string* id = text_member(arguments, "workflow_id");
  if (id == nullptr) return std::unexpected(std::string("缺少 workflow_id 参数"));
  // Nothing is looked up first, so a workflow without a schedule, or an unknown id, gets the same
  // success text.
  service.remove_schedule(*id);
  return tool_success("已移除工作流 `" + *id + "` 的定时调度。");
}

}  // namespace

ScheduleToolAnswer handle_schedule_tool(ScheduleService& service, ScheduleConfirmer* confirmer, const Json& arguments,
                                        const ScheduleCall& call) {
  const std::string* given = text_member(arguments, "action");
  // A missing action, or one that is no string, reads as "list", the branch that changes nothing.
  const std::string action = given != nullptr ? *given : "list";
  if (action == "list") return list_schedules(service);
  if (action == "add") return add_schedule(service, confirmer, arguments, call);
  if (action == "remove") return remove_schedule(service, arguments);
  return ToolResult::failure("未知操作: " + action + "。可用: list/add/remove");
}

void register_schedule_tool(tools::ToolRegistry& registry, std::weak_ptr<ScheduleService> service,
                            std::shared_ptr<ScheduleConfirmer> confirmer) {
  registry.set_schedule_tool_callback(std::make_shared<const tools::ScheduleToolCallback>(
      [service = std::move(service), confirmer = std::move(confirmer)](const Json& arguments,
                                                                       const tools::ToolCtx& ctx) -> tools::ToolOutcome {
        // The lock keeps the service alive until this call has returned, including the time spent
        // waiting for the user's answer.
        auto live = service.lock();
        if (!live) return ToolResult::failure(std::string(kScheduleEngineClosed));
        return handle_schedule_tool(*live, confirmer.get(), arguments,
                                    ScheduleCall{.stop = ctx.stop, .deadline = ctx.deadline,
                                                 .shown_arguments = ctx.shown_arguments});
      }));
}

}  // namespace velkor::wfengine
