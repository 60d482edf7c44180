#include "support/x_display.hpp"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kStartBound = std::chrono::seconds(20);

// Reads one line from `fd` within the bound.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (line.empty() || line.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) throw std::runtime_error("Xvfb did not report its display in time");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) throw std::runtime_error("Xvfb ended before reporting its display");
    line += c;
  }
  line.pop_back();
  return line;
}

// Whether a window manager announces itself on the display's root window.
bool window_manager_running(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  bool found = false;
  if (xcb_connection_has_error(c) == 0) {
    const char* name = "_NET_SUPPORTING_WM_CHECK";
    auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    if (a != nullptr && a->atom != XCB_NONE) {
      xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
      auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, root, a->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
      found = p != nullptr && xcb_get_property_value_length(p) == 4;
      std::free(p);
    }
    std::free(a);
  }
  xcb_disconnect(c);
  return found;
}

// The window manager's list of the windows it manages (none when the atom cannot be had), with the root's
// property changes delivered to `c` from now on, so a change of the list wakes a wait.
xcb_atom_t watch_client_list(xcb_connection_t* c, xcb_window_t root) {
  const char* name = "_NET_CLIENT_LIST";
  auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t list = a != nullptr ? a->atom : XCB_NONE;
  std::free(a);
  const uint32_t root_mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &root_mask);
  return list;
}

// Whether the window manager's client list (_NET_CLIENT_LIST on the root) names the window.
bool client_listed(xcb_connection_t* c, xcb_window_t root, xcb_atom_t list, xcb_window_t w) {
  auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, root, list, XCB_ATOM_WINDOW, 0, 4096), nullptr);
  bool found = false;
  if (p != nullptr) {
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(p));
    const int n = xcb_get_property_value_length(p) / 4;
    for (int i = 0; i < n && !found; ++i) found = ids[i] == w;
  }
  std::free(p);
  return found;
}

// Waits for `done` until the deadline, looking again after each event of the connection.
template <typename F>
bool wait_events(xcb_connection_t* c, std::chrono::steady_clock::time_point deadline, F&& done) {
  while (xcb_connection_has_error(c) == 0) {
    if (done()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return false;
}

// Whether the window manager takes on a new window: a probe window mapped on the display gets reparented
// into a frame within a second. openbox announces itself on the root window before it redirects map
// requests, and a window mapped in between is never managed, so a ready window manager is one that frames
// a probe.
//
// The probe is then destroyed, and the window manager must have let go of it before this returns: the
// server gives the probe's connection slot, and with it the same window ids, to the next client, often a
// test window. A window manager that still holds the probe takes that test window for the probe shown
// again and puts it where the probe was, at 10 × 10.
bool window_manager_frames(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return false;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_atom_t list = watch_client_list(c, screen->root);
  const xcb_window_t probe = xcb_generate_id(c);
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_EVENT_MASK, &mask);
  xcb_map_window(c, probe);
  xcb_flush(c);
  bool framed = false;
  const auto drain = [&] {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      if ((e->response_type & 0x7f) == XCB_REPARENT_NOTIFY) framed = true;
      std::free(e);
    }
  };
  framed = wait_events(c, std::chrono::steady_clock::now() + 1s, [&] {
    drain();
    return framed;
  });
  bool let_go = false;
  if (framed && list != XCB_NONE) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    if (wait_events(c, deadline, [&] {
          drain();
          return client_listed(c, screen->root, list, probe);
        })) {
      xcb_destroy_window(c, probe);
      xcb_flush(c);
      let_go = wait_events(c, deadline, [&] {
        drain();
        return !client_listed(c, screen->root, list, probe);
      });
    }
  }
  xcb_disconnect(c);  // an unframed probe goes with its connection
  return framed && let_go;
}

}  // namespace

