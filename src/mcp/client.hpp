#pragma once
// One running MCP server: a child process (leading its own process group) spoken to in JSON-RPC 2.0 over
// its standard input and output. A reader thread matches every response to its request by id, skips
// notifications and answers the server's own requests (ping), so a server that talks unasked never shifts
// an answer onto the wrong call. Several calls may be in flight at once. Lines that are no message (a
// banner, a log line) are logged and skipped. A tool call carries a progress token, and each progress
// notice for it counts as life: its time limit runs from the last one. A call that runs out of time is
// cancelled (notifications/cancelled); the server is killed only when it then fails to answer a ping, and
// the client is then dead and every later call fails at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "mcp/config.hpp"
#include "utils/json.hpp"

namespace velkor::mcp {

struct McpError {
  enum class Kind : std::uint8_t {
    Transport,  // the process could not be started, or its pipes broke or closed: restarting may help
    Timeout,    // no answer in time; the server was killed
    Server,     // the server answered with a JSON-RPC error: a restart would change nothing
    Protocol,   // the server wrote something that is not an answer (bad JSON, not UTF-8, too long)
    Stopped,    // the client was shut down
    Cancelled,  // the caller gave up
  };
  Kind kind = Kind::Transport;
  std::string message;
  // The request went out whole before the failure: the server may have acted on it, so it must not be sent
  // again (a restarted server would do it twice).
  bool request_written = false;
};

template <typename T>
using McpResult = std::expected<T, McpError>;

struct ClientLimits {
  // Start-up through the initialize answer.
  std::chrono::milliseconds handshake_timeout{30000};
  // The longest line kept from the server's output; a longer one fails the call waiting for it.
  std::size_t max_line_bytes = std::size_t{32} << 20;
  // The longest standard-error line logged; the rest of it is dropped.
  std::size_t max_stderr_line = 8192;
  // After SIGTERM to the group, how long before SIGKILL.
  std::chrono::milliseconds stop_grace{1000};
  // The bound of a call made without one, and of any call however much progress it reports.
  std::chrono::milliseconds max_call_time{std::chrono::minutes(30)};
  // After a call ran out of time, how long the server has to answer a ping before it is taken for hung.
  std::chrono::milliseconds liveness_probe{3000};
  // Once the server's output has ended, how long to wait for its exit status and last error line.
  std::chrono::milliseconds exit_report_wait{1000};
};

class McpClient {
 public:
  // Starts the server and performs the initialize handshake, bounded by limits.handshake_timeout; `stop`
  // abandons the start (the process is stopped).
  [[nodiscard]] static McpResult<std::shared_ptr<McpClient>> start(std::string name, const ServerConfig& config,
                                                                   ClientLimits limits = {},
                                                                   std::stop_token stop = {});
  ~McpClient();
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  // Sends one request and waits for its answer: the whole response object, or an error. A timeout of 0
  // means the client's max_call_time; for "tools/call" it runs from the last progress notice. `stop`
  // gives up the wait (the server is told the request is cancelled).
  [[nodiscard]] McpResult<Json> call(std::string_view method, Json params, std::chrono::milliseconds timeout,
                                     std::stop_token stop = {});
  // How long a call given `timeout` waits without a sign of life: the timeout, or max_call_time for 0.
  std::chrono::milliseconds call_limit(std::chrono::milliseconds timeout) const;

  // Terminates the process group and joins the reader threads; later calls fail. Safe to call repeatedly.
  void shutdown();

  // Runs `listener` on a thread of the client's own each time the server says its tool list changed
  // (notifications/tools/list_changed); it may call the server. Changes said while it runs are told once
  // more after it. Replaces an earlier listener.
  void on_tools_changed(std::function<void()> listener);
  // Waits, at most `limit`, until every change of the tool list said so far has been told to the listener
  // and it has returned: false when the limit ran out first. A server that says so before answering a call
  // has its new tools listed by the time the caller goes on.
  bool await_tools_listed(std::chrono::milliseconds limit);

  // False once the server has exited, timed out, broken its pipes or been shut down.
  bool alive() const;
  const std::string& name() const;
  const ServerConfig& config() const;
  // The process id of the server (its group id too), for tests and logs.
  int pid() const;

 private:
  struct Impl;
  explicit McpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::mcp
