/*
 * Sends pointer, button, wheel, key and text input to an X display. The free functions first check
 * and translate their arguments, then pass a closure through run to InputDevice::with_input, which
 * takes the lock, gets the backend from ready() and calls the closure with it. XdoBackend carries
 * the operation out through libxdo, and through its own keyboard bindings for characters outside
 * ASCII. Multi-step operations take the lock anew for each step, except a hot key, whose chord is
 * one closure. The lock is not recursive, so nothing that calls with_input may run inside such a
 * closure.
 */
#include "desktop/input.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <unordered_set>

#include <utf8.h>

#include <fmt/format.h>

extern "C" {
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <xdo.h>
}
// Xlib's macros would rename the program's own types below.
#undef Status
#undef Bool

#include "utils/locked.hpp"

namespace velkor::desktop {
namespace {

DesktopError input_error(std::string text) { return DesktopError::input_failed(std::move(text)); }

// Per character of typed text: the pause libxdo's own tool uses, short enough for a sentence and long
// enough for clients to read each temporarily mapped key.
constexpr useconds_t kTypeDelayMicros = 12000;
// Before keys just pressed are bound to other characters (texts with more distinct unmapped characters
// than spare keycodes).
constexpr useconds_t kRebindPauseMicros = 100000;

// Has no lock of its own: the binding tables and the use clock change during text entry and rely
// on the caller holding the InputDevice lock.
class XdoBackend final : public InputBackend {
 public:
  explicit XdoBackend(xdo_t* xdo) : xdo_(xdo) {}
  ~XdoBackend() override {
    // Empties every keycode bound here, so that the keyboard map no longer carries the characters.
    // The XSync below makes the server process these requests before the connection is given up.
    for (const auto& b : bound_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(xdo_->xdpy, b.keycode, 2, none, 1);
    }
    XSync(xdo_->xdpy, False);
    xdo_free(xdo_);
  }

  DesktopResult<void> move_to(std::int32_t x, std::int32_t y) override {
    if (xdo_move_mouse(xdo_, x, y, 0) != XDO_SUCCESS) return std::unexpected(input_error(fmt::format("moving the pointer to ({}, {}) failed", x, y)));
    return {};
  }

  DesktopResult<Point> position() override {
    int x = 0, y = 0, screen = 0;
    if (xdo_get_mouse_location(xdo_, &x, &y, &screen) != XDO_SUCCESS) return std::unexpected(input_error("reading the pointer position failed"));
    return Point{x, y};
  }

  DesktopResult<void> button(MouseButton b, Press press) override { return button_number(number(b), press); }

  DesktopResult<void> key(const InputKey& k, Press press) override {
    int rc = XDO_SUCCESS;
    switch (press) {
      case Press::Down: rc = xdo_send_keysequence_window_down(xdo_, CURRENTWINDOW, k.keysym.c_str(), 0); break;
      case Press::Up: rc = xdo_send_keysequence_window_up(xdo_, CURRENTWINDOW, k.keysym.c_str(), 0); break;
      case Press::Click: rc = xdo_send_keysequence_window(xdo_, CURRENTWINDOW, k.keysym.c_str(), 0); break;
    }
    if (rc != XDO_SUCCESS) return std::unexpected(input_error(fmt::format("sending key {} failed", k.keysym)));
    return {};
  }

  DesktopResult<void> scroll(std::int32_t steps, bool horizontal) override {
    // X reports wheel steps as clicks of buttons 4 (up), 5 (down), 6 (left) and 7 (right).
    const int b = horizontal ? (steps < 0 ? 6 : 7) : (steps < 0 ? 4 : 5);
    // Widened before negating, because the smallest 32-bit value has no positive 32-bit
    // counterpart: -2147483648 becomes 2147483648 here.
    const std::int64_t n = steps < 0 ? -std::int64_t{steps} : steps;
    for (std::int64_t i = 0; i < n; ++i) {
      // A failed click ends the scroll at once; the steps already sent stay in effect.
      if (auto r = button_number(b, Press::Click); !r) return r;
    }
    return {};
  }

