// Tool dependency declarations: tool_deps.toml in the configuration folder maps table T, key K to the tool "T_K" and the array
// of tool names it should follow. A file of any other shape is rejected whole, so a typo can never apply
// half of what the author meant.

#include <algorithm>
#include <map>
#include <sstream>

#include <toml++/toml.h>

#include "tools/registry.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace velkor::tools {
namespace {

using Declarations = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// Table name -> key -> dependency names, ordered by bytes; or why the document has the wrong shape.
[[nodiscard]] std::expected<Declarations, std::string> read_declarations(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream out;
    out << e.description() << " (line " << e.source().begin.line << ", column " << e.source().begin.column << ")";
    return std::unexpected(out.str());
  }
  Declarations out;
  for (const auto& [table_key, node] : doc) {
    const std::string table_name(table_key.str());
    const toml::table* table = node.as_table();
    if (table == nullptr) return std::unexpected("'" + table_name + "' must be a table of arrays of strings");
    auto& entries = out[table_name];
    for (const auto& [key, value] : *table) {
      const std::string tool = table_name + "." + std::string(key.str());
      const toml::array* array = value.as_array();
      if (array == nullptr) return std::unexpected("'" + tool + "' must be an array of strings");
      std::vector<std::string> names;
      for (const auto& item : *array) {
        const auto* name = item.as_string();
        if (name == nullptr) return std::unexpected("'" + tool + "' must be an array of strings");
        names.push_back(name->get());
      }
      entries.emplace(std::string(key.str()), std::move(names));
    }
  }
  return out;
}

}  // namespace

void ToolRegistry::load_depends_from_file() {
  if (!services_->tool_deps_path.empty()) load_depends_from(services_->tool_deps_path);
}

void ToolRegistry::load_depends_from(const std::filesystem::path& path) {
  const std::string shown = path.generic_string();
  auto text = read_text_file(path);
  if (!text) {
    const auto& detail = text.error().detail();
    VLOG_WARN("Tool deps file '{}' not loaded: {}", shown, detail.empty() ? text.error().to_string() : detail);
    return;
  }
  auto declarations = read_declarations(*text);
  if (!declarations) {
    VLOG_WARN("Failed to parse tool deps file '{}': {}", shown, declarations.error());
    return;
  }
  std::size_t applied = 0;
  for (const auto& [table, entries] : *declarations) {
    for (const auto& [key, depends] : entries) {
      const std::string tool = table + "_" + key;
      // Registered names only: the model-facing alias of a "::" name is deliberately not accepted here.
      auto it = tools_.find(tool);
      if (it == tools_.end()) {
        VLOG_DEBUG("Tool deps: tool '{}' not registered, skipping", tool);
        continue;
      }
      // The definition is shared with the registries cloned from this one: this one gets a changed copy.
      auto changed = std::make_shared<ToolDef>(*it->second);
      changed->depends = depends;
      it->second = std::move(changed);
      ++applied;
    }
  }
  VLOG_INFO("Loaded tool dependencies from '{}': {} applied", shown, applied);
}

std::vector<std::string> ToolRegistry::check_dependencies(std::string_view name,
                                                          const std::set<std::string>& called) const {
  std::vector<std::string> missing;
  const ToolDef* def = get(name);
  if (def == nullptr) return missing;
  for (const auto& dep : def->depends) {
    if (!called.contains(dep)) missing.push_back(dep);
  }
  return missing;
}

}  // namespace velkor::tools