XDisplay::XDisplay(int width, int height, bool with_window_manager) {
  SpawnOptions xvfb;
  xvfb.program = "Xvfb";
  // -displayfd: the server picks a free display number and writes it once it accepts connections.
  xvfb.args = {"-displayfd", "1", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
               "-nolisten", "tcp", "-noreset"};
  xvfb.out = Stdio::Pipe;
  xvfb.err = Stdio::Null;
  auto server = spawn(xvfb);
  if (!server) throw std::runtime_error("cannot start Xvfb: " + server.error().to_string());
  server_.emplace(std::move(*server));
  try {
    name_ = ":" + read_line(server_->stdout_fd(), kStartBound);
  } catch (...) {
    stop();
    throw;
  }
  if (!with_window_manager) return;
  SpawnOptions wm;
  wm.program = "openbox";
  wm.args = {"--sm-disable"};
  wm.env["DISPLAY"] = name_;
  wm.out = Stdio::Null;
  wm.err = Stdio::Null;
  auto started = spawn(wm);
  if (!started) {
    stop();
    throw std::runtime_error("cannot start openbox: " + started.error().to_string());
  }
  wm_.emplace(std::move(*started));
  if (!wait_until([&] { return window_manager_running(name_) && window_manager_frames(name_); }, std::chrono::seconds(60))) {
    stop();
    throw std::runtime_error("openbox did not start on " + name_);
  }
}

XDisplay::~XDisplay() { stop(); }

void XDisplay::stop() {
  if (wm_) (void)wm_->terminate_group(2s);
  if (server_) (void)server_->terminate_group(2s);
  wm_.reset();
  server_.reset();
}

namespace {

// What the shared display sets in the process's environment. They are put back as they were at the end of
// the test (or, when a suite's set-up asked for the display, of the suite) that asked for it: a later test
// of the same program that does not ask must not find a display named, the session bus switched off or the
// memory settings backend chosen for it.
constexpr std::array<const char*, 5> kDisplayVariables = {"DISPLAY", "WAYLAND_DISPLAY", "NO_AT_BRIDGE",
                                                          "DBUS_SESSION_BUS_ADDRESS", "GSETTINGS_BACKEND"};
using DisplayVariables = std::array<std::optional<std::string>, kDisplayVariables.size()>;

DisplayVariables read_display_variables() {
  DisplayVariables out;
  for (std::size_t i = 0; i < kDisplayVariables.size(); ++i) {
    if (const char* v = std::getenv(kDisplayVariables[i])) out[i] = v;
  }
  return out;
}

void put_back(const DisplayVariables& saved) {
  for (std::size_t i = 0; i < kDisplayVariables.size(); ++i) {
    if (saved[i]) {
      ::setenv(kDisplayVariables[i], saved[i]->c_str(), 1);
    } else {
      ::unsetenv(kDisplayVariables[i]);
    }
  }
}

// Keeps the variables as each suite and each test found them, and puts them back when the display set them
// in between. A test's fixture is destroyed before its end is reported, so a ScopedEnv of the test has put
// its own values back by then and this restores what the test started with.
class DisplayEnvironment final : public ::testing::EmptyTestEventListener {
 public:
  // The display set the variables in the test or the suite now running.
  void exported() {
    if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
      test_set_ = true;
    } else if (::testing::UnitTest::GetInstance()->current_test_suite() != nullptr) {
      suite_set_ = true;
    }
  }

 private:
  void OnTestSuiteStart(const ::testing::TestSuite&) override {
    suite_ = read_display_variables();
    suite_set_ = false;
  }
  void OnTestStart(const ::testing::TestInfo&) override {
    test_ = read_display_variables();
    test_set_ = false;
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (test_set_) put_back(test_);
    test_set_ = false;
  }
  void OnTestSuiteEnd(const ::testing::TestSuite&) override {
    if (suite_set_) put_back(suite_);
    suite_set_ = false;
  }

  DisplayVariables suite_, test_;
  bool suite_set_ = false, test_set_ = false;
};

// Listening from the start of the program, so the first test's variables are known before it asks for the
// display (the listeners take ownership).
DisplayEnvironment* const display_environment = [] {
  auto* listener = new DisplayEnvironment;
  ::testing::UnitTest::GetInstance()->listeners().Append(listener);
  return listener;
}();

}  // namespace

