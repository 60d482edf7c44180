#include "app/approvals/approvals.hpp"

#include "agent/pending_approvals.hpp"
#include "utils/log.hpp"

namespace velkor::app {

SecurityAnswered Approvals::answer_security(std::string_view action_id, SecurityChoice choice,
                                            std::optional<std::string_view> named_tool) const {
  if (choice == SecurityChoice::Reject) {
    agent::set_security_result(signals_, action_id, false, *clock_);
    return SecurityAnswered::Rejected;
  }
  SecurityAnswered answered = SecurityAnswered::Approved;
  if (choice == SecurityChoice::ApproveForConversation) {
    if (auto prompt = agent::find_security_prompt(signals_, action_id)) {
      agent::approve_session_tool(signals_, prompt->conversation_id, prompt->session_key());
      if (named_tool && *named_tool != prompt->tool) {
        VLOG_WARN("[SECURITY] session approval names tool={} but the prompt asked about {}; approving {}", *named_tool,
                  prompt->tool, prompt->session_key());
      }
      VLOG_INFO("[SECURITY] Approve session: {}, action={}", prompt->session_key(), action_id);
      answered = SecurityAnswered::ApprovedForConversation;
    } else {
      VLOG_INFO("[SECURITY] Approve session without a waiting prompt (approved once): action={}", action_id);
    }
  }
  // The session approval is in place before the answer wakes the run, so its next call of the same tool
  // finds it.
  agent::set_security_result(signals_, action_id, true, *clock_);
  return answered;
}

std::optional<agent::PendingInput> Approvals::answer_input(std::string_view action_id, std::string value) const {
  return agent::user_input::submit(signals_, action_id, std::move(value), *clock_);
}

void Approvals::refuse_input(std::string_view action_id) const { agent::user_input::cancel(signals_, action_id); }

}  // namespace velkor::app
