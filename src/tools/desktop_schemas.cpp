#include "tools/desktop_schemas.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "core/bounded_json.hpp"
#include "tools/definitions/tool_spec_data.hpp"
#include "tools/browser_entry.hpp"
#include "tools/desktop_handles.hpp"
#include "utils/log.hpp"

namespace velkor::tools {
namespace {

constexpr std::string_view kDesktopFile = "desktop_tools.json";
constexpr std::string_view kBrowserFile = "browser_tools.json";
constexpr std::string_view kSemanticFile = "semantic_desktop_tools.json";
constexpr std::string_view kSemanticOptionsFile = "semantic_desktop_options.json";

constexpr std::string_view kAgentStep = "desktop_agent_step";

// The family files, parsed once; a file that does not parse is logged and reads as null.
const Json& family_file(std::string_view file_name) {
  static const std::map<std::string, Json, std::less<>> files = [] {
    std::map<std::string, Json, std::less<>> out;
    for (std::size_t i = 0; i < detail::kFamilySpecFileCount; ++i) {
      const auto& file = detail::kFamilySpecFiles[i];
      const std::string_view text(reinterpret_cast<const char*>(file.data), file.size);
      auto parsed = parse_json(text);
      if (!parsed) {
        VLOG_ERROR("[Tools] family definition file {} is not valid JSON: {}", file.name, parsed.error().to_string());
        continue;
      }
      out.emplace(file.name, std::move(*parsed));
    }
    return out;
  }();
  static const Json kNone;
  const auto it = files.find(file_name);
  return it == files.end() ? kNone : it->second;
}

// One entry {"name", "description", "properties", "required", "anyOf"?} made into its definition.
std::optional<ToolDefinition> definition_from(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto name = entry.find("name");
  const auto description = entry.find("description");
  const auto properties = entry.find("properties");
  const auto required = entry.find("required");
  if (name == entry.end() || !name->is_string() || description == entry.end() || !description->is_string() ||
      properties == entry.end() || !properties->is_object() || required == entry.end() || !required->is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const Json& r : *required) {
    if (!r.is_string()) return std::nullopt;
    names.push_back(r.get<std::string>());
  }
  ToolDefinition def = tool_def(name->get<std::string>(), description->get<std::string>(), *properties, names);
  if (const auto any_of = entry.find("anyOf"); any_of != entry.end()) def.function.parameters["anyOf"] = *any_of;
  return def;
}

// Every definition of a family file in file order; none when the file or one of its entries is malformed
// (only a broken build gets there, and the tests read every file).
std::vector<ToolDefinition> definitions_of(std::string_view file_name) {
  const Json& file = family_file(file_name);
  std::vector<ToolDefinition> out;
  if (!file.is_array()) {
    VLOG_ERROR("[Tools] family definition file {} must hold an array of definitions", file_name);
    return out;
  }
  out.reserve(file.size());
  for (const Json& entry : file) {
    auto def = definition_from(entry);
    if (!def) {
      VLOG_ERROR("[Tools] family definition file {}: an entry lacks a text name or description, an object of "
                 "properties or an array of required names",
                 file_name);
      return {};
    }
    out.push_back(std::move(*def));
  }
  return out;
}

// The "declares" object of the family entry named `name` in any family file; null when it has none.
const Json* entry_declares(std::string_view name) {
  for (std::string_view file_name : {kDesktopFile, kBrowserFile, kSemanticFile}) {
    const Json& file = family_file(file_name);
    if (!file.is_array()) continue;
    for (const Json& entry : file) {
      if (!entry.is_object()) continue;
      const auto n = entry.find("name");
      if (n == entry.end() || !n->is_string() || n->get_ref<const std::string&>() != name) continue;
      const auto declares = entry.find("declares");
      return declares == entry.end() ? nullptr : &*declares;
    }
  }
  return nullptr;
}

const Json& semantic_options() {
  static const Json kEmpty = Json::object();
  const Json& file = family_file(kSemanticOptionsFile);
  if (!file.is_object()) {
    VLOG_ERROR("[Tools] family definition file {} must hold an object", kSemanticOptionsFile);
    return kEmpty;
  }
  return file;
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
  return tool_def(kVerifyStateTool, verify.value("description", std::string()),
                  std::move(properties), {"expectation"});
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

ToolDeclaration with_family_traits(ToolDeclaration declared, std::string_view name) {
  if (declared.family == ToolFamily::General) return declared;
  ToolDeclaration out = family_traits(declared.family);
  out.lease = std::move(declared.lease);
  const Json* declares = entry_declares(name);
  if (declares == nullptr) return out;
  auto read = read_declaration(*declares, out);
  if (!read) {
    // Only a broken build gets here (the family files are compiled in, and the tests read every entry).
    VLOG_ERROR("[Tools] family entry {}: {}", name, read.error());
    return out;
  }
  return std::move(*read);
}

ToolDefinition tool_def(std::string_view name, std::string_view description, Json properties,
                        const std::vector<std::string>& required) {
  Json parameters = Json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  Json names = Json::array();
  for (const auto& r : required) names.push_back(r);
  parameters["required"] = std::move(names);
  return ToolDefinition{.type = "function",
                        .function = FunctionDefinition{.name = std::string(name),
                                                       .description = std::string(description),
                                                       .parameters = std::move(parameters),
                                                       .permission = std::nullopt}};
}

std::vector<ToolDefinition> desktop_tool_schemas() { return definitions_of(kDesktopFile); }

std::vector<ToolDefinition> browser_tool_schemas() { return definitions_of(kBrowserFile); }

std::vector<ToolDefinition> offered_browser_schemas(const DesktopToolFamily& family, const BrowserToolBackend* backend) {
  auto own = family.browser_schemas();
  if (!own.empty() || backend == nullptr) return own;
  auto all = browser_tool_schemas();
  std::erase_if(all, [backend](const ToolDefinition& d) {
    const auto row = backend->operation(d.function.name);
    return !row || !row->built;
  });
  return all;
}

std::vector<ToolDefinition> semantic_desktop_tool_schemas(bool enhanced_mode) {
  auto out = definitions_of(kSemanticFile);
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

// ---- the families' schemas as the registry reads them ----

std::vector<ToolDefinition> DesktopToolFamily::semantic_schemas(bool enhanced_mode) const {
  return semantic_desktop_tool_schemas(enhanced_mode);
}

std::vector<ToolDefinition> DesktopToolFamily::desktop_schemas() const { return desktop_tool_schemas(); }

// A family offers no browser tools of its own: the registry offers those its browser backend carries out
// (offered_browser_schemas), so a model is never offered a tool that nothing runs.
std::vector<ToolDefinition> DesktopToolFamily::browser_schemas() const { return {}; }

}  // namespace velkor::tools
