/*
 * Ties the capture memory, window queries, screen grabs and hot keys together behind one client,
 * turning lower-level failures into tool errors or JSON envelopes. A frame is saved and remembered
 * under an id, an element of it is resolved to a screen point, and the capture is validated and
 * then consumed around the input. Each cache operation takes the shared state's lock for itself,
 * so a result can be outdated by the next call and validation belongs close to the input. Region
 * captures carry their screen origin, which is what moves search results from frame to screen
 * coordinates.
 */
#include "desktop/client.hpp"

#include <limits>

#include "desktop/linux_window.hpp"
#include "desktop/png.hpp"
#include "desktop_automation/outcome.hpp"
#include "dict_ocr/commands.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"

namespace velkor::desktop {
namespace fs = std::filesystem;

namespace {

VelkorError tool_error(std::string text) { return VelkorError::tool(std::move(text)); }

}  // namespace

DesktopClient DesktopClient::make(std::shared_ptr<perception::YoloDetector> detector, std::filesystem::path dicts,
                                  InputDevice& input) {
  return DesktopClient(std::make_shared<ClientState>(input, std::move(detector), std::move(dicts)));
}

Json DesktopClient::result_ok(Json value) {
  Json out;
  out["success"] = true;
  out["result"] = std::move(value);
  return out;
}

Json DesktopClient::result_err(std::string_view message) {
  Json out;
  out["success"] = false;
  out["error"] = message;
  return out;
}

// Marks the error as "not_sent", so it fits only refusals made before any event goes out.
VelkorError DesktopClient::input_not_sent(const DesktopError& error) {
  return tool_error(desktop_automation::DesktopActionError::encode(desktop_automation::DispatchState::NotSent, error.display()));
}

// Never fails: a missing or unusable part becomes 0, and a zero width or height later selects the
// whole display.
RegionParts DesktopClient::region_parts(const Json* region) {
  RegionParts p;
  if (region == nullptr || !region->is_object()) return p;
  const auto signed_part = [&](const char* key) -> std::int32_t {
    auto it = region->find(key);
    if (it == region->end() || !it->is_number_integer()) return 0;
    // A value above the signed 64-bit maximum can't be read as int64, so it counts as unusable.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    // Keeps the low 32 bits and reads them as signed: 4294967295 becomes -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(it->get<std::int64_t>() & 0xffffffff));
  };
  const auto size_part = [&](const char* key) -> std::uint32_t {
    auto it = region->find(key);
    if (it == region->end() || !it->is_number_integer()) return 0;
    // Negative sizes must be caught before the unsigned read below, which would turn -1 into
    // 4294967295.
    if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return 0;
    return static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xffffffff);
  };
  p.x = signed_part("x");
  p.y = signed_part("y");
  p.width = size_part("width");
  p.height = size_part("height");
  return p;
}

std::vector<std::uint8_t> DesktopClient::frame_to_rgb(const Frame& frame) {
  const auto& px = frame.image.pixels;
  // Rounding down drops an incomplete last pixel and keeps the loop inside both buffers: 10 input
  // bytes make 2 pixels and 6 output bytes.
  const std::size_t count = px.size() / 4;
  std::vector<std::uint8_t> out(count * 3);
  const std::uint8_t* in = px.data();
  std::uint8_t* to = out.data();
  for (std::size_t i = 0; i < count; ++i, in += 4, to += 3) {
    to[0] = in[0];
    to[1] = in[1];
    to[2] = in[2];
  }
  return out;
}

// The file is readable and writable by its owner only, since a screenshot can show private
// content.
Status DesktopClient::save_frame_as_png(const Frame& frame, const fs::path& path) {
  auto bytes = encode_png(frame.image);
  if (!bytes) return fail(tool_error("save png failed: " + bytes.error().detail()));
  // A temporary file renamed over the target: a link planted at the path is replaced, not written through.
  if (auto s = write_file_atomic(path, *bytes, fs::perms::owner_read | fs::perms::owner_write); !s) {
    return fail(tool_error("save png failed: " + s.error().detail()));
  }
  return {};
}

