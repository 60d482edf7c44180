#pragma once
// The desktop client: what the desktop tools compose. It remembers captures and lets input target each
// once (remember, resolve, validate, consume), sends hot keys, snapshots windows, captures the screen or a
// region, waits for the screen to change, settle or show a colour, and searches it for colours, template
// images and dictionary glyphs. Copies share one ClientState, the one the tool registry's handle holds.
// Every operation blocks its caller; searches and waits take no lock of the client.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/capture.hpp"
#include "desktop/capture_context.hpp"
#include "desktop/client_state.hpp"
#include "desktop/desktop_error.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::desktop {

// x, y, width and height of a region argument (see DesktopClient::region_parts).
struct RegionParts {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const RegionParts&) const = default;
};

// A capture with the region it was asked for and the screen point of its top-left pixel: the region's
// x, y when a rectangle was captured, the primary display's corner (normally 0, 0) otherwise.
struct RegionFrame {
  Frame frame;
  RegionParts parts;
  Point origin;
};

// The wait's pause between polls never falls below this.
inline constexpr std::uint64_t kMinWaitIntervalMs = 50;

inline constexpr std::string_view kForegroundFallbackNote =
    "Linux 前台窗口查询未成功，已返回 0 降级。如使用 Wayland 桌面环境，窗口管理功能不可用，请切换到 X11 会话。";

class DesktopClient {
 public:
  // A client with an empty capture memory holding the caller's detector (shared, possibly none) and reading
  // glyph dictionaries from `dicts`.
  static DesktopClient make(std::shared_ptr<perception::YoloDetector> detector, std::filesystem::path dicts,
                            InputDevice& input = process_input());
  // Over the state a registry handle holds; a handle made without one gets a fresh state of its own.
  explicit DesktopClient(std::shared_ptr<ClientState> state)
      : state_(state ? std::move(state) : std::make_shared<ClientState>()) {}
  const std::shared_ptr<ClientState>& state() const { return state_; }

  // {"success": true, "result": value} and {"success": false, "error": message}.
  static Json result_ok(Json value);
  static Json result_err(std::string_view message);
  // Input refused before anything reached the devices: a Tool error carrying the desktop action error
  // text with dispatch state "not_sent".
  static VelkorError input_not_sent(const DesktopError& error);
  // x, y: integers that fit 64 bits, low 32 bits as signed; width, height: non-negative integers, low 32
  // bits. Anything else, and no region (nullptr), gives 0.
  static RegionParts region_parts(const Json* region);
  // Alpha dropped; a trailing incomplete pixel ignored.
  static std::vector<std::uint8_t> frame_to_rgb(const Frame& frame);
  // Writes the frame as a PNG file, replacing the file as a whole (never writing through a link).
  static Status save_frame_as_png(const Frame& frame, const std::filesystem::path& path);
  // The coordinates of a search answer moved by (dx, dy): `x`, `y` and those of each `matches` object,
  // only when `found` is true and only where they are integers.
  static Json rebase_region_coords(Json value, std::int32_t dx, std::int32_t dy);

  static std::filesystem::path captures_dir();
  const std::filesystem::path& dict_dir() const { return state_->dicts(); }

  // ---- the capture memory ----
  Result<CaptureContext> remember_capture(const std::filesystem::path& image_path, const Frame& frame, Bounds bounds,
                                          std::string scope, std::optional<WindowSnapshot> window) const;
  Status consume_capture(std::string_view capture_id) const;
  Status invalidate_captures() const;
  Result<std::pair<CaptureContext, Point>> resolve_capture_element(std::string_view capture_id,
                                                                   std::uint32_t element_id) const;
  // The window (when the capture has one) unchanged, the capture remembered, unspent and its file unchanged.
  Status validate_capture_context(const CaptureContext& context) const;

