/*
 * Supplies stub families whose size the caller picks, for tests that count or list tools without
 * running them. Both build their schemas through one helper that numbers the names after a prefix,
 * and they keep no state besides the requested count, so repeated calls give equal lists.
 */
#pragma once
// A desktop tool family that declares a number of desktop tools (and eight semantic ones), and a browser
// family that declares a number of browser tools; both execute nothing: what counting and listing the
// offered families needs.

#include <cstddef>
#include <string>
#include <vector>

#include "tools/browser_family.hpp"
#include "tools/desktop_handles.hpp"

namespace velkor::tools::tool_sets {

// Numbers from 0: prefix "browser_" with count 3 gives "browser_0" to "browser_2", and count 0
// gives an empty list. It is inline because the header may be included in several test files of
// one program.
inline std::vector<ToolDefinition> declared_definitions(const std::string& prefix, std::size_t count) {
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

class DeclaredFamily final : public DesktopToolFamily {
 public:
  explicit DeclaredFamily(std::size_t desktop) : desktop_(desktop) {}
  // Ignores the enhanced flag, so the count stays at eight in either mode. The longer prefix keeps
  // these names apart from "desktop_0" and its siblings.
  std::vector<ToolDefinition> semantic_schemas(bool) const override { return declared_definitions("desktop_semantic_", 8); }
  std::vector<ToolDefinition> desktop_schemas() const override { return declared_definitions("desktop_", desktop_); }
  ToolOutcome execute_desktop_tool(const ToolRegistry&, const DesktopClient&, std::string_view,
                                   const Json&, const ToolRun&) const override {
    return std::unexpected("unused");
  }
  ToolOutcome execute_semantic_desktop_tool(const ToolRegistry&, std::string_view, const Json&,
                                            const ToolRun&) const override {
    return std::unexpected("unused");
  }

 private:
  std::size_t desktop_;
};

class DeclaredBrowserFamily final : public BrowserToolFamily {
 public:
  explicit DeclaredBrowserFamily(std::size_t browser) : browser_(browser) {}
  std::vector<ToolDefinition> definitions() const override { return declared_definitions("browser_", browser_); }
  std::optional<ToolDeclaration> declaration(std::string_view name) const override {
    // Looks the name up among the generated schemas, so declarations and schemas cannot drift
    // apart. With three tools, "browser_2" is declared and "browser_3" is not.
    for (const auto& d : definitions()) {
      if (d.function.name == name) return family_traits(ToolFamily::Browser);
    }
    return std::nullopt;
  }
  ToolOutcome execute(const ToolRegistry&, std::string_view, const Json&, const ToolRun&) const override {
    return std::unexpected("unused");
  }

 private:
  std::size_t browser_;
};

}  // namespace velkor::tools::tool_sets
