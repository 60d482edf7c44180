#include "desktop/capture.hpp"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "desktop/x11_connection.hpp"
#include "desktop/x11_decode.hpp"
#include "utils/locked.hpp"
#include "utils/uuid.hpp"

namespace velkor::desktop {
namespace {

using x11::Connection;

DesktopError capture_error(std::string text) { return DesktopError::capture_failed(std::move(text)); }

// Our mapping of one shared-memory segment, unmapped when the last of the display and the frames lent its
// memory lets go of it. `lent` is set while a frame's pixels live in it: the server is then never asked to
// write there.
struct SegmentMemory {
  std::uint8_t* mem = nullptr;
  std::size_t size = 0;
  std::atomic<bool> lent{false};

  SegmentMemory(std::uint8_t* m, std::size_t s) : mem(m), size(s) {}
  SegmentMemory(const SegmentMemory&) = delete;
  SegmentMemory& operator=(const SegmentMemory&) = delete;
  ~SegmentMemory() { ::shmdt(mem); }
};

// A frame's hold on a segment: the frame's pixels are the segment's bytes, converted where they lie.
class SegmentLoan final : public PixelLoan {
 public:
  explicit SegmentLoan(std::shared_ptr<SegmentMemory> memory)
      : PixelLoan(memory->mem, memory->size), memory_(std::move(memory)) {}
  ~SegmentLoan() override { end_unused(); }

 private:
  void returned() noexcept override { memory_->lent.store(false, std::memory_order_release); }
  std::shared_ptr<SegmentMemory> memory_;
};

// One segment as the connection knows it.
struct KeptSegment {
  xcb_shm_seg_t seg = 0;
  std::shared_ptr<SegmentMemory> memory;
};

// How many segments are kept: frames held while the next ones are taken each keep one; beyond that the
// pixels are read through the socket.
constexpr std::size_t kMaxSegments = 4;

// What captures keep between calls: the connection to the display and shared-memory segments the server
// writes the pixels into. Opening both for every frame (an 8 MB segment the server and we then fault in
// page by page) cost several times the copy of the frame itself.
struct CaptureDisplay {
  std::string name;  // the DISPLAY the connection was opened for
  std::optional<Connection> conn;
  bool randr_checked = false;
  bool randr_usable = false;
  bool shm_checked = false;
  bool shm_usable = false;
  std::vector<KeptSegment> segments;
  // Where the primary monitor was at the last capture of it.
  std::optional<ScreenRect> last_primary;

  CaptureDisplay() = default;
  CaptureDisplay(const CaptureDisplay&) = delete;
  CaptureDisplay& operator=(const CaptureDisplay&) = delete;
  ~CaptureDisplay() { drop(); }

  // The server lets go of the segment at once; our mapping stays while a frame's pixels are in it.
  void release_segment(std::size_t i) {
    if (conn) xcb_shm_detach(conn->get(), segments[i].seg);
    segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(i));
  }
  void release_segments() {
    while (!segments.empty()) release_segment(segments.size() - 1);
  }
  // Forgets the connection; the server lets go of the segments with it.
  void drop() {
    release_segments();
    conn.reset();
    randr_checked = randr_usable = shm_checked = shm_usable = false;
    last_primary.reset();
  }
};

// Captures from several threads take turns on the one display state. Never destroyed: a capture running
// while the process exits must not find it gone; the segment is already marked for removal and goes with
// the process.
Locked<CaptureDisplay>& capture_display() {
  static auto* state = new Locked<CaptureDisplay>();
  return *state;
}

// Runs one capture step on the kept connection, opened (again) when there is none, DISPLAY changed or it
// failed. A kept connection may belong to a server that has gone, or to a display number a new server now
// uses: its first request fails, and the step runs once more on a fresh connection.
template <typename Step>
auto on_display(Step&& step) -> decltype(step(std::declval<CaptureDisplay&>())) {
  auto guard = capture_display().lock();
  CaptureDisplay& d = *guard;
  const char* env = std::getenv("DISPLAY");
  const std::string name = env != nullptr ? env : "";
  for (;;) {
    if (d.conn && (d.name != name || xcb_connection_has_error(d.conn->get()) != 0)) d.drop();
    const bool fresh = !d.conn;
    if (fresh) {
      auto c = Connection::open();
      if (!c) return std::unexpected(capture_error("cannot connect to the X server: " + c.error()));
      d.conn.emplace(std::move(*c));
      d.name = name;
    }
    auto result = step(d);
    if (result || fresh || xcb_connection_has_error(d.conn->get()) == 0) return result;
    d.drop();
  }
}

struct PixelLayout {
  std::uint8_t bits_per_pixel = 0;
  bool lsb_first = true;
};

DesktopResult<PixelLayout> layout_for_depth(const Connection& c, std::uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(c.get());
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth) {
      return PixelLayout{it.data->bits_per_pixel, setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST};
    }
  }
  return std::unexpected(capture_error(fmt::format("no pixel format for depth {}", depth)));
}

