#include "runtime/sub_task_shell.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <expected>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/texts.hpp"
#include "tools/background_ledger.hpp"
#include "tools/background_logs.hpp"
#include "tools/cancellation_notice.hpp"
#include "tools/shell_sandbox.hpp"
#include "utils/channel.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace velkor::runtime {

namespace ev = agent::events;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kBatchLines = 20;
constexpr auto kCollectSlice = 50ms;
constexpr std::uint64_t kRetainedLifeMinutes = 60;

// What the reader threads share with the collector. A reader of a command left running in the background
// keeps reading until the stream ends, after the call has returned, so it owns its share.
struct Streams {
  Channel<OutputLine> lines;
  std::atomic<int> readers{2};
  std::mutex log_mutex;
  std::optional<std::filesystem::path> log_path;
};

void read_stream(std::shared_ptr<Streams> streams, UniqueFd fd, bool is_stderr) {
  std::optional<std::ofstream> log;
  if (streams->log_path) {
    std::ofstream f(*streams->log_path, std::ios::app);
    if (f) log = std::move(f);
  }
  std::string pending;
  char buffer[8192];
  auto deliver = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = sanitize_utf8(line);
    if (log) {
      std::lock_guard lock(streams->log_mutex);
      *log << line << '\n';
      log->flush();
    }
    (void)streams->lines.try_send(OutputLine{std::move(line), is_stderr});
  };
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      deliver(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) deliver(std::move(pending));
  if (streams->readers.fetch_sub(1) == 1) streams->lines.close();
}

void hud(agent::EventEmitter* sink, std::string text, std::string phase) {
  if (sink != nullptr) sink->emit(ev::HudUpdate{std::move(text), std::move(phase), std::nullopt});
}

// The folder the command runs in, its links resolved as the shell tool resolves it.
std::expected<std::filesystem::path, std::string> command_folder(const ShellRequest& request) {
  if (!request.cwd) return velkor::work_root(request.project_dir);
  if (request.cwd->find('\0') != std::string::npos) return std::unexpected("cwd contains a NUL byte");
  const std::filesystem::path joined = velkor::resolve_user_path(*request.cwd, request.project_dir).lexically_normal();
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(joined, ec);
  return ec ? joined : canonical;
}

}  // namespace

ShellRequest read_shell_arguments(const Json& arguments, std::string call_id) {
  ShellRequest request;
  request.call_id = std::move(call_id);
  if (!arguments.is_object()) return request;
  if (auto it = arguments.find("command"); it != arguments.end() && it->is_string()) request.command = it->get<std::string>();
  if (auto it = arguments.find("timeout");
      it != arguments.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
    request.timeout_secs = it->get<std::uint64_t>();
  }
  if (auto it = arguments.find("background"); it != arguments.end() && it->is_boolean()) request.background = it->get<bool>();
  if (auto it = arguments.find("cwd"); it != arguments.end() && it->is_string()) request.cwd = it->get<std::string>();
  return request;
}

ToolResult shell_panicked(std::string_view what) {
  VLOG_ERROR("shell execution panicked error={}", what);
  return ToolResult{.success = false, .output = std::nullopt, .error = fmt::format("shell streaming panicked: {}", what), .exit_code = std::nullopt};
}

void flush_output_lines(agent::EventEmitter& sink, const std::string& call_id, std::vector<OutputLine>& pending) {
  for (auto& line : pending) sink.emit(ev::ToolOutputLine{call_id, std::move(line.line), line.is_stderr});
  pending.clear();
}

