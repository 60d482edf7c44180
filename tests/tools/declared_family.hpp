#pragma once
// A desktop tool family that declares a number of browser and desktop tools (and eight semantic ones) and
// executes nothing: what counting and listing the offered families needs.

#include <cstddef>
#include <string>
#include <vector>

#include "tools/desktop_handles.hpp"

namespace velkor::tools::tool_sets {

class DeclaredFamily final : public DesktopToolFamily {
 public:
  DeclaredFamily(std::size_t browser, std::size_t desktop) : browser_(browser), desktop_(desktop) {}
  std::vector<ToolDefinition> semantic_schemas(bool) const override { return declared("desktop_semantic_", 8); }
  std::vector<ToolDefinition> desktop_schemas() const override { return declared("desktop_", desktop_); }
  std::vector<ToolDefinition> browser_schemas() const override { return declared("browser_", browser_); }
  ToolOutcome execute_desktop_tool(const ToolRegistry&, const DesktopClient&, std::string_view,
                                   const Json&) const override {
    return std::unexpected("unused");
  }
  ToolOutcome execute_semantic_desktop_tool(const ToolRegistry&, std::string_view, const Json&,
                                            const ToolRun&) const override {
    return std::unexpected("unused");
  }

 private:
  static std::vector<ToolDefinition> declared(const std::string& prefix, std::size_t count) {
    std::vector<ToolDefinition> out;
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(ToolDefinition{.type = "function",
                                   .function = FunctionDefinition{.name = prefix + std::to_string(i),
                                                                  .description = "d",
                                                                  .parameters = Json{{"type", "object"}},
                                                                  .permission = std::nullopt}});
    }
    return out;
  }
  std::size_t browser_;
  std::size_t desktop_;
};

}  // namespace velkor::tools::tool_sets
