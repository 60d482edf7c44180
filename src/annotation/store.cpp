/*
 * Keeps the annotation list in one JSON file and makes each change by loading the whole list,
 * editing a copy and writing it back. The store's add, update and remove take the operation lock,
 * call the _locked methods of AnnotationFile and keep the lock until the save has returned. Reads
 * go through load_all, which answers from the cache and locks only on a miss. load_all and
 * save_all lock a non-recursive mutex themselves, so code that already holds the operation lock
 * must use the _locked forms.
 */
#include "annotation/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>
#include <system_error>

#include <fmt/format.h>

#include "annotation/presets.hpp"
#include "text/unicode.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"
#include "utils/data_folder.hpp"

namespace velkor::annotation {

namespace fs = std::filesystem;

namespace {

std::string error_text(const VelkorError& e) { return e.detail().empty() ? e.to_string() : e.detail(); }

// stat follows symbolic links, so a link whose target is gone counts as absent.
bool exists_on_disk(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

AnnotationStoreData fresh_data(std::vector<Annotation> annotations, const Clock& clock) {
  AnnotationStoreData d;
  d.version = 1;
  d.metadata.updated_at = now_utc(clock);
  // Counted before the move below, which leaves the parameter without a dependable size.
  d.metadata.count = annotations.size();
  d.annotations = std::move(annotations);
  return d;
}

Status create_folder(const fs::path& dir) {
  auto made = create_data_dirs(dir);
  if (!made) VLOG_WARN("[AnnotationStore] failed to create dir: {}", made.error().detail());
  return made;
}

}  // namespace

// ---- location ----------------------------------------------------------------------------------------------

fs::path resolve_store_path(const DataFolder& folder) {
  if (const auto& data = folder.os_data()) {
    return settled_dir(*data / "velkor" / "annotations", *data / ".velkor" / "annotations") / "annotations.json";
  }
  return folder.home() / ".velkor" / "annotations" / "annotations.json";
}

// ---- the file and its cache --------------------------------------------------------------------------------

AnnotationFile::AnnotationFile(fs::path path, const Clock& clock) : path_(std::move(path)), clock_(clock) {}

namespace {

// Every write replaces the file by rename, so a write of another copy shows as another inode.
std::string file_stamp(const fs::path& path) {
  struct stat st {};
  // An empty stamp means the file could not be examined. lock_operation does not take that for a
  // change, so the cache survives when the file is gone.
  if (::stat(path.c_str(), &st) != 0) return {};
  // Device 5, inode 77, 512 bytes and a change time of 90 s and 4 ns give "5:77:512:90.4". The
  // nanoseconds are not padded because the text is only compared for equality, never parsed.
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

}  // namespace

AnnotationFile::OperationLock AnnotationFile::lock_operation() {
  // The members are initialised in this order, threads first and then the lock file, and are
  // released in reverse, so a waiting thread gets the mutex only after the file lock has been let
  // go.
  OperationLock lock{std::unique_lock<std::mutex>(operation_), SharedFileLock::acquire_or_log(path_)};
  // Taken after both locks are held, so a save that finished while this call was waiting is
  // noticed.
  const std::string now = file_stamp(path_);
  // Copies the text and frees the stamp's own lock at the end of the statement, so it is not held
  // while the cache is locked below.
  const std::string read = *cached_stamp_.lock();
  if (!now.empty() && now != read) {
    if (auto guard = cache_.lock_checked()) (*guard)->reset();
  }
  return lock;
}

std::vector<Annotation> AnnotationFile::load_all() {
  // A hit does not look at the file. A change made by another copy of the program therefore shows
  // only after some operation has taken the operation lock and dropped the cache.
  if (auto cached = cached_list()) return std::move(*cached);
  // A miss reads (and possibly seeds) the file under the operation lock, so a read that overlaps a save
  // can never put the older content back into the cache.
  auto lock = lock_operation();
  return load_all_locked();
}

std::optional<std::vector<Annotation>> AnnotationFile::cached_list() {
  // A poisoned cache is skipped: reads go to the file and nothing is cached.
  auto guard = cache_.lock_checked();
  // The list is copied while the guard is held, so callers may edit or move from their result
  // without touching the cache.
  if (guard && (*guard)->has_value()) return (**guard)->annotations;
  return std::nullopt;
}

std::vector<Annotation> AnnotationFile::load_all_locked() {
  // Asked again under the lock, because another thread may have filled the cache while this one
  // waited.
  if (auto cached = cached_list()) return std::move(*cached);

  AnnotationStoreData data;
  if (!exists_on_disk(path_)) {
    data = fresh_data(get_builtins(clock_), clock_);
    (void)save_data(data);  // a failure is logged; the presets are served all the same
    VLOG_INFO("[AnnotationStore] initialized with {} built-in annotations", data.metadata.count);
  } else if (auto text = read_text_file(path_); !text) {
    VLOG_WARN("[AnnotationStore] read error: {}", error_text(text.error()));
    // The empty list does not put the file at risk: before a later save,
    // keep_unreadable_file_aside reads the file again and stops the save if its bytes still cannot
    // be had.
    data = fresh_data({}, clock_);
  } else {
    auto parsed = parse_store_data(*text);
    if (parsed) {
      data = std::move(*parsed);
    } else {
      VLOG_WARN("[AnnotationStore] parse error: {}. Falling back to defaults.", error_text(parsed.error()));
      // These presets are cached like a normal read. A change saved on top of them replaces the
      // file, but only after its old content has been copied aside.
      data = fresh_data(get_builtins(clock_), clock_);
    }
  }

  // Copied before data moves into the cache. The stamp is taken after a possible seeding write, so
  // that this write is not mistaken for another copy's at the next lock.
  std::vector<Annotation> out = data.annotations;
  *cached_stamp_.lock() = file_stamp(path_);
  if (auto guard = cache_.lock_checked()) **guard = std::move(data);
  return out;
}

Status AnnotationFile::save_all(std::vector<Annotation> annotations) {
  auto lock = lock_operation();
  return save_all_locked(std::move(annotations));
}

Status AnnotationFile::save_all_locked(std::vector<Annotation> annotations) {
  const auto data = fresh_data(std::move(annotations), clock_);
  auto saved = save_data(data);
  // Emptied even after a failed write, so the next read shows what the file really holds.
  if (auto guard = cache_.lock_checked()) (*guard)->reset();
  return saved;
}

// Decides whether save_data may replace the file: success means go on, an error means leave it
// alone. No file, or one that parses, needs no copy.
Status AnnotationFile::keep_unreadable_file_aside() {
  if (!exists_on_disk(path_)) return {};
  // Raw bytes rather than text, so that content which is not valid UTF-8 can still be copied
  // unchanged.
  auto bytes = read_file_bytes(path_);
  if (!bytes) {
    return fail(VelkorError::io(fmt::format("{} cannot be read, so it is not replaced: {}", path_.string(),
                                            error_text(bytes.error()))));
  }
  if (is_valid_utf8(*bytes) && parse_store_data(*bytes)) return {};
  fs::path backup = path_;
  // Appends to the file name itself, where /= would add a further path level. A later backup has
  // the same name and takes the place of the earlier one.
  backup += ".bak";
  if (auto kept = write_file_atomic(backup, *bytes); !kept) {
    return fail(VelkorError::io(fmt::format("could not keep the unreadable {} as {}: {}", path_.string(),
                                            backup.string(), error_text(kept.error()))));
  }
  VLOG_WARN("[AnnotationStore] kept the unreadable annotations file as {}", backup.string());
  return {};
}

Status AnnotationFile::save_data(const AnnotationStoreData& data) {
  if (auto made = create_folder(path_.parent_path()); !made) return made;
  // Must come before the write, which would otherwise destroy the content to be kept. An error
  // here skips the write and is logged and returned in its place.
  Status saved = keep_unreadable_file_aside();
  if (saved) saved = write_file_atomic(path_, dump_pretty(data));
  if (!saved) VLOG_WARN("[AnnotationStore] write error: {}", error_text(saved.error()));
  return saved;
}

// ---- operations --------------------------------------------------------------------------------------------

namespace {

std::string save_failure(const VelkorError& e) { return "failed to save annotations: " + error_text(e); }

// An annotation is a short note the prompts carry whenever its keyword comes up, and the whole file is
// rewritten on every change: a value of megabytes would slow every later change and fill every prompt.
constexpr std::size_t kMaxKeywordChars = 200;
constexpr std::size_t kMaxDescriptionChars = 8000;
// Applies to each list on its own: 64 keywords, 64 paths and 64 tags pass together, while 65 tags
// alone are refused.
constexpr std::size_t kMaxListEntries = 64;
constexpr std::size_t kMaxEntryChars = 1024;

// A null pointer or an absent group means the caller gave no such value, and it is not checked.
// The limits are inclusive, so a keyword of 200 characters passes and one of 201 fails. The first
// value over its limit decides the message.
std::expected<void, std::string> check_sizes(std::string_view keyword, const std::string* description,
                                             std::initializer_list<const std::vector<std::string>*> lists,
                                             const std::optional<std::string>& group) {
  if (char_count(keyword) > kMaxKeywordChars) {
    return std::unexpected(fmt::format("keyword is too long (at most {} characters)", kMaxKeywordChars));
  }
  if (description != nullptr && char_count(*description) > kMaxDescriptionChars) {
    return std::unexpected(fmt::format("description is too long (at most {} characters)", kMaxDescriptionChars));
  }
  if (group && char_count(*group) > kMaxEntryChars) {
    return std::unexpected(fmt::format("group is too long (at most {} characters)", kMaxEntryChars));
  }
  for (const auto* list : lists) {
    if (list == nullptr) continue;
    if (list->size() > kMaxListEntries) {
      return std::unexpected(fmt::format("too many keywords, paths or tags (at most {} of each)", kMaxListEntries));
    }
    for (const auto& entry : *list) {
      if (char_count(entry) > kMaxEntryChars) {
        return std::unexpected(fmt::format("a keyword, path or tag is too long (at most {} characters)", kMaxEntryChars));
      }
    }
  }
  return {};
}

}  // namespace

std::expected<Annotation, std::string> AnnotationStore::add(std::string keyword, std::string description,
                                                            std::vector<std::string> keywords,
                                                            std::vector<std::string> paths,
                                                            std::vector<std::string> tags,
                                                            std::optional<std::string> group,
                                                            std::optional<std::int32_t> priority,
                                                            std::optional<std::string> memory_entry_id) {
  if (keyword.empty() || description.empty()) return std::unexpected("keyword and description are required");
  // A trigger word of nothing but white space is found in every question (the empty one in any text), so it
  // would put the note in front of whatever the user asks.
  std::erase_if(keywords, [](const std::string& word) { return text::trim(word).empty(); });
  // Runs after the blank words are gone, so 70 keywords with 10 blank ones count as 60 and pass.
  // Refused input returns before the lock is taken or the file read.
  if (auto fits = check_sizes(keyword, &description, {&keywords, &paths, &tags}, group); !fits) {
    return std::unexpected(fits.error());
  }
  auto lock = file_->lock_operation();
  auto list = file_->load_all_locked();
  // The comparison is exact, so "Claude" and "claude" are two annotations, although search treats
  // them alike.
  auto it = std::find_if(list.begin(), list.end(), [&](const Annotation& a) { return a.keyword == keyword; });
  Annotation stored;
  if (it != list.end()) {
    // Description and lists are replaced outright, while the optional values below change only
    // when given. The id, the creation time and the built-in flag stay as they were.
    it->description = std::move(description);
    it->keywords = std::move(keywords);
    it->paths = std::move(paths);
    it->tags = std::move(tags);
    if (group) it->group = std::move(*group);
    if (priority) it->priority = *priority;
    if (memory_entry_id) it->memory_entry_id = std::move(memory_entry_id);
    it->updated_at = now_utc(file_->clock());
    // The answer is copied now because the list is moved into the save below.
    stored = *it;
  } else {
    Annotation a = Annotation::create(std::move(keyword), std::move(description), std::move(paths), std::move(tags),
                                      group ? std::move(*group) : default_group(), false, priority.value_or(0),
                                      file_->clock());
    a.keywords = std::move(keywords);
    a.memory_entry_id = std::move(memory_entry_id);
    stored = a;
    list.push_back(std::move(a));
  }
  // A failed save also empties the cache, and the edit was made on a copy, so later reads do not
  // show the unsaved change.
  if (auto saved = file_->save_all_locked(std::move(list)); !saved) return std::unexpected(save_failure(saved.error()));
  return stored;
}

std::expected<Annotation, std::string> AnnotationStore::update(const std::string& keyword,
                                                               std::optional<std::string> description,
                                                               std::optional<std::vector<std::string>> paths,
                                                               std::optional<std::vector<std::string>> tags,
                                                               std::optional<std::string> group,
                                                               std::optional<std::int32_t> priority) {
  // The keyword only selects the entry here and is not stored, so an empty one is passed and its
  // length is not limited.
  if (auto fits = check_sizes({}, description ? &*description : nullptr, {paths ? &*paths : nullptr, tags ? &*tags : nullptr},
                              group);
      !fits) {
    return std::unexpected(fits.error());
  }
  auto lock = file_->lock_operation();
  auto list = file_->load_all_locked();
  auto it = std::find_if(list.begin(), list.end(), [&](const Annotation& a) { return a.keyword == keyword; });
  if (it == list.end()) return std::unexpected(fmt::format("Annotation '{}' not found", keyword));
  if (description) it->description = std::move(*description);
  if (paths) it->paths = std::move(*paths);
  if (tags) it->tags = std::move(*tags);
  if (group) it->group = std::move(*group);
  if (priority) it->priority = *priority;
  // Moves forward even when no field was given, and the file is still rewritten.
  it->updated_at = now_utc(file_->clock());
  Annotation changed = *it;
  if (auto saved = file_->save_all_locked(std::move(list)); !saved) return std::unexpected(save_failure(saved.error()));
  return changed;
}

std::expected<void, std::string> AnnotationStore::remove(const std::string& keyword) {
  auto lock = file_->lock_operation();
  auto list = file_->load_all_locked();
  // Where a built-in and an ordinary annotation share the keyword, only the ordinary one goes. A
  // count of zero covers both an unknown keyword and a built-in one, and returns without writing.
  const auto removed =
      std::erase_if(list, [&](const Annotation& a) { return a.keyword == keyword && !a.builtin; });
  if (removed == 0) return std::unexpected(fmt::format("Annotation '{}' not found or is built-in", keyword));
  if (auto saved = file_->save_all_locked(std::move(list)); !saved) return std::unexpected(save_failure(saved.error()));
  return {};
}

std::vector<Annotation> AnnotationStore::search(std::string_view query) {
  const std::string q = text::to_lower(query);
  // Both directions: a few letters find a longer keyword, and a whole sentence finds the keywords it names.
  const auto matches = [&q](const std::string& word) {
    const std::string w = text::to_lower(word);
    // The query "cla" is found inside "claude" by the first test. The query "ask claude to check"
    // is longer than the word, so only the second test matches it.
    return w.find(q) != std::string::npos || q.find(w) != std::string::npos;
  };
  std::vector<Annotation> out;
  // load_all returns a separate list, so matching entries can be moved out of it. Each annotation
  // is added at most once, however many of its words match.
  for (auto& a : file_->load_all()) {
    if (matches(a.keyword) || std::any_of(a.keywords.begin(), a.keywords.end(), matches)) out.push_back(std::move(a));
  }
  return out;
}

std::vector<Annotation> AnnotationStore::list() { return file_->load_all(); }

}  // namespace velkor::annotation
