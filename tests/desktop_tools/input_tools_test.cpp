// The pointer, drag and keyboard tools: their argument refusals and failure encodings as tables over a
// recording input service, and their effect under Xvfb with openbox on test windows that log their input
// and on a GTK 3 entry.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "desktop/input.hpp"
#include "desktop_tools/arguments.hpp"
#include "desktop/linux_window.hpp"
#include "desktop_automation/outcome.hpp"
#include "desktop_tools/executor.hpp"
#include "desktop_tools/family.hpp"
#include "desktop_tools/foreground.hpp"
#include "desktop_tools/input_tools.hpp"
#include "desktop_tools/tool_output.hpp"
#include "support/temp_env.hpp"
#include "support/x_display.hpp"
#include "tools/registry.hpp"

// libxdo keeps one keyboard description it reads at start-up (72 bytes) after it is freed.
extern "C" const char* __lsan_default_suppressions() { return "leak:XkbGetMap\n"; }

namespace velkor::desktop_tools {
namespace {

using desktop::InputBackend;
using desktop::InputDevice;
using desktop::MouseButton;
using desktop::Point;
using desktop::Press;
using testing::shared_x_display;
using testing::TestWindow;
using testing::wait_until;
using Clock = std::chrono::steady_clock;

// ---- a recording input service ----

struct Event {
  std::string what;
  Clock::time_point at;
};

// What the tools sent, in order, with the time of each event; an event whose text starts with
// `fail_prefix` fails instead (and is recorded with a leading "!").
struct Recording {
  std::mutex mutex;
  std::vector<Event> events;
  std::string fail_prefix;

  desktop::DesktopResult<void> note(std::string what) {
    std::lock_guard lock(mutex);
    if (!fail_prefix.empty() && what.starts_with(fail_prefix)) {
      events.push_back({"!" + what, Clock::now()});
      return std::unexpected(desktop::DesktopError::input_failed("injected " + what));
    }
    events.push_back({std::move(what), Clock::now()});
    return {};
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.what);
    return out;
  }
};

const char* press_name(Press p) { return p == Press::Down ? "down" : p == Press::Up ? "up" : "click"; }

class RecordingBackend final : public InputBackend {
 public:
  explicit RecordingBackend(std::shared_ptr<Recording> r) : r_(std::move(r)) {}
  desktop::DesktopResult<void> move_to(std::int32_t x, std::int32_t y) override {
    at_ = {x, y};
    return r_->note("move " + std::to_string(x) + " " + std::to_string(y));
  }
  desktop::DesktopResult<Point> position() override { return at_; }
  desktop::DesktopResult<void> button(MouseButton b, Press p) override {
    const int n = b == MouseButton::Left ? 1 : b == MouseButton::Middle ? 2 : 3;
    return r_->note("button " + std::to_string(n) + " " + press_name(p));
  }
  desktop::DesktopResult<void> key(const desktop::InputKey& k, Press p) override {
    return r_->note("key " + k.keysym + " " + press_name(p));
  }
  desktop::DesktopResult<void> scroll(std::int32_t steps, bool horizontal) override {
    return r_->note("scroll " + std::to_string(steps) + (horizontal ? " h" : " v"));
  }
  desktop::DesktopResult<void> text(std::string_view t) override { return r_->note("text " + std::string(t)); }

 private:
  std::shared_ptr<Recording> r_;
  Point at_{7, 8};
};

// The record of an encoded desktop action error.
desktop_automation::DesktopActionError decoded(const tools::ToolOutcome& outcome) {
  EXPECT_FALSE(outcome) << (outcome ? outcome->output.value_or("") : "");
  if (outcome) return {};
  auto record = desktop_automation::DesktopActionError::decode(outcome.error());
  EXPECT_TRUE(record) << outcome.error();
  return record.value_or(desktop_automation::DesktopActionError{});
}

class Recorded : public ::testing::Test {
 protected:
  tools::ToolOutcome run(std::string_view name, const Json& arguments) {
    return execute_desktop_tool(registry, client, name, arguments);
  }

  std::shared_ptr<Recording> recording = std::make_shared<Recording>();
  InputDevice device{[r = recording]() -> std::expected<std::unique_ptr<InputBackend>, std::string> {
    return std::make_unique<RecordingBackend>(r);
  }};
  const tools::ToolRegistry registry;
  const desktop::DesktopClient client = desktop::DesktopClient::make(nullptr, {}, device);
};

TEST(InputToolLease, CallsNamingACaptureAnElementOrALocatorNeedTheDesktopLease) {
  const DesktopExecutorFamily family(desktop::DesktopClient(nullptr));
  const std::vector<std::tuple<std::string, Json, bool>> cases = {
      {"desktop_mouse", {{"action", "click"}, {"x", 1}, {"y", 2}}, false},
      {"desktop_mouse", {{"capture_id", "c"}}, true},
      {"desktop_mouse", {{"element_id", 1}}, true},
      {"desktop_mouse_drag", {{"start_x", 1}}, false},
      {"desktop_mouse_drag", {{"end_element_id", 1}}, true},
      {"desktop_mouse_drag", {{"start_capture_id", "c"}}, true},
      {"desktop_input", {{"hwnd", 1}, {"text", "a"}}, false},
      {"desktop_input", {{"target_locator", nullptr}}, true},
      {"desktop_window_info", {{"hwnd", 1}, {"capture_id", "c"}}, false},
  };
  for (const auto& [name, arguments, leased] : cases) {
    const auto declared = family.declaration(name);
    ASSERT_TRUE(declared) << name;
    EXPECT_EQ(declared->family, tools::ToolFamily::Desktop) << name;
    EXPECT_EQ(declared->lease.needed_for(arguments), leased) << name << " " << arguments.dump();
  }
}

// A screenshot, a perception pass and a window shot make the captures the targeted pointer and the UI-tree
// tools work on, so each takes the desktop lease: while another run holds it, the call is refused before
// anything is captured, and a run re-enters its own.
TEST(CaptureToolLease, CapturesOfTheDesktopAlwaysTakeTheDesktopLease) {
  auto services = tools::ToolServices::in_memory();
  services.desktop_family = std::make_shared<const DesktopExecutorFamily>(desktop::DesktopClient(nullptr));
  tools::ToolRegistry registry(std::make_shared<const tools::ToolServices>(std::move(services)));
  const auto gate = AutomationGate::create();
  registry.set_automation_gate(gate);
  registry.set_desktop_client(tools::DesktopClient());
  auto held = gate->try_acquire(ResourceClass::Desktop, LeaseKind::ExecutionBody, "another-run");
  ASSERT_TRUE(held);
  for (const char* name : {"desktop_screenshot", "desktop_perceive", "desktop_window_screenshot"}) {
    SCOPED_TRACE(name);
    const auto declared = registry.declaration_of(name);
    ASSERT_TRUE(declared);
    EXPECT_EQ(declared->family, tools::ToolFamily::Desktop);
    EXPECT_TRUE(declared->lease.needed_for(Json::object()));
    const auto refused = registry.execute(name, Json{{"hwnd", 1}}, tools::ToolRun{.stop = {}, .execution_owner = "this-run"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "automation_busy: 桌面自动化正在被占用，请稍后再试（当前：任务执行）");
  }
  EXPECT_FALSE(registry.declaration_of("desktop_screen_size")->lease.needed_for(Json::object()))
      << "the screen's size reads no capture";
}

TEST(SendChord, NoneIsEmptyAndPartsAreTrimmedLoweredAndKept) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"none", {}},
      {"enter", {"enter"}},
      {" Ctrl + ENTER ", {"ctrl", "enter"}},
      {"enter+", {"enter", ""}},
      {"", {""}},
      {"None", {"none"}},
      {"ctrl+shift+t", {"ctrl", "shift", "t"}},
  };
  for (const auto& [send, keys] : cases) EXPECT_EQ(send_chord(send), keys) << send;
}

