#include "store/search_gate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace velkor::store {

void SearchGate::leave() {
  // The count before the look at the waiters, and a waiter's mark before its look at the count, both in the
  // one order of every such operation (seq_cst): either this sees the waiter, or the waiter sees the count.
  ended_.fetch_add(1);
  if (active_.fetch_sub(1, std::memory_order_acq_rel) == 1 || turn_waiters_.load() > 0) {
    // Through the mutex: a reader between its look at the count and its wait must not miss this.
    { std::lock_guard lock(mutex_); }
    quiet_.notify_all();
  }
}

void SearchGate::wait_quiet(std::chrono::milliseconds bound, std::stop_token stop) {
  if (active() == 0) return;
  std::unique_lock lock(mutex_);
  (void)quiet_.wait_for(lock, stop, bound, [&] { return active() == 0; });
}

void SearchGate::wait_turn(std::uint64_t since, std::chrono::milliseconds bound, std::stop_token stop,
                           const std::function<bool()>& go) {
  std::unique_lock lock(mutex_);
  turn_waiters_.fetch_add(1);
  (void)quiet_.wait_for(lock, stop, bound, [&] { return active() == 0 || ended_.load() != since || go(); });
  turn_waiters_.fetch_sub(1);
}

void SearchGate::wake() {
  { std::lock_guard lock(mutex_); }
  quiet_.notify_all();
}

Status read_into_page_cache(const std::filesystem::path& file, SearchGate& gate, std::stop_token stop,
                            const BackgroundReadPace& pace, const std::function<void(std::uint64_t)>& read_to) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(VelkorError::io(file.string() + ": " + std::strerror(errno)));
  // Each request read as asked and no further: the system's read-ahead of a file read in order (megabytes on
  // some disks) would go on reading while the searches this reader gives way to wait behind it. Only advice.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  const std::size_t slice = std::max<std::size_t>(pace.slice, 1);
  std::vector<char> buffer(std::clamp<std::size_t>(pace.request, 1, slice));
  static const std::function<bool()> unwanted = [] { return false; };
  off_t at = 0;
  Status status;
  bool more = true;
  while (more && !stop.stop_requested()) {
    // A slice's bytes each turn, the waits between its requests out of one bound.
    gate.wait_quiet(pace.yield, stop);
    const auto turn_ends = std::chrono::steady_clock::now() + pace.request_yield;
    for (std::size_t sent = 0; sent < slice;) {
      if (sent > 0 && gate.active() > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(turn_ends - std::chrono::steady_clock::now());
        if (left > std::chrono::milliseconds::zero()) gate.wait_turn(gate.ended(), left, stop, unwanted);
      }
      if (stop.stop_requested()) break;
      const ssize_t n = ::pread(fd, buffer.data(), std::min(buffer.size(), slice - sent), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        status = fail(VelkorError::io(file.string() + ": " + std::strerror(errno)));
        more = false;
        break;
      }
      if (n == 0) {
        more = false;
        break;
      }
      at += n;
      sent += static_cast<std::size_t>(n);
      if (read_to) read_to(static_cast<std::uint64_t>(at));
    }
  }
  ::close(fd);
  return status;
}

}  // namespace velkor::store
