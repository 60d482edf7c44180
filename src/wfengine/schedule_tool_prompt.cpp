#include "wfengine/schedule_tool_prompt.hpp"

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <variant>

#include "agent/events.hpp"
#include "agent/pending_approvals.hpp"
#include "agent/security_gate.hpp"
#include "utils/clock.hpp"
#include "utils/uuid.hpp"
#include "workflow/cron.hpp"
#include "workflow/json_write.hpp"

namespace velkor::wfengine {
namespace {

constexpr std::string_view kToolName = "schedule_cron";

// A fire time as the schedule's own clock reads it (the cron text's hours are that zone's), else in UTC.
std::string fire_text(const ScheduleProposal& p, workflow::Timestamp t) {
  if (auto zone = workflow::schedule_timezone(p.config.timezone)) return workflow::format_in_zone(t, *zone);
  return workflow::format_timestamp(t);
}

// What the prompt shows as the call's parameters: the schedule and the names of the inputs, never values.
std::string proposal_params(const ScheduleProposal& p) {
  Json out = Json::object();
  out["workflow_id"] = p.workflow_id;
  out["cron"] = p.config.cron;
  out["timezone"] = p.config.timezone;
  out["inputs"] = p.input_names;
  Json fires = Json::array();
  for (const auto& t : p.next_fires) fires.push_back(fire_text(p, t));
  out["next_runs"] = std::move(fires);
  return dump_compact(out);
}

std::string proposal_reason(const ScheduleProposal& p) {
  std::string text = "模型请求为工作流「" + p.workflow_name + "」(" + p.workflow_id + ") 添加定时调度：cron=" +
                     p.config.cron + " (tz=" + p.config.timezone + ")。之后它会在无人值守时自动运行。";
  if (!p.next_fires.empty()) text += "下次运行：" + fire_text(p, p.next_fires.front()) + "。";
  return text;
}

}  // namespace

PromptScheduleConfirmer::PromptScheduleConfirmer(SharedSignals signals, agent::EventEmitter& emitter,
                                                 const Clock& clock, CancelFlag closing)
    : signals_(std::move(signals)), emitter_(emitter), clock_(clock), closing_(std::move(closing)) {}

bool PromptScheduleConfirmer::confirm(const ScheduleProposal& proposal, const ScheduleCall& call) {
  const std::string action_id = new_uuid_v4();
  agent::record_security_prompt(signals_, action_id, agent::SecurityPrompt{.conversation_id = {}, .tool = std::string(kToolName)});
  emitter_.emit(agent::events::SecurityCheck{.action_id = action_id, .tool = std::string(kToolName),
                                             .params = proposal_params(proposal), .risk = RiskLevel::Medium,
                                             .reason = proposal_reason(proposal)});
  // The wait ends with the call (its stop, its deadline) or at the program's stop, whichever comes first.
  const StopSource waiting = StopSource::linked_to(call.stop);
  const std::stop_callback exiting(closing_.token(), [&waiting] { waiting.request_stop(); });
  std::chrono::nanoseconds life = agent::kAnswerLife;
  if (call.deadline) life = std::clamp<std::chrono::nanoseconds>(*call.deadline - clock_.now(), {}, life);
  auto outcome = agent::wait_for_security_answer(signals_, action_id, clock_, waiting.token(), life);
  agent::forget_security_prompt(signals_, action_id);
  if (const bool* approved = std::get_if<bool>(&outcome)) return *approved;
  agent::emit_prompt_timeout(&emitter_, action_id);
  return false;
}

}  // namespace velkor::wfengine
