/*
 * Puts text on the X11 clipboard by owning the CLIPBOARD selection and answering other clients'
 * requests for it. write_text finds or creates one process-wide owner under a global lock, then
 * hands it the text and claims the selection. The owner's own thread waits for X events and
 * answers from the current text, either in one property or chunk by chunk. The caller and that
 * thread share the text pointer under a mutex, while transfer progress belongs to the thread
 * alone. The connection, atoms, window and chunk size must be ready before the thread starts.
 */
#include "desktop/clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "desktop/x11_connection.hpp"
#include "desktop/x11_decode.hpp"

namespace velkor::desktop {
namespace {

using x11::Connection;

// Clipboard failures travel as the InputFailed kind, told apart by the "clipboard: " prefix.
DesktopError clipboard_error(std::string text) { return DesktopError::input_failed("clipboard: " + std::move(text)); }

// These three atoms are predefined by the X protocol with fixed numbers, so they need no
// interning, unlike those in Atoms.
constexpr xcb_atom_t kAtomAtom = 4;
constexpr xcb_atom_t kAtomString = 31;
constexpr xcb_atom_t kAtomInteger = 19;
// Transfers of this many started but never finished (requestors that went away) are dropped.
constexpr std::size_t kMaxTransfers = 64;

struct Atoms {
  xcb_atom_t clipboard, targets, utf8, text, incr, timestamp;
};

// One INCR transfer: the requestor deletes the property after each chunk; the next chunk follows, then
// an empty one.
struct Transfer {
  // Shares ownership of the text as it was when requested, so a later set() or a lost selection
  // does not alter or free it mid-transfer.
  std::shared_ptr<const std::string> text;
  xcb_atom_t type;
  // Bytes already written to the requestor's property.
  std::size_t offset = 0;
};

class SelectionOwner {
 public:
  // The object lives on the heap because its thread captures `this`, so its address must stay
  // fixed. When init() fails, the unique_ptr runs the destructor on the half-built owner.
  static std::expected<std::unique_ptr<SelectionOwner>, std::string> start(std::string display) {
    auto c = Connection::open();
    if (!c) return std::unexpected(c.error());
    std::unique_ptr<SelectionOwner> owner(new SelectionOwner(std::move(*c), std::move(display)));
    if (auto s = owner->init(); !s) return std::unexpected(s.error());
    return owner;
  }

  // The flag is set before the byte is written, so the thread sees it when poll wakes; without the
  // byte it could sleep on with no timeout and join would hang. If init() failed before starting
  // the thread, there is nothing to join.
  ~SelectionOwner() {
    stopping_ = true;
    const char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
    if (thread_.joinable()) thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  const std::string& display() const { return display_; }

  DesktopResult<void> set(std::string_view text) {
    {
      // The text is stored before ownership is claimed, so a request arriving right after the
      // claim already finds it.
      std::lock_guard lock(mutex_);
      text_ = std::make_shared<const std::string>(text);
    }
    xcb_set_selection_owner(conn_.get(), window_, atoms_.clipboard, XCB_CURRENT_TIME);
    // Claiming a selection has no reply of its own, so the owner is read back; this round trip
    // confirms that the server accepted our window.
    auto owner = x11::wait_reply<xcb_get_selection_owner_reply_t>(
        conn_, xcb_get_selection_owner(conn_.get(), atoms_.clipboard), xcb_get_selection_owner_reply,
        "set_selection_owner: ", "get_selection_owner reply: ");
    if (!owner) return std::unexpected(clipboard_error(owner.error()));
    if ((*owner)->owner != window_) return std::unexpected(clipboard_error("another client kept the clipboard"));
    return {};
  }

  bool broken() const { return xcb_connection_has_error(conn_.get()) != 0; }

 private:
  SelectionOwner(Connection c, std::string display) : conn_(std::move(c)), display_(std::move(display)) {}

  std::expected<void, std::string> init() {
    for (auto [name, slot] : {std::pair{"CLIPBOARD", &atoms_.clipboard}, {"TARGETS", &atoms_.targets},
                              {"UTF8_STRING", &atoms_.utf8}, {"TEXT", &atoms_.text}, {"INCR", &atoms_.incr},
                              {"TIMESTAMP", &atoms_.timestamp}}) {
      auto a = x11::intern_atom(conn_, name);
      if (!a) return std::unexpected(a.error());
      *slot = *a;
    }
    // This 1×1 input-only window is never mapped; it exists to own the selection and receive its
    // events.
    window_ = xcb_generate_id(conn_.get());
    xcb_screen_t* screen = conn_.screen();
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(conn_.get(), XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    // Chunks well below the largest request the server takes.
    const std::size_t max_request_bytes = std::size_t{xcb_get_maximum_request_length(conn_.get())} * 4;
    // The server reports its limit in 4-byte units. A limit of 65535 units is 262140 bytes and
    // gives chunks of 65535; 4194303 units would give 4194303 bytes, which is capped at 262144.
    chunk_ = std::min<std::size_t>(max_request_bytes / 4, 256 * 1024);
    xcb_flush(conn_.get());
    if (::pipe2(wake_, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
    // Started last, because serve() reads the fields set above without a lock.
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  void serve() {
    pollfd fds[2] = {{xcb_get_file_descriptor(conn_.get()), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!stopping_) {
      // The queue is drained before poll, since events xcb has already read no longer make the
      // socket readable.
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn_.get())) {
        handle(e);
        std::free(e);
      }
      // Sends the answers buffered by handle() before blocking; otherwise requestors would keep
      // waiting for them.
      xcb_flush(conn_.get());
      if (broken()) return;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    }
  }

  void handle(xcb_generic_event_t* e) {
    // The mask removes the top bit, which marks events sent by another client through SendEvent.
    switch (e->response_type & 0x7f) {
      case XCB_SELECTION_REQUEST: answer(e); break;
      case XCB_SELECTION_CLEAR: {
        // Another client has taken the selection, so the text is dropped; running transfers hold
        // their own reference and can still finish.
        std::lock_guard lock(mutex_);
        text_.reset();
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        const auto& p = *reinterpret_cast<xcb_property_notify_event_t*>(e);
        // Our own writes to the property also raise this event, with the new-value state; reacting
        // to those would send chunks before the requestor had read the previous one.
        if (p.state == XCB_PROPERTY_DELETE) next_chunk(p.window, p.atom);
        break;
      }
      default: break;
    }
  }

  void answer(const xcb_generic_event_t* event) {
    const auto req = x11::decode_selection_request(std::string_view(reinterpret_cast<const char*>(event), 32));
    if (!req) return;
    std::shared_ptr<const std::string> text;
    {
      // Only the pointer is copied under the lock, so set() can replace the text while this answer
      // is being built.
      std::lock_guard lock(mutex_);
      text = text_;
    }
    const x11::ClipboardAtoms atoms{.clipboard = atoms_.clipboard, .targets = atoms_.targets,
                                    .timestamp = atoms_.timestamp, .utf8 = atoms_.utf8, .string = kAtomString,
                                    .text = atoms_.text};
    const auto plan = x11::answer_selection(*req, atoms, text != nullptr, text ? text->size() : 0, chunk_);
    using Kind = x11::SelectionAnswer::Kind;
    switch (plan.kind) {
      case Kind::Refuse: break;
      case Kind::Targets: {
        const xcb_atom_t offered[] = {atoms_.targets, atoms_.timestamp, atoms_.utf8, kAtomString, atoms_.text};
        xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, req->requestor, plan.property, kAtomAtom, 32,
                            std::size(offered), offered);
        break;
      }
      case Kind::Timestamp: {
        const std::uint32_t time = 0;
        xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, req->requestor, plan.property, kAtomInteger, 32, 1, &time);
        break;
      }
      case Kind::Text:
        xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, req->requestor, plan.property, plan.type, 8,
                            static_cast<std::uint32_t>(text->size()), text->data());
        break;
      case Kind::IncrText: start_transfer(req->requestor, plan.property, plan.type, std::move(text)); break;
    }
    // The notification goes out after the property is written, because the requestor reads the
    // property as soon as it is told.
    xcb_selection_notify_event_t note{};
    note.response_type = XCB_SELECTION_NOTIFY;
    note.time = req->time;
    note.requestor = req->requestor;
    note.selection = req->selection;
    note.target = req->target;
    note.property = plan.property;
    xcb_send_event(conn_.get(), 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&note));
  }

