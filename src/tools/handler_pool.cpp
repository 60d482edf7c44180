/*
 * Tracks how full the handler pool is and which run owners still have handlers on it. Submitting
 * through the pool counts the task under its owner first and then checks the load; the ticket
 * stored in the task ends the count.
 */
#include "tools/handler_pool.hpp"

#include "utils/log.hpp"

namespace velkor::tools {

// The threshold is read from the pool itself, so pool_ must be initialised first. A cap of 64
// gives 64 - 16 = 48.
ToolHandlerPool::ToolHandlerPool(std::size_t max_threads, std::size_t max_queue)
    : pool_(max_threads, max_queue), warn_at_(pool_.max_threads() - pool_.max_threads() / 4) {}

void HandlerOwners::started(const std::string& owner) {
  std::lock_guard lock(mutex_);
  ++running_[owner];
}

// An entry is erased at zero because wait_idle takes a missing owner as idle.
void HandlerOwners::ended(const std::string& owner) {
  {
    std::lock_guard lock(mutex_);
    auto it = running_.find(owner);
    if (it == running_.end()) return;
    if (--it->second == 0) running_.erase(it);
  }
  cv_.notify_all();
}

bool HandlerOwners::wait_idle(std::string_view owner, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, bound, [&] { return !running_.contains(owner); });
}

void ToolHandlerPool::note_load() {
  const std::size_t load = pool_.in_flight();
  if (load >= warn_at_) {
    // Once per climb: the flag re-arms when the load has fallen back below half the threshold.
    if (!warned_.exchange(true)) {
      VLOG_WARN("[BLOCKING] tool handler pool near its cap: {} calls running or waiting, cap {} threads; "
                "handlers that outlived their time-out still hold their threads",
                load, pool_.max_threads());
    }
  } else if (load < warn_at_ / 2) {
    warned_.store(false);
  }
}

}  // namespace velkor::tools