// Every refusal here comes before any window is asked and before any input: the recording stays empty.
TEST_F(Recorded, ArgumentRefusalsAreNotSentAndTouchNothing) {
  const Json locator = {{"app_id", "org.example"}, {"window_id", "w"}, {"window_title", "t"}};
  const std::vector<std::tuple<std::string, Json, std::string>> cases = {
      {"desktop_mouse", {{"action", "Click"}}, "unknown mouse action: Click"},
      {"desktop_mouse", {{"action", "move"}, {"button", 5}}, "button 必须为字符串"},
      {"desktop_mouse", {{"action", "click"}, {"clicks", 0}}, "button 必须为 left/right/middle，clicks 必须为 1 或 2"},
      {"desktop_mouse", {{"action", "click"}, {"clicks", 3}}, "button 必须为 left/right/middle，clicks 必须为 1 或 2"},
      {"desktop_mouse", {{"action", "click"}, {"button", "Left"}}, "button 必须为 left/right/middle，clicks 必须为 1 或 2"},
      {"desktop_mouse", {{"action", "click"}, {"clicks", "2"}}, "clicks 必须为有效的 32 位整数"},
      {"desktop_mouse", {{"action", "hover"}, {"direction", 5}}, "direction 必须为字符串"},
      {"desktop_mouse", {{"action", "scroll"}, {"direction", "UP"}}, "direction 必须为 up/down/left/right，amount 必须为非负整数"},
      {"desktop_mouse", {{"action", "scroll"}, {"amount", -1}}, "direction 必须为 up/down/left/right，amount 必须为非负整数"},
      {"desktop_mouse", {{"action", "click"}, {"capture_id", "c"}, {"x", 1}, {"y", 2}}, "capture_id 与 element_id 必须同时提供"},
      {"desktop_mouse", {{"action", "click"}, {"capture_id", "c"}, {"element_id", 1}, {"x", nullptr}}, "capture_id + element_id 不能与 x/y 混用"},
      {"desktop_mouse", {{"action", "click"}, {"capture_id", 5}, {"element_id", 1}}, "capture_id 必须为字符串"},
      {"desktop_mouse", {{"action", "click"}, {"capture_id", "c"}, {"element_id", -1}}, "element_id 必须为非负整数"},
      {"desktop_mouse", {{"action", "click"}, {"capture_id", "c"}, {"element_id", 3.0}}, "element_id 必须为非负整数"},
      {"desktop_mouse", {{"action", "click"}, {"capture_id", "c"}, {"element_id", "3"}}, "element_id 必须为非负整数"},
      {"desktop_mouse", {{"action", "click"}, {"capture_id", "c"}, {"element_id", 4294967296LL}}, "element_id 必须为非负整数"},
      {"desktop_mouse", {{"action", "click"}, {"capture_id", ""}, {"element_id", 4294967295LL}}, "Tool error: 未知捕获，请重新截图并感知"},
      {"desktop_mouse", {{"action", "click"}, {"hwnd", "5"}}, "hwnd 必须为有效的 32 位整数"},
      {"desktop_mouse", {{"action", "click"}}, "请提供本次 capture_id + element_id，或完整的屏幕绝对坐标 x/y"},
      {"desktop_mouse", {{"action", "hover"}, {"x", 10}}, "请提供本次 capture_id + element_id，或完整的屏幕绝对坐标 x/y"},
      {"desktop_mouse", {{"action", "move"}, {"x", 10}, {"y", 1.5}}, "y 必须为有效的 32 位整数"},
      {"desktop_mouse_drag", Json::object(), "start_x required"},
      {"desktop_mouse_drag", {{"start_x", 1}, {"start_y", 2}, {"end_x", 3}}, "end_y required"},
      {"desktop_mouse_drag", {{"start_x", 1.5}}, "start_x 必须为有效的 32 位整数"},
      {"desktop_mouse_drag", {{"start_capture_id", "c"}, {"end_x", 3}}, "拖拽元素引用不能与坐标混用"},
      {"desktop_mouse_drag", {{"start_capture_id", ""}, {"start_element_id", 1}}, "start_capture_id 必须为非空字符串"},
      {"desktop_mouse_drag", {{"start_capture_id", "c"}, {"start_element_id", -2}}, "start_element_id 必须为非负整数"},
      {"desktop_mouse_drag",
       {{"start_capture_id", "c"}, {"start_element_id", 1}, {"end_capture_id", "d"}, {"end_element_id", 2}},
       "Tool error: 未知捕获，请重新截图并感知"},
      {"desktop_input", {{"mode", "Hotkey"}}, "mode 必须为 type 或 hotkey"},
      {"desktop_input", {{"mode", "hotkey"}, {"keys", "ctrl+c"}}, "keys 必须为字符串数组"},
      {"desktop_input", {{"mode", "hotkey"}, {"keys", {"ctrl", 1}}}, "keys 只能包含字符串"},
      {"desktop_input", {{"mode", "hotkey"}, {"keys", Json::array()}}, "输入发送失败: hotkey requires at least one key"},
      {"desktop_input", {{"mode", "hotkey"}, {"keys", {" ctrl"}}}, "输入发送失败: unknown key:  ctrl"},
      // Keys are checked before the target: no hwnd here, yet the key is what is refused.
      {"desktop_input", {{"mode", "hotkey"}, {"keys", {"hyper"}}}, "输入发送失败: unknown key: hyper"},
      {"desktop_input", {{"send", "None"}, {"hwnd", 5}}, "输入发送失败: unknown key: none"},
      {"desktop_input", {{"send", ""}, {"hwnd", 5}}, "输入发送失败: unknown key: "},
      {"desktop_input", {{"send", "enter+"}, {"hwnd", 5}}, "输入发送失败: unknown key: "},
      {"desktop_input", {{"text", "a"}}, "需要 target_locator 或当前 hwnd"},
      {"desktop_input", {{"mode", 5}, {"send", 5}}, "需要 target_locator 或当前 hwnd"},
      {"desktop_input", {{"text", "a"}, {"hwnd", 1.5}}, "hwnd 必须为有效的 32 位整数"},
      {"desktop_input", {{"target_locator", nullptr}, {"hwnd", 5}}, "target_locator 与 hwnd 不能同时指定"},
      {"desktop_input", {{"target_locator", nullptr}}, "target_locator 必须是成功语义动作返回的稳定定位器"},
      {"desktop_input", {{"target_locator", locator}}, "当前平台没有语义目标适配器"},
  };
  for (const auto& [name, arguments, message] : cases) {
    SCOPED_TRACE(name + " " + arguments.dump());
    const auto record = decoded(run(name, arguments));
    EXPECT_EQ(record.dispatch_state, DispatchState::NotSent);
    EXPECT_EQ(record.effect, desktop_automation::ActionEffect::Refused);
    EXPECT_EQ(record.message, message);
  }
  EXPECT_TRUE(recording->texts().empty()) << ::testing::PrintToString(recording->texts());
}

