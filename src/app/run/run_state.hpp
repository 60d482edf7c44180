#pragma once
// The run service's own state (private to it: only run_service.cpp and refine_turn.cpp include this): the
// conversation backup and the instruction, the execution record, the pause and mode switches (with the
// conversation each mode was left with), the hand-off wake-ups put off while a run was busy, and the stamps of the latest
// run. The pieces beside the service ask it through its operations; none holds a cell.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/pending_services.hpp"
#include "app/run/run_service.hpp"
#include "utils/clock.hpp"
#include "utils/locked.hpp"

namespace velkor::app::run {

struct RunService::State {
  // `clock` stamps the run times; it must outlive the state.
  explicit State(const Clock& clock) : clock(&clock) {}

  const Clock* clock;
  Locked<SessionState> session;
  Locked<ExecutionState> execution;
  // Shared with every runtime of a run, which reads it between steps.
  std::shared_ptr<std::atomic<bool>> pause_flag = std::make_shared<std::atomic<bool>>(false);
  RwLocked<std::string> current_mode{std::string("leader")};
  Locked<std::vector<std::string>> deferred_wakes;
  // By mode, the conversation the user left it with at the last switch away; a switch back hands it over.
  Locked<std::map<std::string, std::string>> left_conversations;
  std::atomic<std::uint64_t> process_started_at_ms{0};
  std::atomic<std::uint64_t> completed_at_ms{0};
};

}  // namespace velkor::app::run
