#pragma once
// The user's three switches over tool families (file access, web, system automation), their file
// `tool_permissions.json`, and the per-agent policy that checks a tool against them before it runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor {

struct ToolPermissions {
  bool file_access = true;
  bool web_search = true;
  bool system_automation = false;

  bool operator==(const ToolPermissions&) const = default;
};

// {"file_access", "web_search", "system_automation"} in that order.
void to_json(Json& j, const ToolPermissions& p);

// Reads the switches from the file; never fails. A missing, unreadable or non-JSON file gives the
// defaults silently. A member that is missing or not a boolean takes its default alone, with a warning,
// and the valid members are kept: one damaged member must not switch the others back.
ToolPermissions load_tool_permissions(const std::filesystem::path& path);

// Writes the switches as two-space pretty JSON, creating the folder first.
[[nodiscard]] Status save_tool_permissions(const std::filesystem::path& path, const ToolPermissions& p);

enum class ToolCategory : std::uint8_t { General, FileAccess, WebSearch, SystemAutomation };

struct PermissionOutcome {
  bool allowed = false;
  std::string message;
  bool operator==(const PermissionOutcome&) const = default;
};

// Built per agent from the current switches (copied: later changes do not reach it) and the registry's
// tool-to-category list.
class PermissionPolicy {
 public:
  explicit PermissionPolicy(ToolPermissions switches) : switches_(switches) {}

  // Adds the pairs; a later pair for the same name replaces an earlier one.
  PermissionPolicy with_categories(std::vector<std::pair<std::string, ToolCategory>> categories) &&;

  // Nothing when the tool may run, else the denial text. Tools not in the map, or General, are allowed.
  std::optional<std::string> authorize(std::string_view tool) const;
  // Decides for a category the caller gives, without the map.
  std::optional<std::string> authorize_by_category(std::string_view tool, ToolCategory category) const;
  PermissionOutcome authorize_with_message(std::string_view tool) const;

 private:
  bool allowed(ToolCategory c) const;

  std::unordered_map<std::string, ToolCategory> categories_;
  ToolPermissions switches_;
};

}  // namespace velkor
