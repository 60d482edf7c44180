#pragma once
// Explicit cancellation shared between a run and everything it waits on.
//
// StopSource is the per-run form: a run owns one, each tool call gets a child, and waiters wake through
// the standard stop callbacks instead of polling. CancelFlag is the older shared flag, kept for code that
// still takes one; its reset starts a new generation, so work handed the token of an earlier generation
// stays cancelled when the flag is reused for the next run.

#include <chrono>
#include <memory>
#include <stop_token>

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

// A copyable handle to one shared flag. Copies observe and set the same flag.
class CancelFlag {
 public:
  CancelFlag();

  void cancel() const;
  // Clears the flag by starting a new generation; tokens taken before keep their stop.
  void reset() const;
  bool is_cancelled() const noexcept;
  // Blocks until cancelled or the time runs out; true when cancelled.
  bool wait_for(std::chrono::nanoseconds timeout) const;
  // The current generation's token: stopped by cancel(), never un-stopped by reset().
  std::stop_token token() const;

  bool same_as(const CancelFlag& other) const noexcept { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velkor
