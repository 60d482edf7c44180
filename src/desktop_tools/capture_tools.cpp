/*
 * Takes screenshots of the screen, a region or one window, stores them as PNG files and reports
 * the primary monitor's size. A capture runs between two snapshots of the window it is recorded
 * with, and is saved only if they are equal. Saving resolves the output path, writes the file and
 * then registers it with the client, whose context supplies the capture id. Paths given by the
 * caller pass several checks first, while the default name goes straight into the captures
 * directory.
 */
#include "desktop_tools/capture_tools.hpp"

#include <sys/stat.h>

#include <chrono>
#include <limits>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/texts.hpp"
#include "desktop/png.hpp"
#include "desktop_tools/arguments.hpp"
#include "security/guard.hpp"
#include "utils/paths.hpp"

namespace velkor::desktop_tools {
namespace fs = std::filesystem;
namespace {

using desktop::DesktopClient;

// These stand in for a region's missing or unusable width and height, each on its own; the real
// screen size is not consulted.
constexpr std::uint32_t kDefaultRegionWidth = 1920;
constexpr std::uint32_t kDefaultRegionHeight = 1080;

// A non-negative integer that fits a signed 64-bit number, as its low 32 bits.
std::optional<std::uint32_t> size_member(const Json& region, const char* key) {
  const Json* value = member(region, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // The unsigned and signed forms are read apart so that a large unsigned value is refused before
  // it could be taken for a negative one.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::uint32_t>(u);
  }
  const auto s = value->get<std::int64_t>();
  if (s < 0) return std::nullopt;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(s));
}

// Each member falls back separately: {"x": 10, "width": "800"} gives x 10, y 0, width 1920 and
// height 1080. A region that is not an object gives the defaults throughout.
desktop::Region read_region(const Json& region) {
  return desktop::Region{.x = low_bits_i32(member(region, "x")).value_or(0),
                         .y = low_bits_i32(member(region, "y")).value_or(0),
                         .width = size_member(region, "width").value_or(kDefaultRegionWidth),
                         .height = size_member(region, "height").value_or(kDefaultRegionHeight)};
}

desktop::Bounds to_bounds(const desktop::ScreenRect& r) { return {.x = r.x, .y = r.y, .width = r.width, .height = r.height}; }

// An empty step selects the overload that takes none. The capture error is converted here, so
// callers handle one error type.
Result<std::pair<desktop::Frame, desktop::ScreenRect>> capture(const desktop::Target& target,
                                                               const desktop::CaptureScope& scope,
                                                               const CaptureStep& step) {
  auto taken = step ? desktop::capture_with_geometry(target, scope, step) : desktop::capture_with_geometry(target, scope);
  if (!taken) return fail(taken.error().to_error());
  return std::move(*taken);
}

// Writes and remembers the capture; the result members in their order.
Result<Json> save_and_remember(const DesktopClient& client, const desktop::Frame& frame, const desktop::ScreenRect& rect,
                               std::string scope, std::optional<desktop::WindowSnapshot> window,
                               const std::optional<std::string>& model_path, const std::string& default_name) {
  // The order matters: the file is written before the capture is remembered, so a failed write
  // leaves no capture registered for it. The path is settled first because both steps use it.
  auto path = capture_output_path(model_path, default_name);
  if (!path) return fail(path.error());
  if (auto saved = DesktopClient::save_frame_as_png(frame, *path); !saved) return fail(saved.error());
  auto context = client.remember_capture(*path, frame, to_bounds(rect), std::move(scope), std::move(window));
  if (!context) return fail(context.error());
  Json result = Json::object();
  // Width and height are those of the image, while screen_x and screen_y are the corner of the
  // captured rectangle on the screen.
  result["width"] = frame.image.width;
  result["height"] = frame.image.height;
  result["screen_x"] = rect.x;
  result["screen_y"] = rect.y;
  result["capture_id"] = context->capture_id();
  result["capture"] = desktop::to_json(*context);
  result["path"] = path->string();
  return result;
}

// The foreground window of a foreground answer: a non-zero id that fits signed 32 bits.
std::optional<std::int32_t> foreground_id(const Json& answer) {
  const Json* result = member(answer, "result");
  const Json* id = result != nullptr ? member(*result, "hwnd") : nullptr;
  if (id == nullptr || !id->is_number_integer()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  if (id->is_number_unsigned()) {
    const auto u = id->get<std::uint64_t>();
    if (u == 0 || u > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return static_cast<std::int32_t>(u);
  }
  const auto s = id->get<std::int64_t>();
  if (s == 0 || s < kMin || s > kMax) return std::nullopt;
  return static_cast<std::int32_t>(s);
}

}  // namespace

std::string capture_file_name(std::optional<std::int32_t> window) {
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  // Rounding down to whole seconds leaves a remainder of 0 to 999, so a capture 7 ms into a second
  // ends in "_007" and names of one kind sort by time.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto millis = (now - seconds).count();
  // In UTC, whatever the machine's zone (a time point formats in the local zone).
  const std::string stamp =
      fmt::format("{:%Y%m%d_%H%M%S}_{:03}", fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)), millis);
  if (window) return fmt::format("window_{}_{}.png", *window, stamp);
  return fmt::format("screen_{}.png", stamp);
}

