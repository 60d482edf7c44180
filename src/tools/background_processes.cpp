// Processes as the background ledger sees them: read from /proc, pinned through pidfds, and ended with
// their whole tree.

#include "tools/background_processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/process.hpp"

namespace velkor::tools {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// ---- /proc ------------------------------------------------------------------------------------------------

struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  std::uint64_t start_ticks = 0;

  bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  char path[32];
  const auto written = fmt::format_to_n(path, sizeof(path) - 1, "/proc/{}/stat", pid);
  *written.out = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd guard(fd);
  char buffer[1024];
  std::size_t size = 0;
  while (size < sizeof(buffer)) {
    const ssize_t n = ::read(fd, buffer + size, sizeof(buffer) - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  const std::string_view text(buffer, size);
  // The command name (field 2) is in parentheses and may itself hold spaces and ')'.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  ProcStat stat;
  int field = 2;
  while (!rest.empty() && field < 22) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    ++field;
    auto number = [&](auto& out) {
      return std::from_chars(value.data(), value.data() + value.size(), out).ec == std::errc{};
    };
    if (field == 3) {
      stat.state = value.empty() ? '?' : value.front();
    } else if (field == 4) {
      if (!number(stat.ppid)) return std::nullopt;
    } else if (field == 5) {
      if (!number(stat.pgrp)) return std::nullopt;
    } else if (field == 22) {
      if (!number(stat.start_ticks)) return std::nullopt;
      return stat;
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::vector<std::pair<pid_t, ProcStat>> scan_processes() {
  std::vector<std::pair<pid_t, ProcStat>> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    const auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc{} || ptr != name.data() + name.size() || pid <= 0) continue;
    if (auto stat = read_proc_stat(pid)) out.emplace_back(pid, *stat);
  }
  return out;
}

// Whether `pid` is this process's parent, grandparent, ... up to init.
bool is_own_ancestor(pid_t pid) {
  pid_t current = ::getppid();
  for (int depth = 0; depth < 4096 && current > 0; ++depth) {
    if (current == pid) return true;
    if (current == 1) break;
    const auto stat = read_proc_stat(current);
    if (!stat) break;
    current = stat->ppid;
  }
  return false;
}

// ---- pinned processes -------------------------------------------------------------------------------------

// A process held through a pidfd opened before its identity was checked: signals sent through the pidfd
// reach that process or nobody, even if its pid is handed out again meanwhile.
struct Pinned {
  pid_t pid = 0;
  UniqueFd pidfd;  // empty where the kernel has no pidfds; the identity check then stands alone
  ProcStat stat;

  int signal(int sig) const {
#ifdef SYS_pidfd_send_signal
    if (pidfd) {
      return ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0 ? 0 : errno;
    }
#endif
    return ::kill(pid, sig) == 0 ? 0 : errno;
  }
};

// Pins the process holding `pid` when its start time is `start_ticks`.
std::optional<Pinned> pin(pid_t pid, std::uint64_t start_ticks) {
  Pinned out;
  out.pid = pid;
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    out.pidfd.reset(static_cast<int>(fd));
  } else if (errno == ESRCH) {
    return std::nullopt;
  }
#endif
  auto stat = read_proc_stat(pid);
  if (!stat || stat->start_ticks != start_ticks) return std::nullopt;
  out.stat = *stat;
  return out;
}

// Upper bound on gathering passes: each pass stops what it finds, so only processes started while a pass
// ran can turn up in the next.
constexpr int kMaxGatherPasses = 32;

}  // namespace

// ---- process control --------------------------------------------------------------------------------------

bool is_process_alive(const ProcessRef& process) {
  if (process.pid == 0 || !process.start_ticks) return false;
  const auto stat = read_proc_stat(static_cast<pid_t>(process.pid));
  return stat && stat->start_ticks == *process.start_ticks && !stat->ended();
}

namespace {

// A process tree held still (SIGSTOP) while it was gathered, so that none of it could start more.
struct FrozenTree {
  Pinned leader;
  bool leader_live = false;
  bool leads_group = false;
  std::map<pid_t, Pinned> members;

