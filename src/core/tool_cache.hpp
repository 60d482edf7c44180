#pragma once
// Successful tool results kept by tool name and arguments, so an agent repeating a call gets the earlier
// answer without running the tool again. A result read from a file stays valid only while that file is
// unchanged (modification time to the nanosecond, size and inode) and for five minutes; a search over a
// folder while the walk over it finds the same files in the same state; web results for one minute. The
// cache survives restarts in `tool_cache.json`, searches over folders excepted. What was read from a place
// kept from reads (a key, the providers' configuration) is never kept: the user approved that one read,
// and a later one asks again.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/tool_types.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"
#include "utils/locked.hpp"

namespace velkor {

inline constexpr std::size_t kToolCacheCapacity = 500;
inline constexpr std::uint64_t kFileToolTtlSecs = 300;
inline constexpr std::uint64_t kWebToolTtlSecs = 60;

// What identifies one version of a file: a rewrite within the same second, or a replacement by another
// file of the same size, still changes the stamp.
struct FileStamp {
  std::uint64_t mtime_secs = 0;
  std::uint32_t mtime_nsec = 0;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

// The file's stamp (symbolic links followed); nothing when it cannot be examined or predates the epoch.
std::optional<FileStamp> stat_file(const std::filesystem::path& path);

// SipHash-1-3 (zero keys) over the tool name, 0xFF, the arguments' compact JSON text and 0xFF. Stable
// across runs, so keys are stored in the file.
std::uint64_t cache_key(std::string_view tool, std::string_view params_json);

// `\` to `/`, trailing `/` removed, lower case: paths compare regardless of case and separator style.
std::string normalize_path(std::string_view path);

// How long a kept result holds, as its tool declares.
enum class CacheLife : std::uint8_t {
  Kept,         // until it gives way or the file it names is written by another call
  File,         // bound to the file of its "path" argument (without one, to the files its file arguments
                // name): stale once such a file changes, and after kFileToolTtlSecs
  Web,          // kWebToolTtlSecs
  Tree,         // a search over the folder of its "path" argument (the work root without one): stale once
                // the walk over that folder finds an entry added or removed or a file changed
  VisibleTree,  // as Tree, for a search that sees no hidden names and goes at most ten levels deep
};

struct ToolCacheEntry {
  std::string tool;
  std::string params;  // the arguments' compact JSON text
  ToolResult result;
  std::optional<std::string> file_path;  // as given in the arguments
  std::optional<FileStamp> file_stamp;   // nothing when the file could not be examined: never valid
  std::uint64_t created_at = 0;          // seconds since the epoch
  std::optional<std::uint64_t> ttl_secs;
  // The files of a call without a "path" argument (a comparison of two files), with their stamps when
  // stored. Kept in memory only.
  std::vector<std::pair<std::string, std::optional<FileStamp>>> read_files;
  // A search over a folder: the digest of that folder's walk when the result was stored. Kept in memory
  // only; nothing when the folder could not be walked (never valid).
  std::optional<std::string> tree_root;
  CacheLife tree_walk{};
  std::optional<std::uint64_t> tree_digest;
};


// How entries are keyed; cache_key unless a test forces collisions.
using CacheKeyFn = std::uint64_t (*)(std::string_view tool, std::string_view params_json);

// The file a "path" argument names now, as the tools resolve it (a relative path against the active
// project); the path as given when none is set.
using PathLocator = std::function<std::filesystem::path(std::string_view path)>;

// A digest of what the walk a Tree or VisibleTree search makes over `root` finds (every entry's path, type
// and file stamp); nothing when the folder cannot be walked.
using TreeDigest = std::function<std::optional<std::uint64_t>(CacheLife walk, const std::filesystem::path& root)>;

class ToolCache {
 public:
  explicit ToolCache(std::filesystem::path store_path, std::size_t capacity = kToolCacheCapacity,
                     const Clock& clock = system_clock(), CacheKeyFn key = cache_key);
  ToolCache(const ToolCache&) = delete;
  ToolCache& operator=(const ToolCache&) = delete;
  // Writes the cache to its store file; a failure is ignored.
  ~ToolCache();

  // A copy of the stored result when it is still valid and was stored for this very tool and these
  // arguments (a key is only a hash); a stale entry is dropped. Under a Tree lifetime only an entry that
  // holds its folder's digest can be valid (one read from the file never does); under CacheLife::File
  // arguments that name a file through `file_args` are answered only by an entry bound to its files.
  std::optional<ToolResult> get(std::string_view tool, const Json& args, CacheLife life = CacheLife::Kept,
                                std::span<const std::string> file_args = {});
  // Stores a result with the lifetime its tool declares; `file_args` are the arguments that name the files
  // it read. An entry of another call under the same key gives way.
  void set(std::string_view tool, const Json& args, ToolResult result, CacheLife life,
           std::span<const std::string> file_args = {});
  // Drops every entry bound to `path` or to a file inside it.
  void invalidate(std::string_view path);
  // Examines the files of file-bound entries where `locate` puts them, at each store and each lookup: an
  // entry holds only while the file its path names now is the one it was read from.
  void locate_files_with(PathLocator locate) { locate_ = std::move(locate); }
  // Walks the folders of Tree and VisibleTree entries with `digest` at each store and each lookup; without
  // one such results are never answered from the cache.
  void digest_trees_with(TreeDigest digest) { digest_ = std::move(digest); }

  // Reads the store file (a missing one loads nothing); "read cache file: ..." or "parse cache: ...".
  [[nodiscard]] std::expected<void, std::string> load();
  // Replaces the store file (owner-only); "serialize cache: ...", "write cache tmp: ..." or "rename cache: ...".
  [[nodiscard]] std::expected<void, std::string> persist() const;

  std::size_t size() const { return entries_.size(); }
  const std::filesystem::path& store_path() const { return store_path_; }

 private:
  struct Slot {
    ToolCacheEntry entry;
    std::list<std::uint64_t>::iterator recency;
  };
  bool is_stale(const ToolCacheEntry& e, CacheLife life) const;
  bool reads_kept(const ToolCacheEntry& e) const;
  std::filesystem::path located(std::string_view path) const;
  std::uint64_t now_secs() const;
  void erase(std::unordered_map<std::uint64_t, Slot>::iterator it);

  std::list<std::uint64_t> recency_;  // most recently used first
  std::filesystem::path store_path_;
  std::unordered_map<std::uint64_t, Slot> entries_;
  std::size_t capacity_;
  const Clock* clock_;
  CacheKeyFn key_;
  PathLocator locate_;
  TreeDigest digest_;
};

}  // namespace velkor
