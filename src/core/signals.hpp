#pragma once
// The run signals shared by the running agent loops and the controlling side (window commands, phone
// routes, scheduler): the stage of the one execution, its change number, its start and tool-call count,
// behind one read-write lock; the stage and the count are written by the run service alone. Every operation
// takes the lock even after a holder failed inside it: these are small structures a failed run must not
// lock everyone out of. What a run asks the user is not kept here: the handle only carries the run's prompt
// desk (agent/prompt_desk.hpp), which keeps it under locks of its own. Nor are the external agents the user
// hid: the hand-off area keeps them (handoff/hidden_agents.hpp). Nor is what the user adds to a run under way
// or what the leader is to be told at its next step: the run's inbox keeps those (core/run_inbox.hpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.hpp"
#include "utils/locked.hpp"

namespace velkor {

namespace agent {
struct PromptDesk;
}  // namespace agent

inline constexpr std::uint8_t kStageIdle = 0;
inline constexpr std::uint8_t kStageRunning = 1;
inline constexpr std::uint8_t kStageFinalizing = 2;

// "idle", "running" or "finalizing", as the pages read a stage (an unknown value reads as idle).
constexpr std::string_view execution_stage_name(std::uint8_t stage) {
  switch (stage) {
    case kStageRunning: return "running";
    case kStageFinalizing: return "finalizing";
    default: return "idle";
  }
}

struct SignalState {
  std::uint8_t execution_stage = kStageIdle;
  // The number of the last change of the stage: one more at each change, never reset, so a listener can
  // tell the newer of two changes whatever order they are told in.
  std::uint64_t execution_stage_seq = 0;
  std::optional<std::uint64_t> execution_started_at_ms;  // ms since the Unix epoch
  std::uint64_t execution_tool_calls = 0;
};

// A handle on one shared SignalState cell. Copies share the cell; a default-made handle has a fresh one.
class SharedSignals {
 public:
  using Cell = RwLocked<SignalState>;

  // Told the new stage and the change's number (execution_stage_seq) after each change of it, on the thread
  // that made the change and outside the lock. Two changes made at once on two threads may be told in either
  // order: the higher number is the later change, so a listener keeps the stage of the highest it has heard.
  using StageListener = std::function<void(std::uint8_t stage, std::uint64_t seq)>;

  SharedSignals()
      : cell_(std::make_shared<Cell>()),
        listeners_(std::make_shared<Listeners>()),
        prompt_desk_(std::make_shared<PromptDeskSlot>()) {}

  // Guards for callers that need several members at once.
  auto read() const { return cell_->read(); }
  Cell::WriteGuard write() const { return cell_->lock(); }

  std::uint8_t execution_stage() const;
  // The two writes of the stage are the run service's alone (scripts/check-stage-writers.py); every other
  // run holds a lease it lends.
  // Stores the new stage and returns the one it replaced. Idle -> running stamps the start time and
  // zeroes the tool-call count; any move to idle clears both; other moves touch nothing else.
  std::uint8_t set_execution_stage(std::uint8_t stage, const Clock& clock = system_clock()) const;
  // Idle -> running as one step under the lock, stamped as set_execution_stage does: of two starts racing
  // here exactly one wins (true).
  bool claim_running(const Clock& clock = system_clock()) const;
  // Adds a listener for every later change of the stage (all copies of this handle share them).
  void on_stage_change(StageListener listener) const;
  std::optional<std::uint64_t> execution_started_at_ms() const;
  std::uint64_t execution_tool_calls() const;
  // Adds one, saturating at the largest value; returns the new count. The run service's, as it sees a run
  // start a tool call.
  std::uint64_t inc_execution_tool_calls() const;
  // Polls the stage until it is idle (true) or the limit has passed (false). The lock is taken once
  // per poll and never held while sleeping.
  bool wait_until_idle(std::chrono::nanoseconds limit, std::chrono::nanoseconds poll,
                       const Clock& clock = system_clock()) const;

  bool same_cell(const SharedSignals& other) const noexcept { return cell_ == other.cell_; }

  // The run's prompt desk: shared by every copy of this handle, made by `make` on the first call of any
  // copy and never replaced. Its state has its own locks; this cell's lock is never taken for it.
  agent::PromptDesk& prompt_desk(std::shared_ptr<agent::PromptDesk> (*make)()) const;

 private:
  struct Listeners {
    std::mutex mutex;
    std::vector<StageListener> all;
  };
  void tell_stage(std::uint8_t stage, std::uint64_t seq) const;

  std::shared_ptr<Cell> cell_;
  std::shared_ptr<Listeners> listeners_;
  struct PromptDeskSlot {
    std::once_flag made;
    std::shared_ptr<agent::PromptDesk> desk;
  };
  std::shared_ptr<PromptDeskSlot> prompt_desk_;
};

// A new cell with the initial values.
inline SharedSignals new_shared_signals() { return SharedSignals{}; }

}  // namespace velkor
