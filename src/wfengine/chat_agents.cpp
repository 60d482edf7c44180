/*
 * Reads, checks and writes chat-agent profiles as one JSON file each in a single folder, next to a
 * small mark file that names the active one. Text from disk passes through a
 * duplicate-key-refusing parse and then a field-by-field reader that turns the first problem into
 * an error string. Lookups are served from an in-memory copy of the folder, which a successful or
 * failed write drops so that the next lookup reads again. Operations that change the folder take a
 * folder lock first and then work from a fresh directory read, because another process may have
 * changed the files since the copy was made.
 */
#include "wfengine/chat_agents.hpp"

#include "wfengine/chat_agent_fields.hpp"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "config/config_source.hpp"
#include "core/bounded_json.hpp"
#include "core/strict_json.hpp"
#include "utils/file_lock.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/uuid.hpp"

namespace velkor::wfengine {
namespace {

constexpr std::string_view kActiveFile = "active.json";
// The position in this table is the contract: it is the case number in read_field, the element
// position in the array form, and the first two entries are the required ones. Reordering or
// inserting a key means changing all of these together.
constexpr const char* kFields[] = {"id", "name", "persona", "goal", "constraints", "requirements", "knowledge",
                                   "max_iterations"};

std::string not_found(std::string_view who) { return fmt::format("Chat agent '{}' not found", who); }

using Reader = std::expected<void, std::string>;

Reader read_text(const Json& v, const char* key, std::string& out) {
  if (!v.is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
  out = v.get<std::string>();
  return {};
}

// Stops at the first item that is not a string, leaving `out` partly filled; that does no harm
// because the caller then drops the whole profile.
Reader read_list(const Json& v, const char* key, std::vector<std::string>& out) {
  if (!v.is_array()) return std::unexpected(fmt::format("invalid type for `{}`, expected a sequence", key));
  out.clear();
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(fmt::format("invalid type in `{}`, expected a string", key));
    out.push_back(item.get<std::string>());
  }
  return {};
}

// `index` must be a position in kFields, and the last one, 7, is handled by the default branch.
// Only `goal` accepts null; the other fields refuse it as a wrong type.
Reader read_field(ChatAgentConfig& c, std::size_t index, const Json& v) {
  const char* key = kFields[index];
  switch (index) {
    case 0: return read_text(v, key, c.id);
    case 1: return read_text(v, key, c.name);
    case 2: return read_text(v, key, c.persona);
    case 3:
      if (v.is_null()) {
        c.goal.reset();
        return {};
      }
      // The optional needs a string in it before read_text can write through the reference. An
      // empty string in the file therefore gives a present but empty goal, unlike null.
      c.goal.emplace();
      return read_text(v, key, *c.goal);
    case 4: return read_list(v, key, c.constraints);
    case 5: return read_list(v, key, c.requirements);
    case 6: return read_list(v, key, c.knowledge);
    default:
      // Negative numbers, fractions, strings and null fail the unsigned test. The range is checked
      // on 64 bits before the cast, so 4294967296 is refused rather than wrapped to 0.
      if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(fmt::format("invalid value for `max_iterations`: {}, expected u32", dump_compact(v)));
      }
      c.max_iterations = static_cast<std::uint32_t>(v.get<std::uint64_t>());
      return {};
  }
}

// Bytes outside A to Z pass unchanged, so the bytes of multi-byte UTF-8 characters are never
// altered, and the result does not depend on the locale.
char fold(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

// The blank line is added only when text already stands before the section, so the result never
// starts with one. Heading "H" with items "a" and "b" on an empty `out` gives "H\n- a\n- b".
void append_list_section(std::string& out, std::string_view heading, const std::vector<std::string>& items) {
  if (items.empty()) return;
  if (!out.empty()) out += "\n\n";
  out += heading;
  for (const auto& item : items) {
    out += "\n- ";
    out += item;
  }
}

void append_section(std::string& out, std::string_view heading, const std::string& body) {
  if (body.empty()) return;
  if (!out.empty()) out += "\n\n";
  out += heading;
  out += '\n';
  out += body;
}

}  // namespace

void to_json(Json& j, const ChatAgentConfig& c) { j = ::velkor::records::write_record<chat_agent_fields::kProfileRec>(c); }

// The default budget is put in first, and a field that is present overwrites it. In the array form
// the values go by position and may stop early: ["a1", "Bob"] sets id and name and leaves the rest
// at their defaults, while one element or nine are refused. In the object form unknown keys are
// ignored.
std::expected<ChatAgentConfig, std::string> chat_agent_from_json(const Json& j, std::uint32_t default_max_iterations) {
  ChatAgentConfig c;
  c.max_iterations = default_max_iterations;
  constexpr std::size_t kCount = std::size(kFields);
  if (j.is_array()) {
    if (j.size() > kCount) return std::unexpected(fmt::format("invalid length {}, expected at most {} elements", j.size(), kCount));
    if (j.size() < 2) return std::unexpected(fmt::format("invalid length {}, expected at least 2 elements", j.size()));
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (auto r = read_field(c, i, j[i]); !r) return std::unexpected(r.error());
    }
    return c;
  }
  if (!j.is_object()) return std::unexpected("invalid type, expected struct ChatAgentConfig");
  for (std::size_t i = 0; i < kCount; ++i) {
    const auto it = j.find(kFields[i]);
    if (it == j.end()) {
      // Positions 0 and 1 are `id` and `name`; a missing later key keeps its default.
      if (i < 2) return std::unexpected(fmt::format("missing field `{}`", kFields[i]));
      continue;
    }
    if (auto r = read_field(c, i, *it); !r) return std::unexpected(r.error());
  }
  return c;
}

