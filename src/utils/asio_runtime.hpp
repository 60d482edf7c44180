#pragma once
// Coroutine side of Runtime, for network code: include this where asio::awaitable is used.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/blocking_pool.hpp"
#include "utils/cancel.hpp"
#include "utils/result_traits.hpp"
#include "utils/runtime.hpp"

namespace velkor {

namespace detail {

template <typename A>
struct AwaitableValue;
template <typename T, typename E>
struct AwaitableValue<boost::asio::awaitable<T, E>> {
  using type = T;
};

}  // namespace detail

inline auto Runtime::executor() { return context().get_executor(); }

template <typename Awaitable>
void Runtime::spawn(Awaitable task) {
  boost::asio::co_spawn(context(), std::move(task), [](std::exception_ptr error, auto&&...) {
    if (error) detail::log_detached_failure(error);
  });
}

template <typename Awaitable>
auto Runtime::block_on(Awaitable task, std::chrono::milliseconds timeout, std::chrono::milliseconds cancel_grace) {
  using T = typename detail::AwaitableValue<Awaitable>::type;
  using Out = AsResult<T>;

  if (in_worker_thread()) {
    return Out(fail(VelkorError::agent("block_on called from a runtime worker: it would wait on itself")));
  }
  if (!is_running()) return Out(fail(VelkorError::agent("block_on: runtime is not running")));

  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Out> result;
    boost::asio::cancellation_signal cancel;
  };
  auto state = std::make_shared<State>();
  // A strand serialises the coroutine with the cancellation emitted below; a signal is not thread-safe.
  auto strand = boost::asio::make_strand(context());
  auto finish = [state](std::exception_ptr error, auto&&... value) {
    std::optional<Out> out;
    if (error) {
      out.emplace(fail(error_from_exception(error)));
    } else if constexpr (sizeof...(value) == 0) {
      out.emplace();
    } else {
      out.emplace(std::forward<decltype(value)>(value)...);
    }
    {
      std::lock_guard lock(state->mutex);
      state->result = std::move(out);
    }
    state->cv.notify_all();
  };
  boost::asio::co_spawn(strand, std::move(task),
                        boost::asio::bind_cancellation_slot(state->cancel.slot(), std::move(finish)));

  std::unique_lock lock(state->mutex);
  if (!state->cv.wait_for(lock, timeout, [&] { return state->result.has_value(); })) {
    lock.unlock();
    boost::asio::post(strand, [state] { state->cancel.emit(boost::asio::cancellation_type::terminal); });
    // The coroutine may borrow from the caller's frame: wait for it to end before that frame goes.
    lock.lock();
    if (!state->cv.wait_for(lock, cancel_grace, [&] { return state->result.has_value(); })) {
      detail::log_unfinished_after_cancel(cancel_grace);
    }
    return Out(fail(VelkorError::io(fmt::format("timed out after {} ms", timeout.count()))));
  }
  return std::move(*state->result);
}

namespace detail {

// fn() or fn(const CancelFlag&): the second form is told when its awaiting coroutine gives up.
template <typename F>
decltype(auto) call_blocking(F& fn, const CancelFlag& cancel) {
  if constexpr (std::is_invocable_v<F&, const CancelFlag&>) {
    return fn(cancel);
  } else {
    return fn();
  }
}

template <typename F>
using BlockingValue = decltype(call_blocking(std::declval<F&>(), std::declval<const CancelFlag&>()));

// A run_blocking call whose coroutine has not been resumed yet.
struct PendingBlocking {
  // Hands over, once, what holds the coroutine and the context's work; called under the registry's lock.
  virtual void abandon(std::vector<std::shared_ptr<void>>& doomed) = 0;

 protected:
  ~PendingBlocking() = default;
};

// The run_blocking calls pending on one io_context. When the context shuts down (as it is destroyed), the
// calls whose job still runs on the pool lose their coroutine there, destroyed unresumed as asio destroys
// its own pending operations' handlers; a job that ends later finds nothing to resume, instead of posting
// into a context already freed.
struct BlockingRegistry {
  std::mutex mutex;
  bool closed = false;  // the context shut down
  std::unordered_set<PendingBlocking*> pending;
};

// The registry of `context` (a service of it, made on first use).
std::shared_ptr<BlockingRegistry> blocking_registry(boost::asio::execution_context& context);

// One run_blocking call. Exactly one of the pool job, the cancellation, a refused submission and the
// context's shutdown takes the handler: whoever removes the call from its registry.
template <typename R, typename Handler>
struct BlockingOp final : PendingBlocking {
  using Executor = boost::asio::associated_executor_t<Handler>;

  BlockingOp(Handler h, Executor ex, std::shared_ptr<BlockingRegistry> r)
      : handler(std::move(h)), work(std::in_place, std::move(ex)), registry(std::move(r)) {}

