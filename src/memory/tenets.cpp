/*
 * Keeps the user's tenets in one JSON file and renders the active ones for the prompt. Opening a
 * store takes a process-wide lock, then a lock for the file, and loads the whole list; both are
 * members of the store and so last as long as it does. Each change edits the list in memory and
 * rewrites the complete file through save. Deleting only clears a flag, so the readers filter on
 * it. A file that fails to load gives an empty store that remembers this, and the first save then
 * moves the old file aside.
 */
#include "memory/tenets.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/strict_json.hpp"
#include "memory/memory_config.hpp"
#include "memory/time_text.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"

namespace velkor::memory {
namespace {

// A small table of enum values and their texts, searched in both directions by name_of and
// value_of.
template <typename E, std::size_t N>
using Names = std::array<std::pair<E, std::string_view>, N>;

// These spellings are both written to the file and accepted from it and from the commands.
// Changing one makes existing files that use it fail to load.
constexpr Names<TenetPriority, 4> kPriorities = {{{TenetPriority::Critical, "critical"},
                                                  {TenetPriority::High, "high"},
                                                  {TenetPriority::Medium, "medium"},
                                                  {TenetPriority::Low, "low"}}};
// Labels for the prompt only; they are never parsed, so they can differ from the stored names, as
// "Core" does from "critical".
constexpr Names<TenetPriority, 4> kPriorityLabels = {{{TenetPriority::Critical, "Core"},
                                                      {TenetPriority::High, "Important"},
                                                      {TenetPriority::Medium, "General"},
                                                      {TenetPriority::Low, "Reminder"}}};
constexpr Names<EnforceLevel, 3> kLevels = {
    {{EnforceLevel::Suggestion, "suggestion"}, {EnforceLevel::Warning, "warning"}, {EnforceLevel::Block, "block"}}};
constexpr Names<EnforceLevel, 3> kLevelLabels = {
    {{EnforceLevel::Suggestion, "Suggestion"}, {EnforceLevel::Warning, "Warning"}, {EnforceLevel::Block, "Block"}}};
constexpr Names<TenetSource, 3> kSources = {{{TenetSource::UserManual, "user_manual"},
                                             {TenetSource::AutoExtracted, "auto_extracted"},
                                             {TenetSource::System, "system"}}};

// A value missing from the table gets the first entry's text, so a table must not be empty.
template <typename E, std::size_t N>
std::string_view name_of(const Names<E, N>& names, E value) {
  for (const auto& [v, n] : names) {
    if (v == value) return n;
  }
  return names[0].second;
}

// The match is exact and case-sensitive: "high" is found, "High" is not.
template <typename E, std::size_t N>
std::optional<E> value_of(const Names<E, N>& names, std::string_view text) {
  for (const auto& [v, n] : names) {
    if (n == text) return v;
  }
  return std::nullopt;
}

// The process-wide tenet lock: every store holds it from its read to its last write.
std::mutex& tenet_lock() {
  // std::mutex is not recursive, so a thread must let go of its store before it opens another.
  static std::mutex m;
  return m;
}

// Low first, critical last: the prompt lists the most binding tenets nearest its end.
int sort_rank(TenetPriority p) {
  switch (p) {
    case TenetPriority::Low: return 0;
    case TenetPriority::Medium: return 1;
    case TenetPriority::High: return 2;
    case TenetPriority::Critical: return 3;
  }
  return 2;
}

// This and the two helpers below report bad fields by throwing; TenetStore::parse catches the
// exception and turns it into a serialization error.
std::string required_text(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) throw std::runtime_error(fmt::format("missing field `{}`", key));
  if (!it->is_string()) throw std::runtime_error(fmt::format("field `{}` is not a string", key));
  return it->get<std::string>();
}

// Only an absent key takes the fallback. A null or a value of another type is an error.
bool optional_bool(const Json& obj, const char* key, bool fallback) {
  const auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_boolean()) throw std::runtime_error(fmt::format("field `{}` is not a boolean", key));
  return it->get<bool>();
}

template <typename E, std::size_t N>
E optional_enum(const Json& obj, const char* key, const Names<E, N>& names, E fallback) {
  const auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_string()) throw std::runtime_error(fmt::format("field `{}` is not a string", key));
  auto v = value_of(names, it->get<std::string>());
  // An unknown name is refused, not replaced by the fallback; otherwise the next save would
  // overwrite it with a different setting.
  if (!v) throw std::runtime_error(fmt::format("unknown variant `{}` for `{}`", it->get<std::string>(), key));
  return *v;
}