XDisplay& shared_x_display() {
  static std::unique_ptr<XDisplay> display = std::make_unique<XDisplay>(1280, 800);
  // Exported on every call, not only the first: each test that asks finds the display named again, whatever
  // an earlier test put back.
  display_environment->exported();
  ::setenv("DISPLAY", display->name().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // GTK test programs would otherwise look for an accessibility bus that is not there.
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // Without a session bus GIO would autolaunch one tied to this display (dbus-launch and a dbus-daemon,
  // in the test program's process group). They outlive the test, and when the display stops the
  // launcher's clean-up sends SIGTERM to that group: the test program itself is ended after its tests
  // have passed. No test here needs a session bus, so none is started.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  // GSettings would then fail to reach dconf on every change (a GTK file chooser saves its state).
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  return *display;
}

namespace {

// The window id of a test window program's "ready <id>" line; throws with its log when it does not come up
// within the bound.
std::uint32_t ready_window_id(LineChild& child, const std::string& what) {
  auto ready = child.wait_line([](const std::string& l) { return l.starts_with("ready "); });
  if (!ready) {
    std::string seen;
    for (const auto& l : child.lines()) seen += " | " + l;
    throw std::runtime_error(what + " did not come up; its log:" + seen);
  }
  return static_cast<std::uint32_t>(std::stoul(ready->substr(6)));
}

}  // namespace

TestWindow::TestWindow(const std::string& title, int x, int y, int width, int height, bool managed)
    : child_(VELKOR_TEST_WINDOW_PROGRAM, {"--title", title, "--x", std::to_string(x), "--y", std::to_string(y),
                                          "--width", std::to_string(width), "--height", std::to_string(height),
                                          "--managed", managed ? "1" : "0"}),
      id_(ready_window_id(child_, "the test window")) {}

// The server hands a closed client's connection slot, and with it the same window ids, to the next client:
// the next test's window gets this one's id. A window manager that has not let go of this window yet takes
// that new window for this one shown again and puts it where this one was, at this one's size. So the
// window is gone only once the window manager no longer lists it.
TestWindow::~TestWindow() {
  child_.end();
  wait_window_let_go(id_);
}

void wait_window_let_go(std::uint32_t id) {
  const char* display = std::getenv("DISPLAY");
  xcb_connection_t* c = xcb_connect(display, nullptr);
  if (xcb_connection_has_error(c) == 0) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_atom_t list = watch_client_list(c, screen->root);
    xcb_flush(c);
    const bool let_go = list == XCB_NONE || wait_events(c, std::chrono::steady_clock::now() + 10s, [&] {
                          while (xcb_generic_event_t* e = xcb_poll_for_event(c)) std::free(e);
                          return !client_listed(c, screen->root, list, id);
                        });
    if (!let_go) ADD_FAILURE() << "the window manager still lists the closed test window " << id;
  }
  xcb_disconnect(c);
}

bool TestWindow::wait_active(std::chrono::milliseconds limit) {
  xcb_connection_t* c = xcb_connect(std::getenv("DISPLAY"), nullptr);
  bool active = false;
  if (xcb_connection_has_error(c) == 0) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const char* name = "_NET_ACTIVE_WINDOW";
    auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = a != nullptr ? a->atom : XCB_NONE;
    std::free(a);
    // Watched before the first read, so a change between the read and the wait still wakes it.
    const uint32_t root_mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &root_mask);
    xcb_flush(c);
    active = atom != XCB_NONE && wait_events(c, std::chrono::steady_clock::now() + limit, [&] {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) std::free(e);
      auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, screen->root, atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
      const bool named = p != nullptr && xcb_get_property_value_length(p) == 4 &&
                         *static_cast<const xcb_window_t*>(xcb_get_property_value(p)) == id_;
      std::free(p);
      return named;
    });
  }
  xcb_disconnect(c);
  return active;
}

bool TestWindow::wait_position(int x, int y, std::chrono::milliseconds limit) {
  const std::string prefix = "configure " + std::to_string(x) + " " + std::to_string(y) + " ";
  return child_.wait_line([&](const std::string& l) { return l.starts_with(prefix); }, 0, limit).has_value();
}

GtkEntryWindow::GtkEntryWindow() : child_(VELKOR_GTK_ENTRY_PROGRAM, {}) {}

