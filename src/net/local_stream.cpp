/*
 * Joins two in-memory stream ends through one shared state holding two one-way buffers: end `side`
 * reads from to[side] and writes into to[1 - side]. A read or write first passes at_once, which
 * may settle it immediately; otherwise its buffers and handler are parked in their direction and
 * serve moves what it can. Shutdowns and closing change the same state, so an act of one end can
 * complete an operation waiting on the other. The state has no lock of its own, which is why the
 * calls have to stay on one strand.
 */
#include "net/local_stream.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace velkor::net {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

namespace local_stream_detail {

// The slot is kept beside the handler so that completion can remove the cancellation callback
// installed in it.
struct Waiting {
  LocalStream::Handler handler;
  asio::cancellation_slot slot;
};

// Runs `handler` on its own executor (the coroutine's strand), through the queue: deferred, as the
// continuation of the work in progress on the strand, so that no other thread is woken for it.
void finish(const asio::any_io_executor& executor, LocalStream::Handler handler, ErrorCode ec, std::size_t n) {
  asio::defer(executor, [h = std::move(handler), ec, n]() mutable {
    // Read before `h` is moved into the inner lambda; afterwards it would come from an emptied
    // handler.
    const auto on = asio::get_associated_executor(h);
    asio::dispatch(on, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  });
}

// Completes `waiting` through the executor's queue, never inside the call that ends it.
void complete(const asio::any_io_executor& executor, std::optional<Waiting>& waiting, ErrorCode ec, std::size_t n) {
  if (!waiting) return;
  // Emptied before the handler is queued, so the direction counts as free by the time the handler
  // runs and may start its next operation.
  Waiting done = std::move(*waiting);
  waiting.reset();
  // A callback left installed could later end a different operation waiting in the same direction.
  if (done.slot.is_connected()) done.slot.clear();
  finish(executor, std::move(done.handler), ec, n);
}

std::size_t total(const auto& buffers) {
  std::size_t n = 0;
  for (const auto& b : buffers) n += b.size();
  return n;
}

}  // namespace local_stream_detail

using local_stream_detail::complete;
using local_stream_detail::finish;
using local_stream_detail::total;
using local_stream_detail::Waiting;

// One direction: the bytes written and not yet read, the read waiting for them, the write waiting for room.
struct Direction {
  std::string bytes;  // from `head` on: what is still to be read
  std::size_t head = 0;
  std::size_t capacity = LocalStream::kDefaultCapacity;
  // shutdown_receive sets this too, so only eof without reader_gone shows that the writer alone
  // shut down.
  bool eof = false;          // the writer shut its sending down
  bool reader_gone = false;  // the reader shut its receiving down or closed
  std::optional<Waiting> read;
  // These point at the caller's memory, which must stay valid until the operation completes.
  std::vector<asio::mutable_buffer> read_buffers;
  std::optional<Waiting> write;
  std::vector<asio::const_buffer> write_buffers;
};

struct LocalStream::Shared {
  asio::any_io_executor executor;
  Direction to[2];  // to[side]: what side reads
  bool closed[2] = {false, false};

