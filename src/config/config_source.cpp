/*
 * Holds one reading of the configuration and swaps in a new one when it is stale. Two checks lead
 * there: current() compares the location's edit count with the count last read, and
 * poll_for_changes() compares file stamps; reload() skips both. Each reading runs under `reading`,
 * and `published_mutex` is taken inside it just to swap or copy the pointer, so the lock order is
 * fixed. Pinned sources bypass all of this.
 */
#include "config/config_source.hpp"

#include <sys/stat.h>

#include <mutex>

#include "config/config_tree.hpp"
#include "core/texts.hpp"
#include "utils/log.hpp"

namespace velkor::config {

CandidateStamp stamp_file(const std::filesystem::path& path) {
  CandidateStamp stamp{.path = path};
  struct stat st {};
  // Any stat failure reads as absent with zero fields, so two failed looks at one path compare
  // equal. stat follows links, so the identity is the target's.
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = static_cast<std::uintmax_t>(st.st_dev);
  stamp.inode = static_cast<std::uintmax_t>(st.st_ino);
  stamp.size = static_cast<std::uintmax_t>(st.st_size);
  stamp.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return stamp;
}

std::vector<CandidateStamp> stamp_candidates(const ConfigLocation& where) {
  std::vector<CandidateStamp> out;
  for (const auto& candidate : config_search_paths(where)) {
    out.push_back(stamp_file(candidate));
    // With the first path absent and the second present, the list is those two. If the first
    // appears later, the new list has one entry, differs, and poll_for_changes() reads again.
    if (out.back().exists) break;
  }
  return out;
}

std::optional<std::filesystem::path> ConfigSnapshot::file_in_use() const {
  // Only the last stamp can be an existing file, since stamp_candidates stops there.
  if (stamps.empty() || !stamps.back().exists) return std::nullopt;
  return stamps.back().path;
}

Result<ModelRegistry> ConfigSnapshot::file_registry() const {
  if (file_in_use() && file_error) return std::unexpected(*file_error);
  return registry;
}

ConfigFileText ConfigFileText::read(const std::optional<std::filesystem::path>& path) {
  ConfigFileText text{.path = path, .root = std::nullopt};
  if (path) {
    // A read or parse error is dropped here: the path stays set and `root` stays empty.
    if (auto tree = read_config_file(*path)) text.root = std::move(*tree);
  }
  return text;
}

struct ConfigSource::Impl {
  ConfigLocation where;
  // The same location as every registry this source publishes carries it.
  std::shared_ptr<const ConfigLocation> shared_where;
  // Serialises readings, so two stale readers do not both parse and publish out of order.
  std::mutex reading;
  mutable std::mutex published_mutex;
  std::shared_ptr<const ConfigSnapshot> published;
  std::atomic<std::uint64_t> edits_seen{0};
  // A pinned source keeps its one snapshot: it never reads the files.
  bool pinned = false;

  std::shared_ptr<const ConfigSnapshot> snapshot() const {
    std::lock_guard lock(published_mutex);
    return published;
  }

  // Caller holds `reading`.
  std::shared_ptr<const ConfigSnapshot> read_and_publish() {
    // The edit count and stamps are taken before the reading: a change that lands during it is seen again
    // by the next check instead of being lost.
    const std::uint64_t edits = where.edits->load(std::memory_order_acquire);
    auto stamps = stamp_candidates(where);
    auto outcome = load_registry_reported(where);
    auto next = std::make_shared<ConfigSnapshot>();
    next->registry = std::move(outcome.registry);
    if (next->registry) next->registry->location = shared_where;
    next->report = std::move(outcome.report);
    next->file_error = std::move(outcome.first_file_error);
    next->stamps = std::move(stamps);
    // file_in_use() looks at `next->stamps`, so the stamps have to be in place first.
    next->file_text = std::make_shared<const ConfigFileText>(ConfigFileText::read(next->file_in_use()));
    {
      std::lock_guard lock(published_mutex);
      next->generation = published ? published->generation + 1 : 1;
      published = next;
    }
    // Stored after publishing: the other way round, current() could take the count as up to date
    // and return the old snapshot.
    edits_seen.store(edits, std::memory_order_release);
    return next;
  }
};

ConfigSource::ConfigSource(ConfigLocation where) : impl_(std::make_unique<Impl>()) {
  impl_->where = std::move(where);
  impl_->shared_where = std::make_shared<const ConfigLocation>(impl_->where);
  std::lock_guard lock(impl_->reading);
  impl_->read_and_publish();
}

std::shared_ptr<const ConfigSource> ConfigSource::pinned(ConfigLocation where, std::shared_ptr<const ConfigSnapshot> snapshot) {
  auto impl = std::make_unique<Impl>();
  impl->where = std::move(where);
  impl->pinned = true;
  // Must not be null: current() hands it out unchanged and registry() dereferences it.
  impl->published = std::move(snapshot);
  std::shared_ptr<ConfigSource> source(new ConfigSource(std::move(impl)));
  return source;
}

ConfigSource::ConfigSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConfigSource::~ConfigSource() = default;

const ConfigLocation& ConfigSource::location() const { return impl_->where; }

std::shared_ptr<const ConfigSnapshot> ConfigSource::current() const {
  if (impl_->pinned) return impl_->snapshot();
  const auto stale = [this] {
    return impl_->where.edits->load(std::memory_order_acquire) != impl_->edits_seen.load(std::memory_order_acquire);
  };
  if (stale()) {
    std::lock_guard lock(impl_->reading);
    // Asked again under the lock: of two threads that both saw a stale count, the second finds the
    // first one's reading published and skips its own.
    if (stale()) return impl_->read_and_publish();
  }
  return impl_->snapshot();
}

Result<ModelRegistry> ConfigSource::registry() const { return current()->registry; }

std::shared_ptr<const ConfigSnapshot> ConfigSource::reload() const {
  if (impl_->pinned) return impl_->snapshot();
  std::lock_guard lock(impl_->reading);
  return impl_->read_and_publish();
}

bool ConfigSource::poll_for_changes() const {
  if (impl_->pinned) return false;
  // The lock spans comparison and reading, so no other reading can publish in between.
  std::lock_guard lock(impl_->reading);
  const auto seen = impl_->snapshot();
  if (seen && stamp_candidates(impl_->where) == seen->stamps) return false;
  VLOG_INFO("[config] the configuration changed on disk; reading it again");
  impl_->read_and_publish();
  return true;
}

std::shared_ptr<const ConfigSnapshot> snapshot_of(const std::shared_ptr<const ConfigSource>& source) {
  if (source) return source->current();
  // Its generation stays 0, while a source's own readings start at 1, and file_text is set below
  // so that readers may dereference it.
  auto none = std::make_shared<ConfigSnapshot>();
  none->registry = std::unexpected(VelkorError::config(render(TextCode::ModelConfigUnbound)));
  none->file_text = std::make_shared<const ConfigFileText>();
  return none;
}

}  // namespace velkor::config
