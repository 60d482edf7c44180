#pragma once
// The apps root (one folder per installed plugin and registry.json) and the registry of installed plugins.
// Every change of the registry is a load, one change and a save under the file's lock, written through a
// temporary file: two overlapping changes take turns, and a reader never sees half a file. A registry file
// that does not read is set aside as registry.json.broken before the next save, never written over as if
// it had been empty.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "utils/json.hpp"

namespace velkor::plugins {

struct PluginRegistryEntry {
  std::string version;
  bool enabled = true;
  std::string installed_at;  // RFC 3339, UTC as "+00:00"
  std::vector<std::string> permissions;
  // The user's answers to the plugin's requests to run a saved workflow, by workflow id ("workflowGrants",
  // written only when there is one).
  std::map<std::string, bool> workflow_grants;
  bool operator==(const PluginRegistryEntry&) const = default;
};

using PluginRegistry = std::map<std::string, PluginRegistryEntry>;

inline constexpr const char* kRegistryFile = "registry.json";

// <plugin root>/apps.
std::filesystem::path apps_root_in(const std::filesystem::path& plugin_root);

// The registry; a missing, unreadable or malformed file reads as empty.
PluginRegistry load_registry_from(const std::filesystem::path& apps_root);

// Writes registry.json pretty-printed. "创建插件目录失败: ", "序列化注册表失败: ", "写入注册表失败: ".
std::expected<void, std::string> save_registry_to(const std::filesystem::path& apps_root, const PluginRegistry& registry);

// Loads, applies `change` and saves, all under the registry's lock; a change that fails saves nothing.
std::expected<void, std::string> update_registry(const std::filesystem::path& apps_root,
                                                 const std::function<std::expected<void, std::string>(PluginRegistry&)>& change);

// "2026-12-19T10:15:17.25+00:00": the fraction only when not zero, in 3, 6 or 9 digits.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

Json registry_to_json(const PluginRegistry& registry);

}  // namespace velkor::plugins
