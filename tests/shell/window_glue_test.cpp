// The window shell's pieces over GLib and WebKit that need no display: the user-interface loop's watch and
// what it releases, the web processes' memory check, the caret's rest and the machine's font families.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/window/caret_rest.hpp"
#include "src/window/font_families.hpp"
#include "src/window/ui.hpp"
#include "src/window/web_memory.hpp"
#include "utils/process.hpp"

// fontconfig keeps the configuration its first call loads for the rest of the process, as GTK's does.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace velkor::shell::window {
namespace {

// The turns of the default context's loop as the watch reports them, with what ran in between.
class LoopWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::bind_to_current_thread(); }
  void TearDown() override {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  std::vector<std::string> trace_;
};

// Every task runs inside a reported turn: after "woke" and before the next "waiting", whether it was ready
// when the turn began (at the highest or the lowest priority in use) or woke the blocked loop from another
// thread.
TEST_F(LoopWatchTest, EveryTaskRunsInsideAReportedTurn) {
  auto watch = std::make_unique<ui::LoopWatch>([this] { trace_.push_back("woke"); },
                                               [this] { trace_.push_back("waiting"); });
  struct Task {
    std::vector<std::string>* trace;
    std::string name;
  };
  for (auto [priority, name] : {std::pair{G_PRIORITY_HIGH, "high"}, std::pair{G_PRIORITY_DEFAULT_IDLE, "idle"}}) {
    g_idle_add_full(
        priority,
        [](gpointer data) -> gboolean {
          auto* task = static_cast<Task*>(data);
          task->trace->push_back(task->name);
          return G_SOURCE_REMOVE;
        },
        new Task{&trace_, name}, [](gpointer data) { delete static_cast<Task*>(data); });
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // The loop blocks with nothing to do until another thread posts.
  std::thread poster([this] { ui::post([this] { trace_.push_back("posted"); }); });
  while (std::count(trace_.begin(), trace_.end(), "posted") == 0) g_main_context_iteration(nullptr, TRUE);
  poster.join();

  std::vector<std::string> ran;
  bool in_turn = false;
  for (const auto& step : trace_) {
    if (step == "woke") {
      EXPECT_FALSE(in_turn) << "a turn woke twice";
      in_turn = true;
    } else if (step == "waiting") {
      in_turn = false;
    } else {
      EXPECT_TRUE(in_turn) << step << " ran outside a reported turn";
      ran.push_back(step);
    }
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"high", "idle", "posted"}));

  // Destroyed, the watch reports nothing more.
  watch.reset();
  const auto reported = trace_.size();
  ui::post([] {});
  std::thread([] { ui::post([] {}); }).join();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(trace_.size(), reported);
}

// What holds the loop thread's objects (a page's call, with WebKit's reply and script context) is destroyed
// on that thread, whichever thread lets its last copy go: at once on the loop's own thread, from the loop
// otherwise, never on the worker.
using ReleasedOnUiTest = LoopWatchTest;
TEST_F(ReleasedOnUiTest, TheLastCopyIsDestroyedOnTheLoopsThread) {
  struct Held {
    std::thread::id* where;
    ~Held() { *where = std::this_thread::get_id(); }
  };
  std::thread::id where{};
  ui::make_released_on_ui<Held>(&where).reset();
  EXPECT_EQ(where, std::this_thread::get_id());

  where = {};
  auto held = ui::make_released_on_ui<Held>(&where);
  auto copy = held;
  held.reset();
  std::thread([copy = std::move(copy)]() mutable { copy.reset(); }).join();
  EXPECT_EQ(where, std::thread::id{}) << "destroyed on the worker that let it go";
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(where, std::this_thread::get_id());
}

