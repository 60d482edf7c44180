#pragma once
// The end of the program when the user closes the main window or quits from the tray: the window hides at
// once, a running agent run is cancelled and given a short, bounded time to hand back its session, the
// kept conversations are written, and the application exits. A second thread forces the exit when the
// flush hangs. It starts at most once per process; both threads belong to this object, which joins them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/signals.hpp"
#include "utils/cancel.hpp"

namespace velkor::shell {

inline constexpr std::chrono::milliseconds kRunHandBackBound{3000};
inline constexpr std::chrono::milliseconds kForcedExitAfter{8000};

struct ExitFlushParts {
  // The running run's flag; set first.
  CancelFlag cancel;
  SharedSignals signals;
  // Writes the kept conversations (leader first, then workflow).
  std::function<void()> flush;
  // Asks the application to exit with status 0 (may be called twice: by the flush and by the forced exit).
  std::function<void()> exit;
  std::chrono::milliseconds hand_back_bound = kRunHandBackBound;
  std::chrono::milliseconds forced_exit_after = kForcedExitAfter;
};

class ExitFlush {
 public:
  explicit ExitFlush(ExitFlushParts parts) : parts_(std::move(parts)) {}
  ExitFlush(const ExitFlush&) = delete;
  ExitFlush& operator=(const ExitFlush&) = delete;
  ~ExitFlush();

  // Starts the flush and the forced exit; false (and nothing started) when already started.
  bool start();
  bool started() const { return started_.load(); }
  // The flush has written what it could (or found nothing to write).
  bool finished();
  // Joins the forced-exit thread (called off once the flush ended) and the flush thread when it has
  // finished. A flush still hanging is left to the process's end, which the caller then brings about.
  void join();

 private:
  ExitFlushParts parts_;
  std::atomic<bool> started_{false};
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread flush_thread_;
  std::thread force_thread_;
};

}  // namespace velkor::shell
