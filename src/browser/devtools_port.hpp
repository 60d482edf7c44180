#pragma once
// The `DevToolsActivePort` file a browser started with a debugging port writes into its profile: the port
// on loopback on the first line, the path of its WebSocket address on the second. Only ever read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::browser {

inline constexpr const char* kDevToolsActivePortFile = "DevToolsActivePort";

// An optional "+" and one or more decimal digits worth at most 65535 (leading zeros allowed); anything
// else is no port.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

struct DevToolsActivePort {
  std::optional<std::uint16_t> port;  // first line, trimmed, by the port rule
  std::optional<std::string> ws_path;  // second line, trimmed, when not empty
};

// The file's text read: lines end at line feeds (a carriage return before one belongs to the break). Text
// that is not UTF-8, or has no line, gives neither part.
DevToolsActivePort parse_devtools_active_port(std::string_view text);

// The port recorded in `dir`'s file; none when the file is missing, unreadable or has no usable port.
std::optional<std::uint16_t> devtools_port_of(const std::filesystem::path& dir);

// `port` when it is not 0; otherwise the non-zero port of `dir`'s file, if any.
std::optional<std::uint16_t> resolve_debug_port(std::uint16_t port, const std::optional<std::filesystem::path>& dir);

}  // namespace velkor::browser
