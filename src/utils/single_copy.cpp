/*
 * Decides which of several starts on one data folder is the first copy, and lets a later one reach
 * it. A claim takes the file lock and then listens on a socket; a start that finds the lock held
 * gets an object with just the socket's name, through which it connects, sends a request and waits
 * for the reply. The first copy serves one such request per call from its main loop. Both sides
 * work the name out from the folder and the user id, so nothing else has to be shared.
 */
#include "utils/single_copy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "utils/hash.hpp"

namespace velkor {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLockName = "instance.lock";
constexpr std::string_view kRaise = "raise\n";
constexpr std::string_view kRaised = "ok\n";
constexpr std::chrono::milliseconds kRetry{25};

std::string os_error(int err) { return std::system_category().message(err); }

// The length covers just the name's bytes: an abstract name has no terminator, so with the full
// structure size the zero padding would count as part of it.
sockaddr_un address_of(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t n = std::min(name.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, name.data(), n);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
  return address;
}

// Abstract sockets have no file permissions, so any local user could bind or connect to the name;
// the kernel's record of the peer's uid tells them apart.
bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

// Clamped at zero because poll takes a negative timeout as no timeout at all and would wait
// forever once the deadline has passed.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

}  // namespace

// Links and ".." are resolved first, so two spellings of one folder give one name. The hash keeps
// it short whatever the path's depth: for uid 1000 it is 1 + 7 + 4 + 1 + 16 = 29 bytes, well
// within sun_path.
std::string SingleCopy::socket_name(const fs::path& data_dir) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(data_dir, ec);
  if (ec) real = data_dir.lexically_normal();
  return fmt::format("{}velkor-{}-{:016x}", '\0', ::getuid(), fnv1a64(real.string()));
}

Result<SingleCopy> SingleCopy::claim(const fs::path& data_dir, std::chrono::milliseconds wait_for_lock) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  const fs::path lock_file = data_dir / kLockName;
  SingleCopy copy;
  copy.name_ = socket_name(data_dir);
  // Close-on-exec matters here: a flock belongs to the open file, so a child that inherited the
  // descriptor would keep the lock held after this copy ended.
  UniqueFd lock(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return fail(VelkorError::io(fmt::format("cannot open {}: {}", lock_file.string(), os_error(errno))));
  const auto deadline = std::chrono::steady_clock::now() + wait_for_lock;
  for (;;) {
    // Tried before the clock is read, so a wait of zero still makes one attempt.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return fail(VelkorError::io(fmt::format("cannot lock {}: {}", lock_file.string(), os_error(errno))));
    }
    if (std::chrono::steady_clock::now() >= deadline) return copy;  // held: the second copy
    std::this_thread::sleep_for(kRetry);
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return fail(VelkorError::io(fmt::format("cannot make the copy's socket: {}", os_error(errno))));
  socklen_t length = 0;
  const sockaddr_un address = address_of(copy.name_, length);
  // A name already bound belongs to a copy that lost its lock file (the folder was removed under it) or to
  // someone else: this copy runs all the same, only later starts cannot reach it.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
      ::listen(listener.get(), 8) == 0) {
    copy.listener_ = std::move(listener);
  }
  copy.lock_ = std::move(lock);
  return copy;
}

Status SingleCopy::ask_first_to_raise(std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Connecting has its own, shorter limit: with the default bound a start gives up after 1 s if
  // nobody listens, but once connected it may wait for the answer until the full 10 s, counted
  // from the call, are over.
  const auto listen_deadline = std::chrono::steady_clock::now() + std::min(bound, kFirstCopyListenBound);
  socklen_t length = 0;
  const sockaddr_un address = address_of(name_, length);
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(VelkorError::io(fmt::format("cannot make a socket: {}", os_error(errno))));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      // The first copy holds the lock but is not listening yet.
      if ((errno == ECONNREFUSED || errno == ENOENT || errno == EAGAIN) && remaining_ms(listen_deadline) > 0) {
        std::this_thread::sleep_for(kRetry);
        continue;
      }
      return fail(VelkorError::io(fmt::format("the running copy could not be reached: {}", os_error(errno))));
    }
    // Checked before anything is sent, so a reply from another user's process is never taken for
    // the first copy's.
    if (!same_user(fd.get())) return fail(VelkorError::io("the running copy's socket belongs to another user"));
    if (::send(fd.get(), kRaise.data(), kRaise.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRaise.size())) {
      return fail(VelkorError::io(fmt::format("the running copy could not be asked: {}", os_error(errno))));
    }
    // The first copy answers from its main loop, which may still be starting.
    pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
    char reply[8] = {};
    if (::poll(&p, 1, remaining_ms(deadline)) == 1 && ::recv(fd.get(), reply, sizeof(reply), 0) > 0 &&
        std::string_view(reply).starts_with(kRaised)) {
      return {};
    }
    return fail(VelkorError::io(fmt::format("the running copy did not answer within {} ms", bound.count())));
  }
}

bool SingleCopy::answer_one() const {
  if (!listener_) return false;
  UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd || !same_user(fd.get())) return false;
  // The request is a few bytes sent right after the connection; a peer that sends nothing is not waited
  // for long on the main loop.
  constexpr int kRequestWaitMs = 500;
  pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, kRequestWaitMs) != 1) return false;
  char request[16] = {};
  const ssize_t got = ::recv(fd.get(), request, sizeof(request) - 1, MSG_DONTWAIT);
  // An empty read means the peer closed without asking; it counts as no request, like any other
  // text.
  if (got <= 0 || !std::string_view(request, static_cast<std::size_t>(got)).starts_with(kRaise)) return false;
  (void)::send(fd.get(), kRaised.data(), kRaised.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return true;
}

void SingleCopy::release() {
  // The socket goes before the lock. In the other order a copy waiting in claim could take the
  // lock while the name is still bound, fail to bind it and run without a listener.
  listener_.reset();
  lock_.reset();
}

}  // namespace velkor