  // Sends `sig` to the whole tree: the process, the group it leads and every gathered member.
  void signal_all(int sig) const {
    if (leads_group) ::kill(-leader.pid, sig);
    for (const auto& [member, pinned] : members) {
      if (!pinned.stat.ended()) pinned.signal(sig);
    }
  }
  // Lets the tree run on, the deepest processes first and the process itself last. Each process it
  // sent SIGTERM may end the moment it runs; were its children still stopped then, the kernel would end
  // their group as an orphan with SIGHUP before any of them could act on its own SIGTERM. A sandbox
  // launcher at the top of a command ends at once on SIGTERM, and the command under it would lose its
  // clean-up that way.
  void thaw() const {
    std::vector<std::pair<std::size_t, const Pinned*>> deepest_first;
    for (const auto& [member, pinned] : members) {
      // Depth below the process; a member whose parent is not in the tree counts as a child of it.
      std::size_t depth = 1;
      for (auto up = members.find(pinned.stat.ppid); up != members.end() && depth <= members.size();
           up = members.find(up->second.stat.ppid)) {
        ++depth;
      }
      deepest_first.emplace_back(depth, &pinned);
    }
    std::ranges::stable_sort(deepest_first, std::greater{}, &std::pair<std::size_t, const Pinned*>::first);
    for (const auto& [depth, pinned] : deepest_first) {
      if (!pinned->stat.ended()) pinned->signal(SIGCONT);
    }
    // The group in one signal, which no exit in it can come between.
    if (leads_group) ::kill(-leader.pid, SIGCONT);
    leader.signal(SIGCONT);
  }
  // Sends `sig` to the process, then to the rest of the tree. When the process cannot be signalled
  // nothing is sent, and the tree runs on rather than stay stopped for good.
  std::expected<void, std::string> send(int sig) const {
    if (leader_live) {
      if (const int err = leader.signal(sig); err != 0 && err != ESRCH) {
        thaw();
        return std::unexpected(fmt::format("结束进程（PID {}）失败: {}", leader.pid, errno_text(err)));
      }
    }
    signal_all(sig);
    return {};
  }
};

std::expected<FrozenTree, std::string> freeze_tree(const ProcessRef& process) {
  if (process.pid == 0) return std::unexpected(std::string("非法 pid: 0"));
  const auto pid = static_cast<pid_t>(process.pid);
  if (pid == ::getpid() || pid == ::getpgrp() || is_own_ancestor(pid)) {
    return std::unexpected(std::string("拒绝终止宿主自身进程"));
  }
  if (!process.start_ticks) {
    return std::unexpected(fmt::format("PID {} 的进程身份未记录，未发送任何信号", pid));
  }
  auto leader = pin(pid, *process.start_ticks);
  if (!leader) return std::unexpected(fmt::format("进程（PID {}）已不存在", pid));

  FrozenTree tree;
  tree.leads_group = leader->stat.pgrp == pid;
  tree.leader_live = !leader->stat.ended();
  if (tree.leader_live) {
    if (const int err = leader->signal(SIGSTOP); err != 0) {
      return std::unexpected(fmt::format("结束进程（PID {}）失败: {}", pid, errno_text(err)));
    }
  }
  tree.leader = std::move(*leader);

  // Gather the tree while it is frozen: descendants by parent link and the members of the group the
  // process leads (orphans whose parent already died stay in the group).
  const pid_t self = ::getpid();
  std::map<pid_t, Pinned>& members = tree.members;
  for (int pass = 0; pass < kMaxGatherPasses; ++pass) {
    const auto processes = scan_processes();
    std::multimap<pid_t, const std::pair<pid_t, ProcStat>*> children;
    for (const auto& entry : processes) children.emplace(entry.second.ppid, &entry);

    bool found = false;
    auto take = [&](const std::pair<pid_t, ProcStat>& entry) {
      if (entry.first == pid || entry.first == self || members.contains(entry.first)) return;
      auto pinned = pin(entry.first, entry.second.start_ticks);
      if (!pinned) return;
      if (!pinned->stat.ended()) pinned->signal(SIGSTOP);
      members.emplace(entry.first, std::move(*pinned));
      found = true;
    };
    std::vector<pid_t> frontier{pid};
    for (const auto& [member, unused] : members) frontier.push_back(member);
    std::set<pid_t> visited;
    while (!frontier.empty()) {
      const pid_t parent = frontier.back();
      frontier.pop_back();
      if (!visited.insert(parent).second) continue;
      const auto [first, last] = children.equal_range(parent);
      for (auto it = first; it != last; ++it) {
        take(*it->second);
        frontier.push_back(it->second->first);
      }
    }
    if (tree.leads_group) {
      for (const auto& entry : processes) {
        if (entry.second.pgrp == pid) take(entry);
      }
    }
    if (!found) break;
  }

  const bool any_live = tree.leader_live || std::any_of(members.begin(), members.end(), [](const auto& m) {
                          return !m.second.stat.ended();
                        });
  if (!any_live) return std::unexpected(fmt::format("进程（PID {}）已退出", pid));
  return tree;
}

// Whether the pinned process has ended (a zombie has; so has one whose pid now names another process).
bool has_ended(const Pinned& process) {
  const auto stat = read_proc_stat(process.pid);
  return !stat || stat->start_ticks != process.stat.start_ticks || stat->ended();
}

// Waits until the pinned process has ended, at most until `deadline`.
bool wait_ended(const Pinned& process, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono_literals;
  while (!has_ended(process)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (process.pidfd) {
      // A pidfd turns readable when its process ends.
      pollfd fd{.fd = process.pidfd.get(), .events = POLLIN, .revents = 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      (void)::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, 20ms));
    }
  }
  return true;
}

}  // namespace

