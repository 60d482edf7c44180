/*
 * Checks how a delivery's steps are prepared and run. A step is JSON with a tool name and
 * arguments; placeholders are filled from the variables, the tool is run through the host's client
 * and registry, and the sequence stops at the first failure with that step's index, tool and
 * message. Later tests use an X display with an input service that records what it is sent, and
 * probe who could take the desktop between steps. The last test covers finding an agent's window
 * from a process id or a configured hint, which supplies variables such as hwnd.
 */
#include "handoff/step_runner.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "core/automation_gate.hpp"
#include "core/automation_lock.hpp"
#include "desktop/client.hpp"
#include "desktop/input.hpp"
#include "desktop_tools/family.hpp"
#include "handoff/window_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"
#include "support/x_display.hpp"
#include "tools/registry.hpp"

namespace velkor::handoff {
namespace {

TEST(StepPreparation, ToolArgumentsAndPlaceholders) {
  const StepVariables vars{{"hwnd", "123"}, {"message", "Read /b.md"}, {"brief_path", "/b.md"}};
  // A missing tool, one that is not text, an empty one and a step that is not an object give the
  // same refusal, with "<missing>" standing in for the tool's name.
  for (const Json& bad : {Json::parse(R"({"with": {}})"), Json::parse(R"({"tool": 5})"), Json::parse(R"({"tool": ""})"), Json("x")}) {
    auto refused = prepare_step(bad, vars);
    ASSERT_FALSE(refused) << bad.dump();
    EXPECT_EQ(refused.error().tool, "<missing>");
    EXPECT_EQ(refused.error().message, "步骤缺少 tool 字段");
  }
  // One blank is enough to pass preparation, since the name is not trimmed here. Whether such a
  // tool exists is a question for the run.
  auto blank = prepare_step(Json::parse(R"({"tool": " "})"), vars);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->arguments, Json::object()) << "no `with`: an empty object";
  // An explicit null is passed on as null; the empty object is given just when "with" is absent.
  EXPECT_TRUE(prepare_step(Json::parse(R"({"tool": "t", "with": null})"), vars)->arguments.is_null());

  // Placeholders are replaced in text values at any depth, several times in one text if need be.
  // Names of fields and values that are not text stay as they are.
  const Json with = Json::parse(R"({"hwnd": "{hwnd}", "text": "{message}; {message}", "{hwnd}": 1, "n": [{"x": "{hwnd}"}, 7, true],
                                    "keep": "{HWND} { hwnd } {{hwnd}} {nothing}"})");
  auto step = prepare_step(Json{{"tool", "desktop_input"}, {"with", with}, {"other", 1}}, vars);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->tool, "desktop_input");
  EXPECT_EQ(step->arguments["hwnd"], "123") << "text, not a number";
  EXPECT_EQ(step->arguments["text"], "Read /b.md; Read /b.md");
  EXPECT_EQ(step->arguments["{hwnd}"], 1) << "names stay";
  EXPECT_EQ(step->arguments["n"], Json::parse(R"([{"x": "123"}, 7, true])"));
  // A placeholder must match exactly, so other case, inner blanks and unknown names are left
  // standing. In "{{hwnd}}" the inner "{hwnd}" is replaced and the outer braces remain, giving
  // "{123}".
  EXPECT_EQ(step->arguments["keep"], "{HWND} { hwnd } {123} {nothing}");
}

