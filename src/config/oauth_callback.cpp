#include "config/oauth_callback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "net/served_connection.hpp"
#include "utils/runtime.hpp"

namespace velkor::config::oauth {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

// A browser that opened a connection and sends nothing is dropped after this long.
constexpr std::chrono::seconds kRequestReadTimeout{30};
constexpr std::size_t kRequestLimitBytes = 64 * 1024;

constexpr std::string_view kInvalidCallbackText = "Invalid authorization callback";
constexpr std::string_view kReturnText = "Return to Velkor to complete sign-in.";
constexpr std::string_view kUsedText = "This callback has already been used.";

}  // namespace

struct CallbackListener::Impl {
  explicit Impl(Runtime& runtime) : strand(asio::make_strand(runtime.context())), acceptor(strand) {}
  Strand strand;
  tcp::acceptor acceptor;
};

CallbackListener::CallbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CallbackListener::CallbackListener(CallbackListener&&) noexcept = default;
CallbackListener& CallbackListener::operator=(CallbackListener&&) noexcept = default;
CallbackListener::~CallbackListener() = default;

std::expected<CallbackListener, std::string> CallbackListener::bind(Runtime& runtime, std::uint16_t port) {
  auto impl = std::make_unique<Impl>(runtime);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  impl->acceptor.open(endpoint.protocol(), ec);
  // A fixed redirect port must bind again right after the last sign-in, whose closed connections may
  // linger in TIME_WAIT; a port another program listens on is still refused.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return CallbackListener(std::move(impl));
}

std::expected<std::uint16_t, std::string> CallbackListener::port() const {
  boost::system::error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  return endpoint.port();
}

struct Callback::Impl : std::enable_shared_from_this<Callback::Impl> {
  Impl(std::unique_ptr<CallbackListener::Impl> listener, std::string route, std::string state)
      : strand(listener->strand), acceptor(std::move(listener->acceptor)), stop_timer(strand), path(std::move(route)),
        expected_state(std::move(state)) {}

  Strand strand;
  tcp::acceptor acceptor;
  asio::steady_timer stop_timer;
  const std::string path;
  const std::string expected_state;

  // Strand-only: the open connections and whether each is inside a request.
  struct Session {
    net::ServedConnection stream;
    bool busy = false;
    explicit Session(tcp::socket socket) : stream(std::move(socket)) {}
  };
  std::set<std::shared_ptr<Session>> sessions;
  bool stopping = false;
  bool accepting = true;

  // Shared with the waiter.
  std::mutex mutex;
  std::condition_variable changed;
  bool slot_filled = true;  // the hand-off has not been taken yet
  std::optional<QueryParams> delivered;
  bool ended = false;       // the accept loop and every connection are done
  bool waiter_gone = false;

  void note_if_ended() {
    if (accepting || !sessions.empty()) return;
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }

  net::ServedResponse answer(const net::ServedRequest& request) {
    auto make = [&](int status, std::string_view body) {
      return net::ServedResponse{.status = status,
                                 .headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}},
                                 .body = std::string(body)};
    };
    const std::string_view target = request.target;
    const std::size_t question = target.find('?');
    const std::string_view route = target.substr(0, question);
    if (route != path) return make(404, "Not Found");
    if (request.method != "GET") return make(405, "Method Not Allowed");
    auto params = form_decode(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
    if (!params) return make(400, "Invalid query string");
    const auto state = params->find("state");
    if (state == params->end() || !equal_secret(state->second, expected_state)) {
      return make(400, kInvalidCallbackText);
    }
    {
      std::lock_guard lock(mutex);
      if (!slot_filled) return make(409, kUsedText);
      slot_filled = false;
      // A waiter that has gone already drops the parameters; the browser is still told to return.
      if (!waiter_gone) delivered = std::move(*params);
    }
    changed.notify_all();
    return make(200, kReturnText);
  }

  asio::awaitable<void> serve(std::shared_ptr<Session> session) {
    auto self = shared_from_this();
    while (!stopping) {
      auto read = co_await session->stream.read_head(kRequestLimitBytes, kRequestLimitBytes, kRequestReadTimeout);
      if (read == net::ReadOutcome::Done) read = co_await session->stream.read_body();
      if (read != net::ReadOutcome::Done) break;
      session->busy = true;
      const net::ServedRequest request = session->stream.take();
      const auto response = answer(request);
      const bool keep = request.keep_alive && !stopping;
      const bool written = co_await session->stream.write(response, request.version, keep);
      session->busy = false;
      if (!written || !keep) break;
    }
    session->stream.close();
    sessions.erase(session);
    note_if_ended();
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (!stopping) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error || stopping) break;
      auto session = std::make_shared<Session>(std::move(socket));
      sessions.insert(session);
      asio::co_spawn(strand, serve(session), asio::detached);
    }
    accepting = false;
    note_if_ended();
  }

  // Strand: no new connections; idle ones close now, busy ones after their answer or at the grace's end.
  void stop_on_strand() {
    if (stopping) return;
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (const auto& session : sessions) {
      if (!session->busy) session->stream.cancel();
    }
    stop_timer.expires_after(kCallbackStopGrace);
    stop_timer.async_wait([self = shared_from_this()](const boost::system::error_code&) {
      for (const auto& session : self->sessions) session->stream.close();
    });
  }

  void request_stop() {
    asio::post(strand, [self = shared_from_this()] { self->stop_on_strand(); });
  }
};

Callback::Callback(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Callback::Callback(Callback&&) noexcept = default;
Callback& Callback::operator=(Callback&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->request_stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Callback::~Callback() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->waiter_gone = true;
  }
  impl_->request_stop();
}

Callback Callback::start(CallbackListener listener, std::string path, std::string expected_state) {
  auto impl = std::make_shared<Impl>(std::move(listener.impl_), std::move(path), std::move(expected_state));
  asio::co_spawn(impl->strand, impl->accept_loop(), asio::detached);
  return Callback(std::move(impl));
}

OAuthValue<QueryParams> Callback::wait(std::chrono::milliseconds timeout, std::stop_token cancel) {
  Impl& impl = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  OAuthValue<QueryParams> outcome = std::unexpected(std::string("OAuth sign-in timed out"));
  {
    // Made before the lock is taken and destroyed after it is released: the callback takes the lock too.
    std::stop_callback wake(cancel, [&impl] {
      // Taking the lock orders the notification after the waiter's test of the token.
      { std::lock_guard inner(impl.mutex); }
      impl.changed.notify_all();
    });
    std::unique_lock lock(impl.mutex);
    const bool woke = impl.changed.wait_until(lock, deadline, [&] {
      return impl.delivered.has_value() || impl.ended || cancel.stop_requested();
    });
    if (impl.delivered) {
      outcome = std::move(*impl.delivered);
      impl.delivered.reset();
    } else if (cancel.stop_requested()) {
      outcome = std::unexpected(std::string("OAuth sign-in cancelled"));
    } else if (woke && impl.ended) {
      outcome = std::unexpected(std::string("OAuth callback interrupted"));
    }
    impl.waiter_gone = true;
  }
  impl.request_stop();
  {
    // The grace timer closes what is still open; waiting a little longer than it covers its own turn.
    std::unique_lock lock(impl.mutex);
    impl.changed.wait_for(lock, kCallbackStopGrace + std::chrono::milliseconds(200), [&] { return impl.ended; });
  }
  return outcome;
}

}  // namespace velkor::config::oauth
