#include "knowledge/index_engine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "core/bounded_json.hpp"
#include "knowledge/scanner.hpp"
#include "utils/beside.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace velkor::knowledge {

std::string encode_index(const PersistentIndex& index) {
  Json j = Json::object();
  j["version"] = index.version;
  Json files = Json::object();
  for (const auto& [path, meta] : index.files) files[path] = meta;
  j["files"] = std::move(files);
  Json tags = Json::object();
  for (const auto& [tag, paths] : index.tags) tags[tag] = paths;
  j["tags"] = std::move(tags);
  j["indexed_at"] = index.indexed_at;
  return dump_compact(j);
}

Result<PersistentIndex> decode_index(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error());
  const Json& j = *parsed;
  try {
    if (!j.is_object()) throw std::invalid_argument("the index is not an object");
    PersistentIndex index;
    const Json& version = j.at("version");
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() > 0xFFFFFFFFu) throw std::invalid_argument("bad `version`");
    index.version = version.get<std::uint32_t>();
    const Json& files = j.at("files");
    if (!files.is_object()) throw std::invalid_argument("`files` is not an object");
    for (const auto& [path, meta] : files.items()) index.files.emplace(path, meta.get<FileMeta>());
    const Json& tags = j.at("tags");
    if (!tags.is_object()) throw std::invalid_argument("`tags` is not an object");
    for (const auto& [tag, paths] : tags.items()) {
      if (!paths.is_array()) throw std::invalid_argument("a tag's documents are not an array");
      auto& list = index.tags[tag];
      for (const auto& p : paths) {
        if (!p.is_string()) throw std::invalid_argument("a tag's document is not a string");
        list.push_back(p.get<std::string>());
      }
    }
    const Json& at = j.at("indexed_at");
    if (!at.is_number_unsigned()) throw std::invalid_argument("bad `indexed_at`");
    index.indexed_at = at.get<std::uint64_t>();
    return index;
  } catch (const std::exception& e) {
    return fail(VelkorError::json(e.what()));
  }
}

std::filesystem::path saved_index_path(const std::filesystem::path& index_path) {
  std::filesystem::path saved = index_path;
  return saved.replace_extension(".bin");
}

namespace {

std::optional<IndexEngine::Stamp> stamp_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return IndexEngine::Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                            static_cast<std::uint64_t>(st.st_size),
                            static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec)};
}

// A whole file, its two halves read side by side when it is large (a saved index of many documents).
Result<std::string> read_saved(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return read_file_bytes(path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < (off_t{1} << 24)) {
    ::close(fd);
    return read_file_bytes(path);
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string out;
  bool whole = true;
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    // Reads [from, to) and says whether all of it came.
    const auto part = [fd, data](std::size_t from, std::size_t to) {
      while (from < to) {
        const ssize_t n = ::pread(fd, data + from, to - from, static_cast<off_t>(from));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        from += static_cast<std::size_t>(n);
      }
      return true;
    };
    bool first = false;
    bool second = false;
    auto read_second = [&] { second = part(size / 2, size); };
    run_beside(read_second, [&] { first = part(0, size / 2); });
    whole = first && second;
    return size;
  });
  // A file that changed its length while it was read is read again the plain way.
  struct stat after {};
  const bool same = ::fstat(fd, &after) == 0 && after.st_size == st.st_size;
  ::close(fd);
  if (!whole || !same) return read_file_bytes(path);
  return out;
}

// Looks for the documents gone from the folder (open as `root`, or at `root_path` when it did not open),
// folder by folder: a folder's listing vouches for the regular files it names, and every other document (a
// link, a name the listing lacks, one in a folder that does not open) is looked up itself, links followed.
// `run` may be called by several threads at once, each taking the next folder.
class GoneLook {
 public:
  GoneLook(int root, std::filesystem::path root_path, const std::vector<const std::string*>& paths)
      : root_(root), root_path_(std::move(root_path)) {
    std::unordered_map<std::string_view, std::size_t> at;
    for (const std::string* path : paths) {
      const std::string_view p = *path;
      const auto slash = p.rfind('/');
      const std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
      const auto [it, added] = at.try_emplace(dir, folders_.size());
      if (added) folders_.push_back(Folder{dir, {}});
      folders_[it->second].docs.emplace_back(p.substr(slash == std::string_view::npos ? 0 : slash + 1), path);
    }
  }
  void run() {
    for (std::size_t f = next_.fetch_add(1); f < folders_.size(); f = next_.fetch_add(1)) look(folders_[f]);
  }
  std::vector<std::string> take() { return std::move(gone_); }

