#include "net/edge_stream.hpp"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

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

namespace {

}  // namespace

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
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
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

struct EdgeStream::Impl {
  Impl(tcp::socket s, std::shared_ptr<ServerTls> tls) {
    boost::system::error_code ec;
    const auto remote = s.remote_endpoint(ec);
    if (!ec) peer = remote.address().to_string();
    if (tls) {
      context = tls->current();
      secure = std::make_unique<ssl::stream<tcp::socket>>(std::move(s), context->ctx);
    } else {
      plain.emplace(std::move(s));
    }
  }
  tcp::socket& lowest() { return secure ? secure->next_layer() : *plain; }

  std::optional<tcp::socket> plain;
  std::shared_ptr<ServerTls::Context> context;  // outlives the TLS stream below
  std::unique_ptr<ssl::stream<tcp::socket>> secure;
  std::string peer;
  bool cut = false;
};

EdgeStream::EdgeStream(tcp::socket socket, std::shared_ptr<ServerTls> tls)
    : impl_(std::make_shared<Impl>(std::move(socket), std::move(tls))) {}
EdgeStream::EdgeStream(EdgeStream&&) noexcept = default;
EdgeStream& EdgeStream::operator=(EdgeStream&&) noexcept = default;
EdgeStream::~EdgeStream() = default;

asio::any_io_executor EdgeStream::get_executor() { return impl_->lowest().get_executor(); }

bool EdgeStream::secure() const { return impl_->secure != nullptr; }

const std::string& EdgeStream::peer() const { return impl_->peer; }

bool EdgeStream::open() const { return !impl_->cut; }

asio::awaitable<bool> EdgeStream::handshake(std::chrono::milliseconds limit) {
  if (!impl_->secure) co_return !impl_->cut;
  asio::steady_timer bound(get_executor());
  bound.expires_after(limit);
  // The timer's handler may run after this frame and the stream are gone: it holds them only weakly.
  auto late = std::make_shared<bool>(false);
  bound.async_wait([weak = std::weak_ptr<Impl>(impl_), late](const boost::system::error_code& ec) {
    auto impl = weak.lock();
    if (ec || !impl) return;
    *late = true;
    boost::system::error_code ignored;
    impl->lowest().cancel(ignored);
  });
  auto [ec] = co_await impl_->secure->async_handshake(ssl::stream_base::server, kEdgeTuple);
  bound.cancel();
  co_return !ec && !*late && !impl_->cut;
}

asio::awaitable<std::size_t> EdgeStream::read_some(std::span<char> into) {
  if (impl_->cut || into.empty()) co_return 0;
  if (impl_->secure) {
    auto [ec, n] = co_await impl_->secure->async_read_some(asio::buffer(into.data(), into.size()), kEdgeTuple);
    co_return ec ? 0 : n;
  }
  auto [ec, n] = co_await impl_->plain->async_read_some(asio::buffer(into.data(), into.size()), kEdgeTuple);
  co_return ec ? 0 : n;
}

asio::awaitable<bool> EdgeStream::write(std::span<const asio::const_buffer> data) {
  if (impl_->cut) co_return false;
  if (impl_->secure) {
    auto [ec, n] = co_await asio::async_write(*impl_->secure, data, kEdgeTuple);
    (void)n;
    co_return !ec;
  }
  // Written at once while the socket takes it, as it mostly does; only what it does not take now is
  // waited for.
  auto& socket = *impl_->plain;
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
  boost::system::error_code ignored;
  impl_->lowest().shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer bound(get_executor());
  bound.expires_after(linger);
  bound.async_wait([weak = std::weak_ptr<Impl>(impl_)](const boost::system::error_code& ec) {
    auto impl = weak.lock();
    if (ec || !impl) return;
    boost::system::error_code ignored_too;
    impl->lowest().cancel(ignored_too);
  });
  // Read from the socket itself: after its own shutdown a TLS stream reads nothing more.
  char sink[4096];
  for (std::size_t drained = 0; drained < 64 * 1024;) {
    auto [ec, n] = co_await impl_->lowest().async_read_some(asio::buffer(sink), kEdgeTuple);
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
  auto& socket = impl_->lowest();
  socket.cancel(ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace velkor::net