ToolResult stream_shell_blocking(const ShellRequest& request, const std::shared_ptr<agent::EventEmitter>& sink,
                                 tools::BackgroundTaskRegistry& ledger, std::stop_token stop, const Clock& clock) {
  const tools::ShellKeeping keeping = tools::shell_keeping(request.background, request.timeout_secs);
  auto folder = command_folder(request);
  if (!folder) return ToolResult::failure(std::move(folder.error()));
  // The keys and tokens of the program's environment stay out of what the model's command sees.
  SpawnOptions options{.program = "sh", .args = {"-c", request.command}, .without_credentials = true,
                       .cwd = *folder, .out = Stdio::Pipe, .err = Stdio::Pipe};
  // Inside the sandbox, as the shell tool runs its commands (where it cannot start, the guard asked), and
  // its answer says so as the shell tool's does.
  const tools::SandboxedCommand sandboxed =
      tools::sandbox_command(std::move(options), request.command, *folder, guarded::Places::from_environment());
  Result<Child> spawned = spawn(sandboxed.options);
  if (!spawned) return ToolResult::failure(fmt::format("Failed to spawn shell: {}", spawned.error().to_string()));
  Child child = std::move(*spawned);
  const auto pid = static_cast<std::uint32_t>(child.pid());

  const std::string& shown = request.shown_command.empty() ? request.command : request.shown_command;
  const std::string task_id = ledger.next_task_id();
  auto streams = std::make_shared<Streams>();
  streams->log_path = tools::open_log_file(ledger.log_dir(), task_id);
  tools::BackgroundTask record{.id = task_id,
                              .tool = "system_shell",
                              .command = tools::truncate_command(shown),
                              .pid = pid,
                              .started_at_ms = tools::now_ms(clock),
                              .output_path = streams->log_path ? std::optional<std::string>(streams->log_path->string()) : std::nullopt,
                              .retain = keeping.run_in_background,
                              .start_ticks = std::nullopt,
                              .owner = request.owner};
  ledger.register_task(record);

  std::thread out_reader;
  std::thread err_reader;
  auto join_readers = [&] {
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
  };
  auto stop_foreground = [&]() -> bool {
    // The whole group: children the command started die with it, and the readers see their streams end.
    const bool killed = static_cast<bool>(child.kill_group(SIGKILL));
    join_readers();
    (void)child.wait_for(2000ms);
    (void)ledger.unregister(task_id);
    tools::discard_log(record);
    return killed;
  };
  // A reader that cannot start (the thread limit reached) ends the call, not the program: the command
  // goes with its group and leaves nothing in the ledger.
  try {
    out_reader = std::thread(read_stream, streams, child.take_stdout(), false);
    err_reader = std::thread(read_stream, streams, child.take_stderr(), true);
  } catch (const std::system_error& e) {
    (void)stop_foreground();
    return shell_panicked(e.what());
  }

  std::string out_text;
  std::string err_text;
  std::vector<OutputLine> pending;
  auto flush = [&] {
    if (sink) flush_output_lines(*sink, request.call_id, pending);
    pending.clear();
  };
  // A time-out too large to add to the clock waits as long as the clock can count.
  const auto max_wait = std::chrono::duration_cast<std::chrono::seconds>(Clock::Steady::time_point::max() - clock.now());
  const auto deadline = clock.now() + std::min<std::chrono::seconds>(std::chrono::seconds(std::min<std::uint64_t>(
                                                                           request.timeout_secs, static_cast<std::uint64_t>(max_wait.count()))),
                                                                       max_wait);
  enum class End { Completed, TimedOut, Cancelled } end = End::Completed;
  for (;;) {
    if (stop.stop_requested()) {
      end = End::Cancelled;
      break;
    }
    const auto now = clock.now();
    if (now >= deadline) {
      end = End::TimedOut;
      break;
    }
    auto line = streams->lines.recv_for(std::min<Clock::Steady::duration>(deadline - now, kCollectSlice));
    if (line) {
      (line->is_stderr ? err_text : out_text) += line->line + "\n";
      pending.push_back(std::move(*line));
      if (pending.size() >= kBatchLines) flush();
      continue;
    }
    if (streams->lines.is_closed()) break;
    if (!pending.empty()) flush();
  }
  flush();

  // Both streams ended: the command has closed them; wait for it within what is left of its time.
  std::optional<ExitStatus> exit_status;
  bool wait_failed = false;
  if (end == End::Completed) {
    out_reader.join();
    err_reader.join();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    Result<std::optional<ExitStatus>> status = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!status) {
      wait_failed = true;
    } else if (status->has_value()) {
      exit_status = **status;
    } else {
      end = End::TimedOut;
    }
  }

  auto keep_in_background = [&] {
    (void)ledger.set_retain(task_id, true);
    // The readers keep appending to the log until the command ends; they own what they touch. The ledger
    // watches the command until then, and its entry goes when it ends.
    if (out_reader.joinable()) out_reader.detach();
    if (err_reader.joinable()) err_reader.detach();
    ledger.keep_until_end(task_id, std::move(child));
    hud(sink.get(), "system_shell — 已转入后台", "done");
  };

  switch (end) {
    case End::Completed: {
      (void)ledger.unregister(task_id);
      tools::discard_log(record);
      const bool ok = !wait_failed && exit_status && exit_status->success();
      hud(sink.get(), fmt::format("system_shell — {}", ok ? "完成" : "失败"), ok ? "done" : "error");
      const std::string note = sandboxed.note_for(err_text);
      if (ok) {
        return ToolResult{.success = true, .output = tools::with_output_note(std::move(out_text), note),
                          .error = std::nullopt, .exit_code = 0};
      }
      std::optional<std::int32_t> code;
      if (!wait_failed && exit_status && exit_status->code) code = *exit_status->code;
      return ToolResult{.success = false, .output = out_text, .error = tools::with_note(std::move(err_text), note), .exit_code = code};
    }
    case End::TimedOut: {
      if (!keeping.kill_on_timeout) {
        keep_in_background();
        const std::string limit = std::to_string(request.timeout_secs);
        const std::string log = record.output_path.value_or(render(TextCode::ShellNoLog));
        std::string kept;
        if (request.background == true) {
          kept = fmt::format(
              "命令已超过等待上限 ({}s)，**仍在后台继续运行**（未终止，因为调用方声明了 background=true）。\n进程 PID {}（任务 {}）已登记为保留的后台任务。\n"
              "输出持续追加到：{}\n最长存活 {} 分钟，到点由系统兜底结束；期间可随时结束它（面板，或 Agent 侧 process_kill 按 PID 结束）。\n"
              "勿重复执行同一命令 —— 重复触发会让长任务从零重跑。",
              request.timeout_secs, pid, task_id, log, kRetainedLifeMinutes);
        } else {
          // Kept without being asked: in the shell tool's words, which say why.
          const std::string why = keeping.auto_background ? render(TextCode::ShellAutoBackground, {limit})
                                                          : render(TextCode::ShellDefaultBackground);
          kept = render(TextCode::ShellTimedOutInBackground, {limit, why, std::to_string(pid), task_id, log});
        }
        return ToolResult{.success = false, .output = out_text, .error = std::move(kept), .exit_code = std::nullopt};
      }
      (void)stop_foreground();
      return ToolResult{.success = false,
                        .output = out_text,
                        .error = fmt::format("命令已超过等待上限 ({}s)，已终止。如需长任务请显式声明 background=true，或增大 timeout 参数重试。",
                                             request.timeout_secs),
                        .exit_code = std::nullopt};
    }
    case End::Cancelled: {
      tools::CancellationNotice notice;
      if (keeping.run_in_background) {
        keep_in_background();
        notice = tools::CancellationNotice::retained(shown, pid, record.output_path);
        VLOG_INFO("[BG] stream shell 取消（后台保留）: pid={}", pid);
      } else {
        const bool killed = stop_foreground();
        if (killed) {
          notice = tools::CancellationNotice::terminated_notice(shown, pid);
        } else {
          VLOG_ERROR("[BG] 取消时终止进程树失败 pid={}: {}", pid, "kill failed");
          notice.terminated = true;
          notice.message = fmt::format(
              "取消已生效：等待已立即解除，工具 '{}' 的执行体已交还控制权。注意：同步执行体本身不可强制中止，它可能仍在后台收尾 —— "
              "重试前请先核对实况（文件/窗口/进程），避免重复执行。",
              "system_shell");
        }
        VLOG_INFO("[BG] stream shell 取消（前台，已终止）: pid={} ok={}", pid, killed);
      }
      return tools::cancelled_result(out_text, notice);
    }
  }
  return ToolResult::failure("unreachable");
}

}  // namespace velkor::runtime
