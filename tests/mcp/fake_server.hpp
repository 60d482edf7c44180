#pragma once

#include <string>

#include "support/temp_env.hpp"

namespace velkor::mcp {

// The scripted MCP server the client tests talk to (python3, stdio).
inline std::string fake_server_script() { return (velkor::testing::source_dir() / "tests/mcp/fake_server.py").string(); }

}  // namespace velkor::mcp