TEST_F(Recorded, PositionReadsThePointerAndNothingElse) {
  // An invalid button or window is never read for the position.
  for (const Json& arguments : {Json::object(), Json{{"action", 5}, {"button", 1}, {"hwnd", "x"}}}) {
    const Json r = result_of(run("desktop_mouse", arguments));
    EXPECT_EQ(r, (Json{{"x", 7}, {"y", 8}, {"coordinate_space", "screen"}, {"coordinate_units", "physical_pixels"}}));
  }
  EXPECT_TRUE(recording->texts().empty());
}

TEST_F(Recorded, PointerActionsSendTheirEventsWithTheirPauses) {
  const auto since = [&](std::size_t from) {
    auto all = recording->texts();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  };

  auto started = Clock::now();
  const Json r = result_of(run("desktop_mouse", Json{{"action", "double_click"}, {"clicks", "abc"}, {"x", 10}, {"y", -20}}));
  const auto answered = Clock::now();
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "dispatch_state", "effect", "action", "hwnd", "coordinate_space",
                                            "coordinate_units", "point", "capture_id", "verified", "note"}));
  EXPECT_EQ(r["action"], "double_click");
  EXPECT_EQ(r["point"], (Json{{"x", 10}, {"y", -20}}));
  EXPECT_TRUE(r["hwnd"].is_null());
  EXPECT_TRUE(r["capture_id"].is_null());
  EXPECT_EQ(since(0), (std::vector<std::string>{"move 10 -20", "button 1 click", "move 10 -20", "button 1 click"}));
  {
    std::lock_guard lock(recording->mutex);
    EXPECT_GE(recording->events[3].at - recording->events[1].at, std::chrono::milliseconds(50));
    // The second click is followed by its pause too before the call answers.
    EXPECT_GE(answered - recording->events[3].at, std::chrono::milliseconds(50));
  }

  std::size_t mark = recording->texts().size();
  ASSERT_TRUE(run("desktop_mouse", Json{{"action", "click"}, {"clicks", 2}, {"x", 10}, {"y", -20}}));
  EXPECT_EQ(since(mark), (std::vector<std::string>{"move 10 -20", "button 1 click", "move 10 -20", "button 1 click"}));

  mark = recording->texts().size();
  ASSERT_TRUE(run("desktop_mouse", Json{{"action", "click"}, {"button", "right"}, {"x", 1}, {"y", 2}}));
  EXPECT_EQ(since(mark), (std::vector<std::string>{"move 1 2", "button 3 click"}));

  mark = recording->texts().size();
  started = Clock::now();
  ASSERT_TRUE(run("desktop_mouse", Json{{"action", "hover"}, {"button", "side"}, {"clicks", 7}, {"x", 30}, {"y", 40}}));
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(since(mark), (std::vector<std::string>{"move 30 40"}));

  // A scroll without a point turns the wheel where the pointer is; one scroll of the notch count.
  mark = recording->texts().size();
  const Json scrolled = result_of(run("desktop_mouse", Json{{"action", "scroll"}}));
  EXPECT_TRUE(scrolled["point"].is_null());
  EXPECT_EQ(since(mark), (std::vector<std::string>{"scroll 3 v"}));
  mark = recording->texts().size();
  ASSERT_TRUE(run("desktop_mouse", Json{{"action", "scroll"}, {"direction", "left"}, {"amount", 2}, {"x", 5}, {"y", 6}}));
  ASSERT_TRUE(run("desktop_mouse", Json{{"action", "scroll"}, {"direction", "up"}, {"amount", 0}}));
  EXPECT_EQ(since(mark), (std::vector<std::string>{"move 5 6", "scroll -2 h", "scroll 0 v"}));
}