  // ---- windows, keys, captures ----
  // {"success": true, "result": {"hwnd": id}}; never fails: a failed query answers 0 with a note.
  Json foreground_hwnd() const;
  // Spends every remembered capture, then sends the chord; {"keys": names} on success.
  Result<Json> keyboard_hotkey(std::vector<std::string> keys) const;
  Result<WindowSnapshot> window_snapshot(std::int32_t hwnd) const;

  // ---- pointer and text (client_input.cpp) ----
  // Each input event is one hold of the input lock; the pauses are taken without it. Clicks, scrolls,
  // drags and typed text spend every remembered capture before the first event; moves and hovers do not.
  // An input failure is the Desktop error of the primitive; a refused button, count or direction the
  // error envelope where the answer has one.
  // One absolute move: {"status": "dispatched", "verified": false, "x", "y"}.
  Result<Json> mouse_move(std::int32_t x, std::int32_t y) const;
  // `clicks` (1 or 2) times: move, click; 50 ms after each click of a double click.
  Result<Json> mouse_click(std::int32_t x, std::int32_t y, std::string_view button, std::int32_t clicks) const;
  // Moves, then lingers 300 ms.
  Result<Json> mouse_hover(std::int32_t x, std::int32_t y) const;
  // One scroll of `amount` notches where the pointer is.
  Result<Json> mouse_scroll(std::string_view direction, std::int32_t amount) const;
  Result<Json> mouse_position() const;
  // Left-button drag from `start` to `end` along the eased path.
  Status mouse_drag(Point start, Point end) const;
  // The whole text in one text entry, then (when `enter`) 50 ms and one Enter; {"chars": UTF-8 bytes,
  // "enter", "dispatch_state": "sent", "effect": "unverifiable"}.
  Result<Json> input_send(std::string_view text, bool enter) const;
  // A rectangle when both sizes are non-zero, else the whole primary display.
  Result<RegionFrame> capture_region_frame(const Json* region) const;

  // ---- waits and colour searches ----
  // "change", "stable" or "color" until met or `timeout_ms` has passed (`met` false); the answer is the
  // success envelope; an unknown condition the error envelope. A stop request ends the wait with a
  // cancelled error. Polls, pauses and the deadline follow `clock`.
  Result<Json> wait_for(std::string_view condition, const Json* region, std::optional<std::string_view> color,
                        std::uint64_t timeout_ms, std::uint64_t interval_ms, std::uint64_t stable_ms,
                        std::stop_token stop = {}, const Clock& clock = system_clock()) const;
  // The searches end with a cancelled error soon after a stop request (at their next row).
  Result<Json> find_color(const Json* region, std::string_view color,
                          std::optional<std::string_view> direction = std::nullopt, std::stop_token stop = {}) const;
  Result<Json> find_multi_color(const Json* region, std::string_view anchor, std::string_view offsets,
                                std::optional<double> min_match_ratio = std::nullopt,
                                std::optional<std::string_view> direction = std::nullopt,
                                std::stop_token stop = {}) const;

  // ---- image and text search ----
  // Templates joined by "|"; the first whose best window matches with confidence >= threshold (0.9) wins,
  // else the closest candidate with its diagnostic. Answered bare, in screen coordinates.
  Result<Json> find_image(std::string_view template_path, const Json* region,
                          std::optional<double> threshold = std::nullopt, std::stop_token stop = {}) const;
  // Words joined by "|" spelled by the dictionary's glyphs on one line; the success envelope.
  Result<Json> find_text(std::string_view dict_name, std::string_view words, const Json* region,
                         std::optional<float> sim = std::nullopt, std::stop_token stop = {}) const;

 private:
  Result<Locked<CaptureCache>::WriteGuard> lock_captures() const;
  Result<RegionFrame> capture_rect(RegionParts parts, bool rectangle) const;

  std::shared_ptr<ClientState> state_;
};

// The reason a chord's key names are refused (none, an unknown one), as its display text.
std::optional<std::string> validate_hotkey(const std::vector<std::string>& keys);

}  // namespace velkor::desktop
