#include "mcp/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mcp/wire.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace velkor::mcp {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long an answer to the server's own request (a ping) may take to write before it is given up.
constexpr std::chrono::milliseconds kReplyWriteLimit{5000};
// How long the cancellation notice of an abandoned request may take to write.
constexpr std::chrono::milliseconds kNoticeWriteLimit{1000};

std::string errno_text(int err) { return std::strerror(err); }

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

std::string describe(const ExitStatus& status) {
  if (status.code) return fmt::format("exit status {}", *status.code);
  if (status.signal) return fmt::format("killed by signal {}", *status.signal);
  return "ended";
}


}  // namespace

struct McpClient::Impl {
  // One request waiting for its answer.
  struct Pending {
    std::optional<McpResult<Json>> answer;
    SteadyClock::time_point alive_at;  // sent, or the last progress notice
  };

  std::string name;
  ServerConfig config;
  ClientLimits limits;

  std::mutex child_mu;
  std::optional<Child> child;
  int child_pid = -1;

  std::mutex write_mu;
  UniqueFd in;  // non-blocking; empty once closed
  std::atomic<bool> closing{false};  // shutdown has begun: a write waiting for room gives up
  UniqueFd out, err, wake;
  std::thread out_reader, err_reader;

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::int64_t, Pending> pending;  // by request id
  std::int64_t next_id = 1;
  bool stopped = false;
  std::optional<McpError> dead;  // why the client no longer works
  std::string last_stderr;        // the server's last non-blank error line
  bool stderr_ended = false;
  // The server's word that its tool list changed, told to the listener on a thread of its own (the
  // reader's would wait on itself if the listener asks the server); all guarded by mu.
  std::function<void()> tools_listener;
  bool tools_changed = false;  // said and not yet taken by the worker
  bool relisting = false;      // the listener is running
  std::condition_variable tools_cv;
  std::thread tools_worker;

  void note_tools_changed() {
    std::lock_guard lock(mu);
    tools_changed = true;
    tools_cv.notify_all();
  }

  void tell_tools_changes() {
    std::unique_lock lock(mu);
    for (;;) {
      tools_cv.wait(lock, [&] { return tools_changed || stopped; });
      if (stopped) break;
      tools_changed = false;
      relisting = true;
      auto listener = tools_listener;
      lock.unlock();
      if (listener) listener();
      lock.lock();
      relisting = false;
      tools_cv.notify_all();
    }
    relisting = false;
    tools_cv.notify_all();
  }

  // ---- writing ----
  struct WriteFailure {
    std::string message;
    // The server's end of its input is gone: it closed it or exited, so how it ended says why.
    bool closed = false;
  };
  std::expected<void, WriteFailure> write_line(std::string_view line, SteadyClock::time_point deadline) {
    std::lock_guard lock(write_mu);
    if (!in) return std::unexpected(WriteFailure{"MCP client: stdin not connected"});
    while (!line.empty()) {
      const ssize_t n = ::write(in.get(), line.data(), line.size());
      if (n > 0) {
        line.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::unexpected(WriteFailure{fmt::format("MCP write error: {}", errno_text(errno)), errno == EPIPE});
      }
      if (closing.load()) return std::unexpected(WriteFailure{"MCP client: stdin not connected"});
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return std::unexpected(WriteFailure{"MCP write error: the server stopped reading its input"});
      pollfd pfd{in.get(), POLLOUT, 0};
      // Short slices, so a shutdown never waits long for the write lock.
      const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
      if (ready < 0 && errno != EINTR) return std::unexpected(WriteFailure{fmt::format("MCP write error: {}", errno_text(errno))});
    }
    return {};
  }

  // ---- state ----
  void mark_dead(McpError why) {
    std::lock_guard lock(mu);
    if (!dead) dead = why;
    for (auto& [id, slot] : pending) {
      if (!slot.answer) slot.answer = std::unexpected(*dead);
    }
    cv.notify_all();
  }

  void kill_group() {
    std::lock_guard lock(child_mu);
    if (child && !child->status()) (void)child->kill_group(SIGKILL);
  }

