#pragma once
// The MCP page's commands: list_mcp_servers (the merged configuration, without environments) and
// list_mcp_tools (a server's tools/list answer as it came, starting the server when needed).

#include <memory>

namespace velkor {
class CommandRegistry;
}

namespace velkor::mcp {

class McpPool;

void register_mcp_commands(CommandRegistry& registry, std::shared_ptr<McpPool> pool);

}  // namespace velkor::mcp