namespace {

std::vector<std::string> text_window_args(int x, int y, int width, int height, const std::vector<TextPanel>& panels,
                                          const std::vector<TextLine>& lines) {
  std::vector<std::string> args = {"--x", std::to_string(x), "--y", std::to_string(y), "--width", std::to_string(width),
                                   "--height", std::to_string(height)};
  for (const TextPanel& p : panels) {
    args.insert(args.end(), {"--panel", std::to_string(p.x), std::to_string(p.y), std::to_string(p.w), std::to_string(p.h),
                             p.dark ? "dark" : "light"});
  }
  for (const TextLine& l : lines) {
    args.insert(args.end(), {"--line", std::to_string(l.x), std::to_string(l.y), std::to_string(l.px), l.family, l.text});
  }
  return args;
}

}  // namespace

TextWindow::TextWindow(int x, int y, int width, int height, const std::vector<TextPanel>& panels,
                       const std::vector<TextLine>& lines)
    : child_(VELKOR_TEXT_WINDOW_PROGRAM, text_window_args(x, y, width, height, panels, lines)),
      id_(ready_window_id(child_, "the text window")) {
  for (const std::string& l : child_.lines()) {
    InkBox b;
    std::size_t index = 0;
    if (std::sscanf(l.c_str(), "ink %zu %d %d %d %d", &index, &b.x, &b.y, &b.w, &b.h) == 5 && index == ink_.size()) {
      ink_.push_back(b);
    }
  }
  if (ink_.size() != lines.size()) throw std::runtime_error("the text window did not report the ink of every line");
}

TextWindow::~TextWindow() {
  child_.end();
  wait_window_let_go(id_);
}

std::pair<int, int> TextWindow::settled_origin() {
  std::pair<int, int> at{-1, -1}, before{-2, -2};
  const bool settled = wait_until([&] {
    before = std::exchange(at, xwininfo_position(id_));
    if (at != before || at.first < 0) return false;
    const auto lines = child_.lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->starts_with("at ")) return *it == "at " + std::to_string(at.first) + " " + std::to_string(at.second);
    }
    return false;
  });
  if (!settled) ADD_FAILURE() << "the text window did not settle";
  return at;
}

std::string run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto r = run_capture(program, args, std::chrono::seconds(20));
  if (!r) {
    ADD_FAILURE() << program << ": " << r.error().to_string();
    return {};
  }
  if (!r->status.success() || r->timed_out) ADD_FAILURE() << program << " failed: " << r->err;
  return r->out;
}

std::vector<WmctrlWindow> wmctrl_windows() {
  // wmctrl reads each managed window's properties in turn; a window that goes away meanwhile (one a test just
  // closed, still on the window manager's list) ends the listing with BadWindow, so a failed listing is asked
  // again rather than read as the windows missing.
  std::string listing, failure;
  const bool listed = wait_until([&] {
    auto r = run_capture("wmctrl", {"-lpG"}, std::chrono::seconds(20));
    if (!r) {
      failure = r.error().to_string();
      return false;
    }
    if (!r->status.success() || r->timed_out) {
      failure = r->err;
      return false;
    }
    listing = std::move(r->out);
    return true;
  });
  if (!listed) ADD_FAILURE() << "wmctrl failed: " << failure;
  std::vector<WmctrlWindow> out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id;
    int desktop = 0, x = 0, y = 0;
    WmctrlWindow w;
    if (!(f >> id >> desktop >> w.pid >> x >> y >> w.width >> w.height)) continue;
    w.id = static_cast<std::uint32_t>(std::stoul(id, nullptr, 16));
    out.push_back(w);
  }
  return out;
}

WmctrlWindow wmctrl_window(std::uint32_t id) {
  for (const WmctrlWindow& w : wmctrl_windows()) {
    if (w.id == id) return w;
  }
  return {};
}

std::pair<int, int> xwininfo_position(std::uint32_t id) {
  std::istringstream in(run_tool("xwininfo", {"-id", std::to_string(id)}));
  int x = -1, y = -1;
  for (std::string line; std::getline(in, line);) {
    if (auto p = line.find("Absolute upper-left X:"); p != std::string::npos) x = std::stoi(line.substr(p + 22));
    if (auto p = line.find("Absolute upper-left Y:"); p != std::string::npos) y = std::stoi(line.substr(p + 22));
  }
  return {x, y};
}

}  // namespace velkor::testing
