/*
 * Keeps cards as JSON files in one folder, with a cached list in front of them. Reads go through
 * load_all_locked, which serves the cache or scans the folder again; changes take the mutex first
 * and the folder lock second, drop the cache, and move a damaged file aside before writing over
 * it. Field readers report bad input by throwing, and parse_card turns that into an error text, so
 * store callers see expected values. The active card is stored as an id only and looked up among
 * the cards when asked for.
 */
#include "custom_agents/store.hpp"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "core/strict_json.hpp"
#include "custom_agents/custom_agent_fields.hpp"
#include "utils/clock.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"
#include "utils/uuid.hpp"

namespace velkor::custom_agents {
namespace {

std::string not_found(std::string_view id) { return fmt::format("Custom agent '{}' not found", id); }

// Absence is forgiven for optional fields only as a missing key: a null is present and not a
// string, so it throws.
std::string text_field(const Json& j, const char* key, bool required) {
  const auto it = j.find(key);
  if (it == j.end()) {
    if (required) throw std::invalid_argument(std::string("missing field `") + key + "`");
    return {};
  }
  if (!it->is_string()) throw std::invalid_argument(std::string("`") + key + "` is not a string");
  return it->get<std::string>();
}

// Keeps a missing key (nullopt) apart from an empty array, which matters for `tools`, where the
// two mean opposite things. One non-string element refuses the whole list.
std::optional<std::vector<std::string>> list_field(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (!it->is_array()) throw std::invalid_argument(std::string("`") + key + "` is not an array");
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) throw std::invalid_argument(std::string("`") + key + "` holds a non-string");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// A file in the way that does not read as what it should be may be the user's only copy: keep it, beside
// any copy kept before.
std::expected<void, std::string> keep_aside_unless_readable(const std::filesystem::path& path,
                                                            const std::function<bool(const std::string&)>& readable) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  auto text = read_file_bytes(path);
  // A file that exists but cannot be read fails this test as well and is moved aside like one with
  // bad content.
  if (text && readable(*text)) return {};
  if (auto aside = keep_unreadable_aside(path); !aside) {
    return std::unexpected(fmt::format("cannot keep unreadable {} aside: {}", path.string(), aside.error()));
  }
  return {};
}

}  // namespace

void to_json(Json& j, const CustomAgentConfig& c) { j = records::write_record<custom_agent_fields::kCardRec>(c); }

// Throws on the first bad field, leaving the earlier ones already assigned; parse_card discards
// such a half-filled card. Unknown keys are ignored.
void from_json(const Json& j, CustomAgentConfig& c) {
  if (!j.is_object()) throw std::invalid_argument("a card is not an object");
  c.id = text_field(j, "id", true);
  c.name = text_field(j, "name", true);
  c.l2_prompt = text_field(j, "l2_prompt", false);
  c.tools = list_field(j, "tools");
  c.greeting = text_field(j, "greeting", false);
  // Here a missing list and an empty one mean the same, so both become an empty vector.
  c.knowledge = list_field(j, "knowledge").value_or(std::vector<std::string>{});
  c.created_at = text_field(j, "created_at", false);
  c.updated_at = text_field(j, "updated_at", false);
}

std::optional<std::vector<std::string>> tool_whitelist(const CustomAgentConfig& card) { return card.tools; }

