/*
 * Turns a saved screenshot into a record that input can be aimed at, and decides when that record
 * may no longer be used. Creating a context resolves the image path and hashes the file; the cache
 * then stores it, perception results are attached as screen points, and a later lookup by id and
 * element hands back a point. Checks before input re-hash the file and compare the window with the
 * snapshot taken at capture time. Spending a capture sets a flag on the cached entries, so copies
 * handed out earlier don't see it and the cache has to be asked again. The cache takes no lock
 * itself.
 */
#include "desktop/capture_context.hpp"

#include <chrono>
#include <limits>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "utils/fs.hpp"
#include "utils/hash.hpp"
#include "utils/paths.hpp"
#include "utils/uuid.hpp"

namespace velkor::desktop {
namespace fs = std::filesystem;

namespace {

// Converts only when the value fits T exactly, so 70000 as a 16-bit type or -1 as an unsigned one
// gives nullopt instead of a wrapped number. Floats are refused too, even 3.0, because the JSON
// type is tested and not the value.
template <typename T>
std::optional<T> integer_as(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // Unsigned JSON numbers are read as 64-bit unsigned first; reading one above the signed maximum
  // as int64 would turn it negative before the range check.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  const auto s = v.get<std::int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    // The sign test must come first: cast to unsigned, -1 would become a huge value, which for a
    // 64-bit T still passes the upper limit.
    if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<T>::max()) return std::nullopt;
  } else {
    if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) return std::nullopt;
  }
  return static_cast<T>(s);
}

constexpr std::string_view kInvisible = "目标窗口当前不可见，请刷新观察";
constexpr std::string_view kBadGeometry = "窗口几何信息无效";

}  // namespace

Json to_json(const Bounds& b) { return Json{{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}}; }

CaptureResult<Bounds> bounds_from_json(const Json& j) {
  const auto bad = [] { return std::unexpected(std::string("invalid bounds")); };
  // Both accepted shapes are reduced to four pointers in the order x, y, width, height, so the
  // range checks below are written once. The pointers refer into `j` and are used only while it is
  // alive.
  const Json* parts[4] = {};
  if (j.is_array()) {
    if (j.size() != 4) return bad();
    for (std::size_t i = 0; i < 4; ++i) parts[i] = &j[i];
  } else if (j.is_object()) {
    static constexpr const char* kKeys[4] = {"x", "y", "width", "height"};
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = j.find(kKeys[i]);
      if (it == j.end()) return bad();
      parts[i] = &*it;
    }
  } else {
    return bad();
  }
  // Position may be negative, as for a window partly off the left or top edge, while sizes are
  // read as unsigned, so a negative width fails here. A zero size passes; callers that need an
  // area test for it themselves.
  auto x = integer_as<std::int32_t>(*parts[0]);
  auto y = integer_as<std::int32_t>(*parts[1]);
  auto w = integer_as<std::uint32_t>(*parts[2]);
  auto h = integer_as<std::uint32_t>(*parts[3]);
  if (!x || !y || !w || !h) return bad();
  return Bounds{*x, *y, *w, *h};
}

Json to_json(const WindowSnapshot& w) {
  return Json{{"hwnd", w.hwnd}, {"process_id", w.process_id}, {"title", w.title}, {"bounds", to_json(w.bounds)}};
}

