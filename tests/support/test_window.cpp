// The painted test window of the desktop tests (see x_display.hpp for its colours, log lines and commands).
//   velkor_test_window --title T --x X --y Y --width W --height H [--managed 0]

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One connection, window and graphics context, shared by the painting, the commands and the event
// loop; main sets them up before any of these run.
xcb_connection_t* conn = nullptr;
xcb_window_t win = 0;
xcb_gcontext_t gc = 0;
// The size inside the window: first from the arguments, then from each configure event, so that
// painting and the reported size follow a resize.
int width = 200, height = 150;
// Rows of per_keycode keysyms, one row for each keycode from min_keycode on.
std::vector<xcb_keysym_t> keymap;
int min_keycode = 8, per_keycode = 1;

// Flushed line by line, since output to a pipe is otherwise held back in a buffer and a test
// waiting for the line would not see it.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Creates the atom if the server does not know it yet (only_if_exists is 0), so XCB_NONE comes
// back only when the request fails. Each call waits for a reply from the server.
xcb_atom_t atom(const char* name) {
  auto* r = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r != nullptr ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

// Run at the start and again whenever the server announces a changed mapping. Without a reply the
// keysyms read earlier stay in place.
void load_keymap() {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  min_keycode = setup->min_keycode;
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto* r = xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, static_cast<uint8_t>(count)), nullptr);
  if (r == nullptr) return;
  per_keycode = r->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
  keymap.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r));
  std::free(r);
}

// Takes the first keysym of the key's row, whatever modifiers are held: with min_keycode 8 and
// per_keycode 7, code 38 reads index (38 - 8) * 7 = 210. An index past the end, as when no map was
// loaded, gives 0.
xcb_keysym_t keysym_of(xcb_keycode_t code) {
  const std::size_t i = static_cast<std::size_t>(code - min_keycode) * per_keycode;
  return i < keymap.size() ? keymap[i] : 0;
}

// What the window shows: its four quadrants, one colour, or a line of glyphs in black on white.
enum class Look { Quadrants, Fill, Text };
Look look = Look::Quadrants;
uint32_t fill_colour = 0;
std::string glyph_text;
int text_x = 0, text_y = 0, text_scale = 1;

// A 5 × 7 bitmap font of the few glyphs the text searches read, one string per row ('#' = ink).
const char* glyph_rows(char c) {
  switch (c) {
    case 'O': return " ### #   ##   ##   ##   ##   # ### ";
    case 'K': return "#   ##  # # #  ##   # #  #  # #   #";
    case 'A': return " ### #   ##   #######   ##   ##   #";
    case 'B': return "#### #   ##   ##### #   ##   ##### ";
    default: return nullptr;
  }
}

void paint_text() {
  const uint32_t white = 0xffffff, black = 0x000000;
  xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &white);
  const xcb_rectangle_t all{0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
  xcb_poly_fill_rectangle(conn, win, gc, 1, &all);
  xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &black);
  std::vector<xcb_rectangle_t> ink;
  // At scale 3 a glyph takes 21 pixels, so column 2 of the second glyph starts at text_x + 21 + 6.
  const int pitch = 7 * text_scale;  // five columns of ink and two of space
  for (std::size_t i = 0; i < glyph_text.size(); ++i) {
    const char* rows = glyph_rows(glyph_text[i]);
    // A character without a glyph draws nothing but keeps its place, because the position comes
    // from the index i.
    if (rows == nullptr) continue;
    for (int r = 0; r < 7; ++r) {
      for (int col = 0; col < 5; ++col) {
        // The rows lie end to end, five characters each: the crossbar of 'A' is row 3, at indices
        // 15 to 19.
        if (rows[r * 5 + col] != '#') continue;
        ink.push_back({static_cast<int16_t>(text_x + static_cast<int>(i) * pitch + col * text_scale),
                       static_cast<int16_t>(text_y + r * text_scale), static_cast<uint16_t>(text_scale),
                       static_cast<uint16_t>(text_scale)});
      }
    }
  }
  // All ink goes out in one request; text without a single known glyph leaves just the white
  // ground.
  if (!ink.empty()) xcb_poly_fill_rectangle(conn, win, gc, static_cast<uint32_t>(ink.size()), ink.data());
}

