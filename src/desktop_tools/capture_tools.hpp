#pragma once
// The screen and window capture tools and the screen size: a PNG written to the captures folder (or a
// path the model chose, held to the file tools' path rules) and remembered as a capture.

#include <filesystem>
#include <functional>
#include <string>

#include "core/texts.hpp"
#include "desktop/capture.hpp"
#include "desktop/client.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::desktop_tools {

// What takes the pixels between the two geometry reads; desktop::capture unless a test acts in between.
using CaptureStep = std::function<desktop::DesktopResult<desktop::Frame>(const desktop::Target&, const desktop::CaptureScope&)>;

inline const std::string_view kWindowChangedDuringCapture = text_pattern(TextCode::DeskWindowChangedDuringCapture);
inline const std::string_view kTitleLookupUnsupported = text_pattern(TextCode::DeskTitleLookupUnsupported);
inline constexpr std::string_view kHwndOrTitleRequired = "hwnd or title required";

// "screen_<timestamp>.png" and "window_<id>_<timestamp>.png", the timestamp UTC as %Y%m%d_%H%M%S_%3f.
std::string capture_file_name(std::optional<std::int32_t> window);

// Where a capture is written. A model-chosen path gets the png extension and passes the path rules of the
// file-writing tools: no protected place (as written or with its links resolved), no symbolic link as the
// file itself; only then is its missing parent created. Without one: the user's own captures folder.
Result<std::filesystem::path> capture_output_path(const std::optional<std::string>& model_path,
                                                  const std::string& default_name);

Result<Json> desktop_screenshot(const desktop::DesktopClient& client, const Json& arguments,
                                const CaptureStep& step = {});
Result<Json> desktop_window_screenshot(const desktop::DesktopClient& client, const Json& arguments,
                                       const CaptureStep& step = {});
Result<Json> desktop_screen_size();

}  // namespace velkor::desktop_tools
