#include "desktop/x11_connection.hpp"

#include <fmt/format.h>

namespace velkor::desktop::x11 {

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "connection to the X server failed (socket, pipe or stream error)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "extension not supported by the X server";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request longer than the X server accepts";
    case XCB_CONN_CLOSED_PARSE_ERR: return "cannot open display: DISPLAY is unset or malformed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED: return "file descriptor passing failed";
    default: return fmt::format("X connection error {}", code);
  }
}

std::string protocol_error_text(const xcb_generic_error_t& e) {
  static constexpr const char* kNames[] = {
      "Success", "BadRequest", "BadValue", "BadWindow", "BadPixmap", "BadAtom", "BadCursor", "BadFont",
      "BadMatch", "BadDrawable", "BadAccess", "BadAlloc", "BadColor", "BadGC", "BadIDChoice", "BadName",
      "BadLength", "BadImplementation"};
  const std::string name = e.error_code < std::size(kNames) ? kNames[e.error_code] : fmt::format("error {}", e.error_code);
  return fmt::format("{} (request {}, resource 0x{:x})", name, e.major_code, e.resource_id);
}

std::expected<Connection, std::string> Connection::open() {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  if (const int code = xcb_connection_has_error(c); code != 0) {
    xcb_disconnect(c);
    return std::unexpected(connection_error_text(code));
  }
  return Connection(c, screen);
}

Connection::~Connection() {
  if (conn_ != nullptr) xcb_disconnect(conn_);
}

xcb_screen_t* Connection::screen() const {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
    if (i == screen_number_) return it.data;
  }
  return first_screen();
}

xcb_screen_t* Connection::first_screen() const { return xcb_setup_roots_iterator(xcb_get_setup(conn_)).data; }

std::string Connection::send_failure() const {
  const int code = xcb_connection_has_error(conn_);
  return code != 0 ? connection_error_text(code) : "no reply from the X server";
}

std::expected<xcb_atom_t, std::string> intern_atom(const Connection& c, std::string_view name) {
  auto cookie = xcb_intern_atom(c.get(), 0, static_cast<std::uint16_t>(name.size()), name.data());
  auto r = wait_reply<xcb_intern_atom_reply_t>(c, cookie, xcb_intern_atom_reply, fmt::format("intern_atom {}: ", name),
                                               fmt::format("intern_atom reply {}: ", name));
  if (!r) return std::unexpected(r.error());
  return (*r)->atom;
}

}  // namespace velkor::desktop::x11
