/*
 * Holds the newest failed snapshot of each id under one mutex and writes them again on request. A
 * retry walks a copy of the entries, so the mutex is free while write_snapshot runs, and a
 * generation number shows whether an entry was replaced meanwhile.
 */
#include "store/unsaved_snapshots.hpp"

#include "store/db.hpp"
#include "store/session.hpp"
#include "utils/log.hpp"

namespace velkor::store {

void UnsavedSnapshots::keep(std::string_view id, std::string_view mode, std::string_view snapshot, std::string error) {
  std::lock_guard lock(mutex_);
  // The counter is shared by all ids and only grows, so a replacement never carries its
  // predecessor's generation.
  entries_.insert_or_assign(std::string(id), Entry{std::string(id), std::string(mode), std::string(snapshot),
                                                   std::move(error), ++next_generation_});
}

void UnsavedSnapshots::forget(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) entries_.erase(it);
}

void UnsavedSnapshots::forget_written(const Entry& written) {
  std::lock_guard lock(mutex_);
  // If generation 5 was copied for writing and keep() has since stored 6, the newer entry stays.
  if (auto it = entries_.find(written.id); it != entries_.end() && it->second.generation == written.generation) {
    entries_.erase(it);
  }
}

std::optional<std::string> UnsavedSnapshots::error_of(std::string_view id) const {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) return it->second.error;
  return std::nullopt;
}

std::vector<UnsavedSnapshots::Entry> UnsavedSnapshots::waiting() const {
  std::lock_guard lock(mutex_);
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry);
  return out;
}

bool UnsavedSnapshots::empty() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

std::size_t retry_unsaved_snapshots(Database& db) {
  UnsavedSnapshots& unsaved = db.unsaved_snapshots();
  std::size_t still = 0;
  for (const auto& entry : unsaved.waiting()) {
    // One failed write does not stop the pass; its entry stays for a later retry.
    if (auto written = write_snapshot(db, entry.id, entry.mode, entry.snapshot); !written) {
      ++still;
      continue;
    }
    unsaved.forget_written(entry);
    VLOG_INFO("[Snapshot] 快照补写成功 id={}", entry.id);
  }
  // Failures of this pass only: a snapshot kept after the copy was taken is not counted.
  return still;
}

std::optional<std::string> unsaved_snapshot_error(Database& db, std::string_view id) {
  return db.unsaved_snapshots().error_of(id);
}

}  // namespace velkor::store
