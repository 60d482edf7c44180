/*
 * Runs the configured hook scripts, each in a child process, and turns the outcome into a decision
 * or a log line. pre_tool_call blocks its caller on run_script_sync and maps the result to allow
 * or refuse; the other three hooks hand owned copies to launch, which calls the same function on a
 * new thread. Those threads share a Background record under its mutex, whose counter tells
 * wait_idle and the destructor when the last one is done. They read config_ without a lock, since
 * nothing here changes it after construction.
 */
#include "hooks/hook_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "utils/log.hpp"
#include "utils/process.hpp"

namespace velkor::hooks {
namespace {

using SteadyClock = std::chrono::steady_clock;

// After SIGTERM at the time limit, how long the script's group has before SIGKILL.
constexpr std::chrono::milliseconds kStopGrace{500};

std::string payload_text(const Json& payload) {
  try {
    // A strict dump throws on bytes that are not UTF-8; replace writes U+FFFD in their place, so
    // the rest of the payload still arrives. Indent -1 keeps the object on one line.
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";
  }
}

// Writes the payload and closes the pipe; a script that exits without reading it is not an error.
void feed_stdin(UniqueFd in, std::string_view text, SteadyClock::time_point deadline) {
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  // The pipe is non-blocking because a script that never reads would let it fill and hold write
  // past the deadline. `in` is owned here, so each return closes it and the script reads end of
  // file.
  while (!text.empty()) {
    const ssize_t n = ::write(in.get(), text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return;
    pollfd pfd{in.get(), POLLOUT, 0};
    (void)::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
}

}  // namespace

Result<ScriptRun> run_script_sync(const std::filesystem::path& script, const std::vector<std::string>& args,
                                  std::string_view stdin_text, std::chrono::milliseconds timeout) {
  SpawnOptions options;
  const auto path = script.string();
  if (script.extension() == ".sh") {
    options.program = "bash";
    options.args.push_back(path);
  } else {
    options.program = path;
  }
  // The path goes in again so that a script finds it as $1 with or without bash: for x.sh and the
  // argument ls the list is x.sh, x.sh, ls, which makes ls $2.
  options.args.push_back(path);
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env["VELKOR_VERSION"] = std::string(kVelkorVersion);
  options.env["VELKOR_HOOKS_VERSION"] = std::string(kHooksVersion);
  options.in = Stdio::Pipe;
  options.out = Stdio::Null;
  options.err = Stdio::Null;
  auto child = spawn(options);
  if (!child) return fail(child.error());
  // One deadline covers feeding and waiting together: with a limit of 30000 ms and 2000 ms spent
  // on the payload, wait_for gets 28000. A spent limit is clamped to 0.
  const auto deadline = SteadyClock::now() + timeout;
  feed_stdin(child->take_stdin(), stdin_text, deadline);
  const auto left = std::max(std::chrono::milliseconds(0),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()));
  auto status = child->wait_for(left);
  if (!status) return fail(status.error());
  ScriptRun run;
  // An empty status means the child was still running when the time ran out. exit_code stays -1
  // here, as after a death by signal, so callers test timed_out first.
  if (!*status) {
    run.timed_out = true;
    if (auto stopped = child->terminate_group(kStopGrace); !stopped) return fail(stopped.error());
    return run;
  }
  run.exit_code = (*status)->code.value_or(-1);
  return run;
}

std::string veto_text(std::string_view tool_name) { return fmt::format("Hook vetoed: {}", tool_name); }

// Background scripts: each on a thread of its own, tracked so the runner can wait for them.
struct HookRunner::Background {
  std::mutex mu;
  std::condition_variable idle;
  // A list, because each thread keeps an iterator to its own entry while others are added and
  // erased.
  std::list<std::thread> running;
  std::vector<std::thread> finished;  // joined by the next launch or the destructor
  std::size_t active = 0;
};

HookRunner::HookRunner(HookConfig config) : config_(std::move(config)), background_(std::make_unique<Background>()) {}

HookRunner::~HookRunner() {
  // Each script is stopped at its time limit, so this wait ends.
  std::unique_lock lock(background_->mu);
  // With active at 0 each worker has moved its handle to finished and is done with the mutex, so
  // the joins below are short. They must end before the members go, as the threads use this.
  background_->idle.wait(lock, [this] { return background_->active == 0; });
  auto finished = std::move(background_->finished);
  lock.unlock();
  for (auto& t : finished) t.join();
}

void HookRunner::launch(std::string hook, std::filesystem::path script, std::vector<std::string> args,
                        std::string stdin_text) {
  std::vector<std::thread> done;
  // Held until launch returns: the new thread takes the same mutex before it touches *it, so even
  // a script that ends at once finds its handle already assigned.
  std::lock_guard lock(background_->mu);
  done.swap(background_->finished);
  for (auto& t : done) t.join();  // these have returned already
  ++background_->active;
  auto it = background_->running.emplace(background_->running.end());
  try {
    *it = std::thread([this, it, hook = std::move(hook), script = std::move(script), args = std::move(args),
                       stdin_text = std::move(stdin_text)] {
      auto ran = run_script_sync(script, args, stdin_text, config_.timeout);
      if (!ran) {
        VLOG_ERROR("{} hook failed: {}", hook, ran.error().to_string());
      } else if (ran->timed_out) {
        VLOG_WARN("{} hook stopped after {} ms: {}", hook, config_.timeout.count(), script.string());
      }
      std::lock_guard lock(background_->mu);
      // A thread cannot join itself, and destroying a joinable std::thread ends the program, so
      // the handle is passed on for a later join before its list entry goes.
      background_->finished.push_back(std::move(*it));
      background_->running.erase(it);
      --background_->active;
      background_->idle.notify_all();
    });
  } catch (const std::system_error& e) {
    // No worker exists to undo the entry and the count; left in place, they would keep the
    // destructor waiting forever.
    background_->running.erase(it);
    --background_->active;
    VLOG_ERROR("{} hook failed: no thread to run it: {}", hook, e.what());
  }
}

bool HookRunner::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(background_->mu);
  return background_->idle.wait_for(lock, limit, [this] { return background_->active == 0; });
}

void HookRunner::session_start(std::string_view session_id, std::string_view input) {
  if (!config_.session_start) return;
  VLOG_DEBUG("Running session_start hook: {}", config_.session_start->string());
  launch("session_start", *config_.session_start, {std::string(session_id)},
         payload_text(Json{{"session_id", session_id}, {"input", input}}));
}

void HookRunner::session_end(std::string_view session_id, bool completed, std::string_view message) {
  if (!config_.session_end) return;
  VLOG_DEBUG("Running session_end hook: {}", config_.session_end->string());
  launch("session_end", *config_.session_end, {std::string(session_id), completed ? "true" : "false"},
         payload_text(Json{{"session_id", session_id}, {"completed", completed}, {"message", message}}));
}

PreCallDecision HookRunner::pre_tool_call(std::string_view tool_name, const Json& arguments) {
  if (!config_.pre_tool_call) return {};
  const auto& script = *config_.pre_tool_call;
  VLOG_DEBUG("Running pre_tool_call hook: {} {}", script.string(), tool_name);
  auto ran = run_script_sync(script, {std::string(tool_name)},
                             payload_text(Json{{"tool", tool_name}, {"arguments", arguments}}), config_.timeout);
  if (!ran) {
    VLOG_ERROR("pre_tool_call hook failed: {}", ran.error().to_string());
    // Only this branch consults veto_when_unavailable; a timeout or a non-zero exit, -1 for a
    // signal included, refuses the call whatever it says.
    const bool veto = config_.veto_when_unavailable;
    return PreCallDecision{
        !veto, fmt::format("pre_tool_call hook {} could not run ({}); the call to {} was {}", script.string(),
                           ran.error().to_string(), tool_name, veto ? "refused" : "allowed")};
  }
  if (ran->timed_out) {
    VLOG_WARN("pre_tool_call hook vetoed {} (stopped after {} ms)", tool_name, config_.timeout.count());
    return PreCallDecision{false, fmt::format("pre_tool_call hook {} did not finish within {} ms; the call to {} was refused",
                                              script.string(), config_.timeout.count(), tool_name)};
  }
  if (ran->exit_code == 0) {
    VLOG_DEBUG("pre_tool_call hook allowed {}", tool_name);
    return {};
  }
  VLOG_WARN("pre_tool_call hook vetoed {} (exit {})", tool_name, ran->exit_code);
  return PreCallDecision{false, fmt::format("pre_tool_call hook vetoed {} (exit {})", tool_name, ran->exit_code)};
}

void HookRunner::post_tool_call(std::string_view tool_name, const Json& arguments, const ToolResult& result) {
  if (!config_.post_tool_call) return;
  VLOG_DEBUG("Running post_tool_call hook: {} {} -> {}", config_.post_tool_call->string(), tool_name,
             result.success ? "true" : "false");
  Json result_json;
  to_json(result_json, result);
  launch("post_tool_call", *config_.post_tool_call, {std::string(tool_name)},
         payload_text(Json{{"tool", tool_name}, {"arguments", arguments}, {"result", result_json}}));
}

}  // namespace velkor::hooks
