#include "app/run/run_state.hpp"

#include <utility>

#include "app/run/live_agents.hpp"

namespace velkor::app {

RunState::RunState(const Clock& clock)
    : clock_(&clock),
      agents_(std::make_shared<run::LiveAgents>()),
      pause_flag_(std::make_shared<std::atomic<bool>>(false)),
      current_mode_(std::make_shared<RwLocked<std::string>>(std::string("leader"))),
      signals_(new_shared_signals()),
      event_seq_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

RunState::~RunState() = default;

void RunState::record_process_start() { stamps().record_start(); }

std::int64_t RunState::elapsed_since_process_start() const {
  return seconds_since_stamp(process_started_at_ms_.load(), *clock_);
}
std::int64_t RunState::elapsed_since_completion() const {
  return seconds_since_stamp(completed_at_ms_.load(), *clock_);
}

std::optional<session::SessionText> RunState::backed_up_conversation() {
  auto session = session_.lock_checked();
  if (!session) return std::nullopt;
  return (*session)->backup;
}

std::optional<bool> RunState::pending_workflow_enhanced() {
  auto session = session_.lock_checked();
  if (!session) return std::nullopt;
  return (*session)->pending_workflow_enhanced;
}

bool RunState::keep_pending_workflow_enhanced(std::optional<bool> choice) {
  auto session = session_.lock_checked();
  if (!session) return false;
  (*session)->pending_workflow_enhanced = choice;
  return true;
}

std::optional<bool> RunState::take_pending_workflow_enhanced() {
  auto session = session_.lock_checked();
  if (!session) return std::nullopt;
  return std::exchange((*session)->pending_workflow_enhanced, std::nullopt);
}

}  // namespace velkor::app
