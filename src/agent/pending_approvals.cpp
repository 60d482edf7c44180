#include "agent/pending_approvals.hpp"

#include <algorithm>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "agent/events.hpp"
#include "agent/pending_requests.hpp"
#include "agent/prompt_desk.hpp"
#include "utils/uuid.hpp"

namespace velkor::agent {
namespace {

using Instant = PromptInstant;

void wake_answer_waits(const SharedSignals& signals) { prompt_desk(signals).waits->wake(); }

// Ages are counted in whole seconds, so an answer lives until 300 s have passed.
bool older_than(Instant since, Instant now, std::chrono::seconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) > limit;
}

}  // namespace

bool is_session_approved(const SharedSignals& signals, std::string_view conversation_id, std::string_view tool) {
  auto book = prompt_desk(signals).book.read();
  auto it = book->session_approvals.find(std::string(conversation_id));
  return it != book->session_approvals.end() && it->second.contains(std::string(tool));
}

void approve_session_tool(const SharedSignals& signals, std::string_view conversation_id, std::string_view tool) {
  prompt_desk(signals).book.lock()->session_approvals[std::string(conversation_id)].emplace(tool);
}

void clear_session_approvals(const SharedSignals& signals, std::string_view conversation_id) {
  prompt_desk(signals).book.lock()->session_approvals.erase(std::string(conversation_id));
}

void set_security_result(const SharedSignals& signals, std::string_view action_id, bool approved, const Clock& clock) {
  const Instant now = clock.now();
  {
    prompt_desk(signals).book.lock()->security_answers[std::string(action_id)] = RecordedSecurityAnswer{approved, now};
  }
  wake_answer_waits(signals);
}

SecurityAnswer check_security_result(const SharedSignals& signals, std::string_view action_id, const Clock& clock) {
  const Instant now = clock.now();
  auto book = prompt_desk(signals).book.lock();
  auto& answers = book->security_answers;
  std::erase_if(answers, [now](const auto& entry) {
    return older_than(entry.second.recorded_at, now, kSecurityAnswerMaxAge);
  });
  auto it = answers.find(std::string(action_id));
  if (it == answers.end()) return SecurityAnswer::NoAnswerYet;
  const bool approved = it->second.approved;
  answers.erase(it);
  return approved ? SecurityAnswer::Approved : SecurityAnswer::Denied;
}

SecurityAnswerReceipt answer_security_prompt(const SharedSignals& signals, std::string_view action_id, bool approved,
                                             bool for_conversation, const Clock& clock) {
  const Instant now = clock.now();
  SecurityAnswerReceipt receipt;
  {
    auto book = prompt_desk(signals).book.lock();
    std::erase_if(book->settled_answers,
                  [now](const auto& entry) { return now - entry.second.answered_at >= kAnswerLife; });
    const std::string id(action_id);
    if (auto settled = book->settled_answers.find(id); settled != book->settled_answers.end()) {
      return {AnswerReceipt::AlreadyAnswered, settled->second.approved, settled->second.for_conversation, std::nullopt};
    }
    auto prompt = book->security_prompts.find(id);
    if (prompt == book->security_prompts.end()) return receipt;
    const bool session = approved && for_conversation;
    // The approval for the conversation is in place before the answer wakes the run, so its next call of the
    // same tool finds it.
    if (session) book->session_approvals[prompt->second.conversation_id].insert(prompt->second.session_key());
    book->security_answers[id] = RecordedSecurityAnswer{approved, now};
    book->settled_answers[id] = SettledAnswer{approved, session, now};
    receipt = {AnswerReceipt::Taken, approved, session, prompt->second};
  }
  wake_answer_waits(signals);
  return receipt;
}

PollOutcome<bool> wait_for_security_answer(const SharedSignals& signals, std::string_view action_id,
                                           const Clock& clock, std::stop_token stop, std::chrono::nanoseconds life) {
  return wait_for_answer(
      signals, clock, std::move(stop),
      [&]() -> std::optional<bool> {
        switch (check_security_result(signals, action_id, clock)) {
          case SecurityAnswer::Approved: return true;
          case SecurityAnswer::Denied: return false;
          case SecurityAnswer::NoAnswerYet: break;
        }
        return std::nullopt;
      },
      life);
}

void open_user_input(const SharedSignals& signals, std::string_view action_id, const Clock& clock) {
  const Instant now = clock.now();
  prompt_desk(signals).book.lock()->user_inputs[std::string(action_id)] = OpenInput{now, std::nullopt, std::nullopt};
}

