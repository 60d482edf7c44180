#pragma once
// The browser process a client started. Releasing the handle ends the process and everything it started
// (its renderers and helpers share its process group), with every wait bounded, and then the temporary
// folder of its own it was given, if any.

#include <chrono>
#include <optional>

#include "utils/process.hpp"
#include "utils/socket_temp_dir.hpp"

namespace velkor::browser {

// How long a kill of the browser's group is given to take effect, and its exit to be seen.
inline constexpr std::chrono::milliseconds kBrowserKillWait{5000};

class BrowserProcess {
 public:
  explicit BrowserProcess(Child child, std::optional<SocketTempDir> temp = std::nullopt)
      : child_(std::move(child)), temp_(std::move(temp)) {}
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;
  ~BrowserProcess();

  pid_t pid() const { return child_.pid(); }
  Child& child() { return child_; }

  // Whether it still runs, without waiting: true running, false exited, an error when the query fails.
  Result<bool> running();
  // SIGKILL to the group, then up to `wait` for the exit. Whether either worked is not reported: the
  // callers go on either way.
  void kill_and_wait(std::chrono::milliseconds wait = kBrowserKillWait);

 private:
  Child child_;
  std::optional<SocketTempDir> temp_;  // goes after the process has ended (the destructor's body)
};

}  // namespace velkor::browser
