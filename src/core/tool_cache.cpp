/*
 * Answers repeated tool calls from memory and writes some of the results to a JSON file. Storing a
 * result records the evidence it rests on (file stamps, a folder digest, an expiry), and each
 * lookup checks that evidence again, dropping the entry once it fails. The map and the recency
 * list mirror each other: every slot holds an iterator to its key's list node, so both must change
 * together. Loading has to come before the first write, since writing replaces the whole file. No
 * lock is taken here, and even a lookup changes the list, so a cache shared between threads needs
 * outside locking.
 */
#include "core/tool_cache.hpp"

#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <utf8.h>

#include "core/strict_json.hpp"
#include "utils/fs.hpp"
#include "utils/guarded_places.hpp"
#include "utils/hash.hpp"
#include "utils/utf8.hpp"

namespace velkor {
namespace fs = std::filesystem;

namespace {

// Unicode lower case per character, from the C library's Unicode tables (locale C.UTF-8, independent of
// the process locale); U+0130 takes its full two-character mapping.
std::string lower_case(std::string_view text) {
  // Created once and kept for the life of the process. If the locale cannot be had, only ASCII
  // letters and U+0130 are lowered and other characters pass through unchanged.
  static const locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // utf8::next throws on malformed input, so the bytes are made valid before the loop decodes
  // them.
  const std::string valid = sanitize_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (auto it = valid.begin(); it != valid.end();) {
    auto cp = static_cast<std::uint32_t>(utf8::next(it, valid.end()));
    if (cp == 0x130) {
      out += "i\u0307";
      continue;
    }
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    else if (cp >= 0x80 && unicode != nullptr) cp = static_cast<std::uint32_t>(::towlower_l(static_cast<wint_t>(cp), unicode));
    utf8::append(static_cast<char32_t>(cp), std::back_inserter(out));
  }
  return out;
}

Json optional_json(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The texts of the string arguments among `names`.
std::vector<std::string> file_arguments(const Json& args, std::span<const std::string> names) {
  // Follows the order of `names` and skips those that are absent or not strings: with
  // {"a":"x","b":3} and the names a, b, c the result holds just "x".
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  for (const std::string& name : names) {
    if (auto it = args.find(name); it != args.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
  return out;
}

// `path` is `target` (normalised) or lies inside it (`folder` is `target` and "/").
bool path_within(std::string_view path, const std::string& target, const std::string& folder) {
  // The slash in `folder` keeps siblings apart: for the target "/w/src", "/w/src/a.c" matches but
  // "/w/src2/a.c" does not.
  const std::string own = normalize_path(path);
  return own == target || own.starts_with(folder);
}

// Reads one member of a stored entry; missing and null read as absent, another type fails.
struct EntryReader {
  // Held by reference, so the JSON object must outlive the reader and the pointers that required()
  // hands out.
  const Json& obj;

  // A null member counts as present here; the typed readers built on this then refuse it by its
  // type.
  [[nodiscard]] std::expected<const Json*, std::string> required(const char* name) const {
    auto it = obj.find(name);
    if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", name));
    return &*it;
  }
  [[nodiscard]] std::expected<std::uint64_t, std::string> required_u64(const char* name) const {
    auto v = required(name);
    if (!v) return std::unexpected(v.error());
    // Holds only for non-negative integers, so -1 and 5.0 both fail instead of being converted.
    if (!(*v)->is_number_unsigned()) return std::unexpected(fmt::format("field `{}`: expected u64", name));
    return (*v)->get<std::uint64_t>();
  }
  [[nodiscard]] std::expected<std::string, std::string> required_string(const char* name) const {
    auto v = required(name);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(fmt::format("field `{}`: expected a string", name));
    return (*v)->get<std::string>();
  }
  // Two layers: the outer error means a wrong type, while an empty inner optional means the member
  // is missing or null.
  [[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const char* name) const {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return std::optional<std::uint64_t>();
    if (!it->is_number_unsigned()) return std::unexpected(fmt::format("field `{}`: expected u64 or null", name));
    return std::optional<std::uint64_t>(it->get<std::uint64_t>());
  }
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_string(const char* name) const {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return std::unexpected(fmt::format("field `{}`: expected a string or null", name));
    return std::optional<std::string>(it->get<std::string>());
  }
};

// Expands to several statements and returns from the enclosing function on error, so it must stand
// as a statement of its own in a block, never as the body of an unbraced `if`. It leaves a second
// variable, `<var>_r`, in scope, whose value has been moved from.
#define VELKOR_TRY_ASSIGN(var, expr)            \
  auto var##_r = (expr);                        \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// Stops at the first field that is missing or has the wrong type. The field names must match those
// write_entry stores.
[[nodiscard]] std::expected<std::pair<std::uint64_t, ToolCacheEntry>, std::string> read_entry(const Json& j) {
  if (!j.is_object()) return std::unexpected(std::string("entry: expected an object"));
  EntryReader r{j};
  VELKOR_TRY_ASSIGN(key, r.required_u64("key"));
  VELKOR_TRY_ASSIGN(tool, r.required_string("tool"));
  VELKOR_TRY_ASSIGN(params, r.required_string("params"));
  VELKOR_TRY_ASSIGN(result_json, r.required("result"));
  VELKOR_TRY_ASSIGN(file_path, r.optional_string("file_path"));
  VELKOR_TRY_ASSIGN(mtime, r.optional_u64("file_mtime"));
  VELKOR_TRY_ASSIGN(mtime_nsec, r.optional_u64("file_mtime_nsec"));
  VELKOR_TRY_ASSIGN(size, r.optional_u64("file_size"));
  VELKOR_TRY_ASSIGN(inode, r.optional_u64("file_inode"));
  VELKOR_TRY_ASSIGN(created_at, r.required_u64("created_at"));
  VELKOR_TRY_ASSIGN(ttl, r.optional_u64("ttl_secs"));
  auto result = ToolResult::from_json(*result_json);
  if (!result) return std::unexpected("field `result`: " + result.error().to_string());

  ToolCacheEntry e;
  e.tool = std::move(tool);
  e.params = std::move(params);
  e.result = std::move(*result);
  e.file_path = std::move(file_path);
  // Entries without the full stamp (written by older versions, or for a file that could not be
  // examined) cannot prove their file unchanged and so never validate.
  if (mtime && mtime_nsec && size && inode && *mtime_nsec < 1'000'000'000) {
    // The stamp is all or nothing: if one of the four parts is absent it stays empty, and is_stale
    // then rejects an entry that has a file path. The bound on the nanoseconds also makes the
    // narrowing to 32 bits lossless.
    e.file_stamp = FileStamp{*mtime, static_cast<std::uint32_t>(*mtime_nsec), *size, *inode};
  }
  e.created_at = created_at;
  e.ttl_secs = ttl;
  return std::pair{key, std::move(e)};
}

#undef VELKOR_TRY_ASSIGN

// Absent values are written as null, which the optional readers accept. The stamp is spread over
// four members that are either all set or all null.
Json write_entry(std::uint64_t key, const ToolCacheEntry& e) {
  Json j = Json::object();
  j["key"] = key;
  j["tool"] = e.tool;
  j["params"] = e.params;
  j["result"] = e.result.to_json();
  j["file_path"] = e.file_path ? Json(*e.file_path) : Json(nullptr);
  const auto& s = e.file_stamp;
  j["file_mtime"] = optional_json(s ? std::optional<std::uint64_t>(s->mtime_secs) : std::nullopt);
  j["file_mtime_nsec"] = optional_json(s ? std::optional<std::uint64_t>(s->mtime_nsec) : std::nullopt);
  j["file_size"] = optional_json(s ? std::optional<std::uint64_t>(s->size) : std::nullopt);
  j["file_inode"] = optional_json(s ? std::optional<std::uint64_t>(s->inode) : std::nullopt);
  j["created_at"] = e.created_at;
  j["ttl_secs"] = optional_json(e.ttl_secs);
  return j;
}

}  // namespace

std::optional<FileStamp> stat_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // A negative time would wrap to a huge number when cast to unsigned, so such a file gets no
  // stamp.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
                   static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
}

std::uint64_t cache_key(std::string_view tool, std::string_view params_json) {
  std::string bytes;
  bytes.reserve(tool.size() + params_json.size() + 2);
  bytes.append(tool);
  // The byte 0xFF never occurs in UTF-8, so it marks where the name ends: "ab" with "c" and "a"
  // with "bc" hash different bytes.
  bytes.push_back('\xFF');
  bytes.append(params_json);
  bytes.push_back('\xFF');
  return siphash13(bytes);
}

std::string normalize_path(std::string_view path) {
  std::string s(path);
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  // Lowering comes last, on the finished separators: `Src\Lib\` becomes "Src/Lib/", then
  // "Src/Lib", then "src/lib".
  return lower_case(s);
}

// ---- ToolCache --------------------------------------------------------------------------------------------

ToolCache::ToolCache(fs::path store_path, std::size_t capacity, const Clock& clock, CacheKeyFn key)
    : store_path_(std::move(store_path)), capacity_(capacity), clock_(&clock), key_(key ? key : cache_key) {}

// A destructor has no way to return the error; a caller that needs to know whether the write
// worked calls persist() itself beforehand.
ToolCache::~ToolCache() { (void)persist(); }

// A clock set before the epoch reads as 0, as the negative count would otherwise turn into a huge
// unsigned time and expire every entry with a lifetime.
std::uint64_t ToolCache::now_secs() const {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

fs::path ToolCache::located(std::string_view path) const { return locate_ ? locate_(path) : fs::path(path); }

// Gathers each path the entry depends on and tests where it resolves now, so a relative path may
// give another answer after the locator's result changes. The views point into `e` and are used
// only during this call.
bool ToolCache::reads_kept(const ToolCacheEntry& e) const {
  std::vector<std::string_view> read;
  if (e.file_path) read.push_back(*e.file_path);
  for (const auto& file : e.read_files) read.push_back(file.first);
  if (e.tree_root) read.push_back(*e.tree_root);
  // Web results and others bound to no path end here, without looking up the places.
  if (read.empty()) return false;
  const guarded::Places places = guarded::Places::from_environment();
  return std::any_of(read.begin(), read.end(), [&](std::string_view path) { return guarded::reads_kept(located(path), places); });
}

// The checks run from general to specific: guarded place, expiry, folder digest, then file stamps.
// Evidence that is absent counts against the entry, so a file or folder that could not be examined
// when stored is stale at its first lookup.
bool ToolCache::is_stale(const ToolCacheEntry& e, CacheLife life) const {
  if (reads_kept(e)) return true;
  // The last second still counts: an entry created at 1000 with a lifetime of 300 is valid at 1300
  // and stale at 1301.
  if (e.ttl_secs && e.created_at + *e.ttl_secs < now_secs()) return true;
  // Either the entry or the lookup can ask for the folder check. An entry without a folder, looked
  // up under a Tree lifetime, fails on the next line because it has no digest.
  if (e.tree_root || life == CacheLife::Tree || life == CacheLife::VisibleTree) {
    if (!e.tree_root || !e.tree_digest || !digest_) return true;
    // Uses the kind of walk recorded with the entry, not `life`, because digests of two different
    // walks cannot be compared.
    const auto current = digest_(e.tree_walk, located(*e.tree_root));
    return !current || *current != *e.tree_digest;
  }
  for (const auto& [path, stamp] : e.read_files) {
    const auto current = stat_file(located(path));
    if (!current || !stamp || *current != *stamp) return true;
  }
  // An entry bound to no file has passed all that applies to it; only its expiry, if it has one,
  // can end it.
  if (!e.file_path) return false;
  const auto current = stat_file(located(*e.file_path));
  return !current || !e.file_stamp || *current != *e.file_stamp;
}

// The list node goes first because its iterator lives in the slot that the second line destroys.
// Afterwards `it` and references into the entry are invalid.
void ToolCache::erase(std::unordered_map<std::uint64_t, Slot>::iterator it) {
  recency_.erase(it->second.recency);
  entries_.erase(it);
}

std::optional<ToolResult> ToolCache::get(std::string_view tool, const Json& args, CacheLife life,
                                         std::span<const std::string> file_args) {
  if (entries_.empty()) return std::nullopt;
  const std::string params = dump_compact(args);
  auto it = entries_.find(key_(tool, params));
  if (it == entries_.end()) return std::nullopt;
  // Two calls can share a hash. A mismatch is a plain miss and leaves the other call's entry in
  // place.
  if (it->second.entry.tool != tool || it->second.entry.params != params) return std::nullopt;
  const ToolCacheEntry& e = it->second.entry;
  // An entry kept without its files (by an earlier version) cannot prove them unchanged.
  const bool unbound =
      life == CacheLife::File && !e.file_path && e.read_files.empty() && !file_arguments(args, file_args).empty();
  if (unbound || is_stale(e, life)) {
    erase(it);
    return std::nullopt;
  }
  // Splicing moves the node to the front without invalidating iterators, so the slot's stored
  // position stays correct.
  recency_.splice(recency_.begin(), recency_, it->second.recency);
  return it->second.entry.result;
}

// Builds the whole entry first and touches the map only afterwards: a guarded result is refused, a
// known key is replaced, and a new key may push out the least recently used one.
void ToolCache::set(std::string_view tool, const Json& args, ToolResult result, CacheLife life,
                    std::span<const std::string> file_args) {
  const std::string params = dump_compact(args);
  const std::uint64_t key = key_(tool, params);

  ToolCacheEntry e;
  e.tool = std::string(tool);
  e.params = params;
  e.result = std::move(result);
  e.created_at = now_secs();
  if (life == CacheLife::File) {
    if (args.is_object()) {
      // A string "path" argument takes precedence; `file_args` are consulted only when there is
      // none. With neither, the entry has no file and no expiry.
      if (auto p = args.find("path"); p != args.end() && p->is_string()) {
        e.file_path = p->get<std::string>();
        e.file_stamp = stat_file(located(*e.file_path));
        e.ttl_secs = kFileToolTtlSecs;
      }
    }
    if (!e.file_path) {
      for (std::string& path : file_arguments(args, file_args)) {
        auto stamp = stat_file(located(path));
        // The stamp is taken on the line before because `path` is moved from here. An empty stamp
        // is stored too, so that the entry counts as stale and not as unbound.
        e.read_files.emplace_back(std::move(path), stamp);
        e.ttl_secs = kFileToolTtlSecs;
      }
    }
  } else if (life == CacheLife::Web) {
    e.ttl_secs = kWebToolTtlSecs;
  } else if (life == CacheLife::Tree || life == CacheLife::VisibleTree) {
    // The tools search the work root when no folder is named.
    std::string root = ".";
    if (args.is_object()) {
      if (auto p = args.find("path"); p != args.end() && p->is_string()) root = p->get<std::string>();
    }
    // Without a digest function the digest stays empty, and is_stale refuses the entry at lookup.
    if (digest_) e.tree_digest = digest_(life, located(root));
    e.tree_root = std::move(root);
    e.tree_walk = life;
  }

  // Any earlier entry under this key is removed as well, so the refused call leaves no older
  // answer behind.
  if (reads_kept(e)) {
    if (auto it = entries_.find(key); it != entries_.end()) erase(it);
    return;
  }
  if (auto it = entries_.find(key); it != entries_.end()) {
    // Only the entry is replaced; the slot keeps its list node, so the key is not listed twice and
    // nothing has to be evicted.
    it->second.entry = std::move(e);
    return;
  }
  // Reached only for a new key. At a capacity of 500, the 501st key removes the one at the back of
  // the list, which the mirroring of list and map guarantees to be found.
  if (entries_.size() >= capacity_ && !recency_.empty()) erase(entries_.find(recency_.back()));
  recency_.push_front(key);
  entries_.emplace(key, Slot{std::move(e), recency_.begin()});
}

// Looks at file bindings only. Folder searches are left alone, since their digest is compared
// again at the next lookup.
void ToolCache::invalidate(std::string_view path) {
  const std::string target = normalize_path(path);
  const std::string folder = target + "/";
  for (auto it = entries_.begin(); it != entries_.end();) {
    const ToolCacheEntry& e = it->second.entry;
    bool bound = e.file_path && path_within(*e.file_path, target, folder);
    for (const auto& read : e.read_files) bound = bound || path_within(read.first, target, folder);
    if (bound) {
      // Erasing from the map invalidates only the erased iterator, so the successor is taken
      // beforehand.
      auto next = std::next(it);
      erase(it);
      it = next;
      continue;
    }
    ++it;
  }
}

std::expected<void, std::string> ToolCache::load() {
  std::error_code ec;
  if (!fs::exists(store_path_, ec)) return {};
  auto text = read_text_file(store_path_);
  if (!text) return std::unexpected("read cache file: " + text.error().to_string());
  auto parsed = parse_json_unique_keys(*text);
  if (!parsed) return std::unexpected("parse cache: " + parsed.error().to_string());
  if (!parsed->is_array()) return std::unexpected(std::string("parse cache: expected an array of entries"));

  // All entries are parsed before the cache is touched, so one malformed entry fails the load and
  // leaves the contents as they were.
  std::vector<std::pair<std::uint64_t, ToolCacheEntry>> read;
  read.reserve(parsed->size());
  for (const auto& item : *parsed) {
    auto entry = read_entry(item);
    if (!entry) return std::unexpected("parse cache: " + entry.error());
    read.push_back(std::move(*entry));
  }

  const auto now = now_secs();
  for (auto& [stored_key, entry] : read) {
    if (entry.ttl_secs && entry.created_at + *entry.ttl_secs < now) continue;
    // Left by an earlier version: the next store drops it from the file.
    if (reads_kept(entry)) continue;
    // Keyed afresh: the file's key is only what the writer computed, and lookups go by this cache's key.
    const std::uint64_t key = key_(entry.tool, entry.params);
    if (auto it = entries_.find(key); it != entries_.end()) {
      it->second.entry = std::move(entry);
      continue;
    }
    // Skips instead of stopping, as a later item may still replace an entry whose key is already
    // present.
    if (entries_.size() >= capacity_) continue;
    // Appended at the back, so loaded entries rank as older than those already in memory and keep
    // the file's order among themselves.
    recency_.push_back(key);
    entries_.emplace(key, Slot{std::move(entry), std::prev(recency_.end())});
  }
  return {};
}

std::expected<void, std::string> ToolCache::persist() const {
  Json all = Json::array();
  for (const auto& [key, slot] : entries_) {
    // A folder's digest and the stamps of several files are not stored: such an entry read back could
    // never prove what it was read from unchanged.
    if (slot.entry.tree_root || !slot.entry.read_files.empty()) continue;
    all.push_back(write_entry(key, slot.entry));
  }
  std::string text;
  // An exception from serialising becomes an error value; this matters because the destructor
  // calls this method, and an exception leaving it would end the process.
  try {
    text = dump_pretty(all);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("serialize cache: ") + e.what());
  }
  if (auto written = write_file_atomic(store_path_, text, fs::perms::owner_read | fs::perms::owner_write); !written) {
    // The temporary file was written (or not) before the rename; the error says which step failed.
    const bool renaming = written.error().detail().starts_with("rename ");
    return std::unexpected((renaming ? "rename cache: " : "write cache tmp: ") + written.error().to_string());
  }
  return {};
}

}  // namespace velkor
