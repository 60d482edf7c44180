#pragma once
// The MCP servers the program may start, read from the shared list (plugin/mcp/servers.yaml under the
// workspace root) and the machine-local list (mcp/servers.local.yaml under the data directory), whose
// entries replace shared ones of the same name whole. Nothing is cached: every reader reads both files
// again, so an edit counts from the next use.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velkor::mcp {

inline constexpr std::uint64_t kDefaultServerTimeoutMs = 30000;

struct ServerConfig {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to the inherited environment, replacing same names
  std::uint64_t timeout_ms = kDefaultServerTimeoutMs;
  bool auto_start = false;
  bool operator==(const ServerConfig&) const = default;
};

struct McpConfig {
  std::unordered_map<std::string, ServerConfig> servers;
};

// Reads one YAML document. Nothing for a document without any server list at all (blank, comments only).
[[nodiscard]] std::expected<McpConfig, std::string> parse_config_text(std::string_view text);

// One file: nothing when it is absent or blank; "Failed to read {path}: ..." or "Failed to parse {path}: ..."
[[nodiscard]] std::expected<std::optional<McpConfig>, std::string> parse_config_file(const std::filesystem::path& path);

struct ConfigPaths {
  std::filesystem::path shared;  // servers.yaml
  std::filesystem::path local;   // servers.local.yaml
  // Where older versions read servers.yaml when the plugin root is not a folder named `plugin`:
  // `plugin/mcp/servers.yaml` beside the plugin root. Still read (below the shared list), never written.
  std::optional<std::filesystem::path> earlier;
};
// Where the program looks: `mcp/servers.yaml` in the plugin root, where the bundled list is seeded, and
// `mcp/servers.local.yaml` in the data directory.
ConfigPaths config_paths_in(const std::filesystem::path& plugin_root, const std::filesystem::path& data_dir);

// The files merged, a later one's server over an earlier one's of the same name: the earlier list, the
// shared one, the machine-local one. Any failing fails the whole load.
[[nodiscard]] std::expected<McpConfig, std::string> load_config(const ConfigPaths& paths);

// The sorted server names written as ["a", "b"] for messages.
std::string quoted_name_list(const McpConfig& config);

}  // namespace velkor::mcp
