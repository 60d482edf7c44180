// Answers to the model's requests for input. The answer itself is never logged.
#include "app/approvals/approvals.hpp"
#include "core/texts.hpp"
#include "src/interaction/interaction.hpp"
#include "utils/log.hpp"

namespace velkor::shell::interaction {

Answer Interaction::submit_user_input(const std::string& action_id, std::string value) {
  auto request = approvals().answer_input(action_id, std::move(value));
  if (!request) return std::unexpected(render(TextCode::InputRequestMissing, {action_id}));
  VLOG_INFO("[USER_INPUT] submitted: title={}, sensitive={}", request->title, request->sensitive);
  return std::string("submitted");
}

Answer Interaction::reject_user_input(const std::string& action_id) {
  approvals().refuse_input(action_id);
  VLOG_INFO("[USER_INPUT] cancelled: {}", action_id);
  return std::string("cancelled");
}

}  // namespace velkor::shell::interaction
