#include "file_tools/shell_tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/texts.hpp"
#include "file_tools/tool_support.hpp"
#include "tools/background_ledger.hpp"
#include "tools/background_logs.hpp"
#include "tools/background_processes.hpp"
#include "tools/cancellation_notice.hpp"
#include "tools/shell_sandbox.hpp"
#include "utils/cancel.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace velkor::file_tools {
namespace shell_detail {

using Ms = std::chrono::milliseconds;
constexpr Ms kReaderPoll{200};
// How long the output of a command that has exited is still read from what it left running.
constexpr Ms kDrainAfterExit{500};
constexpr std::uint64_t kLongestWaitSecs = 366ULL * 24 * 3600;

// The log file both streams append to, each chunk whole under the lock.
struct LogSink {
  std::mutex mutex;
  UniqueFd fd;
};

// One output stream: a reader thread fills a private buffer (up to the cap) and the log, and publishes
// the buffer when the stream ends.
struct StreamDrain {
  std::mutex mutex;
  std::string published;
  bool done = false;
  std::atomic<bool> stop{false};
  std::thread thread;

  std::string snapshot() {
    std::lock_guard lock(mutex);
    return sanitize_utf8(published);
  }
  std::condition_variable ended;

  std::string join() {
    if (thread.joinable()) thread.join();
    return snapshot();
  }
  // Waits up to `bound` for the end of the stream, then stops reading: a process the command left
  // running may hold the pipe open for as long as it lives.
  std::string join_within(Ms bound) {
    {
      std::unique_lock lock(mutex);
      ended.wait_for(lock, bound, [&] { return done; });
    }
    stop = true;
    return join();
  }
};

void drain(StreamDrain& drain, UniqueFd fd, std::shared_ptr<LogSink> sink, std::size_t cap) {
  std::string kept;
  std::uint64_t dropped = 0;
  char buf[8192];
  while (!drain.stop.load()) {
    pollfd pfd{fd.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(kReaderPoll.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (kept.size() < cap) {
      const std::size_t room = cap - kept.size();
      kept.append(chunk.substr(0, room));
      dropped += chunk.size() > room ? chunk.size() - room : 0;
    } else {
      dropped += chunk.size();
    }
    if (sink) {
      std::lock_guard lock(sink->mutex);
      (void)write_all(sink->fd.get(), chunk);
    }
  }
  if (dropped > 0) {
    kept.resize(floor_char_boundary(kept, kept.size()));
    kept += capture_cut_note(dropped);
  }
  {
    std::lock_guard lock(drain.mutex);
    drain.published = std::move(kept);
    drain.done = true;
  }
  drain.ended.notify_all();
}

struct Run {
  Child child;
  std::shared_ptr<StreamDrain> out;
  std::shared_ptr<StreamDrain> err;
};

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace shell_detail

using namespace shell_detail;

ShellRequest ShellRequest::from_params(const Json& args, const Json& shown_args) {
  ShellRequest r;
  r.command = text_arg(args, "command");
  if (shown_args.is_object()) r.shown_command = text_arg(shown_args, "command");
  r.cwd = string_arg(args, "cwd");
  r.timeout = count_arg(args, "timeout").value_or(tools::kShellDefaultTimeoutSecs);
  const tools::ShellKeeping keeping = tools::shell_keeping(bool_arg(args, "background"), r.timeout);
  r.run_in_background = keeping.run_in_background;
  r.auto_background = keeping.auto_background;
  r.kill_on_timeout = keeping.kill_on_timeout;
  return r;
}

struct ShellRuns::Impl {
  const FileToolServices services;

  explicit Impl(const FileToolServices& s) : services(s) {}
};

namespace {

// The command inside the sandbox over the places the services name.
tools::SandboxedCommand sandbox_command(SpawnOptions options, std::string_view command, const std::filesystem::path& cwd,
                                        const FileToolServices& services) {
  const guarded::Places places = services.guarded_places ? services.guarded_places() : guarded::Places::from_environment();
  return tools::sandbox_command(std::move(options), command, cwd, places);
}

}  // namespace

ShellRuns::ShellRuns(const FileToolServices& services) : impl_(std::make_unique<Impl>(services)) {}
ShellRuns::~ShellRuns() = default;

tools::ToolOutcome ShellRuns::run(const ShellRequest& request, const tools::ToolCtx& ctx) {
  using tools::BackgroundTask;
  const auto call_started = std::chrono::steady_clock::now();
  const FileToolServices& services = impl_->services;
  if (!services.ledger) return std::unexpected("shell failed: no background ledger");
  auto& ledger = *services.ledger;
  const ShellTiming& timing = services.shell;

  const PathResolver resolver(services);
  std::filesystem::path cwd = resolver.work_root();
  if (request.cwd) {
    auto resolved = resolver.resolve(*request.cwd, PathAccess::Read);
    if (!resolved) return ToolResult::failure(resolved.error());
    cwd = resolved->canonical;
  }

  const std::string id = ledger.next_task_id();
  const auto log = tools::open_log_file(ledger.log_dir(), id);
  std::shared_ptr<LogSink> sink;
  if (log) {
    const int fd = ::open(log->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      sink = std::make_shared<LogSink>();
      sink->fd = UniqueFd(fd);
    }
  }

  SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", request.command};
  options.cwd = cwd;
  // A command that reads its input must not take the application's, nor the keys and tokens of its
  // environment (the model writes the command; system_env_get refuses those names the same way).
  options.without_credentials = true;
  options.in = Stdio::Null;
  options.out = Stdio::Pipe;
  options.err = Stdio::Pipe;
  const tools::SandboxedCommand sandboxed = sandbox_command(std::move(options), request.command, cwd, services);
  auto spawned = spawn(sandboxed.options);
  if (!spawned) {
    if (log) {
      std::error_code ec;
      std::filesystem::remove(*log, ec);
    }
    return std::unexpected("shell failed: " + spawned.error().detail());
  }
  Run run{std::move(*spawned), std::make_shared<StreamDrain>(), std::make_shared<StreamDrain>()};
  const auto pid = static_cast<std::uint32_t>(run.child.pid());

  BackgroundTask task;
  task.id = id;
  task.tool = "system_shell";
  // The notices below name the command as the list does.
  task.command = tools::truncate_command(request.shown_command.empty() ? request.command : request.shown_command);
  task.started_at_ms = tools::now_ms();
  task.pid = pid;
  if (log) task.output_path = log->string();
  task.retain = request.run_in_background;
  if (auto ticks = process_start_time(run.child.pid())) task.start_ticks = *ticks;
  task.owner = ctx.execution_owner;
  ledger.register_task(task);

  const auto finish = [&]() {
    ledger.unregister(id);
    tools::discard_log(task);
  };
  const auto start_reader = [&](StreamDrain& d, UniqueFd fd) {
    d.thread = std::thread(drain, std::ref(d), std::move(fd), sink, timing.buffer_cap);
  };
  // A reader that cannot start (the thread limit reached) fails the call; the command goes with its
  // group and nothing of it stays in the ledger.
  try {
    start_reader(*run.out, run.child.take_stdout());
    start_reader(*run.err, run.child.take_stderr());
  } catch (const std::system_error& e) {
    (void)run.child.kill_group(SIGKILL);
    for (StreamDrain* d : {run.out.get(), run.err.get()}) {
      if (d->thread.joinable()) d->join_within(kDrainAfterExit);
    }
    (void)run.child.wait_for(kDrainAfterExit);
    finish();
    return std::unexpected(std::string("shell failed: ") + e.what());
  }
  const auto kill_tree = [&]() -> std::expected<void, std::string> {
    // The shell leads its own process group: the whole group goes, then whatever left it.
    auto group = run.child.kill_group(SIGKILL);
    auto tree = tools::kill_process_tree(tools::ProcessRef{pid, task.start_ticks});
    for (int i = 0; i < timing.kill_checks; ++i) {
      auto status = run.child.wait_for(timing.kill_check);
      if (status && *status) break;
    }
    if (group) return {};
    if (!tree) return std::unexpected(tree.error());
    return {};
  };
  const auto partial = [&]() { return run.out->snapshot(); };
  // The ledger watches the command from here on: its readers go on filling the log until it ends, and are
  // joined then (a process it left running may hold a pipe: within kDrainAfterExit).
  const auto keep_in_background = [&]() {
    ledger.keep_until_end(id, std::move(run.child), [out = run.out, err = run.err](bool exited) {
      const Ms bound = exited ? kDrainAfterExit : Ms(0);
      out->join_within(bound);
      err->join_within(bound);
    });
  };

  // Any number of seconds the model asks for: bounded so the deadline stays a time the clock can hold.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min<std::uint64_t>(request.timeout, kLongestWaitSecs));
  // The seconds the answer names as the wait: the call's own, or the registry's when that is shorter.
  std::uint64_t waited = request.timeout;
  // The registry gives the call up at its deadline and its words would take the place of the answer below,
  // which names the process and its log (or says it was ended): the wait ends in time to give that answer,
  // a tenth of the call's time before, at most the margin.
  const auto margin = ctx.deadline ? std::min<std::chrono::steady_clock::duration>(timing.answer_margin, (*ctx.deadline - call_started) / 10)
                                   : std::chrono::steady_clock::duration::zero();
  if (ctx.deadline && *ctx.deadline - margin < deadline) {
    deadline = *ctx.deadline - margin;
    const auto granted = std::chrono::round<std::chrono::seconds>(*ctx.deadline - call_started);
    waited = static_cast<std::uint64_t>(std::max<std::int64_t>(granted.count(), 0));
  }
  for (;;) {
    auto status = run.child.try_wait();
    if (!status) {
      (void)kill_tree();
      run.out->join_within(kDrainAfterExit);
      run.err->join_within(kDrainAfterExit);
      finish();
      return std::unexpected("shell failed: " + status.error().detail());
    }
    if (*status) {
      std::string out = run.out->join_within(kDrainAfterExit);
      std::string err = run.err->join_within(kDrainAfterExit);
      finish();
      const ExitStatus& exit = **status;
      const std::string note = sandboxed.note_for(err);
      if (exit.success()) return tools::success_result(tools::with_output_note(std::move(out), note));
      return ToolResult{.success = false, .output = std::move(out), .error = tools::with_note(std::move(err), note), .exit_code = exit.code};
    }
    if (ctx.stop.stop_requested()) {
      const std::string text = partial();
      if (request.run_in_background) {
        ledger.set_retain(id, true);
        VLOG_INFO("[BG] system_shell 取消（后台保留）: pid={} id={}", pid, id);
        const auto notice = tools::CancellationNotice::retained(task.command, pid, task.output_path);
        keep_in_background();
        return tools::cancelled_result(text, notice);
      }
      const auto killed = kill_tree();
      run.out->join_within(kDrainAfterExit);
      run.err->join_within(kDrainAfterExit);
      finish();
      tools::CancellationNotice notice;
      if (killed) {
        notice = tools::CancellationNotice::terminated_notice(task.command, pid);
      } else {
        VLOG_ERROR("[BG] 取消时终止进程树失败 pid={}: {}", pid, killed.error());
        notice.terminated = true;
        notice.message = render(TextCode::ShellCancelledNotKilled);
      }
      VLOG_INFO("[BG] system_shell 取消（前台，已终止）: pid={} id={} ok={}", pid, id, killed.has_value());
      return tools::cancelled_result(text, notice);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      const std::string text = partial();
      const std::string t = std::to_string(waited);
      std::string message;
      if (request.kill_on_timeout) {
        const auto killed = kill_tree();
        run.out->join_within(kDrainAfterExit);
        run.err->join_within(kDrainAfterExit);
        finish();
        message = killed ? render(TextCode::ShellTimedOutKilled, {t})
                         : render(TextCode::ShellTimedOutNotKilled, {t, std::to_string(pid)});
        VLOG_INFO("[BG] system_shell 超时（前台，已终止）: pid={} id={} ok={}", pid, id, killed.has_value());
      } else {
        ledger.set_retain(id, true);
        const std::string note = request.auto_background     ? render(TextCode::ShellAutoBackground, {std::to_string(request.timeout)})
                                 : request.run_in_background ? render(TextCode::ShellAskedBackground)
                                                             : render(TextCode::ShellDefaultBackground);
        message = render(TextCode::ShellTimedOutInBackground,
                         {t, note, std::to_string(pid), id, log ? log->string() : render(TextCode::ShellNoLog)});
        VLOG_INFO("[BG] system_shell 超时转后台: pid={} id={}", pid, id);
        keep_in_background();
      }
      ToolResult result;
      result.success = false;
      if (!blank(text)) result.output = text;
      result.error = std::move(message);
      return result;
    }
    // Wakes on the child's exit; the cancellation is seen within one step.
    const auto left = std::chrono::duration_cast<Ms>(deadline - now);
    (void)run.child.wait_for(std::min(timing.poll, std::max(left, Ms(1))));
  }
}

}  // namespace velkor::file_tools
