// The shared X display names itself in the environment only for the tests that ask for it.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/x_display.hpp"

namespace velkor {
namespace {

constexpr std::array<const char*, 5> kNames = {"DISPLAY", "WAYLAND_DISPLAY", "NO_AT_BRIDGE",
                                               "DBUS_SESSION_BUS_ADDRESS", "GSETTINGS_BACKEND"};

std::array<std::optional<std::string>, kNames.size()> read_names() {
  std::array<std::optional<std::string>, kNames.size()> out;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (const char* v = std::getenv(kNames[i])) out[i] = v;
  }
  return out;
}

// As the program was started, before any test ran.
const auto at_start = read_names();

// Run in a shuffled whole run, this follows some of the tests that asked for the display.
TEST(SharedDisplay, ATestThatDidNotAskFindsTheEnvironmentTheProgramStartedWith) {
  const auto now = read_names();
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    EXPECT_EQ(now[i], at_start[i]) << kNames[i];
  }
}

TEST(SharedDisplay, ATestThatAskedFindsItNamed) {
  const auto& display = testing::shared_x_display();
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  EXPECT_EQ(std::string(std::getenv("DISPLAY")), display.name());
  EXPECT_EQ(std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")), "disabled:");
}

}  // namespace
}  // namespace velkor