// B, G, R, X bytes to R, G, B, 255, eight pixels at a time as one byte shuffle (the plain build's lowering
// of it is still twice as fast as shifting and masking each pixel).
using Bytes32 = std::uint8_t __attribute__((vector_size(32)));

void bgrx_to_rgba_plain(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) {
  const Bytes32 alpha = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255,
                         0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    Bytes32 v;
    std::memcpy(&v, src + i * 4, sizeof v);
#if defined(__clang__)
    v = __builtin_shufflevector(v, v, 2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 18, 17, 16, 19, 22, 21,
                                20, 23, 26, 25, 24, 27, 30, 29, 28, 31) |
        alpha;
#else
    const Bytes32 order = {2,  1,  0,  3,  6,  5,  4,  7,  10, 9,  8,  11, 14, 13, 12, 15,
                           18, 17, 16, 19, 22, 21, 20, 23, 26, 25, 24, 27, 30, 29, 28, 31};
    v = __builtin_shuffle(v, order) | alpha;
#endif
    std::memcpy(dst + i * 4, &v, sizeof v);
  }
  for (; i < count; ++i) {
    const std::uint8_t b = src[i * 4], g = src[i * 4 + 1], r = src[i * 4 + 2];
    dst[i * 4] = r;
    dst[i * 4 + 1] = g;
    dst[i * 4 + 2] = b;
    dst[i * 4 + 3] = 255;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// With AVX2 the shuffle is one instruction. Into other memory the pixels are written past the caches: a
// screen's 8 MB would only push out what they hold, and the reads ordinary stores make of every line they
// fill cost a fifth of the pass. In place (src == dst) the lines are in the cache already, just read, and
// ordinary stores leave them there.
__attribute__((target("avx2"))) void bgrx_to_rgba_avx2(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6, 5, 4, 7,
                                         10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  if (src == dst) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
      auto* p = reinterpret_cast<__m256i*>(dst + i * 4);
      _mm256_storeu_si256(p, _mm256_or_si256(_mm256_shuffle_epi8(_mm256_loadu_si256(p), order), alpha));
    }
    bgrx_to_rgba_plain(src + i * 4, dst + i * 4, count - i);
    return;
  }
  // The first pixels, up to the 32-byte boundary the streaming stores need, and the last, the plain way.
  std::size_t head = 0;
  while (head < count && (reinterpret_cast<std::uintptr_t>(dst + head * 4) & 31) != 0) ++head;
  bgrx_to_rgba_plain(src, dst, head);
  std::size_t i = head;
  for (; i + 8 <= count; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * 4));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i * 4), _mm256_or_si256(_mm256_shuffle_epi8(v, order), alpha));
  }
  _mm_sfence();
  bgrx_to_rgba_plain(src + i * 4, dst + i * 4, count - i);
}
#endif

void bgrx_to_rgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    bgrx_to_rgba_avx2(src, dst, count);
    return;
  }
#endif
  bgrx_to_rgba_plain(src, dst, count);
}

// Whether ZPixmap pixels of this depth come as B, G, R, X in memory (LSB first) or X, R, G, B; an error for
// anything but 24 or 32 bits depth in 32-bit units.
DesktopResult<bool> lsb_first_for(const Connection& c, std::uint8_t depth) {
  auto layout = layout_for_depth(c, depth);
  if (!layout) return std::unexpected(layout.error());
  if (layout->bits_per_pixel != 32 || depth < 24) {
    return std::unexpected(capture_error(
        fmt::format("unsupported pixel format: depth {}, {} bits per pixel", depth, layout->bits_per_pixel)));
  }
  return layout->lsb_first;
}

// `dst` may be `src`: the pixels are then converted where they lie.
void to_rgba_pixels(bool lsb_first, const std::uint8_t* src, std::uint8_t* dst, std::size_t count) {
  if (lsb_first) {
    bgrx_to_rgba(src, dst, count);
    return;
  }
  for (std::size_t i = 0; i < count; ++i, src += 4, dst += 4) {
    dst[0] = src[1];
    dst[1] = src[2];
    dst[2] = src[3];
    dst[3] = 255;
  }
}