 private:
  // Below this many documents a folder's are looked up one by one.
  static constexpr std::size_t kListFrom = 8;
  struct Folder {
    std::string_view dir;
    std::vector<std::pair<std::string_view, const std::string*>> docs;  // name in the folder, path
  };
  void look(Folder& folder) {
    auto& docs = folder.docs;
    std::vector<char> listed(docs.size(), 0);
    if (root_ >= 0 && docs.size() >= kListFrom) {
      std::sort(docs.begin(), docs.end());
      const std::string dir = folder.dir.empty() ? std::string(".") : std::string(folder.dir);
      if (const int fd = ::openat(root_, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        if (DIR* listing = ::fdopendir(fd)) {
          std::size_t left = docs.size();
          while (left > 0) {
            const dirent* entry = ::readdir(listing);
            if (!entry) break;
            if (entry->d_type != DT_REG) continue;
            const std::string_view name = entry->d_name;
            const auto it = std::lower_bound(docs.begin(), docs.end(), name, [](const auto& doc, std::string_view n) { return doc.first < n; });
            if (it == docs.end() || it->first != name) continue;
            char& seen = listed[static_cast<std::size_t>(it - docs.begin())];
            left -= seen ? 0 : 1;
            seen = 1;
          }
          ::closedir(listing);
        } else {
          ::close(fd);
        }
      }
    }
    for (std::size_t i = 0; i < docs.size(); ++i) {
      if (listed[i] || found(*docs[i].second)) continue;
      const std::lock_guard lock(gone_mutex_);
      gone_.push_back(*docs[i].second);
    }
  }
  bool found(const std::string& path) const {
    if (root_ < 0) {
      std::error_code missing;
      return std::filesystem::exists(root_path_ / path, missing);
    }
    struct stat st {};
    return ::fstatat(root_, path.c_str(), &st, 0) == 0;
  }

  int root_;
  std::filesystem::path root_path_;
  std::vector<Folder> folders_;
  std::atomic<std::size_t> next_{0};
  std::mutex gone_mutex_;
  std::vector<std::string> gone_;
};

std::optional<IndexEngine::Stamp> stamp_of(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  auto stamp = stamp_of(fd);
  ::close(fd);
  return stamp;
}

}  // namespace

