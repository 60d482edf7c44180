#pragma once
// The stall probe: every interval it asks the user-interface thread to run a trivial task and, when the
// task has not run within the wait, logs that the interface is frozen together with the number of idle
// database connections (a synchronous command body or a long transaction holding the UI thread is the
// usual cause). Probing goes on after a miss, so a long freeze leaves one line per round.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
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
  explicit StallProbe(std::shared_ptr<WindowShell> shell, IdleConnections idle_connections = {},
                      const Clock& clock = system_clock(), StallProbeTimings timings = {});
  StallProbe(const StallProbe&) = delete;
  StallProbe& operator=(const StallProbe&) = delete;
  ~StallProbe();

  // Starts the "stall-probe" thread; a second start while running does nothing.
  void start();
  // Ends the thread, cutting short a pending sleep or wait, and joins it.
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  void run();
  // One round after the sleep; false when the probe was stopped meanwhile.
  bool probe_once();

  std::shared_ptr<WindowShell> shell_;
  IdleConnections idle_connections_;
  const Clock& clock_;
  StallProbeTimings timings_;
  CancelFlag stop_;
  std::mutex pending_mutex_;
  std::shared_ptr<Channel<bool>> pending_;  // the reply channel of the round in flight
  std::thread thread_;
};

}  // namespace velkor::shell