CaptureResult<WindowSnapshot> WindowSnapshot::from_info(std::int32_t hwnd, const Json& info) {
  // The window query answers the bare record; an enveloped answer ({"result": record}) reads the same.
  const Json* r = &info;
  if (info.is_object()) {
    if (auto it = info.find("result"); it != info.end()) r = &*it;
  }
  if (!r->is_object()) return std::unexpected(std::string(kBadGeometry));
  // Gives nullopt for a missing or non-boolean flag. Compared with true or false below, nullopt
  // matches neither, so a window is refused only when the record says outright that it is
  // minimised or not visible.
  const auto flag = [&](const char* key) -> std::optional<bool> {
    auto it = r->find(key);
    if (it == r->end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  // Tested before the geometry, so that a minimised window without a usable rectangle is reported
  // as invisible and not as having bad geometry.
  if (flag("minimized") == true || flag("visible") == false) return std::unexpected(std::string(kInvisible));
  CaptureResult<Bounds> bounds = std::unexpected(std::string(kBadGeometry));
  // When "window" is present it alone decides: a malformed one is refused even if the record also
  // carries a good x, y, width and height.
  if (auto it = r->find("window"); it != r->end()) {
    bounds = bounds_from_json(*it);
  } else {
    bounds = bounds_from_json(*r);
  }
  if (!bounds) return std::unexpected(std::string(kBadGeometry));
  if (bounds->width == 0 || bounds->height == 0) return std::unexpected(std::string("窗口大小无效"));
  auto pid_it = r->find("process_id");
  const auto pid = pid_it == r->end() ? std::nullopt : integer_as<std::uint64_t>(*pid_it);
  if (!pid) return std::unexpected(std::string("窗口进程信息缺失"));
  WindowSnapshot s;
  s.hwnd = hwnd;
  s.process_id = *pid;
  // The title is optional. Without a string it stays empty, and validate_window later compares
  // that empty title like any other.
  if (auto t = r->find("title"); t != r->end() && t->is_string()) s.title = t->get<std::string>();
  s.bounds = *bounds;
  return s;
}

// Uses the error_code overload, so a missing file comes back as a refusal and not as an exception.
// Symbolic links and ".." are resolved, which lets the cache compare paths by plain equality.
CaptureResult<fs::path> canonical(const fs::path& path) {
  std::error_code ec;
  // A capture written to "~/x.png" is found again by that name.
  auto p = fs::canonical(expand_home(path.native()).value_or(path), ec);
  if (ec) return std::unexpected("无法读取截图路径: " + ec.message());
  return p;
}

CaptureResult<std::uint64_t> fingerprint(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected("无法读取截图: " + bytes.error().detail());
  // The length goes in front, lowest byte first, so the hash input is the same on any byte order.
  // A file of 258 bytes (0x0102) starts with 2, 1 and six zero bytes.
  std::string input(8, '\0');
  std::uint64_t length = bytes->size();
  for (int i = 0; i < 8; ++i) input[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
  input += *bytes;
  return siphash13(input);
}

CaptureResult<CaptureContext> CaptureContext::create(const fs::path& image_path, Bounds screen_bounds,
                                                     std::uint32_t image_width, std::uint32_t image_height,
                                                     std::string scope, std::optional<WindowSnapshot> target) {
  // Zero sizes are refused before the file is touched. screen_point divides by the image size, and
  // an empty screen rectangle would map every pixel to the same point.
  if (screen_bounds.width == 0 || screen_bounds.height == 0 || image_width == 0 || image_height == 0) {
    return std::unexpected(std::string("截图或屏幕区域大小无效"));
  }
  CaptureContext c;
  c.capture_id_ = new_uuid_v4();
  // In UTC, as its "Z" says (a time point formats in the local zone).
  c.captured_at_ = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z",
                               fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
  // The qualification is needed: the argument is a std::filesystem::path, so a bare canonical()
  // would also find the standard library's function and be ambiguous.
  auto path = desktop::canonical(image_path);
  if (!path) return std::unexpected(path.error());
  auto print = fingerprint(*path);
  if (!print) return std::unexpected(print.error());
  c.scope_ = std::move(scope);
  c.screen_bounds_ = screen_bounds;
  c.image_width_ = image_width;
  c.image_height_ = image_height;
  c.target_ = std::move(target);
  c.image_path_ = std::move(*path);
  c.fingerprint_ = *print;
  return c;
}

CaptureResult<void> CaptureContext::usable() const {
  if (consumed_) return std::unexpected(std::string(kCaptureConsumed));
  return {};
}

// Takes zero-based pixels, so x equal to the image width is already outside. Example: with an
// image 1920 wide showing a screen rectangle 3840 wide at x = 100, pixel 960 gives 100 + 960 *
// 3840 / 1920 = 2020. Multiplying before dividing keeps the precision that an integer scale factor
// would lose.
CaptureResult<Point> CaptureContext::screen_point(std::int32_t x, std::int32_t y) const {
  if (image_width_ == 0 || image_height_ == 0 || x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= image_width_ ||
      static_cast<std::uint32_t>(y) >= image_height_) {
    return std::unexpected(std::string("元素中心不在捕获图片内"));
  }
  // A scaled image maps each pixel onto the screen rectangle, rounded down, in unsigned 64-bit arithmetic.
  const std::int64_t sx = std::int64_t{screen_bounds_.x} +
                          static_cast<std::int64_t>(static_cast<std::uint64_t>(x) * screen_bounds_.width / image_width_);
  const std::int64_t sy = std::int64_t{screen_bounds_.y} +
                          static_cast<std::int64_t>(static_cast<std::uint64_t>(y) * screen_bounds_.height / image_height_);
  // Only the upper end needs a test: the scaled offset is never negative, so the sum can't fall
  // below the rectangle's own 32-bit corner.
  if (sx > std::numeric_limits<std::int32_t>::max() || sy > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(std::string("屏幕坐标溢出"));
  }
  return Point{static_cast<std::int32_t>(sx), static_cast<std::int32_t>(sy)};
}

// Looks at this object's own spent flag. For a copy that flag dates from when it was copied, so
// CaptureCache::validate is what sees a capture spent since.
CaptureResult<void> CaptureContext::validate_window(const std::optional<WindowSnapshot>& current) const {
  if (auto u = usable(); !u) return u;
  if (!target_) {
    if (current) return std::unexpected(std::string(kWindowChanged));
    return {};
  }
  if (!current || current->hwnd != target_->hwnd || current->process_id != target_->process_id ||
      current->title != target_->title || current->bounds != target_->bounds) {
    return std::unexpected(std::string(kWindowChanged));
  }
  return {};
}

// Leaves out the image path, the fingerprint, the elements and the spent flag.
Json to_json(const CaptureContext& c) {
  return Json{{"capture_id", c.capture_id()},
              {"coordinate_space", "screen"},
              {"coordinate_units", "physical_pixels"},
              {"scope", c.scope()},
              {"screen_bounds", to_json(c.screen_bounds())},
              {"image_width", c.image_width()},
              {"image_height", c.image_height()},
              {"target", c.target() ? to_json(*c.target()) : Json(nullptr)},
              {"captured_at", c.captured_at()}};
}

// The pointer refers into the deque, and insert may erase the entry behind it, so it must not be
// kept across an insert.
CaptureContext* CaptureCache::find(std::string_view capture_id) {
  for (auto& e : entries_) {
    if (e.capture_id_ == capture_id) return &e;
  }
  return nullptr;
}

const CaptureContext* CaptureCache::find(std::string_view capture_id) const {
  return const_cast<CaptureCache*>(this)->find(capture_id);
}

void CaptureCache::insert(CaptureContext context) {
  // Erasing first retires the older id of the same file, whose pixels may have been overwritten.
  // It also frees a slot: with 64 entries, recapturing a known file drops no other capture, while
  // a new file makes 65 and pushes out the oldest.
  std::erase_if(entries_, [&](const CaptureContext& e) { return e.image_path_ == context.image_path_; });
  entries_.push_back(std::move(context));
  while (entries_.size() > kCapacity) entries_.pop_front();
}

// A spent entry stays in the cache, so a second attempt is told that the capture was used and not
// that it is unknown.
CaptureResult<void> CaptureCache::consume(std::string_view capture_id) {
  CaptureContext* entry = find(capture_id);
  if (entry == nullptr) return std::unexpected(std::string("未知捕获"));
  if (entry->consumed_) return std::unexpected(std::string(kCaptureConsumed));
  // Without a window there is nothing to narrow the effect of the input to, so every remembered
  // capture is treated as outdated.
  if (!entry->target_) {
    invalidate_all();
    return {};
  }
  const WindowSnapshot window = *entry->target_;
  for (auto& e : entries_) {
    // Matches on process and window id only. Title and bounds are left out so that captures taken
    // before the window moved or was renamed are spent as well. Entries without a window are
    // passed over.
    if (e.target_ && e.target_->process_id == window.process_id && e.target_->hwnd == window.hwnd) e.consumed_ = true;
  }
  return {};
}

void CaptureCache::invalidate_all() {
  for (auto& e : entries_) e.consumed_ = true;
}

// Returns a copy of the context, which stays usable after the cache changes. The file is not read
// again here; validate does that.
CaptureResult<std::pair<CaptureContext, Point>> CaptureCache::resolve(std::string_view capture_id,
                                                                      std::uint32_t element_id) const {
  const CaptureContext* entry = find(capture_id);
  if (entry == nullptr) return std::unexpected(std::string("未知捕获，请重新截图并感知"));
  if (auto u = entry->usable(); !u) return std::unexpected(u.error());
  auto it = entry->elements_.find(element_id);
  if (it == entry->elements_.end()) {
    return std::unexpected(std::string("元素不属于该捕获，请使用本次感知返回的 element_id"));
  }
  return std::pair{*entry, it->second};
}

CaptureResult<void> CaptureCache::validate(std::string_view capture_id) const {
  const CaptureContext* entry = find(capture_id);
  if (entry == nullptr) return std::unexpected(std::string("捕获缓存已过期，请重新截图并感知"));
  if (auto u = entry->usable(); !u) return u;
  // Hashes the whole file again. A file that has been deleted or can't be read gives the read
  // error, while kFileChanged means it was read and differs.
  auto now = fingerprint(entry->image_path_);
  if (!now) return std::unexpected(now.error());
  if (*now != entry->fingerprint_) return std::unexpected(std::string(kFileChanged));
  return {};
}

// An empty optional is a success meaning that no capture of this file is remembered; an error
// means that the path can't be resolved or that its capture can't be used.
CaptureResult<std::optional<CaptureContext>> CaptureCache::for_path(const fs::path& path) const {
  auto canon = desktop::canonical(path);
  if (!canon) return std::unexpected(canon.error());
  for (const auto& e : entries_) {
    // insert keeps one entry per path, so the first match settles the answer and each check below
    // returns at once.
    if (e.image_path_ != *canon) continue;
    if (auto u = e.usable(); !u) return std::unexpected(u.error());
    auto now = fingerprint(e.image_path_);
    if (!now) return std::unexpected(now.error());
    if (*now != e.fingerprint_) return std::unexpected(std::string(kFileChanged));
    return std::optional<CaptureContext>(e);
  }
  return std::optional<CaptureContext>();
}

CaptureResult<void> CaptureCache::set_elements(std::string_view capture_id, std::span<const PerceivedElement> elements) {
  CaptureContext* entry = find(capture_id);
  if (entry == nullptr) return std::unexpected(std::string("捕获缓存已过期"));
  if (auto u = entry->usable(); !u) return u;
  // Points are gathered aside and moved in only after the last one maps, so a failure leaves the
  // earlier elements in place. A success replaces them all, and an empty span clears them.
  std::map<std::uint32_t, Point> points;
  for (const auto& el : elements) {
    // Halves round toward zero; the sums are taken wide so that no rectangle overflows.
    const std::int64_t cx = std::int64_t{el.x} + el.width / 2;
    const std::int64_t cy = std::int64_t{el.y} + el.height / 2;
    // Guards the narrowing casts below. A centre that fits 32 bits but lies outside the image,
    // such as a negative one, is refused by screen_point.
    if (cx < std::numeric_limits<std::int32_t>::min() || cx > std::numeric_limits<std::int32_t>::max() ||
        cy < std::numeric_limits<std::int32_t>::min() || cy > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(std::string("元素中心不在捕获图片内"));
    }
    auto p = entry->screen_point(static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy));
    if (!p) return std::unexpected(p.error());
    // With a repeated id, the last element wins.
    points[el.id] = *p;
  }
  entry->elements_ = std::move(points);
  return {};
}

}  // namespace velkor::desktop
