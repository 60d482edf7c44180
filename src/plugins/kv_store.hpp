#pragma once
// A plugin's own key-value store: kv.json in its folder, one JSON object of key to value. Each operation
// reads the whole file and a change writes it back whole, under the file's lock and through a temporary
// file, so overlapping changes take turns and an interrupted write never leaves half a store. A store file
// that does not read is kept aside as kv.json.broken before a change writes a new one.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/texts.hpp"
#include "utils/json.hpp"

namespace velkor::plugins {

inline constexpr std::size_t kKvMaxValueBytes = 262'144;
inline constexpr std::size_t kKvMaxStoreBytes = 4'194'304;

std::filesystem::path kv_path_from(const std::filesystem::path& apps_root, const std::string& id);

// Each first passes the enabled check (its refusal as Detail) and the plugin's granted `kv` permission
// (PluginKvNotGranted); the store's limits and failures are the PluginKv* codes.
std::expected<Json, CodedError> kv_get(const std::filesystem::path& apps_root, const std::string& id, const std::string& key);
std::expected<void, CodedError> kv_set(const std::filesystem::path& apps_root, const std::string& id, const std::string& key,
                                       const Json& value);
std::expected<std::vector<std::string>, CodedError> kv_keys(const std::filesystem::path& apps_root, const std::string& id);
std::expected<void, CodedError> kv_delete(const std::filesystem::path& apps_root, const std::string& id,
                                          const std::string& key);

}  // namespace velkor::plugins