  // Moves what fits of `buffers` into `d`; the bytes taken.
  static std::size_t append(Direction& d, const std::vector<asio::const_buffer>& buffers) {
    const std::size_t held = d.bytes.size() - d.head;
    // With capacity 8, 9 bytes stored and head 4, 5 are held and 3 fit: buffers of 2 and 4 bytes
    // give 2 and then 1, so 3 are taken.
    std::size_t room = d.capacity > held ? d.capacity - held : 0;
    std::size_t taken = 0;
    for (const auto& b : buffers) {
      if (room == 0) break;
      const std::size_t n = std::min(room, b.size());
      d.bytes.append(static_cast<const char*>(b.data()), n);
      room -= n;
      taken += n;
    }
    return taken;
  }
  // Fills the waiting read of `d` from its bytes, or ends it with eof; then lets a waiting write go on.
  void serve(Direction& d) {
    const std::size_t held = d.bytes.size() - d.head;
    // Buffered bytes win over eof: after the writer's shutdown, reads still succeed until a read
    // finds nothing held.
    if (d.read && (held > 0 || d.eof)) {
      if (held == 0) {
        complete(executor, d.read, asio::error::eof, 0);
      } else {
        std::size_t given = 0;
        for (const auto& b : d.read_buffers) {
          const std::size_t n = std::min(b.size(), held - given);
          std::memcpy(b.data(), d.bytes.data() + d.head + given, n);
          given += n;
          if (given == held) break;
        }
        // What was read is dropped from the front once it is most of the buffer (each byte moves at most
        // once more).
        d.head += given;
        if (d.head == d.bytes.size()) {
          d.bytes.clear();
          d.head = 0;
        } else if (d.head > d.bytes.size() / 2) {
          // With 100 bytes stored, a head of 60 drops the front and leaves 40 at offset 0; a head
          // of 50 leaves the string as it is.
          d.bytes.erase(0, d.head);
          d.head = 0;
        }
        d.read_buffers.clear();
        complete(executor, d.read, ErrorCode(), given);
      }
    }
    // Handled after the read, so the room that read just freed is open to this write.
    if (d.write) {
      if (d.reader_gone) {
        d.write_buffers.clear();
        complete(executor, d.write, asio::error::broken_pipe, 0);
        return;
      }
      const std::size_t taken = append(d, d.write_buffers);
      if (taken > 0) {
        d.write_buffers.clear();
        complete(executor, d.write, ErrorCode(), taken);
        // The new bytes may answer a read that found the buffer empty above. This recurses once at
        // most, since the write is no longer waiting.
        serve(d);
      }
    }
  }
  // Ends this side's own two operations, which lie in different directions; those of the other end
  // keep waiting.
  void cancel(int side) {
    Direction& in = to[side];
    Direction& out = to[1 - side];
    in.read_buffers.clear();
    complete(executor, in.read, asio::error::operation_aborted, 0);
    out.write_buffers.clear();
    complete(executor, out.write, asio::error::operation_aborted, 0);
  }
  void shutdown_send(int side) {
    Direction& out = to[1 - side];
    out.eof = true;
    // The waiting write has put nothing in the buffer yet, so aborting it loses no accepted bytes;
    // what is buffered stays readable.
    out.write_buffers.clear();
    complete(executor, out.write, asio::error::operation_aborted, 0);
    serve(out);
  }
  void shutdown_receive(int side) {
    Direction& in = to[side];
    in.reader_gone = true;
    // Dropped before serve runs, which would otherwise hand these bytes to the waiting read
    // instead of eof.
    in.bytes.clear();
    in.head = 0;
    in.eof = true;
    serve(in);
  }
  void close(int side) {
    if (closed[side]) return;
    closed[side] = true;
    // Goes before the shutdowns so that this end's waiting read gets operation_aborted;
    // shutdown_receive would end it with eof.
    cancel(side);
    shutdown_send(side);
    shutdown_receive(side);
  }
};

std::pair<LocalStream, LocalStream> LocalStream::pair(executor_type executor, std::size_t capacity) {
  auto shared = std::make_shared<Shared>();
  shared->executor = executor;
  // A capacity of 0 would never have room, and a write would wait until it was cancelled or an end
  // shut down.
  for (auto& d : shared->to) d.capacity = std::max<std::size_t>(capacity, 1);
  return {LocalStream(executor, shared, 0), LocalStream(executor, shared, 1)};
}

LocalStream& LocalStream::operator=(LocalStream&& other) noexcept {
  if (this != &other) {
    // The old connection is closed before it is replaced, so its other end sees eof. The source is
    // left with a null shared_, which makes its own close do nothing.
    close();
    executor_ = std::move(other.executor_);
    shared_ = std::move(other.shared_);
    side_ = other.side_;
  }
  return *this;
}

LocalStream::~LocalStream() { close(); }

bool LocalStream::is_open() const { return shared_ && !shared_->closed[side_]; }

std::optional<ErrorCode> LocalStream::at_once(bool reading, std::size_t bytes) const {
  if (!shared_ || shared_->closed[side_]) return asio::error::bad_descriptor;
  if (reading ? shared_->to[side_].read.has_value() : shared_->to[1 - side_].write.has_value()) {
    return asio::error::in_progress;
  }
  // When the reader is gone as well, the write passes on to serve, which reports broken_pipe.
  if (!reading && shared_->to[1 - side_].eof && !shared_->to[1 - side_].reader_gone) {
    return asio::error::shut_down;  // this end shut its sending down
  }
  if (bytes == 0) return ErrorCode();
  return std::nullopt;
}

void LocalStream::wait(bool reading, Handler handler, asio::cancellation_slot slot) {
  const int way = reading ? side_ : 1 - side_;
  if (slot.is_connected()) {
    // Holds the direction's index and a weak reference instead of `this`, because the stream
    // object may be moved while the operation waits.
    slot.assign([weak = std::weak_ptr<Shared>(shared_), way, reading](asio::cancellation_type) {
      auto shared = weak.lock();
      if (!shared) return;
      Direction& d = shared->to[way];
      if (reading) {
        d.read_buffers.clear();
      } else {
        d.write_buffers.clear();
      }
      // Clearing the slot destroys this callback while it runs, so no capture may be used after
      // this call; the local `shared` keeps the state alive.
      complete(shared->executor, reading ? d.read : d.write, asio::error::operation_aborted, 0);
    });
  }
  Direction& d = shared_->to[way];
  (reading ? d.read : d.write) = Waiting{std::move(handler), slot};
  // Completes the operation right away if bytes or room are already there.
  shared_->serve(d);
}

void LocalStream::start_read(std::vector<asio::mutable_buffer> buffers, Handler handler, asio::cancellation_slot slot) {
  // Checked before read_buffers is assigned: a refused second read must not replace the buffers of
  // the one waiting.
  if (auto now = at_once(true, total(buffers))) {
    finish(executor_, std::move(handler), *now, 0);
    return;
  }
  shared_->to[side_].read_buffers = std::move(buffers);
  wait(true, std::move(handler), slot);
}

void LocalStream::start_write(std::vector<asio::const_buffer> buffers, Handler handler, asio::cancellation_slot slot) {
  if (auto now = at_once(false, total(buffers))) {
    finish(executor_, std::move(handler), *now, 0);
    return;
  }
  shared_->to[1 - side_].write_buffers = std::move(buffers);
  wait(false, std::move(handler), slot);
}

std::size_t LocalStream::try_write(const std::vector<asio::const_buffer>& buffers, ErrorCode& ec) {
  ec = {};
  if (!shared_ || shared_->closed[side_]) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  Direction& out = shared_->to[1 - side_];
  // Tested before eof, because a reader that stopped receiving has set both flags.
  if (out.reader_gone) {
    ec = asio::error::broken_pipe;
    return 0;
  }
  if (out.eof) {
    ec = asio::error::shut_down;
    return 0;
  }
  if (total(buffers) == 0) return 0;
  // A waiting write comes first in the stream; taking bytes now would put them ahead of it.
  const std::size_t taken = out.write ? 0 : Shared::append(out, buffers);
  if (taken == 0) {
    ec = asio::error::would_block;
    return 0;
  }
  shared_->serve(out);
  return taken;
}

void LocalStream::cancel() {
  if (shared_) shared_->cancel(side_);
}
void LocalStream::shutdown_send() {
  if (shared_ && !shared_->closed[side_]) shared_->shutdown_send(side_);
}
void LocalStream::shutdown_receive() {
  if (shared_ && !shared_->closed[side_]) shared_->shutdown_receive(side_);
}
void LocalStream::close() {
  if (shared_) shared_->close(side_);
}

void LocalStream::Closer::operator()() const {
  if (auto shared = shared_.lock()) shared->close(side_);
}

LocalStream::Closer LocalStream::closer() const {
  Closer c;
  c.shared_ = shared_;
  c.side_ = side_;
  return c;
}

void beast_close_socket(LocalStream& stream) { stream.close(); }

void teardown(boost::beast::role_type, LocalStream& stream, boost::system::error_code& ec) {
  ec = {};
  stream.shutdown_send();
  // Bytes already written remain in the shared state, so the other end can still read them before
  // its eof.
  stream.close();
}

}  // namespace velkor::net
