#pragma once
// The user's tenets: short standing rules kept in `tenets.json` in the memory folder, shown in every system
// prompt. A store is opened for one operation: opening takes the process-wide tenet lock and reads the file,
// a changing operation writes the whole list back, and dropping the store releases the lock, so two
// read-change-write cycles never interleave. Writes replace the file atomically; a file that could not be
// read is kept beside it as "tenets.json.bak" before the first save replaces it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.hpp"
#include "utils/file_lock.hpp"
#include "utils/json.hpp"

namespace velkor::memory {

enum class TenetPriority { Critical, High, Medium, Low };
enum class EnforceLevel { Suggestion, Warning, Block };
enum class TenetSource { UserManual, AutoExtracted, System };

inline constexpr std::size_t kMaxActiveTenets = 20;
inline constexpr std::size_t kPromptTenetsPerGroup = 10;

std::string_view to_text(TenetPriority p);
std::string_view to_text(EnforceLevel e);
std::string_view to_text(TenetSource s);
// Exact lower-case names only.
std::optional<TenetPriority> parse_tenet_priority(std::string_view text);
std::optional<EnforceLevel> parse_enforce_level(std::string_view text);
std::optional<TenetSource> parse_tenet_source(std::string_view text);
// "Core", "Important", "General", "Reminder" / "Suggestion", "Warning", "Block".
std::string_view prompt_label(TenetPriority p);
std::string_view prompt_label(EnforceLevel e);

struct Tenet {
  std::string id;
  std::string content;
  std::optional<std::string> project_path;
  TenetSource source = TenetSource::UserManual;
  TenetPriority priority = TenetPriority::High;
  EnforceLevel enforce_level = EnforceLevel::Warning;
  bool immutable = true;
  std::string created_at;
  std::string updated_at;
  bool active = true;

  bool operator==(const Tenet&) const = default;
};

// Always all ten keys, in field order; project_path null when none.
void to_json(Json& j, const Tenet& t);

class TenetStoreError {
 public:
  enum class Kind { StorageFull, Serialization, Io };
  static TenetStoreError storage_full(std::size_t count, std::size_t max) { return {Kind::StorageFull, {}, count, max}; }
  static TenetStoreError serialization(std::string m) { return {Kind::Serialization, std::move(m), 0, 0}; }
  static TenetStoreError io(std::string m) { return {Kind::Io, std::move(m), 0, 0}; }

  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  TenetStoreError(Kind k, std::string m, std::size_t count, std::size_t max)
      : kind_(k), message_(std::move(m)), count_(count), max_(max) {}
  Kind kind_;
  std::string message_;
  std::size_t count_;
  std::size_t max_;
};

template <typename T>
using TenetResult = std::expected<T, TenetStoreError>;

class TenetStore {
 public:
  // `tenets.json` in the memory folder of get_memory_config(), for stand-alone users; the application
  // opens the one in its data folder's memory folder (open_in).
  static std::filesystem::path default_path();
  // `tenets.json` in `memory_dir`.
  static std::filesystem::path path_in(const std::filesystem::path& memory_dir) { return memory_dir / "tenets.json"; }
  // Takes the tenet lock (held until the store is dropped, also against other copies of the program) and
  // reads the file; a missing or unreadable
  // file gives an empty list. Never open a second store on a thread that still holds one.
  static TenetStore open(const Clock& clock = system_clock());
  static TenetStore open_at(std::filesystem::path path, const Clock& clock = system_clock());
  // open_at(path_in(memory_dir)), the folder made first when missing (a failure is logged).
  static TenetStore open_in(const std::filesystem::path& memory_dir, const Clock& clock = system_clock());

  TenetStore(TenetStore&&) noexcept = default;
  TenetStore& operator=(TenetStore&&) noexcept = default;

  // The file's tenets; an absent file is an empty list.
  static TenetResult<std::vector<Tenet>> load(const std::filesystem::path& path);
  // The tenets of a file's text: an array of tenet objects, no key given twice, enumerations exact.
  static TenetResult<std::vector<Tenet>> parse(std::string_view text);
  [[nodiscard]] TenetResult<void> save();

  // Fails with StorageFull at 20 active tenets. Fills an empty id (new UUID) and created_at; stamps
  // updated_at; re-sorts; saves.
  [[nodiscard]] TenetResult<void> add(Tenet tenet);
  // False when no active tenet has the id.
  [[nodiscard]] TenetResult<bool> update(std::string_view id, std::string content, TenetPriority priority,
                                         EnforceLevel enforce_level);
  // False when no tenet has the id; an inactive one is stamped again.
  [[nodiscard]] TenetResult<bool> deactivate(std::string_view id);

  const Tenet* get(std::string_view id) const;
  std::vector<std::reference_wrapper<const Tenet>> active() const;
  std::size_t active_count() const;
  const std::vector<Tenet>& all() const { return tenets_; }
  const std::filesystem::path& path() const { return path_; }

  // The prompt section for the given project directory, or nothing when no tenet applies.
  std::optional<std::string> format_for_prompt(const std::optional<std::string>& project_dir) const;

 private:
  TenetStore(std::unique_lock<std::mutex> lock, std::filesystem::path path, const Clock& clock);
  void sort_tenets();
  std::string now_text() const;

  std::unique_lock<std::mutex> lock_;
  // The same for the other copies of the program in this home, held as long.
  SharedFileLock file_lock_;
  std::filesystem::path path_;
  const Clock* clock_;
  std::vector<Tenet> tenets_;
  bool unreadable_ = false;  // the file exists but did not read: keep it aside before the first save
};

// Appends the lines of up to 10 tenets, then "- ... N more tenets not shown" for the rest.
void push_tenet_lines(std::vector<std::string>& lines, const std::vector<const Tenet*>& group);

}  // namespace velkor::memory