[[nodiscard]] std::expected<void, std::string> kill_process_tree(const ProcessRef& process) {
  auto tree = freeze_tree(process);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return tree->send(SIGKILL);
}

[[nodiscard]] std::expected<void, std::string> end_process_tree(const ProcessRef& process, std::chrono::milliseconds grace) {
  auto tree = freeze_tree(process);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (auto sent = tree->send(SIGTERM); !sent) return sent;
  // A stopped process acts on its SIGTERM once it runs again.
  tree->thaw();

  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool all_ended = !tree->leader_live || wait_ended(tree->leader, deadline);
  for (const auto& [member, pinned] : tree->members) {
    if (!pinned.stat.ended()) all_ended = wait_ended(pinned, deadline) && all_ended;
  }
  if (all_ended) return {};
  // What still runs after the grace is killed with what it has started meanwhile: the tree under the
  // process as it stands now, and under each gathered member that its end left behind (a process that
  // ended on its SIGTERM no longer links those below it).
  if (!has_ended(tree->leader)) {
    if (auto killed = kill_process_tree(process); !killed && !has_ended(tree->leader)) return killed;
  }
  for (const auto& [member, pinned] : tree->members) {
    if (!has_ended(pinned)) (void)kill_process_tree(ProcessRef{static_cast<std::uint32_t>(member), pinned.stat.start_ticks});
  }
  tree->signal_all(SIGKILL);
  return {};
}

std::optional<std::uint64_t> SystemProcessControl::start_ticks(std::uint32_t pid) const {
  if (pid == 0) return std::nullopt;
  const auto stat = read_proc_stat(static_cast<pid_t>(pid));
  if (!stat) return std::nullopt;
  return stat->start_ticks;
}

bool SystemProcessControl::is_alive(const ProcessRef& process) const { return is_process_alive(process); }

std::expected<void, std::string> SystemProcessControl::kill_tree(const ProcessRef& process) const {
  return kill_process_tree(process);
}

std::expected<void, std::string> SystemProcessControl::end_tree(const ProcessRef& process, std::chrono::milliseconds grace) const {
  return end_process_tree(process, grace);
}

}  // namespace velkor::tools
