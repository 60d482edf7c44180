#include "semantic_desktop/definitions.hpp"

#include <algorithm>
#include <utility>

#include "core/bounded_json.hpp"
#include "semantic_desktop/definition_files.hpp"
#include "tools/family_definitions.hpp"
#include "utils/log.hpp"

namespace velkor::semantic_desktop {
namespace {

using tools::DefinitionFile;
using tools::tool_def;

constexpr std::string_view kToolsFile = "semantic_desktop_tools.json";
constexpr std::string_view kOptionsFile = "semantic_desktop_options.json";
constexpr std::string_view kAgentStep = "desktop_agent_step";

const DefinitionFile& tools_file() {
  static const DefinitionFile file = DefinitionFile::read_compiled(kToolsFile, files::kEmbeddedFiles.at(kToolsFile));
  return file;
}

// The options file, parsed once; a file that does not parse or holds no object is logged and reads as {}.
const Json& semantic_options() {
  static const Json options = [] {
    auto parsed = parse_json(files::kEmbeddedFiles.at(kOptionsFile));
    if (!parsed) {
      VLOG_ERROR("[Tools] family definition file {} is not valid JSON: {}", kOptionsFile, parsed.error().to_string());
      return Json::object();
    }
    if (!parsed->is_object()) {
      VLOG_ERROR("[Tools] family definition file {} must hold an object", kOptionsFile);
      return Json::object();
    }
    return std::move(*parsed);
  }();
  return options;
}

// The member `key` of `parent`, made an object when it is absent or null; null when `parent` is no object
// or the member holds something else, so a malformed schema is left alone rather than thrown on.
Json* object_member(Json& parent, const std::string& key) {
  if (parent.is_null()) parent = Json::object();
  if (!parent.is_object()) return nullptr;
  Json& member = parent[key];
  if (member.is_null()) member = Json::object();
  return member.is_object() ? &member : nullptr;
}

// Sets the "enum" at the end of the path of object members below `root`, creating the members missing.
void replace_enum(Json& root, std::initializer_list<std::string> path, const Json& values) {
  Json* at = &root;
  for (const auto& key : path) {
    at = object_member(*at, key);
    if (at == nullptr) return;
  }
  (*at)["enum"] = values;
}

// An option schema from the options file by name (null when the file lacks it).
Json option(std::string_view name) {
  const Json& file = semantic_options();
  const auto options = file.find("options");
  if (options == file.end() || !options->is_object()) return Json();
  const auto it = options->find(std::string(name));
  return it == options->end() ? Json() : *it;
}

// The expectation schema around a copy of a locator schema.
Json expectation_schema(Json locator) {
  Json schema = semantic_options().value("expectation", Json::object());
  if (Json* properties = object_member(schema, "properties")) (*properties)["locator"] = std::move(locator);
  return schema;
}

ToolDefinition verify_state_definition(const Json& expectation) {
  const Json verify = semantic_options().value("verify_state", Json::object());
  Json properties = Json::object();
  properties["expectation"] = expectation;
  return tool_def(kVerifyStateTool, verify.value("description", std::string()), std::move(properties), {"expectation"});
}

// The options the options file's "widens" names for a semantic tool, in its order; none for another tool.
std::vector<std::string> widened_options(std::string_view name) {
  std::vector<std::string> out;
  const Json& file = semantic_options();
  const auto widens = file.find("widens");
  if (widens == file.end() || !widens->is_object()) return out;
  const auto it = widens->find(std::string(name));
  if (it == widens->end() || !it->is_array()) return out;
  for (const Json& key : *it) {
    if (key.is_string()) out.push_back(key.get<std::string>());
  }
  return out;
}

}  // namespace

std::vector<ToolDefinition> semantic_desktop_tool_schemas(bool enhanced_mode) {
  auto out = tools_file().definitions();
  if (!enhanced_mode) std::erase_if(out, [](const ToolDefinition& d) { return d.function.name == kAgentStep; });
  return out;
}

std::vector<std::string> semantic_supported_actions() {
  std::vector<std::string> out;
  const Json& options = semantic_options();
  const auto it = options.find("supported_actions");
  if (it == options.end() || !it->is_array()) return out;
  for (const Json& a : *it) {
    if (a.is_string()) out.push_back(a.get<std::string>());
  }
  return out;
}

void add_semantic_verification(std::vector<ToolDefinition>& list) {
  const Json supported = semantic_supported_actions();
  const auto action_tool = std::ranges::find(list, kSemanticActionTool, [](const ToolDefinition& d) -> std::string_view {
    return d.function.name;
  });
  if (action_tool == list.end()) return;

  Json locator;
  if (const Json& params = action_tool->function.parameters; params.is_object()) {
    if (const auto properties = params.find("properties"); properties != params.end() && properties->is_object()) {
      if (const auto found = properties->find("locator"); found != properties->end()) locator = *found;
    }
  }
  replace_enum(locator, {"properties", "supported_action"}, supported);
  const Json expectation = expectation_schema(std::move(locator));
  list.push_back(verify_state_definition(expectation));

  for (ToolDefinition& def : list) {
    const std::string_view name = def.function.name;
    if (!def.function.parameters.is_object()) continue;
    const bool semantic_action = name == kSemanticActionTool;
    const std::vector<std::string> widened = widened_options(name);
    if (widened.empty()) continue;
    Json* properties = object_member(def.function.parameters, "properties");
    if (properties == nullptr) continue;
    auto put = [properties](std::string_view key, Json schema) { (*properties)[std::string(key)] = std::move(schema); };
    for (const std::string& key : widened) put(key, option(key));
    if (semantic_action) {
      replace_enum(*properties, {"action"}, supported);
      replace_enum(*properties, {"locator", "properties", "supported_action"}, supported);
      put("completion_policy", option("completion_policy"));
      put("expectation", expectation);
    }
  }
}

std::optional<tools::ToolDeclaration> semantic_declaration(std::string_view name) {
  const DefinitionFile& file = tools_file();
  // The assembly adds desktop_verify_state beside the set whenever it holds the action tool.
  const bool verification = name == kVerifyStateTool && file.contains(kSemanticActionTool);
  if (!verification && !file.contains(name)) return std::nullopt;
  tools::ToolDeclaration declared;
  declared.family = tools::ToolFamily::SemanticDesktop;
  declared.lease = tools::LeaseNeed::desktop();
  return file.complete(std::move(declared), name);
}

tools::ToolDeclaration complete_semantic_declaration(tools::ToolDeclaration declared, std::string_view name) {
  return tools_file().complete(std::move(declared), name);
}

}  // namespace velkor::semantic_desktop