// The check keeps WebKit's limit and thresholds (memory is released at the same footprint as WebKit's
// default would) and still runs, once a minute instead of every 30 s.
TEST(WebMemoryTest, KeepsWebKitsThresholdsAndPollsOnceAMinute) {
  WebKitMemoryPressureSettings* ours = web_memory_pressure_settings();
  WebKitMemoryPressureSettings* webkit = webkit_memory_pressure_settings_new();
  EXPECT_EQ(webkit_memory_pressure_settings_get_memory_limit(ours),
            webkit_memory_pressure_settings_get_memory_limit(webkit));
  for (auto threshold : {webkit_memory_pressure_settings_get_conservative_threshold,
                         webkit_memory_pressure_settings_get_strict_threshold,
                         webkit_memory_pressure_settings_get_kill_threshold}) {
    EXPECT_EQ(threshold(ours), threshold(webkit));
  }
  EXPECT_EQ(webkit_memory_pressure_settings_get_poll_interval(ours), 60.0);
  EXPECT_EQ(webkit_memory_pressure_settings_get_poll_interval(webkit), 30.0);
  webkit_memory_pressure_settings_free(webkit);
  webkit_memory_pressure_settings_free(ours);
}

using std::chrono::milliseconds;

// The rest begins past the timeout, as soon as the caret is a quarter of a blink into a shown phase (WebKit
// shows it for the first half of each blink time from where it last moved), never a whole blink later.
TEST(CaretRestTest, BeginsAQuarterBlinkIntoAShownPhasePastTheTimeout) {
  struct Case {
    milliseconds timeout, blink, delay;
  };
  for (const auto& c : {Case{milliseconds(10000), milliseconds(1200), milliseconds(11100)},  // GTK's defaults
                        Case{milliseconds(11100), milliseconds(1200), milliseconds(11100)},  // on the mark
                        Case{milliseconds(11101), milliseconds(1200), milliseconds(12300)},
                        Case{milliseconds(200), milliseconds(1200), milliseconds(300)},
                        Case{milliseconds(0), milliseconds(1000), milliseconds(250)}}) {
    EXPECT_EQ(caret_rest_delay(c.timeout, c.blink), c.delay) << c.timeout.count() << " ms, blink " << c.blink.count();
  }
  for (const auto blink : {milliseconds(100), milliseconds(1000), milliseconds(1200), milliseconds(3333)}) {
    for (auto timeout = milliseconds(0); timeout < milliseconds(12000); timeout += milliseconds(7)) {
      const auto delay = caret_rest_delay(timeout, blink);
      ASSERT_GE(delay, timeout);
      ASSERT_LT(delay - timeout, blink) << timeout.count() << " ms, blink " << blink.count();
      ASSERT_EQ(delay % blink, blink / 4) << timeout.count() << " ms, blink " << blink.count();
    }
  }
}

// The loop turns until `done` holds, at most 20 s.
template <class Done>
bool turn_until(Done done) {
  const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  return done();
}

