#pragma once
// A desktop family made of the semantic tools alone, as the registry sees the application's once a UI-tree
// backend is installed: it offers the semantic definitions with the assembly's last steps, declares them,
// and hands every call to the semantic entry.

#include <string>
#include <string_view>

#include "semantic_desktop/definitions.hpp"
#include "semantic_desktop/entry.hpp"
#include "tools/desktop_handles.hpp"

namespace velkor::semantic_desktop {

class SemanticEntryFamily final : public tools::DesktopToolFamily {
 public:
  std::vector<ToolDefinition> semantic_schemas(bool enhanced_mode) const override {
    return semantic_desktop_tool_schemas(enhanced_mode);
  }
  void complete_offer(std::vector<ToolDefinition>& list) const override { add_semantic_verification(list); }
  std::optional<tools::FamilyToolDeclaration> declaration(std::string_view name) const override {
    return semantic_declaration(name);
  }
  tools::ToolOutcome execute_desktop_tool(const tools::ToolRegistry&, const tools::DesktopClient&, std::string_view,
                                          const Json&, const tools::ToolRun&) const override {
    return std::unexpected(std::string("unused"));
  }
  tools::ToolOutcome execute_semantic_desktop_tool(const tools::ToolRegistry& registry, std::string_view name,
                                                   const Json& arguments, const tools::ToolRun& run) const override {
    return semantic_desktop::execute_semantic_desktop_tool(registry, name, arguments, run);
  }
};

}  // namespace velkor::semantic_desktop
