#pragma once
// Managing installed plugins: the check every operation a plugin performs on its own behalf passes first,
// the list, enabling and disabling, uninstalling, packing an installed plugin back into a package, and
// exporting the two built-in sample projects.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/package.hpp"
#include "plugins/registry.hpp"
#include "utils/json.hpp"

namespace velkor::plugins {

struct PluginAppSummary {
  static constexpr std::string_view kCommandTypeName = "PluginAppSummary";
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<std::string> category;
  std::optional<std::string> author;
  std::optional<std::string> homepage;
  bool sample = false;
  std::vector<std::string> permissions;
  bool enabled = false;
  std::string installed_at;
};
Json summary_to_json(const PluginAppSummary& s);
void to_json(Json& j, const PluginAppSummary& s);

// "插件 id 非法: {id}", "插件 {id} 未安装", "插件 {id} 已禁用"; the registry entry when it passes.
std::expected<PluginRegistryEntry, std::string> ensure_plugin_enabled(const std::filesystem::path& apps_root,
                                                                      std::string_view id);

std::vector<PluginAppSummary> list_plugins(const std::filesystem::path& apps_root);
std::expected<void, std::string> set_plugin_enabled(const std::filesystem::path& apps_root, const std::string& id,
                                                    bool enabled);
std::expected<void, std::string> uninstall_plugin(const std::filesystem::path& apps_root, const std::string& id);

// Appends every file below `folder` with its name relative to `root` ("/"-separated).
std::expected<void, std::string> collect_plugin_files(const std::filesystem::path& root,
                                                      const std::filesystem::path& folder, std::vector<PackFile>& list);
std::expected<void, std::string> pack_plugin(const std::filesystem::path& apps_root, const std::string& id,
                                             const std::filesystem::path& dest);

// The sample's folder below `dest_dir`, written with its four files.
std::expected<std::filesystem::path, std::string> export_sample(std::string_view sample_id,
                                                                const std::filesystem::path& dest_dir);

}  // namespace velkor::plugins
