#include "support/child_peak.hpp"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <fstream>
#include <string_view>

namespace velkor::testing {
namespace {

// A "Name:  123 kB" line of a process's status (/proc/self/status by default), in bytes (0 when it is not there).
std::uint64_t status_bytes(std::string_view name, const std::string& status_file = "/proc/self/status") {
  std::ifstream status(status_file);
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    const auto digits = line.find_first_of("0123456789");
    std::uint64_t kb = 0;
    if (digits != std::string::npos) std::from_chars(line.data() + digits, line.data() + line.size(), kb);
    return kb * 1024;
  }
  return 0;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

ChildCost cost_in_child(const std::function<std::string()>& work, std::chrono::milliseconds bound,
                        std::uint64_t memory_bound) {
  ChildCost cost;
  int fds[2];
  if (::pipe(fds) != 0) return cost;
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return cost;
  }
  if (child == 0) {
    ::close(fds[0]);
    // What the parent freed is given back first, so the work's memory counts as it takes it; the high-water
    // mark then starts again from what the child holds now.
    ::malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const std::uint64_t start = status_bytes("VmRSS");
    std::string answer;
    try {
      answer = work();
    } catch (const std::exception& e) {
      answer = std::string("exception: ") + e.what();
    }
    const std::uint64_t peak = status_bytes("VmHWM");
    write_all(fds[1], std::to_string(peak > start ? peak - start : 0) + "\n" + answer);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  const auto deadline = started + bound;
  const std::string child_status = "/proc/" + std::to_string(child) + "/status";
  // The child's own start (the parent's pages it shares) is not the work's: the bound is counted above it.
  const std::uint64_t child_start = memory_bound != 0 ? status_bytes("VmRSS") : 0;
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (memory_bound != 0) {
      const std::uint64_t held = status_bytes("VmRSS", child_status);
      if (held > child_start + memory_bound) {
        cost.over_memory = true;
        cost.peak_bytes = held - child_start;
        break;
      }
    }
    pollfd pfd{fds[0], POLLIN, 0};
    const int wait_ms = memory_bound != 0 ? std::min<int>(5, static_cast<int>(left.count())) : static_cast<int>(left.count());
    const int ready = ::poll(&pfd, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && memory_bound != 0) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  cost.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const auto newline = out.find('\n');
  cost.finished = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 && newline != std::string::npos;
  if (newline != std::string::npos && !cost.over_memory) {
    std::from_chars(out.data(), out.data() + newline, cost.peak_bytes);
    cost.answer = out.substr(newline + 1);
  }
  return cost;
}

}  // namespace velkor::testing