TEST_F(Recorded, ADragPressesMovesTwentyTimesAndReleasesOnTheEnd) {
  const Json r = result_of(run("desktop_mouse_drag", Json{{"start_x", 100}, {"start_y", 100}, {"end_x", 300}, {"end_y", 100}}));
  EXPECT_EQ(r, (Json{{"status", "dispatched"},
                     {"dispatch_state", "sent"},
                     {"effect", "unverifiable"},
                     {"verified", false},
                     {"start", {{"x", 100}, {"y", 100}}},
                     {"end", {{"x", 300}, {"y", 100}}}}));
  const auto events = recording->texts();
  ASSERT_EQ(events.size(), 23u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], "move 100 100");
  EXPECT_EQ(events[1], "button 1 down");
  for (std::size_t i = 2; i < 22; ++i) {
    int x = 0, y = 0;
    ASSERT_EQ(std::sscanf(events[i].c_str(), "move %d %d", &x, &y), 2) << events[i];
    EXPECT_LE(std::abs(y - 100), 2) << events[i];
  }
  EXPECT_EQ(events[21], "move 300 100");
  EXPECT_EQ(events[22], "button 1 up");
}

// Failures once input goes out are "unknown"; what was held is released.
TEST_F(Recorded, InputFailuresAreUnknownAndReleaseTheButton) {
  const std::vector<std::tuple<std::string, std::string, Json, std::vector<std::string>>> cases = {
      {"button 1 click", "desktop_mouse", {{"action", "double_click"}, {"x", 1}, {"y", 2}}, {"move 1 2", "!button 1 click"}},
      {"move", "desktop_mouse", {{"action", "scroll"}, {"x", 1}, {"y", 2}}, {"!move 1 2"}},
      {"move 5", "desktop_mouse_drag", {{"start_x", 0}, {"start_y", 0}, {"end_x", 100}, {"end_y", 0}}, {}},
  };
  for (const auto& [fail, name, arguments, expected] : cases) {
    SCOPED_TRACE(name + " " + arguments.dump());
    recording->fail_prefix = fail;
    {
      std::lock_guard lock(recording->mutex);
      recording->events.clear();
    }
    const auto record = decoded(run(name, arguments));
    EXPECT_EQ(record.dispatch_state, DispatchState::Unknown);
    EXPECT_TRUE(record.message.starts_with("Desktop error: 输入发送失败: injected")) << record.message;
    const auto events = recording->texts();
    if (!expected.empty()) {
      EXPECT_EQ(events, expected);
    }
    if (name == "desktop_mouse_drag") {
      // The failing path move ends the drag; the held button is let go.
      EXPECT_EQ(events[1], "button 1 down");
      EXPECT_TRUE(events[events.size() - 2].starts_with("!move 5")) << ::testing::PrintToString(events);
      EXPECT_EQ(events.back(), "button 1 up");
    }
  }
}

// ---- under Xvfb with openbox ----

// The window's record once the window manager is done placing it: two reads in a row agree, with the last
// geometry the window itself was told of, and at the size it asked for (a loaded window manager may show a
// window at another size first).
Json settled_info(TestWindow& w, int width, int height) {
  Json info, previous;
  EXPECT_TRUE(wait_until([&] {
    auto read = desktop::window_info(w.id());
    if (!read) return false;
    previous = std::exchange(info, *read);
    if (previous != info || info["width"] != width || info["height"] != height) return false;
    const auto lines = w.log().lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->starts_with("configure ")) {
        return it->starts_with("configure " + std::to_string(info["x"].get<int>()) + " " +
                               std::to_string(info["y"].get<int>()) + " " + std::to_string(info["width"].get<int>()) +
                               " " + std::to_string(info["height"].get<int>()));
      }
    }
    return false;
  })) << "the window did not settle: " << info.dump();
  return info;
}

std::vector<std::string> lines_from(TestWindow& w, std::size_t from, std::string_view prefix) {
  std::vector<std::string> out;
  const auto all = w.log().lines();
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i].starts_with(prefix)) out.push_back(all[i]);
  }
  return out;
}

bool in_front(std::uint32_t id) {
  auto answer = desktop::window_is_foreground(id);
  return answer && (*answer)["result"]["foreground"] == true;
}

bool brought_forward(std::uint32_t id) {
  return wait_until([&] {
    if (in_front(id)) return true;
    (void)desktop::window_activate(id);
    return in_front(id);
  });
}

// The display starts before any test names the process's input service (a client made without a device
// does), so it outlives the service's connection: statics end in the reverse order of their making, and a
// connection closed on a stopped server ends the program.
class DisplayFirst : public ::testing::Environment {
 public:
  void SetUp() override { shared_x_display(); }
};
const auto* const kDisplayFirst = ::testing::AddGlobalTestEnvironment(new DisplayFirst);

class OnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("VELKOR_CAPTURES_DIR", (dir.path() / "captures").string());
  }
  tools::ToolOutcome run(std::string_view name, const Json& arguments) {
    return execute_desktop_tool(registry, client, name, arguments);
  }
  // A capture of the window through the window capture tool, with one perceived element whose rectangle in
  // image pixels is given; answers the capture id.
  std::string capture_with_element(TestWindow& w, std::uint32_t element, desktop::PerceivedElement rect) {
    std::string id;
    EXPECT_TRUE(wait_until([&] {
      const auto shot = run("desktop_window_screenshot", Json{{"hwnd", w.id()}});
      if (!shot) return false;  // a window still being framed is refused; look again
      id = result_of(shot)["capture_id"].get<std::string>();
      return true;
    }));
    rect.id = element;
    auto cache = client.state()->captures().lock();
    EXPECT_TRUE(cache->set_elements(id, std::span(&rect, 1)));
    return id;
  }

  testing::TempDir dir;
  testing::ScopedEnv env;
  const tools::ToolRegistry registry;
  const desktop::DesktopClient client = desktop::DesktopClient::make(nullptr, {});
};