  DesktopResult<void> text(std::string_view text) override {
    // The whole text is checked before anything is typed, so malformed input types nothing, and
    // utf8::next below cannot meet a bad sequence.
    if (!utf8::is_valid(text.begin(), text.end())) return std::unexpected(input_error("the text is not valid UTF-8"));
    // ASCII goes through libxdo, which finds those characters on the keyboard map it read at start; the
    // rest through keys bound for them here.
    std::string mapped;
    // At most one of the two buffers holds text at a time, because each branch below empties the
    // other before adding to its own. That keeps the characters in order: "naïve" is typed as "na"
    // through libxdo, then ï through a bound key, then "ve" through libxdo.
    std::vector<std::uint32_t> unmapped;
    const auto flush_mapped = [&]() -> DesktopResult<void> {
      if (mapped.empty()) return {};
      const int rc = xdo_enter_text_window(xdo_, CURRENTWINDOW, mapped.c_str(), kTypeDelayMicros);
      mapped.clear();
      if (rc != XDO_SUCCESS) return std::unexpected(input_error("typing the text failed"));
      return {};
    };
    for (auto it = text.begin(); it != text.end();) {
      const auto start = it;
      const std::uint32_t cp = utf8::next(it, text.end());
      if (cp == '\n' || cp == '\t' || (cp >= 0x20 && cp < 0x7f)) {
        if (auto r = type_bound(unmapped); !r) return r;
        mapped.append(start, it);
      } else {
        if (auto r = flush_mapped(); !r) return r;
        unmapped.push_back(cp);
      }
    }
    // Only one of these last two calls has anything to type; the other returns at once on its
    // empty buffer.
    if (auto r = type_bound(unmapped); !r) return r;
    return flush_mapped();
  }

 private:
  static int number(MouseButton b) {
    switch (b) {
      case MouseButton::Left: return 1;
      case MouseButton::Middle: return 2;
      case MouseButton::Right: return 3;
    }
    return 1;
  }

  DesktopResult<void> button_number(int b, Press press) {
    int rc = XDO_SUCCESS;
    switch (press) {
      case Press::Down: rc = xdo_mouse_down(xdo_, CURRENTWINDOW, b); break;
      case Press::Up: rc = xdo_mouse_up(xdo_, CURRENTWINDOW, b); break;
      case Press::Click: rc = xdo_click_window(xdo_, CURRENTWINDOW, b); break;
    }
    if (rc != XDO_SUCCESS) return std::unexpected(input_error(fmt::format("mouse button {} failed", b)));
    return {};
  }

  // Printable ASCII and Latin-1 characters have keysyms equal to their code points, so é (U+00E9)
  // gives 0xE9. Others use X's Unicode range, the code point with 0x01000000 set: € (U+20AC) gives
  // 0x010020AC.
  static KeySym keysym_for(std::uint32_t cp) {
    if (cp == '\n') return XK_Return;
    if (cp == '\t') return XK_Tab;
    if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
    return 0x01000000 | cp;
  }

