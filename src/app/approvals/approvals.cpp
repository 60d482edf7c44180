/*
 * Turns a user's answer into a recorded result for whatever waits under an action id, be it a
 * filed approval, a security prompt or a request for input. An answer first looks for a filed
 * approval: a desktop action is resolved through answer_record, another kind is left pending, and
 * with nothing filed the answer goes to answer_security. answer_filed reaches the same
 * answer_record, which hands an approved principle to grant_principle. Pending state lives in the
 * shared signals, so the methods are const and keep nothing between calls. The doors are told only
 * after an answer has been taken.
 */
#include "app/approvals/approvals.hpp"

#include "agent/desktop_approval.hpp"
#include "agent/pending_approvals.hpp"
#include "core/texts.hpp"
#include "memory/tenets.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::app {
namespace {

// Compared with the kind of a filed record: the one kind besides the desktop action that an
// approval can grant.
constexpr std::string_view kPrincipleKind = "tenet";

ApprovalError missing(std::string_view action_id) {
  return ApprovalError{ApprovalError::Code::Missing, render(TextCode::ApprovalMissing, {std::string(action_id)})};
}

// The match is exact and case-sensitive. "high" gives High, while "High", "medium", a number, an
// absent key or metadata that is no object all end at Medium.
memory::TenetPriority priority_of(const Json& metadata) {
  if (metadata.is_object()) {
    auto it = metadata.find("priority");
    if (it != metadata.end() && it->is_string()) {
      const auto& p = it->get_ref<const std::string&>();
      if (p == "critical") return memory::TenetPriority::Critical;
      if (p == "high") return memory::TenetPriority::High;
      if (p == "low") return memory::TenetPriority::Low;
    }
  }
  return memory::TenetPriority::Medium;
}

// Trims white space first and trailing slashes second, so " /work/app// " becomes "/work/app". A
// path of nothing but slashes, such as "/", ends up empty and counts as no project at all.
std::optional<std::string> project_path_of(const Json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  auto it = metadata.find("project_path");
  if (it == metadata.end() || !it->is_string()) return std::nullopt;
  std::string_view path = trim_white_space(it->get_ref<const std::string&>());
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

SecurityAnswered how_of(bool approved) { return approved ? SecurityAnswered::Approved : SecurityAnswered::Rejected; }

}  // namespace

std::expected<PromptAnswered, ApprovalError> Approvals::answer(std::string_view action_id, SecurityChoice choice,
                                                               std::optional<std::string_view> named_tool) const {
  const bool approved = choice != SecurityChoice::Reject;
  // The filed record is looked up before the security prompt, so it wins when an id could mean
  // either. For a desktop action both forms of approval collapse into the same yes.
  if (auto record = agent::approval::get(signals_, action_id, *clock_)) {
    if (record->kind == agent::desktop_approval::kDesktopActionKind) {
      auto answered = answer_record(*record, approved);
      // A failed answer is not announced, so the other doors keep their card.
      if (answered) tell_answered(action_id);
      return answered;
    }
    // A principle is stored only when the user grants it as one, in the dialog that shows it: a yes given
    // to a security prompt under its id is recorded for the id and grants nothing. Nothing is told either:
    // the proposal still waits, and a door told it was answered would take its question down.
    agent::set_security_result(signals_, action_id, approved, *clock_);
    VLOG_INFO("[SECURITY] answer names a pending {} approval, left pending: action={}", record->kind, action_id);
    return PromptAnswered{PromptKind::FiledUntouched, how_of(approved)};
  }
  auto answered = answer_security(action_id, choice, named_tool);
  if (!answered) return std::unexpected(std::move(answered.error()));
  tell_answered(action_id);
  return PromptAnswered{PromptKind::Security, *answered};
}

// Unlike answer, this never falls through to a security prompt, and it can grant a principle.
// answer_record does not announce anything itself, so each of its callers does so on success.
std::expected<PromptAnswered, ApprovalError> Approvals::answer_filed(std::string_view action_id, bool approved) const {
  auto record = agent::approval::get(signals_, action_id, *clock_);
  if (!record) return std::unexpected(missing(action_id));
  auto answered = answer_record(*record, approved);
  if (answered) tell_answered(action_id);
  return answered;
}

std::expected<agent::PendingApproval, ApprovalError> Approvals::filed(std::string_view action_id) const {
  auto record = agent::approval::get(signals_, action_id, *clock_);
  if (!record) return std::unexpected(missing(action_id));
  return std::move(*record);
}

// Works in three steps: a desktop action is resolved either way, an approval of another kind must
// be a principle, and a refusal removes the record whatever its kind.
std::expected<PromptAnswered, ApprovalError> Approvals::answer_record(const agent::PendingApproval& record,
                                                                      bool approved) const {
  if (record.kind == agent::desktop_approval::kDesktopActionKind) {
    // The waiting action takes the answer through its ticket; without one (no action waits any more) the
    // record goes and the answer says so.
    if (auto done = agent::desktop_approval::resolve(signals_, record.action_id, approved, *clock_); !done) {
      return std::unexpected(ApprovalError{ApprovalError::Code::DesktopEnded, std::move(done.error())});
    }
    return PromptAnswered{PromptKind::DesktopAction, how_of(approved)};
  }
  if (approved) {
    // Checked before anything is removed, so approving a kind without a handler leaves the record
    // filed and it can still be refused.
    if (record.kind != kPrincipleKind) {
      return std::unexpected(
          ApprovalError{ApprovalError::Code::KindUnsupported, render(TextCode::ApprovalKindUnsupported, {record.kind})});
    }
    return grant_principle(record.action_id);
  }
  // A removal that finds nothing means the record went away after the caller read it, for example
  // to a racing answer. That is reported as Missing, not as a rejection.
  if (!agent::approval::remove(signals_, record.action_id, *clock_)) return std::unexpected(missing(record.action_id));
  VLOG_INFO("[APPROVAL] rejected: {}", record.action_id);
  return PromptAnswered{record.kind == kPrincipleKind ? PromptKind::Principle : PromptKind::Other,
                        SecurityAnswered::Rejected};
}

std::expected<PromptAnswered, ApprovalError> Approvals::grant_principle(std::string_view action_id) const {
  // The proposal is claimed before the principle is written, so two grants racing for one proposal add it
  // once; a failed write files it again for a later grant.
  auto claimed = agent::approval::remove(signals_, action_id, *clock_);
  // The loser of a race between two grants stops here, before it touches the store.
  if (!claimed) return std::unexpected(missing(action_id));
  memory::Tenet tenet;
  // Copied, not moved: the claimed record must stay whole, because a failed write files it again
  // and the log line below reads it.
  tenet.content = claimed->content;
  tenet.project_path = project_path_of(claimed->metadata);
  tenet.source = memory::TenetSource::UserManual;
  // Only the content, the project path and the priority come from the proposal. The source, the
  // enforcement level and both flags are fixed here, so metadata cannot change them.
  tenet.priority = priority_of(claimed->metadata);
  tenet.enforce_level = memory::EnforceLevel::Suggestion;
  tenet.immutable = true;
  tenet.active = true;
  auto store = principles_dir_.empty() ? memory::TenetStore::open(*clock_)
                                       : memory::TenetStore::open_in(principles_dir_, *clock_);
  if (auto added = store.add(std::move(tenet)); !added) {
    // Files the whole claimed record again, so the user can retry the grant under the same id
    // after a NotWritten error.
    agent::approval::restore(signals_, *claimed, *clock_);
    return std::unexpected(ApprovalError{ApprovalError::Code::NotWritten,
                                         render(TextCode::ApprovalTenetNotWritten, {added.error().to_string()})});
  }
  VLOG_INFO("[APPROVAL] approved: title={}, kind={}", claimed->title, claimed->kind);
  return PromptAnswered{PromptKind::Principle, SecurityAnswered::Approved};
}

std::expected<SecurityAnswered, ApprovalError> Approvals::answer_security(std::string_view action_id, SecurityChoice choice,
                                                                          std::optional<std::string_view> named_tool) const {
  const bool approved = choice != SecurityChoice::Reject;
  // The receipt, not `choice`, decides everything below, because the answer that stands may be an
  // earlier one.
  const auto receipt = agent::answer_security_prompt(signals_, action_id, approved,
                                                     choice == SecurityChoice::ApproveForConversation, *clock_);
  // For an AlreadyAnswered receipt this is the standing answer. If the prompt was rejected first
  // and ApproveOnce comes second, `how` is Rejected and the error text is built from
  // ApprovalTakenRejected.
  const SecurityAnswered how = !receipt.approved          ? SecurityAnswered::Rejected
                               : receipt.for_conversation ? SecurityAnswered::ApprovedForConversation
                                                          : SecurityAnswered::Approved;
  switch (receipt.receipt) {
    case agent::AnswerReceipt::NotWaiting:
      VLOG_INFO("[SECURITY] answer to a prompt that does not wait refused: action={}", action_id);
      return std::unexpected(
          ApprovalError{ApprovalError::Code::NotWaiting, render(TextCode::ApprovalNotWaiting, {std::string(action_id)})});
    case agent::AnswerReceipt::AlreadyAnswered: {
      const TextCode taken = how == SecurityAnswered::Rejected                  ? TextCode::ApprovalTakenRejected
                             : how == SecurityAnswered::ApprovedForConversation ? TextCode::ApprovalTakenApprovedForConversation
                                                                                : TextCode::ApprovalTakenApproved;
      VLOG_INFO("[SECURITY] second answer refused: action={}", action_id);
      return std::unexpected(
          ApprovalError{ApprovalError::Code::AlreadyAnswered, render(TextCode::ApprovalAlreadyAnswered, {render(taken)})});
    }
    case agent::AnswerReceipt::Taken: break;
  }
  // Reached only for a Taken receipt. The conversation approval is logged by the session key of
  // the prompt itself; if the door names tool A while the prompt asked about B, the warning shows
  // both and the approval stays with B.
  if (how == SecurityAnswered::ApprovedForConversation) {
    if (named_tool && *named_tool != receipt.prompt->tool) {
      VLOG_WARN("[SECURITY] session approval names tool={} but the prompt asked about {}; approving {}", *named_tool,
                receipt.prompt->tool, receipt.prompt->session_key());
    }
    VLOG_INFO("[SECURITY] Approve session: {}, action={}", receipt.prompt->session_key(), action_id);
  }
  return how;
}

// The doors are told only when submit hands back a request, so a late answer to a closed request
// takes no card down.
std::optional<agent::PendingInput> Approvals::answer_input(std::string_view action_id, std::string value) const {
  auto request = agent::user_input::submit(signals_, action_id, std::move(value), *clock_);
  if (request) tell_answered(action_id);
  return request;
}

void Approvals::refuse_input(std::string_view action_id) const {
  // Read before the cancel, since afterwards there would be no telling whether a request had been
  // open.
  const bool open = agent::user_input::get(signals_, action_id).has_value();
  agent::user_input::cancel(signals_, action_id);
  if (open) tell_answered(action_id);
}

// Call this only after the answer is recorded: a door that hears it takes its question down.
// Without an emitter it does nothing.
void Approvals::tell_answered(std::string_view action_id) const {
  if (told_) told_->emit(agent::events::PromptAnswered{.action_id = std::string(action_id)});
}

}  // namespace velkor::app