TEST_F(OnDisplay, AClickOnACapturedElementLandsOnItsScreenPointAndSpendsTheCapture) {
  TestWindow a("element target", 120, 100, 300, 200);
  TestWindow b("other window", 600, 100, 300, 200);
  ASSERT_TRUE(brought_forward(a.id()));
  const Json info = settled_info(a, 300, 200);
  settled_info(b, 300, 200);
  const int ax = info["x"], ay = info["y"];
  const std::string other = capture_with_element(b, 1, {.x = 10, .y = 10, .width = 10, .height = 10});
  const std::string shot = capture_with_element(a, 7, {.x = 40, .y = 30, .width = 21, .height = 11});
  const std::string at = std::to_string(ax + 50) + " " + std::to_string(ay + 35);

  // A move onto the element leaves the capture usable.
  const Json moved = result_of(run("desktop_mouse", Json{{"action", "move"}, {"capture_id", shot}, {"element_id", 7}}));
  EXPECT_EQ(moved["point"], (Json{{"x", ax + 50}, {"y", ay + 35}}));
  ASSERT_TRUE(a.log().wait_line([&](const std::string& l) { return l == "motion " + at + " 0"; }));

  const std::size_t mark = a.log().line_count();
  const Json clicked = result_of(run("desktop_mouse", Json{{"action", "click"}, {"capture_id", shot}, {"element_id", 7}}));
  EXPECT_EQ(clicked["hwnd"], a.id());
  EXPECT_EQ(clicked["capture_id"], shot);
  ASSERT_TRUE(a.log().wait_line([&](const std::string& l) { return l == "button_release 1 " + at; }, mark));
  EXPECT_EQ(lines_from(a, mark, "button_"), (std::vector<std::string>{"button_press 1 " + at, "button_release 1 " + at}));

  // Spent: the same ids again, and the other window's earlier capture, are refused before any input.
  for (const auto& [id, element] : {std::pair{shot, 7}, std::pair{other, 1}}) {
    const std::size_t before = a.log().line_count();
    const auto record = decoded(run("desktop_mouse", Json{{"action", "move"}, {"capture_id", id}, {"element_id", element}}));
    EXPECT_EQ(record.dispatch_state, DispatchState::NotSent);
    EXPECT_EQ(record.message, "Tool error: 捕获已过期或已执行，请重新截图并感知");
    EXPECT_EQ(a.log().line_count(), before);
  }
}

TEST_F(OnDisplay, AWindowMovedAfterItsCaptureIsRefusedWithNothingSent) {
  TestWindow a("moves away", 150, 120, 260, 180);
  ASSERT_TRUE(brought_forward(a.id()));
  const Json info = settled_info(a, 260, 180);
  const std::string shot = capture_with_element(a, 3, {.x = 20, .y = 20, .width = 10, .height = 10});
  a.log().send("move 400 300");
  ASSERT_TRUE(wait_until([&] { return settled_info(a, 260, 180)["x"] != info["x"]; }));
  const std::size_t mark = a.log().line_count();
  const auto record = decoded(run("desktop_mouse", Json{{"action", "click"}, {"capture_id", shot}, {"element_id", 3}}));
  EXPECT_EQ(record.dispatch_state, DispatchState::NotSent);
  EXPECT_EQ(record.message, "Tool error: 目标窗口身份或位置已变化，请重新截图并感知；未发送点击");
  // A sentinel click shows the window's log is current: nothing but it arrived.
  const Json now = settled_info(a, 260, 180);
  const std::string at = std::to_string(now["x"].get<int>() + 5) + " " + std::to_string(now["y"].get<int>() + 5);
  ASSERT_TRUE(desktop::click(now["x"].get<int>() + 5, now["y"].get<int>() + 5));
  ASSERT_TRUE(a.log().wait_line([&](const std::string& l) { return l == "button_release 1 " + at; }, mark));
  EXPECT_EQ(lines_from(a, mark, "button_"), (std::vector<std::string>{"button_press 1 " + at, "button_release 1 " + at}));
}

TEST_F(OnDisplay, AScrollAtAWindowTurnsTheWheelOverItsMiddleAndPointsOutsideAreRefused) {
  TestWindow a("scroll here", 100, 50, 401, 300);
  ASSERT_TRUE(brought_forward(a.id()));
  const Json info = settled_info(a, 401, 300);
  const int x = info["x"], y = info["y"], w = info["width"], h = info["height"];
  const std::string centre = std::to_string(x + w / 2) + " " + std::to_string(y + h / 2);
  const std::size_t mark = a.log().line_count();
  const Json r = result_of(run("desktop_mouse", Json{{"action", "scroll"}, {"hwnd", a.id()}}));
  EXPECT_EQ(r["point"], (Json{{"x", x + w / 2}, {"y", y + h / 2}}));
  ASSERT_TRUE(wait_until([&] { return lines_from(a, mark, "button_release 5").size() == 3; }));
  EXPECT_EQ(lines_from(a, mark, "button_press"),
            (std::vector<std::string>(3, "button_press 5 " + centre)))  // one notch each
      << "three notches down at the window's middle";

  for (const auto& [px, py, ok] : {std::tuple{x, y, true}, std::tuple{x + w - 1, y, true}, std::tuple{x + w, y, false},
                                   std::tuple{-5, 60, false}}) {
    const auto outcome = run("desktop_mouse", Json{{"action", "move"}, {"hwnd", a.id()}, {"x", px}, {"y", py}});
    if (ok) {
      EXPECT_TRUE(outcome) << px;
    } else {
      EXPECT_EQ(decoded(outcome).message, "屏幕坐标 (" + std::to_string(px) + ", " + std::to_string(py) +
                                              ") 不在目标窗口中；未发送鼠标动作，请重新观察");
    }
  }
}

