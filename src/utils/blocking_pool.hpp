#pragma once
// A bounded pool of threads for blocking work (tool runs, captures, conversions), so that such work
// never occupies the network runtime. Threads are started on demand up to a cap; waiting work is
// bounded too, and a full queue refuses new work instead of growing without limit.

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "utils/result_traits.hpp"

namespace velkor {

inline constexpr std::size_t kBlockingPoolThreads = 16;
inline constexpr std::size_t kBlockingPoolQueue = 256;

// The outcome of one submitted task. Every wait is bounded.
template <typename T>
class TaskHandle {
 public:
  explicit TaskHandle(std::future<T> f) : future_(std::move(f)) {}

  // True once the task has finished (or was dropped by a stopping pool).
  bool wait_for(std::chrono::milliseconds timeout) const {
    return future_.valid() && future_.wait_for(timeout) == std::future_status::ready;
  }

  // The task's value, or its exception as an error; an error too when it has not finished within
  // `timeout`, was dropped, or its value was already taken.
  AsResult<T> get_for(std::chrono::milliseconds timeout) {
    if (!future_.valid()) return fail(VelkorError::agent("task result already taken"));
    if (future_.wait_for(timeout) != std::future_status::ready) {
      return fail(VelkorError::io("blocking task did not finish in " + std::to_string(timeout.count()) + " ms"));
    }
    try {
      if constexpr (std::is_void_v<T>) {
        future_.get();
        return {};
      } else {
        return future_.get();
      }
    } catch (const std::future_error& e) {
      if (e.code() == std::future_errc::broken_promise) {
        return fail(VelkorError::agent("task dropped: the blocking pool stopped before it ran"));
      }
      return fail(error_from_exception(std::current_exception()));
    } catch (...) {
      return fail(error_from_exception(std::current_exception()));
    }
  }

 private:
  std::future<T> future_;
};

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = kBlockingPoolThreads, std::size_t max_queue = kBlockingPoolQueue);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Queues `fn`; an error when the pool is stopped or `max_queue` tasks already wait.
  template <typename F>
  [[nodiscard]] Result<TaskHandle<std::invoke_result_t<std::decay_t<F>>>> submit(F&& fn) {
    using T = std::invoke_result_t<std::decay_t<F>>;
    std::packaged_task<T()> task(std::forward<F>(fn));
    auto future = task.get_future();
    if (auto queued = enqueue(std::move(task)); !queued) return std::unexpected(queued.error());
    return TaskHandle<T>(std::move(future));
  }

  // Refuses new work, drops what still waits (its handles report it) and joins the threads after their
  // running tasks. From a task of this pool (also when a task holds the pool's last owner and lets go of
  // it) the other threads are joined and the task's own ends when the task returns.
  void stop();

  std::size_t thread_count() const;
  std::size_t queued() const;
  // Tasks accepted and not yet finished (running or waiting), and the thread cap: how close the pool is
  // to making new work wait.
  std::size_t in_flight() const;
  std::size_t max_threads() const;

 private:
  [[nodiscard]] Status enqueue(std::move_only_function<void()> job);
  struct State;
  static void worker(State& state);

  std::shared_ptr<State> state_;
};

}  // namespace velkor