namespace {

bool record_user_input(const SharedSignals& signals, std::string_view action_id, std::string answer) {
  {
    auto book = prompt_desk(signals).book.lock();
    auto& inputs = book->user_inputs;
    auto it = inputs.find(std::string(action_id));
    if (it == inputs.end()) return false;
    it->second.answer = std::move(answer);
    it->second.cancelled = false;
  }
  wake_answer_waits(signals);
  return true;
}

bool mark_user_input_cancelled(ApprovalBook& book, std::string_view action_id) {
  auto it = book.user_inputs.find(std::string(action_id));
  if (it == book.user_inputs.end()) return false;
  it->second.answer.reset();
  it->second.cancelled = true;
  return true;
}

// Takes the reply of the request (closing it) once there is one.
std::optional<UserInputReply> take_reply(ApprovalBook& book, std::string_view action_id) {
  auto it = book.user_inputs.find(std::string(action_id));
  if (it == book.user_inputs.end() || (!it->second.answer && !it->second.cancelled)) return std::nullopt;
  UserInputReply reply{it->second.cancelled, std::move(it->second.answer).value_or(std::string())};
  book.user_inputs.erase(it);
  return reply;
}

std::optional<std::string> reply_text(std::optional<UserInputReply> reply) {
  if (!reply) return std::nullopt;
  if (reply->cancelled) return std::string(kUserInputCancelled);
  return std::move(reply->answer);
}

}  // namespace

bool submit_user_input(const SharedSignals& signals, std::string_view action_id, std::string answer) {
  return record_user_input(signals, action_id, std::move(answer));
}

bool cancel_user_input(const SharedSignals& signals, std::string_view action_id) {
  const bool marked = mark_user_input_cancelled(*prompt_desk(signals).book.lock(), action_id);
  if (marked) wake_answer_waits(signals);
  return marked;
}

std::optional<UserInputReply> poll_user_input_reply(const SharedSignals& signals, std::string_view action_id,
                                                    const Clock& clock) {
  const Instant now = clock.now();
  auto book = prompt_desk(signals).book.lock();
  std::erase_if(book->user_inputs, [now](const auto& entry) { return now - entry.second.opened_at > kUserInputMaxAge; });
  return take_reply(*book, action_id);
}

void record_security_prompt(const SharedSignals& signals, std::string_view action_id, SecurityPrompt prompt) {
  prompt_desk(signals).book.lock()->security_prompts.insert_or_assign(std::string(action_id), std::move(prompt));
}

std::optional<SecurityPrompt> find_security_prompt(const SharedSignals& signals, std::string_view action_id) {
  auto book = prompt_desk(signals).book.read();
  auto it = book->security_prompts.find(std::string(action_id));
  if (it == book->security_prompts.end()) return std::nullopt;
  return it->second;
}

void forget_security_prompt(const SharedSignals& signals, std::string_view action_id) {
  prompt_desk(signals).book.lock()->security_prompts.erase(std::string(action_id));
}

std::optional<std::string> poll_user_input_response(const SharedSignals& signals, std::string_view action_id,
                                                    const Clock& clock) {
  return reply_text(poll_user_input_reply(signals, action_id, clock));
}

// ---- filed approvals and requests for input (pending_requests.hpp) ----

std::string rfc3339_compact(Clock::Wall::time_point t) {
  const auto since_epoch = t.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                 utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  return text + "+00:00";
}

void to_json(Json& j, const PendingApproval& approval) {
  j = Json::object();
  j["action_id"] = approval.action_id;
  j["kind"] = approval.kind;
  j["title"] = approval.title;
  j["content"] = approval.content;
  j["metadata"] = approval.metadata;
  j["created_at"] = approval.created_at;
}

void to_json(Json& j, const PendingInput& input) {
  j = Json::object();
  j["action_id"] = input.action_id;
  j["title"] = input.title;
  j["prompt"] = input.prompt;
  j["input_type"] = input.input_type;
  j["created_at"] = input.created_at;
  auto optional = [&j](const char* key, const auto& value) {
    if (value) {
      j[key] = *value;
    } else {
      j[key] = nullptr;
    }
  };
  optional("icon_path", input.icon_path);
  optional("default_name", input.default_name);
  optional("default_shortcut", input.default_shortcut);
  optional("default_note", input.default_note);
  optional("default_stage", input.default_stage);
  optional("rel_x", input.rel_x);
  optional("rel_y", input.rel_y);
  j["sensitive"] = input.sensitive;
}

namespace {

bool stale(Instant since, Instant now) { return now - since >= kPendingRequestMaxAge; }

void sweep_approvals(ApprovalShelf& shelf, Instant now) {
  std::erase_if(shelf.pending, [now](const auto& entry) { return stale(entry.second.stored_at, now); });
}

void sweep_inputs(ApprovalBook& book, Instant now) {
  std::erase_if(book.user_inputs, [now](const auto& entry) { return stale(entry.second.opened_at, now); });
}

}  // namespace