// Each notch is one click of a wheel button under the input lock: an amount past the bound would hold every
// other desktop input for as long as it takes (days for the largest), so it is refused with nothing sent,
// and the largest amount allowed arrives whole.
TEST_F(OnDisplay, AScrollOfMoreNotchesThanTheBoundIsRefusedBeforeAnyInput) {
  TestWindow a("scroll bound", 100, 50, 401, 300);
  ASSERT_TRUE(brought_forward(a.id()));
  const Json info = settled_info(a, 401, 300);
  const int x = info["x"], y = info["y"];
  for (const std::int64_t amount : {std::int64_t{kMaxScrollNotches} + 1, std::int64_t{2147483647}}) {
    SCOPED_TRACE(amount);
    const std::size_t mark = a.log().line_count();
    const auto record = decoded(run("desktop_mouse", Json{{"action", "scroll"}, {"hwnd", a.id()}, {"amount", amount}}));
    ASSERT_EQ(record.dispatch_state, DispatchState::NotSent);
    EXPECT_EQ(record.effect, desktop_automation::ActionEffect::Refused);
    EXPECT_EQ(record.message, "amount 不能超过 100（一次滚动最多 100 格，更远请分次滚动）");
    // A sentinel click shows the window's log is current: no wheel notch came before it.
    const std::string at = std::to_string(x + 5) + " " + std::to_string(y + 5);
    ASSERT_TRUE(desktop::click(x + 5, y + 5));
    ASSERT_TRUE(a.log().wait_line([&](const std::string& l) { return l == "button_release 1 " + at; }, mark));
    EXPECT_EQ(lines_from(a, mark, "button_"), (std::vector<std::string>{"button_press 1 " + at, "button_release 1 " + at}));
  }

  const std::size_t mark = a.log().line_count();
  ASSERT_TRUE(run("desktop_mouse", Json{{"action", "scroll"}, {"hwnd", a.id()}, {"direction", "up"},
                                        {"amount", kMaxScrollNotches}}));
  const auto all = static_cast<std::size_t>(kMaxScrollNotches);
  ASSERT_TRUE(wait_until([&] { return lines_from(a, mark, "button_release 4").size() == all; }));
  EXPECT_EQ(lines_from(a, mark, "button_press").size(), all);
}

TEST_F(OnDisplay, AnElementDragRunsFromOneCapturedElementToAnotherAndSpendsBoth) {
  TestWindow a("drag source", 80, 80, 300, 220);
  TestWindow b("drag target", 500, 80, 300, 220);
  ASSERT_TRUE(brought_forward(b.id()));
  const Json ia = settled_info(a, 300, 220), ib = settled_info(b, 300, 220);
  const std::string from = capture_with_element(a, 1, {.x = 20, .y = 20, .width = 10, .height = 10});
  const std::string to = capture_with_element(b, 2, {.x = 100, .y = 150, .width = 10, .height = 10});
  const Point start{ia["x"].get<int>() + 25, ia["y"].get<int>() + 25};
  const Point end{ib["x"].get<int>() + 105, ib["y"].get<int>() + 155};
  const Json args{{"start_capture_id", from}, {"start_element_id", 1}, {"end_capture_id", to}, {"end_element_id", 2}};
  const std::size_t mark = a.log().line_count();
  const Json r = result_of(run("desktop_mouse_drag", args));
  EXPECT_EQ(r["start"], (Json{{"x", start.x}, {"y", start.y}}));
  EXPECT_EQ(r["end"], (Json{{"x", end.x}, {"y", end.y}}));
  // The start window was brought to the front; it holds the pointer grab for the whole drag.
  const std::string end_text = std::to_string(end.x) + " " + std::to_string(end.y);
  ASSERT_TRUE(a.log().wait_line([&](const std::string& l) { return l == "button_release 1 " + end_text; }, mark));
  EXPECT_EQ(lines_from(a, mark, "button_press").front(), "button_press 1 " + std::to_string(start.x) + " " + std::to_string(start.y));
  std::vector<std::string> path;
  for (const Point& p : desktop::drag_path(start.x, start.y, end.x, end.y, desktop::kDragSteps)) {
    path.push_back("motion " + std::to_string(p.x) + " " + std::to_string(p.y) + " 1");
  }
  ASSERT_EQ(path.size(), 20u);
  auto held = lines_from(a, mark, "motion");
  std::erase_if(held, [](const std::string& l) { return l.ends_with(" 0"); });
  // Until the window manager replays the press it took with a synchronous grab, the server may merge the
  // first queued motions; what arrives is the path's tail, whole and in order.
  ASSERT_FALSE(held.empty());
  ASSERT_LE(held.size(), path.size());
  EXPECT_TRUE(std::equal(held.rbegin(), held.rend(), path.rbegin())) << ::testing::PrintToString(held);

  const auto record = decoded(run("desktop_mouse_drag", args));
  EXPECT_EQ(record.dispatch_state, DispatchState::NotSent);
  EXPECT_EQ(record.message, "Tool error: 捕获已过期或已执行，请重新截图并感知");
}

// Typed text may be a secret or a command followed by Enter: when the target cannot be brought to the
// front, nothing is typed into the window the window manager left there.
TEST_F(OnDisplay, TextForAWithdrawnTargetIsNotSentAnywhere) {
  TestWindow target("withdrawn", 100, 100, 200, 150);
  TestWindow front("stays in front", 400, 100, 200, 150);
  settled_info(target, 200, 150);
  settled_info(front, 200, 150);
  target.log().send("hide");
  ASSERT_TRUE(target.log().wait_line([](const std::string& l) { return l == "hidden"; }));
  ASSERT_TRUE(brought_forward(front.id()));
  const std::size_t mark = front.log().line_count();
  const auto record = decoded(run("desktop_input", Json{{"hwnd", target.id()}, {"text", "secret"}}));
  EXPECT_EQ(record.dispatch_state, DispatchState::NotSent);
  EXPECT_EQ(record.message, "HWND(" + std::to_string(static_cast<std::int32_t>(target.id())) +
                                ") 窗口自动置前失败，为避免输入误入其他窗口已中止，请检查窗口状态后重试");
  // A sentinel key shows the front window's log is current: it is the only key that arrived.
  ASSERT_TRUE(desktop::press_key("z"));
  ASSERT_TRUE(front.log().wait_line([](const std::string& l) { return l == "key_release 0x7a"; }, mark));
  EXPECT_EQ(lines_from(front, mark, "key_"), (std::vector<std::string>{"key_press 0x7a", "key_release 0x7a"}));
}

