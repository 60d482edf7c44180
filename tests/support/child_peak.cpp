#include "support/child_peak.hpp"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator interface (its header is not among GCC's).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace velkor::testing {
namespace {

// A child ended by its own memory bound exits so, after writing "over <bytes>".
constexpr int kOverMemoryExit = 3;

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

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapWatched = true;

// What the work holds of the heap, counted in the child at each allocation and release, and its
// high-water mark. The resident set is not the work's alone: the pages of the parent's files and program
// that fork leaves unmapped, or that the kernel took back under memory pressure, count there once the child
// touches them again (an ordinary spreadsheet read measured 8 MiB on a quiet machine and 78 MiB beside a
// loaded build).
struct HeapWatch {
  std::atomic<bool> on{false};
  std::atomic<std::int64_t> held{0};
  std::atomic<std::int64_t> peak{0};
  std::int64_t bound = 0;  // 0: none
  int out = -1;
};
HeapWatch g_heap;

void on_allocated(const volatile void*, std::size_t size) {
  if (!g_heap.on.load(std::memory_order_relaxed)) return;
  const std::int64_t now = g_heap.held.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) +
                           static_cast<std::int64_t>(size);
  std::int64_t peak = g_heap.peak.load(std::memory_order_relaxed);
  while (now > peak && !g_heap.peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  if (g_heap.bound != 0 && now > g_heap.bound) {
    // Inside the allocator: a fixed buffer, a write and the end, nothing that allocates.
    char line[32] = "over ";
    const auto [end, ec] = std::to_chars(line + 5, line + sizeof line - 1, now);
    *end = '\n';
    write_all(g_heap.out, std::string_view(line, static_cast<std::size_t>(end + 1 - line)));
    ::_exit(kOverMemoryExit);
  }
}

void on_released(const volatile void* p) {
  if (!g_heap.on.load(std::memory_order_relaxed)) return;
  g_heap.held.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}

// Starts counting in the child; false when the allocator takes no more hooks.
bool watch_heap(std::uint64_t bound, int out) {
  g_heap.bound = static_cast<std::int64_t>(bound);
  g_heap.out = out;
  if (__sanitizer_install_malloc_and_free_hooks(on_allocated, on_released) == 0) return false;
  g_heap.on.store(true);
  return true;
}

// The most the work held beyond what the child held at its start.
std::uint64_t heap_peak() {
  g_heap.on.store(false);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, g_heap.peak.load()));
}
#else
// Without the sanitizer's allocator there is no hook to count by: the child's resident set stands in.
constexpr bool kHeapWatched = false;
#endif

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
    std::uint64_t start = 0;
    if constexpr (kHeapWatched) {
      if (!watch_heap(memory_bound, fds[1])) {
        write_all(fds[1], "0\nthe allocator took no hook to measure the work by");
        ::_exit(0);
      }
    } else {
      // What the parent freed is given back first, so the work's memory counts as it takes it; the
      // high-water mark then starts again from what the child holds now.
      ::malloc_trim(0);
      { std::ofstream("/proc/self/clear_refs") << "5"; }
      start = status_bytes("VmRSS");
    }
    std::string answer;
    try {
      answer = work();
    } catch (const std::exception& e) {
      answer = std::string("exception: ") + e.what();
    }
    std::uint64_t held = 0;
    if constexpr (kHeapWatched) {
      held = heap_peak();
    } else {
      const std::uint64_t peak = status_bytes("VmHWM");
      held = peak > start ? peak - start : 0;
    }
    write_all(fds[1], std::to_string(held) + "\n" + answer);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  const auto deadline = started + bound;
  const std::string child_status = "/proc/" + std::to_string(child) + "/status";
  // Where the child counts its heap it ends itself at the bound; else its resident set is looked at here,
  // counted above the child's own start (the parent's pages it shares), which is not the work's.
  const bool look_at_child = memory_bound != 0 && !kHeapWatched;
  const std::uint64_t child_start = look_at_child ? status_bytes("VmRSS") : 0;
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (look_at_child) {
      const std::uint64_t held = status_bytes("VmRSS", child_status);
      if (held > child_start + memory_bound) {
        cost.over_memory = true;
        cost.peak_bytes = held - child_start;
        break;
      }
    }
    pollfd pfd{fds[0], POLLIN, 0};
    const int wait_ms = look_at_child ? std::min<int>(5, static_cast<int>(left.count())) : static_cast<int>(left.count());
    const int ready = ::poll(&pfd, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && look_at_child) continue;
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
  if (ended && WIFEXITED(status) && WEXITSTATUS(status) == kOverMemoryExit && out.starts_with("over ")) {
    cost.over_memory = true;
    std::from_chars(out.data() + 5, out.data() + out.size(), cost.peak_bytes);
    return cost;
  }
  cost.finished = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 && newline != std::string::npos;
  if (newline != std::string::npos && !cost.over_memory) {
    std::from_chars(out.data(), out.data() + newline, cost.peak_bytes);
    cost.answer = out.substr(newline + 1);
  }
  return cost;
}

}  // namespace velkor::testing
