/*
 * Sends two progress reports, one without a percentage and one at 40, through a fake window shell,
 * and checks the JSON of both events in order.
 */
#include "src/splash.hpp"

#include <gtest/gtest.h>

#include "app/startup_state.hpp"
#include "shell/fake_window_shell.hpp"
#include "support/fake_clock.hpp"

namespace velkor::shell {
using namespace velkor::app;
namespace {

using testing::FakeWindowShell;

TEST(SplashProgress, RecordsActivityAndSendsPctNullWhenNotGiven) {
  velkor::testing::FakeClock clock;
  FakeWindowShell shell;
  StartupState startup;
  emit_splash_progress(shell, startup, std::nullopt, "加载模型", clock);
  emit_splash_progress(shell, startup, 40, "ok", clock);
  // The exact match needs the stamp and this reading to come from the same fake clock, not real
  // time.
  EXPECT_EQ(startup.last_activity_ms.load(), static_cast<std::uint64_t>(now_unix_ms(clock)));
  EXPECT_EQ(shell.emits(), (std::vector<std::pair<std::string, std::string>>{
                               {"splash:progress", R"({"pct":null,"text":"加载模型"})"},
                               {"splash:progress", R"({"pct":40,"text":"ok"})"},
                           }));
}

}  // namespace
}  // namespace velkor::shell
