// A stop ends each long wait of the services' own threads as an event: the index builder idle between
// builds, the background watchdog between passes, a schedule's timer before its next fire time and a
// script step's child. Each wait here lasts a minute or more; the stop must end it far sooner.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "store/db.hpp"
#include "support/temp_env.hpp"
#include "tools/background_ledger.hpp"
#include "tools/background_watchdog.hpp"
#include "utils/clock.hpp"
#include "utils/fs.hpp"
#include "vault/vault.hpp"
#include "workflow/scheduler.hpp"
#include "workflow/script_step.hpp"

namespace velkor {
namespace {

using namespace std::chrono_literals;

// Far below every wait the cases stop (at least 60 s), far above what a loaded machine needs to wake.
constexpr auto kStopBound = 20s;

struct Case {
  const char* name;
  // Brings the wait about and returns once the thread is in it (or about to be); `stop` then ends it.
  std::function<void(const testing::TempDir&, std::function<void()>& stop)> start;
};

TEST(StopAsEvent, EachLongWaitEndsWhenStopped) {
  const Case cases[] = {
      {"index builder idle after a build",
       [](const testing::TempDir& dir, std::function<void()>& stop) {
         auto db = std::make_shared<store::Database>(store::DatabaseOptions{.path = dir / "velkor.db"});
         db->start_fts_index_build();
         ASSERT_TRUE(db->wait_fts_index_ready(std::chrono::minutes(2)));
         stop = [db] { db->stop_fts_index_build(); };
       }},
      {"watchdog between passes",
       [](const testing::TempDir&, std::function<void()>& stop) {
         auto ledger = std::make_shared<tools::BackgroundTaskRegistry>();
         auto watchdog = std::make_shared<tools::BackgroundTaskWatchdog>(*ledger, system_clock());
         ASSERT_TRUE(watchdog->start());
         stop = [ledger, watchdog] {
           watchdog->stop();
           EXPECT_FALSE(watchdog->running());
         };
       }},
      {"schedule timer before its next fire",
       [](const testing::TempDir& dir, std::function<void()>& stop) {
         auto vault = std::make_shared<vault::SecretVault>(dir / "keys/vault.key");
         auto engine = std::make_shared<workflow::SchedulerEngine>(dir / "data", system_clock(), *vault);
         workflow::Workflow wf;
         wf.id = "wf1";
         workflow::ScheduleConfig config;
         config.interval_minutes = 60;
         config.timezone = "UTC";
         ASSERT_TRUE(engine->set_schedule(wf, config, Json::object(), std::nullopt, [](const std::string&, const Json&) {}));
         stop = [vault, engine] { engine->stop(); };
       }},
      {"script step child",
       [](const testing::TempDir& dir, std::function<void()>& stop) {
         auto source = std::make_shared<std::stop_source>();
         const auto marker = dir / "started";
         workflow::ScriptLimits limits;
         limits.temp_dir = dir.path();
         limits.timeout = 600s;
         auto ended = std::make_shared<Result<std::string>>(std::string());
         auto runner = std::make_shared<std::jthread>([=] {
           *ended = workflow::run_script(
               workflow::ScriptDef{"python", "import time\nopen(" + Json(marker.string()).dump() +
                                                 ", 'w').close()\ntime.sleep(600)\n",
                                   std::nullopt},
               Json::object(), limits, source->get_token());
         });
         // The child is in its sleep once the marker exists.
         const auto deadline = std::chrono::steady_clock::now() + 2min;
         while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
           std::this_thread::sleep_for(10ms);
         }
         ASSERT_TRUE(std::filesystem::exists(marker)) << "the script never started";
         stop = [source, runner, ended] {
           source->request_stop();
           runner->join();
           ASSERT_FALSE(ended->has_value());
           EXPECT_NE(ended->error().to_string().find("工作流已被取消"), std::string::npos) << ended->error().to_string();
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::function<void()> stop;
    c.start(dir, stop);
    ASSERT_TRUE(stop) << "the wait was not reached";
    const auto asked = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kStopBound);
  }
}

}  // namespace
}  // namespace velkor
