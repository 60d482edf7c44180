#include "config/preferences.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <set>

#include "core/strict_json.hpp"
#include "utils/file_lock.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"

namespace velkor::config {

namespace fs = std::filesystem;

namespace {

using Reading = std::expected<void, std::string>;

std::string kind_of(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  if (v.is_number_float()) return "floating point";
  if (v.is_string()) return "string";
  if (v.is_array()) return "sequence";
  return "map";
}

std::unexpected<std::string> wrong_type(const Json& v, std::string_view expected, std::string_view key) {
  return std::unexpected(fmt::format("invalid type: {}, expected {} at `{}`", kind_of(v), expected, key));
}

std::unexpected<std::string> missing(std::string_view key, std::string_view where) {
  if (where.empty()) return std::unexpected(fmt::format("missing field `{}`", key));
  return std::unexpected(fmt::format("missing field `{}` at `{}`", key, where));
}

std::string at(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

Reading read_string(const Json& obj, std::string_view key, std::string_view where, std::string& out) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return {};
  if (!it->is_string()) return wrong_type(*it, "a string", at(where, key));
  out = it->get<std::string>();
  return {};
}

// Absent and null both read as absent.
Reading read_optional_string(const Json& obj, std::string_view key, std::string_view where,
                             std::optional<std::string>& out) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return wrong_type(*it, "a string", at(where, key));
  out = it->get<std::string>();
  return {};
}

Reading read_bool(const Json& obj, std::string_view key, std::string_view where, bool& out) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return {};
  if (!it->is_boolean()) return wrong_type(*it, "a boolean", at(where, key));
  out = it->get<bool>();
  return {};
}

Reading read_u32(const Json& obj, std::string_view key, std::uint32_t& out) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return {};
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32 at `{}`", v, key));
    }
    out = static_cast<std::uint32_t>(v);
    return {};
  }
  if (it->is_number_integer()) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32 at `{}`", it->get<std::int64_t>(), key));
  }
  return wrong_type(*it, "u32", key);
}

Reading read_string_list(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return {};
  if (!it->is_array()) return wrong_type(*it, "a sequence", key);
  std::vector<std::string> list;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const auto& item = (*it)[i];
    if (!item.is_string()) return wrong_type(item, "a string", fmt::format("{}[{}]", key, i));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return {};
}

[[nodiscard]] std::expected<ProjectBookmark, std::string> read_bookmark(const Json& v, const std::string& where) {
  if (!v.is_object()) return wrong_type(v, "struct ProjectBookmark", where);
  ProjectBookmark b;
  if (!v.contains("name")) return missing("name", where);
  if (!v.contains("path")) return missing("path", where);
  if (auto r = read_string(v, "name", where, b.name); !r) return std::unexpected(r.error());
  if (auto r = read_string(v, "path", where, b.path); !r) return std::unexpected(r.error());
  if (auto r = read_bool(v, "archived", where, b.archived); !r) return std::unexpected(r.error());
  return b;
}

[[nodiscard]] std::expected<BrowserIdentity, std::string> read_identity(const Json& v) {
  const std::string where = "browser_identity";
  if (!v.is_object()) return wrong_type(v, "struct BrowserIdentity", where);
  BrowserIdentity b;
  if (!v.contains("name")) return missing("name", where);
  if (!v.contains("exe_path")) return missing("exe_path", where);
  if (auto r = read_string(v, "name", where, b.name); !r) return std::unexpected(r.error());
  if (auto r = read_string(v, "exe_path", where, b.exe_path); !r) return std::unexpected(r.error());
  if (auto r = read_optional_string(v, "user_data_dir", where, b.user_data_dir); !r) return std::unexpected(r.error());
  return b;
}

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
  const Json& root = *doc;
  if (!root.is_object()) return wrong_type(root, "struct UserPreferences", "");
  if (!root.contains("language")) return missing("language", "");

  UserPreferences p;
  Reading r = read_string(root, "language", "", p.language);
  if (r) r = read_string(root, "project_dir", "", p.project_dir);
  if (r) {
    if (auto it = root.find("project_bookmarks"); it != root.end()) {
      if (!it->is_array()) {
        r = wrong_type(*it, "a sequence", "project_bookmarks");
      } else {
        for (std::size_t i = 0; r && i < it->size(); ++i) {
          auto b = read_bookmark((*it)[i], fmt::format("project_bookmarks[{}]", i));
          if (b) p.project_bookmarks.push_back(std::move(*b));
          else r = std::unexpected(std::move(b.error()));
        }
      }
    }
  }
  if (r) r = read_string(root, "session_group_order", "", p.session_group_order);
  if (r) r = read_string(root, "session_sort_key", "", p.session_sort_key);
  if (r) r = read_u32(root, "session_group_collapsed_limit", p.session_group_collapsed_limit);
  if (r) r = read_string_list(root, "pinned_sessions", p.pinned_sessions);
  if (r) r = read_optional_string(root, "browser_cdp_url", "", p.browser_cdp_url);
  if (r) {
    if (auto it = root.find("browser_identity"); it != root.end() && !it->is_null()) {
      auto b = read_identity(*it);
      if (b) p.browser_identity = std::move(*b);
      else r = std::unexpected(std::move(b.error()));
    }
  }
  if (!r) return std::unexpected(std::move(r.error()));
  return p;
}

std::string preferences_file_text(const UserPreferences& p) {
  Json j = Json::object();
  j["language"] = p.language;
  j["project_dir"] = p.project_dir;
  if (!p.project_bookmarks.empty()) {
    Json list = Json::array();
    for (const auto& b : p.project_bookmarks) {
      list.push_back(Json{{"name", b.name}, {"path", b.path}, {"archived", b.archived}});
    }
    j["project_bookmarks"] = std::move(list);
  }
  j["session_group_order"] = p.session_group_order;
  j["session_sort_key"] = p.session_sort_key;
  j["session_group_collapsed_limit"] = p.session_group_collapsed_limit;
  if (!p.pinned_sessions.empty()) j["pinned_sessions"] = p.pinned_sessions;
  if (p.browser_cdp_url) j["browser_cdp_url"] = *p.browser_cdp_url;
  if (p.browser_identity) {
    Json id = Json::object();
    id["name"] = p.browser_identity->name;
    id["exe_path"] = p.browser_identity->exe_path;
    if (p.browser_identity->user_data_dir) id["user_data_dir"] = *p.browser_identity->user_data_dir;
    j["browser_identity"] = std::move(id);
  }
  // Strict: text that is not UTF-8 is refused rather than silently altered on disk.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

fs::path UserPreferences::path() { return home_dir() / ".velkor" / "preferences.json"; }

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
