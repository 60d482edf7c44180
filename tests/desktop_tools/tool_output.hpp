#pragma once
// Reading a desktop tool's success output back in the desktop tool tests.

#include <gtest/gtest.h>

#include "tools/tool_def.hpp"
#include "utils/json.hpp"

namespace velkor::desktop_tools {

// The result object of a tool's success output ("success: true\nresult: {...}").
inline Json result_of(const tools::ToolOutcome& outcome) {
  EXPECT_TRUE(outcome) << outcome.error();
  if (!outcome) return nullptr;
  const std::string& out = outcome->output.value();
  const auto at = out.find("\nresult: ");
  EXPECT_NE(at, std::string::npos) << out;
  return Json::parse(out.substr(at + 9));
}

}  // namespace velkor::desktop_tools
