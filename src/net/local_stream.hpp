#pragma once
// A byte stream between two parts of this process, without a socket: what one end writes the other reads,
// in order, through a bounded buffer each way (a writer waits while the reader's buffer is full, as on a
// socket). Both ends live on one executor, a strand, and every call on them is made from it: a write that
// a read waits for completes that read through the strand's queue, with no system call and no other
// thread woken. The ends satisfy Asio's AsyncReadStream and AsyncWriteStream, so Beast reads and writes
// HTTP and WebSocket on them as on a socket.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace velkor::net {

class LocalStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  // The two ends of a new stream on `executor` (a strand), each way buffering up to `capacity` bytes.
  static std::pair<LocalStream, LocalStream> pair(executor_type executor, std::size_t capacity = kDefaultCapacity);
  static constexpr std::size_t kDefaultCapacity = 256 * 1024;

  LocalStream(LocalStream&& other) noexcept = default;
  LocalStream& operator=(LocalStream&& other) noexcept;
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;
  // Closes this end.
  ~LocalStream();

  executor_type get_executor() const noexcept { return executor_; }
  bool is_open() const;

  // Completes with the bytes the other end wrote (at least one), or eof once it shut its sending down and
  // everything was read; one read at a time. A per-operation cancellation ends it with operation_aborted.
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return initiate<boost::asio::mutable_buffer>(buffers, std::forward<Token>(token));
  }
  // Completes once some of the bytes (at least one) are in the other end's buffer, waiting while it is
  // full; broken_pipe once the other end stopped reading. One write at a time.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return initiate<boost::asio::const_buffer>(buffers, std::forward<Token>(token));
  }
  // What fits in the other end's buffer now, without waiting: the bytes taken, would_block when none fit
  // (or a write is waiting already), broken_pipe once the other end stopped reading.
  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    std::vector<boost::asio::const_buffer> list(boost::asio::buffer_sequence_begin(buffers),
                                                boost::asio::buffer_sequence_end(buffers));
    return try_write(list, ec);
  }

  // The operations waiting on this end complete with operation_aborted.
  void cancel();
  // The other end reads what was written, then eof; this end writes no more.
  void shutdown_send();
  // A read waiting on this end completes with eof and nothing more is read; the other end's writes fail.
  void shutdown_receive();
  // Both, and the waiting operations end; the end cannot be used again.
  void close();

  struct Shared;
  // Closes the end from a handler that may outlive it (a time limit's); nothing once the end is gone.
  class Closer {
   public:
    void operator()() const;

   private:
    friend class LocalStream;
    std::weak_ptr<Shared> shared_;
    int side_ = 0;
  };
  Closer closer() const;

 private:
  template <typename Buffer, typename Buffers, typename Token>
  auto initiate(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::vector<Buffer> list(boost::asio::buffer_sequence_begin(b), boost::asio::buffer_sequence_end(b));
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          if constexpr (std::is_same_v<Buffer, boost::asio::mutable_buffer>) {
            start_read(std::move(list), Handler(std::move(handler)), slot);
          } else {
            start_write(std::move(list), Handler(std::move(handler)), slot);
          }
        },
        token, buffers);
  }
  LocalStream(executor_type executor, std::shared_ptr<Shared> shared, int side)
      : executor_(std::move(executor)), shared_(std::move(shared)), side_(side) {}
  void start_read(std::vector<boost::asio::mutable_buffer> buffers, Handler handler,
                  boost::asio::cancellation_slot slot);
  void start_write(std::vector<boost::asio::const_buffer> buffers, Handler handler,
                   boost::asio::cancellation_slot slot);
  std::size_t try_write(const std::vector<boost::asio::const_buffer>& buffers, boost::system::error_code& ec);
  // What a read (or a write) of `bytes` ends with at once, if it does: on a closed end, beside another one
  // waiting, after this end's shutdown, or with nothing to move (success, no bytes).
  std::optional<boost::system::error_code> at_once(bool reading, std::size_t bytes) const;
  // Leaves the operation waiting (its buffers in place) and serves its direction.
  void wait(bool reading, Handler handler, boost::asio::cancellation_slot slot);

  executor_type executor_;
  std::shared_ptr<Shared> shared_;
  int side_ = 0;
};

// Beast's WebSocket stream closes and tears down its lower layer through these (a handshake's time limit,
// the end of a stream).
void beast_close_socket(LocalStream& stream);
void teardown(boost::beast::role_type role, LocalStream& stream, boost::system::error_code& ec);
template <typename Handler>
void async_teardown(boost::beast::role_type role, LocalStream& stream, Handler&& handler) {
  boost::system::error_code ec;
  teardown(role, stream, ec);
  boost::asio::post(stream.get_executor(), [h = std::forward<Handler>(handler), ec]() mutable { std::move(h)(ec); });
}

}  // namespace velkor::net