TEST(StepArguments, IntegersChordsAndResults) {
  // Wraps a value in an object under "k", so that the cases below differ in nothing but the value.
  // An empty result means it is not taken as a 32-bit integer.
  const auto at = [](Json v) { return i32_at(Json{{"k", std::move(v)}}, "k"); };
  for (const Json& v : {Json(42), Json("42"), Json("+42"), Json(" 42 ")}) EXPECT_EQ(at(v), 42) << v.dump();
  EXPECT_EQ(at(Json("-7")), -7);
  // A float is refused even when it is whole, and so are hexadecimal text and a blank between
  // digits. Of the large values, 4294967396 is 2^32 + 100, which would wrap to window 100, and
  // 2147483648 is one past the largest 32-bit integer.
  for (const Json& v : {Json(42.0), Json("42.0"), Json("4 2"), Json(""), Json("-"), Json(true), Json(nullptr), Json("0x10"),
                        // beyond 32 bits: refused, since a wrapped window id would name another window
                        Json(4294967396LL), Json("2147483648"), Json(std::numeric_limits<std::uint64_t>::max())}) {
    EXPECT_FALSE(at(v)) << v.dump();
  }
  // The lower bound itself is still accepted, so the range check must not stop one short.
  EXPECT_EQ(at(Json(-2147483648LL)), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(required_i32(Json::object(), "hwnd").error(), "hwnd 必填（整数）");
  // Looking up a name in something that is not an object gives no value rather than throwing.
  EXPECT_FALSE(i32_at(Json::array(), "k"));

  EXPECT_TRUE(parse_send_keys("none").empty());
  // Just the exact lower-case "none" means no submit chord. "None" is treated as a chord and
  // lowered, leaving one key called "none".
  EXPECT_EQ(parse_send_keys("None"), std::vector<std::string>{"none"});
  EXPECT_EQ(parse_send_keys(" Ctrl + Shift +Enter"), (std::vector<std::string>{"ctrl", "shift", "enter"}));
  // Empty parts are kept, so a trailing plus or an empty text yields an empty key name instead of
  // silently giving a shorter chord.
  EXPECT_EQ(parse_send_keys("ctrl+"), (std::vector<std::string>{"ctrl", ""}));
  EXPECT_EQ(parse_send_keys(""), std::vector<std::string>{""});

  EXPECT_TRUE(unwrap(Json{{"success", true}}));
  // An error text that is present is passed on even when it is empty; "Unknown error" stands in
  // when there is none.
  EXPECT_EQ(unwrap(Json{{"success", false}, {"error", ""}}).error(), "");
  EXPECT_EQ(unwrap(Json{{"success", false}}).error(), "Unknown error");
  // Success has to be the boolean true. The text "true" counts as a failure.
  EXPECT_EQ(unwrap(Json{{"success", "true"}}).error(), "Unknown error");
  EXPECT_EQ(unwrap(std::unexpected(std::string("Desktop error: x"))).error(), "Desktop error: x");
}

TEST(StepLoop, PausesProgressAndTheFirstFailure) {
  std::vector<std::string> progress;
  const StepHost host{.progress = [&](std::string t) { progress.push_back(std::move(t)); }};
  // A pause takes its length as text or number, and neither a negative length nor a missing "with"
  // is an error. The unknown tool sits third so that a step before it and a step after it can both
  // be observed.
  const Json steps = Json::parse(R"([{"tool": "__sleep", "with": {"ms": "5"}}, {"tool": "__sleep", "with": {"ms": -3}},
                                     {"tool": "nope"}, {"tool": "__sleep"}])");
  auto ran = run_steps(steps, {}, host);
  ASSERT_FALSE(ran);
  // The index counts from 0 while progress counts from 1: index 2 is the step announced as [3/4].
  EXPECT_EQ(ran.error().index, 2u);
  EXPECT_EQ(ran.error().tool, "nope");
  EXPECT_EQ(ran.error().message,
            "未知桌面工具「nope」（不在 agent_dispatch 白名单；可用 desktop_window_*/desktop_input/desktop_clipboard_*/desktop_mouse*/"
            "desktop_screenshot/desktop_wait_for/__sleep）");
  // Progress is told before a step is attempted, so the failing step is announced and the fourth
  // one is not.
  EXPECT_EQ(progress, (std::vector<std::string>{"agent_dispatch[1/4] __sleep", "agent_dispatch[2/4] __sleep", "agent_dispatch[3/4] nope"}));
  // An empty sequence is a success with zero steps run.
  EXPECT_EQ(run_steps(Json::array(), {}, host), std::size_t{0});
  auto missing = run_steps(Json::parse(R"([{"tool": "__sleep"}, {"with": {}}])"), {}, host);
  ASSERT_FALSE(missing);
  // The step without a tool is blamed by its own index and not by that of the pause before it.
  EXPECT_EQ(missing.error().index, 1u);
  EXPECT_EQ(missing.error().tool, "<missing>");
}

