#pragma once
// What the semantic tools and the keyboard tool's saved-locator path make of their arguments: the delivery
// mode, the observation scope of a new read (with the bound target's launch reference), and the window a
// saved locator's text goes to.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "desktop_automation/types.hpp"
#include "semantic_desktop/backend.hpp"
#include "semantic_desktop/targets.hpp"
#include "utils/json.hpp"

namespace velkor::tools {
class ToolRegistry;
}

namespace velkor::semantic_desktop {

inline constexpr std::string_view kInvalidScope = "invalid_scope: scope 必须是 window 或 menu";
inline constexpr std::string_view kLocatorWithHwnd = "target_locator 与 hwnd 不能同时指定";
inline constexpr std::string_view kNoTargetAdapter = "当前平台没有语义目标适配器";
inline constexpr std::string_view kDesktopNotConnected = "本地桌面服务尚未连接";
inline constexpr std::string_view kForegroundUnavailable = "前台窗口不可用";
inline constexpr std::string_view kForegroundChanged = "目标窗口在定位期间变化，请重新观察；尚未发送键盘事件";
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