// Sets the root's _NET_ACTIVE_WINDOW as a window manager does (type WINDOW, one value); 0 is what a window
// manager writes when no window is active, while the X focus may still rest on a window.
void set_active_window(std::uint32_t id) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const char name[] = "_NET_ACTIVE_WINDOW";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
  ASSERT_NE(atom, nullptr);
  xcb_generic_error_t* error =
      xcb_request_check(c, xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, root, atom->atom, XCB_ATOM_WINDOW, 32, 1, &id));
  EXPECT_EQ(error, nullptr);
  free(error);
  free(atom);
  xcb_disconnect(c);
}

// Window id 0 names no window, also when the window manager reports none active (id 0): nothing is typed
// or pressed into whatever window holds the X focus.
TEST_F(OnDisplay, WindowZeroNamesNoWindowAndNothingReachesTheFocusedOne) {
  TestWindow focused("holds the focus", 100, 100, 200, 150);
  settled_info(focused, 200, 150);
  ASSERT_TRUE(brought_forward(focused.id()));
  set_active_window(0);
  ASSERT_TRUE(wait_until([] {
    auto active = desktop::foreground_hwnd();
    return active && (*active)["result"]["hwnd"] == 0;
  }));
  const std::size_t mark = focused.log().line_count();
  for (const Json& arguments : {Json{{"hwnd", 0}, {"text", "secret"}}, Json{{"hwnd", 0}, {"mode", "hotkey"}, {"keys", {"ctrl", "w"}}}}) {
    SCOPED_TRACE(arguments.dump());
    const auto record = decoded(run("desktop_input", arguments));
    EXPECT_EQ(record.dispatch_state, DispatchState::NotSent);
    EXPECT_EQ(record.message, "需要 target_locator 或当前 hwnd");
  }
  // A sentinel key shows the focused window's log is current: it is the only key that arrived.
  ASSERT_TRUE(desktop::press_key("z"));
  ASSERT_TRUE(focused.log().wait_line([](const std::string& l) { return l == "key_release 0x7a"; }, mark));
  EXPECT_EQ(lines_from(focused, mark, "key_"), (std::vector<std::string>{"key_press 0x7a", "key_release 0x7a"}));
  set_active_window(focused.id());
}

// A window the window manager does not bring forward (withdrawn here) keeps its place, so a point checked
// against that place would press the window that lies over it: the drag is refused when the activation
// fails, the click aimed by window id already by the window's information, which says it is not visible.
TEST_F(OnDisplay, PointerInputForATargetThatStaysBehindIsNotSentToTheWindowOverIt) {
  TestWindow target("stays behind", 100, 100, 300, 200);
  const Json info = settled_info(target, 300, 200);
  const std::string shot = capture_with_element(target, 4, {.x = 20, .y = 20, .width = 10, .height = 10});
  TestWindow front("lies over it", 100, 100, 300, 200);
  settled_info(front, 300, 200);
  target.log().send("hide");
  ASSERT_TRUE(target.log().wait_line([](const std::string& l) { return l == "hidden"; }));
  ASSERT_TRUE(brought_forward(front.id()));
  const int x = info["x"].get<int>() + 25, y = info["y"].get<int>() + 25;
  const std::size_t mark = front.log().line_count();

  const std::vector<std::tuple<std::string, Json, std::string>> cases = {
      {"desktop_mouse_drag",
       {{"start_capture_id", shot}, {"start_element_id", 4}, {"end_capture_id", shot}, {"end_element_id", 4}},
       "拖拽起点窗口激活失败；未发送拖拽，请重新观察"},
      {"desktop_mouse", {{"action", "click"}, {"hwnd", target.id()}, {"x", x}, {"y", y}},
       "Tool error: 目标窗口当前不可见，请刷新观察"},
  };
  for (const auto& [name, arguments, message] : cases) {
    SCOPED_TRACE(name);
    const auto record = decoded(run(name, arguments));
    EXPECT_EQ(record.dispatch_state, DispatchState::NotSent);
    EXPECT_EQ(record.message, message);
  }
  // A sentinel click shows the front window's log is current: it is the only press that arrived.
  const std::string at = std::to_string(x) + " " + std::to_string(y);
  ASSERT_TRUE(desktop::click(x, y));
  ASSERT_TRUE(front.log().wait_line([&](const std::string& l) { return l == "button_release 1 " + at; }, mark));
  EXPECT_EQ(lines_from(front, mark, "button_"), (std::vector<std::string>{"button_press 1 " + at, "button_release 1 " + at}));
}

TEST_F(OnDisplay, AChordArrivesInOrderAndTheMessageCarriesNoNoteWhileTheTargetStaysInFront) {
  TestWindow a("chord", 100, 100, 300, 200);
  TestWindow b("elsewhere", 500, 100, 300, 200);
  settled_info(a, 300, 200);
  ASSERT_TRUE(brought_forward(b.id()));
  const std::size_t mark = a.log().line_count();
  const auto outcome = run("desktop_input", Json{{"mode", "hotkey"}, {"keys", {"ctrl", "Shift", "t"}}, {"hwnd", a.id()}});
  ASSERT_TRUE(outcome) << outcome.error();
  const Json r = Json::parse(outcome->output.value());
  const std::string id = std::to_string(static_cast<std::int32_t>(a.id()));
  EXPECT_EQ(r, (Json{{"status", "dispatched"},
                     {"dispatch_state", "sent"},
                     {"effect", "unverifiable"},
                     {"hwnd", static_cast<std::int32_t>(a.id())},
                     {"keys", "ctrl+Shift+t"},
                     {"message", "已发送 HWND(" + id + ") 窗口的热键事件；业务结果尚未验证。hwnd: " + id + ", keys=ctrl+Shift+t"}}));
  ASSERT_TRUE(a.log().wait_line([](const std::string& l) { return l == "key_release 0xffe3"; }, mark));
  EXPECT_EQ(lines_from(a, mark, "key_"),
            (std::vector<std::string>{"key_press 0xffe3", "key_press 0xffe1", "key_press 0x74", "key_release 0x74",
                                      "key_release 0xffe1", "key_release 0xffe3"}));
}

