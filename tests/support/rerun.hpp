#pragma once
// A test that must run where no earlier test of its program ran (or as another user) runs itself again in a
// child process, and that run's verdict is the test's.

#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "utils/process.hpp"

namespace velkor::testing {

// Runs the current test again through `options` (the program and its arguments; the test's filter is added
// last) and expects that run to pass.
inline void expect_rerun_passes(SpawnOptions options) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  options.args.push_back(fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name()));
  // The run's report is this program's: a child writing one too would take its file, or fail at its end
  // where another user cannot write the report's folder.
  options.env["GTEST_OUTPUT"] = std::nullopt;
  const auto ran = run_capture(std::move(options), std::chrono::minutes(4));
  EXPECT_TRUE(ran) << ran.error().to_string();
  if (ran) {
    EXPECT_TRUE(ran->status.success() && ran->out.find("[  PASSED  ] 1 test.") != std::string::npos)
        << ran->out.substr(ran->out.size() > 20000 ? ran->out.size() - 20000 : 0) << ran->err;
  }
}

}  // namespace velkor::testing
