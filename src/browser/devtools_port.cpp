/*
 * Finds the port on which a browser's debugging endpoint listens. resolve_debug_port prefers a
 * given non-zero port; otherwise devtools_port_of reads the profile's file and parses its first
 * two lines. A missing file or malformed port text ends as an empty optional.
 */
#include "browser/devtools_port.hpp"

#include <fstream>
#include <sstream>

#include "utils/utf8.hpp"

namespace velkor::browser {

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value never exceeds 655359 and cannot overflow, however long
    // the text.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

DevToolsActivePort parse_devtools_active_port(std::string_view text) {
  DevToolsActivePort out;
  if (text.empty() || !is_valid_utf8(text)) return out;
  auto next_line = [&text]() {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Advances the captured text, so each call yields the following line.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  out.port = parse_port_text(trim_white_space(next_line()));
  if (text.empty()) return out;
  if (const auto path = trim_white_space(next_line()); !path.empty()) out.ws_path = std::string(path);
  return out;
}

namespace {

std::optional<std::string> read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets failbit on the output stream, not on in, and so returns an empty string.
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

}  // namespace

std::optional<std::uint16_t> devtools_port_of(const std::filesystem::path& dir) {
  const auto text = read_whole(dir / kDevToolsActivePortFile);
  if (!text) return std::nullopt;
  return parse_devtools_active_port(*text).port;
}

std::optional<std::uint16_t> resolve_debug_port(std::uint16_t port, const std::optional<std::filesystem::path>& dir) {
  if (port != 0) return port;
  if (!dir) return std::nullopt;
  const auto recorded = devtools_port_of(*dir);
  // A recorded 0 parses as a port, so it is rejected here; devtools_port_of can return it.
  if (!recorded || *recorded == 0) return std::nullopt;
  return recorded;
}

}  // namespace velkor::browser