IndexEngine::IndexEngine(IndexConfig config, const Clock& clock) : config_(std::move(config)), clock_(&clock) {
  std::optional<FileMap> loaded;
  std::optional<TagMap> loaded_tags;
  std::optional<WordIndex> loaded_index;
  bool migrate = false;
  std::optional<Stamp> loaded_stamp;  // the saved file as read, when it did not change while it was read
  std::error_code ec;
  // A file of an earlier version is there only until the first save: it is the latest state.
  if (std::filesystem::exists(config_.index_path, ec)) {
    migrate = true;
    auto text = read_text_file(config_.index_path);
    if (!text) {
      VLOG_WARN("[velkor-index] Failed to read index: {}", text.error().to_string());
    } else if (auto index = decode_index(*text); !index) {
      VLOG_WARN("[velkor-index] Failed to parse index: {}", index.error().to_string());
    } else {
      VLOG_INFO("[velkor-index] Loaded persisted index: {} files (version {})", index->files.size(), index->version);
      loaded = std::move(index->files);
      loaded_tags = std::move(index->tags);
    }
  } else if (const auto saved_path = saved_index_path(config_.index_path); std::filesystem::exists(saved_path, ec)) {
    loaded_stamp = stamp_of(saved_path);
    auto bytes = read_saved(saved_path);
    if (stamp_of(saved_path) != loaded_stamp) loaded_stamp.reset();
    if (!bytes) {
      VLOG_WARN("[velkor-index] Failed to read index: {}", bytes.error().to_string());
    } else if (auto saved = WordIndex::decode(std::move(*bytes)); !saved) {
      VLOG_WARN("[velkor-index] Failed to parse index: {}", saved.error().to_string());
    } else {
      VLOG_INFO("[velkor-index] Loaded persisted index: {} files (version {})", saved->files.size(), kSavedIndexVersion);
      loaded = std::move(saved->files);
      loaded_tags = std::move(saved->tags);
      loaded_index = std::move(saved->index);
    }
  }
  std::unique_lock files_lock(files_mutex_);
  std::unique_lock tags_lock(tags_mutex_);
  if (loaded && !loaded->empty()) {
    const std::size_t before = loaded->size();
    files_ = std::move(*loaded);
    // The documents gone since the save are looked for while the index is bound to the map (both only
    // read it); both threads take folders once the binding is done.
    std::vector<const std::string*> paths;
    paths.reserve(files_.size());
    for (const auto& [path, meta] : files_) paths.push_back(&path);
    const int root_fd = ::open(config_.docs_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    GoneLook look(root_fd, config_.docs_root, paths);
    if (loaded_index) {
      const auto side = [&look] { look.run(); };
      run_beside(side, [&] {
        index_ = std::move(*loaded_index);
        index_.bind(files_);
        look.run();
      });
    } else {
      look.run();
    }
    if (root_fd >= 0) ::close(root_fd);
    const std::vector<std::string> gone = look.take();
    if (gone.empty()) {
      tags_ = std::move(*loaded_tags);
      if (loaded_index) {
        written_ = loaded_stamp;  // the file holds exactly the state in memory
      } else {
        index_.follow(files_);
      }
      if (migrate) persist();
      return;
    }
    index_ = WordIndex{};
    for (const auto& path : gone) files_.erase(path);
    index_.follow(files_);
    let_saved_form_go();
    for (const auto& [path, meta] : files_) {
      for (const auto& tag : meta.tags) tags_[tag].push_back(path);
    }
    VLOG_INFO("[velkor-index] Startup cleanup: removed {} stale entries, {} remain", before - files_.size(), files_.size());
    persist();
    return;
  }
  VLOG_INFO("[velkor-index] Performing full scan of \"{}\"...", config_.docs_root.string());
  auto scan = scan_directory(config_.docs_root);
  replace_files(std::move(scan.files));
  tags_ = std::move(scan.tags);
  persist();
}

void IndexEngine::replace_files(FileMap files) {
  // The map followed so far stays alive until the index has compared its documents with the new ones.
  const FileMap before = std::exchange(files_, std::move(files));
  index_.follow(files_);
}

void IndexEngine::let_saved_form_go() {
  if (index_.holds_saved_form()) return;
  for (auto& [path, meta] : files_) meta.body_text.own();
}

void IndexEngine::rescan() {
  VLOG_INFO("[velkor-index] Rescanning \"{}\"...", config_.docs_root.string());
  auto scan = scan_directory(config_.docs_root);
  std::unique_lock files_lock(files_mutex_);
  std::unique_lock tags_lock(tags_mutex_);
  replace_files(std::move(scan.files));
  tags_ = std::move(scan.tags);
  persist();
  VLOG_INFO("[velkor-index] Rescan complete: {} files", files_.size());
}

void IndexEngine::rescan_modified() {
  // Only this engine's refreshes change the map, and they do not overlap: the scan reads it in place
  // while searches go on beside it.
  ScanChanges changes;
  {
    std::shared_lock lock(files_mutex_);
    changes = scan_changes(config_.docs_root, files_);
  }
  std::vector<std::string> changed;
  changed.reserve(changes.changed.size());
  for (const auto& meta : changes.changed) changed.push_back(meta.rel_path);
  std::unique_lock files_lock(files_mutex_);
  std::unique_lock tags_lock(tags_mutex_);
  apply_changes(files_, changes);
  index_.update(files_, changed, changes.gone);
  let_saved_form_go();
  tags_ = std::move(changes.tags);
  persist(!changed.empty() || !changes.gone.empty());
}

std::vector<KnowledgeHit> IndexEngine::search(const QueryRequest& request) const {
  std::shared_lock lock(files_mutex_);
  return index_.search(request);
}

std::vector<std::string> IndexEngine::all_tags() const {
  std::vector<std::string> names;
  {
    std::shared_lock lock(tags_mutex_);
    for (const auto& [tag, paths] : tags_) names.push_back(tag);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool IndexEngine::restamp(std::uint64_t indexed_at) {
  if (!written_) return false;
  const int fd = ::open(saved_index_path(config_.index_path).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool done = stamp_of(fd) == written_;
  if (done) {
    const std::string stamp = WordIndex::encode_stamp(indexed_at);
    done = ::pwrite(fd, stamp.data(), stamp.size(), static_cast<off_t>(WordIndex::kStampOffset)) == static_cast<ssize_t>(stamp.size());
    written_ = done ? stamp_of(fd) : std::nullopt;
  }
  ::close(fd);
  return done;
}

void IndexEngine::persist(bool changed) {
  std::error_code ec;
  if (config_.index_path.has_parent_path()) create_data_dirs(config_.index_path.parent_path(), ec);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now().time_since_epoch()).count();
  const std::uint64_t indexed_at = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  // Nothing changed and the file is still the one this engine wrote: only its time of save is new.
  if (!changed && restamp(indexed_at)) return;
  written_.reset();
  std::string bytes;
  try {
    bytes = index_.encode(indexed_at);
  } catch (const std::exception& e) {
    VLOG_ERROR("[velkor-index] Failed to serialize index: {}", e.what());
    return;
  }
  // Replaced atomically: the other engine over the same file may read it at any moment.
  const auto path = saved_index_path(config_.index_path);
  if (auto st = write_file_atomic(path, bytes); !st) {
    VLOG_ERROR("[velkor-index] Failed to write index: {}", st.error().to_string());
    return;
  }
  written_ = stamp_of(path);
  // The file of an earlier version now holds an older state than the saved one.
  if (std::filesystem::remove(config_.index_path, ec); ec) {
    VLOG_WARN("[velkor-index] Failed to remove the earlier index {}: {}", config_.index_path.string(), ec.message());
  }
}

}  // namespace velkor::knowledge
