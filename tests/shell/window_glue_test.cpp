// The window shell's pieces over GLib and WebKit that need no display: the user-interface loop's watch and
// the web processes' memory check.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "src/window/ui.hpp"
#include "src/window/web_memory.hpp"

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

}  // namespace
}  // namespace velkor::shell::window