// Id, content and both timestamps are required, the rest have defaults, and unknown keys are
// ignored. A throw here rejects the whole list, not just this tenet.
Tenet tenet_from_json(const Json& obj) {
  if (!obj.is_object()) throw std::runtime_error("a tenet is not an object");
  Tenet t;
  t.id = required_text(obj, "id");
  t.content = required_text(obj, "content");
  // Null means the same as a missing key, since to_json writes null for a tenet without a project.
  if (const auto it = obj.find("project_path"); it != obj.end() && !it->is_null()) {
    if (!it->is_string()) throw std::runtime_error("field `project_path` is not a string");
    t.project_path = it->get<std::string>();
  }
  t.source = optional_enum(obj, "source", kSources, TenetSource::UserManual);
  t.priority = optional_enum(obj, "priority", kPriorities, TenetPriority::High);
  t.enforce_level = optional_enum(obj, "enforce_level", kLevels, EnforceLevel::Warning);
  t.immutable = optional_bool(obj, "immutable", true);
  t.created_at = required_text(obj, "created_at");
  t.updated_at = required_text(obj, "updated_at");
  t.active = optional_bool(obj, "active", true);
  return t;
}

// Trimmed, then without trailing '/' and '\'.
std::string_view normalized_dir(std::string_view path) {
  path = trim_white_space(path);
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  return path;
}

}  // namespace

std::string_view to_text(TenetPriority p) { return name_of(kPriorities, p); }
std::string_view to_text(EnforceLevel e) { return name_of(kLevels, e); }
std::string_view to_text(TenetSource s) { return name_of(kSources, s); }
std::optional<TenetPriority> parse_tenet_priority(std::string_view text) { return value_of(kPriorities, text); }
std::optional<EnforceLevel> parse_enforce_level(std::string_view text) { return value_of(kLevels, text); }
std::optional<TenetSource> parse_tenet_source(std::string_view text) { return value_of(kSources, text); }
std::string_view prompt_label(TenetPriority p) { return name_of(kPriorityLabels, p); }
std::string_view prompt_label(EnforceLevel e) { return name_of(kLevelLabels, e); }

// The keys and value types must stay in step with tenet_from_json, which reads this object back.
void to_json(Json& j, const Tenet& t) {
  j = Json::object();
  j["id"] = t.id;
  j["content"] = t.content;
  j["project_path"] = t.project_path ? Json(*t.project_path) : Json(nullptr);
  j["source"] = to_text(t.source);
  j["priority"] = to_text(t.priority);
  j["enforce_level"] = to_text(t.enforce_level);
  j["immutable"] = t.immutable;
  j["created_at"] = t.created_at;
  j["updated_at"] = t.updated_at;
  j["active"] = t.active;
}

std::string TenetStoreError::to_string() const {
  switch (kind_) {
    case Kind::StorageFull:
      // Deleting helps because the limit counts active tenets only, and a deleted one is no longer
      // active.
      return fmt::format("Tenet storage full ({}/{}). Delete old tenets before adding new ones.", count_, max_);
    case Kind::Serialization: return "Serialization error: " + message_;
    case Kind::Io: return "IO error: " + message_;
  }
  return message_;
}

std::filesystem::path TenetStore::default_path() { return get_memory_config().base_dir / "tenets.json"; }

// Stores the clock's address, not a copy, so the clock must outlive the store.
TenetStore::TenetStore(std::unique_lock<std::mutex> lock, std::filesystem::path path, const Clock& clock)
    : lock_(std::move(lock)), path_(std::move(path)), clock_(&clock) {}

TenetStore TenetStore::open(const Clock& clock) { return open_at(default_path(), clock); }

TenetStore TenetStore::open_in(const std::filesystem::path& memory_dir, const Clock& clock) {
  std::error_code ec;
  if (!memory_dir.empty()) create_data_dirs(memory_dir, ec);
  // A folder that cannot be created is only logged, and the open goes on; a later save reports its
  // own error if the file cannot be written.
  if (ec) VLOG_WARN("[TenetStore] failed to create the memory folder {}: {}", memory_dir.string(), ec.message());
  return open_at(path_in(memory_dir), clock);
}