// ZPixmap pixels of 24 or 32 bits depth to opaque RGBA.
DesktopResult<RgbaImage> to_rgba(const Connection& c, std::uint8_t depth, const std::uint8_t* data, std::size_t size,
                                 std::uint32_t width, std::uint32_t height) {
  auto lsb_first = lsb_first_for(c, depth);
  if (!lsb_first) return std::unexpected(lsb_first.error());
  const std::size_t count = std::size_t{width} * height;
  if (size < count * 4) return std::unexpected(capture_error("the X server sent a short image"));
  auto out = RgbaImage::unfilled(width, height);
  to_rgba_pixels(*lsb_first, data, out.pixels.data(), count);
  return out;
}

// A kept segment no frame holds, able to hold `size` bytes, made when there is none and fewer than
// kMaxSegments are kept; nothing when every kept one is lent, or the server has no MIT-SHM or refuses it (a
// remote display). Segments are made as big as the screen at once: every piece a capture reads lies on it.
KeptSegment* free_segment(CaptureDisplay& d, std::size_t size) {
  const Connection& c = *d.conn;
  if (!d.shm_checked) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c.get(), &xcb_shm_id);
    d.shm_checked = true;
    d.shm_usable = ext != nullptr && ext->present != 0;
  }
  if (!d.shm_usable) return nullptr;
  for (std::size_t i = d.segments.size(); i-- > 0;) {
    if (d.segments[i].memory->lent.load(std::memory_order_acquire)) continue;
    if (d.segments[i].memory->size >= size) return &d.segments[i];
    // Too small for a screen that grew.
    d.release_segment(i);
  }
  if (d.segments.size() >= kMaxSegments) return nullptr;
  const xcb_screen_t* screen = c.screen();
  size = std::max(size, std::size_t{screen->width_in_pixels} * screen->height_in_pixels * 4);
  const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  void* mem = ::shmat(id, nullptr, 0);
  if (mem == reinterpret_cast<void*>(-1)) {
    ::shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  const xcb_shm_seg_t seg = xcb_generate_id(c.get());
  xcb_generic_error_t* err = xcb_request_check(c.get(), xcb_shm_attach_checked(c.get(), seg, static_cast<std::uint32_t>(id), 0));
  // The segment goes away with its last attachment: ours, or the server's when the connection ends.
  ::shmctl(id, IPC_RMID, nullptr);
  if (err != nullptr) {
    std::free(err);
    ::shmdt(mem);
    d.shm_usable = false;
    return nullptr;
  }
  d.segments.push_back({seg, std::make_shared<SegmentMemory>(static_cast<std::uint8_t*>(mem), size)});
  return &d.segments.back();
}

