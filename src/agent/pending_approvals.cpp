#include "agent/pending_approvals.hpp"

#include <unordered_map>
#include <unordered_set>

namespace velkor::agent {
namespace {

using Instant = Clock::Steady::time_point;

struct RecordedAnswer {
  bool approved = false;
  Instant recorded_at;
};

struct PendingInput {
  Instant opened_at;
  std::optional<std::string> answer;
};

// Kept inside the run signals, under their lock.
struct ApprovalBook {
  std::unordered_map<std::string, std::unordered_set<std::string>> session_approvals;  // by conversation id
  std::unordered_map<std::string, RecordedAnswer> security_answers;                    // by action id
  std::unordered_map<std::string, PendingInput> user_inputs;                           // by action id
};

// Ages are counted in whole seconds, so an answer lives until 300 s have passed.
bool older_than(Instant since, Instant now, std::chrono::seconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) > limit;
}

}  // namespace

bool is_session_approved(const SharedSignals& signals, std::string_view conversation_id, std::string_view tool) {
  auto guard = signals.read();
  const ApprovalBook* book = guard->find_extension<ApprovalBook>();
  if (book == nullptr) return false;
  auto it = book->session_approvals.find(std::string(conversation_id));
  return it != book->session_approvals.end() && it->second.contains(std::string(tool));
}

void approve_session_tool(const SharedSignals& signals, std::string_view conversation_id, std::string_view tool) {
  auto guard = signals.write();
  guard->extension<ApprovalBook>().session_approvals[std::string(conversation_id)].emplace(tool);
}

void clear_session_approvals(const SharedSignals& signals, std::string_view conversation_id) {
  auto guard = signals.write();
  guard->extension<ApprovalBook>().session_approvals.erase(std::string(conversation_id));
}

void set_security_result(const SharedSignals& signals, std::string_view action_id, bool approved, const Clock& clock) {
  const Instant now = clock.now();
  auto guard = signals.write();
  guard->extension<ApprovalBook>().security_answers[std::string(action_id)] = RecordedAnswer{approved, now};
}

SecurityAnswer check_security_result(const SharedSignals& signals, std::string_view action_id, const Clock& clock) {
  const Instant now = clock.now();
  auto guard = signals.write();
  auto& answers = guard->extension<ApprovalBook>().security_answers;
  std::erase_if(answers, [now](const auto& entry) {
    return older_than(entry.second.recorded_at, now, kSecurityAnswerMaxAge);
  });
  auto it = answers.find(std::string(action_id));
  if (it == answers.end()) return SecurityAnswer::NoAnswerYet;
  const bool approved = it->second.approved;
  answers.erase(it);
  return approved ? SecurityAnswer::Approved : SecurityAnswer::Denied;
}

void open_user_input(const SharedSignals& signals, std::string_view action_id, const Clock& clock) {
  const Instant now = clock.now();
  auto guard = signals.write();
  guard->extension<ApprovalBook>().user_inputs[std::string(action_id)] = PendingInput{now, std::nullopt};
}

namespace {

bool record_user_input(const SharedSignals& signals, std::string_view action_id, std::string answer) {
  auto guard = signals.write();
  auto& inputs = guard->extension<ApprovalBook>().user_inputs;
  auto it = inputs.find(std::string(action_id));
  if (it == inputs.end()) return false;
  it->second.answer = std::move(answer);
  return true;
}

}  // namespace

bool submit_user_input(const SharedSignals& signals, std::string_view action_id, std::string answer) {
  return record_user_input(signals, action_id, std::move(answer));
}

bool cancel_user_input(const SharedSignals& signals, std::string_view action_id) {
  return record_user_input(signals, action_id, std::string(kUserInputCancelled));
}

std::optional<std::string> poll_user_input_response(const SharedSignals& signals, std::string_view action_id,
                                                    const Clock& clock) {
  const Instant now = clock.now();
  auto guard = signals.write();
  auto& inputs = guard->extension<ApprovalBook>().user_inputs;
  std::erase_if(inputs, [now](const auto& entry) { return now - entry.second.opened_at > kUserInputMaxAge; });
  auto it = inputs.find(std::string(action_id));
  if (it == inputs.end() || !it->second.answer) return std::nullopt;
  std::string answer = std::move(*it->second.answer);
  inputs.erase(it);
  return answer;
}

}  // namespace velkor::agent
