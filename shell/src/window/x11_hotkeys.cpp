/*
 * Supplies X11 timestamps for raising windows and registers system-wide shortcuts by grabbing keys
 * on the root window. A shortcut's text is parsed into modifiers and a keysym, the keysym becomes
 * a keycode, and a successful grab is recorded in Impl. A GDK filter on the root window matches
 * key presses against these records and calls the handler. The filter holds a raw pointer to Impl,
 * so it has to be removed before Impl is destroyed.
 */
#include "src/window/x11_hotkeys.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cctype>
#include <vector>

namespace velkor::shell::window {

// Asks the server for its present time. Gives 0 when the widget has no GdkWindow yet or the
// display is not X11, which present_now takes as no time known.
std::uint32_t x_server_time(void* gtk_window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk_window));
  return gdk != nullptr && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : 0;
}

// Window managers may refuse focus to a request whose time is older than the last user action, so
// a fresh server time is passed where there is one.
void present_now(void* gtk_window) {
  GtkWindow* window = GTK_WINDOW(gtk_window);
  if (const std::uint32_t now = x_server_time(gtk_window); now != 0) {
    gtk_window_present_with_time(window, now);
  } else {
    gtk_window_present(window);
  }
}

// The time of the last user interaction as GDK has recorded it, not the present time; 0 outside
// X11.
std::uint32_t x_user_time(void* gtk_widget) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gtk_widget));
  return display != nullptr && GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_user_time(display) : 0;
}

struct X11Hotkeys::Impl {
  struct Grabbed {
    // Without the lock bits, as on_root_event compares it with a state that has them masked out.
    unsigned modifiers;
    KeyCode code;
    std::string text;
  };
  std::vector<Grabbed> grabs;
  std::function<void(std::string)> handler;
  bool filter_installed = false;
};

namespace {

// NumLock and CapsLock must not stop a shortcut from firing.
constexpr unsigned kIgnoredMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* impl = static_cast<X11Hotkeys::Impl*>(data);
  auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type != KeyPress) return GDK_FILTER_CONTINUE;
  // Keeps the four modifiers a shortcut can name. With NumLock on, Control+K arrives as
  // ControlMask | Mod2Mask and is reduced to ControlMask, which then equals the recorded value.
  const unsigned state = ev->xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
  for (const auto& key : impl->grabs) {
    if (key.code == ev->xkey.keycode && key.modifiers == state) {
      if (impl->handler) impl->handler(key.text);
      return GDK_FILTER_REMOVE;
    }
  }
  return GDK_FILTER_CONTINUE;
}

struct Parsed {
  unsigned modifiers = 0;
  KeySym sym = NoSymbol;
  std::string text;
};

// Modifiers may come in any order and case, and the text is rebuilt in a fixed order:
// "Ctrl+Shift+Keyk" becomes "shift+control+KeyK". Only digits and letters are accepted as keys,
// written "Digit5" or "KeyK".
std::optional<Parsed> parse_shortcut(std::string_view text) {
  Parsed out;
  std::string key;
  std::size_t start = 0;
  // `<=` lets a final '+' yield one more, empty part: "ctrl+" ends with an empty key and is
  // refused.
  while (start <= text.size()) {
    auto end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    std::string part(text.substr(start, end - start));
    std::string low = part;
    for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (low == "shift") out.modifiers |= ShiftMask;
    else if (low == "control" || low == "ctrl") out.modifiers |= ControlMask;
    else if (low == "alt") out.modifiers |= Mod1Mask;
    else if (low == "super") out.modifiers |= Mod4Mask;
    else key = part;
    start = end + 1;
  }
  if (key.size() == 6 && key.starts_with("Digit") && std::isdigit(static_cast<unsigned char>(key[5]))) {
    out.sym = XK_0 + (key[5] - '0');
  } else if (key.size() == 4 && key.starts_with("Key") && std::isalpha(static_cast<unsigned char>(key[3]))) {
    out.sym = XK_a + (std::tolower(static_cast<unsigned char>(key[3])) - 'a');
    key[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[3])));
  } else {
    return std::nullopt;
  }
  if (out.modifiers & ShiftMask) out.text += "shift+";
  if (out.modifiers & ControlMask) out.text += "control+";
  if (out.modifiers & Mod1Mask) out.text += "alt+";
  if (out.modifiers & Mod4Mask) out.text += "super+";
  out.text += key;
  return out;
}

}  // namespace

X11Hotkeys::X11Hotkeys() : impl_(std::make_unique<Impl>()) {}

X11Hotkeys::~X11Hotkeys() {
  // Done before the early return below, as the filter may not outlive the Impl it points to.
  if (impl_->filter_installed) gdk_window_remove_filter(gdk_get_default_root_window(), on_root_event, impl_.get());
  // The keys go back to the desktop: another program (or a later copy of this one) may take them.
  GdkDisplay* display = gdk_display_get_default();
  if (impl_->grabs.empty() || display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const Window root = DefaultRootWindow(x);
  gdk_x11_display_error_trap_push(display);
  for (const auto& key : impl_->grabs) {
    for (unsigned extra : kIgnoredMasks) XUngrabKey(x, key.code, key.modifiers | extra, root);
  }
  XSync(x, False);
  gdk_x11_display_error_trap_pop_ignored(display);
}

// The filter reads the handler at each key press, so it can be set or replaced before or after
// grabbing.
void X11Hotkeys::set_handler(std::function<void(std::string)> handler) { impl_->handler = std::move(handler); }

// Returns nothing on success and the error's text on failure.
std::optional<std::string> X11Hotkeys::grab(std::string_view shortcut) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return "global shortcut " + std::string(shortcut) + ": no X11 display";
  const auto parsed = parse_shortcut(shortcut);
  if (!parsed) return "global shortcut " + std::string(shortcut) + ": unknown key";
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const KeyCode code = XKeysymToKeycode(x, parsed->sym);
  if (code == 0) return "global shortcut " + parsed->text + ": the keyboard has no such key";
  const Window root = DefaultRootWindow(x);
  gdk_x11_display_error_trap_push(display);
  // X matches a grab's modifiers exactly, so the key is grabbed once per lock combination, four
  // times in all. The async modes keep keyboard events flowing during the grab.
  for (unsigned extra : kIgnoredMasks) XGrabKey(x, code, parsed->modifiers | extra, root, True, GrabModeAsync, GrabModeAsync);
  // X errors arrive later than the call that caused them; the sync brings them in while the trap
  // is still set.
  XSync(x, False);
  if (gdk_x11_display_error_trap_pop(display) != 0) {
    // Some of the four grabs may have succeeded, so all are released; otherwise the key would stay
    // taken with no record of it.
    gdk_x11_display_error_trap_push(display);
    for (unsigned extra : kIgnoredMasks) XUngrabKey(x, code, parsed->modifiers | extra, root);
    XSync(x, False);
    gdk_x11_display_error_trap_pop_ignored(display);
    return "global shortcut " + parsed->text + " is taken by another program";
  }
  impl_->grabs.push_back({parsed->modifiers, code, parsed->text});
  if (!impl_->filter_installed) {
    gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, impl_.get());
    impl_->filter_installed = true;
  }
  return std::nullopt;
}

}  // namespace velkor::shell::window