  void start_transfer(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, std::shared_ptr<const std::string> text) {
    if (transfers_.size() >= kMaxTransfers) transfers_.erase(transfers_.begin());
    // The requestor's deletions of the property pace the transfer; they reach us as property events.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(conn_.get(), requestor, XCB_CW_EVENT_MASK, &mask);
    // The INCR property announces the size as a 32-bit value, so larger sizes are capped at
    // UINT32_MAX.
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(text->size(), UINT32_MAX));
    xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
    transfers_[{requestor, property}] = Transfer{std::move(text), type, 0};
  }

  // Sends the next piece after each deletion. With 65535-byte chunks, a 150000-byte text goes out
  // as 65535, 65535 and 18930 bytes, then as an empty chunk.
  void next_chunk(xcb_window_t requestor, xcb_atom_t property) {
    auto it = transfers_.find({requestor, property});
    // Deletions of properties without a running transfer, such as after a text sent in one piece,
    // end here.
    if (it == transfers_.end()) return;
    Transfer& t = it->second;
    const std::size_t n = std::min(chunk_, t.text->size() - t.offset);
    xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, requestor, property, t.type, 8,
                        static_cast<std::uint32_t>(n), t.text->data() + t.offset);
    t.offset += n;
    if (n == 0) {
      // The empty chunk ends the transfer; stop listening to the requestor.
      const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
      xcb_change_window_attributes(conn_.get(), requestor, XCB_CW_EVENT_MASK, &none);
      transfers_.erase(it);
    }
  }

  Connection conn_;
  std::string display_;
  Atoms atoms_{};
  xcb_window_t window_ = 0;
  std::size_t chunk_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  // Guarded by mutex_; null until the first set() and again after the selection is lost.
  std::shared_ptr<const std::string> text_;
  std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers_;  // touched by the serving thread only
};

// The owner for the current display, made again when DISPLAY changed or its connection broke.
std::mutex g_owner_mutex;
std::unique_ptr<SelectionOwner> g_owner;

}  // namespace

DesktopResult<void> write_text(std::string_view text) {
  const char* d = std::getenv("DISPLAY");
  const std::string display = d != nullptr ? d : "";
  std::lock_guard lock(g_owner_mutex);
  // The old owner is destroyed first, which joins its thread and closes its pipe, before another
  // is started for the current display.
  if (g_owner && (g_owner->display() != display || g_owner->broken())) g_owner.reset();
  if (!g_owner) {
    auto owner = SelectionOwner::start(display);
    if (!owner) return std::unexpected(clipboard_error("cannot connect to the X server: " + owner.error()));
    g_owner = std::move(*owner);
  }
  return g_owner->set(text);
}

}  // namespace velkor::desktop
