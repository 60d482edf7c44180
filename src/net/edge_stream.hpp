#pragma once
// A server's accepted connection on the open network, plain or over TLS with a certificate read from PEM
// files: its bytes both ways, its TLS handshake within a bound, and an end at once. TLS runs straight on the
// socket, without buffers between, and stays in edge_stream.cpp: this header holds none of it. One read and
// one write may be outstanding at a time, both on the connection's executor; every bound is the caller's
// (a timer that calls cut()), so a read may wait as long as its caller lets it while a write has a limit of
// its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace velkor::net {

// A certificate chain and its private key for a server's TLS. A renewed pair (either file changed since it
// was read) is read again for the connections that follow, at most every `recheck`; a pair that does not
// load leaves the one in use in place.
class ServerTls {
 public:
  struct Context;
  // The error names the file and what was wrong with it.
  [[nodiscard]] static std::expected<std::shared_ptr<ServerTls>, std::string> load(
      std::filesystem::path cert, std::filesystem::path key,
      std::chrono::milliseconds recheck = std::chrono::seconds(10));
  ~ServerTls();
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;

  // The context a new connection uses (a renewed pair once it loaded); connections keep theirs.
  std::shared_ptr<Context> current();
  // Why the last attempt to read a renewed pair failed; empty when it did not.
  std::string reload_failure() const;

 private:
  ServerTls(std::filesystem::path cert, std::filesystem::path key, std::chrono::milliseconds recheck);
  std::filesystem::path cert_;
  std::filesystem::path key_;
  std::chrono::milliseconds recheck_;
  mutable std::mutex mutex_;
  std::shared_ptr<Context> context_;
  struct Stamp {
    std::uint64_t inode = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t size = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stamp_of(const std::filesystem::path& file);
  Stamp cert_time_{};
  Stamp key_time_{};
  std::chrono::steady_clock::time_point checked_{};
  std::string failure_;
};

class EdgeStream {
 public:
  // `tls` null: the connection speaks plain bytes.
  EdgeStream(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerTls> tls);
  EdgeStream(EdgeStream&&) noexcept;
  EdgeStream& operator=(EdgeStream&&) noexcept;
  ~EdgeStream();

  boost::asio::any_io_executor get_executor();
  bool secure() const;
  // The peer's address as text; empty when the socket no longer knows it.
  const std::string& peer() const;

  // The TLS handshake within `limit`; true at once for a plain connection. False when it failed.
  boost::asio::awaitable<bool> handshake(std::chrono::milliseconds limit);
  // Some bytes into `into`: how many; 0 at the stream's end, after an error or a cut.
  boost::asio::awaitable<std::size_t> read_some(std::span<char> into);
  // All of `data`, in order: false when it could not all be written.
  boost::asio::awaitable<bool> write(std::span<const boost::asio::const_buffer> data);
  boost::asio::awaitable<bool> write(std::string_view data);
  // Ends the operations outstanding and closes the socket, without a TLS close: every later one fails.
  void cut();
  // The connection's end after an answer: no more is sent, and what the peer still sends is read and
  // dropped until it closes too, for `linger` at most, so that closing over unread bytes (a refused
  // request's body) does not reset the connection before the peer has read the answer. Then cut().
  boost::asio::awaitable<void> finish(std::chrono::milliseconds linger);
  bool open() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velkor::net
