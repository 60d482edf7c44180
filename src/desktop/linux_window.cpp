#include "desktop/linux_window.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "desktop/x11_connection.hpp"
#include "desktop/x11_decode.hpp"
#include "utils/fs.hpp"
#include "utils/utf8.hpp"

namespace velkor::desktop {
namespace {

using x11::Connection;

constexpr xcb_atom_t kAtomWmName = 39;
constexpr xcb_atom_t kAtomWindow = 33;
constexpr xcb_atom_t kAtomCardinal = 6;
constexpr xcb_atom_t kAtomAny = 0;
constexpr std::uint32_t kTitleLength = 256;  // in 32-bit units: at most 1024 bytes of title
constexpr std::uint32_t kClientListLength = 1024;
constexpr auto kActivationPause = std::chrono::milliseconds(200);

VelkorError tool(std::string text) { return VelkorError::tool(std::move(text)); }

Result<Connection> connect_window_manager() {
  auto c = Connection::open();
  if (c) return std::move(*c);
  // Only a failed connection consults WAYLAND_DISPLAY: a Wayland session with an X server for X11
  // clients works like any X11 desktop.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool is_wayland = wayland != nullptr && is_valid_utf8(wayland);
  const char* message = is_wayland ? "当前桌面环境为 Wayland，窗口管理功能不可用。请切换到 X11 会话。"
                                   : "无法连接 X11 服务，请确认 DISPLAY 环境变量已设置。";
  return fail(tool(fmt::format("{} ({})", message, c.error())));
}

Result<xcb_atom_t> atom(const Connection& c, std::string_view name) {
  auto a = x11::intern_atom(c, name);
  if (!a) return fail(tool(a.error()));
  return *a;
}

// A property read; nothing when it cannot be read (callers fall back quietly).
x11::Reply<xcb_get_property_reply_t> read_property(const Connection& c, xcb_window_t w, xcb_atom_t property,
                                                   xcb_atom_t type, std::uint32_t length) {
  auto cookie = xcb_get_property(c.get(), 0, w, property, type, 0, length);
  return x11::Reply<xcb_get_property_reply_t>(xcb_get_property_reply(c.get(), cookie, nullptr));
}

std::string_view value_bytes(const xcb_get_property_reply_t* r) {
  return {static_cast<const char*>(xcb_get_property_value(r)), static_cast<std::size_t>(xcb_get_property_value_length(r))};
}

// A title of type STRING is ISO 8859-1 (WM_NAME as older toolkits set it); any other is read as UTF-8.
std::optional<std::string> text_of(const xcb_get_property_reply_t* r) {
  if (r == nullptr) return std::nullopt;
  constexpr xcb_atom_t kAtomString = 31;
  return x11::property_text(r->format, r->type == kAtomString ? x11::TextEncoding::Latin1 : x11::TextEncoding::Utf8,
                            value_bytes(r));
}

std::string window_title(const Connection& c, xcb_window_t w) {
  auto net_wm_name = x11::intern_atom(c, "_NET_WM_NAME");
  if (!net_wm_name) return {};
  if (auto t = text_of(read_property(c, w, *net_wm_name, kAtomAny, kTitleLength).get())) return *t;
  return text_of(read_property(c, w, kAtomWmName, kAtomAny, kTitleLength).get()).value_or("");
}

std::optional<std::uint32_t> first_card32(const xcb_get_property_reply_t* r) {
  if (r == nullptr) return std::nullopt;
  const auto values = x11::property_card32s(r->format, value_bytes(r));
  if (!values || values->empty()) return std::nullopt;
  return values->front();
}

std::uint32_t window_pid(const Connection& c, xcb_window_t w) {
  auto pid_atom = x11::intern_atom(c, "_NET_WM_PID");
  if (!pid_atom) return 0;
  return first_card32(read_property(c, w, *pid_atom, kAtomCardinal, 1).get()).value_or(0);
}

std::string process_name(std::uint32_t pid) {
  if (pid == 0) return {};
  auto text = read_text_file(fmt::format("/proc/{}/comm", pid));
  if (!text) return {};
  return std::string(trim_white_space(*text));
}

// The class name of WM_CLASS (its second entry, after the instance name); empty when the window sets none.
std::string window_class(const Connection& c, xcb_window_t w) {
  auto r = read_property(c, w, XCB_ATOM_WM_CLASS, kAtomAny, kTitleLength);
  if (!r) return {};
  const auto names = x11::property_texts(r->format, x11::TextEncoding::Latin1, value_bytes(r.get()));
  if (!names || names->empty()) return {};
  return names->size() > 1 ? (*names)[1] : names->front();
}

// The window's type as the window manager reads _NET_WM_WINDOW_TYPE: its first atom's name without the
// "_NET_WM_WINDOW_TYPE_" lead, lower-cased ("normal", "dialog", "utility"...). A window that states none is
// a dialog when it is transient for another window, else a normal one.
std::string window_type(const Connection& c, xcb_window_t w) {
  constexpr std::string_view kLead = "_NET_WM_WINDOW_TYPE_";
  if (auto type_atom = x11::intern_atom(c, "_NET_WM_WINDOW_TYPE")) {
    if (auto first = first_card32(read_property(c, w, *type_atom, XCB_ATOM_ATOM, 1).get())) {
      x11::Reply<xcb_get_atom_name_reply_t> name(
          xcb_get_atom_name_reply(c.get(), xcb_get_atom_name(c.get(), *first), nullptr));
      if (name) {
        std::string text(xcb_get_atom_name_name(name.get()),
                         static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
        if (text.starts_with(kLead)) text.erase(0, kLead.size());
        for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return sanitize_utf8(text);
      }
    }
  }
  const auto owner = first_card32(read_property(c, w, XCB_ATOM_WM_TRANSIENT_FOR, kAtomWindow, 1).get());
  return owner.value_or(0) != 0 ? "dialog" : "normal";
}

// Whether the window shows: mapped with all its ancestors (an iconified or withdrawn window is unmapped).
bool window_viewable(const Connection& c, xcb_window_t w) {
  x11::Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), w), nullptr));
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

