#pragma once
// The run side's own state: the live agents, the conversation backup and the execution record, the stop,
// pause and mode switches, the enhanced-mode choices, the stage signals, the event counter, the hand-off
// wake-ups put off while a run was busy, and the stamps of the latest run. The run service works on it;
// the front doors read it through the run service or the pieces they are handed.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/emitter.hpp"
#include "app/pending_services.hpp"
#include "app/run_stamps.hpp"
#include "core/signals.hpp"
#include "utils/cancel.hpp"
#include "utils/clock.hpp"
#include "utils/locked.hpp"

namespace velkor::app {

namespace run {
class LiveAgents;
}

class RunState {
 public:
  // `clock` stamps the run times; it must outlive the state.
  explicit RunState(const Clock& clock = system_clock());
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;
  ~RunState();

  // The leader runtime and the workflow-design agent; the run service takes them for its runs, the others
  // reach them through its narrow interfaces (AgentAccess, the shelf's agent slots).
  const std::shared_ptr<run::LiveAgents>& agents() const { return agents_; }
  Locked<SessionState>& session() { return session_; }
  // What the pieces beside the run service ask of the conversation state, instead of holding its cell:
  // the backed-up conversation (none when there is none or the cell is poisoned), and the workflow enhanced
  // mode chosen while the workflow conversation had no id yet.
  std::optional<session::SessionText> backed_up_conversation();
  std::optional<bool> pending_workflow_enhanced();
  // False when the cell is poisoned (nothing was kept).
  bool keep_pending_workflow_enhanced(std::optional<bool> choice);
  std::optional<bool> take_pending_workflow_enhanced();
  Locked<ExecutionState>& execution() { return execution_; }
  // Handed to the tool registry; cleared when a run starts.
  const CancelFlag& cancel_flag() const { return cancel_flag_; }
  // Set by pause and graceful stop; cleared when a run starts.
  const std::shared_ptr<std::atomic<bool>>& pause_flag() const { return pause_flag_; }
  // The agent mode of the next run: "leader", "workflow" or "custom".
  const std::shared_ptr<RwLocked<std::string>>& current_mode() const { return current_mode_; }
  // Session id -> whether the workflow enhanced mode is on for it.
  Locked<std::map<std::string, bool>>& enhanced_modes() { return enhanced_modes_; }
  // The enhanced mode the next workflow run applies to its agent.
  std::atomic<bool>& enhanced_effective() { return enhanced_effective_; }
  const SharedSignals& signals() const { return signals_; }
  // Numbers every agent event of the application; never reset.
  const std::shared_ptr<std::atomic<std::uint64_t>>& event_seq() const { return event_seq_; }
  // The application's events: the windows and the phone server subscribe while they are there.
  const EventHub& events() const { return events_; }
  // Hand-off wake-ups put off while a run was busy, replayed when the leader's turn ends.
  Locked<std::vector<std::string>>& deferred_wakes() { return deferred_wakes_; }

  // ms since the Unix epoch; 0 = never.
  std::atomic<std::uint64_t>& process_started_at_ms() { return process_started_at_ms_; }
  std::atomic<std::uint64_t>& completed_at_ms() { return completed_at_ms_; }
  // Stamps the start of a run (ms since the Unix epoch).
  void record_process_start();
  // Whole seconds since the latest run started / ended; -1 when never. A stamp in the future counts as 0.
  std::int64_t elapsed_since_process_start() const;
  std::int64_t elapsed_since_completion() const;
  // The two stamps with the state's clock.
  RunStamps stamps() { return RunStamps{process_started_at_ms_, completed_at_ms_, clock_}; }

 private:
  const Clock* clock_;
  std::shared_ptr<run::LiveAgents> agents_;
  Locked<SessionState> session_;
  Locked<ExecutionState> execution_;
  CancelFlag cancel_flag_;
  std::shared_ptr<std::atomic<bool>> pause_flag_;
  std::shared_ptr<RwLocked<std::string>> current_mode_;
  Locked<std::map<std::string, bool>> enhanced_modes_;
  std::atomic<bool> enhanced_effective_{false};
  SharedSignals signals_;
  std::shared_ptr<std::atomic<std::uint64_t>> event_seq_;
  EventHub events_;
  Locked<std::vector<std::string>> deferred_wakes_;
  std::atomic<std::uint64_t> process_started_at_ms_{0};
  std::atomic<std::uint64_t> completed_at_ms_{0};
};

}  // namespace velkor::app
