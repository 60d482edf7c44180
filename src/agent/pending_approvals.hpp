#pragma once
// Where a waiting agent and the user's answer meet. A question to the user (a security prompt, a request
// for input) carries an action id; the application's prompt owner (app::Approvals, called by the window
// commands and the phone routes) records the answer under that id on the run's prompt desk
// (prompt_desk.hpp, reached through the run signals' handle), which wakes the agent waiting for it. Tools
// the user approved for the rest of a conversation are kept here too, per conversation, so an approval
// never outlives the conversation it was given in.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <stop_token>

#include "agent/answer_wait.hpp"
#include "utils/cancel.hpp"
#include "utils/clock.hpp"

namespace velkor::agent {

// A prompt (and a pause) waits this long for the user's answer.
inline constexpr std::chrono::seconds kAnswerLife{300};

// A recorded security answer older than this many whole seconds is dropped unread.
inline constexpr std::chrono::seconds kSecurityAnswerMaxAge{299};
// A request for input left unanswered this long is forgotten.
inline constexpr std::chrono::seconds kUserInputMaxAge{600};

// How the text-answering polls below show a refused request for input (the refusal itself is a mark, see
// UserInputReply).
inline constexpr std::string_view kUserInputCancelled = "__CANCELLED__";

// ---- session approvals ----
bool is_session_approved(const SharedSignals& signals, std::string_view conversation_id, std::string_view tool);
void approve_session_tool(const SharedSignals& signals, std::string_view conversation_id, std::string_view tool);
// Forgets the approvals of a conversation (when it is closed or replaced).
void clear_session_approvals(const SharedSignals& signals, std::string_view conversation_id);

// ---- security prompts ----
// The tool call a security prompt asks about, recorded by the gate under the prompt's action id for as
// long as it waits, so that an answer "for the rest of the conversation" is bound to that tool (or to the
// narrower grant the prompt names) and that conversation, never to a name the answering client sends.
struct SecurityPrompt {
  std::string conversation_id;
  std::string tool;
  std::string grant;  // what an approval for the conversation covers when narrower than the tool
  // The key an approval for the conversation is kept under (is_session_approved).
  const std::string& session_key() const { return grant.empty() ? tool : grant; }
};
void record_security_prompt(const SharedSignals& signals, std::string_view action_id, SecurityPrompt prompt);
std::optional<SecurityPrompt> find_security_prompt(const SharedSignals& signals, std::string_view action_id);
void forget_security_prompt(const SharedSignals& signals, std::string_view action_id);

// ---- security answers ----
enum class SecurityAnswer : std::uint8_t { Denied = 0, Approved = 1, NoAnswerYet = 2 };

// What became of a user's answer to a security prompt: taken (the first answer to a prompt that waits),
// refused because an earlier answer was taken (`approved` and `for_conversation` are that one's), or refused
// because no prompt waits under the id (answered long ago, withdrawn, timed out or never asked).
enum class AnswerReceipt : std::uint8_t { Taken, AlreadyAnswered, NotWaiting };
struct SecurityAnswerReceipt {
  AnswerReceipt receipt = AnswerReceipt::NotWaiting;
  bool approved = false;
  bool for_conversation = false;
  // The prompt answered (Taken only).
  std::optional<SecurityPrompt> prompt;
};

// The answer of a front door to the prompt waiting under `action_id`. Only the first is taken: in one step
// it approves the prompt's own grant for its conversation (with `for_conversation` and `approved`), records
// the answer and wakes the waiting run. An answer taken is remembered for kAnswerLife, so that a later one
// is told which answer stands.
SecurityAnswerReceipt answer_security_prompt(const SharedSignals& signals, std::string_view action_id, bool approved,
                                             bool for_conversation, const Clock& clock = system_clock());

// Records the user's answer with the current instant; a later answer for the same id replaces it.
void set_security_result(const SharedSignals& signals, std::string_view action_id, bool approved,
                         const Clock& clock = system_clock());
// Drops the answers that have grown too old, then takes the one recorded for the id (it is consumed).
SecurityAnswer check_security_result(const SharedSignals& signals, std::string_view action_id,
                                     const Clock& clock = system_clock());

// ---- requests for input ----
// Opens a request under the id (its age counts from now).
void open_user_input(const SharedSignals& signals, std::string_view action_id, const Clock& clock = system_clock());
// Records the answer; false when no request is open under the id.
bool submit_user_input(const SharedSignals& signals, std::string_view action_id, std::string answer);
// Marks the request refused (replacing an answer not yet taken); false when no request is open under the id.
bool cancel_user_input(const SharedSignals& signals, std::string_view action_id);
// Forgets requests that have grown too old, then takes the answer recorded for the id (the request is
// closed with it); nothing while there is none.
std::optional<std::string> poll_user_input_response(const SharedSignals& signals, std::string_view action_id,
                                                    const Clock& clock = system_clock());

// The user's reply to a request for input: an answer, or a refusal. A refusal is a mark of its own, so
// that no answer text (not even the display form kUserInputCancelled) can pass for one.
struct UserInputReply {
  bool cancelled = false;
  std::string answer;  // empty when cancelled
  bool operator==(const UserInputReply&) const = default;
};
// As poll_user_input_response, with the refusal as a mark.
std::optional<UserInputReply> poll_user_input_reply(const SharedSignals& signals, std::string_view action_id,
                                                    const Clock& clock = system_clock());

// ---- the wait ----
struct PollTimedOut {};
struct PollCancelled {};
template <typename T>
using PollOutcome = std::variant<T, PollTimedOut, PollCancelled>;

// Waits for the user's answer recorded on the prompt desk of `answers`: `look` is asked at once and again
// each time an answer is recorded there (AnswerWaits::wake), never on a timer; the wait ends with the look's
// value, at the run's stop, or when `life` has passed on `clock` with no answer.
template <typename Look>
auto wait_for_answer(const SharedSignals& answers, const Clock& clock, std::stop_token stop, Look look,
                     std::chrono::nanoseconds life = kAnswerLife)
    -> PollOutcome<typename decltype(look())::value_type> {
  const auto deadline = clock.now() + life;
  const auto waits = answer_waits(answers);
  for (;;) {
    if (stop.stop_requested()) return PollCancelled{};
    // Made before the look: an answer recorded between the look and the sleep ends the sleep at once.
    AnswerWait wait(waits, stop);
    if (auto answer = look()) return std::move(*answer);
    const auto now = clock.now();
    if (now >= deadline) return PollTimedOut{};
    clock.sleep_for(deadline - now, wait.token());
  }
}

// Waits for the user's answer to the security prompt under `action_id` (true: approved), woken by it.
PollOutcome<bool> wait_for_security_answer(const SharedSignals& signals, std::string_view action_id,
                                           const Clock& clock, std::stop_token stop,
                                           std::chrono::nanoseconds life = kAnswerLife);

}  // namespace velkor::agent