// Draws the current look over the whole window, from a command or from an expose or configure
// event. It flushes but does not wait for the server; a command that reports "painted" calls sync
// afterwards.
void paint() {
  if (look == Look::Fill) {
    xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &fill_colour);
    const xcb_rectangle_t all{0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
    xcb_poly_fill_rectangle(conn, win, gc, 1, &all);
    xcb_flush(conn);
    return;
  }
  if (look == Look::Text) {
    paint_text();
    xcb_flush(conn);
    return;
  }
  const uint32_t colours[4] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
  // The right and lower quadrants take what the halving leaves over: a width of 201 splits into
  // 100 and 101, so no strip at the edge stays unpainted.
  const int hw = width / 2, hh = height / 2;
  const xcb_rectangle_t rects[4] = {
      {0, 0, static_cast<uint16_t>(hw), static_cast<uint16_t>(hh)},
      {static_cast<int16_t>(hw), 0, static_cast<uint16_t>(width - hw), static_cast<uint16_t>(hh)},
      {0, static_cast<int16_t>(hh), static_cast<uint16_t>(hw), static_cast<uint16_t>(height - hh)},
      {static_cast<int16_t>(hw), static_cast<int16_t>(hh), static_cast<uint16_t>(width - hw), static_cast<uint16_t>(height - hh)}};
  for (int i = 0; i < 4; ++i) {
    xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &colours[i]);
    xcb_poly_fill_rectangle(conn, win, gc, 1, &rects[i]);
  }
  xcb_flush(conn);
}

// Asks the server where the window's inner corner lies on the root window. The window's own x and
// y would not do: once a window manager has framed it, they are relative to the frame.
void report_position(xcb_window_t root) {
  auto* t = xcb_translate_coordinates_reply(conn, xcb_translate_coordinates(conn, win, root, 0, 0), nullptr);
  if (t == nullptr) return;
  say("configure " + std::to_string(t->dst_x) + " " + std::to_string(t->dst_y) + " " + std::to_string(width) + " " +
      std::to_string(height));
  std::free(t);
}

// Waits until the server has handled everything sent so far, so a "painted" line means the pixels are there.
void sync() {
  // The server handles one client's requests in order, so the reply to this one, whose content is
  // thrown away, proves the earlier ones done.
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

xcb_window_t root = 0;
xcb_window_t dialog = 0;
bool dialog_reported = false;

// A second top-level window of this process (same _NET_WM_PID), transient for `owner` (the main window when
// 0), which asks the window manager to make it active; "dialog <id>" once the manager names it the active
// window. A modal one keeps its owner from taking the focus back: the window manager hands it to the dialog.
void open_dialog(xcb_window_t owner = 0, bool modal = false) {
  if (owner == 0) owner = win;
  dialog = xcb_generate_id(conn);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, dialog, root, 60, 60, 120, 80, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  const std::string title = "dialog";
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, dialog, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(title.size()), title.data());
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, dialog, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, dialog, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &owner);
  if (modal) {
    const xcb_atom_t state = atom("_NET_WM_STATE_MODAL");
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, dialog, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &state);
  }
  // Without this mask on the root window the server would not tell this client that
  // _NET_ACTIVE_WINDOW changed. It is selected before the dialog is mapped, so the change cannot
  // slip by unseen; the event loop clears it after its report.
  const uint32_t root_mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(conn, root, XCB_CW_EVENT_MASK, &root_mask);
  xcb_map_window(conn, dialog);
  xcb_client_message_event_t activate{};
  activate.response_type = XCB_CLIENT_MESSAGE;
  activate.format = 32;
  activate.window = dialog;
  activate.type = atom("_NET_ACTIVE_WINDOW");
  // Source indication 1: the request comes from an ordinary application.
  activate.data.data32[0] = 1;
  // The message goes to the root window with the substructure masks, because that is where a
  // window manager listens for such requests.
  xcb_send_event(conn, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&activate));
  xcb_flush(conn);
}

