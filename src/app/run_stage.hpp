#pragma once
// The run stage lent to a run that is not one of the run service's own (the session refine, a plugin's
// chat). The run service is the one writer of the stage: it moves it from idle to running as it lends it
// (RunService::claim_stage), and the holder moves it on only through the lease, to finalizing on request
// and back to idle when the lease ends, on every way out of the holder's scope. The holder's run reports
// each tool call it starts through the lease, and the service counts it with the stage.

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace velkor::app {

class StageLease {
 public:
  enum class Step : std::uint8_t { Finalizing, ToolCall, End };
  // The run service's move of the stage it lent; End comes once, last (a ToolCall told after it counts
  // nothing).
  using Mover = std::function<void(Step)>;

  explicit StageLease(Mover mover) : mover_(std::move(mover)) {}
  StageLease(StageLease&& other) noexcept : mover_(std::exchange(other.mover_, nullptr)) {}
  StageLease& operator=(StageLease&& other) noexcept {
    if (this != &other) {
      end();
      mover_ = std::exchange(other.mover_, nullptr);
    }
    return *this;
  }
  StageLease(const StageLease&) = delete;
  StageLease& operator=(const StageLease&) = delete;
  ~StageLease() { end(); }

  // Running -> finalizing: the holder's work is done and only its bookkeeping is left.
  void finalizing() const {
    if (mover_) mover_(Step::Finalizing);
  }
  // What the holder's run calls as it starts a tool call: the service counts it while the lease is out. It
  // may be kept past the lease (an event sink outliving the run), where it counts nothing.
  std::function<void()> tool_call_reporter() const {
    return [mover = mover_] {
      if (mover) mover(Step::ToolCall);
    };
  }
  // Back to idle now instead of at the end of the lease; the lease holds nothing after it.
  void end() {
    if (Mover mover = std::exchange(mover_, nullptr)) mover(Step::End);
  }

 private:
  Mover mover_;
};

// Takes the stage from idle to running for a run that is not the run service's own; nothing while any
// run holds it (running or finalizing).
using StageClaim = std::function<std::optional<StageLease>()>;

}  // namespace velkor::app
