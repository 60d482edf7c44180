/*
 * Carries a screen capture from the photograph to its result. start hides the main window,
 * photographs a monitor, keeps the picture in State::held and shows the overlay; session,
 * magnifier, pick_color and confirm read that picture. pick_color, done, save_only and cancel end
 * the capture through finish, which puts the outcome into State::slot, empties held and brings the
 * main window back. take_result then hands the outcome out once, by the number start returned.
 * Screen, windows, clock and folders are reached through CaptureDeps.
 */
#include "src/commands/toolbar.hpp"


#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "app/toolbar/toolbar_fields.hpp"
#include "core/texts.hpp"
#include "src/commands/record_answer.hpp"
#include "desktop/capture.hpp"
#include "desktop/png.hpp"
#include "text/image_data_url.hpp"
#include "utils/fs.hpp"
#include "utils/locked.hpp"
#include "utils/log.hpp"
#include "utils/user_files.hpp"

namespace velkor::shell::toolbar {
using namespace velkor::app;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kDataUrlPrefix = "data:image/png;base64,";
// Together with the 10 ms pause this bounds the wait for the main window to vanish at about 300
// ms; the settle wait comes on top of it.
constexpr int kHideChecks = 30;
constexpr auto kHideCheckWait = std::chrono::milliseconds(10);
// The main window's last frame leaves the screen only after the window manager has unmapped it.
constexpr auto kSettleWait = std::chrono::milliseconds(150);

// The underlying error's own words, for the user texts that end with it.
std::string words(const VelkorError& e) { return e.detail().empty() ? e.to_string() : e.detail(); }

// Encodes the image as PNG and puts it in base64 behind the data URL prefix, ready for a page to
// show. A failed encoding comes back as a text for the user.
std::expected<std::string, std::string> png_data_url(const velkor::desktop::RgbaImage& image) {
  auto png = velkor::desktop::encode_png(image);
  if (!png) return std::unexpected(render(TextCode::CapturePngNotEncoded, {words(png.error())}));
  return std::string(kDataUrlPrefix) + text::base64_encode(*png);
}

// Whether `file` lies below `dir`; both already canonical.
bool lies_in(const fs::path& file, const fs::path& dir) {
  // Compares whole path components, not characters: for the folder /a/cap the file /a/cap2/x.png
  // fails at "cap2", though the text begins alike.
  auto f = file.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  // Something must be left over after the folder's own components, so the folder itself does not
  // count as lying below itself.
  return f != file.end();
}

}  // namespace

// Copies a rectangle row by row out of a tightly packed picture of 4 bytes per pixel. Nothing is
// checked here: the caller must have cut the rectangle to the picture, or memcpy reads past the
// buffer. The loop writes every byte of the result, so its starting contents do not matter.
velkor::desktop::RgbaImage crop_rgba(const velkor::desktop::RgbaImage& from, std::uint32_t left, std::uint32_t top,
                                     std::uint32_t w, std::uint32_t h) {
  auto out = velkor::desktop::RgbaImage::unfilled(w, h);
  for (std::uint32_t r = 0; r < h; ++r) {
    // Byte offset of the row's first pixel, computed in size_t so that large pictures do not
    // overflow 32 bits. With a width of 100, left 10 and top 2, the first row starts at (2 * 100 +
    // 10) * 4 = 840.
    const std::size_t start = (std::size_t{top + r} * from.width + left) * 4;
    std::memcpy(out.pixels.data() + std::size_t{r} * w * 4, from.pixels.data() + start, std::size_t{w} * 4);
  }
  return out;
}

// Builds prefix, day, time and milliseconds into one name; a moment 42 ms into its second ends in
// "_042.png". Two captures with the same prefix in the same millisecond get the same name.
std::string capture_file_name(std::string_view prefix, std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
  // floor rounds down even before the epoch, which matches the correction of negative milliseconds
  // below: 1 ms before it gives second -1 and 999 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  return fmt::format("{}_{:%Y%m%d_%H%M%S}_{:03}.png", prefix, seconds, ms < 0 ? ms + 1000 : ms);
}