// An input service that takes every event, refusing typed text or keys when told to, and keeps what it took.
struct InputTaken {
  // Guards the events, which the input service appends to and the tests read afterwards.
  std::mutex mutex;
  std::vector<std::string> events;
  // Set the two switches before the run starts: the input service reads them without taking the
  // mutex.
  bool refuse_text = false;
  bool refuse_keys = false;
};

// Stands in for the real input service behind an InputDevice. The record is shared with the test,
// so it can still be read when the client and its service are done with it.
class RefusingInput final : public desktop::InputBackend {
 public:
  explicit RefusingInput(std::shared_ptr<InputTaken> taken) : taken_(std::move(taken)) {}
  desktop::DesktopResult<void> move_to(std::int32_t x, std::int32_t y) override {
    return take("move " + std::to_string(x) + " " + std::to_string(y), false);
  }
  // A fixed answer that leaves no event, so asking for the position does not disturb the expected
  // lists.
  desktop::DesktopResult<desktop::Point> position() override { return desktop::Point{0, 0}; }
  desktop::DesktopResult<void> button(desktop::MouseButton, desktop::Press) override { return take("button", false); }
  desktop::DesktopResult<void> key(const desktop::InputKey& k, desktop::Press) override {
    // Press and release are recorded alike, by key name alone. The case below that refuses a chord
    // stops at its first key, Control_L.
    return take("key " + k.keysym, taken_->refuse_keys);
  }
  desktop::DesktopResult<void> scroll(std::int32_t, bool) override { return take("scroll", false); }
  desktop::DesktopResult<void> text(std::string_view t) override { return take("text " + std::string(t), taken_->refuse_text); }

 private:
  desktop::DesktopResult<void> take(std::string what, bool refuse) {
    std::lock_guard lock(taken_->mutex);
    // A refused event is not recorded. Its text goes into the error instead, which is how an
    // expected message can end in "refused text Read /b.md" while its event list is empty.
    if (refuse) return std::unexpected(desktop::DesktopError::input_failed("refused " + what));
    taken_->events.push_back(std::move(what));
    return {};
  }
  std::shared_ptr<InputTaken> taken_;
};