std::expected<Json, std::string> window_record(const Connection& c, xcb_window_t w) {
  auto geometry = x11::wait_reply<xcb_get_geometry_reply_t>(c, xcb_get_geometry(c.get(), w), xcb_get_geometry_reply,
                                                            "get_geometry: ", "get_geometry reply: ");
  if (!geometry) return std::unexpected(geometry.error());
  // The geometry's x and y are relative to the parent, which for a managed window is the window manager's
  // frame; where the window shows on the screen is its origin translated into the root window.
  auto origin = x11::wait_reply<xcb_translate_coordinates_reply_t>(
      c, xcb_translate_coordinates(c.get(), w, (*geometry)->root, 0, 0), xcb_translate_coordinates_reply,
      "translate_coordinates: ", "translate_coordinates reply: ");
  if (!origin) return std::unexpected(origin.error());
  const std::uint32_t pid = window_pid(c, w);
  Json record;
  record["hwnd"] = w;
  record["title"] = window_title(c, w);
  record["x"] = (*origin)->dst_x;
  record["y"] = (*origin)->dst_y;
  record["width"] = (*geometry)->width;
  record["height"] = (*geometry)->height;
  record["process_id"] = pid;
  record["process_name"] = process_name(pid);
  record["visible"] = window_viewable(c, w);
  record["class"] = window_class(c, w);
  record["type"] = window_type(c, w);
  return record;
}

Json envelope(Json result) {
  Json out;
  out["success"] = true;
  out["result"] = std::move(result);
  return out;
}

// Sends what is queued and waits until the server has handled it. The X server may leave the requests of a
// connection that closes right after writing them unhandled until other traffic wakes it, so a move or an
// activation could land long after the call returned. The requests' own errors still go unread.
Result<void> flush(const Connection& c) {
  if (xcb_flush(c.get()) <= 0) return fail(tool("flush: " + c.send_failure()));
  x11::Reply<xcb_get_input_focus_reply_t> sync(
      xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
  if (!sync) return fail(tool("flush: " + c.send_failure()));
  return {};
}

// The active window: the first value of _NET_ACTIVE_WINDOW on the root, nothing when the property is
// missing, of another type or empty.
Result<std::optional<std::uint32_t>> active_window() {
  auto c = connect_window_manager();
  if (!c) return fail(c.error());
  auto active = atom(*c, "_NET_ACTIVE_WINDOW");
  if (!active) return fail(active.error());
  auto cookie = xcb_get_property(c->get(), 0, c->screen()->root, *active, kAtomWindow, 0, 1);
  auto r = x11::wait_reply<xcb_get_property_reply_t>(*c, cookie, xcb_get_property_reply,
                                                     "get_property _NET_ACTIVE_WINDOW: ",
                                                     "get_property reply _NET_ACTIVE_WINDOW: ");
  if (!r) return fail(tool(r.error()));
  return first_card32(r->get());
}

}  // namespace

