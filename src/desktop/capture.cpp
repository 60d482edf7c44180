#include "desktop/capture.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "desktop/x11_connection.hpp"
#include "desktop/x11_decode.hpp"
#include "utils/uuid.hpp"

namespace velkor::desktop {
namespace {

using x11::Connection;

DesktopError capture_error(std::string text) { return DesktopError::capture_failed(std::move(text)); }

DesktopResult<Connection> connect_display() {
  auto c = Connection::open();
  if (!c) return std::unexpected(capture_error("cannot connect to the X server: " + c.error()));
  return std::move(*c);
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

// ZPixmap pixels of 24 or 32 bits depth in 32-bit units (B, G, R, X in memory when LSB first) to opaque RGBA.
DesktopResult<RgbaImage> to_rgba(const Connection& c, std::uint8_t depth, const std::uint8_t* data, std::size_t size,
                                 std::uint32_t width, std::uint32_t height) {
  auto layout = layout_for_depth(c, depth);
  if (!layout) return std::unexpected(layout.error());
  if (layout->bits_per_pixel != 32 || depth < 24) {
    return std::unexpected(capture_error(
        fmt::format("unsupported pixel format: depth {}, {} bits per pixel", depth, layout->bits_per_pixel)));
  }
  const std::size_t count = std::size_t{width} * height;
  if (size < count * 4) return std::unexpected(capture_error("the X server sent a short image"));
  RgbaImage out(width, height);
  std::uint8_t* dst = out.pixels.data();
  if (layout->lsb_first) {
    for (std::size_t i = 0; i < count; ++i, data += 4, dst += 4) {
      dst[0] = data[2];
      dst[1] = data[1];
      dst[2] = data[0];
      dst[3] = 255;
    }
  } else {
    for (std::size_t i = 0; i < count; ++i, data += 4, dst += 4) {
      dst[0] = data[1];
      dst[1] = data[2];
      dst[2] = data[3];
      dst[3] = 255;
    }
  }
  return out;
}

// Reads through a shared-memory segment, which spares the copy of every pixel through the socket; nothing
// when the extension is missing or refuses (a remote display), so the caller reads the plain way.
std::optional<DesktopResult<RgbaImage>> grab_shm(const Connection& c, xcb_drawable_t drawable, std::int16_t x,
                                                 std::int16_t y, std::uint16_t w, std::uint16_t h) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c.get(), &xcb_shm_id);
  if (ext == nullptr || ext->present == 0) return std::nullopt;
  const std::size_t size = std::size_t{w} * h * 4;
  const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return std::nullopt;
  void* mem = ::shmat(id, nullptr, SHM_RDONLY);
  if (mem == reinterpret_cast<void*>(-1)) {
    ::shmctl(id, IPC_RMID, nullptr);
    return std::nullopt;
  }
  const xcb_shm_seg_t seg = xcb_generate_id(c.get());
  xcb_generic_error_t* err = xcb_request_check(c.get(), xcb_shm_attach_checked(c.get(), seg, static_cast<std::uint32_t>(id), 0));
  // The segment goes away with its last attachment, whatever happens below.
  ::shmctl(id, IPC_RMID, nullptr);
  if (err != nullptr) {
    std::free(err);
    ::shmdt(mem);
    return std::nullopt;
  }
  auto cookie = xcb_shm_get_image(c.get(), drawable, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0);
  auto reply = x11::wait_reply<xcb_shm_get_image_reply_t>(c, cookie, xcb_shm_get_image_reply, "", "");
  std::optional<DesktopResult<RgbaImage>> out;
  if (reply) {
    out = to_rgba(c, (*reply)->depth, static_cast<const std::uint8_t*>(mem), std::min<std::size_t>((*reply)->size, size), w, h);
  } else if (xcb_connection_has_error(c.get()) != 0) {
    out = std::unexpected(capture_error(reply.error()));
  }
  xcb_shm_detach(c.get(), seg);
  xcb_flush(c.get());
  ::shmdt(mem);
  return out;
}

DesktopResult<RgbaImage> grab(const Connection& c, xcb_drawable_t drawable, std::int32_t x, std::int32_t y,
                              std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0 || w > 0xffff || h > 0xffff) return std::unexpected(capture_error("invalid capture region dimensions"));
  const auto sx = static_cast<std::int16_t>(x), sy = static_cast<std::int16_t>(y);
  const auto sw = static_cast<std::uint16_t>(w), sh = static_cast<std::uint16_t>(h);
  if (auto shm = grab_shm(c, drawable, sx, sy, sw, sh)) return std::move(*shm);
  auto cookie = xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, sx, sy, sw, sh, ~0u);
  auto reply = x11::wait_reply<xcb_get_image_reply_t>(c, cookie, xcb_get_image_reply, "get_image: ", "get_image reply: ");
  if (!reply) return std::unexpected(capture_error(reply.error()));
  return to_rgba(c, (*reply)->depth, xcb_get_image_data(reply->get()),
                 static_cast<std::size_t>(xcb_get_image_data_length(reply->get())), w, h);
}

