// process_list and process_kill.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "system_tools/system_tools.hpp"
#include "text/unicode.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace velkor::system_tools {
namespace {

constexpr std::size_t kDefaultListLimit = 50;
constexpr std::string_view kSelfKillRefusal = "禁止kill自身进程，请遵守提示词规则。";
constexpr std::string_view kNoSuchPid = "进程 PID {} 不存在，未发送任何信号。可先用 process_list 查看进程。";
// The kernel keeps at most this many bytes of a process name (TASK_COMM_LEN - 1).
constexpr std::size_t kCommLength = 15;

std::optional<std::uint64_t> non_negative_integer(const Json& arguments, std::string_view key) {
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::optional<std::string> non_empty_string(const Json& arguments, std::string_view key) {
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string lower(std::string_view text) { return text::to_lower(sanitize_utf8(text)); }

// The file name without extension of this program's executable.
std::optional<std::string> own_stem() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  std::string stem = exe.stem().string();
  if (stem.empty() || !is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

std::optional<std::string> read_line_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  return line;
}

// argv[0]'s file name, the name a process was started under.
std::optional<std::string> argv0_name(const std::filesystem::path& proc_dir) {
  std::ifstream in(proc_dir / "cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::string argv0;
  std::getline(in, argv0, '\0');
  if (argv0.empty()) return std::nullopt;
  return std::filesystem::path(argv0).filename().string();
}

// Whether the process in `proc_dir` goes by exactly `name`: its kernel name, or, for names longer than the
// kernel keeps, the cut kernel name together with the file name it was started as.
bool name_matches(const std::filesystem::path& proc_dir, const std::string& name) {
  const auto comm = read_line_file(proc_dir / "comm");
  if (!comm) return false;
  if (*comm == name) return true;
  if (name.size() > kCommLength && *comm == name.substr(0, kCommLength)) {
    const auto argv0 = argv0_name(proc_dir);
    return argv0 && *argv0 == name;
  }
  return false;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

struct KillTally {
  std::vector<pid_t> killed;
  std::vector<std::string> refused;  // "PID n: reason"
};

// Signals every process named exactly `name` except this one; each is pinned with a pidfd and checked
// again through it, so a pid reused between the scan and the signal is never hit.
KillTally kill_by_name(const std::string& name, int sig) {
  KillTally tally;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string file = entry.path().filename().string();
    if (file.empty() || file.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(file));
    if (pid == self || !name_matches(entry.path(), name)) continue;
    UniqueFd fd(pidfd_open(pid));
    if (!fd) continue;  // gone already
    if (!name_matches(entry.path(), name)) continue;
    if (pidfd_send_signal(fd.get(), sig) == 0) {
      tally.killed.push_back(pid);
    } else if (errno != ESRCH) {
      tally.refused.push_back(fmt::format("PID {}: {}", pid, std::strerror(errno)));
    }
  }
  return tally;
}

// The ledger's task whose process is `pid`, while it runs.
std::optional<tools::BackgroundTask> task_with_pid(tools::BackgroundTaskRegistry& ledger, pid_t pid) {
  for (tools::BackgroundTask& task : ledger.list()) {
    if (task.pid == static_cast<std::uint32_t>(pid)) return std::move(task);
  }
  return std::nullopt;
}

std::string join_pids(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t pid : pids) out += (out.empty() ? "" : ", ") + std::to_string(pid);
  return out;
}

}  // namespace

tools::ToolOutcome process_list(const Json& arguments, const tools::ToolCtx&) {
  std::optional<std::string> filter;
  if (const auto it = arguments.find("filter"); it != arguments.end() && it->is_string()) filter = it->get<std::string>();
  const std::size_t limit = non_negative_integer(arguments, "limit").value_or(kDefaultListLimit);

  // The command name last, so names holding spaces stay whole.
  auto captured = run_capture("ps", {"-eo", "pid=,pcpu=,pmem=,comm=", "--sort=-pcpu"}, kCommandTimeout);
  if (!captured) return std::unexpected(fmt::format("ps failed: {}", captured.error().detail()));
  const std::string out = sanitize_utf8(captured->out);
  const std::string err = sanitize_utf8(captured->err);
  if (!captured->status.success() && !trim_white_space(err).empty()) {
    return ToolResult::failure(fmt::format("process list error: {}", trim_white_space(err)));
  }

  const std::string needle = filter ? lower(*filter) : std::string();
  std::string listing;
  std::size_t kept = 0;
  std::istringstream lines(out);
  std::string line;
  while (kept < limit && std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string pid, pcpu, pmem;
    if (!(fields >> pid >> pcpu >> pmem)) continue;
    std::string comm;
    std::getline(fields, comm);
    const std::string_view name = trim_white_space(comm);
    if (name.empty()) continue;
    std::string row = fmt::format("{} | PID:{} | CPU:{}% | MEM:{}%", name, pid, pcpu, pmem);
    if (filter && lower(row).find(needle) == std::string::npos) continue;
    if (kept++ > 0) listing += '\n';
    listing += row;
  }
  if (kept == 0) return tools::success_result("No matching processes found.");
  return tools::success_result(std::move(listing));
}

tools::ToolOutcome process_kill(const Json& arguments, const tools::ToolCtx& ctx) { return process_kill(arguments, ctx, nullptr); }

tools::ToolOutcome process_kill(const Json& arguments, const tools::ToolCtx&, tools::BackgroundTaskRegistry* ledger) {
  const auto pid_arg = non_negative_integer(arguments, "pid");
  const auto name = non_empty_string(arguments, "name");
  bool force = false;
  if (const auto it = arguments.find("force"); it != arguments.end() && it->is_boolean()) force = it->get<bool>();
  const int sig = force ? SIGKILL : SIGTERM;

  // 0 addresses the caller's own process group; the own group id does the same by number.
  if (pid_arg && (*pid_arg == 0 || *pid_arg == static_cast<std::uint64_t>(::getpid()) ||
                  *pid_arg == static_cast<std::uint64_t>(::getpgrp()))) {
    return ToolResult::failure(std::string(kSelfKillRefusal));
  }
  if (name) {
    if (const auto stem = own_stem()) {
      const std::string low = lower(*name);
      const std::string own = lower(*stem);
      if (low.find(own) != std::string::npos) return ToolResult::failure(std::string(kSelfKillRefusal));
    }
  }

  if (pid_arg) {
    if (*pid_arg > static_cast<std::uint64_t>(INT32_MAX)) {
      return ToolResult::failure(fmt::format(kNoSuchPid, *pid_arg));
    }
    const auto pid = static_cast<pid_t>(*pid_arg);
    if (pid == 1) return ToolResult::failure("拒绝终止 PID 1（系统初始进程），未发送任何信号。");
    if (const auto task = ledger != nullptr ? task_with_pid(*ledger, pid) : std::nullopt) {
      // The model is told the outcome here; the log keeps only the command's own output.
      // Without force the command is asked to end first, as a plain signal to its pid would ask it.
      auto ended = ledger->kill_one(task->id, tools::BackgroundTaskRegistry::KillNote::None,
                                    force ? tools::BackgroundTaskRegistry::Ending::Kill : tools::BackgroundTaskRegistry::Ending::AskFirst);
      if (!ended) return ToolResult::failure(fmt::format("终止进程 PID {} 失败: {}", pid, ended.error()));
      if (ended->already_exited) return ToolResult::failure(fmt::format(kNoSuchPid, pid));
      return tools::success_result(fmt::format("Killed PID {}", pid));
    }
    if (::kill(pid, sig) != 0) {
      if (errno == ESRCH) {
        return ToolResult::failure(fmt::format(kNoSuchPid, pid));
      }
      return ToolResult::failure(fmt::format("终止进程 PID {} 失败: {}", pid, std::strerror(errno)));
    }
    return tools::success_result(fmt::format("Killed PID {}", pid));
  }

  if (name) {
    const KillTally tally = kill_by_name(*name, sig);
    if (tally.killed.empty() && tally.refused.empty()) {
      return ToolResult::failure(fmt::format(
          "没有名为 '{}' 的进程（按进程名精确匹配），未发送任何信号。可先用 process_list 查看准确的进程名或 PID。", *name));
    }
    if (tally.killed.empty()) {
      std::string reasons;
      for (const auto& r : tally.refused) reasons += (reasons.empty() ? "" : "; ") + r;
      return ToolResult::failure(fmt::format("终止进程 '{}' 失败: {}", *name, reasons));
    }
    return tools::success_result(fmt::format("Killed process '{}' (PID {})", *name, join_pids(tally.killed)));
  }

  return ToolResult::failure("Either pid or name must be provided");
}

}  // namespace velkor::system_tools