// Each failure text of a delivery step as the dispatcher passes it on, reached through the runner over the
// real window layer on Xvfb and an input service that refuses what the case says.
TEST(StepFailures, EachTextOfAFailingStep) {
  velkor::testing::shared_x_display();
  velkor::testing::TestWindow agent_window("agent window", 100, 100, 300, 200);
  // The cases that type or click need a window that can be made active, so the test goes no
  // further until this one is.
  ASSERT_TRUE(agent_window.wait_active());
  const std::string hwnd = std::to_string(agent_window.id());
  // An id no window has: it cannot be brought forward.
  const std::string gone = std::to_string(0x3ffffff0);
  // "{gone}" is filled in like the other placeholders, which lets a case name the absent window in
  // its JSON.
  const StepVariables vars{{"hwnd", hwnd}, {"gone", gone}, {"message", "Read /b.md"}};
  // The cases are filled by position: the label, three switches, the steps, the failing index, the
  // message and the events. A new field has to be added to every row in the same place.
  const struct {
    const char* label;
    bool refuse_text = false;
    bool refuse_keys = false;
    bool no_display = false;
    const char* steps;
    // The zero-based index of the step that must fail. Cases with 1 here have a first step that
    // succeeds, so they also show that the failure is not pinned on the start.
    std::size_t index;
    std::string message;
    std::vector<std::string> taken;  // what reached the input service
  } cases[] = {
      {"the text refused", true, false, false,
       R"([{"tool": "desktop_input", "with": {"hwnd": "{hwnd}", "text": "{message}"}}])", 0,
       "输入文本失败: Desktop error: 输入发送失败: refused text Read /b.md", {}},
      {"the chord refused after the text", false, true, false,
       R"([{"tool": "__sleep"}, {"tool": "desktop_input", "with": {"hwnd": "{hwnd}", "text": "{message}", "send": "ctrl+enter"}}])", 1,
       "文本已输入，发送提交快捷键失败: Desktop error: 输入发送失败: refused key Control_L", {"text Read /b.md"}},
      // Key names are checked before the window is looked at or anything is typed; the refusal reads once
      // as the input layer words it.
      {"an unknown key in the submit chord", false, false, false,
       R"([{"tool": "desktop_input", "with": {"hwnd": "{gone}", "text": "{message}", "send": "ctrl+x1"}}])", 0,
       "输入发送失败: unknown key: x1", {}},
      {"an unknown key in a chord", false, false, false,
       R"([{"tool": "desktop_input", "with": {"hwnd": "{gone}", "mode": "hotkey", "keys": ["ctrl", "x1"]}}])", 0,
       "输入发送失败: unknown key: x1", {}},
      {"a chord without keys", false, false, false,
       R"([{"tool": "desktop_input", "with": {"hwnd": "{gone}", "mode": "hotkey", "keys": [1]}}])", 0,
       "输入发送失败: hotkey requires at least one key", {}},
      // A wait fails with the client's own texts.
      {"a wait for an unknown condition", false, false, false,
       R"([{"tool": "desktop_wait_for", "with": {"condition": "Change", "timeout_ms": 0}}])", 0,
       "未知 wait_for condition: Change", {}},
      {"a wait for a colour without one", false, false, false,
       R"([{"tool": "desktop_wait_for", "with": {"condition": "color", "color": 255}}])", 0,
       "Tool error: wait_for condition=color 需要 color 参数", {}},
      {"typing into a window that cannot come forward", false, false, false,
       R"([{"tool": "desktop_input", "with": {"hwnd": "{gone}", "text": "{message}"}}])", 0,
       "HWND(" + gone + ") 窗口自动置前失败，为避免输入误入其他窗口已中止", {}},
      {"a click on a window that cannot come forward", false, false, false,
       R"([{"tool": "desktop_mouse_click", "with": {"hwnd": "{hwnd}", "x": 150, "y": 150}},
           {"tool": "desktop_mouse", "with": {"action": "double_click", "hwnd": "{gone}", "x": 5, "y": 5}}])", 1,
       "HWND(" + gone + ") 窗口激活失败，为避免误点其他窗口已中止", {"move 150 150", "button"}},
      // A click the client refuses stops the delivery before any input, in the client's words.
      {"a click of three", false, false, false,
       R"([{"tool": "desktop_mouse", "with": {"action": "click", "clicks": 3, "x": 5, "y": 5}}])", 0,
       "clicks must be 1 or 2", {}},
      {"a click of an unknown button", false, false, false,
       R"([{"tool": "desktop_mouse_click", "with": {"button": "wheel", "x": 5, "y": 5}}])", 0,
       "unsupported mouse button", {}},
      // A capture refused by the client reads as the client words it, as every other step's refusal does.
      {"a window capture by its title alone", false, false, false,
       R"([{"tool": "desktop_window_screenshot", "with": {"title": "agent window"}}])", 0,
       "按标题查找窗口仅支持 Windows，请传入 hwnd", {}},
      {"a window capture naming no window", false, false, false,
       R"([{"tool": "desktop_windows_list"}, {"tool": "desktop_window_screenshot", "with": {"hwnd": "{nothing}"}}])", 1,
       "hwnd or title required", {}},
      {"the primary display out of reach", false, false, true, R"([{"tool": "desktop_screen_size"}])", 0,
       "Tool error: monitor query failed: 截图失败: cannot connect to the X server: cannot open display: DISPLAY is "
       "unset or malformed", {}},
  };
  const tools::ToolRegistry registry;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh record for every case keeps the events and switches of one from reaching the next.
    auto taken = std::make_shared<InputTaken>();
    taken->refuse_text = c.refuse_text;
    taken->refuse_keys = c.refuse_keys;
    // The device is given a function that makes the service. Whichever service it makes writes to
    // this case's record, because the shared pointer is captured by value.
    desktop::InputDevice device{[taken]() -> std::expected<std::unique_ptr<desktop::InputBackend>, std::string> {
      return std::make_unique<RefusingInput>(taken);
    }};
    const desktop::DesktopClient client = desktop::DesktopClient::make(nullptr, {}, device);
    velkor::testing::ScopedEnv env;
    // DISPLAY is unset after the client is made, so the expected error comes from the step itself
    // and not from building the client.
    if (c.no_display) env.set("DISPLAY", std::nullopt);
    auto ran = run_steps(Json::parse(c.steps), vars, StepHost{.client = &client, .registry = &registry});
    // The streamed text is evaluated just when the assertion fails, which is when ran holds a
    // count and may be dereferenced.
    ASSERT_FALSE(ran) << "all " << *ran << " steps ran";
    EXPECT_EQ(ran.error().index, c.index);
    EXPECT_EQ(ran.error().message, c.message);
    std::lock_guard lock(taken->mutex);
    EXPECT_EQ(taken->events, c.taken);
  }
}

