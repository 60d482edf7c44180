// Pending approvals: a principle the model proposed, a critical desktop action. The application's prompt
// owner answers them; these commands only word its outcome for the window.
#include "app/approvals/approvals.hpp"
#include "app/interaction/interaction_fields.hpp"
#include "src/interaction/interaction.hpp"

namespace velkor::shell::interaction {

Interaction::Interaction(const app::Approvals& approvals, InteractionDeps deps)
    : approvals_(approvals), deps_(std::move(deps)) {}

Answer Interaction::approve_pending(const std::string& action_id) {
  if (auto done = approvals().answer_filed(action_id, true); !done) return std::unexpected(std::move(done.error().text));
  return std::string("approved");
}

Answer Interaction::reject_pending(const std::string& action_id) {
  if (auto done = approvals().answer_filed(action_id, false); !done) return std::unexpected(std::move(done.error().text));
  return std::string("rejected");
}

void to_json(Json& j, const PendingApprovalDetails& details) {
  j = records::write_record<app::interaction::interaction_fields::kApprovalRec>(details);
}

std::expected<PendingApprovalDetails, std::string> Interaction::pending_details(const std::string& action_id) {
  auto record = approvals().filed(action_id);
  if (!record) return std::unexpected(std::move(record.error().text));
  return PendingApprovalDetails{std::move(*record)};
}

}  // namespace velkor::shell::interaction
