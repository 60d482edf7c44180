#include "tools/family_definitions.hpp"

#include <optional>
#include <utility>

#include "core/bounded_json.hpp"
#include "utils/log.hpp"

namespace velkor::tools {
namespace {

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

}  // namespace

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

std::expected<DefinitionFile, std::string> DefinitionFile::read(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected("not valid JSON: " + parsed.error().to_string());
  if (!parsed->is_array()) return std::unexpected(std::string("must hold an array of definitions"));
  DefinitionFile out;
  out.definitions_.reserve(parsed->size());
  for (const Json& entry : *parsed) {
    auto def = definition_from(entry);
    if (!def) {
      return std::unexpected(std::string("an entry lacks a text name or description, an object of properties or an "
                                         "array of required names"));
    }
    if (const auto declares = entry.find("declares"); declares != entry.end()) {
      out.declares_.try_emplace(def->function.name, *declares);
    }
    out.definitions_.push_back(std::move(*def));
  }
  return out;
}

DefinitionFile DefinitionFile::read_compiled(std::string_view file_name, std::string_view text) {
  auto read = DefinitionFile::read(text);
  if (!read) {
    VLOG_ERROR("[Tools] family definition file {}: {}", file_name, read.error());
    DefinitionFile empty;
    empty.file_name_ = std::string(file_name);
    return empty;
  }
  read->file_name_ = std::string(file_name);
  return std::move(*read);
}

bool DefinitionFile::contains(std::string_view name) const {
  for (const auto& d : definitions_) {
    if (d.function.name == name) return true;
  }
  return false;
}

ToolDeclaration DefinitionFile::complete(ToolDeclaration declared, std::string_view name) const {
  if (declared.family == ToolFamily::General) return declared;
  ToolDeclaration out = family_traits(declared.family);
  out.lease = std::move(declared.lease);
  const auto it = declares_.find(name);
  if (it == declares_.end()) return out;
  auto read = read_declaration(it->second, out);
  if (!read) {
    // Only a broken build gets here (the family files are compiled in, and the tests read every entry).
    VLOG_ERROR("[Tools] family entry {} of {}: {}", name, file_name_, read.error());
    return out;
  }
  return std::move(*read);
}

}  // namespace velkor::tools