// A delivery keeps the desktop from its first desktop step to its end, pauses included: another program
// (the cross-process lock) and another run (the desktop lease, which a screenshot step takes) are refused
// between its steps, not only while one runs. The hold ends with the sequence, on a failure too, and a
// delivery that runs past its limit gives the desktop back within its pause and goes on step by step.
TEST(StepLoop, TheDesktopIsHeldAcrossTheStepsForAtMostTheLimit) {
  velkor::testing::shared_x_display();
  auto taken = std::make_shared<InputTaken>();
  desktop::InputDevice device{[taken]() -> std::expected<std::unique_ptr<desktop::InputBackend>, std::string> {
    return std::make_unique<RefusingInput>(taken);
  }};
  const desktop::DesktopClient client = desktop::DesktopClient::make(nullptr, {}, device);
  // The gate and the host are given the same clock, so the lease and the pauses are measured on
  // one time line, and the long pause below need not pass in real time.
  const velkor::testing::FakeClock clock;
  const auto gate = AutomationGate::create(clock);
  // The application's desktop family, whose declarations say which steps take the lease.
  auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
  services->desktop_family = std::make_shared<const desktop_tools::DesktopExecutorFamily>(desktop::DesktopClient::make(nullptr, {}));
  tools::ToolRegistry registry(services);
  registry.set_automation_gate(gate);
  // Whether another program, then another run, could have the desktop now (given back at once).
  const auto others_get_it = [&] {
    // Both are tried while the first may still be held. The expected {true, true} therefore also
    // depends on the lock and the lease being independent: holding one must not refuse the other.
    auto program = AutomationLock().acquire("another program");
    auto run = gate->try_acquire(ResourceClass::Desktop, LeaseKind::ExecutionBody, "another run");
    return std::pair{program.has_value(), run.has_value()};
  };
  std::vector<std::pair<bool, bool>> seen;
  // Progress is called just before a step, so it serves as a probe between steps: the first entry
  // in seen is the state before step one, the second the state between steps one and two, and so
  // on.
  const StepHost host{.client = &client,
                      .registry = &registry,
                      .progress = [&](std::string) { seen.push_back(others_get_it()); },
                      .clock = &clock,
                      .owner = "leader run"};
  const std::pair free{true, true};
  const std::pair held{false, false};

  // The first pause, 1 s, stays well inside the limit. The second, 200 s, passes the 180 s limit,
  // so the probe before the fifth step finds the desktop free, and that step must still run.
  const Json steps = Json::parse(R"([{"tool": "desktop_mouse", "with": {"action": "move", "x": 10, "y": 10}},
                                     {"tool": "__sleep", "with": {"ms": 1000}},
                                     {"tool": "desktop_screenshot", "with": {"region": {"x": 0, "y": 0, "width": 8, "height": 8}}},
                                     {"tool": "__sleep", "with": {"ms": 200000}},
                                     {"tool": "desktop_mouse", "with": {"action": "move", "x": 20, "y": 20}}])");
  auto ran = run_steps(steps, {}, host);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(*ran, 5u);
  // The lease is already refused at the second probe, although the screenshot that needs it is the
  // third step. So it is taken with the first desktop step on account of a later one, not when its
  // own step comes.
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{free, held, held, held, free}))
      << "free before the first desktop step; held across the first pause and the screenshot; given back 180 s on";
  EXPECT_EQ(others_get_it(), free);
  {
    // The lock ends with this block. The input service takes the same mutex in the next run, which
    // could not go on if the test still held it.
    std::lock_guard lock(taken->mutex);
    EXPECT_EQ(taken->events, (std::vector<std::string>{"move 10 10", "move 20 20"}));
  }

  seen.clear();
  auto failed = run_steps(Json::parse(R"([{"tool": "desktop_mouse", "with": {"action": "move", "x": 30, "y": 30}},
                                          {"tool": "__sleep"}, {"tool": "nope"}])"),
                          {}, host);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().index, 2u);
  // The lock is still held just before the failing step, and the check after this one shows that
  // the failure released it.
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{free, {false, true}, {false, true}}))
      << "no step of this one takes the lease: another run's lease is not refused";
  EXPECT_EQ(others_get_it(), free) << "given back on a failure";

  // While another program holds the desktop, a delivery stops at its first desktop step and sends nothing.
  auto other = AutomationLock().acquire("another program");
  ASSERT_TRUE(other) << other.error();
  seen.clear();
  auto kept_off = run_steps(Json::parse(R"([{"tool": "__sleep"}, {"tool": "desktop_mouse", "with": {"action": "move", "x": 40, "y": 40}}])"),
                            {}, host);
  ASSERT_FALSE(kept_off);
  // The pause needs no desktop and runs, so the refusal falls on index 1.
  EXPECT_EQ(kept_off.error().index, 1u);
  EXPECT_TRUE(kept_off.error().message.starts_with("Automation is busy: another Agent")) << kept_off.error().message;
  std::lock_guard lock(taken->mutex);
  // "move 30 30" comes from the failed run before this one. The absence of "move 40 40" is what
  // shows that nothing was sent while the desktop was taken.
  EXPECT_EQ(taken->events, (std::vector<std::string>{"move 10 10", "move 20 20", "move 30 30"}));
}

