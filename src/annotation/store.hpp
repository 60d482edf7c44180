#pragma once
// annotations.json: where it lives, its cache, loading and saving, and the operations that change the
// list (each one loads, changes and writes back the whole list under one lock, so overlapping changes
// cannot overwrite each other).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "annotation/types.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/file_lock.hpp"
#include "utils/locked.hpp"

namespace velkor {
class DataFolder;
}

namespace velkor::annotation {

// `velkor/annotations/annotations.json` under the OS per-user data directory (`.velkor/annotations` there
// when only older versions' folder exists), else `.velkor/annotations/annotations.json` under HOME, else
// USERPROFILE, else the working directory, as `folder` found them. Independent of VELKOR_DATA_DIR.
std::filesystem::path resolve_store_path(const DataFolder& folder);

// One annotations file with its cache. The cache holds what load_all last read (a fallback included) until
// the next save empties it.
class AnnotationFile {
 public:
  explicit AnnotationFile(std::filesystem::path path, const Clock& clock = system_clock());
  AnnotationFile(const AnnotationFile&) = delete;
  AnnotationFile& operator=(const AnnotationFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const Clock& clock() const { return clock_; }

  // The current list. A missing file is seeded with the built-in presets (and written); an unreadable
  // file serves an empty list and an unparsable one the presets, both without touching the file.
  std::vector<Annotation> load_all();
  // Writes the list with fresh metadata (version 1) and empties the cache; reports a failed write.
  [[nodiscard]] Status save_all(std::vector<Annotation> annotations);
  // Writes the data atomically. A file in the way that cannot be read back as annotations is first kept
  // beside it as "annotations.json.bak"; when that copy cannot be made nothing is written.
  [[nodiscard]] Status save_data(const AnnotationStoreData& data);

 private:
  friend class AnnotationStore;

  // Held across one whole load-change-save operation, and while a cache miss reads the file: by this
  // process's threads and, through the lock file beside it, by every copy of the program in this home.
  // Taking it empties the cache when the file on disk is no longer the one read (another copy replaced it).
  struct OperationLock {
    std::unique_lock<std::mutex> threads;
    SharedFileLock copies;
  };
  OperationLock lock_operation();

  std::optional<std::vector<Annotation>> cached_list();
  // The caller holds the operation lock.
  std::vector<Annotation> load_all_locked();
  [[nodiscard]] Status save_all_locked(std::vector<Annotation> annotations);
  Status keep_unreadable_file_aside();

  std::filesystem::path path_;
  const Clock& clock_;
  Locked<std::optional<AnnotationStoreData>> cache_;
  // Identity of the file the cache was read from (device, inode, size, change time); empty when unknown.
  Locked<std::string> cached_stamp_;
  std::mutex operation_;
};

// Reads and changes the annotation list of one file (the application's services hold the file). A cheap
// handle.
class AnnotationStore {
 public:
  explicit AnnotationStore(AnnotationFile& file) : file_(&file) {}

  // Creates the annotation, or changes the one with exactly this keyword in place (a built-in stays
  // built-in). Errors: "keyword and description are required", or the failed save.
  [[nodiscard]] std::expected<Annotation, std::string> add(std::string keyword, std::string description,
                                             std::vector<std::string> keywords, std::vector<std::string> paths,
                                             std::vector<std::string> tags, std::optional<std::string> group,
                                             std::optional<std::int32_t> priority,
                                             std::optional<std::string> memory_entry_id);

  // Replaces the given fields of the annotation with exactly this keyword. Errors:
  // "Annotation '{keyword}' not found", or the failed save.
  [[nodiscard]] std::expected<Annotation, std::string> update(const std::string& keyword, std::optional<std::string> description,
                                                std::optional<std::vector<std::string>> paths,
                                                std::optional<std::vector<std::string>> tags,
                                                std::optional<std::string> group,
                                                std::optional<std::int32_t> priority);

  // Removes every non-built-in annotation with exactly this keyword. Errors:
  // "Annotation '{keyword}' not found or is built-in", or the failed save.
  [[nodiscard]] std::expected<void, std::string> remove(const std::string& keyword);

  // Annotations whose keyword or further keywords contain the query or are contained in it, compared
  // lower-cased; file order, no ranking. The empty query matches everything.
  std::vector<Annotation> search(std::string_view query);

  std::vector<Annotation> list();

 private:
  AnnotationFile* file_;
};

}  // namespace velkor::annotation
