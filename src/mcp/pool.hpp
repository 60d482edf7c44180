#pragma once
// The running MCP servers, one client per configured name, started on first use and shared by every
// later user. Starting a server happens outside the pool-wide lock (only the starts of one name wait for
// each other) and is bounded by the handshake limit. A tool call that fails in transport before it was
// written (the server had died since its last call) restarts the server and makes the call there; one
// that fails after it was written (the server crashed during it) is never repeated, since the server may
// have acted on it: its error names the exit status and last error line, and the next call starts a new
// server. An error answer of the server is returned as it is, and a time-out is returned without a
// repeat (the client cancels the request, and kills a server that stopped answering).

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "mcp/client.hpp"
#include "mcp/config.hpp"
#include "utils/json.hpp"

namespace velkor::mcp {

// How long list_mcp_tools waits for a server's tool list.
inline constexpr std::chrono::milliseconds kListToolsTimeout{60000};

using ConfigLoader = std::function<std::expected<McpConfig, std::string>()>;
// Told of every server the pool has just started (its first start and every restart), before the start's
// caller gets the client; it may call the client itself.
using StartObserver = std::function<void(const std::string& name, McpClient& client)>;

struct PoolOptions {
  ClientLimits limits;
  // Reads the configuration on every named use; without one no server is configured.
  ConfigLoader load_config;
};

class McpPool {
 public:
  explicit McpPool(PoolOptions options = {});
  ~McpPool();  // stops every server
  McpPool(const McpPool&) = delete;
  McpPool& operator=(const McpPool&) = delete;

  // Reads the configuration, then the pooled client of that name or a new one.
  [[nodiscard]] std::expected<std::shared_ptr<McpClient>, std::string> get_or_create(const std::string& name);
  // The pooled client of that name (whatever configuration it was started with) or a new one from `config`.
  [[nodiscard]] std::expected<std::shared_ptr<McpClient>, std::string> get_or_create_with_config(
      const std::string& name, const ServerConfig& config);

  // One "tools/call"; answers the server's whole response object. A timeout of 0 means the client's bound.
  [[nodiscard]] std::expected<Json, std::string> call_tool(const std::string& server, const std::string& tool,
                                                           const Json& arguments, std::chrono::milliseconds timeout,
                                                           std::optional<ServerConfig> config = std::nullopt,
                                                           std::stop_token stop = {});
  // The longest call_tool takes with `timeout`: each of its waits is bounded (a server's start with the
  // listing of its tools, the call however long its progress notices keep it alive, the probe and notice
  // after a time-out, a second start and call after a call that could not be written, the listing of
  // tools a call changed), and this is their sum. Whoever runs a call needs no shorter bound of its own.
  [[nodiscard]] std::chrono::milliseconds call_tool_bound(std::chrono::milliseconds timeout) const;
  // The longest list_tools takes with `timeout`, a start of the server included.
  [[nodiscard]] std::chrono::milliseconds list_tools_bound(std::chrono::milliseconds timeout) const;
  // "tools/list" on the named server, bounded by `timeout`; never restarts or repeats.
  [[nodiscard]] std::expected<Json, std::string> list_tools(const std::string& server,
                                                            std::chrono::milliseconds timeout = kListToolsTimeout);

  // The configuration as the pool reads it (both files, read anew on every call).
  [[nodiscard]] std::expected<McpConfig, std::string> load_config() const { return options_.load_config(); }

  // Replaces the observer of started servers (an empty one: none).
  void set_start_observer(StartObserver observer);

  // The pooled client of that name, if any (tests, status).
  std::shared_ptr<McpClient> find(const std::string& name) const;
  // Stops and forgets every server, abandons starts under way and refuses new ones.
  void shutdown_all();

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_for(const std::string& name);
  void retire(const std::string& name, const std::shared_ptr<McpClient>& client);
  [[nodiscard]] std::expected<std::shared_ptr<McpClient>, std::string> obtain(
      const std::string& name, const std::optional<ServerConfig>& config);

  PoolOptions options_;
  std::stop_source stopping_;  // set by shutdown_all: starts under way give up, new ones are refused
  mutable std::mutex mutex_;  // guards slots_ only; never held while a server starts or answers
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
  std::shared_ptr<const StartObserver> observer_;  // guarded by mutex_
};

}  // namespace velkor::mcp
