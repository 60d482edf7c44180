/*
 * Checks a plugin's right to its store, then reads or rewrites the whole of that plugin's kv.json.
 * Each of the four operations starts at admitted(), which returns the path only for a valid,
 * installed, enabled id that holds the permission. Reads go straight to load_kv without the lock;
 * writes go through change_kv, which holds the lock across load, change and save. No store is
 * cached between calls, so the file is the one shared state and each call sees the last completed
 * write. A file that cannot be parsed reads as an empty store and is moved aside at the next
 * successful change.
 */
#include "plugins/kv_store.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "plugins/manage.hpp"
#include "plugins/manifest.hpp"
#include "utils/file_lock.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::plugins {
namespace {

namespace fs = std::filesystem;

// The flag travels from load_kv to save_kv, so that an unreadable file is told apart from a
// missing one: both give an empty map, but just the first has content to keep.
struct Store {
  Json map = Json::object();
  bool broken = false;  // a file was there but did not read as a store
};

// Reads a little past the store limit: a file grown larger by hand still loads, and saving it is refused.
constexpr std::uint64_t kKvMostRead = kKvMaxStoreBytes * 4;

Store load_kv(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present and is not taken
  // for a store that was never written.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  auto text = read_regular_file(path, kKvMostRead);
  if (!text || !is_valid_utf8(*text)) return {.map = Json::object(), .broken = true};
  auto json = parse_json(*text);
  if (!json || !json->is_object()) return {.map = Json::object(), .broken = true};
  return {.map = std::move(*json), .broken = false};
}

// The refusals for size and for a missing folder come before the rename, so a change turned down
// there leaves an unreadable kv.json where it was.
std::expected<void, CodedError> save_kv(const fs::path& path, const Store& store) {
  std::string text;
  try {
    // dump() throws on a string that is not valid UTF-8. kv_set has already dumped the value by
    // itself, but a bad key first shows up here.
    text = store.map.dump();
  } catch (const std::exception& e) {
    return std::unexpected(coded(TextCode::PluginKvNotSerialized, e.what()));
  }
  // The limit applies to the compact dump after the change, so it also covers kv_delete: on an
  // oversized store a deletion is saved only if what remains fits in 4,194,304 bytes.
  if (text.size() > kKvMaxStoreBytes) {
    return std::unexpected(coded(TextCode::PluginKvStoreTooLarge, std::to_string(kKvMaxStoreBytes)));
  }
  std::error_code ec;
  if (!fs::is_directory(path.parent_path(), ec)) {
    return std::unexpected(coded(TextCode::PluginKvNotWritten, std::make_error_code(std::errc::no_such_file_or_directory).message()));
  }
  // The old file has to move before the write below, which would otherwise replace it. A rename
  // takes the place of an earlier kv.json.broken, so one such copy is kept, the latest.
  if (store.broken) {
    fs::rename(path, fs::path(path).concat(".broken"), ec);
    if (ec) return std::unexpected(coded(TextCode::PluginKvNotWritten, ec.message()));
    VLOG_WARN("[plugin:{}] kv.json could not be read; kept as kv.json.broken", path.parent_path().filename().string());
  }
  if (auto written = write_file_atomic(path, text); !written) {
    return std::unexpected(coded(TextCode::PluginKvNotWritten, written.error().detail()));
  }
  return {};
}

// The id is checked before a path is built from it, which keeps the path one folder below
// apps_root. The check runs on each call, so disabling a plugin takes effect at its next
// operation.
std::expected<fs::path, CodedError> admitted(const fs::path& apps_root, const std::string& id) {
  auto entry = ensure_plugin_enabled(apps_root, id);
  if (!entry) return std::unexpected(coded(TextCode::Detail, entry.error()));
  if (std::find(entry->permissions.begin(), entry->permissions.end(), kPermissionKv) == entry->permissions.end()) {
    return std::unexpected(coded(TextCode::PluginKvNotGranted, id));
  }
  return kv_path_from(apps_root, id);
}

// A change under the store's lock: load, change, save.
std::expected<void, CodedError> change_kv(const fs::path& path, const std::function<void(Json&)>& change) {
  // The lock files live in the apps root's ".locks" (no plugin id starts with a dot), so a plugin's folder
  // holds only what the plugin put there.
  const fs::path plugin_dir = path.parent_path();
  // The lock is taken before the load. If two changes loaded first, both would start from the same
  // map and the later save would drop the other's key. The lock is named after the plugin's
  // folder, so different plugins do not wait for each other.
  auto lock = SharedFileLock::acquire(plugin_dir.parent_path() / ".locks" / plugin_dir.filename());
  if (!lock) return std::unexpected(coded(TextCode::PluginKvNotWritten, lock.error().to_string()));
  Store store = load_kv(path);
  change(store.map);
  return save_kv(path, store);
}

}  // namespace

// Joins the parts without checking the id; admitted() does that before it calls this.
fs::path kv_path_from(const fs::path& apps_root, const std::string& id) { return apps_root / id / "kv.json"; }

std::expected<Json, CodedError> kv_get(const fs::path& apps_root, const std::string& id, const std::string& key) {
  auto path = admitted(apps_root, id);
  if (!path) return std::unexpected(std::move(path.error()));
  const Store store = load_kv(*path);
  auto it = store.map.find(key);
  // An absent key and a stored null give the same answer; kv_keys tells them apart.
  return it == store.map.end() ? Json(nullptr) : *it;
}

std::expected<void, CodedError> kv_set(const fs::path& apps_root, const std::string& id, const std::string& key,
                                       const Json& value) {
  auto path = admitted(apps_root, id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (key.empty()) return std::unexpected(coded(TextCode::PluginKvKeyEmpty));
  std::size_t size = 0;
  try {
    // The limit is on the serialized form, quotes and escapes included: a string of 262,142 plain
    // ASCII characters dumps to 262,144 bytes and still fits, one more does not.
    size = value.dump().size();
  } catch (const std::exception& e) {
    return std::unexpected(coded(TextCode::PluginKvValueNotSerialized, e.what()));
  }
  if (size > kKvMaxValueBytes) return std::unexpected(coded(TextCode::PluginKvValueTooLarge, std::to_string(kKvMaxValueBytes)));
  return change_kv(*path, [&](Json& map) { map[key] = value; });
}

std::expected<std::vector<std::string>, CodedError> kv_keys(const fs::path& apps_root, const std::string& id) {
  auto path = admitted(apps_root, id);
  if (!path) return std::unexpected(std::move(path.error()));
  std::vector<std::string> keys;
  const Store store = load_kv(*path);
  for (const auto& [k, v] : store.map.items()) keys.push_back(k);
  // Sorted by bytes, so the answer does not depend on the order in which Json keeps its members.
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::expected<void, CodedError> kv_delete(const fs::path& apps_root, const std::string& id, const std::string& key) {
  auto path = admitted(apps_root, id);
  if (!path) return std::unexpected(std::move(path.error()));
  // Erasing an absent key succeeds, and the store is still written: with no kv.json yet, this
  // creates one holding an empty object.
  return change_kv(*path, [&](Json& map) { map.erase(key); });
}

}  // namespace velkor::plugins