// Input that goes on keeps the caret blinking; it rests once, the delay after the last input, and blinks
// again at the first input after, once; destroyed at rest it gives the user's blinking back.
TEST(CaretRestTest, RestsAfterTheLastInputAndWakesAtTheNext) {
  const milliseconds timeout(40), blink(8);  // a rest 42 ms after the last input
  const gint64 delay_us = std::chrono::microseconds(caret_rest_delay(timeout, blink)).count();
  // Keys every 10 ms for 100 ms: the timer armed at the first one fires while they still come. That holds
  // only while the keys do come closer together than the delay: a loaded machine can hold this process off
  // the processor for longer, and then resting is right. Such a stretch of typing is typed again (at most
  // five times); every check below is made on one whose keys came as meant.
  struct Typing {
    CaretRest* caret;
    int left;
    std::vector<gint64> times;
  };
  std::vector<gint64> rests, wakes;
  std::unique_ptr<CaretRest> caret;
  Typing typing{nullptr, 0, {}};
  const auto widest_gap = [&] {
    gint64 widest = 0;
    for (std::size_t i = 1; i < typing.times.size(); ++i) widest = std::max(widest, typing.times[i] - typing.times[i - 1]);
    return widest;
  };
  for (int attempt = 0; attempt < 5; ++attempt) {
    caret.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    rests.clear();
    wakes.clear();
    caret = std::make_unique<CaretRest>(timeout, blink, [&] { rests.push_back(g_get_monotonic_time()); },
                                        [&] { wakes.push_back(g_get_monotonic_time()); });
    typing = Typing{caret.get(), 10, {g_get_monotonic_time()}};
    caret->input();
    g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
          auto* t = static_cast<Typing*>(data);
          t->times.push_back(g_get_monotonic_time());
          t->caret->input();
          return --t->left > 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        &typing);
    ASSERT_TRUE(turn_until([&] { return !rests.empty() && typing.left == 0; })) << "the caret never came to rest";
    if (widest_gap() < delay_us) break;
  }
  ASSERT_LT(widest_gap(), delay_us) << "in five stretches of typing the keys never came closer than the delay";
  EXPECT_EQ(rests.size(), 1u) << "it rested while the keys still came";
  EXPECT_GE(rests[0] - typing.times.back(), delay_us);
  EXPECT_TRUE(caret->resting());
  EXPECT_TRUE(wakes.empty());

  caret->input();
  caret->input();
  EXPECT_EQ(wakes.size(), 1u);
  EXPECT_FALSE(caret->resting());
  ASSERT_TRUE(turn_until([&] { return rests.size() == 2; })) << "no rest after the second stretch of input";
  EXPECT_EQ(wakes.size(), 1u);

  caret.reset();
  EXPECT_EQ(wakes.size(), 2u) << "destroyed at rest, the caret keeps the longest blink time";
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// The families are fontconfig's own: every name fc-list gives the machine's fonts (each font's names
// comma-separated), each once and in order.
TEST(FontFamiliesTest, AreEveryNameFcListGives) {
  const auto listed = run_capture("fc-list", {":", "family"}, std::chrono::seconds(30));
  ASSERT_TRUE(listed && listed->status.success()) << (listed ? listed->err : listed.error().to_string());
  std::set<std::string> expected;
  std::istringstream lines(listed->out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream names(line);
    for (std::string name; std::getline(names, name, ',');) expected.insert(name);
  }
  const auto families = installed_font_families();
  EXPECT_EQ(std::set<std::string>(families.begin(), families.end()), expected);
  EXPECT_TRUE(std::ranges::is_sorted(families));
  EXPECT_EQ(std::ranges::adjacent_find(families), families.end());
  // fontconfig's own configuration asks for DejaVu (fontconfig-config depends on it).
  EXPECT_TRUE(std::ranges::binary_search(families, std::string("DejaVu Sans")));
}

// The text's faces that the machine has, in their order, then the generic family; a family is the face of
// that name whatever its case, and no other.
TEST(FontFamiliesTest, TheTextFacesAreThoseTheMachineHas) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "sans-serif"},
      {{"DejaVu Sans", "WenQuanYi Micro Hei", "文泉驿微米黑"}, "sans-serif"},
      {{"Noto Sans CJK SC", "Noto Sans CJK TC"}, "\"Noto Sans CJK SC\", sans-serif"},
      {{"Noto Sans", "Noto Sans Mono"}, "\"Noto Sans\", sans-serif"},
      {{"Noto Sans", "DejaVu Sans", "Noto Sans CJK SC"}, "\"Noto Sans CJK SC\", \"Noto Sans\", sans-serif"},
      {{"noto sans cjk sc", "NOTO SANS"}, "\"Noto Sans CJK SC\", \"Noto Sans\", sans-serif"},
      {{"Noto Sans CJK", "Noto Sans CJK SC Bold", "Noto"}, "sans-serif"},
  };
  for (const auto& [families, list] : cases) {
    EXPECT_EQ(text_faces_style_sheet(families), ":root { --text-faces: " + list + "; }\n") << ::testing::PrintToString(families);
  }
}

// The pages name the same faces as the fallback of the variable the window sets, so that they draw the same
// text outside the window (the tests' pages, a browser) where nothing sets it.
TEST(FontFamiliesTest, ThePagesNameTheTextFacesAsTheirFallback) {
  std::string list;
  for (const auto face : kTextFaces) list += "\"" + std::string(face) + "\", ";
  const std::string fallback = "var(--text-faces, " + list + std::string(kTextGeneric) + ")";
  const std::filesystem::path frontend = std::filesystem::path(VELKOR_SOURCE_DIR) / "frontend";
  for (const char* page : {"src/main.css", "splash.html", "src/hud.css", "src/overlay/overlay.css"}) {
    std::ifstream in(frontend / page);
    ASSERT_TRUE(in) << page;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(fallback), std::string::npos) << page << " does not set its text in " << fallback;
  }
}

}  // namespace
}  // namespace velkor::shell::window