// Reads through a kept shared-memory segment, which spares the copy of every pixel through the socket;
// nothing when the extension is missing or refuses, or every segment is held by a frame, so the caller reads
// the plain way. A frame of at least half the segment's size is lent the segment: its pixels are converted
// where the server wrote them (sparing a copy of the whole screen), and the segment is read into again once
// the frame has let go of it. The picture is asked for in bands, all at
// once; each band is converted when its reply has come.
std::optional<DesktopResult<RgbaImage>> grab_shm(CaptureDisplay& d, xcb_drawable_t drawable, std::int16_t x,
                                                 std::int16_t y, std::uint16_t w, std::uint16_t h) {
  constexpr std::uint32_t kBands = 8, kMinBandRows = 32;
  const std::size_t row_bytes = std::size_t{w} * 4;
  KeptSegment* segment = free_segment(d, row_bytes * h);
  if (segment == nullptr) return std::nullopt;
  const Connection& c = *d.conn;
  const xcb_shm_seg_t seg = segment->seg;
  std::uint8_t* const mem = segment->memory->mem;
  // A small piece is copied out instead: a frame held for long would otherwise keep a screen's worth of
  // memory for a few pixels. A lent segment is marked before the server writes, so no other capture picks
  // it; it comes back when the read fails.
  RgbaImage out;
  if (row_bytes * h * 2 >= segment->memory->size) {
    segment->memory->lent.store(true, std::memory_order_relaxed);
    out = RgbaImage::unfilled(w, h, std::make_shared<SegmentLoan>(segment->memory));
  } else {
    out = RgbaImage::unfilled(w, h);
  }
  const std::uint32_t band_rows = std::max(kMinBandRows, (std::uint32_t{h} + kBands - 1) / kBands);
  std::vector<xcb_shm_get_image_cookie_t> cookies;
  for (std::uint32_t top = 0; top < h; top += band_rows) {
    const auto rows = static_cast<std::uint16_t>(std::min<std::uint32_t>(band_rows, h - top));
    cookies.push_back(xcb_shm_get_image(c.get(), drawable, x, static_cast<std::int16_t>(y + top), w, rows, ~0u,
                                        XCB_IMAGE_FORMAT_Z_PIXMAP, seg, static_cast<std::uint32_t>(top * row_bytes)));
  }
  xcb_flush(c.get());
  // A refusal (no error on the connection) leaves the plain way to the caller.
  bool refused = false;
  std::optional<DesktopError> failed;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    // Every reply is waited for, even after a failure: the server must be done writing into the segment
    // before another capture may be given it.
    auto reply = x11::wait_reply<xcb_shm_get_image_reply_t>(c, cookies[i], xcb_shm_get_image_reply, "", "");
    if (refused || failed) continue;
    if (!reply) {
      if (xcb_connection_has_error(c.get()) != 0) {
        failed = capture_error(reply.error());
      } else {
        refused = true;
      }
      continue;
    }
    const std::uint32_t top = static_cast<std::uint32_t>(i) * band_rows;
    const std::uint32_t rows = std::min<std::uint32_t>(band_rows, h - top);
    auto lsb_first = lsb_first_for(c, (*reply)->depth);
    if (!lsb_first) {
      failed = lsb_first.error();
      continue;
    }
    if ((*reply)->size < row_bytes * rows) {
      failed = capture_error("the X server sent a short image");
      continue;
    }
    const std::size_t offset = top * row_bytes;
    to_rgba_pixels(*lsb_first, mem + offset, out.pixels.data() + offset, std::size_t{w} * rows);
  }
  if (failed) return std::unexpected(std::move(*failed));
  if (refused) return std::nullopt;
  return out;
}

// `refused_match`, when given, is set when the server refused the drawable with BadMatch: for a window, one
// that is not viewable or a rectangle that is not inside it.
DesktopResult<RgbaImage> grab(CaptureDisplay& d, xcb_drawable_t drawable, std::int32_t x, std::int32_t y,
                              std::uint32_t w, std::uint32_t h, bool* refused_match = nullptr) {
  if (w == 0 || h == 0 || w > 0xffff || h > 0xffff) return std::unexpected(capture_error("invalid capture region dimensions"));
  const auto sx = static_cast<std::int16_t>(x), sy = static_cast<std::int16_t>(y);
  const auto sw = static_cast<std::uint16_t>(w), sh = static_cast<std::uint16_t>(h);
  if (auto shm = grab_shm(d, drawable, sx, sy, sw, sh)) return std::move(*shm);
  const Connection& c = *d.conn;
  auto cookie = xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, sx, sy, sw, sh, ~0u);
  xcb_generic_error_t* err = nullptr;
  x11::Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(c.get(), cookie, &err));
  if (!reply) {
    if (err == nullptr) return std::unexpected(capture_error("get_image: " + c.send_failure()));
    if (refused_match != nullptr) *refused_match = err->error_code == XCB_MATCH;
    std::string text = "get_image reply: " + x11::protocol_error_text(*err);
    std::free(err);
    return std::unexpected(capture_error(std::move(text)));
  }
  return to_rgba(c, reply->depth, xcb_get_image_data(reply.get()),
                 static_cast<std::size_t>(xcb_get_image_data_length(reply.get())), w, h);
}

// RandR 1.5's monitors as the server lists them, their names (a round trip each) only when asked: captures
// do not need them. The reply is decoded from its bytes with every count checked against its length.
// The monitor request, sent without waiting for its answer; nothing without RandR 1.5.
std::optional<xcb_randr_get_monitors_cookie_t> ask_monitors(CaptureDisplay& d) {
  const Connection& c = *d.conn;
  if (!d.randr_checked) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c.get(), &xcb_randr_id);
    if (ext == nullptr || ext->present == 0) return std::nullopt;
    auto version = x11::Reply<xcb_randr_query_version_reply_t>(
        xcb_randr_query_version_reply(c.get(), xcb_randr_query_version(c.get(), 1, 5), nullptr));
    // No answer at all is a failed connection, asked again on the next one.
    if (!version) return std::nullopt;
    d.randr_checked = true;
    d.randr_usable = version->major_version > 1 || version->minor_version >= 5;
  }
  if (!d.randr_usable) return std::nullopt;
  return xcb_randr_get_monitors(c.get(), c.screen()->root, 1);
}

