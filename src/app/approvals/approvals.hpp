#pragma once
// The answers to what a run asks the user: a security prompt (approve once, approve the tool for the rest
// of the conversation, reject), the one approval a critical desktop action waits for, a principle the
// model proposed, and a request for input. Every front door that answers (the window's commands, the
// phone's routes) calls this and maps the outcome to its own protocol; nothing else records an answer.
// The rule that binds an approval "for the rest of the conversation" lives here alone. The waiting run is
// woken by the answer it records, so it goes on with the answer rather than at its next look.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/events.hpp"
#include "agent/pending_requests.hpp"
#include "core/signals.hpp"
#include "utils/clock.hpp"

namespace velkor::app {

enum class SecurityChoice : std::uint8_t { ApproveOnce, ApproveForConversation, Reject };

// What an answer to a security prompt did.
enum class SecurityAnswered : std::uint8_t {
  Approved,                 // this call only
  ApprovedForConversation,  // the prompt's tool, in the prompt's conversation
  Rejected,
};

// What was waiting under the answered id.
enum class PromptKind : std::uint8_t {
  Security,       // a security prompt (also the answer to an id nothing was filed under)
  DesktopAction,  // a critical desktop action, now let go on or stopped
  Principle,      // a proposed principle, now kept or dropped
  Other,          // a filed approval of a kind without a handler, dropped by a refusal
  // A filed approval that only the approval commands grant or refuse (a proposed principle, a kind without
  // a handler), named by an answer to a security prompt: the answer is recorded under the id like any
  // security answer, and the approval stays pending as it was.
  FiledUntouched,
};

struct PromptAnswered {
  PromptKind prompt = PromptKind::Security;
  SecurityAnswered how = SecurityAnswered::Approved;
  bool operator==(const PromptAnswered&) const = default;
};

// Why an answer was not taken; `text` is what the window shows.
struct ApprovalError {
  enum class Code : std::uint8_t {
    Missing,          // nothing is filed under the id (or it has grown too old)
    KindUnsupported,  // a filed approval of a kind nobody grants
    DesktopEnded,     // the desktop action no longer waits (expired, cancelled, answered)
    NotWritten,       // the principle could not be stored; the proposal stays filed
    AlreadyAnswered,  // an earlier answer to the prompt was taken; the text names it
    NotWaiting,       // no prompt waits under the id any more (or never did)
  };
  Code code = Code::Missing;
  std::string text;
};

// The application owns one (Application::approvals) and every front door answers through it.
class Approvals {
 public:
  // Over the run signals the runs wait on. Granted principles go to `principles_dir`'s store (empty: the
  // stand-alone memory folder). `clock` stamps the answers and must outlive this. Every answer taken is
  // told to `told` (the windows and phones) as prompt_answered with its id, so that the doors that did not
  // answer take their card for it down; null: nobody is told.
  explicit Approvals(SharedSignals signals, std::filesystem::path principles_dir = {},
                     const Clock& clock = system_clock(), std::shared_ptr<agent::EventEmitter> told = nullptr)
      : signals_(std::move(signals)),
        principles_dir_(std::move(principles_dir)),
        clock_(&clock),
        told_(std::move(told)) {}
  // The one owner is handed on by reference, never copied.
  Approvals(const Approvals&) = delete;
  Approvals& operator=(const Approvals&) = delete;

  // Answers whatever waits under `action_id` as a security prompt's answer: a desktop action filed under it
  // goes on or stops (approve for the rest of the conversation counts as approve); any other approval filed
  // under it (a proposed principle) is left pending, since only the approval commands grant or refuse it,
  // and the answer is recorded under the id with no tool approved for the conversation (FiledUntouched),
  // told to nobody as answered; otherwise the security prompt waiting under it takes the answer.
  std::expected<PromptAnswered, ApprovalError> answer(std::string_view action_id, SecurityChoice choice,
                                                      std::optional<std::string_view> named_tool = std::nullopt) const;

  // Answers the approval filed under `action_id` (a desktop action, a principle); Missing when none is.
  std::expected<PromptAnswered, ApprovalError> answer_filed(std::string_view action_id, bool approved) const;
  // The approval filed under `action_id`, as the window shows its details.
  std::expected<agent::PendingApproval, ApprovalError> filed(std::string_view action_id) const;

  // Records the answer to the security prompt waiting under `action_id`; the first answer is taken, a later
  // one is refused naming the answer that stands, and so is one for a prompt that no longer waits. An
  // approval for the rest of the conversation covers the tool the waiting prompt asked about, in the
  // conversation it was asked in; the tool the answering side names (`named_tool`) is never trusted, only
  // logged when it differs.
  std::expected<SecurityAnswered, ApprovalError> answer_security(std::string_view action_id, SecurityChoice choice,
                                                                 std::optional<std::string_view> named_tool = std::nullopt) const;

  // Records the answer to the request for input under `action_id`; the request when one was open, none
  // when nothing waits under the id (the answer is then dropped).
  std::optional<agent::PendingInput> answer_input(std::string_view action_id, std::string value) const;
  // Refuses the request for input under `action_id` (nothing when none is open).
  void refuse_input(std::string_view action_id) const;

 private:
  std::expected<PromptAnswered, ApprovalError> answer_record(const agent::PendingApproval& record,
                                                             bool approved) const;
  std::expected<PromptAnswered, ApprovalError> grant_principle(std::string_view action_id) const;
  // Tells the doors that the prompt under `action_id` took its answer.
  void tell_answered(std::string_view action_id) const;

  SharedSignals signals_;
  std::filesystem::path principles_dir_;
  const Clock* clock_;
  std::shared_ptr<agent::EventEmitter> told_;
};

}  // namespace velkor::app
