#pragma once
// What the semantic tools and the keyboard tool's saved-locator path make of their arguments: the delivery
// mode, the observation scope of a new read (with the bound target's launch reference), and the window a
// saved locator's text goes to.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/texts.hpp"
#include "desktop_automation/types.hpp"
#include "semantic_desktop/backend.hpp"
#include "semantic_desktop/targets.hpp"
#include "utils/json.hpp"

namespace velkor::tools {
class ToolRegistry;
}

namespace velkor::semantic_desktop {

inline const std::string_view kInvalidScope = text_pattern(TextCode::SemInvalidScope);
inline const std::string_view kLocatorWithHwnd = text_pattern(TextCode::SemLocatorWithHwnd);
inline const std::string_view kNoTargetAdapter = text_pattern(TextCode::SemNoTargetAdapter);
inline const std::string_view kDesktopNotConnected = text_pattern(TextCode::SemDesktopNotConnected);
inline const std::string_view kForegroundUnavailable = text_pattern(TextCode::SemForegroundUnavailable);
inline const std::string_view kForegroundChanged = text_pattern(TextCode::SemForegroundChanged);
inline constexpr std::string_view kMenuSubtree = "@menu";

// "delivery_mode": foreground when absent; one of the three names, as a string or as an object with that
// single member holding null; anything else is refused with the one text.
[[nodiscard]] std::expected<DeliveryMode, std::string> delivery_mode(const Json& arguments);

// The scope of a new read: the bound target's window when "target_token" is a string, then the subtree.
[[nodiscard]] std::expected<BoundScope, std::string> semantic_scope(const tools::ToolRegistry& registry,
                                                                    const Json& arguments, const CallerRun& caller);

// The window the text-input tool types into for a saved "target_locator": the saved target re-bound, its
// element located, the foreground unchanged meanwhile; the action space and the captures are dropped.
[[nodiscard]] std::expected<std::int32_t, std::string> semantic_input_window(const tools::ToolRegistry& registry,
                                                                             const Json& arguments,
                                                                             const CallerRun& caller);

// The foreground window's handle from a foreground reply: a non-zero integer within 32 signed bits.
[[nodiscard]] std::expected<std::int32_t, std::string> foreground_handle(const Json& reply);

}  // namespace velkor::semantic_desktop
