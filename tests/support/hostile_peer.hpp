#pragma once
// Loopback peers that misbehave on purpose (many connections, bodies never finished, sources across 127/8)
// and the process's own figures read from /proc: what a flood costs is measured, not guessed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/system/error_code.hpp>

#include "utils/log.hpp"

namespace velkor::testing {

inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// One TCP connection to 127.0.0.1:port, made from `source` (any 127.x.y.z works on Linux without setup).
// Non-blocking: sends take what the peer's buffers take, so a server that stops reading holds nobody up.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, const std::string& source = "127.0.0.1") : RawConnection() {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) fail("bind");
    connect_to(port);
  }
  // A socket made but not connected yet (connect later with connect_to).
  RawConnection() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket: " + std::to_string(errno));
  }
  void connect_to(std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) fail("connect");
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~RawConnection() { close(); }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  // Sends what the kernel takes now; false once the peer has closed.
  bool send_some(const std::string& bytes, std::size_t& offset) {
    while (offset < bytes.size()) {
      const auto n = ::send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
      if (n > 0) {
        offset += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    return true;
  }

  // Everything the peer sends until it closes or `limit` passes; nothing when it sent nothing.
  std::optional<std::string> read_until_closed(std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[16384];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return got;  // closed (or reset) by the peer
    }
    if (got.empty()) return std::nullopt;
    return got;
  }

  // The status of an answer the peer sent before closing; 0 when it sent none in time.
  int status(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto got = read_until_closed(limit);
    if (!got || got->size() < 12 || !got->starts_with("HTTP/1.")) return 0;
    return std::atoi(got->c_str() + 9);
  }

  int fd() const { return fd_; }

 private:
  [[noreturn]] void fail(const char* what) {
    const int e = errno;
    close();
    throw std::runtime_error(std::string(what) + ": " + std::to_string(e));
  }
  int fd_ = -1;
};

// Takes every descriptor the process may still open (the soft limit lowered to a little above what is
// open, so this is quick), the way a flood of idle connections leaves a server; release() gives them
// back and restores the limit.
//
// The undefined-behaviour sanitizer checks an object's dynamic type against the static one the first time
// it meets the pair of types in a process (it remembers every pair it has checked) by writing the vtable into
// a pipe of its own; with no descriptor left that fails and it reports a fault that is none ("invalid vptr,
// memory cannot be printed"), and its suppressions, read at the first report, cannot be read then either.
// So whatever runs while the descriptors are taken, on any thread, must have run once before and be over:
// - the test runs a whole server's life first (made, serving a request, ended) on a runtime and a pool of
//   its own, joined before the fill: what the server under test may still be doing then (its runtime's
//   first run of its reactor, a virtual call, can come late under load) has been checked. A request served
//   by the server under test itself just before would not do: the end of it may still be running;
// - what a server meets only then is made here first, with the same types, whichever test ran before: the
//   type_info comparisons of Asio's executors (of each of the three kinds of type_info), and the failed
//   accept's error message and warning.
// A path that runs only when a descriptor cannot be made (an object's constructor unwinding) cannot have run
// before; tests/support/refused_calls.hpp fails the one call instead, leaving the sanitizer its pipe.
class DescriptorFill {
 public:
  DescriptorFill() {
    const boost::system::error_code failure(EMFILE, boost::system::system_category());
    VLOG_WARN("[test] the process's descriptors are taken on purpose ({}), for at most {} ms", failure.message(),
              std::chrono::milliseconds(1).count());
    VLOG_INFO("[test] descriptors taken");
    struct NoBase {
      virtual ~NoBase() = default;
    };
    struct OneBase : NoBase {};
    struct Other {
      virtual ~Other() = default;
    };
    struct TwoBases : NoBase, Other {};
    const std::type_info* const volatile kinds[] = {&typeid(NoBase), &typeid(OneBase), &typeid(TwoBases)};
    for (const std::type_info* a : kinds) {
      for (const std::type_info* b : kinds) seen_types_ += *a == *b ? 1 : 0;
    }
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, open_descriptors() + 32);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  DescriptorFill(const DescriptorFill&) = delete;
  DescriptorFill& operator=(const DescriptorFill&) = delete;
  ~DescriptorFill() { release(); }
  // The limit goes back up before any descriptor is closed: closed one by one under the low limit, the first
  // few freed would let a server accept again with none left for the sanitizer's pipe.
  void release() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    for (int fd : held_) ::close(fd);
    held_.clear();
  }
  std::size_t held() const { return held_.size(); }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  int seen_types_ = 0;
};

}  // namespace velkor::testing