// Searches report positions inside the captured frame, and adding the frame's origin makes them
// screen positions: x = 12 in a region starting at 300 becomes 312. Apply it once per answer, as a
// second call would shift again.
Json DesktopClient::rebase_region_coords(Json value, std::int32_t dx, std::int32_t dy) {
  if (dx == 0 && dy == 0) return value;
  if (!value.is_object()) return value;
  auto found = value.find("found");
  // Without a true `found` the coordinates are not a hit, so the answer goes back untouched.
  if (found == value.end() || !found->is_boolean() || !found->get<bool>()) return value;
  const auto shift = [](Json& obj, const char* key, std::int32_t by) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return;
    // Skips a number that int64 can't hold, leaving it as it was.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return;
    // Wrapping like the 64-bit integers of the answer; positions never come near the ends.
    *it = static_cast<std::int64_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()) + static_cast<std::uint64_t>(std::int64_t{by}));
  };
  shift(value, "x", dx);
  shift(value, "y", dy);
  // Each match carries coordinates of its own, which have to move along with the top-level pair or
  // the two would disagree.
  if (auto m = value.find("matches"); m != value.end() && m->is_array()) {
    for (auto& e : *m) {
      if (!e.is_object()) continue;
      shift(e, "x", dx);
      shift(e, "y", dy);
    }
  }
  return value;
}

fs::path DesktopClient::captures_dir() { return captures_dir_path(); }

// The cache stays locked for as long as the returned guard lives, so callers keep it in a narrow
// scope. Taking it twice in one call chain has to be avoided: the methods that call this one don't
// call each other while holding it.
Result<Locked<CaptureCache>::WriteGuard> DesktopClient::lock_captures() const {
  auto guard = state_->captures().lock_checked();
  if (!guard) return fail(tool_error(kPoisonedLockText));
  return std::move(*guard);
}

Result<CaptureContext> DesktopClient::remember_capture(const fs::path& image_path, const Frame& frame, Bounds bounds,
                                                       std::string scope, std::optional<WindowSnapshot> window) const {
  // Done before locking, because it reads and hashes the image file and other users of the cache
  // need not wait for that.
  auto context = CaptureContext::create(image_path, bounds, frame.image.width, frame.image.height, std::move(scope),
                                        std::move(window));
  if (!context) return fail(tool_error(context.error()));
  // The cache receives a copy and the caller gets the original, both with the same id. Spending
  // the cached one later does not mark the caller's.
  auto cache = lock_captures();
  if (!cache) return fail(cache.error());
  (*cache)->insert(*context);
  return std::move(*context);
}

// The test for an already spent capture and the marking happen under one guard, so of two callers
// with the same id only the first succeeds.
Status DesktopClient::consume_capture(std::string_view capture_id) const {
  auto cache = lock_captures();
  if (!cache) return fail(cache.error());
  if (auto r = (*cache)->consume(capture_id); !r) return fail(tool_error(r.error()));
  return {};
}

Status DesktopClient::invalidate_captures() const {
  auto cache = lock_captures();
  if (!cache) return fail(cache.error());
  (*cache)->invalidate_all();
  return {};
}

// The pair is a copy, so it remains valid after the guard is released on return, but it says
// nothing about later changes; validate_capture_context checks those.
Result<std::pair<CaptureContext, Point>> DesktopClient::resolve_capture_element(std::string_view capture_id,
                                                                                std::uint32_t element_id) const {
  auto cache = lock_captures();
  if (!cache) return fail(cache.error());
  auto r = (*cache)->resolve(capture_id, element_id);
  if (!r) return fail(tool_error(r.error()));
  return std::move(*r);
}

Status DesktopClient::validate_capture_context(const CaptureContext& context) const {
  // The window is asked before the lock is taken and compared after it is released.
  std::optional<WindowSnapshot> current;
  // For a capture without a window `current` stays empty, which is the one value validate_window
  // accepts in that case.
  if (context.target()) {
    auto snapshot = window_snapshot(context.target()->hwnd);
    // A window that has been closed, hidden or minimised typically stops here with the query's own
    // reason, before any comparison.
    if (!snapshot) return fail(snapshot.error());
    current = std::move(*snapshot);
  }
  {
    auto cache = lock_captures();
    if (!cache) return fail(cache.error());
    // Asks the cache by id and not `context`, whose spent flag is only as recent as the copy. The
    // image file is hashed again inside this call, with the lock held.
    if (auto r = (*cache)->validate(context.capture_id()); !r) return fail(tool_error(r.error()));
  }
  if (auto r = context.validate_window(current); !r) return fail(tool_error(r.error()));
  return {};
}

