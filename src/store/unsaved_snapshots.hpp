#pragma once
// Conversation snapshots the database refused to store (a full disk, a file that cannot be written). The
// latest one of each conversation waits here, in memory, and is written again at the next snapshot write of
// any conversation, at each retry of the database's own background thread and at each explicit retry,
// until one succeeds; meanwhile whoever finishes a turn can ask whether its conversation is saved, and why
// not, instead of taking the failed write for a success.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::store {

class Database;

class UnsavedSnapshots {
 public:
  struct Entry {
    std::string id;
    std::string mode;
    std::string snapshot;
    std::string error;
    std::uint64_t generation = 0;
  };

  // Keeps `snapshot` of `id` in place of an older one.
  void keep(std::string_view id, std::string_view mode, std::string_view snapshot, std::string error);
  // The id's snapshot was stored: nothing waits for it any more.
  void forget(std::string_view id);
  // Forgets the entry only when it is still the one written (no newer snapshot came meanwhile).
  void forget_written(const Entry& written);
  // Why the id's latest snapshot is not stored; nothing when it is.
  std::optional<std::string> error_of(std::string_view id) const;
  std::vector<Entry> waiting() const;
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t next_generation_ = 0;
};

// Writes every waiting snapshot again; answers how many still wait.
std::size_t retry_unsaved_snapshots(Database& db);

// Why the conversation's latest snapshot is not stored (the database's own error text); nothing when it is.
std::optional<std::string> unsaved_snapshot_error(Database& db, std::string_view id);

}  // namespace velkor::store
