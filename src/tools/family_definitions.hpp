#pragma once
// What the tool families share to build their model-visible definitions: tool_def, the one shape every
// definition reaches the model in, and the reader of a family's definitions file (JSON data the family
// compiles in beside its code). Each family keeps its own file and assembly in its own area.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/model_types.hpp"
#include "tools/definitions/tool_declaration.hpp"
#include "utils/json.hpp"

namespace velkor::tools {

// One function tool: kind "function", the name, the description (always present, an empty one too), no
// permission, and the parameters {"type": "object", "properties": properties, "required": [names]} in that
// key order. Nothing is checked: required names need not be among the properties.
ToolDefinition tool_def(std::string_view name, std::string_view description, Json properties,
                        const std::vector<std::string>& required);

// A family's definitions file: an array of entries {"name", "description", "properties", "required",
// "anyOf"?, "declares"?}. "anyOf" follows "required" in the parameters; "declares" is what the tool
// declares beyond its family's traits (see read_declaration).
class DefinitionFile {
 public:
  DefinitionFile() = default;

  // The file's text read; an error names what is wrong (not JSON, not an array, an entry without a text
  // name or description, an object of properties or an array of required names).
  static std::expected<DefinitionFile, std::string> read(std::string_view text);
  // For a file compiled into the program: an error is logged under `file_name` and reads as a file
  // without entries (only a broken build gets there, and the families' tests read every file).
  static DefinitionFile read_compiled(std::string_view file_name, std::string_view text);

  // Every definition in file order, built anew.
  std::vector<ToolDefinition> definitions() const { return definitions_; }
  bool contains(std::string_view name) const;

  // A family tool's declaration as its family gave it (the family and the lease), completed with what the
  // family declares of all its tools and what the tool's own entry declares; a general one as it is.
  ToolDeclaration complete(ToolDeclaration declared, std::string_view name) const;

 private:
  std::string file_name_;
  std::vector<ToolDefinition> definitions_;
  std::map<std::string, Json, std::less<>> declares_;
};

}  // namespace velkor::tools