std::expected<CustomAgentConfig, std::string> parse_card(std::string_view text) {
  auto json = parse_json_unique_keys(text);
  if (!json) return std::unexpected(json.error().to_string());
  try {
    return json->get<CustomAgentConfig>();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::filesystem::path CustomAgentStore::default_dir(const std::filesystem::path& workspace_root) {
  return workspace_root / "plugin" / "custom-agents";
}

// The clock is held by pointer and must outlive the store. A folder that cannot be created is not
// reported here.
CustomAgentStore::CustomAgentStore(std::filesystem::path dir, const Clock& clock) : dir_(std::move(dir)), clock_(&clock) {
  std::error_code ec;
  create_data_dirs(dir_, ec);
}

std::optional<std::filesystem::path> CustomAgentStore::agent_path(std::string_view id) const {
  // Ids become file names: anything but one plain name would reach outside the folder.
  if (!is_safe_path_component(id)) return std::nullopt;
  return dir_ / (std::string(id) + ".json");
}

std::string CustomAgentStore::now_text() const { return local_rfc3339(clock_->wall_now()); }

SharedFileLock CustomAgentStore::lock_folder() const { return SharedFileLock::acquire_folder_or_log(dir_); }

// The caller must hold mutex_, which is not recursive: public methods therefore call this and not
// list().
std::vector<CustomAgentConfig> CustomAgentStore::load_all_locked() {
  // Every card write and delete renames or unlinks in the folder, which moves its change time: a cache read
  // at another time is stale, whichever copy of the program made the change.
  std::error_code ec;
  // Taken before the scan, so a change made while files are being read leaves a later folder time
  // and the next call scans again.
  const auto stamp = std::filesystem::last_write_time(dir_, ec);
  if (cache_ && !ec && stamp == cache_stamp_) return *cache_;
  ec.clear();
  std::vector<CustomAgentConfig> cards;
  std::filesystem::directory_iterator it(dir_, ec);
  for (const auto end = std::filesystem::directory_iterator(); !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    // Files kept aside are passed over too: "a.json.unreadable" has the extension ".unreadable".
    if (path.extension() != ".json" || path.filename() == "active.json") continue;
    auto text = read_text_file(path);
    if (!text) continue;
    auto card = parse_card(*text);
    // A card that does not parse is left out and stays on disk, so one damaged file does not hide
    // the others.
    if (card) cards.push_back(std::move(*card));
  }
  // Cards without created_at hold an empty string and sort first; cards with equal stamps keep the
  // order the folder scan gave.
  std::stable_sort(cards.begin(), cards.end(),
                   [](const CustomAgentConfig& a, const CustomAgentConfig& b) { return a.created_at < b.created_at; });
  cache_ = cards;
  cache_stamp_ = stamp;
  return cards;
}

std::vector<CustomAgentConfig> CustomAgentStore::list() {
  std::lock_guard lock(mutex_);
  return load_all_locked();
}

std::optional<CustomAgentConfig> CustomAgentStore::load_by_id(std::string_view id) {
  std::lock_guard lock(mutex_);
  for (auto& card : load_all_locked()) {
    // The list is this call's own copy, so moving a card out leaves the cache whole. The id inside
    // the card is compared, not the file name.
    if (card.id == id) return std::move(card);
  }
  return std::nullopt;
}

std::expected<CustomAgentConfig, std::string> CustomAgentStore::save(CustomAgentConfig card) {
  std::lock_guard lock(mutex_);
  const SharedFileLock copies = lock_folder();
  const std::string now = now_text();
  // A card that brings an id keeps the created_at the caller passed; the stored file is not
  // consulted for it.
  if (card.id.empty()) {
    card.id = new_uuid_v4();
    card.created_at = now;
  }
  card.updated_at = now;
  cache_.reset();
  const auto path = agent_path(card.id);
  if (!path) return std::unexpected(fmt::format("custom agent id '{}' is not a plain file name", card.id));
  if (auto kept = keep_aside_unless_readable(*path, [](const std::string& t) { return parse_card(t).has_value(); });
      !kept) {
    return std::unexpected(kept.error());
  }
  if (auto st = write_file_atomic(*path, dump_pretty(Json(card))); !st) return std::unexpected(st.error().to_string());
  // The stamped card goes back so the caller learns the id it was given.
  return card;
}

std::expected<void, std::string> CustomAgentStore::delete_by_id(std::string_view id) {
  std::lock_guard lock(mutex_);
  const SharedFileLock copies = lock_folder();
  const auto path = agent_path(id);
  std::error_code ec;
  // An id that cannot be a file name gets the same answer as one with no file.
  if (!path || !std::filesystem::exists(*path, ec)) return std::unexpected(not_found(id));
  // The active record is cleared before the card is removed. If clearing fails, the card stays; if
  // the removal then fails, the card exists but is no longer active.
  if (read_active() == std::optional<std::string>(id)) {
    if (auto w = write_active(std::nullopt); !w) return w;
  }
  std::filesystem::remove(*path, ec);
  cache_.reset();
  if (ec) return std::unexpected(fmt::format("cannot delete {}: {}", path->string(), ec.message()));
  return {};
}

// Every way of failing, from a missing file to a wrong type, reads as no active card. Takes no
// lock itself; its callers hold mutex_.
std::optional<std::string> CustomAgentStore::read_active() const {
  auto text = read_text_file(dir_ / "active.json");
  if (!text) return std::nullopt;
  auto json = parse_json_unique_keys(*text);
  if (!json || !json->is_object()) return std::nullopt;
  const auto it = json->find("active");
  if (it == json->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<void, std::string> CustomAgentStore::write_active(const std::optional<std::string>& id) {
  const auto path = dir_ / "active.json";
  // A missing or null "active" counts as readable and is simply replaced, while {"active": 5} or a
  // non-object is kept aside first.
  auto readable = [](const std::string& t) {
    auto j = parse_json_unique_keys(t);
    return j && j->is_object() && (!j->contains("active") || j->at("active").is_string() || j->at("active").is_null());
  };
  if (auto kept = keep_aside_unless_readable(path, readable); !kept) return kept;
  Json record = Json::object();
  record["active"] = id ? Json(*id) : Json(nullptr);
  if (auto st = write_file_atomic(path, dump_pretty(record)); !st) return std::unexpected(st.error().to_string());
  return {};
}

std::optional<CustomAgentConfig> CustomAgentStore::get_active() {
  std::lock_guard lock(mutex_);
  const auto id = read_active();
  if (!id) return std::nullopt;
  for (auto& card : load_all_locked()) {
    if (card.id == *id) return std::move(card);
  }
  // The record may name a card that is gone or no longer parses; that reads as none active, and
  // the record is left as it is.
  return std::nullopt;
}

std::expected<CustomAgentConfig, std::string> CustomAgentStore::set_active(std::string_view id) {
  std::lock_guard lock(mutex_);
  const SharedFileLock copies = lock_folder();
  // Checked against the folder as it is now: another copy may have deleted the card within the cache's
  // last clock tick.
  cache_.reset();
  for (auto& card : load_all_locked()) {
    if (card.id != id) continue;
    if (auto w = write_active(card.id); !w) return std::unexpected(w.error());
    return std::move(card);
  }
  // Reached without a write, so an unknown id leaves the previous card active.
  return std::unexpected(not_found(id));
}

}  // namespace velkor::custom_agents
