#pragma once
// The runtime's mode: the leader loop, the workflow designer, or a custom agent card on the leader loop.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::runtime {

enum class Mode : std::uint8_t { Leader = 0, Workflow = 1, Custom = 2 };

// "leader"/"l", "workflow"/"wf", "custom"/"c", letter case ignored, nothing trimmed; otherwise
// "unknown mode: {}" with the lower-cased text.
[[nodiscard]] std::expected<Mode, std::string> parse_mode(std::string_view text);
// A mode that comes with a message: no name, or a name that does not parse, gives no mode.
std::optional<Mode> parse_optional_mode(std::optional<std::string_view> text);

// "leader", "workflow", "custom": the name events, logs and snapshots carry.
std::string_view mode_name(Mode mode);
// "Leader", "Workflow", "Custom".
std::string_view mode_debug_name(Mode mode);

}  // namespace velkor::runtime
