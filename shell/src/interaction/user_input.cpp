// Answers to the model's requests for input. The answer itself is never logged.
#include "agent/pending_approvals.hpp"
#include "agent/pending_requests.hpp"
#include "core/texts.hpp"
#include "src/interaction/interaction.hpp"
#include "utils/log.hpp"

namespace velkor::shell::interaction {

Answer Interaction::submit_user_input(const std::string& action_id, std::string value) {
  auto request = agent::user_input::get(deps_.signals, action_id);
  if (!request) return std::unexpected(render(TextCode::InputRequestMissing, {action_id}));
  (void)agent::user_input::submit(deps_.signals, action_id, std::move(value), *deps_.clock);
  VLOG_INFO("[USER_INPUT] submitted: title={}, sensitive={}", request->title, request->sensitive);
  return std::string("submitted");
}

Answer Interaction::reject_user_input(const std::string& action_id) {
  agent::user_input::cancel(deps_.signals, action_id);
  VLOG_INFO("[USER_INPUT] cancelled: {}", action_id);
  return std::string("cancelled");
}

}  // namespace velkor::shell::interaction
