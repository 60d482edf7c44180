#pragma once
// Installing a plugin package (.velk or .zip) into the apps root: a first pass that reads nothing but the
// manifest and refuses a package that breaks a limit or a path rule before anything is written; a second
// pass that unpacks into a staging folder, counting the bytes it really unpacks; then the swap into the
// plugin's folder and the registry entry. An upgrade keeps the old folder aside until the new one is in
// place (a failed swap puts it back), carries the plugin's kv.json across, keeps a disabled plugin
// disabled, and leaves a plugin whose new version asks for more permissions disabled until the user
// enables it again.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/manifest.hpp"

namespace velkor::plugins {

inline constexpr std::uint64_t kMaxPackageEntries = 500;
inline constexpr std::uint64_t kMaxUnpackedBytes = 20'971'520;
inline constexpr std::uint64_t kMaxManifestBytes = 65'536;

// The entry's path below the staging folder when the stored name is safe: no NUL, not absolute, never
// climbing above its root; "." and ".." parts are resolved.
std::optional<std::filesystem::path> safe_relative_path(std::string_view stored_name);

// Puts the staged folder in the plugin's place. An earlier folder is moved aside first (its kv.json copied
// into the staged one) and removed only once the new one is in place; when the swap fails, the earlier
// folder is put back. "移除旧版本目录失败: ", "移动插件目录失败: ".
using FolderRename = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec)>;
std::expected<void, std::string> swap_in_folder(const std::filesystem::path& apps_root, const std::filesystem::path& staging,
                                                const std::filesystem::path& target, const FolderRename& rename);

std::expected<PluginManifest, std::string> install_package(const std::filesystem::path& apps_root,
                                                           const std::filesystem::path& package,
                                                           std::chrono::system_clock::time_point now);

}  // namespace velkor::plugins
