#pragma once
// Saved screenshots the model may point into: which file each is (canonical path and content
// fingerprint), how its pixels map to screen points, the window it shows and the screen points of the
// elements perceived in it. The cache keeps the 64 newest and lets input target each capture once, and
// only while its file and window are unchanged. Refusals are the plain texts users see.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/keys.hpp"
#include "utils/json.hpp"

namespace velkor::desktop {

// A refusal of the capture memory: the text shown to the model.
template <typename T>
using CaptureResult = std::expected<T, std::string>;

// A rectangle in physical screen pixels.
struct Bounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Bounds&) const = default;
};
Json to_json(const Bounds& b);
// From {"x","y","width","height"} (other keys ignored) or [x, y, width, height]; a missing key or a value
// outside its type fails.
CaptureResult<Bounds> bounds_from_json(const Json& j);

// A window's identity and place at one moment.
struct WindowSnapshot {
  std::int32_t hwnd = 0;
  std::uint64_t process_id = 0;
  std::string title;
  Bounds bounds;
  bool operator==(const WindowSnapshot&) const = default;

  // From the window record of the window query: its rectangle in root (screen) coordinates as x, y,
  // width, height, or under "window"; the record may come bare or under "result". A minimised or hidden
  // window, a missing or empty rectangle and an unknown process are refused.
  static CaptureResult<WindowSnapshot> from_info(std::int32_t hwnd, const Json& info);
};
Json to_json(const WindowSnapshot& w);

// What perception found in a capture: an element id and its rectangle in image pixels.
struct PerceivedElement {
  std::uint32_t id = 0;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

inline constexpr std::string_view kCaptureConsumed = "捕获已过期或已执行，请重新截图并感知";
inline constexpr std::string_view kFileChanged = "截图文件已变更，请重新截图并感知";
inline constexpr std::string_view kWindowChanged = "目标窗口身份或位置已变化，请重新截图并感知；未发送点击";

// The canonical absolute path of an existing file, or "无法读取截图路径: " and the system's text.
CaptureResult<std::filesystem::path> canonical(const std::filesystem::path& path);
// SipHash-1-3 (zero key) of the file's length as 8 little-endian bytes followed by its bytes, or
// "无法读取截图: " and the system's text.
CaptureResult<std::uint64_t> fingerprint(const std::filesystem::path& path);

class CaptureContext {
 public:
  // Refuses a zero size, then reads the file (canonical path and fingerprint).
  static CaptureResult<CaptureContext> create(const std::filesystem::path& image_path, Bounds screen_bounds,
                                              std::uint32_t image_width, std::uint32_t image_height,
                                              std::string scope, std::optional<WindowSnapshot> target);

  const std::string& capture_id() const { return capture_id_; }
  const std::string& scope() const { return scope_; }
  const Bounds& screen_bounds() const { return screen_bounds_; }
  std::uint32_t image_width() const { return image_width_; }
  std::uint32_t image_height() const { return image_height_; }
  const std::optional<WindowSnapshot>& target() const { return target_; }
  const std::string& captured_at() const { return captured_at_; }
  const std::filesystem::path& image_path() const { return image_path_; }
  std::uint64_t file_fingerprint() const { return fingerprint_; }
  const std::map<std::uint32_t, Point>& elements() const { return elements_; }
  bool consumed() const { return consumed_; }

  CaptureResult<void> usable() const;
  // The screen point of image pixel (x, y), scaled when the image and the screen rectangle differ in size.
  CaptureResult<Point> screen_point(std::int32_t x, std::int32_t y) const;
  // Whether the window is still the captured one (id, process, title, rectangle), given its current
  // snapshot; a capture without window accepts only no window.
  CaptureResult<void> validate_window(const std::optional<WindowSnapshot>& current) const;

 private:
  friend class CaptureCache;
  CaptureContext() = default;

  std::string capture_id_;
  std::string scope_;
  Bounds screen_bounds_;
  std::uint32_t image_width_ = 0;
  std::uint32_t image_height_ = 0;
  std::optional<WindowSnapshot> target_;
  std::string captured_at_;
  std::filesystem::path image_path_;
  std::uint64_t fingerprint_ = 0;
  std::map<std::uint32_t, Point> elements_;
  bool consumed_ = false;
};
// capture_id, coordinate_space, coordinate_units, scope, screen_bounds, image_width, image_height, target
// (null without window), captured_at.
Json to_json(const CaptureContext& c);

// The newest 64 captures, oldest first, one per image file.
class CaptureCache {
 public:
  static constexpr std::size_t kCapacity = 64;

  // Replaces a capture of the same file and drops the oldest beyond 64.
  void insert(CaptureContext context);
  // Spends the capture with every capture of its window; a capture without window spends all.
  CaptureResult<void> consume(std::string_view capture_id);
  // Marks every capture spent.
  void invalidate_all();
  CaptureResult<std::pair<CaptureContext, Point>> resolve(std::string_view capture_id, std::uint32_t element_id) const;
  // Remembered, unspent, and its file unchanged.
  CaptureResult<void> validate(std::string_view capture_id) const;
  // The capture of that file, when one is remembered; refused when it is spent or the file changed.
  CaptureResult<std::optional<CaptureContext>> for_path(const std::filesystem::path& path) const;
  // Stores the screen points of the elements' centres; nothing changes when one does not map.
  CaptureResult<void> set_elements(std::string_view capture_id, std::span<const PerceivedElement> elements);

  std::size_t size() const { return entries_.size(); }

 private:
  CaptureContext* find(std::string_view capture_id);
  const CaptureContext* find(std::string_view capture_id) const;

  std::deque<CaptureContext> entries_;
};

}  // namespace velkor::desktop
