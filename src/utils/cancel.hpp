#pragma once
// Explicit cancellation shared between a run and everything it waits on.

#include <chrono>
#include <memory>

namespace velkor {

// A copyable handle to one shared flag. Copies observe and set the same flag.
class CancelFlag {
 public:
  CancelFlag();

  void cancel() const;
  void reset() const;
  bool is_cancelled() const noexcept;
  // Blocks until cancelled or the time runs out; true when cancelled.
  bool wait_for(std::chrono::nanoseconds timeout) const;

  bool same_as(const CancelFlag& other) const noexcept { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velkor
