#pragma once
// The four frontend commands that reach the desktop directly, outside any run: the pointer position, the
// clipboard (writing under the manual-tool lease of the automation gate; reading file paths, which this
// platform cannot), and registering a desktop application picked in a file chooser. The window shell's
// adapter registers them (shell/src/commands/desktop_commands.cpp); each answers its value
// (semantic_desktop/desktop_answer_fields.hpp) or a message.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/automation_gate.hpp"
#include "core/texts.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::semantic_desktop {

struct PointerPosition;
struct ClipboardWritten;

using CommandAnswer = std::expected<Json, std::string>;

inline constexpr std::string_view kClipboardWriteCommand = "desktop_clipboard_write";
inline const std::string_view kRegisterDialogTitle = text_pattern(TextCode::SemRegisterDialogTitle);
inline constexpr std::string_view kRegisterFilterName = "Desktop application";

// A uniform desktop result as a command answer: the "result" (or the whole object) when "success" is
// true, else the "error" text or "Unknown error".
CommandAnswer unwrap_result(const Json& result);

// The gate's single slot for a manual desktop command; the refusal is logged at debug level and answered.
[[nodiscard]] std::expected<AutomationLease, std::string> acquire_manual(AutomationGate& gate, std::string_view command);

// {"x", "y", "coordinate_space": "screen", "coordinate_units": "physical_pixels"}.
std::expected<PointerPosition, std::string> desktop_mouse_position();
// Always "Desktop error: 平台不支持".
std::expected<std::vector<std::string>, std::string> desktop_clipboard_read_file_paths();
// {"chars": bytes of the text's UTF-8 form}, under the manual lease.
std::expected<ClipboardWritten, std::string> desktop_clipboard_write(AutomationGate& gate, std::string_view text);

// The chooser: blocks until the user closes it; the chosen location (a path or a file URL), nothing when
// no choice was made, or the chooser's own failure.
struct ChooserRequest {
  std::string title;
  std::string filter_name;
  std::vector<std::string> extensions;
};
using PickApplicationFile = std::function<std::expected<std::optional<std::string>, std::string>(const ChooserRequest&)>;

// Nothing when the user made no choice or the registration took the file; else the refusal (this platform
// registers no application).
std::expected<void, std::string> desktop_register_application(const PickApplicationFile& pick);

// A chosen location as a local path: a path as it is, a file URL without a host or with "localhost"; any
// other URL is refused.
[[nodiscard]] std::expected<std::string, std::string> local_path_of(std::string_view location);

}  // namespace velkor::semantic_desktop
