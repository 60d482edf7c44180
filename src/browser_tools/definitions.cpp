/*
 * Parses the compiled-in browser tool definitions and answers both questions about them, the full
 * list of schemas and one tool's declaration, from that single parsed copy.
 */
#include "browser_tools/definitions.hpp"

#include "browser_tools/definition_files.hpp"
#include "tools/family_definitions.hpp"

namespace velkor::browser_tools {
namespace {

constexpr std::string_view kToolsFile = "browser_tools.json";

const tools::DefinitionFile& tools_file() {
  // Built on the first call and kept; concurrent first calls wait for the one that builds it.
  static const tools::DefinitionFile file =
      tools::DefinitionFile::read_compiled(kToolsFile, files::kEmbeddedFiles.at(kToolsFile));
  return file;
}

}  // namespace

std::vector<ToolDefinition> browser_tool_schemas() { return tools_file().definitions(); }

tools::ToolDeclaration browser_declaration(std::string_view name) {
  tools::ToolDeclaration declared;
  declared.family = tools::ToolFamily::Browser;
  return tools_file().complete(std::move(declared), name);
}

}  // namespace velkor::browser_tools
