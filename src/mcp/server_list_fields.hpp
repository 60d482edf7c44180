#pragma once
// The description of the configured MCP servers as list_mcp_servers answers them (mcp/config.hpp): each
// server's key, command line, time-out and start flag, never its environment (where keys live). Written and
// typed for the pages from here. Include from .cpp files (and the page type generator).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fields.hpp"

namespace velkor::mcp {

struct ServerListEntry {
  std::string key;
  std::string command;
  std::vector<std::string> args;
  std::uint64_t timeout_ms = 0;
  bool auto_start = false;
};

struct ServerList {
  static constexpr std::string_view kCommandTypeName = "McpServerList";
  std::vector<ServerListEntry> servers;  // by key
};

namespace server_list_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kEntryRec = record<ServerListEntry>(
    "McpServerEntry", "", field<Text>("key", &ServerListEntry::key), field<Text>("command", &ServerListEntry::command),
    field<List<Text>>("args", &ServerListEntry::args), field<U64>("timeout_ms", &ServerListEntry::timeout_ms),
    field<Flag>("auto_start", &ServerListEntry::auto_start));

inline constexpr auto kListRec =
    record<ServerList>("McpServerList", "", field<List<Record<kEntryRec>>>("servers", &ServerList::servers));

}  // namespace server_list_fields

inline void to_json(Json& j, const ServerList& list) { j = records::write_record<server_list_fields::kListRec>(list); }

}  // namespace velkor::mcp