// A wait from a step looks at the screen with the step's values as given: a time budget of 0 looks once,
// and a wait that runs out of time lets the sequence go on.
TEST(StepWaits, ABudgetOfZeroLooksOnceAndTheSequenceGoesOn) {
  velkor::testing::shared_x_display();
  const desktop::DesktopClient client = desktop::DesktopClient::make(nullptr, {});
  const tools::ToolRegistry registry;
  const StepHost host{.client = &client, .registry = &registry};
  // One look cannot show that a region stays unchanged over time, so this wait is a fair case of
  // time running out.
  const Json steps = Json::parse(R"([{"tool": "desktop_wait_for", "with": {"condition": "stable", "timeout_ms": 0,
                                                                           "region": {"x": 0, "y": 0, "width": 8, "height": 8}}},
                                     {"tool": "__sleep"}])");
  auto ran = run_steps(steps, {}, host);
  ASSERT_TRUE(ran) << ran.error().message;
  // The wait counts as a step that ran. That sets it apart from a wait that cannot be carried out,
  // such as one with an unknown condition, which ends the sequence.
  EXPECT_EQ(*ran, 2u);
}

TEST(WindowCapture, ProcessChainAndHint) {
  // Maps a process to its parent. 50 and 51 name each other, which would never end without a check
  // for repeats.
  const ParentTable parents{{300, 200}, {200, 100}, {100, 1}, {1, 0}, {50, 51}, {51, 50}};
  // The chain starts with the process itself and stops at 1, although the table goes on to 0.
  EXPECT_EQ(pid_ancestor_chain(300, 4, parents), (std::vector<std::int32_t>{300, 200, 100, 1}));
  // The limit counts steps upwards, not entries: a limit of 1 gives the process and its parent.
  EXPECT_EQ(pid_ancestor_chain(300, 1, parents), (std::vector<std::int32_t>{300, 200}));
  EXPECT_EQ(pid_ancestor_chain(50, 4, parents), (std::vector<std::int32_t>{50, 51})) << "a loop ends at its first repeat";
  // A process the table does not know still gives a chain of itself, so its own window can be
  // found.
  EXPECT_EQ(pid_ancestor_chain(999, 4, parents), std::vector<std::int32_t>{999});

  const Json windows = Json::parse(R"([
    {"hwnd": 11, "title": "Editor", "process_id": 7, "process_name": "gedit"},
    {"hwnd": 22, "title": "", "process_id": 100, "process_name": "XTerm"},
    {"hwnd": 33, "title": "second of 100", "process_id": 100, "process_name": "xterm"},
    {"hwnd": "44", "title": "bad id", "process_id": 8, "process_name": "agentbox"},
    {"hwnd": 55, "title": "My AGENT box", "process_id": 9, "process_name": "other"}])");
  // 300 and 200 own no window, so the search goes on to 100, which owns two. The first in the list
  // wins, 22, though 33 has a title and 22 has none.
  const auto via_chain = resolve_hwnd_by_pid_chain(windows, {300, 200, 100});
  ASSERT_TRUE(via_chain);
  EXPECT_EQ(*via_chain, (StepVariables{{"hwnd", "22"}, {"pid", "100"}})) << "the terminal two levels up; no empty title";
  // The id "44" is text and is not converted here, unlike the step arguments above.
  EXPECT_FALSE(resolve_hwnd_by_pid_chain(windows, {8})) << "a window without an integer id ends the search";

  const auto list = [&]() -> std::expected<Json, std::string> { return windows; };
  const auto table = [&] { return parents; };
  const Json hinted = Json{{"window_hint", "agent"}};
  EXPECT_EQ(capture_process(std::nullopt, "coder", hinted, list, table),
            (StepVariables{{"hwnd", "55"}, {"title", "My AGENT box"}, {"pid", "9"}}))
      << "case ignored; the window without an id is skipped";
  // Window 22 has an empty title, so it can match through its process name alone, and case is
  // ignored there too.
  EXPECT_EQ(capture_process(std::nullopt, "coder", Json{{"process", "XTERM"}}, list, table)->at("hwnd"), "22") << "the process name";
  // The hint by itself would lead to window 55 of process 9. With a pid given, the chain decides,
  // and it leads to 100.
  EXPECT_EQ(capture_process(300, "coder", hinted, list, table)->at("pid"), "100") << "a pid never falls back on the hint";
  // Process 300 does lead to a window, yet the call is refused: the agent's configuration must
  // name a hint or a process even when a pid is given.
  EXPECT_EQ(capture_process(300, "coder", Json::object(), list, table).error(), "agent「coder」未配置 window_hint/process，无法捕获窗口");
  // The hint would match window 55, but an unknown pid is an error of its own and must not end in
  // some other process's window.
  EXPECT_TRUE(capture_process(999, "coder", hinted, list, table).error().starts_with("PID 999 及其父进程链上均无可见窗口（外部 Agent「coder」）。\n"));
  EXPECT_TRUE(capture_process(std::nullopt, "coder", Json{{"window_hint", "zzz"}}, list, table)
                  .error()
                  .starts_with("未在当次窗口列表中找到「zzz」"));
  // A listing that fails opens with the same text as a listing without a match, so callers see one
  // kind of refusal for both.
  const auto broken = []() -> std::expected<Json, std::string> { return std::unexpected(std::string("no display")); };
  EXPECT_TRUE(capture_process(std::nullopt, "coder", hinted, broken, table).error().starts_with("未在当次窗口列表中找到「agent」"));
}

}  // namespace
}  // namespace velkor::handoff