// The order matters: the process lock first, then the file lock, then the read. Loading before the
// locks could pick up a list that another store is about to replace, and the next save would undo
// that change.
TenetStore TenetStore::open_at(std::filesystem::path path, const Clock& clock) {
  TenetStore store(std::unique_lock<std::mutex>(tenet_lock()), std::move(path), clock);
  store.file_lock_ = SharedFileLock::acquire_or_log(store.path_);
  auto loaded = load(store.path_);
  if (loaded) {
    store.tenets_ = std::move(*loaded);
  } else {
    // The store is still usable but empty; the flag tells save that the file on disk holds
    // something that was not loaded.
    store.unreadable_ = true;
  }
  VLOG_INFO("[TenetStore] loaded {} tenets from {}", store.tenets_.size(), store.path_.string());
  return store;
}

TenetResult<std::vector<Tenet>> TenetStore::load(const std::filesystem::path& path) {
  std::error_code ec;
  // A missing file is the normal first start and gives an empty list, so unreadable_ stays false.
  if (!std::filesystem::exists(path, ec)) return std::vector<Tenet>{};
  auto text = read_text_file(path);
  if (!text) return std::unexpected(TenetStoreError::io(text.error().to_string()));
  return parse(*text);
}

// All or nothing: invalid JSON, a repeated key, a top level that is not an array or one bad tenet
// gives an error and no partial list. A partial list would drop the missing tenets from the file
// at the next save.
TenetResult<std::vector<Tenet>> TenetStore::parse(std::string_view text) {
  auto json = parse_json_unique_keys(text);
  if (!json) return std::unexpected(TenetStoreError::serialization(json.error().to_string()));
  if (!json->is_array()) return std::unexpected(TenetStoreError::serialization("tenets.json is not an array"));
  std::vector<Tenet> out;
  try {
    for (const auto& item : *json) out.push_back(tenet_from_json(item));
  } catch (const std::exception& e) {
    return std::unexpected(TenetStoreError::serialization(e.what()));
  }
  return out;
}

// The text is produced in full before the disk is touched, so a serialization error leaves the
// file as it was.
TenetResult<void> TenetStore::save() {
  Json list = Json::array();
  for (const auto& t : tenets_) list.push_back(t);
  std::string text;
  try {
    // The JSON library throws on text that is not valid UTF-8.
    text = list.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(TenetStoreError::serialization(e.what()));
  }
  if (unreadable_) {
    // A file we could not read may be the user's only copy of their tenets: keep it before replacing it.
    std::error_code ec;
    // For "tenets.json" the kept copy is "tenets.json.bak" in the same folder. If the rename
    // fails, save stops before the write and the flag stays set, so the unreadable file is not
    // replaced.
    auto aside = path_;
    aside += ".bak";
    if (std::filesystem::exists(path_, ec)) {
      std::filesystem::rename(path_, aside, ec);
      if (ec) return std::unexpected(TenetStoreError::io(ec.message()));
      VLOG_WARN("[TenetStore] kept unreadable {} as {}", path_.string(), aside.string());
    }
    // From here on the file is this store's own, so later saves do not move it aside.
    unreadable_ = false;
  }
  if (auto st = write_file_atomic(path_, text); !st) return std::unexpected(TenetStoreError::io(st.error().to_string()));
  return {};
}

std::string TenetStore::now_text() const { return rfc3339_utc_offset(clock_->wall_now()); }

// Active tenets come first, then Low to Critical, with equal ones in their previous order. A list
// of active High A, inactive Low B and active Low C becomes C, A, B.
void TenetStore::sort_tenets() {
  std::stable_sort(tenets_.begin(), tenets_.end(), [](const Tenet& a, const Tenet& b) {
    if (a.active != b.active) return a.active;
    return sort_rank(a.priority) < sort_rank(b.priority);
  });
}

// The limit is checked before anything changes, so a full store stays as it is. Deactivated tenets
// do not take up a place.
TenetResult<void> TenetStore::add(Tenet tenet) {
  const std::size_t count = active_count();
  if (count >= kMaxActiveTenets) return std::unexpected(TenetStoreError::storage_full(count, kMaxActiveTenets));
  if (tenet.id.empty()) tenet.id = new_uuid_v4();
  const std::string now = now_text();
  // A creation time that is already set is kept, while updated_at is always the present time. For
  // a new tenet both get the same text, because the clock is read once.
  if (tenet.created_at.empty()) tenet.created_at = now;
  tenet.updated_at = now;
  tenets_.push_back(std::move(tenet));
  sort_tenets();
  if (auto st = save(); !st) return st;
  VLOG_INFO("[TenetStore] added tenet, total active={}", active_count());
  return {};
}

