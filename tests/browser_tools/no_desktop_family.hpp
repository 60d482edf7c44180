#pragma once
// A desktop family with nothing of its own to run: a registry given it offers only what its browser
// backend carries out beside its own tools.

#include <string>
#include <string_view>

#include "tools/desktop_handles.hpp"

namespace velkor::browser_tools {

class NoDesktopFamily final : public tools::DesktopToolFamily {
 public:
  tools::ToolOutcome execute_desktop_tool(const tools::ToolRegistry&, const tools::DesktopClient&, std::string_view,
                                          const Json&) const override {
    return std::unexpected(std::string("no desktop"));
  }
  tools::ToolOutcome execute_semantic_desktop_tool(const tools::ToolRegistry&, std::string_view, const Json&,
                                                   const tools::ToolRun&) const override {
    return std::unexpected(std::string("no desktop"));
  }
};

}  // namespace velkor::browser_tools
