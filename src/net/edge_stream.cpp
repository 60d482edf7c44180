#include "net/edge_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

namespace velkor::net {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kEdgeTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// A renewal replaces the files (a rename gives a new inode) or rewrites them: either way one of these changes,
// also within one tick of the file system's clock.
ServerTls::Stamp ServerTls::stamp_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return Stamp{static_cast<std::uint64_t>(st.st_ino), std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
               static_cast<std::int64_t>(st.st_size)};
}

struct ServerTls::Context {
  ssl::context ctx{ssl::context::tls_server};
};

namespace {

std::expected<std::shared_ptr<ServerTls::Context>, std::string> make_context(const std::filesystem::path& cert,
                                                                           const std::filesystem::path& key) {
  auto made = std::make_shared<ServerTls::Context>();
  boost::system::error_code ec;
  made->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                        ec);
  SSL_CTX* native = made->ctx.native_handle();
  // An idle connection gives its record buffers back: a relay holds many connections that send nothing
  // for minutes.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  made->ctx.use_certificate_chain_file(cert.string(), ec);
  if (ec) return std::unexpected(cert.string() + ": " + ec.message());
  made->ctx.use_private_key_file(key.string(), ssl::context::pem, ec);
  if (ec) return std::unexpected(key.string() + ": " + ec.message());
  if (SSL_CTX_check_private_key(native) != 1) {
    return std::unexpected(key.string() + ": the key does not belong to the certificate " + cert.string());
  }
  return made;
}

}  // namespace

ServerTls::ServerTls(std::filesystem::path cert, std::filesystem::path key, std::chrono::milliseconds recheck)
    : cert_(std::move(cert)), key_(std::move(key)), recheck_(recheck) {}

ServerTls::~ServerTls() = default;

std::expected<std::shared_ptr<ServerTls>, std::string> ServerTls::load(std::filesystem::path cert,
                                                                      std::filesystem::path key,
                                                                      std::chrono::milliseconds recheck) {
  auto context = make_context(cert, key);
  if (!context) return std::unexpected(std::move(context.error()));
  std::shared_ptr<ServerTls> tls(new ServerTls(std::move(cert), std::move(key), recheck));
  tls->context_ = std::move(*context);
  tls->cert_time_ = stamp_of(tls->cert_);
  tls->key_time_ = stamp_of(tls->key_);
  tls->checked_ = std::chrono::steady_clock::now();
  return tls;
}

std::shared_ptr<ServerTls::Context> ServerTls::current() {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (now - checked_ < recheck_) return context_;
  checked_ = now;
  const auto cert_time = stamp_of(cert_);
  const auto key_time = stamp_of(key_);
  if (cert_time == cert_time_ && key_time == key_time_) return context_;
  // Both times are taken as read now: a pair that fails is tried again only once a file changes again.
  cert_time_ = cert_time;
  key_time_ = key_time;
  if (auto renewed = make_context(cert_, key_)) {
    context_ = std::move(*renewed);
    failure_.clear();
  } else {
    failure_ = std::move(renewed.error());
  }
  return context_;
}

std::string ServerTls::reload_failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

namespace {

// TLS records go straight to and from the socket, with no buffers of their own between (an idle connection
// holds only its TLS state): a BIO over the socket's descriptor that never blocks and never raises SIGPIPE.
int socket_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<std::size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
  }
}

int socket_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n > 0) {
      *read = static_cast<std::size_t>(n);
      return 1;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
    return 0;
  }
}

long socket_control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int socket_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socket_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velkor edge socket");
    BIO_meth_set_write_ex(made, socket_write);
    BIO_meth_set_read_ex(made, socket_read);
    BIO_meth_set_ctrl(made, socket_control);
    BIO_meth_set_create(made, socket_create);
    return made;
  }();
  return method;
}

// A TLS write gathers small pieces into records of up to this much.
constexpr std::size_t kRecord = 16 * 1024;

}  // namespace

namespace edge_detail {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}  // namespace edge_detail