Json DesktopClient::foreground_hwnd() const {
  // Fully qualified because the member of the same name hides the free function; a bare call would
  // recurse.
  auto answer = ::velkor::desktop::foreground_hwnd();
  if (!answer) {
    VLOG_WARN("[desktop] Linux foreground_hwnd 查询失败: {}", answer.error().to_string());
  } else if (answer->is_object()) {
    auto result = answer->find("result");
    if (result != answer->end() && result->is_object()) {
      auto hwnd = result->find("hwnd");
      // Each level of the answer is tested before it is read, so an unexpected shape falls through
      // to the fallback below. Only a failed query is logged.
      if (hwnd != result->end() && hwnd->is_number_integer() &&
          !(hwnd->is_number_unsigned() && hwnd->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
        return result_ok(Json{{"hwnd", hwnd->get<std::int64_t>()}});
      }
    }
  }
  // Reported as a success with hwnd 0, so a caller tells this case apart by the note or the zero
  // and not by `success`.
  return result_ok(Json{{"hwnd", 0}, {"note", kForegroundFallbackNote}});
}

Result<Json> DesktopClient::keyboard_hotkey(std::vector<std::string> keys) const {
  // Key names are checked first so that a mistyped chord costs no captures.
  if (auto v = validate_keys(keys); !v) return fail(input_not_sent(v.error()));
  // Every capture is spent from here on, whether or not the chord reaches the keyboard.
  if (auto s = invalidate_captures(); !s) return fail(s.error());
  // Passed on as the primitive's own error and not as "not_sent", which is used here only for
  // names refused before the send.
  if (auto sent = hotkey(keys, state_->input()); !sent) return fail(sent.error().to_error());
  Json names = Json::array();
  // Moves the names out of `keys`, so it has to follow the send, which still reads them.
  for (auto& k : keys) names.push_back(std::move(k));
  return result_ok(Json{{"keys", std::move(names)}});
}

// The id is stored signed but queried unsigned; the cast keeps its bits, so -1 is asked for as
// 4294967295.
Result<WindowSnapshot> DesktopClient::window_snapshot(std::int32_t hwnd) const {
  auto info = window_info(static_cast<std::uint32_t>(hwnd));
  if (!info) return fail(info.error());
  auto snapshot = WindowSnapshot::from_info(hwnd, *info);
  if (!snapshot) return fail(tool_error(snapshot.error()));
  return std::move(*snapshot);
}

// `parts` is returned as it was asked for, even when the whole display was captured, so `origin`
// is the field to use for converting coordinates.
Result<RegionFrame> DesktopClient::capture_rect(RegionParts parts, bool rectangle) const {
  if (rectangle) {
    auto frame = capture(Target{}, Region{parts.x, parts.y, parts.width, parts.height});
    if (!frame) return fail(frame.error().to_error());
    return RegionFrame{std::move(*frame), parts, Point{parts.x, parts.y}};
  }
  // The whole primary display shows the screen from its own corner, whatever x, y the region named.
  auto shot = capture_with_geometry(Target{}, PrimaryDisplay{});
  if (!shot) return fail(shot.error().to_error());
  return RegionFrame{std::move(shot->first), parts, Point{shot->second.x, shot->second.y}};
}

Result<RegionFrame> DesktopClient::capture_region_frame(const Json* region) const {
  const RegionParts parts = region_parts(region);
  // Both sizes are needed for a rectangle: x = 100 and width = 300 without a height captures the
  // whole display, and `parts` still reads 100 and 300.
  return capture_rect(parts, parts.width != 0 && parts.height != 0);
}

// Nullopt means that the chord is acceptable. It runs the same check as keyboard_hotkey but sends
// nothing and spends no capture.
std::optional<std::string> validate_hotkey(const std::vector<std::string>& keys) {
  if (auto v = validate_keys(keys); !v) return v.error().display();
  return std::nullopt;
}

}  // namespace velkor::desktop
