#pragma once
// The accept loop of a server: it hands each accepted connection to the server and waits out accept errors
// (running out of descriptors passes once connections end), so a server survives a flood and goes on. What
// a server admits, how it counts and logs, stays with it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

namespace velkor::net {

struct AcceptLoop {
  // How long accepting pauses after an error before it tries again.
  std::chrono::milliseconds retry{200};
  // The executor the next connection runs on (a strand of its own, say).
  std::function<boost::asio::any_io_executor()> next_executor;
  // Whether the server stops: the loop ends at its next turn.
  std::function<bool()> stopping;
  // An accept failed; `first` when the one before it succeeded (or it is the first).
  std::function<void(const boost::system::error_code& error, bool first)> failed;
  // An accept succeeded after failures.
  std::function<void()> recovered;
  // The connection accepted, on the executor next_executor gave.
  std::function<void(boost::asio::ip::tcp::socket socket)> accepted;
  // Whether the server holds all the connections it serves at once. While it does, nothing is accepted:
  // later clients wait in the listen queue (their connects complete there) instead of being closed, and
  // are taken as connections end. The server cancels `pause` when one ends; the loop also looks again
  // every `retry`. Empty: never full.
  std::function<bool()> full;
};

// Runs until the acceptor is closed or the server stops; `pause` (on the acceptor's executor) times the
// waits after errors, so cancelling it ends a wait at once.
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::steady_timer& pause,
                                                AcceptLoop loop);

}  // namespace velkor::net
