#include "config/preferences.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "config/preferences_fields.hpp"
#include "core/strict_json.hpp"
#include "utils/file_lock.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"

namespace velkor::config {

namespace fs = std::filesystem;

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

[[nodiscard]] std::expected<UserPreferences, std::string> parse_preferences(std::string_view text) {
  auto doc = parse_json_unique_keys(text);
  if (!doc) return std::unexpected(doc.error().to_string());
  UserPreferences p;
  if (auto read = json_fields::read_record<preferences_fields::kPreferencesRec>(*doc, "", p); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return p;
}

std::string preferences_file_text(const UserPreferences& p) {
  const Json j = ::velkor::records::write_record<preferences_fields::kPreferencesRec>(p);
  // Strict: text that is not UTF-8 is refused rather than silently altered on disk.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

fs::path UserPreferences::path() { return config_dir() / "preferences.json"; }

fs::path UserPreferences::legacy_path() { return home_dir() / ".velkor" / "preferences.json"; }

namespace {

// Serialises this process's readers and writers of the file: a reader racing an update then sees the file
// before or after it, and two updates never start from the same old value.
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

// What is on disk: nothing when the file is missing or cannot be read, else its bytes.
std::optional<std::string> read_on_disk(const fs::path& file) {
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  // Bytes, not text: a file that is not UTF-8 cannot be JSON, and is backed up like any other broken file.
  auto text = read_file_bytes(file);
  if (!text) {
    VLOG_WARN("[prefs] could not read preferences, using defaults: {}", text.error().to_string());
    return std::nullopt;
  }
  return std::move(*text);
}

UserPreferences load_unlocked(const fs::path& file) {
  auto text = read_on_disk(file);
  if (!text) return {};
  auto prefs = parse_preferences(*text);
  if (prefs) return std::move(*prefs);
  VLOG_WARN("[prefs] {} is not valid ({}); using defaults until the next save keeps it as {}.bak", file.string(),
            prefs.error(), file.filename().string());
  return {};
}

[[nodiscard]] std::expected<void, std::string> save_unlocked(const fs::path& file, const UserPreferences& prefs) {
  if (file.has_parent_path()) {
    if (auto made = create_data_dirs(file.parent_path()); !made) {
      return std::unexpected("create prefs dir failed: " + made.error().detail());
    }
  }
  std::string text;
  try {
    text = preferences_file_text(prefs);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("serialize prefs failed: ") + e.what());
  }
  // A file that cannot be read as preferences is what the user had there: keep it before replacing it.
  if (auto old = read_on_disk(file); old && !parse_preferences(*old)) {
    fs::path backup = file;
    backup += ".bak";
    if (auto kept = write_file_atomic(backup, *old); !kept) {
      return std::unexpected("back up prefs failed: " + kept.error().detail());
    }
  }
  if (auto written = write_file_atomic(file, text); !written) {
    return std::unexpected("write prefs failed: " + written.error().detail());
  }
  return {};
}

}  // namespace

UserPreferences UserPreferences::load_from(const std::filesystem::path& file) {
  std::lock_guard lock(file_mutex());
  return load_unlocked(file);
}

std::expected<void, std::string> UserPreferences::save_to(const std::filesystem::path& file) const {
  std::lock_guard lock(file_mutex());
  const SharedFileLock copies = SharedFileLock::acquire_or_log(file);
  return save_unlocked(file, *this);
}

std::expected<UserPreferences, std::string> UserPreferences::update_at(const std::filesystem::path& file,
                                                                       const std::function<void(UserPreferences&)>& change) {
  std::lock_guard lock(file_mutex());
  // Another copy of the program in this home may change the file too: the read and the write are one turn.
  const SharedFileLock copies = SharedFileLock::acquire_or_log(file);
  UserPreferences prefs = load_unlocked(file);
  change(prefs);
  if (auto saved = save_unlocked(file, prefs); !saved) return std::unexpected(std::move(saved.error()));
  return prefs;
}

std::expected<bool, std::string> UserPreferences::migrate_legacy(const fs::path& legacy, const fs::path& current) {
  std::lock_guard lock(file_mutex());
  std::error_code ec;
  if (fs::exists(current, ec) || ec) return false;  // a file in the new place is the user's latest word
  auto old = read_on_disk(legacy);
  if (!old) return false;
  const SharedFileLock copies = SharedFileLock::acquire_or_log(current);
  if (fs::exists(current, ec)) return false;  // another copy of the program moved it meanwhile
  if (current.has_parent_path()) {
    if (auto made = create_data_dirs(current.parent_path()); !made) {
      return std::unexpected("migrate prefs failed: " + made.error().detail());
    }
  }
  if (auto written = write_file_atomic(current, *old); !written) {
    return std::unexpected("migrate prefs failed: " + written.error().detail());
  }
  fs::path retired = legacy;
  retired += ".migrated";
  fs::rename(legacy, retired, ec);
  if (ec) VLOG_WARN("[prefs] moved to {}, the old file {} stays: {}", current.string(), legacy.string(), ec.message());
  VLOG_INFO("[prefs] preferences moved from {} to {}", legacy.string(), current.string());
  return true;
}

std::vector<std::string> normalize_pinned_sessions(const std::vector<std::string>& pins) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const auto& pin : pins) {
    const std::string_view trimmed = trim_white_space(pin);
    if (trimmed.empty() || seen.contains(trimmed)) continue;
    seen.insert(trimmed);
    out.emplace_back(trimmed);
  }
  return out;
}

std::string normalize_session_sort_key(std::string_view key) {
  return ascii_iequals(trim_white_space(key), "created") ? "created" : "updated";
}

std::string normalize_session_group_order(std::string_view order) {
  return ascii_iequals(trim_white_space(order), "recent") ? "recent" : "bookmark";
}

std::vector<std::string> UserPreferences::normalized_pinned_sessions() const {
  return normalize_pinned_sessions(pinned_sessions);
}
std::string UserPreferences::normalized_session_sort_key() const { return normalize_session_sort_key(session_sort_key); }
std::string UserPreferences::normalized_session_group_order() const {
  return normalize_session_group_order(session_group_order);
}

}  // namespace velkor::config
