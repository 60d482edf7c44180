#pragma once
// The threads tool handlers run on. A handler whose call timed out or was cancelled keeps its thread until
// it returns (nothing can stop a blocking handler from outside), so a fixed set of threads would let a few
// hung handlers starve every later call. The pool therefore starts threads on demand up to a generous cap,
// and warns once each time its load climbs near that cap, which points at handlers that never return.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utils/blocking_pool.hpp"

namespace velkor::tools {

inline constexpr std::size_t kToolHandlerThreads = 64;
inline constexpr std::size_t kToolHandlerQueue = 256;

// How many handlers each run owner has on the pool, awaited or given up. A handler given up at a time-out
// or a stop keeps running until it returns on its own; a run that hands an exclusive lease back waits here
// for the ones it started, so that none of them still drives the desktop under the next owner's lease.
class HandlerOwners {
 public:
  void started(const std::string& owner);
  void ended(const std::string& owner);
  // True once no handler of `owner` is running; false when `bound` passed first.
  [[nodiscard]] bool wait_idle(std::string_view owner, std::chrono::milliseconds bound) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::size_t, std::less<>> running_;
};

class ToolHandlerPool {
 public:
  explicit ToolHandlerPool(std::size_t max_threads = kToolHandlerThreads, std::size_t max_queue = kToolHandlerQueue);

  template <typename F>
  auto submit(F&& fn) {
    auto handle = pool_.submit(std::forward<F>(fn));
    if (handle) note_load();
    return handle;
  }

  // As `submit`, with the task counted under `owner` (when there is one) until it has returned or was
  // dropped by a stopping pool.
  template <typename F>
  auto submit_for(const std::optional<std::string>& owner, F&& fn) {
    if (!owner) return submit(std::forward<F>(fn));
    owners_->started(*owner);
    return submit([ticket = OwnerTicket(owners_, *owner), fn = std::forward<F>(fn)]() mutable { fn(); });
  }
  const std::shared_ptr<HandlerOwners>& owners() const { return owners_; }

  // The load (tasks running or waiting) at which the warning is logged: three quarters of the cap.
  std::size_t warn_threshold() const { return warn_at_; }
  BlockingPool& pool() { return pool_; }

 private:
  // Ends its owner's count when the task that holds it is destroyed: after it ran, or unrun.
  class OwnerTicket {
   public:
    OwnerTicket(std::shared_ptr<HandlerOwners> owners, std::string owner)
        : owners_(std::move(owners)), owner_(std::move(owner)) {}
    OwnerTicket(OwnerTicket&&) noexcept = default;
    OwnerTicket& operator=(OwnerTicket&&) = delete;
    ~OwnerTicket() {
      if (owners_) owners_->ended(owner_);
    }

   private:
    std::shared_ptr<HandlerOwners> owners_;
    std::string owner_;
  };

  void note_load();

  BlockingPool pool_;
  std::size_t warn_at_;
  std::atomic<bool> warned_{false};
  std::shared_ptr<HandlerOwners> owners_ = std::make_shared<HandlerOwners>();
};

}  // namespace velkor::tools
