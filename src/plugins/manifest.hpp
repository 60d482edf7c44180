#pragma once
// A plugin app's manifest.json: the record, its strict reader (a member named twice, a missing or mistyped
// member is an error with the line and column where reading stopped), its JSON form, the checks a package's
// manifest passes before it is installed, and the id, path and version rules other parts share.

#include <compare>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace velkor::plugins {

inline constexpr std::string_view kPluginHostVersion = "1.0.0";
inline constexpr std::string_view kPermissionKv = "kv";
inline constexpr std::string_view kPermissionNotify = "notify";
inline constexpr std::string_view kPermissionTheme = "theme.get";
inline constexpr std::string_view kPermissionChat = "agent.chat";
inline constexpr std::string_view kPermissionWorkflow = "workflow.run";

struct PluginManifest {
  static constexpr std::string_view kCommandTypeName = "PluginManifest";
  std::string id;
  std::string name;
  std::string version;
  std::string entry;
  std::optional<std::string> icon;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> homepage;
  std::optional<std::string> category;
  bool sample = false;
  std::optional<std::string> min_host;
  std::vector<std::string> permissions;
  std::optional<Json> sidecar;

  bool has_permission(std::string_view name) const;
  bool operator==(const PluginManifest&) const = default;
};

// The JSON form the install answers with: keys in declaration order, optional strings only when present,
// `sample` only when true, `permissions` always, `sidecar` always (null when absent).
Json manifest_to_json(const PluginManifest& m);
void to_json(Json& j, const PluginManifest& m);

// Reads manifest bytes; the error is "<description> at line L column C".
std::expected<PluginManifest, std::string> parse_manifest(std::string_view bytes);

// manifest.json in `dir`, unchecked; nothing when it is missing, unreadable or does not parse.
std::optional<PluginManifest> read_manifest(const std::filesystem::path& dir);

// The install checks, in order; the first failing one's message.
std::expected<void, std::string> validate_manifest(const PluginManifest& m);

// Two or more "."-separated segments of a-z, 0-9 and "-", the first starting with a letter.
bool valid_plugin_id(std::string_view id);
// A relative path ("\" taken as "/") without an empty or ".." segment.
bool valid_entry_path(std::string_view path);
// a against b by three unsigned numbers (one leading "+" allowed per part); nothing when not comparable.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

}  // namespace velkor::plugins