struct EdgeStream::Impl {
  Impl(tcp::socket s, std::shared_ptr<ServerTls> tls) : socket(std::move(s)) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (!ec) peer = remote.address().to_string();
    // A relay's messages are small and wait for their answers: none waits for the one before to be
    // acknowledged (a delayed acknowledgement held each for 40 ms).
    socket.set_option(tcp::no_delay(true), ec);
    if (!tls) return;
    context = tls->current();
    socket.native_non_blocking(true, ec);
    BIO* bio = ec ? nullptr : BIO_new(socket_method());
    if (bio == nullptr) {
      broken = true;
      return;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket.native_handle())));
    ssl.reset(SSL_new(context->ctx.native_handle()));
    if (!ssl) {
      BIO_free(bio);
      broken = true;
      return;
    }
    SSL_set_bio(ssl.get(), bio, bio);
    SSL_set_accept_state(ssl.get());
  }

  // Waits until the socket can do what TLS asked for (`error` from SSL_get_error): false when it asked
  // for something else (the connection failed) or the wait ended without it.
  asio::awaitable<bool> wait_for(int error) {
    tcp::socket::wait_type want;
    if (error == SSL_ERROR_WANT_READ) {
      want = tcp::socket::wait_read;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      want = tcp::socket::wait_write;
    } else {
      co_return false;
    }
    auto [ec] = co_await socket.async_wait(want, kEdgeTuple);
    co_return !ec && !cut;
  }

  // One whole TLS write of `data` (repeated with the same bytes until it is taken, as TLS requires).
  asio::awaitable<bool> write_record(std::string_view data) {
    while (!data.empty()) {
      ERR_clear_error();
      std::size_t written = 0;
      if (SSL_write_ex(ssl.get(), data.data(), data.size(), &written) == 1) {
        data.remove_prefix(written);
        continue;
      }
      if (!co_await wait_for(SSL_get_error(ssl.get(), 0))) co_return false;
    }
    co_return true;
  }

  tcp::socket socket;
  std::shared_ptr<ServerTls::Context> context;  // outlives the TLS state below
  std::unique_ptr<SSL, edge_detail::SslFree> ssl;
  std::string peer;
  bool broken = false;  // the TLS state could not be made: every operation fails
  bool cut = false;
};

EdgeStream::EdgeStream(tcp::socket socket, std::shared_ptr<ServerTls> tls)
    : impl_(std::make_shared<Impl>(std::move(socket), std::move(tls))) {}
EdgeStream::EdgeStream(EdgeStream&&) noexcept = default;
EdgeStream& EdgeStream::operator=(EdgeStream&&) noexcept = default;
EdgeStream::~EdgeStream() = default;

asio::any_io_executor EdgeStream::get_executor() { return impl_->socket.get_executor(); }

bool EdgeStream::secure() const { return impl_->ssl != nullptr || impl_->broken; }

const std::string& EdgeStream::peer() const { return impl_->peer; }

bool EdgeStream::open() const { return !impl_->cut; }

asio::awaitable<bool> EdgeStream::handshake(std::chrono::milliseconds limit) {
  if (impl_->broken) co_return false;
  if (!impl_->ssl) co_return !impl_->cut;
  asio::steady_timer bound(get_executor());
  bound.expires_after(limit);
  // The timer's handler may run after this frame and the stream are gone: it holds them only weakly.
  auto late = std::make_shared<bool>(false);
  bound.async_wait([weak = std::weak_ptr<Impl>(impl_), late](const boost::system::error_code& ec) {
    auto impl = weak.lock();
    if (ec || !impl) return;
    *late = true;
    boost::system::error_code ignored;
    impl->socket.cancel(ignored);
  });
  bool done = false;
  while (!impl_->cut && !*late) {
    ERR_clear_error();
    if (SSL_do_handshake(impl_->ssl.get()) == 1) {
      done = true;
      break;
    }
    if (!co_await impl_->wait_for(SSL_get_error(impl_->ssl.get(), 0))) break;
  }
  bound.cancel();
  co_return done && !*late && !impl_->cut;
}