std::expected<ChatAgentConfig, std::string> parse_chat_agent_text(std::string_view text, std::uint32_t default_max_iterations) {
  auto json = parse_json_unique_keys(text);
  if (!json) return std::unexpected(json.error().to_string());
  return chat_agent_from_json(*json, default_max_iterations);
}

// `knowledge` and the iteration budget are not part of this text. A goal that is present but empty
// adds no section, the same as an absent one.
std::string build_chatagent_user_config(const ChatAgentConfig& c) {
  std::string out;
  append_section(out, "## 身份定义", c.persona);
  if (c.goal) append_section(out, "## 任务目标", *c.goal);
  append_list_section(out, "## 约束条件", c.constraints);
  append_list_section(out, "## 操作规范", c.requirements);
  return out;
}

bool chat_agent_names_match(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so texts of different length can never match. "Bob" matches
  // "BOB", but "É" and "é" stay different.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::uint32_t configured_chat_agent_max_iterations(const std::shared_ptr<const config::ConfigSource>& source) {
  const auto snapshot = config::snapshot_of(source);
  const auto& registry = snapshot->registry;
  if (registry && registry->capabilities.chat_agent_max_iterations) return *registry->capabilities.chat_agent_max_iterations;
  return kDefaultChatAgentMaxIterations;
}

MaxIterationsSource max_iterations_from(std::shared_ptr<const config::ConfigSource> source) {
  // The closure shares ownership of the source, so it stays usable for as long as the store holds
  // it.
  return [source = std::move(source)] { return configured_chat_agent_max_iterations(source); };
}

std::filesystem::path ChatAgentStore::default_dir(const std::filesystem::path& workspace_root) {
  return workspace_root / "plugin" / "chat-agents";
}

ChatAgentStore::ChatAgentStore(std::filesystem::path dir, MaxIterationsSource max_iterations)
    : dir_(std::move(dir)), max_iterations_(std::move(max_iterations)) {
  // An empty std::function would throw when called, so it is replaced here and the other methods
  // can call it unchecked.
  if (!max_iterations_) max_iterations_ = max_iterations_from(nullptr);
}

ChatAgentConfig ChatAgentStore::default_profile() const {
  ChatAgentConfig c;
  c.max_iterations = max_iterations_();
  return c;
}

