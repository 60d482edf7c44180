/*
 * Accepts connections one at a time in a coroutine, holding off while the server is full and
 * pausing after a failed accept. One timer serves both waits, and whether to stop is asked again
 * after each suspension, since the server may have stopped meanwhile.
 */
#include "net/accept_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkor::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, asio::steady_timer& pause, AcceptLoop loop) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  bool failing = false;  // an accept failed and none has succeeded since
  for (;;) {
    // The wait's result is ignored: expiry and cancellation both lead back to this condition, so a
    // cancel only makes the loop look sooner.
    while (loop.full && loop.full() && !loop.stopping() && acceptor.is_open()) {
      pause.expires_after(loop.retry);
      auto [wec] = co_await pause.async_wait(tuple);
      (void)wec;
    }
    if (loop.stopping() || !acceptor.is_open()) break;
    auto [ec, socket] = co_await acceptor.async_accept(loop.next_executor(), tuple);
    if (loop.stopping() || ec == asio::error::operation_aborted || !acceptor.is_open()) break;
    if (ec) {
      // A pause keeps the loop from spinning on a backlog it cannot take.
      if (loop.failed) loop.failed(ec, !failing);
      failing = true;
      pause.expires_after(loop.retry);
      auto [wec] = co_await pause.async_wait(tuple);
      (void)wec;
      if (loop.stopping()) break;
      continue;
    }
    if (failing && loop.recovered) loop.recovered();
    failing = false;
    loop.accepted(std::move(socket));
  }
}

}  // namespace velkor::net