asio::awaitable<std::size_t> EdgeStream::read_some(std::span<char> into) {
  if (impl_->cut || impl_->broken || into.empty()) co_return 0;
  if (impl_->ssl) {
    for (;;) {
      ERR_clear_error();
      std::size_t n = 0;
      if (SSL_read_ex(impl_->ssl.get(), into.data(), into.size(), &n) == 1) co_return n;
      if (!co_await impl_->wait_for(SSL_get_error(impl_->ssl.get(), 0))) co_return 0;
      if (impl_->cut) co_return 0;
    }
  }
  auto [ec, n] = co_await impl_->socket.async_read_some(asio::buffer(into.data(), into.size()), kEdgeTuple);
  co_return ec ? 0 : n;
}

asio::awaitable<bool> EdgeStream::write(std::span<const asio::const_buffer> data) {
  if (impl_->cut || impl_->broken) co_return false;
  if (impl_->ssl) {
    // Small pieces (a frame's head, a short message) go out together in one record; a large one by itself.
    std::string gathered;
    for (const auto& piece : data) {
      const std::string_view bytes(static_cast<const char*>(piece.data()), piece.size());
      if (bytes.size() >= kRecord) {
        if (!gathered.empty() && !co_await impl_->write_record(gathered)) co_return false;
        gathered.clear();
        if (!co_await impl_->write_record(bytes)) co_return false;
        continue;
      }
      if (gathered.size() + bytes.size() > kRecord) {
        if (!co_await impl_->write_record(gathered)) co_return false;
        gathered.clear();
      }
      gathered.append(bytes);
    }
    co_return gathered.empty() || co_await impl_->write_record(gathered);
  }
  // Written at once while the socket takes it, as it mostly does; only what it does not take now is
  // waited for.
  auto& socket = impl_->socket;
  boost::system::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  std::size_t written = ec ? 0 : socket.write_some(data, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  if (ec) written = 0;
  std::size_t first = 0;
  while (first < data.size() && written >= data[first].size()) written -= data[first++].size();
  if (first == data.size()) co_return true;
  std::vector<asio::const_buffer> rest(data.begin() + static_cast<std::ptrdiff_t>(first), data.end());
  rest.front() += written;
  auto [wec, n] = co_await asio::async_write(socket, rest, kEdgeTuple);
  (void)n;
  co_return !wec;
}

asio::awaitable<bool> EdgeStream::write(std::string_view data) {
  const asio::const_buffer one(data.data(), data.size());
  co_return co_await write(std::span<const asio::const_buffer>(&one, 1));
}

asio::awaitable<void> EdgeStream::finish(std::chrono::milliseconds linger) {
  if (impl_->cut) co_return;
  // TLS says it ends (once, if the socket takes it now): the peer can tell an end from a cut.
  if (impl_->ssl && SSL_is_init_finished(impl_->ssl.get())) {
    ERR_clear_error();
    (void)SSL_shutdown(impl_->ssl.get());
    ERR_clear_error();
  }
  boost::system::error_code ignored;
  impl_->socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer bound(get_executor());
  bound.expires_after(linger);
  bound.async_wait([weak = std::weak_ptr<Impl>(impl_)](const boost::system::error_code& ec) {
    auto impl = weak.lock();
    if (ec || !impl) return;
    boost::system::error_code ignored_too;
    impl->socket.cancel(ignored_too);
  });
  // Read from the socket itself: after its own close a TLS connection reads nothing more.
  char sink[4096];
  for (std::size_t drained = 0; drained < 64 * 1024;) {
    auto [ec, n] = co_await impl_->socket.async_read_some(asio::buffer(sink), kEdgeTuple);
    if (ec || n == 0) break;
    drained += n;
  }
  bound.cancel();
  cut();
}

void EdgeStream::cut() {
  if (impl_->cut) return;
  impl_->cut = true;
  boost::system::error_code ignored;
  auto& socket = impl_->socket;
  socket.cancel(ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace velkor::net
