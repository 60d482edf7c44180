#pragma once
// The user's preferences, `preferences.json` in the configuration folder: interface language, the
// active project and its bookmarks, the arrangement of the session list and a user-run browser.
// The application reads the file into its settings snapshot (app/settings_service.hpp) and its readers take
// the preferences from there. A change goes through update(), which applies it to the value on disk, so it
// never writes back settings that another change has replaced meanwhile; the writer then has the snapshot
// published again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace velkor::config {

struct ProjectBookmark {
  std::string name;
  std::string path;
  bool archived = false;
  bool operator==(const ProjectBookmark&) const = default;
};

// The browser behind browser_cdp_url.
struct BrowserIdentity {
  std::string name;
  std::string exe_path;
  std::optional<std::string> user_data_dir;
  bool operator==(const BrowserIdentity&) const = default;
};

// What the browser page is shown of the stored connection: the address ("" when none) and the identity's
// fields (null without one).
struct BrowserConnection {
  std::string url;
  std::optional<std::string> name;
  std::optional<std::string> exe_path;
  std::optional<std::string> user_data_dir;
};

struct UserPreferences {
  std::string language = "zh-CN";
  std::string project_dir;  // blank: no active project
  std::vector<ProjectBookmark> project_bookmarks;
  std::string session_group_order = "bookmark";  // as stored; read through normalized_session_group_order()
  std::string session_sort_key = "updated";       // as stored; read through normalized_session_sort_key()
  std::uint32_t session_group_collapsed_limit = 6;
  std::vector<std::string> pinned_sessions;  // as stored; read through normalized_pinned_sessions()
  std::optional<std::string> browser_cdp_url;
  std::optional<BrowserIdentity> browser_identity;

  bool operator==(const UserPreferences&) const = default;

  // `preferences.json` in the program's configuration folder the environment names now (beside
  // providers.toml). For stand-alone callers that are given no data folder; the application takes
  // DataFolder::preferences_file() and hands it on.
  static std::filesystem::path path();
  // Where older versions kept the file: `.velkor/preferences.json` in the home directory.
  static std::filesystem::path legacy_path();
  // Moves preferences from `legacy` to `current` once, losing nothing: only when `current` does not exist
  // and `legacy` does, its bytes are written to `current` as they are (a file the reader refuses still
  // reaches the next save's backup), then `legacy` is renamed `preferences.json.migrated` beside itself.
  // A failed write leaves `legacy` where it was, to be tried at the next start; a failed rename leaves both,
  // and `current` wins from then on. Answers whether a file was moved, or "migrate prefs failed: ...".
  [[nodiscard]] static std::expected<bool, std::string> migrate_legacy(const std::filesystem::path& legacy,
                                                                     const std::filesystem::path& current);
  // Never fails and never writes: a file that is missing, unreadable or not readable as preferences gives
  // the defaults. Readers, saves and updates of this process take turns on one lock.
  static UserPreferences load_from(const std::filesystem::path& file);
  // Replaces the file atomically. A file there that cannot be read as preferences is first kept as
  // preferences.json.bak, so no save destroys what the user had there. Errors are "create prefs dir failed:
  // ...", "serialize prefs failed: ...", "back up prefs failed: ..." or "write prefs failed: ...".
  [[nodiscard]] std::expected<void, std::string> save_to(const std::filesystem::path& file) const;
  // Loads, applies `change` and saves, all under the lock and the file's lock between copies of the
  // program; answers the saved value or the save's error.
  [[nodiscard]] static std::expected<UserPreferences, std::string> update_at(
      const std::filesystem::path& file, const std::function<void(UserPreferences&)>& change);
  // The three above on path(), for stand-alone callers.
  static UserPreferences load() { return load_from(path()); }
  [[nodiscard]] std::expected<void, std::string> save() const { return save_to(path()); }
  [[nodiscard]] static std::expected<UserPreferences, std::string> update(const std::function<void(UserPreferences&)>& change) {
    return update_at(path(), change);
  }

  std::vector<std::string> normalized_pinned_sessions() const;
  std::string normalized_session_sort_key() const;
  std::string normalized_session_group_order() const;
};

// The file form: pretty JSON, two-space indent, keys in declared order, optional and empty lists left
// out, no newline at the end.
std::string preferences_file_text(const UserPreferences& prefs);
// Reads the file form strictly (exact keys, a key given twice or a wrong type rejects the whole text).
[[nodiscard]] std::expected<UserPreferences, std::string> parse_preferences(std::string_view text);

// Trimmed, blanks dropped, first occurrences kept in order.
std::vector<std::string> normalize_pinned_sessions(const std::vector<std::string>& pins);
// "created" when the trimmed text equals it ignoring ASCII case, else "updated".
std::string normalize_session_sort_key(std::string_view key);
// "recent" when the trimmed text equals it ignoring ASCII case, else "bookmark".
std::string normalize_session_group_order(std::string_view order);
inline std::string default_session_sort_key() { return "updated"; }
inline std::string default_session_group_order() { return "bookmark"; }

}  // namespace velkor::config
