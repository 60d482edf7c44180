/*
 * Both handlers share one pool and hand failures back as plain strings. The server list is built
 * from a fresh read of the configuration and starts nothing, while the tool list goes through the
 * pool, which starts the server if it has no live client for it.
 */
#include "mcp/commands.hpp"

#include <algorithm>
#include <string>
#include <tuple>

#include "core/command_registry.hpp"
#include "mcp/pool.hpp"
#include "mcp/server_list_fields.hpp"

namespace velkor::mcp {
namespace {

struct ListToolsArgs {
  std::string server;
  static constexpr auto kArgs = std::tuple{command_arg("server", &ListToolsArgs::server)};
};

}  // namespace

void register_mcp_commands(CommandRegistry& registry, std::shared_ptr<McpPool> pool) {
  registry.add_typed<NoArgs>("list_mcp_servers", [pool](NoArgs) -> std::expected<ServerList, std::string> {
    auto config = pool->load_config();
    if (!config) return std::unexpected(config.error());
    std::vector<std::string> names;
    for (const auto& [name, server] : config->servers) names.push_back(name);
    // The servers sit in an unordered map, so without this sort the page could show them in a
    // different order from one call to the next.
    std::sort(names.begin(), names.end());
    ServerList list;
    for (const auto& name : names) {
      const auto& server = config->servers.at(name);
      list.servers.push_back({.key = name, .command = server.command, .args = server.args,
                              .timeout_ms = server.timeout_ms, .auto_start = server.auto_start});
    }
    return list;
  });
  // The first handler took a copy of the pool, so this last use can move it.
  registry.add_typed<ListToolsArgs>("list_mcp_tools",
                                    [pool = std::move(pool)](ListToolsArgs args) -> std::expected<Json, std::string> {
                                      return pool->list_tools(args.server);
                                    });
}

}  // namespace velkor::mcp
