#pragma once
// What the model sees of each tool: its name, description and JSON parameter schema. The texts live as
// data in the *.json files beside this header (one file per tool group, each an array of
// {"name", "description", "parameters", "declares"?} objects), compiled into the program and parsed once on first use
// with their key order kept. Registration code pairs a spec with its handler and permission category.

#include <string>
#include <string_view>
#include <vector>

#include "tools/definitions/tool_declaration.hpp"
#include "utils/json.hpp"

namespace velkor::tools {

struct ToolSpec {
  std::string name;
  std::string description;
  Json parameters;  // JSON schema object of the arguments, keys in the order the model sees them
  // The entry's "declares" object read over the defaults (none: every default).
  ToolDeclaration declared;
};

// One embedded spec file with its tools in file order.
struct ToolSpecFile {
  std::string file_name;  // e.g. "file_tools.json"
  std::vector<ToolSpec> specs;
};

// The thirty base tools every agent profile starts with, in registration order (Read ... knowledge_search).
// memory_search and http_request, which the base registration also adds, come with their own routines and
// are not part of this list.
const std::vector<ToolSpec>& base_tool_specs();

// Looks a tool up by its exact, case-sensitive name across every embedded file; null when unknown.
const ToolSpec* find_tool_spec(std::string_view name);

// Every embedded file, in file-name order. A file that is not a valid spec array is left out (and logged),
// so the tests, which check every file, are where such a file shows up.
const std::vector<ToolSpecFile>& tool_spec_files();

}  // namespace velkor::tools