TEST_F(OnDisplay, AsciiAndChineseTextIsReadBackFromAGtkEntry) {
  testing::GtkEntryWindow entry;
  ASSERT_TRUE(entry.log().wait_line([](const std::string& l) { return l == "ready"; }));
  // The entry's own window in front, not the one a previous test left there while the window manager catches up.
  std::int32_t hwnd = 0;
  ASSERT_TRUE(wait_until([&] {
    hwnd = low_bits_i32(&client.foreground_hwnd()["result"]["hwnd"]).value_or(0);
    if (hwnd == 0) return false;
    const auto info = desktop::window_info(static_cast<std::uint32_t>(hwnd));
    return info && info->value("title", std::string()) == "velkor entry";
  }));
  const std::string text = "Velkor 你好，世界";
  const auto outcome = run("desktop_input", Json{{"hwnd", hwnd}, {"text", text}});
  ASSERT_TRUE(outcome) << outcome.error();
  const Json r = Json::parse(outcome->output.value());
  EXPECT_EQ(r["chars"], 12);
  EXPECT_EQ(r["send"], "enter");
  auto line = entry.log().wait_line([](const std::string& l) { return l.starts_with("text "); });
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "text " + text);
}

TEST_F(OnDisplay, TheForegroundNoteNamesADialogOfTheSameProgramOrAnotherProgram) {
  TestWindow a("with dialog", 100, 100, 300, 200);
  TestWindow b("another program", 500, 100, 300, 200);
  settled_info(a, 300, 200);
  settled_info(b, 300, 200);
  // The window manager gives the newest window the focus a moment after mapping it: b takes it first, so
  // that late focus cannot land after a is brought forward.
  ASSERT_TRUE(brought_forward(b.id()));
  ASSERT_TRUE(brought_forward(a.id()));
  const auto hwnd = static_cast<std::int32_t>(a.id());
  std::string note;
  EXPECT_TRUE(wait_until([&] { return (note = foreground_note(client, hwnd)).empty(); })) << note;

  a.log().send("dialog");
  auto opened = a.log().wait_line([](const std::string& l) { return l.starts_with("dialog "); });
  ASSERT_TRUE(opened);
  const std::string dialog = std::to_string(static_cast<std::int32_t>(std::stoul(opened->substr(7))));
  EXPECT_EQ(foreground_note(client, hwnd),
            "；提示：操作后前台变为同应用的窗口 hwnd=" + dialog + "（可能是弹窗/对话框/应用内跳转），后续操作可改用该 hwnd");

  ASSERT_TRUE(brought_forward(b.id()));
  EXPECT_EQ(foreground_note(client, hwnd), "；提示：操作后前台切换到其他应用的窗口 hwnd=" +
                                               std::to_string(static_cast<std::int32_t>(b.id())) + "（可能是外部跳转/弹窗）");
}

// Typing goes through the recording service here, so its failures can be placed; the window is real.
class TypedOnDisplay : public Recorded {
 protected:
  void SetUp() override { shared_x_display(); }
};

TEST_F(TypedOnDisplay, AChordThatFailsAfterTheTextIsPartialAndEarlierFailuresUnknown) {
  TestWindow a("typed", 100, 100, 300, 200);
  settled_info(a, 300, 200);
  const std::vector<std::tuple<std::string, Json, DispatchState, std::string>> cases = {
      {"key Return down", {{"text", "abc"}}, DispatchState::Partial, "文本已输入，后续按键结果不明: Desktop error: 输入发送失败: injected"},
      {"text", {{"text", "abc"}}, DispatchState::Unknown, "Desktop error: 输入发送失败: injected text abc"},
      {"key Control_L down", {{"mode", "hotkey"}, {"keys", {"ctrl", "c"}}}, DispatchState::Unknown,
       "Desktop error: 输入发送失败: injected key Control_L down"},
  };
  for (const auto& [fail, arguments, state, message] : cases) {
    SCOPED_TRACE(arguments.dump());
    recording->fail_prefix = fail;
    Json call = arguments;
    call["hwnd"] = a.id();
    const auto record = decoded(run("desktop_input", call));
    EXPECT_EQ(record.dispatch_state, state);
    EXPECT_TRUE(record.message.starts_with(message)) << record.message;
  }
  // A pressed key whose successor failed is still released.
  const auto events = recording->texts();
  EXPECT_EQ(events.back(), "key Control_L up");

  recording->fail_prefix.clear();
  const auto typed = run("desktop_input", Json{{"hwnd", a.id()}, {"text", "你好吗"}, {"send", " Ctrl + ENTER "}});
  ASSERT_TRUE(typed) << typed.error();
  const Json r = Json::parse(typed->output.value());
  EXPECT_EQ(r["chars"], 3);
  EXPECT_EQ(r["send"], " Ctrl + ENTER ");
  const std::string id = std::to_string(static_cast<std::int32_t>(a.id()));
  EXPECT_EQ(r["message"], "已发送 HWND(" + id + ") 窗口的输入事件；业务结果尚未验证。hwnd: " + id + ", chars=3, send= Ctrl + ENTER ");
  const auto all = recording->texts();
  EXPECT_EQ(std::vector<std::string>(all.end() - 5, all.end()),
            (std::vector<std::string>{"text 你好吗", "key Control_L down", "key Return down", "key Return up",
                                      "key Control_L up"}));
}

}  // namespace
}  // namespace velkor::desktop_tools