Result<fs::path> capture_output_path(const std::optional<std::string>& model_path, const std::string& default_name) {
  // An empty path counts as none given.
  if (!model_path || model_path->empty()) {
    auto dir = desktop::prepare_captures_dir();
    if (!dir) return fail(dir.error());
    return *dir / default_name;
  }
  // The system reads a name only up to a NUL byte: the rules would judge one path and the file land at another.
  if (const auto nul = model_path->find('\0'); nul != std::string::npos) {
    return fail(VelkorError::tool(render(TextCode::DeskCapturePathRefused, {model_path->substr(0, nul), "path contains a NUL byte"})));
  }
  // "~" and $HOME are the home, as the file tools and the write rules read them (no shell expands them).
  fs::path path = expand_home(*model_path).value_or(fs::path(*model_path));
  // The extension changes before the checks so that they judge the name really written: both
  // "shot.jpg" and "shot" become "shot.png".
  path.replace_extension("png");
  // The gate put any other protected place to the user before the call ran; the system's folders stay
  // closed whatever was answered.
  if (auto verdict = security::check_system_path(path.string()); verdict.kind != security::SecurityVerdict::Kind::Allow) {
    return fail(VelkorError::tool(render(TextCode::DeskCapturePathRefused, {path.string(), verdict.message})));
  }
  // lstat looks at the link itself, where stat would follow it. Writing through a link would put
  // the file at its target instead of the path named. A file that does not exist yet makes lstat
  // fail, which lets the path through.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return fail(VelkorError::tool(render(TextCode::DeskCapturePathIsLink, {path.string()})));
  }
  // A failure here shows in the write that follows.
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
  }
  return path;
}

Result<Json> desktop_screenshot(const DesktopClient& client, const Json& arguments, const CaptureStep& step) {
  const auto model_path = string_member(arguments, "path");
  const Json* region = member(arguments, "region");
  desktop::CaptureScope scope = desktop::PrimaryDisplay{};
  std::string scope_text = "primary_display";
  // Presence alone selects the region scope, so an explicit null also captures a region, made of
  // the defaults.
  if (region != nullptr) {
    scope = read_region(*region);
    scope_text = "region";
  }

  // The foreground window is recorded with the capture; a failed query or snapshot only leaves it out.
  std::optional<desktop::WindowSnapshot> window;
  if (const auto id = foreground_id(client.foreground_hwnd())) {
    if (auto snap = client.window_snapshot(*id)) window = std::move(*snap);
  }

  auto taken = capture(desktop::Target::window(0), scope, step);
  if (!taken) return fail(taken.error());
  // The comparison is made only when a foreground window was recorded. From here on, a failed
  // snapshot ends the call, because the recorded window could no longer be confirmed.
  if (window) {
    auto again = client.window_snapshot(window->hwnd);
    if (!again) return fail(again.error());
    if (*again != *window) return DesktopClient::result_err(kWindowChangedDuringCapture);
  }
  // Saving comes after the comparison, so a capture refused for a changed window leaves no file
  // behind.
  auto result = save_and_remember(client, taken->first, taken->second, scope_text, std::move(window), model_path,
                                  capture_file_name(std::nullopt));
  if (!result) return fail(result.error());
  return DesktopClient::result_ok(std::move(*result));
}

Result<Json> desktop_window_screenshot(const DesktopClient& client, const Json& arguments, const CaptureStep& step) {
  const auto title = string_member(arguments, "title");
  const auto model_path = string_member(arguments, "path");
  const auto hwnd = window_id(arguments);
  // The title only picks the message; it does not find a window, and with a valid hwnd it is
  // ignored.
  if (!hwnd) return DesktopClient::result_err(title ? kTitleLookupUnsupported : kHwndOrTitleRequired);

  auto first = client.window_snapshot(*hwnd);
  if (!first) return fail(first.error());
  // The capture target takes the unsigned form of the id, so a stored -1 is passed as 4294967295.
  auto taken = capture(desktop::Target::window(static_cast<std::uint32_t>(*hwnd)), desktop::WindowScope{}, step);
  if (!taken) return fail(taken.error());
  auto again = client.window_snapshot(*hwnd);
  if (!again) return fail(again.error());
  // Image and snapshot must describe the same window state, since both go into one remembered
  // capture. The first snapshot is moved away below, so it has to be compared before that.
  if (*again != *first) return DesktopClient::result_err(kWindowChangedDuringCapture);

  auto result = save_and_remember(client, taken->first, taken->second, "window", std::move(*first), model_path,
                                  capture_file_name(*hwnd));
  if (!result) return fail(result.error());
  (*result)["format"] = "png";
  (*result)["hwnd"] = *hwnd;
  return DesktopClient::result_ok(std::move(*result));
}

Result<Json> desktop_screen_size() {
  auto monitors = desktop::list_monitors();
  if (!monitors) return fail(VelkorError::tool("monitor query failed: " + monitors.error().display()));
  // The first monitor marked primary decides the answer. A list without a primary one ends in the
  // same error as an empty list.
  for (const auto& m : *monitors) {
    if (!m.primary) continue;
    return DesktopClient::result_ok(Json{{"width", m.rect.width}, {"height", m.rect.height}});
  }
  return fail(VelkorError::tool("no monitor found"));
}

}  // namespace velkor::desktop_tools
