#pragma once
// The answers to what a run asks the user: a security prompt (approve once, approve the tool for the rest
// of the conversation, reject) and a request for input. Every front door that answers (the window's
// commands, the phone's routes) calls this and maps the outcome to its own protocol; the rule that binds
// an approval "for the rest of the conversation" lives here alone. The waiting run is woken by the answer
// it records, so it goes on with the answer rather than at its next look.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

class Approvals {
 public:
  // Over the run signals the runs wait on; copies answer into the same signals.
  explicit Approvals(SharedSignals signals, const Clock& clock = system_clock())
      : signals_(std::move(signals)), clock_(&clock) {}

  // Records the answer to the security prompt under `action_id`. An approval for the rest of the
  // conversation covers the tool the waiting prompt asked about, in the conversation it was asked in; the
  // tool the answering side names (`named_tool`) is never trusted, only logged when it differs. With no
  // prompt waiting under the id there is nothing to bind it to: the approval counts for that call alone.
  SecurityAnswered answer_security(std::string_view action_id, SecurityChoice choice,
                                   std::optional<std::string_view> named_tool = std::nullopt) const;

  // Records the answer to the request for input under `action_id`; the request when one was open, none
  // when nothing waits under the id (the answer is then dropped).
  std::optional<agent::PendingInput> answer_input(std::string_view action_id, std::string value) const;
  // Refuses the request for input under `action_id` (nothing when none is open).
  void refuse_input(std::string_view action_id) const;

 private:
  SharedSignals signals_;
  const Clock* clock_;
};

}  // namespace velkor::app
