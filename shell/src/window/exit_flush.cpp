/*
 * Ends the program on two threads that share one flag under a mutex. The flush thread cancels the
 * run, waits for it to go idle, writes the conversations and asks for the exit. The force thread
 * sleeps on the flag and asks for the exit itself when the flag is late.
 */
#include "src/window/exit_flush.hpp"

#include "utils/log.hpp"

namespace velkor::shell {

ExitFlush::~ExitFlush() { join(); }

bool ExitFlush::start() {
  if (started_.exchange(true)) return false;
  flush_thread_ = std::thread([this] {
    parts_.cancel.cancel();
    const bool idle = parts_.signals.wait_until_idle(parts_.hand_back_bound, std::chrono::milliseconds(20));
    if (!idle) {
      VLOG_WARN("[Exit] the run did not end within {} ms of the cancel; writing what is kept",
                parts_.hand_back_bound.count());
    }
    try {
      if (parts_.flush) parts_.flush();
    } catch (const std::exception& e) {
      VLOG_ERROR("[Exit] writing the conversations failed: {}", e.what());
    }
    {
      std::lock_guard l(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    if (parts_.exit) parts_.exit();
  });
  force_thread_ = std::thread([this] {
    std::unique_lock l(mutex_);
    if (done_cv_.wait_for(l, parts_.forced_exit_after, [this] { return done_; })) return;
    // Let go before the exit call, so a late flush can still set the flag.
    l.unlock();
    VLOG_WARN("[Exit] the exit flush did not finish within {} ms; exiting anyway", parts_.forced_exit_after.count());
    if (parts_.exit) parts_.exit();
  });
  return true;
}

bool ExitFlush::finished() {
  std::lock_guard l(mutex_);
  return done_;
}

void ExitFlush::join() {
  // This thread ends once the flag is set or its limit has passed, so finished() is asked only
  // after that wait.
  if (force_thread_.joinable()) force_thread_.join();
  if (!flush_thread_.joinable()) return;
  if (finished()) flush_thread_.join();
  else flush_thread_.detach();
}

}  // namespace velkor::shell
