/*
 * Serves the pixel and window tools' schemas, name lookups and declarations from one definition
 * file that is compiled into the program.
 */
#include "desktop_tools/definitions.hpp"

#include "desktop_tools/definition_files.hpp"
#include "tools/family_definitions.hpp"

namespace velkor::desktop_tools {
namespace {

constexpr std::string_view kToolsFile = "desktop_tools.json";

const tools::DefinitionFile& tools_file() {
  // Read on the first call and then shared, so lookup, schemas and declarations cannot disagree.
  static const tools::DefinitionFile file =
      tools::DefinitionFile::read_compiled(kToolsFile, files::kEmbeddedFiles.at(kToolsFile));
  return file;
}

}  // namespace

std::vector<ToolDefinition> desktop_tool_schemas() { return tools_file().definitions(); }

bool defines_desktop_tool(std::string_view name) { return tools_file().contains(name); }

tools::ToolDeclaration complete_desktop_declaration(tools::ToolDeclaration declared, std::string_view name) {
  return tools_file().complete(std::move(declared), name);
}

}  // namespace velkor::desktop_tools