  void deliver(std::int64_t id, McpResult<Json> result) {
    std::lock_guard lock(mu);
    auto it = pending.find(id);
    if (it == pending.end() || it->second.answer) {
      VLOG_DEBUG("[mcp:{}] answer to request {} that nobody waits for", name, id);
      return;
    }
    it->second.answer = std::move(result);
    cv.notify_all();
  }

  // A progress notice for one of our requests: its time limit starts again.
  void on_progress(const Json& params) {
    if (!params.is_object()) return;
    const auto token = params.find("progressToken");
    if (token == params.end() || !token->is_number_integer()) return;
    std::lock_guard lock(mu);
    auto it = pending.find(token->get<std::int64_t>());
    if (it == pending.end() || it->second.answer) return;
    it->second.alive_at = SteadyClock::now();
    cv.notify_all();
  }

  // A line that cannot be read is reported to the oldest waiting call; calls are matched by id and the
  // line has none we can trust.
  void fail_oldest(McpError why) {
    std::lock_guard lock(mu);
    for (auto& [id, slot] : pending) {
      if (!slot.answer) {
        slot.answer = std::unexpected(std::move(why));
        cv.notify_all();
        return;
      }
    }
    VLOG_WARN("[mcp:{}] {}", name, why.message);
  }

  // ---- reading ----
  // Lines that are no message, set aside at the cost of finding them: the first is logged with its words,
  // the rest counted and logged as one line when a message comes, the output ends or ten seconds pass (a
  // server's megabytes of log lines once cost a log line, and the words of its error, each).
  std::uint64_t noise_lines = 0;
  std::uint64_t noise_unlogged = 0;
  SteadyClock::time_point noise_logged{};
  void set_aside(std::string_view line) {
    if (noise_lines++ == 0) {
      VLOG_WARN("[mcp:{}] skipped a line that is no message: {}", name, std::get<WireInvalid>(read_wire_message(line)).text);
      noise_logged = SteadyClock::now();
      return;
    }
    ++noise_unlogged;
    if (noise_unlogged % 4096 == 0 && SteadyClock::now() - noise_logged >= std::chrono::seconds(10)) report_noise();
  }
  void report_noise() {
    if (noise_unlogged == 0) return;
    VLOG_WARN("[mcp:{}] skipped {} more lines that are no message", name, noise_unlogged);
    noise_unlogged = 0;
    noise_logged = SteadyClock::now();
  }

  void on_line(std::string_view line) {
    if (blank(line)) return;
    if (!opens_object(line)) {
      set_aside(line);
      return;
    }
    report_noise();
    auto message = read_wire_message(line);
    if (auto* response = std::get_if<WireResponse>(&message)) {
      if (response->error) {
        std::string shown = "unknown";
        try {
          shown = response->error->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        } catch (...) {
        }
        deliver(response->id, std::unexpected(McpError{McpError::Kind::Server, "MCP error: " + shown}));
      } else {
        deliver(response->id, std::move(response->message));
      }
    } else if (auto* request = std::get_if<WireRequest>(&message)) {
      const auto reply = request->method == "ping"
                             ? result_line(request->id, Json::object())
                             : error_line(request->id, -32601, "Method not found: " + request->method);
      if (auto written = write_line(reply, SteadyClock::now() + kReplyWriteLimit); !written) {
        VLOG_WARN("[mcp:{}] could not answer '{}': {}", name, request->method, written.error().message);
      }
    } else if (auto* notification = std::get_if<WireNotification>(&message)) {
      VLOG_DEBUG("[mcp:{}] notification {}", name, notification->method);
      if (notification->method == "notifications/progress") on_progress(notification->params);
      if (notification->method == "notifications/tools/list_changed") note_tools_changed();
    } else {
      auto& invalid = std::get<WireInvalid>(message);
      if (invalid.fails_call) {
        fail_oldest(McpError{McpError::Kind::Protocol, std::move(invalid.text)});
      } else {
        // As the reference clients do: a server that prints a banner or a log line to its output stays usable.
        VLOG_WARN("[mcp:{}] skipped a line that is no message: {}", name, invalid.text);
      }
    }
  }