Result<Json> windows_list() {
  auto c = connect_window_manager();
  if (!c) return fail(c.error());
  auto list_atom = atom(*c, "_NET_CLIENT_LIST");
  if (!list_atom) return fail(list_atom.error());
  auto cookie = xcb_get_property(c->get(), 0, c->screen()->root, *list_atom, kAtomWindow, 0, kClientListLength);
  auto r = x11::wait_reply<xcb_get_property_reply_t>(*c, cookie, xcb_get_property_reply, "get_property: ",
                                                     "get_property reply: ");
  if (!r) return fail(tool(r.error()));
  Json windows = Json::array();
  for (const std::uint32_t id : x11::property_card32s((*r)->format, value_bytes(r->get())).value_or(std::vector<std::uint32_t>{})) {
    if (auto record = window_record(*c, id)) windows.push_back(std::move(*record));
  }
  return envelope(std::move(windows));
}

Result<Json> window_info(std::uint32_t hwnd) {
  auto c = connect_window_manager();
  if (!c) return fail(c.error());
  auto record = window_record(*c, hwnd);
  if (!record) return fail(tool(record.error()));
  return std::move(*record);
}

namespace {
Result<void> configure(std::uint32_t hwnd, std::uint16_t mask, std::uint32_t a, std::uint32_t b) {
  auto c = connect_window_manager();
  if (!c) return fail(c.error());
  const std::uint32_t values[] = {a, b};
  // Unchecked: an error the server raises for the request (a gone window, a refused value) is not awaited.
  xcb_configure_window(c->get(), hwnd, mask, values);
  if (xcb_connection_has_error(c->get()) != 0) return fail(tool("configure_window: " + c->send_failure()));
  return flush(*c);
}
}  // namespace

Result<Json> window_move(std::uint32_t hwnd, std::int32_t x, std::int32_t y) {
  if (auto s = configure(hwnd, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, static_cast<std::uint32_t>(x),
                         static_cast<std::uint32_t>(y));
      !s) {
    return fail(s.error());
  }
  return envelope(Json{{"hwnd", hwnd}, {"x", x}, {"y", y}});
}

Result<Json> window_resize(std::uint32_t hwnd, std::int32_t width, std::int32_t height) {
  if (auto s = configure(hwnd, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, static_cast<std::uint32_t>(width),
                         static_cast<std::uint32_t>(height));
      !s) {
    return fail(s.error());
  }
  return envelope(Json{{"hwnd", hwnd}, {"width", width}, {"height", height}});
}

Result<Json> window_activate(std::uint32_t hwnd) {
  {
    auto c = connect_window_manager();
    if (!c) return fail(c.error());
    auto active = atom(*c, "_NET_ACTIVE_WINDOW");
    if (!active) return fail(active.error());
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = hwnd;
    event.type = *active;
    event.data.data32[0] = 1;  // source: an application
    event.data.data32[1] = 0;  // timestamp: current time
    event.data.data32[2] = 0;  // the requester's active window: none
    xcb_send_event(c->get(), 0, c->first_screen()->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    if (xcb_connection_has_error(c->get()) != 0) return fail(tool("send_event: " + c->send_failure()));
    if (auto s = flush(*c); !s) return fail(s.error());
  }
  std::this_thread::sleep_for(kActivationPause);
  return envelope(Json{{"hwnd", hwnd}, {"foreground", true}});
}

Result<Json> foreground_hwnd() {
  auto active = active_window();
  if (!active) return fail(active.error());
  if (*active) return envelope(Json{{"hwnd", **active}});
  return envelope(Json{{"hwnd", 0}, {"note", kNoActiveWindowNote}});
}

Result<Json> window_is_foreground(std::uint32_t hwnd) {
  auto active = active_window();
  if (!active) return fail(active.error());
  return envelope(Json{{"hwnd", hwnd}, {"foreground", active->has_value() && **active == hwnd}});
}

}  // namespace velkor::desktop
