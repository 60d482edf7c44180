/*
 * Turns three stored switches into yes-or-no decisions about tools. Loading starts from the
 * defaults and overrides them field by field, saving writes all three back, and the policy maps a
 * tool's name to a category and the category to its switch. Refusals travel as text: an empty
 * optional means the call may go ahead.
 */
#include "core/tool_permissions.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/strict_json.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace velkor {

// Json(p) in save_tool_permissions finds this overload by argument-dependent lookup. The member
// names must match those load_tool_permissions takes.
void to_json(Json& j, const ToolPermissions& p) {
  j = Json::object();
  j["file_access"] = p.file_access;
  j["web_search"] = p.web_search;
  j["system_automation"] = p.system_automation;
}

// Never reports failure: a file that is unreadable, malformed or not an object yields the
// defaults.
ToolPermissions load_tool_permissions(const std::filesystem::path& path) {
  ToolPermissions p;
  auto text = read_text_file(path);
  if (!text) return p;
  auto parsed = parse_json_unique_keys(*text);
  if (!parsed || !parsed->is_object()) return p;
  const Json& j = *parsed;

  // Each field stands alone: with {"file_access":"yes","web_search":false} the first keeps its
  // default with a warning, while the second is still applied.
  auto take = [&](const char* name, bool& field) {
    auto it = j.find(name);
    if (it != j.end() && it->is_boolean()) {
      field = it->get<bool>();
      return;
    }
    VLOG_WARN("[Permissions] {}: \"{}\" is {}; using its default ({})", path.string(), name,
              it == j.end() ? "missing" : "not a boolean", field);
  };
  take("file_access", p.file_access);
  take("web_search", p.web_search);
  take("system_automation", p.system_automation);
  return p;
}

[[nodiscard]] Status save_tool_permissions(const std::filesystem::path& path, const ToolPermissions& p) {
  std::error_code ec;
  if (path.has_parent_path()) create_data_dirs(path.parent_path(), ec);
  // `ec` stays clear when the path has no parent, so a bare file name goes straight to the write.
  if (ec) return fail(VelkorError::io(ec));
  return write_file_atomic(path, dump_pretty(Json(p)));
}

PermissionPolicy PermissionPolicy::with_categories(std::vector<std::pair<std::string, ToolCategory>> categories) && {
  // Assignment overwrites, so the last pair wins when a name occurs twice.
  for (auto& [name, category] : categories) categories_[std::move(name)] = category;
  return std::move(*this);
}

bool PermissionPolicy::allowed(ToolCategory c) const {
  switch (c) {
    case ToolCategory::General: return true;
    case ToolCategory::FileAccess: return switches_.file_access;
    case ToolCategory::WebSearch: return switches_.web_search;
    case ToolCategory::SystemAutomation: return switches_.system_automation;
  }
  // Reached only by a value outside the enumerators.
  return true;
}

std::optional<std::string> PermissionPolicy::authorize(std::string_view tool) const {
  auto it = categories_.find(std::string(tool));
  // A tool with no category is allowed, so a switch governs only the tools listed in categories_.
  if (it == categories_.end() || allowed(it->second)) return std::nullopt;
  switch (it->second) {
    case ToolCategory::FileAccess:
      return fmt::format("tool '{}' requires file access permission, which is disabled", tool);
    case ToolCategory::WebSearch:
      return fmt::format("tool '{}' requires web search permission, which is disabled", tool);
    case ToolCategory::SystemAutomation:
      return fmt::format("tool '{}' requires system automation permission, which is disabled", tool);
    case ToolCategory::General: break;
  }
  return std::nullopt;
}

// Trusts the category passed in and does not consult categories_.
std::optional<std::string> PermissionPolicy::authorize_by_category(std::string_view tool, ToolCategory category) const {
  if (allowed(category)) return std::nullopt;
  switch (category) {
    case ToolCategory::FileAccess: return fmt::format("tool '{}' requires file_read permission", tool);
    case ToolCategory::WebSearch: return fmt::format("tool '{}' requires web_search permission", tool);
    case ToolCategory::SystemAutomation: return fmt::format("tool '{}' requires system_automation permission", tool);
    case ToolCategory::General: break;
  }
  return std::nullopt;
}

PermissionOutcome PermissionPolicy::authorize_with_message(std::string_view tool) const {
  if (auto denial = authorize(tool)) return {false, std::move(*denial)};
  return {true, fmt::format("tool '{}' authorized", tool)};
}

}  // namespace velkor