  // Keycodes the keyboard map leaves empty, which text entry may bind.
  std::vector<KeyCode> spare_keycodes() const {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(xdo_->xdpy, &min, &max);
    // The map is one flat array with `per` keysyms for each keycode, starting at `min`. With min 8
    // and per 7, keycode 10 owns entries 14 to 20. A keycode counts as spare only when its whole
    // row is NoSymbol.
    KeySym* map = XGetKeyboardMapping(xdo_->xdpy, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<KeyCode> out;
    if (map == nullptr) return out;
    for (int kc = min; kc <= max; ++kc) {
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && map[(kc - min) * per + i] == NoSymbol;
      if (empty) out.push_back(static_cast<KeyCode>(kc));
    }
    XFree(map);
    return out;
  }

  // Types characters the keyboard map lacks by binding each to a spare keycode and pressing that. The
  // bindings stay until the keycode is needed for another character: a client translates a key press with
  // the map as it is when it reads the event, so undoing a binding right after the press (as libxdo does)
  // loses characters whenever the client reads late.
  DesktopResult<void> type_bound(std::vector<std::uint32_t>& cps) {
    // Works in batches: bind as many characters as there are keycodes for, then press them all.
    // With 3 spare keycodes and 5 distinct new characters, the first batch types 3, and the second
    // rebinds the two least recently used keycodes. The list is cleared only on full success; the
    // caller gives up on an error.
    if (cps.empty()) return {};
    Display* dpy = xdo_->xdpy;
    std::size_t i = 0;
    while (i < cps.size()) {
      // Keycodes already promised to a character of this batch. Rebinding one before its press
      // would type the later character in place of the earlier one.
      std::unordered_set<KeyCode> in_batch;
      std::vector<KeyCode> keys;
      for (; i < cps.size(); ++i) {
        auto code = bind(keysym_for(cps[i]), in_batch);
        // `i` stays on the character that found no keycode, so the next batch starts with it.
        if (!code) break;
        in_batch.insert(*code);
        keys.push_back(*code);
      }
      // A fresh batch excludes no keycode, so failing on its first character means there is
      // neither a spare keycode nor an earlier binding to reuse. Returning here also keeps the
      // outer loop from spinning without progress.
      if (keys.empty()) return std::unexpected(input_error("no spare key code to type the text with"));
      // Waits until the server has processed the new bindings, so that they are in place before
      // the first press.
      XSync(dpy, False);
      for (KeyCode kc : keys) {
        if (XTestFakeKeyEvent(dpy, kc, True, CurrentTime) == 0 || XTestFakeKeyEvent(dpy, kc, False, CurrentTime) == 0) {
          return std::unexpected(input_error("typing the text failed"));
        }
        XFlush(dpy);
        ::usleep(kTypeDelayMicros);
      }
      XSync(dpy, False);
      if (i < cps.size()) ::usleep(kRebindPauseMicros);  // the next batch rebinds keys just pressed
    }
    cps.clear();
    return {};
  }

  // The keycode bound to `sym`, binding one when needed; nothing when every usable keycode is taken by
  // this batch already.
  std::optional<KeyCode> bind(KeySym sym, const std::unordered_set<KeyCode>& in_batch) {
    // A character that is still bound reuses its keycode, even twice within one batch. Renewing
    // its use number moves it to the back of the queue for rebinding.
    for (auto& b : bound_) {
      if (b.sym == sym) {
        b.last_use = ++use_clock_;
        return b.keycode;
      }
    }
    // The map is read once, on the first character that needs a binding. From then on a keycode
    // leaves spare_ as it enters bound_, so none is handed out twice.
    if (!spare_scanned_) {
      spare_ = spare_keycodes();
      spare_scanned_ = true;
    }
    KeyCode code = 0;
    if (!spare_.empty()) {
      code = spare_.back();
      spare_.pop_back();
      bound_.push_back({code, sym, ++use_clock_});
    } else {
      Bound* oldest = nullptr;
      for (auto& b : bound_) {
        // With no spare left, the least recently used binding outside this batch gives way.
        if (!in_batch.contains(b.keycode) && (oldest == nullptr || b.last_use < oldest->last_use)) oldest = &b;
      }
      if (oldest == nullptr) return std::nullopt;
      code = oldest->keycode;
      *oldest = {code, sym, ++use_clock_};
    }
    // The same keysym goes in the plain and the shifted column, so the key gives the same
    // character with or without Shift.
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(xdo_->xdpy, code, 2, syms, 1);
    return code;
  }

  struct Bound {
    KeyCode keycode;
    KeySym sym;
    // Value of use_clock_ at the latest use; a smaller number means an older use.
    std::uint64_t last_use;
  };

  xdo_t* xdo_;
  std::vector<Bound> bound_;
  std::vector<KeyCode> spare_;
  bool spare_scanned_ = false;
  std::uint64_t use_clock_ = 0;
};

// Returns the error as plain text; InputDevice::ready adds its own prefix. An unset DISPLAY is
// shown as an empty name.
std::expected<std::unique_ptr<InputBackend>, std::string> make_xdo() {
  xdo_t* xdo = xdo_new(nullptr);
  if (xdo == nullptr) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(fmt::format("cannot open display \"{}\"", display != nullptr ? display : ""));
  }
  return std::make_unique<XdoBackend>(xdo);
}

// T has to be named at the call, because it cannot be deduced from a lambda that still has to
// become a std::function.
template <typename T>
DesktopResult<T> run(InputDevice& device, const std::function<DesktopResult<T>(InputBackend&)>& op) {
  return device.with_input<T>(op);
}

DesktopResult<void> click_with(InputDevice& device, std::int32_t x, std::int32_t y, MouseButton b) {
  // The button is not pressed when the move fails, so a click never lands at the old position.
  if (auto r = move_to(x, y, device); !r) return r;
  return run<void>(device, [&](InputBackend& in) { return in.button(b, Press::Click); });
}

}  // namespace

// Called by with_input with the mutex held, which guards both poisoned_ and backend_. A failed
// factory leaves backend_ empty, and that is what makes the next operation try again.
DesktopResult<InputBackend*> InputDevice::ready() {
  if (poisoned_) return std::unexpected(input_error(std::string("input lock: ") + kPoisonedLockText));
  if (!backend_) {
    auto made = factory_();
    if (!made) return std::unexpected(input_error("input initialization failed: " + made.error()));
    backend_ = std::move(*made);
  }
  return backend_.get();
}

InputDevice& process_input() {
  static InputDevice device(make_xdo);
  return device;
}

HeldInput::~HeldInput() {
  while (release_last()) {
  }
}

bool HeldInput::release_last() {
  // The button is taken off the list before its release is tried, so the destructor's loop ends
  // even when every release fails.
  if (held_.empty()) return false;
  const MouseButton b = held_.back();
  held_.pop_back();
  auto r = device_.with_input<void>([&](InputBackend& in) { return in.button(b, Press::Up); });
  // A later failure replaces an earlier one in the slot.
  if (!r) error_ = r.error();
  return true;
}

DesktopResult<void> move_to(std::int32_t x, std::int32_t y, InputDevice& device) {
  return run<void>(device, [&](InputBackend& in) { return in.move_to(x, y); });
}

DesktopResult<Point> position(InputDevice& device) {
  return run<Point>(device, [](InputBackend& in) { return in.position(); });
}

DesktopResult<void> click(std::int32_t x, std::int32_t y, InputDevice& device) { return click_with(device, x, y, MouseButton::Left); }
DesktopResult<void> right_click(std::int32_t x, std::int32_t y, InputDevice& device) { return click_with(device, x, y, MouseButton::Right); }
DesktopResult<void> middle_click(std::int32_t x, std::int32_t y, InputDevice& device) { return click_with(device, x, y, MouseButton::Middle); }

DesktopResult<void> scroll(std::string_view direction, std::int32_t amount, InputDevice& device) {
  auto steps = scroll_delta(direction, amount);
  if (!steps) return std::unexpected(steps.error());
  const bool horizontal = scroll_is_horizontal(direction);
  return run<void>(device, [&](InputBackend& in) { return in.scroll(*steps, horizontal); });
}

DesktopResult<void> drag(Point start, Point end, std::stop_token stop, InputDevice& device) {
  if (auto r = move_to(start.x, start.y, device); !r) return r;
  // Must be declared before `held`: on an early return the destructor of `held` may still write to
  // it, and locals are destroyed in reverse order.
  std::optional<DesktopError> release_error;
  HeldInput held(device, release_error);
  // Recorded before the press, so a press that reports failure is still followed by a release.
  held.push(MouseButton::Left);
  if (auto r = run<void>(device, [](InputBackend& in) { return in.button(MouseButton::Left, Press::Down); }); !r) return r;
  for (const Point& p : drag_path(start.x, start.y, end.x, end.y, kDragSteps)) {
    if (auto r = move_to(p.x, p.y, device); !r) return r;
    // Checked after each move, so even a stop requested beforehand lets the pointer reach the
    // first point of the path.
    if (stop.stop_requested()) return std::unexpected(input_error("drag cancelled"));
    std::this_thread::sleep_for(kDragStepPause);
  }
  // Released here rather than in the destructor so that a failure can still be returned. On the
  // early returns above, the first error is the one reported.
  held.release_last();
  if (release_error) return std::unexpected(*release_error);
  return {};
}

// The name becomes a key code and then a keysym name, as "Enter" gives 13 and then "Return". An
// unknown name fails before the device is touched.
DesktopResult<void> press_key(std::string_view name, InputDevice& device) {
  auto code = key_to_vk(name);
  if (!code) return std::unexpected(code.error());
  auto key = vk_to_input_key(*code);
  if (!key) return std::unexpected(key.error());
  return run<void>(device, [&](InputBackend& in) { return in.key(*key, Press::Click); });
}

DesktopResult<void> hotkey(const std::vector<std::string>& names, InputDevice& device) {
  // Every name is resolved before the lock is taken, so a bad name late in the list leaves no key
  // pressed.
  if (auto v = validate_keys(names); !v) return v;
  std::vector<InputKey> keys;
  for (const auto& n : names) {
    auto code = key_to_vk(n);
    if (!code) return std::unexpected(code.error());
    auto key = vk_to_input_key(*code);
    if (!key) return std::unexpected(key.error());
    keys.push_back(std::move(*key));
  }
  return run<void>(device, [&](InputBackend& in) -> DesktopResult<void> {
    std::optional<DesktopError> failure;
    std::size_t pressed = 0;
    for (const auto& k : keys) {
      ++pressed;  // recorded before the press, so a key whose press failed is released too
      if (auto r = in.key(k, Press::Down); !r) {
        failure = r.error();
        break;
      }
    }
    // Releases go on after a failure, and the first error is kept. For ctrl and c the order is
    // Control_L down, c down, c up, Control_L up.
    while (pressed > 0) {
      --pressed;
      if (auto r = in.key(keys[pressed], Press::Up); !r && !failure) failure = r.error();
    }
    if (failure) return std::unexpected(*failure);
    return {};
  });
}

// The lock is held until the last character is typed, pauses included, so a long text keeps all
// other input on this device waiting.
DesktopResult<void> type_text(std::string_view text, InputDevice& device) {
  return run<void>(device, [&](InputBackend& in) { return in.text(text); });
}

}  // namespace velkor::desktop
