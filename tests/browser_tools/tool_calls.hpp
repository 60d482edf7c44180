#pragma once
// The browser tools called through a registry's browser entry, as the agent calls them: the answer, or the
// test's failure naming the call when it did not succeed (or did, where it should not have).
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tools/registry.hpp"
#include "utils/json.hpp"

namespace velkor::browser_tools {

class BrowserToolCalls {
 protected:
  ToolResult call(std::string_view name, Json arguments = Json::object()) {
    auto r = registry_->execute_browser_tool(name, arguments, {});
    if (!r) return ToolResult::failure("entry error: " + r.error());
    return *r;
  }
  std::string ok(std::string_view name, Json arguments = Json::object()) {
    const ToolResult r = call(name, arguments);
    EXPECT_TRUE(r.success) << name << " " << arguments.dump() << ": " << r.error.value_or("");
    return r.output.value_or("");
  }
  std::string fails(std::string_view name, Json arguments = Json::object()) {
    const ToolResult r = call(name, arguments);
    EXPECT_FALSE(r.success) << name << " " << arguments.dump() << ": " << r.output.value_or("");
    return r.error.value_or("");
  }
  // Closes the browser the calls opened, when a registry was made.
  void close_browser() {
    if (registry_) (void)registry_->execute_browser_tool("browser_close", Json::object(), {});
  }

  std::optional<tools::ToolRegistry> registry_;
};

}  // namespace velkor::browser_tools
