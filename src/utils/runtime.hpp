#pragma once
// The network and timer runtime: one Asio io_context run by a small pool of worker threads.
// This header keeps Asio out; code that writes coroutines includes "utils/asio_runtime.hpp", which
// defines executor(), spawn() and block_on().

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "utils/error.hpp"

namespace boost::asio {
class io_context;
}

namespace velkor {

inline constexpr std::size_t kRuntimeWorkers = 2;
// How long block_on waits for a timed-out coroutine to honour its cancellation.
inline constexpr std::chrono::milliseconds kBlockOnCancelGrace{5000};

class Runtime {
 public:
  explicit Runtime(std::size_t workers = kRuntimeWorkers);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops and joins; work still queued is destroyed without running.
  ~Runtime();

  // Starts the workers; an error when already running or a thread cannot be started.
  [[nodiscard]] Status start();
  // Stops the context and joins the workers; queued work stays queued for a later start().
  // Must not be called from a worker thread.
  void stop();
  bool is_running() const;
  // Whether the calling thread is one of this runtime's workers.
  bool in_worker_thread() const;

  boost::asio::io_context& context();

  // Runs `fn` on a worker. An exception it throws is logged, not propagated.
  void post(std::function<void()> fn);

  // Defined in utils/asio_runtime.hpp:
  // the context's executor;
  auto executor();
  // runs the coroutine detached, logging an exception that escapes it;
  template <typename Awaitable>
  void spawn(Awaitable task);
  // runs the coroutine and waits up to `timeout` for its result (for synchronous callers, never from a
  // worker). On time-out the coroutine is cancelled and block_on waits up to `cancel_grace` more for it
  // to end, so a coroutine that borrows from the caller's frame does not outlive it (one that ignores
  // cancellation that long is logged). A coroutine answering Result<T> gives Result<T>.
  template <typename Awaitable>
  auto block_on(Awaitable task, std::chrono::milliseconds timeout,
                std::chrono::milliseconds cancel_grace = kBlockOnCancelGrace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// Logs a coroutine failure nobody waits for.
void log_detached_failure(std::exception_ptr error) noexcept;
// Logs a timed-out coroutine that went on running after its cancellation.
void log_unfinished_after_cancel(std::chrono::milliseconds grace) noexcept;
}  // namespace detail

}  // namespace velkor