  // Reads `fd` until it ends or the wake descriptor fires; true when the stream ended by itself.
  template <typename OnLine, typename OnOverflow>
  bool pump(int fd, std::size_t max_line, OnLine&& line_fn, OnOverflow&& overflow_fn) {
    LineSplitter splitter(max_line);
    std::function<void(std::string_view)> on_line_cb = line_fn;
    std::function<void(std::size_t, bool)> on_overflow_cb = overflow_fn;
    std::string buffer(64 * 1024, '\0');
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
      // The wait ends on data, on the end of the stream, or on shutdown's wake-up.
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return true;
      }
      if (fds[1].revents != 0) return false;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return true;
      splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), on_line_cb, on_overflow_cb);
    }
  }

  void read_stdout() {
    const bool ended = pump(
        out.get(), limits.max_line_bytes, [this](std::string_view line) { on_line(line); },
        [this](std::size_t dropped, bool opens_object) {
          // Noise of any length is skipped as a short line is; only a line that may have been an answer
          // fails the call waiting for it.
          if (!opens_object) {
            VLOG_WARN("[mcp:{}] skipped a line of {} bytes that is no message", name, dropped);
            return;
          }
          fail_oldest(McpError{McpError::Kind::Protocol,
                               fmt::format("MCP read error: a line of {} bytes exceeds the limit of {} bytes",
                                           dropped, limits.max_line_bytes)});
        });
    report_noise();
    if (ended) mark_dead(McpError{McpError::Kind::Transport, "MCP server returned empty response" + exit_report()});
  }

  // How the server ended, for the error of the calls it leaves: its exit status and last error line, each
  // when known within a short wait (a server closes its output just before it exits).
  std::string exit_report() {
    std::optional<ExitStatus> status;
    {
      std::lock_guard lock(child_mu);
      if (child) {
        if (auto waited = child->wait_for(limits.exit_report_wait); waited && *waited) status = **waited;
      }
    }
    std::string line;
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, limits.exit_report_wait, [&] { return stderr_ended; });
      line = last_stderr;
    }
    std::vector<std::string> parts;
    if (status) parts.push_back(describe(*status));
    if (!line.empty()) parts.push_back("last stderr line: " + line);
    if (parts.empty()) return {};
    return fmt::format(" ({})", fmt::join(parts, "; "));
  }

  // A failed write's text; when the server had closed its input, with how it ended (a server that exits at
  // once, before it reads a line, breaks the pipe of the first request). Read before the process is killed.
  std::string failure_text(const WriteFailure& failure) {
    return failure.closed ? failure.message + exit_report() : failure.message;
  }

  void read_stderr() {
    (void)pump(
        err.get(), limits.max_stderr_line,
        [this](std::string_view line) {
          if (blank(line)) return;
          std::string clean = sanitize_utf8(line);
          VLOG_DEBUG("[mcp:{}] stderr: {}", name, clean);
          std::lock_guard lock(mu);
          last_stderr = std::string(take_chars(clean, 500));
        },
        [this](std::size_t dropped, bool) { VLOG_DEBUG("[mcp:{}] stderr: (a line of {} bytes left out)", name, dropped); });
    std::lock_guard lock(mu);
    stderr_ended = true;
    cv.notify_all();
  }

  std::chrono::milliseconds call_limit(std::chrono::milliseconds timeout) const {
    return timeout.count() <= 0 ? limits.max_call_time : timeout;
  }

  // ---- one exchange ----
  // `probe_when_late`: a call that runs out of time is followed by a ping that tells a busy server from a
  // hung one (the ping itself is not).
  McpResult<Json> exchange(std::int64_t id, std::string_view method, Json params, std::chrono::milliseconds timeout,
                           const std::stop_token& stop, bool probe_when_late = true) {
    const auto limit = call_limit(timeout);
    const auto started = SteadyClock::now();
    const auto hard_end = started + std::max(limit, limits.max_call_time);
    // The token is the request's own id, so a notice finds its request without another table.
    if (method == "tools/call" && params.is_object()) {
      Json& meta = params["_meta"];
      if (!meta.is_object()) meta = Json::object();
      meta["progressToken"] = id;
    }
    {
      std::lock_guard lock(mu);
      if (stopped) return std::unexpected(McpError{McpError::Kind::Stopped, "MCP client: stdin not connected"});
      if (dead) return std::unexpected(*dead);
      pending.emplace(id, Pending{std::nullopt, started});
    }
    if (auto written = write_line(request_line(id, method, params), started + limit); !written) {
      {
        std::lock_guard lock(mu);
        pending.erase(id);
      }
      McpError why{McpError::Kind::Transport, failure_text(written.error())};
      mark_dead(why);
      kill_group();
      return std::unexpected(why);
    }
    std::optional<McpResult<Json>> answer;
    {
      std::stop_callback wake_on_stop(stop, [this] {
        std::lock_guard lock(mu);
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      for (;;) {
        const auto deadline = std::min(pending[id].alive_at + limit, hard_end);
        const bool woke = cv.wait_until(lock, deadline, [&] {
          const auto& slot = pending[id];
          return slot.answer.has_value() || stop.stop_requested() || std::min(slot.alive_at + limit, hard_end) != deadline;
        });
        if (!woke || pending[id].answer || stop.stop_requested()) break;
      }
      auto node = pending.extract(id);
      if (node && node.mapped().answer) answer = std::move(node.mapped().answer);
    }
    if (answer) {
      // Whatever failed after the request went out, the server may have acted on it.
      if (!*answer && answer->error().kind != McpError::Kind::Server) answer->error().request_written = true;
      return std::move(*answer);
    }
    (void)write_line(notification_line("notifications/cancelled",
                                       Json{{"requestId", id},
                                            {"reason", stop.stop_requested() ? "the caller gave up the request"
                                                                             : "the request ran out of time"}}),
                     SteadyClock::now() + kNoticeWriteLimit);
    if (stop.stop_requested()) {
      return std::unexpected(McpError{McpError::Kind::Cancelled, fmt::format("MCP request '{}' cancelled", method), true});
    }
    McpError why{McpError::Kind::Timeout,
                 fmt::format("MCP request '{}' to server '{}' timed out after {}ms", method, name, limit.count()), true};
    // The request is cancelled and its late answer, if any, reaches nobody (its id is no longer awaited).
    // A server that does not even answer a ping is hung: it is killed, so it holds nothing for good. The
    // reason is recorded before the kill, or the reader could see the pipe close first and record a broken
    // pipe in its place.
    bool responsive = false;
    if (probe_when_late) {
      std::int64_t probe_id = 0;
      {
        std::lock_guard lock(mu);
        probe_id = next_id++;
      }
      // Any answer, an error one included, shows the server still reads and writes.
      const auto pong = exchange(probe_id, "ping", Json::object(), limits.liveness_probe, {}, false);
      responsive = pong.has_value() || pong.error().kind == McpError::Kind::Server;
    }
    if (!responsive) {
      mark_dead(why);
      kill_group();
    }
    return std::unexpected(why);
  }

  void stop_all() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
      tools_cv.notify_all();
    }
    closing = true;
    mark_dead(McpError{McpError::Kind::Stopped, "MCP client: stdin not connected"});
    {
      std::lock_guard lock(write_mu);
      in.reset();  // a well-behaved server exits on the end of its input
    }
    {
      std::lock_guard lock(child_mu);
      if (child && !child->status()) {
        if (auto ended = child->terminate_group(limits.stop_grace); !ended) {
          VLOG_WARN("[mcp:{}] stopping the server: {}", name, ended.error().to_string());
        }
      }
    }
    if (wake) {
      const std::uint64_t one = 1;
      (void)!::write(wake.get(), &one, sizeof one);
    }
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
    if (tools_worker.joinable()) {
      // A listener that let the last handle go ends the client on its own thread: it cannot wait for itself.
      if (tools_worker.get_id() == std::this_thread::get_id()) tools_worker.detach();
      else tools_worker.join();
    }
  }
};

