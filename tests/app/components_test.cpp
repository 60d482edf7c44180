#include "app/components.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::app {
namespace {

// A component another one uses must come up first and go down last: the list starts in order and stops in
// reverse, each stop once, and never stops what it did not start.
TEST(Components, StartInOrderStopInReverseOnceAndOnlyWhatStarted) {
  std::vector<std::string> calls;
  const auto list = [&](Components& c) {
    for (const std::string name : {"watchdog", "settings", "probe"}) {
      c.add(
          name,
          [&calls, name] {
            calls.push_back("start " + name);
            return Status{};
          },
          [&calls, name] { calls.push_back("stop " + name); });
    }
  };
  {
    Components c;
    list(c);
    EXPECT_EQ(c.names(), (std::vector<std::string>{"watchdog", "settings", "probe"}));
    ASSERT_TRUE(c.start());
    EXPECT_EQ(c.started(), 3u);
    c.stop();
    c.stop();
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"start watchdog", "start settings", "start probe", "stop probe",
                                             "stop settings", "stop watchdog"}));
  calls.clear();
  {
    Components never_started;
    list(never_started);
  }
  EXPECT_TRUE(calls.empty());
  {
    Components left_running;  // the destructor stops it
    list(left_running);
    ASSERT_TRUE(left_running.start());
    calls.clear();
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"stop probe", "stop settings", "stop watchdog"}));
}

// The first start that fails ends the start: the ones before it stop in reverse (also those of an earlier
// start()), the failed one is not stopped, the later ones never start, and the failure names it and why.
TEST(Components, AFailedStartStopsWhatStartedAndNamesTheComponent) {
  std::vector<std::string> calls;
  const auto add = [&](Components& c, const std::string& name, bool fails) {
    c.add(
        name,
        [&calls, name, fails]() -> Status {
          calls.push_back("start " + name);
          if (fails) return fail(VelkorError::io("port 8080 taken"));
          return {};
        },
        [&calls, name] { calls.push_back("stop " + name); });
  };
  Components c;
  add(c, "the runtime", false);
  ASSERT_TRUE(c.start());
  add(c, "the watchdog", false);
  add(c, "the phone server", true);
  add(c, "the ledger", false);
  auto started = c.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().component, "the phone server");
  EXPECT_EQ(started.error().to_string(), "the phone server: " + VelkorError::io("port 8080 taken").to_string());
  EXPECT_EQ(c.started(), 0u);
  EXPECT_EQ(calls, (std::vector<std::string>{"start the runtime", "start the watchdog", "start the phone server",
                                             "stop the watchdog", "stop the runtime"}));
  calls.clear();
  c.stop();
  EXPECT_TRUE(calls.empty()) << "nothing is left to stop";
}

}  // namespace
}  // namespace velkor::app
