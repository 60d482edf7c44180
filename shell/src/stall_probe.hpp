#pragma once
// The stall probe: every interval it asks the user-interface thread to run a trivial task and, when the
// task has not run within the wait, logs that the interface is frozen together with the number of idle
// database connections (a synchronous command body or a long transaction holding the UI thread is the
// usual cause). Probing goes on after a miss, so a long freeze leaves one line per round.
//
// A thread that is waiting in its loop cannot be frozen: a freeze begins only when the loop wakes to run
// something. When the loop reports its wakes (loop_woke, loop_waiting), a round that was answered and
// found the loop back in its wait with no wake since lets the probe rest until the loop next wakes; then
// it sleeps its interval and probes as before. An idle program so keeps the probe asleep, while a loop
// that woke (or never went back to its wait) is probed every interval. Without reports it probes every
// interval throughout. After a miss it never rests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/window_shell.hpp"
#include "utils/cancel.hpp"
#include "utils/channel.hpp"
#include "utils/clock.hpp"

namespace velkor::shell {

struct StallProbeTimings {
  std::chrono::nanoseconds interval = std::chrono::seconds(15);
  std::chrono::milliseconds reply_wait{3000};
};

class StallProbe {
 public:
  using IdleConnections = std::function<std::size_t()>;

  // `idle_connections` (the database pool's idle count) is asked only when a round missed; without it the
  // line says the count is unknown.
  explicit StallProbe(std::shared_ptr<app::WindowShell> shell, IdleConnections idle_connections = {},
                      const Clock& clock = system_clock(), StallProbeTimings timings = {});
  StallProbe(const StallProbe&) = delete;
  StallProbe& operator=(const StallProbe&) = delete;
  ~StallProbe();

  // Starts the "stall-probe" thread; a second start while running does nothing.
  void start();
  // Ends the thread, cutting short a pending sleep or wait, and joins it.
  void stop();
  bool running() const { return thread_.joinable(); }

  // The loop's reports, made on the user-interface thread: it left its wait to run something, or it is
  // going back to its wait. Cheap enough for every turn of the loop (no lock unless the probe rests).
  void loop_woke();
  void loop_waiting();
  // The probe is resting until the loop next wakes.
  bool resting() const { return resting_.load(); }

 private:
  void run();
  // One round after the sleep; false when the probe was stopped meanwhile.
  bool probe_once();
  // True when the loop reports, is waiting and has not woken since `wakes_seen` was counted.
  bool loop_quiet_since(std::uint64_t wakes_seen) const;
  // Rests until the loop wakes after `wakes_seen` or the probe is stopped; false when stopped.
  bool rest(std::uint64_t wakes_seen);

  std::shared_ptr<app::WindowShell> shell_;
  IdleConnections idle_connections_;
  const Clock& clock_;
  StallProbeTimings timings_;
  CancelFlag stop_;
  std::mutex pending_mutex_;
  std::shared_ptr<Channel<bool>> pending_;  // the reply channel of the round in flight
  // What the loop reported: whether it ever did, how often it woke, whether it is waiting now.
  std::atomic<bool> loop_reports_{false};
  std::atomic<std::uint64_t> loop_wakes_{0};
  std::atomic<bool> loop_waiting_{false};
  // The probe's rest: set before it checks the wakes one last time, so a wake either is seen by that
  // check or finds the flag set and notifies.
  std::atomic<bool> resting_{false};
  std::mutex rest_mutex_;
  std::condition_variable rest_cv_;
  bool stopping_ = false;  // under rest_mutex_
  // The loop's wake count read when the last round's ping was answered; none after a miss (the probe
  // thread's own).
  std::optional<std::uint64_t> answered_at_;
  std::thread thread_;
};

}  // namespace velkor::shell