  static void complete(const std::shared_ptr<BlockingOp>& op, R result) {
    std::lock_guard lock(op->registry->mutex);
    if (op->registry->pending.erase(op.get()) == 0) return;  // answered already, or gone with its context
    auto ex = op->work->get_executor();
    // Resumes on the coroutine's own executor, whichever thread finished; the slot is cleared there
    // too, where the coroutine's cancellation is emitted.
    boost::asio::post(ex, [op, h = std::move(*op->handler), result = std::move(result)]() mutable {
      boost::asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(result));
    });
    op->handler.reset();
    // The coroutine is resumed: nothing of its executor is needed any more. A cancelled op lives on in
    // the pool until its job ends, which may be after the runtime is gone; the executor (which counts as
    // work of its io_context) goes now, while that context is still there.
    op->work.reset();
  }

  void abandon(std::vector<std::shared_ptr<void>>& doomed) override {
    if (handler) doomed.push_back(std::make_shared<Handler>(std::move(*handler)));
    handler.reset();
    if (work) doomed.push_back(std::make_shared<boost::asio::executor_work_guard<Executor>>(std::move(*work)));
    work.reset();
  }

  // Both held until the handler is taken (by whichever side takes it, only once), under the registry's lock.
  std::optional<Handler> handler;
  std::optional<boost::asio::executor_work_guard<Executor>> work;
  const std::shared_ptr<BlockingRegistry> registry;
  CancelFlag cancel;
  // The thread inside pool.submit(): a job destroyed there was refused, and the refusal answers instead.
  std::atomic<std::thread::id> submitter{};
};

// The pool's job. A job the pool drops unrun (it stopped) still answers, so the coroutine never hangs.
template <typename R, typename Op, typename F>
struct BlockingJob {
  BlockingJob(std::shared_ptr<Op> o, F f) : op(std::move(o)), fn(std::move(f)) {}
  BlockingJob(BlockingJob&& other) noexcept : op(std::move(other.op)), fn(std::move(other.fn)) {}
  BlockingJob& operator=(BlockingJob&&) = delete;
  ~BlockingJob() {
    if (!op || op->submitter.load() == std::this_thread::get_id()) return;
    Op::complete(op, R(fail(VelkorError::agent("task dropped: the blocking pool stopped before it ran"))));
  }

  void operator()() {
    auto mine = std::move(op);
    R result = [&]() -> R {
      try {
        if constexpr (std::is_void_v<BlockingValue<F>>) {
          call_blocking(fn, mine->cancel);
          return R();
        } else {
          return R(call_blocking(fn, mine->cancel));
        }
      } catch (...) {
        return R(fail(error_from_exception(std::current_exception())));
      }
    }();
    Op::complete(mine, std::move(result));
  }

  std::shared_ptr<Op> op;
  F fn;
};

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with fn's value
// (a Result stays one) or its exception as an error; a full or stopped pool answers an error. Cancelling
// the coroutine resumes it at once with a cancelled error: fn cannot be interrupted and runs to its end
// with its outcome dropped, but an fn taking `const CancelFlag&` sees the flag set and can stop early.
// fn must own what it uses, since it may outlive the coroutine. Pass a named callable, not a lambda written
// inside the co_await expression: GCC 12 destroys such temporaries twice, which a capture that owns
// something (a shared_ptr, a string) does not survive.
template <typename F>
boost::asio::awaitable<AsResult<detail::BlockingValue<std::decay_t<F>>>> run_blocking(BlockingPool& pool, F&& fn) {
  // Not a coroutine itself: the awaitable comes straight from the initiation, so no frame of ours holds fn.
  using Fn = std::decay_t<F>;
  using R = AsResult<detail::BlockingValue<Fn>>;
  auto initiate = [pool = &pool](auto handler, Fn job_fn) {
    using Handler = decltype(handler);
    using Op = detail::BlockingOp<R, Handler>;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto ex = boost::asio::get_associated_executor(handler);
    auto registry = detail::blocking_registry(boost::asio::query(ex, boost::asio::execution::context));
    auto op = std::make_shared<Op>(std::move(handler), std::move(ex), registry);
    {
      std::lock_guard lock(registry->mutex);
      // A coroutine destroyed as its context shuts down may still start a call: it is never resumed.
      if (registry->closed) return;
      registry->pending.insert(op.get());
    }
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Op>(op)](boost::asio::cancellation_type) {
        if (auto op = weak.lock()) {
          // The handler is taken before the job is told, so a job that ends as soon as it hears of the
          // cancellation cannot answer first with its own value.
          Op::complete(op, R(fail(AgentError::cancelled())));
          op->cancel.cancel();
        }
      });
    }
    op->submitter.store(std::this_thread::get_id());
    auto submitted = pool->submit(detail::BlockingJob<R, Op, Fn>(op, std::move(job_fn)));
    op->submitter.store(std::thread::id{});
    if (!submitted) Op::complete(op, R(std::unexpected(submitted.error())));
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      std::move(initiate), boost::asio::use_awaitable, Fn(std::forward<F>(fn)));
}

}  // namespace velkor
