#pragma once
// Explicit cancellation shared between a run and everything it waits on.
//
// StopSource is the per-run form: a run owns one, each tool call gets a child, and waiters wake through
// the standard stop callbacks instead of polling. CancelFlag is the switch a front end raises ("stop the
// run"): each run it starts takes a generation of its own from it (begin_run), raising the switch stops
// the current generation, and a reset starts a new one, so a run is never stopped by an earlier run's stop
// and work handed the token of an earlier generation stays cancelled when the switch is reused.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace velkor {

class StopSource {
 public:
  // A root source, not linked to anything.
  StopSource();
  // A source stopped whenever `parent` is (at once when it already is); stopping it leaves the parent alone.
  static StopSource linked_to(std::stop_token parent);

  // A child of this source: cancelling this cancels the child, cancelling the child cancels only it.
  StopSource child() const { return linked_to(token()); }

  // True for the call that stopped it.
  bool request_stop() const noexcept;
  bool stop_requested() const noexcept;
  std::stop_token token() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Blocks until `token` is stopped or the time runs out; true when stopped. Woken by a stop callback.
bool wait_for_stop(const std::stop_token& token, std::chrono::nanoseconds timeout);
// Blocks until `token` is stopped or the wall clock reads `deadline`; true when stopped. The deadline is
// the wall clock's, so time the machine spent suspended counts.
bool wait_for_stop_until(const std::stop_token& token, std::chrono::system_clock::time_point deadline);

// What one run hands to everything it starts: its id, its one stop source and the owner key of the
// execution lease it runs under. Copies share the stop source. Every wait of the run (model stream, tool
// on the pool, sleep, HTTP request, sub-task, workflow step) takes its token, and every tool call carries
// the owner, on whichever thread it lands.
class RunCtx {
 public:
  // A run of its own: a new id, a new stop source, no owner.
  RunCtx();
  RunCtx(std::string run_id, StopSource stop, std::optional<std::string> execution_owner);

  const std::string& run_id() const { return run_id_; }
  const std::optional<std::string>& execution_owner() const { return execution_owner_; }
  std::stop_token stop_token() const noexcept { return stop_.token(); }
  bool stop_requested() const noexcept { return stop_.stop_requested(); }
  // True for the call that stopped it.
  bool request_stop() const noexcept { return stop_.request_stop(); }

  // The same run under another owner key.
  RunCtx with_owner(std::optional<std::string> execution_owner) const;
  // A sub-task of this run: same id and owner; stopping the run stops it, stopping it leaves the run going.
  RunCtx child() const;

 private:
  std::string run_id_;
  StopSource stop_;
  std::optional<std::string> execution_owner_;
};

// A copyable handle to one shared stop switch. Copies observe and set the same switch.
class CancelFlag {
 public:
  CancelFlag();

  // Stops the current generation (the current run, when one has begun).
  void cancel() const;
  // Clears the switch: a stopped generation is left behind and a new one starts; tokens taken before keep
  // their stop.
  void reset() const;
  // The current generation is stopped, by cancel() or by its run itself.
  bool is_cancelled() const noexcept;
  // Blocks until cancelled or the time runs out; true when cancelled.
  bool wait_for(std::chrono::nanoseconds timeout) const;
  // The current generation's token: stopped by cancel(), never un-stopped by reset().
  std::stop_token token() const;
  // The token of a call that begins now outside any run (a tool the user runs by hand): stopped by a
  // cancel() raised from now on, not by one raised before it began, which was meant for the run it stopped.
  std::stop_token call_token() const;

  // The context of a run starting now. The run takes the current generation; when an earlier run already
  // took it, a new generation starts (stopped at once when the switch is raised), so the earlier run's
  // stop never reaches this one and a stop raised before the run began is kept.
  RunCtx begin_run(std::optional<std::string> execution_owner = std::nullopt) const;

  bool same_as(const CancelFlag& other) const noexcept { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velkor