std::shared_ptr<CaptureWindows> no_capture_windows() {
  class None final : public CaptureWindows {
   public:
    bool exists(std::string_view) override { return false; }
    void hide(std::string_view) override {}
    Result<bool> visible(std::string_view) override { return false; }
    void show_and_focus(std::string_view) override {}
    Status build_overlay() override { return fail(VelkorError::tool("this program shows no windows")); }
    Result<std::optional<MonitorArea>> primary_monitor() override { return std::optional<MonitorArea>(); }
    void place(std::string_view, const MonitorArea&) override {}
    void emit(std::string_view, std::string) override {}
  };
  return std::make_shared<None>();
}

CaptureDeps desktop_capture_deps(std::shared_ptr<CaptureWindows> windows,
                                 std::function<std::optional<fs::path>()> desktop_dir) {
  return CaptureDeps{
      .windows = std::move(windows),
      .photograph = []() -> std::expected<Picture, std::string> {
        auto monitors = velkor::desktop::list_monitors();
        if (!monitors) return std::unexpected(render(TextCode::CaptureMonitorsUnread, {monitors.error().text()}));
        // Must come before the choice below, which falls back on front() and needs at least one
        // monitor.
        if (monitors->empty()) return std::unexpected(render(TextCode::CaptureNoMonitor));
        // When no monitor is marked as primary, the first in the list is photographed. The picture
        // covers that one monitor, so its pixel (0, 0) is the monitor's corner.
        const auto primary = std::find_if(monitors->begin(), monitors->end(), [](const auto& m) { return m.primary; });
        const auto& rect = (primary != monitors->end() ? *primary : monitors->front()).rect;
        auto frame = velkor::desktop::capture_desktop_region(rect.x, rect.y, rect.width, rect.height);
        if (!frame) return std::unexpected(render(TextCode::CaptureScreenFailed, {frame.error().text()}));
        return std::move(frame->image);
      },
      .captures_dir = [] { return velkor::desktop::prepare_captures_dir(); },
      .desktop_dir = std::move(desktop_dir),
      .now = [] { return std::chrono::system_clock::now(); },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

// The open capture's picture (empty between captures) and the result slot, each behind its own lock;
// no code holds both at once.
struct CaptureService::State {
  struct Held {
    // The number start gave this capture, counted from 1. start compares it before touching held
    // again, as another capture may have taken the place meanwhile.
    std::uint64_t capture = 0;
    std::string mode;
    std::string background;  // the picture as a PNG data URL, for the page
    Picture picture;
    // Where the picture's top-left pixel lies on the desktop: the primary monitor's corner, which on a
    // desktop of several monitors need not be the desktop's.
    std::int32_t origin_x = 0;
    std::int32_t origin_y = 0;
  };
  struct Slot {
    // The capture this result belongs to, so that take_result does not hand it to a caller waiting
    // for another one.
    std::uint64_t capture = 0;
    toolbar_answers::CaptureResult result;
  };
  Locked<std::optional<Held>> held;
  // Room for one result: a capture that ends before the last result was collected overwrites it.
  Locked<std::optional<Slot>> slot;
  // The number of the latest capture, 0 before the first. A start that fails before its picture is
  // encoded uses up no number.
  std::atomic<std::uint64_t> started{0};
};

CaptureService::CaptureService(CaptureDeps deps) : deps_(std::move(deps)), state_(std::make_unique<State>()) {}
// Defined here because unique_ptr can delete State only where the type is complete.
CaptureService::~CaptureService() = default;

// Asked of the shell as it is: the shell passes over a window it does not have, and asking first whether it
// has one waits for its loop within a bound, which a loop busy elsewhere outlasts with "none".
void CaptureService::give_main_back() { deps_.windows->show_and_focus(kMainWindow); }

// Opens a capture and returns its number, which the caller later gives to take_result. The main
// window must be gone before the photograph, and the picture must be stored before the overlay
// hears of the capture, because its page then asks for it.
std::expected<std::uint64_t, std::string> CaptureService::start(std::optional<std::string> mode) {
  auto& windows = *deps_.windows;
  if (windows.exists(kMainWindow)) {
    windows.hide(kMainWindow);
    for (int i = 0; i < kHideChecks; ++i) {
      auto shown = windows.visible(kMainWindow);
      // An unreadable state ends the wait just as a hidden window does. If the window still shows
      // after the last check, the capture goes on regardless.
      if (!shown || !*shown) break;
      deps_.sleep(kHideCheckWait);
    }
  }
  deps_.sleep(kSettleWait);
  // From here on a failed start leaves no capture open and the main window on screen.
  const auto failed = [&](std::string text) -> std::expected<std::uint64_t, std::string> {
    VLOG_WARN("[capture] the capture did not start: {}", text);
    give_main_back();
    return std::unexpected(std::move(text));
  };
  auto picture = deps_.photograph();
  if (!picture) return failed(std::move(picture.error()));
  // The buffer must hold width * height pixels, because the crops and pick_color index into it on
  // the strength of this check. Dividing avoids an overflowing product: 1920 x 1080 needs 8294400
  // bytes, and one byte less gives 1079 rows and is refused. The zero tests come first to keep the
  // division valid.
  if (picture->width == 0 || picture->height == 0 ||
      picture->pixels.size() / 4 / picture->width < picture->height) {
    return failed(render(TextCode::CaptureImageNotMade));
  }
  auto background = png_data_url(*picture);
  if (!background) return failed(std::move(background.error()));
  // fetch_add returns the old count, hence the + 1. Storing the new picture replaces a capture
  // that is still open; as its number is now below started, take_result answers it as cancelled
  // unless its result is in the slot.
  const std::uint64_t number = state_->started.fetch_add(1) + 1;
  const std::string shown_mode = mode.value_or("screenshot");
  *state_->held.lock() = State::Held{number, shown_mode, std::move(*background), std::move(*picture)};
  // Used once the picture is stored: drops it, but only if it is still this capture's, and then
  // fails like the earlier steps. The inner block gives the lock back before failed turns to the
  // windows.
  const auto abandon = [&](std::string text) {
    {
      auto held = state_->held.lock();
      if (*held && (*held)->capture == number) held->reset();
    }
    return failed(std::move(text));
  };
  // Looked up each time: an overlay closed by other means is built again.
  if (!windows.exists(kOverlayWindow)) {
    if (auto built = windows.build_overlay(); !built) {
      return abandon(render(TextCode::CaptureOverlayNotMade, {words(built.error())}));
    }
  }
  // The steps below address the overlay by name, so it is looked up once more even after a build
  // that reported success.
  if (!windows.exists(kOverlayWindow)) return abandon("capture_overlay window not found");
  auto monitor = windows.primary_monitor();
  if (!monitor) return abandon(render(TextCode::CapturePrimaryMonitorUnread, {words(monitor.error())}));
  // The query can succeed and still find no monitor, and the overlay cannot be placed without one.
  if (!*monitor) return abandon(render(TextCode::CaptureNoPrimaryMonitor));
  {
    // The corner is known only now, after the picture was stored. The capture may have ended or
    // been replaced since, so the number is compared again.
    auto held = state_->held.lock();
    if (*held && (*held)->capture == number) {
      (*held)->origin_x = (*monitor)->x;
      (*held)->origin_y = (*monitor)->y;
    }
  }
  // An overlay left from an earlier capture is hidden while it is moved and told of the new
  // number, and shown last.
  windows.hide(kOverlayWindow);
  windows.place(kOverlayWindow, **monitor);
  // The page asks for the picture and the mode when it hears this, and when it first loads.
  windows.emit(kOverlayStartEvent, dump_compact(Json{{"capture", number}}));
  windows.show_and_focus(kOverlayWindow);
  VLOG_INFO("[capture] capture {} open ({})", number, shown_mode);
  return number;
}

// Returns copies, so the page's answer stays valid when the capture ends. Without an open capture
// there is nothing to return.
std::optional<toolbar_answers::CaptureSession> CaptureService::session() const {
  auto held = state_->held.lock();
  if (!*held) return std::nullopt;
  return toolbar_answers::CaptureSession{(*held)->capture, (*held)->mode, (*held)->background};
}

// Cuts a square around a point and returns it as a data URL. At the left and top edges the square
// is shifted, at the right and bottom it is cut: size 21 at x = 5 starts at 0 and keeps 21
// columns, while x = 98 in a picture 100 wide starts at 88 and keeps 12.
std::expected<std::string, std::string> CaptureService::magnifier(std::int32_t x, std::int32_t y, std::uint32_t size) {
  const std::uint32_t s = size == 0 ? 1 : size;
  const std::int64_t half = s / 2;
  const auto start_of = [&](std::int32_t v) {
    // Subtracts in 64 bits, so a very negative coordinate cannot overflow before it is raised to
    // 0.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{v} - half, 0, INT32_MAX));
  };
  const std::uint32_t left = start_of(x);
  const std::uint32_t top = start_of(y);
  velkor::desktop::RgbaImage square;
  {
    auto held = state_->held.lock();
    if (!*held) return std::unexpected(render(TextCode::CaptureNotStarted));
    const Picture& p = (*held)->picture;
    // The comparison guards the unsigned subtraction, which would wrap to a huge width for a start
    // beyond the edge; 0 marks such a point as off the screen.
    const std::uint32_t w = left < p.width ? std::min(s, p.width - left) : 0;
    const std::uint32_t h = top < p.height ? std::min(s, p.height - top) : 0;
    if (w == 0 || h == 0) return std::unexpected(render(TextCode::CapturePointOffScreen));
    square = crop_rgba(p, left, top, w, h);
  }
  // The encoding runs on the small copy after the lock is released, so other calls need not wait
  // for it.
  return png_data_url(square);
}

// Reads one pixel and ends the capture with its color. Negative coordinates are raised to 0, while
// a point beyond the right or bottom edge is refused and leaves the capture open.
std::expected<void, std::string> CaptureService::pick_color(std::int32_t x, std::int32_t y) {
  std::array<std::uint8_t, 3> rgb{};
  {
    auto held = state_->held.lock();
    if (!*held) return std::unexpected(render(TextCode::CaptureNotReady));
    const Picture& p = (*held)->picture;
    const auto cx = static_cast<std::uint32_t>(std::max(x, 0));
    const auto cy = static_cast<std::uint32_t>(std::max(y, 0));
    if (cx >= p.width || cy >= p.height) return std::unexpected(render(TextCode::CapturePointOffScreen));
    // Row times width plus column, at 4 bytes per pixel; the first three are red, green and blue,
    // and the fourth is left out.
    const std::uint8_t* px = p.pixels.data() + (std::size_t{cy} * p.width + cx) * 4;
    rgb = {px[0], px[1], px[2]};
  }
  toolbar_answers::CaptureResult result;
  result.color_rgb = std::vector<std::uint8_t>{rgb[0], rgb[1], rgb[2]};
  // Two uppercase hex digits per channel: 255, 128, 0 becomes "#FF8000".
  result.hex = fmt::format("#{:02X}{:02X}{:02X}", rgb[0], rgb[1], rgb[2]);
  result.x = x;
  result.y = y;
  // finish locks held itself, so the block above must have closed first.
  finish(std::move(result));
  return {};
}

// Saves the chosen area as a PNG in the captures folder and returns its path, place and image. The
// capture stays open: it takes done, save_only, pick_color or cancel to end it.
std::expected<toolbar_answers::CaptureSelection, std::string> CaptureService::confirm(
    std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, const std::optional<std::string>& mode) {
  // A missing or unknown mode gets the prefix "capture"; an empty optional equals neither literal.
  const std::string_view prefix = mode == "rec_template" ? "rec_template" : mode == "rec_region" ? "rec_region" : "capture";
  Picture copy;
  {
    auto held = state_->held.lock();
    if (!*held) return std::unexpected(render(TextCode::CaptureNotStarted));
    // Copies the whole picture so that cropping, encoding and writing the file run without the
    // lock.
    copy = (*held)->picture;
  }
  const auto cx = static_cast<std::uint32_t>(std::max(x, 0));
  const auto cy = static_cast<std::uint32_t>(std::max(y, 0));
  // An empty extent counts as 1 pixel, and one that runs over the edge is cut: x = 1900 with width
  // 50 in a picture 1920 wide leaves 20 columns.
  const std::uint32_t w = cx < copy.width ? std::min(width == 0 ? 1u : width, copy.width - cx) : 0;
  const std::uint32_t h = cy < copy.height ? std::min(height == 0 ? 1u : height, copy.height - cy) : 0;
  if (w == 0 || h == 0) return std::unexpected(render(TextCode::CaptureSelectionOffScreen));
  const velkor::desktop::RgbaImage region = crop_rgba(copy, cx, cy, w, h);
  // Frees the full-size copy before the file is written and the region encoded.
  copy = {};
  auto dir = deps_.captures_dir();
  if (!dir) return std::unexpected(render(TextCode::CaptureFolderNotMade, {words(dir.error())}));
  const fs::path file = *dir / capture_file_name(prefix, deps_.now());
  if (auto saved = velkor::desktop::write_png_file(file, region); !saved) {
    return std::unexpected(render(TextCode::CaptureNotSaved, {words(saved.error())}));
  }
  auto url = png_data_url(region);
  if (!url) return std::unexpected(std::move(url.error()));
  // Reports the area as it was cut, not as it was asked for, still in the picture's pixels.
  return toolbar_answers::CaptureSelection{file.string(), cx, cy, w, h, std::move(*url)};
}

void CaptureService::done(std::string path, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                          std::optional<std::string> base64) {
  // The page names the area in the picture's pixels; the pages that asked for the capture get it where it
  // lies on the desktop, as the desktop tools take a region or a point.
  std::int64_t origin_x = 0, origin_y = 0;
  {
    // Must be read before finish empties held. With no capture open the origin stays (0, 0) and
    // the coordinates pass unshifted.
    auto held = state_->held.lock();
    if (*held) {
      origin_x = (*held)->origin_x;
      origin_y = (*held)->origin_y;
    }
  }
  // The sum is made in 64 bits and then limited to the 32-bit range. On a monitor whose corner is
  // at -1920, picture column 100 becomes -1820.
  const auto on_desktop = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  };
  toolbar_answers::CaptureResult result;
  result.path = std::move(path);
  result.region = toolbar_answers::CaptureRegion{on_desktop(x + origin_x), on_desktop(y + origin_y), width, height};
  result.base64 = std::move(base64);
  finish(std::move(result));
}

// Copies a saved capture to the desktop folder and ends the capture. finish is reached only after
// the copy is written, so after an error the capture is still open and the page can try again or
// cancel.
std::expected<std::string, std::string> CaptureService::save_only(const std::string& path) {
  std::error_code ec;
  // Resolves links and ".." first, so the folder test below judges the file that would really be
  // read.
  const fs::path real = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::unexpected(render(TextCode::CaptureFileMissing, {path}));
  // Only a capture of ours goes to the desktop: the page names the file, and any other file of the user
  // would be copied out of wherever it lies.
  auto dir = deps_.captures_dir();
  // The folder is resolved in the same way, or a link in its path would make the comparison of
  // components fail.
  const fs::path captures = dir ? fs::canonical(*dir, ec) : fs::path();
  if (!dir || ec || !lies_in(real, captures)) return std::unexpected(render(TextCode::CaptureFileNotOurs, {path}));
  const auto desktop = deps_.desktop_dir ? deps_.desktop_dir() : std::nullopt;
  if (!desktop) return std::unexpected(render(TextCode::CaptureNoDesktop));
  fs::create_directories(*desktop, ec);
  if (ec) return std::unexpected(render(TextCode::CaptureDesktopNotMade, {ec.message()}));
  auto bytes = read_file_bytes(real);
  if (!bytes) return std::unexpected(render(TextCode::CaptureDesktopNotSaved, {words(bytes.error())}));
  // A new file only: a name already taken (a file, or a link planted to another) gets a "-2" suffix.
  std::string stem = capture_file_name(render(TextCode::CaptureDesktopName), deps_.now());
  // write_new_file is given the extension separately, so the ".png" that capture_file_name
  // appended is cut off here.
  stem.resize(stem.size() - std::string_view(".png").size());
  auto written = write_new_file(*desktop, stem, ".png", *bytes);
  if (!written) return std::unexpected(render(TextCode::CaptureDesktopNotSaved, {words(written.error())}));
  const fs::path target = *written;
  toolbar_answers::CaptureResult result;
  result.saved_only = true;
  result.path = target.string();
  finish(std::move(result));
  return target.string();
}

void CaptureService::cancel() { finish(toolbar_answers::CaptureResult{.cancelled = true}); }

// The common end of a capture. Each lock is taken and released in turn, and the windows are
// touched only after both are free. When no capture is open, the result is filed under the latest
// number given out.
void CaptureService::finish(const toolbar_answers::CaptureResult& ended) {
  std::uint64_t number = state_->started.load();
  {
    auto held = state_->held.lock();
    if (*held) number = (*held)->capture;
  }
  *state_->slot.lock() = State::Slot{number, ended};
  // Emptied before the overlay is hidden, so an overlay_closed call that follows finds no open
  // capture and does not overwrite the result with a cancelled one.
  state_->held.lock()->reset();
  deps_.windows->hide(kOverlayWindow);
  give_main_back();
}

// Hands a result out once. Without a number it takes whatever lies in the slot; with one, only
// that capture's result. If capture 5 is the latest and its result waits, asking for 3 answers
// cancelled, asking for 5 takes the result, and asking for 5 again gives nothing.
std::optional<toolbar_answers::CaptureResult> CaptureService::take_result(std::optional<std::uint64_t> capture) {
  auto slot = state_->slot.lock();
  if (*slot && (!capture || (*slot)->capture == *capture)) {
    toolbar_answers::CaptureResult out = std::move((*slot)->result);
    slot->reset();
    return out;
  }
  // A later capture has begun, so a result for this number will not come any more; the cancelled
  // answer keeps its caller from waiting on.
  if (capture && *capture < state_->started.load()) return toolbar_answers::CaptureResult{.cancelled = true};
  return std::nullopt;
}

void CaptureService::overlay_closed() {
  // After a regular end held is already empty and the call does nothing. The temporary lock is
  // gone once the condition is evaluated, so cancel can lock held again.
  if (!state_->held.lock()->has_value()) return;
  VLOG_INFO("[capture] the overlay window was closed; the capture ends as cancelled");
  cancel();
}

namespace {

struct StartArgs {
  std::optional<std::string> mode;
  static constexpr auto kArgs = std::tuple{command_arg("mode", &StartArgs::mode)};
};
struct PointArgs {
  std::int32_t x = 0;
  std::int32_t y = 0;
  static constexpr auto kArgs = std::tuple{command_arg("x", &PointArgs::x), command_arg("y", &PointArgs::y)};
};
struct MagnifierArgs {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t size = 0;
  static constexpr auto kArgs = std::tuple{command_arg("x", &MagnifierArgs::x), command_arg("y", &MagnifierArgs::y),
                                           command_arg("size", &MagnifierArgs::size)};
};
struct ConfirmArgs {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> mode;
  static constexpr auto kArgs =
      std::tuple{command_arg("x", &ConfirmArgs::x), command_arg("y", &ConfirmArgs::y),
                 command_arg("width", &ConfirmArgs::width), command_arg("height", &ConfirmArgs::height),
                 command_arg("mode", &ConfirmArgs::mode)};
};
struct DoneArgs {
  std::string path;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> base64;
  static constexpr auto kArgs =
      std::tuple{command_arg("path", &DoneArgs::path), command_arg("x", &DoneArgs::x), command_arg("y", &DoneArgs::y),
                 command_arg("width", &DoneArgs::width), command_arg("height", &DoneArgs::height),
                 command_arg("base64", &DoneArgs::base64)};
};
struct PathArgs {
  std::string path;
  static constexpr auto kArgs = std::tuple{command_arg("path", &PathArgs::path)};
};
// Without a number the command takes any waiting result.
struct TakeArgs {
  std::optional<std::uint64_t> capture;
  static constexpr auto kArgs = std::tuple{command_arg("capture", &TakeArgs::capture)};
};

}  // namespace

void register_toolbar_commands(CommandRegistry& registry, std::shared_ptr<CaptureService> captures) {
  using SelectionAnswer = RecordAnswer<toolbar_answers::fields::kCaptureSelectionRec>;
  using SessionAnswer = RecordAnswer<toolbar_answers::fields::kCaptureSessionRec>;
  using ResultAnswer = RecordAnswer<toolbar_answers::fields::kCaptureResultRec>;
  // Each answers its record, or null for nothing.
  auto answered = [](auto held, auto as) -> std::optional<decltype(as)> {
    // The second argument is an empty answer of the wanted record type: it fixes the return type
    // and is filled with the value moved out of the optional.
    if (!held) return std::nullopt;
    as.value = std::move(*held);
    return as;
  };
  registry.add_typed<StartArgs>("start_overlay_mask", [captures](StartArgs a) { return captures->start(std::move(a.mode)); });
  registry.add_typed<NoArgs>("overlay_capture_session",
                             [captures, answered](NoArgs) { return answered(captures->session(), SessionAnswer{}); });
  registry.add_typed<MagnifierArgs>("overlay_magnifier_region",
                                    [captures](MagnifierArgs a) { return captures->magnifier(a.x, a.y, a.size); });
  registry.add_typed<PointArgs>("overlay_pick_color", [captures](PointArgs a) { return captures->pick_color(a.x, a.y); });
  registry.add_typed<ConfirmArgs>("overlay_capture_confirm",
                                  [captures](ConfirmArgs a) -> std::expected<SelectionAnswer, std::string> {
    auto selection = captures->confirm(a.x, a.y, a.width, a.height, a.mode);
    if (!selection) return std::unexpected(std::move(selection.error()));
    return SelectionAnswer{std::move(*selection)};
  });
  registry.add_typed<DoneArgs>("overlay_capture_done", [captures](DoneArgs a) {
    captures->done(std::move(a.path), a.x, a.y, a.width, a.height, std::move(a.base64));
  });
  registry.add_typed<PathArgs>("overlay_capture_save_only", [captures](PathArgs a) { return captures->save_only(a.path); });
  registry.add_typed<NoArgs>("overlay_capture_cancel", [captures](NoArgs) { captures->cancel(); });
  registry.add_typed<TakeArgs>("take_capture_result", [captures, answered](TakeArgs a) {
    return answered(captures->take_result(a.capture), ResultAnswer{});
  });
}

}  // namespace velkor::shell::toolbar
