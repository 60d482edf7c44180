/*
 * Checks that the threshold is taken from config.toml in the home directory only when it is a
 * float from 0.5 to 0.8, both ends included, and that a malformed or absent file gives nullopt,
 * not an error.
 */
#include "config/refine_threshold.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/temp_env.hpp"

namespace velkor::config {
namespace {

TEST(RefineThreshold, OnlyAFloatInRangeCounts) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"[refine]\nlarge_force_threshold = 0.7\n", 0.7},
      {"[refine]\nlarge_force_threshold = 0.5\n", 0.5},
      {"[refine]\nlarge_force_threshold = 0.8\n", 0.8},
      {"[refine]\nlarge_force_threshold = 0.81\n", std::nullopt},
      {"[refine]\nlarge_force_threshold = 0.49\n", std::nullopt},
      {"[refine]\nlarge_force_threshold = 1\n", std::nullopt},
      {"[refine]\nlarge_force_threshold = \"0.7\"\n", std::nullopt},
      {"refine = 0.7\n", std::nullopt},
      {"[refine]\n", std::nullopt},
      {"[refine\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    // The function under test takes no path, so each case gets its own temporary home and no text
    // carries over to the next.
    velkor::testing::TempHome home;
    home.dir().write("home/.velkor/config.toml", text);
    EXPECT_EQ(read_refine_force_threshold_from_config_toml(), expected) << text;
  }
  velkor::testing::TempHome empty;
  EXPECT_EQ(read_refine_force_threshold_from_config_toml(), std::nullopt);
}

}  // namespace
}  // namespace velkor::config