namespace approval {

std::string add(const SharedSignals& signals, std::string kind, std::string title, std::string content, Json metadata,
                const Clock& clock) {
  PendingApproval approval{new_uuid_v4(), std::move(kind), std::move(title), std::move(content), std::move(metadata),
                           rfc3339_compact(clock.wall_now())};
  auto id = approval.action_id;
  auto filed = prompt_desk(signals).filed.lock();
  auto& shelf = filed->shelf;
  sweep_approvals(shelf, clock.now());
  shelf.pending.insert_or_assign(id, StoredApproval{std::move(approval), clock.now()});
  return id;
}

std::optional<PendingApproval> get(const SharedSignals& signals, std::string_view action_id, const Clock& clock) {
  auto filed = prompt_desk(signals).filed.lock();
  auto& shelf = filed->shelf;
  sweep_approvals(shelf, clock.now());
  auto it = shelf.pending.find(std::string(action_id));
  if (it == shelf.pending.end()) return std::nullopt;
  return it->second.approval;
}

std::optional<PendingApproval> remove(const SharedSignals& signals, std::string_view action_id, const Clock& clock) {
  auto filed = prompt_desk(signals).filed.lock();
  auto& shelf = filed->shelf;
  sweep_approvals(shelf, clock.now());
  auto node = shelf.pending.extract(std::string(action_id));
  if (!node) return std::nullopt;
  return std::move(node.mapped().approval);
}

void restore(const SharedSignals& signals, PendingApproval approval, const Clock& clock) {
  std::string id = approval.action_id;
  prompt_desk(signals).filed.lock()->shelf.pending.insert_or_assign(std::move(id), StoredApproval{std::move(approval), clock.now()});
}

std::optional<FiledApproval> find_locked(ApprovalShelf& shelf, std::string_view action_id, Instant now) {
  sweep_approvals(shelf, now);
  auto it = shelf.pending.find(std::string(action_id));
  if (it == shelf.pending.end()) return std::nullopt;
  return FiledApproval{.approval = &it->second.approval, .filed_at = it->second.stored_at};
}

bool remove_locked(ApprovalShelf& shelf, std::string_view action_id) {
  return shelf.pending.erase(std::string(action_id)) > 0;
}

}  // namespace approval

events::UserInputRequest user_input_request_event(const PendingInput& input) {
  return events::UserInputRequest{.action_id = input.action_id,
                                  .title = input.title,
                                  .prompt = input.prompt,
                                  .sensitive = input.sensitive,
                                  .input_type = input.input_type.empty() ? std::string("text") : input.input_type,
                                  .icon_path = input.icon_path,
                                  .default_name = input.default_name,
                                  .default_shortcut = input.default_shortcut,
                                  .rel_x = input.rel_x,
                                  .rel_y = input.rel_y,
                                  .default_note = input.default_note,
                                  .default_stage = input.default_stage};
}

bool typed_input(std::string_view input_type) {
  static constexpr std::string_view kStructured[] = {"screenshot", "region", "mouse_pos", "color", "icon_confirm", "step_form"};
  return std::find(std::begin(kStructured), std::end(kStructured), input_type) == std::end(kStructured);
}

bool sensitive_by_default(std::string_view input_type) { return typed_input(input_type); }

namespace user_input {

std::string add(const SharedSignals& signals, PendingInput request, const Clock& clock) {
  request.action_id = new_uuid_v4();
  request.created_at = rfc3339_compact(clock.wall_now());
  auto id = request.action_id;
  auto book = prompt_desk(signals).book.lock();
  sweep_inputs(*book, clock.now());
  book->user_inputs.insert_or_assign(id, OpenInput{clock.now(), std::nullopt, std::move(request)});
  return id;
}

std::optional<PendingInput> get(const SharedSignals& signals, std::string_view action_id) {
  auto book = prompt_desk(signals).book.read();
  auto it = book->user_inputs.find(std::string(action_id));
  if (it == book->user_inputs.end() || !it->second.request) return std::nullopt;
  return it->second.request;
}

std::optional<PendingInput> submit(const SharedSignals& signals, std::string_view action_id, std::string answer,
                                   const Clock& clock) {
  std::optional<PendingInput> request;
  {
    auto book = prompt_desk(signals).book.lock();
    sweep_inputs(*book, clock.now());
    auto it = book->user_inputs.find(std::string(action_id));
    if (it == book->user_inputs.end() || !it->second.request) return std::nullopt;
    it->second.answer = std::move(answer);
    it->second.cancelled = false;
    request = it->second.request;
  }
  wake_answer_waits(signals);
  return request;
}

void cancel(const SharedSignals& signals, std::string_view action_id) {
  const bool marked = mark_user_input_cancelled(*prompt_desk(signals).book.lock(), action_id);
  if (marked) wake_answer_waits(signals);
}

std::optional<std::string> poll_response(const SharedSignals& signals, std::string_view action_id, const Clock& clock) {
  auto book = prompt_desk(signals).book.lock();
  sweep_inputs(*book, clock.now());
  return reply_text(take_reply(*book, action_id));
}

}  // namespace user_input

}  // namespace velkor::agent