std::vector<ChatAgentConfig> ChatAgentStore::read_dir() const {
  std::vector<ChatAgentConfig> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  // A folder that does not exist yet counts as having no profiles, not as an error.
  if (ec) return out;
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (path.extension() != ".json" || path.filename() == kActiveFile) continue;
    auto text = read_regular_file_bytes(path);
    // A file that cannot be read or parsed is passed over, so one broken profile does not hide the
    // others.
    if (!text) continue;
    if (auto profile = parse_chat_agent_text(*text, max_iterations_())) out.push_back(std::move(*profile));
  }
  return out;
}

// Returns a copy, which lets load and load_by_id move a profile out of it without touching the
// cache. An empty folder is cached too, since the optional then holds an empty list. Profiles
// without their own budget keep the one configured when the folder was read. The mutex is not
// recursive, so read_dir must not call back into cached or invalidate.
std::vector<ChatAgentConfig> ChatAgentStore::cached() {
  std::lock_guard lock(cache_mutex_);
  if (!cache_) cache_ = read_dir();
  return *cache_;
}

void ChatAgentStore::invalidate() {
  std::lock_guard lock(cache_mutex_);
  cache_.reset();
}

std::vector<ChatAgentConfig> ChatAgentStore::list() { return cached(); }

std::optional<ChatAgentConfig> ChatAgentStore::load(std::string_view name) {
  for (auto& p : cached()) {
    if (chat_agent_names_match(p.name, name)) return std::move(p);
  }
  return std::nullopt;
}

std::optional<ChatAgentConfig> ChatAgentStore::load_by_id(std::string_view id) {
  for (auto& p : cached()) {
    if (p.id == id) return std::move(p);
  }
  return std::nullopt;
}

std::expected<ChatAgentConfig, std::string> ChatAgentStore::save(ChatAgentConfig profile) {
  if (!profile.id.empty() && !is_safe_path_component(profile.id)) {
    return std::unexpected(fmt::format("Chat agent id '{}' is not a plain file name: use letters, digits, '-' or '_'", profile.id));
  }
  // Held from the look-up by name to the write: two copies of the program saving one name would each
  // find none and leave two profiles of that name.
  const SharedFileLock copies = SharedFileLock::acquire_folder_or_log(dir_);
  // Read from disk rather than from the cache, which may predate another process's save.
  const std::vector<ChatAgentConfig> stored = read_dir();
  for (const auto& existing : stored) {
    if (chat_agent_names_match(existing.name, profile.name)) {
      // The stored id wins over the one passed in: saving "bob" with id "x" when "Bob" is stored
      // under "a1" overwrites a1.json.
      profile.id = existing.id;
      break;
    }
  }
  if (profile.id.empty()) profile.id = new_uuid_v4();
  // The name this save takes from a stored profile of that id (a rename), if any.
  std::optional<std::string> renamed;
  // Finds something only when no stored profile has the new name, since otherwise the id was just
  // taken from a profile whose name matches. Stored a1 "Bob" saved as a1 "Rob" sets `renamed` to
  // "Bob".
  for (const auto& existing : stored) {
    if (existing.id != profile.id) continue;
    if (!chat_agent_names_match(existing.name, profile.name)) renamed = existing.name;
    break;
  }
  // That file is the active mark: a profile written there would never be listed, and would take the
  // user's choice of the active profile with it.
  if (profile.id + ".json" == kActiveFile) {
    return std::unexpected(fmt::format("Chat agent id '{}' is the name of the active-profile mark ({}): choose another id",
                                       profile.id, kActiveFile));
  }
  // A profile read from disk may carry an id that is no file name; never write outside the folder.
  auto path = child_path(dir_, profile.id + ".json");
  if (!path) return std::unexpected(path.error().to_string());
  if (auto made = create_data_dirs(dir_); !made) return std::unexpected(made.error().to_string());
  auto written = write_file_atomic(*path, dump_pretty(Json(profile)));
  // Done before the result is looked at, so after a failed write the next lookup also shows what
  // is really on disk.
  invalidate();
  if (!written) return std::unexpected(fmt::format("Chat agent '{}' was not saved: {}", profile.name, written.error().to_string()));
  // The mark names the active profile by name: a rename of that profile carries the mark along, or the
  // profile would stop being the active one.
  if (auto active = read_active(); renamed && active && chat_agent_names_match(*active, *renamed)) {
    // The profile is already saved at this point, so a failure to move the mark is logged and does
    // not fail the save.
    if (auto moved = write_active(profile.name); !moved) VLOG_WARN("[ChatAgent] {}", moved.error());
  }
  return profile;
}

