#include "mcp/pool.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "utils/log.hpp"

namespace velkor::mcp {

// One name's place in the pool: its client, and the lock under which only that name is started. A start
// is bounded by the handshake limit, so a waiter's wait is bounded too.
struct McpPool::Slot {
  std::mutex start_mutex;
  std::mutex mutex;  // guards client
  std::shared_ptr<McpClient> client;
};

McpPool::McpPool(PoolOptions options) : options_(std::move(options)) {
  if (!options_.load_config) options_.load_config = [] { return std::expected<McpConfig, std::string>(McpConfig{}); };
}

McpPool::~McpPool() { shutdown_all(); }

std::shared_ptr<McpPool::Slot> McpPool::slot_for(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& slot = slots_[name];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

std::shared_ptr<McpClient> McpPool::find(const std::string& name) const {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(name);
    if (it == slots_.end()) return nullptr;
    slot = it->second;
  }
  std::lock_guard lock(slot->mutex);
  return slot->client;
}

std::expected<std::shared_ptr<McpClient>, std::string> McpPool::get_or_create(const std::string& name) {
  auto config = options_.load_config();
  if (!config) return std::unexpected(config.error());
  auto it = config->servers.find(name);
  if (it == config->servers.end()) {
    return std::unexpected(
        fmt::format("MCP server '{}' not found in servers.yaml. Available: {}", name, quoted_name_list(*config)));
  }
  return get_or_create_with_config(name, it->second);
}

std::expected<std::shared_ptr<McpClient>, std::string> McpPool::get_or_create_with_config(const std::string& name,
                                                                                          const ServerConfig& config) {
  auto slot = slot_for(name);
  std::lock_guard starting(slot->start_mutex);
  {
    std::lock_guard lock(slot->mutex);
    // A dead client is replaced here rather than handed out to fail every call.
    if (slot->client && slot->client->alive()) return slot->client;
  }
  if (stopping_.stop_requested()) return std::unexpected(fmt::format("MCP server '{}': the pool is shut down", name));
  auto started = McpClient::start(name, config, options_.limits, stopping_.get_token());
  if (!started) return std::unexpected(started.error().message);
  std::shared_ptr<McpClient> old;
  {
    std::lock_guard lock(slot->mutex);
    old = std::exchange(slot->client, *started);
  }
  if (old) old->shutdown();
  if (stopping_.stop_requested()) {  // shut down while this start finished: nobody would stop it later
    (*started)->shutdown();
    return std::unexpected(fmt::format("MCP server '{}': the pool is shut down", name));
  }
  VLOG_INFO("[mcp] Lazy-started server '{}' in pool", name);
  std::shared_ptr<const StartObserver> observer;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
  }
  if (observer && *observer) (*observer)(name, **started);
  return *started;
}

void McpPool::set_start_observer(StartObserver observer) {
  auto shared = std::make_shared<const StartObserver>(std::move(observer));
  std::lock_guard lock(mutex_);
  observer_ = std::move(shared);
}

void McpPool::retire(const std::string& name, const std::shared_ptr<McpClient>& client) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(name);
    if (it != slots_.end()) slot = it->second;
  }
  if (slot) {
    std::lock_guard lock(slot->mutex);
    if (slot->client == client) slot->client.reset();
  }
  client->shutdown();
}

std::expected<std::shared_ptr<McpClient>, std::string> McpPool::obtain(const std::string& name,
                                                                       const std::optional<ServerConfig>& config) {
  return config ? get_or_create_with_config(name, *config) : get_or_create(name);
}