TenetResult<bool> TenetStore::update(std::string_view id, std::string content, TenetPriority priority,
                                     EnforceLevel enforce_level) {
  // A deactivated tenet is treated as not found, so an edit cannot touch it.
  auto it = std::find_if(tenets_.begin(), tenets_.end(), [&](const Tenet& t) { return t.id == id && t.active; });
  if (it == tenets_.end()) return false;
  it->content = std::move(content);
  it->priority = priority;
  it->enforce_level = enforce_level;
  it->updated_at = now_text();
  // A changed priority may move the tenet. After the sort the iterator may refer to another tenet,
  // so it must not be used beyond this line.
  if (tenets_.size() > 1) sort_tenets();
  if (auto st = save(); !st) return std::unexpected(st.error());
  return true;
}

// The search includes inactive tenets, so a second call for the same id also returns true and
// renews updated_at. The list is not sorted here: the tenet keeps its place until the next add or
// update.
TenetResult<bool> TenetStore::deactivate(std::string_view id) {
  auto it = std::find_if(tenets_.begin(), tenets_.end(), [&](const Tenet& t) { return t.id == id; });
  if (it == tenets_.end()) return false;
  it->active = false;
  it->updated_at = now_text();
  if (auto st = save(); !st) return std::unexpected(st.error());
  VLOG_INFO("[TenetStore] deactivated tenet {}", id);
  return true;
}

// Returns active and inactive tenets alike. The pointer leads into the store's own list, so it is
// valid only while the store lives and until the next change.
const Tenet* TenetStore::get(std::string_view id) const {
  auto it = std::find_if(tenets_.begin(), tenets_.end(), [&](const Tenet& t) { return t.id == id; });
  return it == tenets_.end() ? nullptr : &*it;
}

// The references have the same limits as the pointer from get; copy what must outlast the store.
std::vector<std::reference_wrapper<const Tenet>> TenetStore::active() const {
  std::vector<std::reference_wrapper<const Tenet>> out;
  for (const auto& t : tenets_) {
    if (t.active) out.emplace_back(t);
  }
  return out;
}

std::size_t TenetStore::active_count() const {
  return static_cast<std::size_t>(std::count_if(tenets_.begin(), tenets_.end(), [](const Tenet& t) { return t.active; }));
}

// Splits the active tenets into those for all projects and those for the given folder, keeping the
// list's order in each group. Without a project folder only the first group can appear.
std::optional<std::string> TenetStore::format_for_prompt(const std::optional<std::string>& project_dir) const {
  std::vector<const Tenet*> global;
  std::vector<const Tenet*> project;
  for (const auto& t : tenets_) {
    if (!t.active) continue;
    // A blank path counts as no project, so the tenet goes to the general group.
    if (!t.project_path || trim_white_space(*t.project_path).empty()) {
      global.push_back(&t);
      continue;
    }
    if (!project_dir) continue;
    const auto mine = normalized_dir(*t.project_path);
    const auto current = normalized_dir(*project_dir);
    // Both paths are cleaned the same way, so "/work/app/" matches "/work/app". The rest must be
    // identical: a subfolder or a different letter case does not match. The empty check stops a
    // path of only separators from matching another such path.
    if (mine.empty() || current.empty() || mine != current) continue;
    project.push_back(&t);
  }
  // No applicable tenets means no section, so the caller never gets a heading with nothing under
  // it.
  if (global.empty() && project.empty()) return std::nullopt;
  std::vector<std::string> lines{"### User-set immutable principles"};
  if (!global.empty()) {
    lines.emplace_back("#### 通用原则（所有项目适用）");
    push_tenet_lines(lines, global);
  }
  if (!project.empty()) {
    lines.emplace_back("#### 当前项目原则（仅当前项目适用）");
    push_tenet_lines(lines, project);
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

void push_tenet_lines(std::vector<std::string>& lines, const std::vector<const Tenet*>& group) {
  const std::size_t shown = std::min(group.size(), kPromptTenetsPerGroup);
  for (std::size_t i = 0; i < shown; ++i) {
    const Tenet& t = *group[i];
    // A critical tenet at warning level reads "- [Core][Warning] " followed by its content.
    lines.push_back(fmt::format("- [{}][{}] {}", prompt_label(t.priority), prompt_label(t.enforce_level), t.content));
  }
  if (group.size() > shown) lines.push_back(fmt::format("- ... {} more tenets not shown", group.size() - shown));
}

}  // namespace velkor::memory