DesktopResult<std::vector<Monitor>> randr_monitors(CaptureDisplay& d, std::optional<xcb_randr_get_monitors_cookie_t> asked,
                                                   bool with_names) {
  const auto refused = [] { return std::unexpected(capture_error("RandR did not list the monitors")); };
  const Connection& c = *d.conn;
  if (!asked) return refused();
  auto reply = x11::Reply<xcb_randr_get_monitors_reply_t>(xcb_randr_get_monitors_reply(c.get(), *asked, nullptr));
  if (!reply) return refused();
  const auto decoded = x11::decode_randr_monitors(
      std::string_view(reinterpret_cast<const char*>(reply.get()), 32 + std::size_t{reply->length} * 4));
  if (!decoded) return refused();
  std::vector<Monitor> out;
  for (const auto& m : *decoded) {
    Monitor mon{{m.x, m.y, m.width, m.height}, m.primary, {}};
    if (with_names) {
      auto name = x11::Reply<xcb_get_atom_name_reply_t>(
          xcb_get_atom_name_reply(c.get(), xcb_get_atom_name(c.get(), m.name_atom), nullptr));
      if (name) mon.name.assign(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
    }
    out.push_back(std::move(mon));
  }
  return out;
}

// The monitors, the whole screen standing in when RandR lists none, and one of them primary.
std::vector<Monitor> read_monitors(CaptureDisplay& d, std::optional<xcb_randr_get_monitors_cookie_t> asked,
                                   bool with_names = false) {
  std::vector<Monitor> out = randr_monitors(d, asked, with_names).value_or(std::vector<Monitor>{});
  xcb_screen_t* screen = d.conn->screen();
  if (out.empty()) out.push_back({{0, 0, screen->width_in_pixels, screen->height_in_pixels}, false, "screen"});
  const bool marked = std::any_of(out.begin(), out.end(), [](const Monitor& m) { return m.primary; });
  if (!marked) {
    auto origin = std::find_if(out.begin(), out.end(), [](const Monitor& m) { return m.rect.x == 0 && m.rect.y == 0; });
    (origin != out.end() ? *origin : out.front()).primary = true;
  }
  return out;
}

std::vector<Monitor> read_monitors(CaptureDisplay& d, bool with_names = false) {
  return read_monitors(d, ask_monitors(d), with_names);
}

std::optional<Monitor> primary_of(const std::vector<Monitor>& monitors) {
  for (const auto& m : monitors) {
    if (m.primary) return m;
  }
  return std::nullopt;
}

// A window's inside in root coordinates; the failure text is the protocol's.
std::expected<ScreenRect, std::string> window_rect(const Connection& c, std::uint32_t w) {
  auto g = x11::wait_reply<xcb_get_geometry_reply_t>(c, xcb_get_geometry(c.get(), w), xcb_get_geometry_reply,
                                                     "get_geometry: ", "get_geometry reply: ");
  if (!g) return std::unexpected(g.error());
  auto t = x11::wait_reply<xcb_translate_coordinates_reply_t>(
      c, xcb_translate_coordinates(c.get(), w, (*g)->root, 0, 0), xcb_translate_coordinates_reply,
      "translate_coordinates: ", "translate_coordinates reply: ");
  if (!t) return std::unexpected(t.error());
  return ScreenRect{(*t)->dst_x, (*t)->dst_y, (*g)->width, (*g)->height};
}

// The 32-bit window id a handle names; nothing for a negative handle or one beyond 32 bits.
std::optional<std::uint32_t> window_id(std::int64_t hwnd) {
  if (hwnd < 0 || hwnd > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(hwnd);
}

// Whether a window can be read. GetImage answers BadMatch for a window that is not viewable (it or one of
// its ancestors unmapped): one the window manager is still taking on (the client has mapped it, the frame
// it is put in is not mapped yet), one hidden or withdrawn, and one minimised.
enum class Shown : unsigned char { Viewable, Minimised, NotViewable, Gone };

Shown shown_state(const Connection& c, std::uint32_t w) {
  auto attributes = x11::wait_reply<xcb_get_window_attributes_reply_t>(
      c, xcb_get_window_attributes(c.get(), w), xcb_get_window_attributes_reply, "", "");
  if (!attributes) return Shown::Gone;
  if ((*attributes)->map_state == XCB_MAP_STATE_VIEWABLE) return Shown::Viewable;
  // ICCCM: the window manager's WM_STATE property, IconicState (3) for a minimised window.
  auto wm_state = x11::intern_atom(c, "WM_STATE");
  if (!wm_state) return Shown::NotViewable;
  auto property = x11::wait_reply<xcb_get_property_reply_t>(
      c, xcb_get_property(c.get(), 0, w, *wm_state, *wm_state, 0, 1), xcb_get_property_reply, "", "");
  if (property && (*property)->format == 32 && xcb_get_property_value_length(property->get()) >= 4) {
    std::uint32_t state = 0;
    std::memcpy(&state, xcb_get_property_value(property->get()), sizeof state);
    if (state == 3) return Shown::Minimised;
  }
  return Shown::NotViewable;
}

// How long a window capture waits for a window that is being mapped.
constexpr std::chrono::milliseconds kViewableWait{2000};

// Waits (up to `limit`) for a window to become viewable: the server reports VisibilityNotify when it does,
// and MapNotify when the window itself is mapped; the state is read again at each event, and every 100 ms in
// case the event went to a window in between. The connection's interest in the window ends with the wait.
bool wait_viewable(const Connection& c, std::uint32_t w, std::chrono::milliseconds limit) {
  const std::uint32_t watch = XCB_EVENT_MASK_VISIBILITY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  const std::uint32_t none = 0;
  xcb_change_window_attributes(c.get(), w, XCB_CW_EVENT_MASK, &watch);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool viewable = false;
  for (;;) {
    // Read after the interest is registered, so a change between the two is never missed.
    const Shown state = shown_state(c, w);
    if (state != Shown::NotViewable) {
      viewable = state == Shown::Viewable;
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{xcb_get_file_descriptor(c.get()), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    while (xcb_generic_event_t* e = xcb_poll_for_event(c.get())) std::free(e);
    if (xcb_connection_has_error(c.get()) != 0) break;
  }
  xcb_change_window_attributes(c.get(), w, XCB_CW_EVENT_MASK, &none);
  // Events queued before the server read the change are dropped with a round trip.
  x11::Reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
  while (xcb_generic_event_t* e = xcb_poll_for_event(c.get())) std::free(e);
  return viewable;
}

struct Span {
  std::int64_t left, top, right, bottom;
  bool empty() const { return right <= left || bottom <= top; }
};

Span intersect(const Span& a, const Span& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

Span span_of(const ScreenRect& r) { return {r.x, r.y, std::int64_t{r.x} + r.width, std::int64_t{r.y} + r.height}; }

}  // namespace

Frame convert_to_frame(RgbaImage image, CaptureScope scope, bool from_window) {
  return Frame{new_uuid_v4(), std::move(image), std::move(scope), std::chrono::system_clock::now(), from_window};
}

DesktopResult<std::vector<Monitor>> list_monitors() {
  return on_display([](CaptureDisplay& d) -> DesktopResult<std::vector<Monitor>> {
    auto out = read_monitors(d, true);
    // The stand-in screen of a connection that failed is no answer.
    if (xcb_connection_has_error(d.conn->get()) != 0) return std::unexpected(capture_error(d.conn->send_failure()));
    return out;
  });
}

DesktopResult<std::vector<Monitor>> list_randr_monitors() {
  return on_display([](CaptureDisplay& d) { return randr_monitors(d, ask_monitors(d), true); });
}

namespace {

struct WindowReadError {
  DesktopError error;
  bool not_viewable = false;  // the server refused the window with BadMatch
};

// One read of a window's inside: its rectangle, then the part of it on the screen.
std::expected<Frame, WindowReadError> read_window(CaptureDisplay& d, std::uint32_t id, std::int64_t hwnd) {
  const auto failed = [](DesktopError e, bool not_viewable = false) {
    return std::unexpected(WindowReadError{std::move(e), not_viewable});
  };
  auto rect = window_rect(*d.conn, id);
  if (!rect) return failed(capture_error(fmt::format("window {} unavailable; check Screen Recording permission", hwnd)));
  // The server hands out only the part of a window that lies on the screen; the rest stays transparent.
  xcb_screen_t* screen = d.conn->screen();
  const Span visible = intersect(span_of(*rect), {0, 0, screen->width_in_pixels, screen->height_in_pixels});
  if (visible.empty()) return failed(capture_error(fmt::format("window {} is outside the screen", hwnd)));
  bool refused_match = false;
  auto piece = grab(d, id, static_cast<std::int32_t>(visible.left - rect->x), static_cast<std::int32_t>(visible.top - rect->y),
                    static_cast<std::uint32_t>(visible.right - visible.left),
                    static_cast<std::uint32_t>(visible.bottom - visible.top), &refused_match);
  if (!piece) return failed(piece.error(), refused_match);
  RgbaImage image;
  if (piece->width == rect->width && piece->height == rect->height) {
    image = std::move(*piece);
  } else {
    image = RgbaImage(rect->width, rect->height);
    overlay(image, *piece, visible.left - rect->x, visible.top - rect->y);
  }
  auto logical = logical_image(std::move(image), rect->width, rect->height);
  if (!logical) return failed(logical.error());
  return convert_to_frame(std::move(*logical), WindowScope{}, true);
}

}  // namespace

DesktopResult<Frame> capture_window(const Target& target) {
  if (!target.is_window()) return std::unexpected(capture_error("window target required; refusing fullscreen substitution"));
  const auto unavailable = [&] {
    return std::unexpected(capture_error(fmt::format("window {} unavailable; check Screen Recording permission", target.hwnd)));
  };
  const auto id = window_id(target.hwnd);
  if (!id) return unavailable();
  return on_display([&](CaptureDisplay& d) -> DesktopResult<Frame> {
    // A window that is not viewable yet is read once more when it has become viewable; a minimised one, or
    // one still not shown after the wait, is refused with what to do. A minimised window is named so however
    // its read failed: a window manager may also move an icon's window off the screen.
    auto first = read_window(d, *id, target.hwnd);
    if (first) return std::move(*first);
    const Shown state = shown_state(*d.conn, *id);
    if (state == Shown::Minimised) {
      return std::unexpected(capture_error(fmt::format("window {} is minimised; restore it and capture again", target.hwnd)));
    }
    if (!first.error().not_viewable) return std::unexpected(std::move(first.error().error));
    switch (state) {
      case Shown::Viewable:
        // The window stayed viewable, so the rectangle read was no longer inside it.
        return std::unexpected(capture_error(fmt::format("window {} changed while it was captured; capture it again", target.hwnd)));
      case Shown::Gone: return unavailable();
      case Shown::Minimised:
      case Shown::NotViewable: break;
    }
    if (!wait_viewable(*d.conn, *id, kViewableWait)) {
      return std::unexpected(capture_error(fmt::format(
          "window {} is not shown (not mapped yet, hidden or minimised); show it and capture again", target.hwnd)));
    }
    auto again = read_window(d, *id, target.hwnd);
    if (!again) return std::unexpected(std::move(again.error().error));
    return std::move(*again);
  });
}

DesktopResult<Frame> capture_desktop_region(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || std::uint64_t{width} * height > kMaxCapturePixels) {
    return std::unexpected(capture_error("invalid capture region dimensions"));
  }
  return on_display([&](CaptureDisplay& d) -> DesktopResult<Frame> {
    const auto monitors = read_monitors(d);
    xcb_screen_t* screen = d.conn->screen();
    const Span region{x, y, std::int64_t{x} + width, std::int64_t{y} + height};
    const Span root{0, 0, screen->width_in_pixels, screen->height_in_pixels};
    std::optional<RgbaImage> canvas;
    bool any = false;
    for (const auto& m : monitors) {
      const Span piece_span = intersect(span_of(m.rect), region);
      if (piece_span.empty()) continue;
      any = true;
      // A monitor defined beyond the screen has no pixels there; that part stays transparent black.
      const Span readable = intersect(piece_span, root);
      if (readable.empty()) continue;
      auto piece = grab(d, screen->root, static_cast<std::int32_t>(readable.left), static_cast<std::int32_t>(readable.top),
                        static_cast<std::uint32_t>(readable.right - readable.left),
                        static_cast<std::uint32_t>(readable.bottom - readable.top));
      if (!piece) return std::unexpected(piece.error());
      // A first piece that covers the whole region is the canvas itself (opaque: nothing to draw it over).
      if (!canvas && piece->width == width && piece->height == height) {
        canvas = std::move(*piece);
        continue;
      }
      if (!canvas) canvas.emplace(width, height);
      overlay(*canvas, *piece, readable.left - x, readable.top - y);
    }
    if (!any) return std::unexpected(capture_error("capture region outside connected displays"));
    if (!canvas) canvas.emplace(width, height);
    return convert_to_frame(std::move(*canvas), Region{x, y, width, height}, false);
  });
}

DesktopResult<ScreenRect> scope_geometry(const Target& target, const CaptureScope& scope) {
  if (std::holds_alternative<PrimaryDisplay>(scope)) {
    auto monitors = list_monitors();
    if (!monitors) return std::unexpected(monitors.error());
    auto primary = primary_of(*monitors);
    if (!primary) return std::unexpected(capture_error("no primary monitor"));
    return primary->rect;
  }
  if (std::holds_alternative<WindowScope>(scope)) {
    if (!target.is_window()) return std::unexpected(capture_error("window target required"));
    const auto unavailable = [&] { return std::unexpected(capture_error(fmt::format("window {} unavailable", target.hwnd))); };
    const auto id = window_id(target.hwnd);
    if (!id) return unavailable();
    return on_display([&](CaptureDisplay& d) -> DesktopResult<ScreenRect> {
      auto rect = window_rect(*d.conn, *id);
      if (!rect) return unavailable();
      return *rect;
    });
  }
  if (const auto* r = std::get_if<Region>(&scope)) return ScreenRect{r->x, r->y, r->width, r->height};
  const auto& a = std::get<Around>(scope);
  if (a.radius < 0) return std::unexpected(capture_error("invalid radius"));
  const std::int64_t left = std::int64_t{a.x} - a.radius, top = std::int64_t{a.y} - a.radius;
  if (left < std::numeric_limits<std::int32_t>::min()) return std::unexpected(capture_error("invalid x"));
  if (top < std::numeric_limits<std::int32_t>::min()) return std::unexpected(capture_error("invalid y"));
  const auto side = static_cast<std::uint32_t>(std::uint64_t{2} * static_cast<std::uint32_t>(a.radius));
  return ScreenRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), side, side};
}

DesktopResult<Frame> capture(const Target& target, const CaptureScope& scope) {
  if (std::holds_alternative<PrimaryDisplay>(scope)) {
    return on_display([](CaptureDisplay& d) -> DesktopResult<Frame> {
      // The monitors are asked for together with the pixels of where the primary monitor was the last time,
      // so both come in one round trip; the pixels are kept when it is still there, else read again.
      const xcb_window_t root = d.conn->screen()->root;
      const auto asked = ask_monitors(d);
      const std::optional<ScreenRect> guess = d.last_primary;
      std::optional<DesktopResult<RgbaImage>> early;
      if (guess) early = grab(d, root, guess->x, guess->y, guess->width, guess->height);
      auto primary = primary_of(read_monitors(d, asked));
      if (!primary) return std::unexpected(capture_error("no monitor found"));
      d.last_primary = primary->rect;
      if (early && primary->rect == *guess) {
        if (!*early) return std::unexpected(early->error());
        return convert_to_frame(std::move(**early), PrimaryDisplay{}, false);
      }
      // The pixels read at the old place let go of their segment before the new read takes one.
      early.reset();
      auto image = grab(d, root, primary->rect.x, primary->rect.y, primary->rect.width, primary->rect.height);
      if (!image) return std::unexpected(image.error());
      return convert_to_frame(std::move(*image), PrimaryDisplay{}, false);
    });
  }
  if (std::holds_alternative<WindowScope>(scope)) return capture_window(target);
  if (const auto* r = std::get_if<Region>(&scope)) return capture_desktop_region(r->x, r->y, r->width, r->height);
  auto rect = scope_geometry(target, scope);
  if (!rect) return std::unexpected(rect.error());
  return capture_desktop_region(rect->x, rect->y, rect->width, rect->height);
}

DesktopResult<std::pair<Frame, ScreenRect>> capture_with_geometry(
    const Target& target, const CaptureScope& scope,
    const std::function<DesktopResult<Frame>(const Target&, const CaptureScope&)>& capture_step) {
  auto before = scope_geometry(target, scope);
  if (!before) return std::unexpected(before.error());
  auto frame = capture_step(target, scope);
  if (!frame) return std::unexpected(frame.error());
  auto after = scope_geometry(target, scope);
  if (!after) return std::unexpected(after.error());
  if (*after != *before) return std::unexpected(capture_error("窗口或显示器在截图期间发生变化，请重新截图"));
  return std::pair{std::move(*frame), *before};
}

DesktopResult<std::pair<Frame, ScreenRect>> capture_with_geometry(const Target& target, const CaptureScope& scope) {
  return capture_with_geometry(target, scope, [](const Target& t, const CaptureScope& s) { return capture(t, s); });
}

}  // namespace velkor::desktop