std::expected<Json, std::string> McpPool::call_tool(const std::string& server, const std::string& tool,
                                                    const Json& arguments, std::chrono::milliseconds timeout,
                                                    std::optional<ServerConfig> config, std::stop_token stop) {
  auto client = obtain(server, config);
  if (!client) return std::unexpected(client.error());
  const Json params = Json{{"name", tool}, {"arguments", arguments}};
  auto first = (*client)->call("tools/call", params, timeout, stop);
  if (first) {
    // A call that changed the server's tools (it says so before it answers) has them offered by its end.
    if (!(*client)->await_tools_listed(kListToolsTimeout)) {
      VLOG_WARN("[mcp] server '{}' changed its tools; they are not listed yet", server);
    }
    return std::move(*first);
  }
  const auto& why = first.error();
  switch (why.kind) {
    case McpError::Kind::Timeout:
      // A hung server was killed by the client; one that still answers keeps its other calls.
      if (!(*client)->alive()) retire(server, *client);
      return std::unexpected(
          fmt::format("MCP call '{}::{}' timed out after {}ms", server, tool, (*client)->call_limit(timeout).count()));
    case McpError::Kind::Transport:
    case McpError::Kind::Stopped:
      break;
    default:  // the server answered (an error, or something unreadable) or the caller gave up
      return std::unexpected(why.message);
  }
  retire(server, *client);
  if (why.request_written) {
    // The server had the request when it failed: it may have done what was asked, and a fresh server would
    // do it again. The next call starts a new one.
    VLOG_WARN("[mcp] Call '{}::{}' failed after it was sent: {}", server, tool, why.message);
    return std::unexpected(fmt::format(
        "MCP call '{}::{}' failed after it was sent, so it was not repeated (it may have taken effect): {}", server,
        tool, why.message));
  }
  VLOG_WARN("[mcp] Call '{}::{}' failed: {}. Attempting reconnect...", server, tool, why.message);
  auto again = obtain(server, config);
  if (!again) return std::unexpected(again.error());
  auto second = (*again)->call("tools/call", params, timeout, stop);
  if (second) return std::move(*second);
  if (second.error().kind == McpError::Kind::Timeout) {
    if (!(*again)->alive()) retire(server, *again);
    return std::unexpected(
        fmt::format("MCP call '{}::{}' timed out after {}ms", server, tool, (*again)->call_limit(timeout).count()));
  }
  return std::unexpected(second.error().message);
}

std::chrono::milliseconds McpPool::call_tool_bound(std::chrono::milliseconds timeout) const {
  using std::chrono::milliseconds;
  const ClientLimits& limits = options_.limits;
  // Writing a cancellation notice and answering a ping of the server's take a few seconds at most.
  constexpr milliseconds kNotices{10000};
  const milliseconds start = limits.handshake_timeout + kListToolsTimeout;
  const milliseconds limit = timeout.count() > 0 ? timeout : limits.max_call_time;
  const milliseconds call = std::max(limit, limits.max_call_time) + limits.liveness_probe + kNotices;
  return 2 * (start + call) + kListToolsTimeout;
}

std::chrono::milliseconds McpPool::list_tools_bound(std::chrono::milliseconds timeout) const {
  // A start lists the new server's tools for the registry before the caller's own request is sent.
  return options_.limits.handshake_timeout + kListToolsTimeout + timeout;
}

std::expected<Json, std::string> McpPool::list_tools(const std::string& server, std::chrono::milliseconds timeout) {
  auto client = get_or_create(server);
  if (!client) return std::unexpected(client.error());
  auto listed = (*client)->call("tools/list", Json::object(), timeout);
  if (listed) return std::move(*listed);
  if (listed.error().kind == McpError::Kind::Timeout) {
    if (!(*client)->alive()) retire(server, *client);
    return std::unexpected(
        fmt::format("MCP server '{}' tools/list timed out after {}s", server, timeout.count() / 1000));
  }
  return std::unexpected(listed.error().message);
}

void McpPool::shutdown_all() {
  stopping_.request_stop();
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mutex_);
    slots.swap(slots_);
  }
  for (auto& [name, slot] : slots) {
    std::shared_ptr<McpClient> client;
    {
      std::lock_guard lock(slot->mutex);
      client = std::move(slot->client);
    }
    if (client) client->shutdown();
  }
}

}  // namespace velkor::mcp
