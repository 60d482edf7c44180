#pragma once
// Pointing at the screen: a frozen picture of the primary monitor shown in the full-screen window
// `capture_overlay`, over which the user drags a rectangle (saved as a PNG in the captures folder), picks
// one point or the colour of one pixel. `start_overlay_mask` hides the main window, photographs the
// monitor, numbers the capture and shows the overlay; its page asks for the picture and the mode once it
// is ready (`overlay_capture_session`, again after each `capture-overlay-start` event) and answers through
// the `overlay_` commands. Every capture ends in one result object, kept under the capture's number in a
// one-entry slot, which the page that started it collects by polling `take_capture_result`. Whatever ends
// a capture (a finishing command, a failed start, the overlay window closed) gives the main window back.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_registry.hpp"
#include "desktop/image.hpp"
#include "utils/error.hpp"

namespace velkor::app::toolbar_answers {
struct CaptureResult;
struct CaptureSelection;
struct CaptureSession;
}
namespace velkor::shell {
namespace toolbar_answers = ::velkor::app::toolbar_answers;
}  // namespace velkor::shell

namespace velkor::shell::toolbar {

inline constexpr std::string_view kOverlayWindow = "capture_overlay";
inline constexpr std::string_view kOverlayStartEvent = "capture-overlay-start";

// A monitor's rectangle in physical pixels.
struct MonitorArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const MonitorArea&) const = default;
};

// What a capture asks of the window shell, by window label. Every call may come from any thread and
// answers once the shell has done it (or within the shell's own bound). A window the shell does not have
// is passed over by `hide` and `show_and_focus`.
class CaptureWindows {
 public:
  virtual ~CaptureWindows() = default;
  virtual bool exists(std::string_view label) = 0;
  virtual void hide(std::string_view label) = 0;
  // Whether the window is on screen; an error when the shell cannot tell.
  virtual Result<bool> visible(std::string_view label) = 0;
  virtual void show_and_focus(std::string_view label) = 0;
  // Builds `capture_overlay` (hidden, undecorated, above the others, out of the taskbar) when missing.
  virtual Status build_overlay() = 0;
  // The primary monitor as the shell reports it; nothing when it reports none.
  virtual Result<std::optional<MonitorArea>> primary_monitor() = 0;
  virtual void place(std::string_view label, const MonitorArea& area) = 0;
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// A shell with no windows at all: nothing exists and the overlay cannot be built.
std::shared_ptr<CaptureWindows> no_capture_windows();

// The frozen screen in physical pixels of the monitor.
using Picture = velkor::desktop::RgbaImage;

struct CaptureDeps {
  std::shared_ptr<CaptureWindows> windows;
  // Photographs the primary monitor; the error is the user text ("屏幕截图失败: ...").
  std::function<std::expected<Picture, std::string>()> photograph;
  // The captures folder, created (and checked) for writing.
  std::function<Result<std::filesystem::path>()> captures_dir;
  // The user's desktop folder as the platform names it, else the home folder; nothing when neither.
  std::function<std::optional<std::filesystem::path>()> desktop_dir;
  std::function<std::chrono::system_clock::time_point()> now;
  // The short waits of a start (the main window leaving the screen).
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The real screen (the desktop client's primary-monitor capture), the desktop client's captures folder,
// the system clock and a plain sleep; `windows` and `desktop_dir` are the caller's.
CaptureDeps desktop_capture_deps(std::shared_ptr<CaptureWindows> windows,
                                 std::function<std::optional<std::filesystem::path>()> desktop_dir);

// Cuts the rectangle (left, top, w, h), which lies inside the picture, out of it.
velkor::desktop::RgbaImage crop_rgba(const velkor::desktop::RgbaImage& from, std::uint32_t left, std::uint32_t top, std::uint32_t w,
                             std::uint32_t h);

// "<prefix>_%Y%m%d_%H%M%S_<milliseconds>.png" in UTC.
std::string capture_file_name(std::string_view prefix, std::chrono::system_clock::time_point at);

// The capture state the commands share: the frozen picture of the open capture and the result slot.
class CaptureService : public std::enable_shared_from_this<CaptureService> {
 public:
  explicit CaptureService(CaptureDeps deps);
  ~CaptureService();
  CaptureService(const CaptureService&) = delete;
  CaptureService& operator=(const CaptureService&) = delete;

  // Each answers as its command does; the texts of a failure are the user's.
  std::expected<std::uint64_t, std::string> start(std::optional<std::string> mode);
  // {capture, mode, background} of the open capture, or nothing when none is open.
  std::optional<toolbar_answers::CaptureSession> session() const;
  std::expected<std::string, std::string> magnifier(std::int32_t x, std::int32_t y, std::uint32_t size);
  std::expected<void, std::string> pick_color(std::int32_t x, std::int32_t y);
  std::expected<toolbar_answers::CaptureSelection, std::string> confirm(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                           const std::optional<std::string>& mode);
  void done(std::string path, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
            std::optional<std::string> base64);
  std::expected<std::string, std::string> save_only(const std::string& path);
  void cancel();
  // The result of capture `capture` (of whatever capture ended last when none is named), taken out of
  // the slot; nothing while that capture runs. A poller of a capture that a later one replaced gets
  // {cancelled: true}, never the later capture's result.
  std::optional<toolbar_answers::CaptureResult> take_result(std::optional<std::uint64_t> capture);

  // The overlay window went away while a capture was open: the capture ends as cancelled.
  void overlay_closed();

 private:
  struct State;
  void finish(const toolbar_answers::CaptureResult& ended);
  void give_main_back();
  CaptureDeps deps_;
  std::unique_ptr<State> state_;
};

void register_toolbar_commands(CommandRegistry& registry, std::shared_ptr<CaptureService> captures);

}  // namespace velkor::shell::toolbar