McpClient::McpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

McpClient::~McpClient() { shutdown(); }

McpResult<std::shared_ptr<McpClient>> McpClient::start(std::string name, const ServerConfig& config,
                                                       ClientLimits limits, std::stop_token stop) {
  SpawnOptions options;
  options.program = config.command;
  options.args = config.args;
  // The program's environment, with the configuration's entries over it: a server the user set up may rely
  // on what it inherits (a token in the user's session), and runs as the user in any case.
  for (const auto& [key, value] : config.env) options.env[key] = value;
  options.in = Stdio::Pipe;
  options.out = Stdio::Pipe;
  options.err = Stdio::Pipe;
  auto spawned = spawn(options);
  if (!spawned) {
    return std::unexpected(McpError{McpError::Kind::Transport,
                                    fmt::format("MCP server '{}' failed to start ({}): {}", name, config.command,
                                                spawned.error().to_string())});
  }
  auto impl = std::make_unique<Impl>();
  impl->name = name;
  impl->config = config;
  impl->limits = limits;
  impl->child_pid = spawned->pid();
  impl->in = spawned->take_stdin();
  impl->out = spawned->take_stdout();
  impl->err = spawned->take_stderr();
  impl->child.emplace(std::move(*spawned));
  impl->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto client = std::shared_ptr<McpClient>(new McpClient(std::move(impl)));
  Impl& self = *client->impl_;
  if (!self.in || !self.out || !self.wake) {
    const auto* what = !self.in ? "stdin" : !self.out ? "stdout" : "wake-up descriptor";
    client->shutdown();
    return std::unexpected(McpError{McpError::Kind::Transport, fmt::format("MCP server '{}': {} not available", name, what)});
  }
  // Writes wait with a deadline instead of blocking on a server that stopped reading.
  if (const int flags = ::fcntl(self.in.get(), F_GETFL); flags < 0 || ::fcntl(self.in.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    client->shutdown();
    return std::unexpected(McpError{McpError::Kind::Transport, fmt::format("MCP server '{}': {}", name, errno_text(errno))});
  }
  self.out_reader = std::thread([&self] { self.read_stdout(); });
  if (self.err) self.err_reader = std::thread([&self] { self.read_stderr(); });

  auto init = self.exchange(0, "initialize", initialize_params(), limits.handshake_timeout, stop, false);
  if (!init) {
    client->shutdown();
    auto why = init.error();
    if (why.kind == McpError::Kind::Timeout) {
      why.message = fmt::format("MCP server '{}' did not answer initialize within {}ms", name,
                                limits.handshake_timeout.count());
    }
    return std::unexpected(why);
  }
  VLOG_INFO("[mcp] Server '{}' initialized successfully", name);
  if (auto sent = self.write_line(notification_line("notifications/initialized"),
                                  SteadyClock::now() + limits.handshake_timeout);
      !sent) {
    auto why = self.failure_text(sent.error());
    client->shutdown();
    return std::unexpected(McpError{McpError::Kind::Transport, std::move(why)});
  }
  return client;
}

McpResult<Json> McpClient::call(std::string_view method, Json params, std::chrono::milliseconds timeout,
                                std::stop_token stop) {
  std::int64_t id = 0;
  {
    std::lock_guard lock(impl_->mu);
    id = impl_->next_id++;
  }
  return impl_->exchange(id, method, std::move(params), timeout, stop);
}

std::chrono::milliseconds McpClient::call_limit(std::chrono::milliseconds timeout) const {
  return impl_->call_limit(timeout);
}

void McpClient::shutdown() { impl_->stop_all(); }

void McpClient::on_tools_changed(std::function<void()> listener) {
  std::lock_guard lock(impl_->mu);
  impl_->tools_listener = std::move(listener);
  if (!impl_->tools_worker.joinable() && !impl_->stopped) {
    impl_->tools_worker = std::thread([self = impl_.get()] { self->tell_tools_changes(); });
  }
}

bool McpClient::await_tools_listed(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->tools_worker.joinable()) return true;
  return impl_->tools_cv.wait_for(lock, limit, [&] {
    return (!impl_->tools_changed && !impl_->relisting) || impl_->stopped;
  });
}

bool McpClient::alive() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->dead.has_value();
}

const std::string& McpClient::name() const { return impl_->name; }
const ServerConfig& McpClient::config() const { return impl_->config; }
int McpClient::pid() const { return impl_->child_pid; }

}  // namespace velkor::mcp
