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
      c.add(name, [&calls, name] { calls.push_back("start " + name); }, [&calls, name] { calls.push_back("stop " + name); });
    }
  };
  {
    Components c;
    list(c);
    EXPECT_EQ(c.names(), (std::vector<std::string>{"watchdog", "settings", "probe"}));
    c.start();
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
    left_running.start();
    calls.clear();
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"stop probe", "stop settings", "stop watchdog"}));
}

}  // namespace
}  // namespace velkor::app
