#pragma once
// Coroutine side of Runtime, for network code: include this where asio::awaitable is used.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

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
auto Runtime::block_on(Awaitable task, std::chrono::milliseconds timeout) {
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
    return Out(fail(VelkorError::io(fmt::format("timed out after {} ms", timeout.count()))));
  }
  return std::move(*state->result);
}

}  // namespace velkor