// Whether the window manager names `w` as the active window.
bool is_active(xcb_window_t w) {
  // Asks for one 32-bit value, so a set property has a length of 4 bytes; a missing one has length
  // 0 and counts as not active.
  auto* r = xcb_get_property_reply(conn, xcb_get_property(conn, 0, root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr);
  bool active = false;
  if (r != nullptr && xcb_get_property_value_length(r) == 4) active = *static_cast<xcb_window_t*>(xcb_get_property_value(r)) == w;
  std::free(r);
  return active;
}

// Carries out one line from standard input and returns false only for "exit", which ends the
// program. A line that matches nothing is ignored. "move", "resize" and "show" print no answer
// here: the event loop reports their effect when the server's events arrive.
bool command(const std::string& line) {
  int a = 0, b = 0, c = 0;
  unsigned colour = 0;
  char text[256] = {};
  // The colour is hexadecimal, red first: "fill ff8000" paints orange and answers "painted
  // ff8000", the colour as it was typed.
  if (std::sscanf(line.c_str(), "fill %x", &colour) == 1) {
    look = Look::Fill;
    fill_colour = colour;
    paint();
    sync();
    say("painted " + line.substr(5));
    return true;
  }
  // %255s stops at a blank, so the text is a single word, and it leaves room for the terminator in
  // the 256 bytes. "text 10 20 3 OK" draws two glyphs from (10, 20) with dots of 3 by 3 pixels.
  if (std::sscanf(line.c_str(), "text %d %d %d %255s", &a, &b, &c, text) == 4) {
    look = Look::Text;
    text_x = a;
    text_y = b;
    text_scale = c;
    glyph_text = text;
    paint();
    sync();
    say("painted text");
    return true;
  }
  if (line == "quadrants") {
    look = Look::Quadrants;
    paint();
    sync();
    say("painted quadrants");
    return true;
  }
  if (line.starts_with("title ")) {
    const std::string title = line.substr(6);
    // Both the older WM_NAME and the UTF-8 _NET_WM_NAME are set, so a reader of either one sees
    // the new title.
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(title.size()), title.data());
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<uint32_t>(title.size()), title.data());
    sync();
    say("titled " + title);
    return true;
  }
  if (std::sscanf(line.c_str(), "move %d %d", &a, &b) == 2) {
    const uint32_t v[] = {static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
    // Under a window manager this is only a request, which the manager may alter; the "configure"
    // line gives the position that resulted.
    xcb_configure_window(conn, win, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, v);
  } else if (std::sscanf(line.c_str(), "resize %d %d", &a, &b) == 2) {
    const uint32_t v[] = {static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
    xcb_configure_window(conn, win, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
  } else if (line == "hide") {
    // Withdrawn: unmapped, with the synthetic unmap that tells the window manager to let go of it.
    xcb_unmap_window(conn, win);
    xcb_unmap_notify_event_t event{};
    event.response_type = XCB_UNMAP_NOTIFY;
    event.event = root;
    event.window = win;
    xcb_send_event(conn, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    sync();
    say("hidden");
    return true;
  } else if (line == "show") {
    xcb_map_window(conn, win);
  } else if (line == "dialog") {
    open_dialog();
    return true;
  } else if (unsigned owner = 0; std::sscanf(line.c_str(), "modal %u", &owner) == 1) {
    // "modal 0" makes the main window the owner, as open_dialog takes 0 to mean that.
    open_dialog(owner, true);
    return true;
  } else if (line == "exit") {
    return false;
  }
  xcb_flush(conn);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string title = "velkor test window";
  int x = 0, y = 0;
  bool managed = true;
  // Arguments are read in pairs: an unknown key is skipped with its value, and a last key without
  // a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--title") title = argv[i + 1];
    else if (key == "--x") x = std::atoi(argv[i + 1]);
    else if (key == "--y") y = std::atoi(argv[i + 1]);
    else if (key == "--width") width = std::atoi(argv[i + 1]);
    else if (key == "--height") height = std::atoi(argv[i + 1]);
    else if (key == "--managed") managed = std::string(argv[i + 1]) != "0";
  }
  int screen_number = 0;
  conn = xcb_connect(nullptr, &screen_number);
  // xcb_connect returns a connection object even when it fails, so the failure has to be asked
  // for.
  if (xcb_connection_has_error(conn) != 0) {
    std::fputs("cannot connect to the display\n", stderr);
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  root = screen->root;
  load_keymap();
  win = xcb_generate_id(conn);
  // The server sends only the events selected here. Structure events carry the mapping, framing
  // and size changes; property events are needed to see _NET_FRAME_EXTENTS appear on this window.
  const uint32_t mask = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_KEY_PRESS |
                        XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                        XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, win, screen->root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                    static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_EVENT_MASK, &mask);
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(title.size()), title.data());
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                      static_cast<uint32_t>(title.size()), title.data());
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  const char wm_class[] = "velkor_test_window\0VelkorTestWindow";
  // WM_CLASS holds two strings, instance and class, each ended by a NUL; sizeof counts the inner
  // and the final one.
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wm_class, wm_class);
  // Ask the window manager to keep the requested position rather than place the window itself.
  uint32_t hints[18] = {};
  hints[0] = 1 | 4;  // USPosition | PPosition
  hints[1] = static_cast<uint32_t>(x);
  hints[2] = static_cast<uint32_t>(y);
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  gc = xcb_generate_id(conn);
  xcb_create_gc(conn, gc, win, 0, nullptr);
  // Mapped only after title, class, process id and hints are set, since a window manager reads
  // them when it takes the window on.
  xcb_map_window(conn, win);
  xcb_flush(conn);

  bool ready = false;
  bool exposed = false;
  // Under a window manager the window counts as shown once the manager has framed it and announced the
  // frame (_NET_FRAME_EXTENTS), which it does when it has finished taking the window on.
  bool framed = !managed;
  const xcb_atom_t frame_extents = atom("_NET_FRAME_EXTENTS");
  // Called after both events because expose and frame extents may come in either order. It prints
  // "ready" once, followed by the first position; an unmanaged window needs the expose alone.
  const auto check_ready = [&] {
    if (ready || !exposed || !framed) return;
    ready = true;
    say("ready " + std::to_string(win));
    report_position(screen->root);
  };
  pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  std::string pending;
  for (;;) {
    // The queue is emptied before each poll: waiting for a reply can already have read events off
    // the socket, and poll would not wake for those.
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn)) {
      // The top bit marks an event sent by another client, such as the configure event a window
      // manager sends; masked off, both kinds are handled alike.
      switch (e->response_type & 0x7f) {
        case XCB_EXPOSE:
          paint();
          exposed = true;
          check_ready();
          break;
        case XCB_REPARENT_NOTIFY: say("reparented"); break;
        case XCB_MAP_NOTIFY: say("mapped"); break;
        case XCB_UNMAP_NOTIFY: say("unmapped"); break;
        case XCB_PROPERTY_NOTIFY:
          if (dialog != 0 && !dialog_reported && reinterpret_cast<xcb_property_notify_event_t*>(e)->window == root && is_active(dialog)) {
            say("dialog " + std::to_string(dialog));
            const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
            // The dialog has been announced, so root property events are no longer needed.
            xcb_change_window_attributes(conn, root, XCB_CW_EVENT_MASK, &none);
            xcb_flush(conn);
            dialog_reported = true;
          }
          if (reinterpret_cast<xcb_property_notify_event_t*>(e)->atom == frame_extents) {
            framed = true;
            check_ready();
          }
          break;
        case XCB_CONFIGURE_NOTIFY: {
          auto* c = reinterpret_cast<xcb_configure_notify_event_t*>(e);
          width = c->width;
          height = c->height;
          paint();
          // Before "ready" nothing is printed, as check_ready reports the position itself.
          if (ready) report_position(screen->root);
          break;
        }
        case XCB_MAPPING_NOTIFY: load_keymap(); break;
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE: {
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
          char hex[16];
          // With 'a' in the first column, the key prints 0x61 with or without Shift.
          std::snprintf(hex, sizeof hex, "0x%x", keysym_of(k->detail));
          say(std::string((e->response_type & 0x7f) == XCB_KEY_PRESS ? "key_press " : "key_release ") + hex);
          break;
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
          auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
          say(std::string((e->response_type & 0x7f) == XCB_BUTTON_PRESS ? "button_press " : "button_release ") +
              std::to_string(b->detail) + " " + std::to_string(b->root_x) + " " + std::to_string(b->root_y));
          break;
        }
        case XCB_MOTION_NOTIFY: {
          auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
          // The last field is 1 while the first button is held, which tells a drag from a plain
          // move.
          say("motion " + std::to_string(m->root_x) + " " + std::to_string(m->root_y) + " " +
              ((m->state & XCB_BUTTON_MASK_1) != 0 ? "1" : "0"));
          break;
        }
        default: break;
      }
      // xcb hands over each event as allocated memory that the caller frees.
      std::free(e);
    }
    // A lost connection also ends the loop above with a null event; without this check the program
    // would go on polling a dead socket.
    if (xcb_connection_has_error(conn) != 0) return 1;
    // After a failed poll, as when a signal interrupts it, revents says nothing, so the loop
    // starts over.
    if (::poll(fds, 2, -1) < 0) continue;
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buf[512];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      // End of input means the test has closed its side, so the window goes away with it.
      if (n <= 0) return 0;
      pending.append(buf, static_cast<std::size_t>(n));
      // A read may end in the middle of a line or hold several: "fill ff" waits in pending until
      // "0000" and its newline arrive, and two whole lines run one after the other.
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!command(line)) return 0;
      }
    }
  }
}
