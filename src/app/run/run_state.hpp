#pragma once
// The run side's own state: the live agents, the conversation backup and the execution record, the stop,
// pause and mode switches, the enhanced-mode choices, the stage signals, the event counter, the hand-off
// wake-ups put off while a run was busy, and the stamps of the latest run. The run service is the one that
// works on its cells; every other piece asks it through the operations below, none holds a cell.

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
class RunService;
}

struct EventSources;
class PhoneDoor;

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
  // What the pieces beside the run service ask of the conversation state, instead of holding its cell:
  // the backed-up conversation (none when there is none or the cell is poisoned), and the workflow enhanced
  // mode chosen while the workflow conversation had no id yet.
  std::optional<session::SessionText> backed_up_conversation();
  // Replaces the backup (none: forgets it); false when the cell is poisoned.
  bool keep_backed_up_conversation(std::optional<session::SessionText> backup);
  std::optional<bool> pending_workflow_enhanced();
  // False when the cell is poisoned (nothing was kept).
  bool keep_pending_workflow_enhanced(std::optional<bool> choice);
  std::optional<bool> take_pending_workflow_enhanced();
  // The message kept for a retry of the current (or last failed) run; empty when none.
  std::string kept_instruction();
  // Keeps the message (and its send id) a retry runs again; false when the cell is poisoned.
  bool keep_instruction(std::string message, std::optional<std::string> send_id);
  // The run a retry resumes, when one was kept; false when the cell is poisoned.
  std::optional<PendingRetry> pending_retry();
  bool keep_pending_retry(std::optional<PendingRetry> retry);
  // The newest send id of a finished submission, when there is one.
  std::optional<std::string> last_finished_send_id();
  // Handed to the tool registry; cleared when a run starts.
  const CancelFlag& cancel_flag() const { return cancel_flag_; }
  // The pause and graceful-stop switch: asked by pause and graceful stop, forgotten when a run starts.
  bool pause_requested() const { return pause_flag_->load(); }
  void request_pause() { pause_flag_->store(true); }
  void forget_pause() { pause_flag_->store(false); }
  // The agent mode of the next run: "leader", "workflow" or "custom"; none when the cell is poisoned.
  std::optional<std::string> mode() const;
  // False when the cell is poisoned (the mode stays as it was).
  bool set_mode(std::string mode);
  // Whether the workflow enhanced mode is on for a conversation; none when it has no switch (or the cell
  // is poisoned).
  std::optional<bool> enhanced_for(const std::string& session_id) const;
  // False when the cell is poisoned.
  bool set_enhanced_for(const std::string& session_id, bool on);
  // The conversation's switch, removed.
  std::optional<bool> take_enhanced_for(const std::string& session_id);
  // The enhanced mode the next workflow run applies to its agent.
  bool enhanced_effective() const { return enhanced_effective_.load(); }
  void set_enhanced_effective(bool on) { enhanced_effective_.store(on); }
  const SharedSignals& signals() const { return signals_; }
  // How many agent events the application has numbered; never reset.
  std::uint64_t events_numbered() const { return event_seq_->load(); }
  // The application's events: the windows and the phone server subscribe while they are there.
  const EventHub& events() const { return events_; }

  // Stamps the start / the end of a run (ms since the Unix epoch, on the state's clock), or at a given time.
  void record_process_start();
  void record_completion();
  void record_process_start_at(std::uint64_t ms) { process_started_at_ms_.store(ms); }
  void record_completion_at(std::uint64_t ms) { completed_at_ms_.store(ms); }
  // ms since the Unix epoch; 0 = never.
  std::uint64_t process_started_at_ms() const { return process_started_at_ms_.load(); }
  std::uint64_t completed_at_ms() const { return completed_at_ms_.load(); }
  // Whole seconds since the latest run started / ended; -1 when never. A stamp in the future counts as 0.
  std::int64_t elapsed_since_process_start() const;
  std::int64_t elapsed_since_completion() const;

 private:
  // The run service works on the cells themselves; the default emitters number their events with the
  // counter.
  friend class run::RunService;
  friend EventSources event_sources(RunState& run, PhoneDoor& phone);

  Locked<SessionState>& session() { return session_; }
  Locked<ExecutionState>& execution() { return execution_; }
  const std::shared_ptr<std::atomic<bool>>& pause_flag() const { return pause_flag_; }
  const std::shared_ptr<RwLocked<std::string>>& current_mode() const { return current_mode_; }
  Locked<std::map<std::string, bool>>& enhanced_modes() { return enhanced_modes_; }
  const std::shared_ptr<std::atomic<std::uint64_t>>& event_seq() const { return event_seq_; }
  Locked<std::vector<std::string>>& deferred_wakes() { return deferred_wakes_; }
  // The two stamps with the state's clock.
  RunStamps stamps() { return RunStamps{process_started_at_ms_, completed_at_ms_, clock_}; }

  const Clock* clock_;
  std::shared_ptr<run::LiveAgents> agents_;
  Locked<SessionState> session_;
  Locked<ExecutionState> execution_;
  CancelFlag cancel_flag_;
  std::shared_ptr<std::atomic<bool>> pause_flag_;
  std::shared_ptr<RwLocked<std::string>> current_mode_;
  mutable Locked<std::map<std::string, bool>> enhanced_modes_;
  std::atomic<bool> enhanced_effective_{false};
  SharedSignals signals_;
  std::shared_ptr<std::atomic<std::uint64_t>> event_seq_;
  EventHub events_;
  Locked<std::vector<std::string>> deferred_wakes_;
  std::atomic<std::uint64_t> process_started_at_ms_{0};
  std::atomic<std::uint64_t> completed_at_ms_{0};
};

}  // namespace velkor::app