// A missing or unreadable file, broken JSON and a null or non-string value all read as no active
// profile.
std::optional<std::string> ChatAgentStore::read_active() const {
  auto text = read_regular_file_bytes(dir_ / kActiveFile);
  if (!text) return std::nullopt;
  auto json = parse_json(*text);
  if (!json || !json->is_object()) return std::nullopt;
  const auto it = json->find("active");
  if (it == json->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<void, std::string> ChatAgentStore::write_active(const std::optional<std::string>& name) const {
  if (auto made = create_data_dirs(dir_); !made) return std::unexpected(made.error().to_string());
  Json mark = Json::object();
  // Clearing keeps the file and writes null, which read_active takes as none.
  mark["active"] = name ? Json(*name) : Json(nullptr);
  if (auto written = write_file_atomic(dir_ / kActiveFile, dump_pretty(mark)); !written) {
    return std::unexpected(fmt::format("the active chat agent mark was not written: {}", written.error().to_string()));
  }
  return {};
}

// Both callers hold the folder lock and pass a profile from a fresh read. The mark is cleared
// before the file is removed, and a failure to clear it is only logged.
std::expected<void, std::string> ChatAgentStore::remove_found(const ChatAgentConfig& found) {
  // A file's content names its id; one that is no plain file name names no file of this folder.
  auto path = child_path(dir_, found.id + ".json");
  if (!path) return std::unexpected(fmt::format("Chat agent '{}' was not deleted: {}", found.name, path.error().to_string()));
  if (auto active = read_active(); active && chat_agent_names_match(*active, found.name)) {
    if (auto cleared = write_active(std::nullopt); !cleared) VLOG_WARN("[ChatAgent] {}", cleared.error());
  }
  std::error_code ec;
  // A file that is already gone sets no error code, so the deletion still counts as done.
  std::filesystem::remove(*path, ec);
  invalidate();
  if (ec) return std::unexpected(fmt::format("Chat agent '{}' was not deleted: {}", found.name, ec.message()));
  return {};
}

std::expected<void, std::string> ChatAgentStore::remove(std::string_view name) {
  const SharedFileLock copies = SharedFileLock::acquire_folder_or_log(dir_);
  for (const auto& p : read_dir()) {
    if (chat_agent_names_match(p.name, name)) return remove_found(p);
  }
  return std::unexpected(not_found(name));
}

std::expected<void, std::string> ChatAgentStore::remove_by_id(std::string_view id) {
  const SharedFileLock copies = SharedFileLock::acquire_folder_or_log(dir_);
  for (const auto& p : read_dir()) {
    if (p.id == id) return remove_found(p);
  }
  return std::unexpected(not_found(id));
}

// A mark that names no stored profile gives nothing. The mark is read from disk on each call,
// while the profile may come from the cache.
std::optional<ChatAgentConfig> ChatAgentStore::get_active() {
  auto name = read_active();
  if (!name) return std::nullopt;
  return load(*name);
}

std::expected<ChatAgentConfig, std::string> ChatAgentStore::set_active(std::string_view name) {
  const SharedFileLock copies = SharedFileLock::acquire_folder_or_log(dir_);
  invalidate();  // checked against the folder as it is now, not as this copy last read it
  auto found = load(name);
  if (!found) return std::unexpected(not_found(name));
  // Stores the name as the caller spelled it; it may differ in letter case from the profile's own,
  // which the folded comparison in load and remove_found accepts.
  if (auto written = write_active(std::string(name)); !written) return std::unexpected(written.error());
  return *found;
}

}  // namespace velkor::wfengine
