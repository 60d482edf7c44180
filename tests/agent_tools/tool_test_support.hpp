#pragma once
// Reading a tool's outcome in tests, and the local time zone pinned to UTC so rendered times are fixed.

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "support/temp_env.hpp"
#include "tools/tool_def.hpp"

namespace velkor::agent_tools::testing {

// The success text; records a failure when the call did not succeed.
inline std::string succeeded(const tools::ToolOutcome& outcome) {
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
  if (!outcome) return {};
  EXPECT_TRUE(outcome->success) << outcome->error.value_or("");
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_FALSE(outcome->error.has_value());
  return outcome->output.value_or("");
}

// The refusal text of a failed result (or the error text).
inline std::string refused(const tools::ToolOutcome& outcome) {
  if (!outcome) return outcome.error();
  EXPECT_FALSE(outcome->success);
  EXPECT_FALSE(outcome->output.has_value());
  EXPECT_FALSE(outcome->exit_code.has_value());
  return outcome->error.value_or("");
}

class UtcZone {
 public:
  UtcZone() {
    env_.set("TZ", "UTC");
    tzset();
  }
  ~UtcZone() { tzset(); }

 private:
  velkor::testing::ScopedEnv env_;
};

}  // namespace velkor::agent_tools::testing
