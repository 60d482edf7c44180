// The output logs of background processes and the kill reports appended to them.

#include "tools/background_logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/process.hpp"

namespace velkor::tools {
namespace {

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

// ---- logs -------------------------------------------------------------------------------------------------

std::filesystem::path background_log_dir(const std::filesystem::path& data_dir) { return data_dir / "background_tasks"; }

std::optional<std::filesystem::path> open_log_file(const std::filesystem::path& dir, std::string_view task_id) {
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  // The data directory is made first, then the log folder inside it with its own private mode.
  create_data_dirs(dir.parent_path(), ec);
  // Command output can hold anything the command printed, credentials included: owner-only folder and files.
  if (ec || !create_private_dir(dir)) return std::nullopt;
  auto path = child_path(dir, std::string(task_id) + ".log");
  if (!path) return std::nullopt;
  // O_NOFOLLOW makes the open fail when the name is a symbolic link, so the target of a link is
  // never emptied.
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  // The file is only created and emptied here; the caller gets the path, not the descriptor. The
  // mode passed to open counts for new files alone, so fchmod sets it on one that already existed.
  UniqueFd guard(fd);
  ::fchmod(fd, 0600);
  return *path;
}

void discard_log(const BackgroundTask& task) {
  if (task.retain || !task.output_path) return;
  std::error_code ec;
  // A file that is already gone is no error for remove; other failures are logged and otherwise
  // ignored.
  std::filesystem::remove(*task.output_path, ec);
  if (ec) VLOG_DEBUG("[BG] 删除输出日志失败 {}: {}", *task.output_path, ec.message());
}

std::string kill_note_text(KillReason reason, std::uint32_t pid) {
  // The texts address the model that reads the log later: each says why the output stops and
  // whether the command should run again.
  switch (reason) {
    case KillReason::UserRequest:
      return fmt::format(
          "该命令的进程树（PID {}）已被用户在「后台任务」面板中手动结束——这是用户的显式操作，不是命令失败或超时。"
          "此后不会再有新输出。**不要重新执行该命令**；若任务目标仍需要它的结果，请基于以上已有输出继续，或与用户确认。",
          pid);
    case KillReason::AlreadyExited:
      return fmt::format(
          "该命令的进程（PID {}）在你读取此文件前已自行退出；「后台任务」面板尝试结束它时已无进程，账本条目一并清理。"
          "**无需重新执行**，以上输出即该命令的最终产出。",
          pid);
    // The limit is shown in minutes: 3,600,000 ms / 60,000 = 60.
    case KillReason::Expired:
      return fmt::format(
          "该命令的进程树（PID {}）已超过最长存活时限（{} 分钟）被系统强制结束——这是资源兜底，不是命令失败。"
          "此后不会再有新输出。**不要重新执行该命令**；若任务目标仍需要它的结果，请基于以上已有输出继续，"
          "或改用更短的等待窗口分步执行。",
          pid, kBackgroundTaskMaxAgeMs / 60'000);
    case KillReason::AppExit:
      return fmt::format(
          "该命令的进程树（PID {}）因应用退出已被系统清算结束。此后不会再有新输出。**不要重新执行该命令**；"
          "若任务目标仍需要它的结果，请在下次需要时重新发起。",
          pid);
  }
  // Reached only with a value outside the enum.
  return {};
}

void append_kill_note(const BackgroundTask& task, KillReason reason) {
  if (!task.output_path) return;
  // The leading blank lines set the report apart from output that may have stopped in the middle
  // of a line.
  const std::string block = fmt::format("\n\n---- [VELKOR 后台任务账本] 任务 {} 终止报告 ----\n{}\n", task.id,
                                        kill_note_text(reason, task.pid));
  // Appending only: a log that was deleted stays deleted.
  const int fd = ::open(task.output_path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    // A note that cannot be written is only logged; the caller is not told, so the kill and its
    // bookkeeping go on.
    VLOG_DEBUG("[BG] 追加终止说明到输出日志失败 {}: {}", *task.output_path, system_error_text(errno));
    return;
  }
  UniqueFd guard(fd);
  std::size_t done = 0;
  // write may take only part of the block, so the loop goes on from `done`; a call interrupted by
  // a signal is repeated.
  while (done < block.size()) {
    const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so EIO stands in for it. What was written before the
      // failure stays in the log.
      VLOG_DEBUG("[BG] 追加终止说明到输出日志失败 {}: {}", *task.output_path, system_error_text(n < 0 ? errno : EIO));
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}
}  // namespace velkor::tools