// RandR 1.5's monitors as the server lists them, their names (a round trip each) only when asked: captures
// do not need them. The reply is decoded from its bytes with every count checked against its length.
DesktopResult<std::vector<Monitor>> randr_monitors(const Connection& c, bool with_names) {
  const auto refused = [] { return std::unexpected(capture_error("RandR did not list the monitors")); };
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c.get(), &xcb_randr_id);
  if (ext == nullptr || ext->present == 0) return refused();
  auto version = x11::Reply<xcb_randr_query_version_reply_t>(
      xcb_randr_query_version_reply(c.get(), xcb_randr_query_version(c.get(), 1, 5), nullptr));
  if (!version || !(version->major_version > 1 || version->minor_version >= 5)) return refused();
  auto reply = x11::Reply<xcb_randr_get_monitors_reply_t>(
      xcb_randr_get_monitors_reply(c.get(), xcb_randr_get_monitors(c.get(), c.screen()->root, 1), nullptr));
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
std::vector<Monitor> read_monitors(const Connection& c, bool with_names = false) {
  std::vector<Monitor> out = randr_monitors(c, with_names).value_or(std::vector<Monitor>{});
  xcb_screen_t* screen = c.screen();
  if (out.empty()) out.push_back({{0, 0, screen->width_in_pixels, screen->height_in_pixels}, false, "screen"});
  const bool marked = std::any_of(out.begin(), out.end(), [](const Monitor& m) { return m.primary; });
  if (!marked) {
    auto origin = std::find_if(out.begin(), out.end(), [](const Monitor& m) { return m.rect.x == 0 && m.rect.y == 0; });
    (origin != out.end() ? *origin : out.front()).primary = true;
  }
  return out;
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
  auto c = connect_display();
  if (!c) return std::unexpected(c.error());
  return read_monitors(*c, true);
}

DesktopResult<std::vector<Monitor>> list_randr_monitors() {
  auto c = connect_display();
  if (!c) return std::unexpected(c.error());
  return randr_monitors(*c, true);
}

DesktopResult<Frame> capture_window(const Target& target) {
  if (!target.is_window()) return std::unexpected(capture_error("window target required; refusing fullscreen substitution"));
  const auto unavailable = [&] {
    return std::unexpected(capture_error(fmt::format("window {} unavailable; check Screen Recording permission", target.hwnd)));
  };
  const auto id = window_id(target.hwnd);
  if (!id) return unavailable();
  auto c = connect_display();
  if (!c) return std::unexpected(c.error());
  auto rect = window_rect(*c, *id);
  if (!rect) return unavailable();
  // The server hands out only the part of a window that lies on the screen; the rest stays transparent.
  xcb_screen_t* screen = c->screen();
  const Span visible = intersect(span_of(*rect), {0, 0, screen->width_in_pixels, screen->height_in_pixels});
  if (visible.empty()) return std::unexpected(capture_error(fmt::format("window {} is outside the screen", target.hwnd)));
  auto piece = grab(*c, *id, static_cast<std::int32_t>(visible.left - rect->x), static_cast<std::int32_t>(visible.top - rect->y),
                    static_cast<std::uint32_t>(visible.right - visible.left), static_cast<std::uint32_t>(visible.bottom - visible.top));
  if (!piece) return std::unexpected(piece.error());
  RgbaImage image;
  if (piece->width == rect->width && piece->height == rect->height) {
    image = std::move(*piece);
  } else {
    image = RgbaImage(rect->width, rect->height);
    overlay(image, *piece, visible.left - rect->x, visible.top - rect->y);
  }
  auto logical = logical_image(std::move(image), rect->width, rect->height);
  if (!logical) return std::unexpected(logical.error());
  return convert_to_frame(std::move(*logical), WindowScope{}, true);
}

DesktopResult<Frame> capture_desktop_region(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || std::uint64_t{width} * height > kMaxCapturePixels) {
    return std::unexpected(capture_error("invalid capture region dimensions"));
  }
  auto c = connect_display();
  if (!c) return std::unexpected(c.error());
  const auto monitors = read_monitors(*c);
  xcb_screen_t* screen = c->screen();
  const Span region{x, y, std::int64_t{x} + width, std::int64_t{y} + height};
  const Span root{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  RgbaImage canvas(width, height);
  bool any = false;
  for (const auto& m : monitors) {
    const Span piece_span = intersect(span_of(m.rect), region);
    if (piece_span.empty()) continue;
    any = true;
    // A monitor defined beyond the screen has no pixels there; that part stays transparent black.
    const Span readable = intersect(piece_span, root);
    if (readable.empty()) continue;
    auto piece = grab(*c, screen->root, static_cast<std::int32_t>(readable.left), static_cast<std::int32_t>(readable.top),
                      static_cast<std::uint32_t>(readable.right - readable.left),
                      static_cast<std::uint32_t>(readable.bottom - readable.top));
    if (!piece) return std::unexpected(piece.error());
    overlay(canvas, *piece, readable.left - x, readable.top - y);
  }
  if (!any) return std::unexpected(capture_error("capture region outside connected displays"));
  return convert_to_frame(std::move(canvas), Region{x, y, width, height}, false);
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
    auto c = connect_display();
    if (!c) return std::unexpected(c.error());
    auto rect = window_rect(*c, *id);
    if (!rect) return unavailable();
    return *rect;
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
    auto c = connect_display();
    if (!c) return std::unexpected(c.error());
    auto primary = primary_of(read_monitors(*c));
    if (!primary) return std::unexpected(capture_error("no monitor found"));
    auto image = grab(*c, c->screen()->root, primary->rect.x, primary->rect.y, primary->rect.width, primary->rect.height);
    if (!image) return std::unexpected(image.error());
    return convert_to_frame(std::move(*image), PrimaryDisplay{}, false);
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
