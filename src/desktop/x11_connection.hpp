#pragma once
// A connection to the X server for one operation, and the reply helpers the desktop layer shares. Included
// by the layer's own sources only (it pulls in xcb).

#include <xcb/xcb.h>

#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velkor::desktop::x11 {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// The text of a connection failure code of xcb_connection_has_error.
std::string connection_error_text(int code);

// The text of an error the server answered: "BadWindow (request 14, resource 0x1200001)".
std::string protocol_error_text(const xcb_generic_error_t& e);

class Connection {
 public:
  // Opens the display named by DISPLAY; the failure is the connection error's text.
  static std::expected<Connection, std::string> open();
  Connection(Connection&& o) noexcept : conn_(o.conn_), screen_number_(o.screen_number_) { o.conn_ = nullptr; }
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  xcb_connection_t* get() const { return conn_; }
  int screen_number() const { return screen_number_; }
  // The default screen the display name selects (the first when it names none that exists).
  xcb_screen_t* screen() const;
  // The first screen of the display.
  xcb_screen_t* first_screen() const;
  // The text for a request whose reply never came: the connection's failure.
  std::string send_failure() const;

 private:
  Connection(xcb_connection_t* c, int n) : conn_(c), screen_number_(n) {}
  xcb_connection_t* conn_;
  int screen_number_;
};

// Waits for a reply. A missing reply with an error is "<reply_prefix><protocol error>", a missing reply
// without one (the connection failed) "<send_prefix><connection error>".
template <typename ReplyT, typename Cookie, typename Fn>
std::expected<Reply<ReplyT>, std::string> wait_reply(const Connection& c, Cookie cookie, Fn reply_fn,
                                                     std::string_view send_prefix, std::string_view reply_prefix) {
  xcb_generic_error_t* err = nullptr;
  Reply<ReplyT> r(reply_fn(c.get(), cookie, &err));
  if (r) return r;
  if (err != nullptr) {
    std::string text = std::string(reply_prefix) + protocol_error_text(*err);
    std::free(err);
    return std::unexpected(std::move(text));
  }
  return std::unexpected(std::string(send_prefix) + c.send_failure());
}

// Interns an atom (created when missing); failures as "intern_atom <name>: " / "intern_atom reply <name>: ".
std::expected<xcb_atom_t, std::string> intern_atom(const Connection& c, std::string_view name);

}  // namespace velkor::desktop::x11
