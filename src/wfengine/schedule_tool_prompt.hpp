#pragma once
// The confirmer the program gives the schedule_cron tool: it puts the proposed schedule to the user as a
// security prompt (the window's usual approve/deny question, answered under a fresh action id in the
// shared run signals) and waits for the answer within the prompts' usual bound and the call's own stop and
// deadline. A cancelled or unanswered prompt is withdrawn and counts as a no.

#include <memory>

#include "core/signals.hpp"
#include "utils/cancel.hpp"
#include "wfengine/schedule_tool.hpp"

namespace velkor {
class Clock;
}
namespace velkor::agent {
class EventEmitter;
}

namespace velkor::wfengine {

class PromptScheduleConfirmer final : public ScheduleConfirmer {
 public:
  // `emitter` carries the prompt to the window; it must outlive the confirmer. `closing` ends a wait early:
  // the program's shutdown switch, never a conversation's stop (that reaches the call through its own).
  PromptScheduleConfirmer(SharedSignals signals, agent::EventEmitter& emitter, const Clock& clock, CancelFlag closing);

  bool confirm(const ScheduleProposal& proposal, const ScheduleCall& call) override;

 private:
  SharedSignals signals_;
  agent::EventEmitter& emitter_;
  const Clock& clock_;
  CancelFlag closing_;
};

}  // namespace velkor::wfengine
