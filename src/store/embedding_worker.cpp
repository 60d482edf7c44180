#include <pthread.h>

#include <system_error>

#include "store/background_priority.hpp"
#include "store/db.hpp"
#include "store/embedding_index.hpp"
#include "store/embedding_sync.hpp"
#include "store/fts_index.hpp"
#include "store/mapped_embedding_index.hpp"
#include "store/search_gate.hpp"
#include "store/sqlite.hpp"
#include "utils/log.hpp"

// The thread that keeps the nearest-neighbour index: it reads the saved index at start-up, rebuilds the index
// when it is missing or stale, and saves it.
namespace velkor::store {
namespace {

using Steady = std::chrono::steady_clock;

long long ms_since(Steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count();
}

struct Loaded {
  std::shared_ptr<EmbeddingIndex> index;
  std::int64_t file_seq = -1;
};

// The saved index, brought up to date through the log; empty when there is none or it is stale.
Loaded load_saved(Database& db, const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  const auto started = Steady::now();
  auto loaded = EmbeddingIndex::load(file);
  if (!loaded) {
    VLOG_WARN("[Store] saved embedding index not used, rebuilding: {}", loaded.error().to_string());
    return {};
  }
  const std::int64_t file_seq = (*loaded)->log_seq();
  const auto read_ms = ms_since(started);
  auto guard = db.acquire();
  if (!guard) return {};
  auto current = catch_up_embedding_index(**guard, **loaded, true);
  if (!current || !*current) {
    VLOG_INFO("[Store] saved embedding index is stale, rebuilding: {}",
              current ? "it does not match the table" : current.error().to_string());
    return {};
  }
  VLOG_INFO("[Store] saved embedding index read: {} points in {} ms ({} ms reading the files)", (*loaded)->size(),
            ms_since(started), read_ms);
  return {std::shared_ptr<EmbeddingIndex>(std::move(*loaded)), file_seq};
}

// The saved index searched in its file until the copy in memory is ready: only when the file holds the table
// as it is now. Mapping it and reading its ids takes a few milliseconds where reading the graph takes a copy
// of every vector.
std::shared_ptr<const MappedEmbeddingIndex> open_saved(Database& db, const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  const auto started = Steady::now();
  auto mapped = MappedEmbeddingIndex::open(file);
  if (!mapped) {
    VLOG_WARN("[Store] saved embedding index not searched in place: {}", mapped.error().to_string());
    return {};
  }
  auto guard = db.acquire();
  if (!guard) return {};
  auto current = embedding_log_at(**guard, (*mapped)->log_seq(), (*mapped)->log_id());
  if (!current || !*current) return {};
  VLOG_INFO("[Store] saved embedding index mapped in {} ms", ms_since(started));
  return std::shared_ptr<const MappedEmbeddingIndex>(std::move(*mapped));
}

}  // namespace

void EmbeddingCache::request(bool want_build) {
  {
    std::lock_guard lock(mutex);
    (want_build ? build_wanted : save_wanted) = true;
  }
  changed.notify_all();
}

void EmbeddingCache::request_build_if_idle() {
  {
    std::lock_guard lock(mutex);
    if (loading || building || build_wanted) return;
    build_wanted = true;
  }
  changed.notify_all();
}

std::filesystem::path Database::embedding_index_file() const {
  auto file = path();
  file += ".hnsw";
  return file;
}

void Database::start_embedding_index() {
  if (path().empty()) return;
  EmbeddingCache& cache = embedding_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.worker.joinable()) return;
  cache.stop = std::stop_source();
  cache.opening = true;
  cache.opening_wanted = false;
  cache.loading = true;
  try {
    cache.worker = std::thread([this, stop = cache.stop.get_token()] {
      ::pthread_setname_np(::pthread_self(), "vector-index");
      run_embedding_index_worker(stop);
    });
  } catch (const std::system_error& e) {
    cache.opening = false;
    cache.loading = false;
    VLOG_WARN("[Store] embedding index worker not started, semantic searches compare every vector: {}", e.what());
  }
}

void Database::stop_embedding_index() {
  EmbeddingCache& cache = embedding_cache();
  std::thread worker;
  {
    std::lock_guard lock(cache.mutex);
    cache.stop.request_stop();
    worker = std::move(cache.worker);
  }
  cache.changed.notify_all();
  if (worker.joinable()) worker.join();
}

bool Database::wait_embedding_index_ready(std::chrono::milliseconds bound) const {
  EmbeddingCache& cache = embedding_cache();
  const auto ready = [&] {
    auto read = cache.slot.read_checked();
    return read && **read;
  };
  // A look alone never sleeps, as the word index's (Database::wait_fts_index_ready).
  if (bound <= std::chrono::milliseconds::zero()) return is_set_without_waiting(cache.slot, cache.slot_last_found);
  std::unique_lock lock(cache.mutex);
  return cache.changed.wait_for(lock, bound, ready);
}

void Database::run_embedding_index_worker(std::stop_token stop) {
  EmbeddingCache& cache = embedding_cache();
  const auto file = embedding_index_file();

  // The word index's opening first, then the searches under way: the first full-text search of a start
  // waits for that opening and then reads the word index's file, and on a cold disk both would queue
  // behind this opening's reads (the whole id list, the graph's upper levels: tens of megabytes at a million
  // entries). A semantic search does not wait for the searches under way (it wants the opening), but for
  // the word index's opening all the same, which makes the store's first connection it needs too.
  fts_index_cache().wait_while_opening(kSavedOpenWait);
  search_gate().wait_turn(search_gate().ended(), kSavedOpenWait, stop, [&] { return cache.opening_wanted.load(); });
  auto saved = open_saved(*this, file);
  const bool searchable = saved != nullptr;
  const auto graph_file = searchable ? saved->graph_file() : std::filesystem::path();
  {
    std::lock_guard lock(cache.mutex);
    cache.saved = std::move(saved);
    cache.opening = false;
  }
  cache.changed.notify_all();

  // While searches walk the mapped file, reading it into memory yields the disk and the processor to them:
  // on a cold page cache each step of a search's walk is a read of the disk, which must not queue behind
  // the whole graph. A file that cannot be read slice by slice is left to the loader, which says why.
  if (searchable) {
    if (auto read = at_background_priority([&] { return read_into_page_cache(graph_file, search_gate(), stop); }); !read) {
      VLOG_WARN("[Store] saved embedding index not read ahead: {}", read.error().to_string());
    }
  }
  auto loaded = searchable ? at_background_priority([&] { return load_saved(*this, file); }) : load_saved(*this, file);
  {
    std::lock_guard lock(cache.mutex);
    cache.saved.reset();
    if (loaded.index) {
      cache.saved_seq = loaded.file_seq;
      auto write = cache.slot.lock_checked();
      if (write && !**write) **write = loaded.index;
    }
    cache.build_wanted = !loaded.index;
    cache.snapshot_reading = !loaded.index;  // read first thing, so searches wait for it from now on
    cache.loading = false;
  }
  cache.changed.notify_all();

  auto save = [&](const EmbeddingIndex& index) {
    const auto started = Steady::now();
    const std::int64_t seq = index.log_seq();
    if (auto st = index.save(file); !st) {
      VLOG_WARN("[Store] embedding index not saved: {}", st.error().to_string());
      return;
    }
    VLOG_INFO("[Store] embedding index saved: {} points in {} ms", index.size(), ms_since(started));
    std::lock_guard lock(cache.mutex);
    cache.saved_seq = seq;
  };
  auto current = [&]() -> std::shared_ptr<EmbeddingIndex> {
    auto read = cache.slot.read_checked();
    return read ? **read : nullptr;
  };

  while (true) {
    bool build = false;
    {
      std::unique_lock lock(cache.mutex);
      cache.changed.wait(lock, stop, [&] { return cache.build_wanted || cache.save_wanted; });
      if (stop.stop_requested()) break;
      build = cache.build_wanted;
      cache.build_wanted = false;
      cache.building = build;
      cache.snapshot_reading = build;
      cache.save_wanted = false;
    }
    if (!build) {
      if (auto index = current()) save(*index);
      continue;
    }
    struct BuildEnds {
      EmbeddingCache& cache;
      ~BuildEnds() {
        {
          std::lock_guard lock(cache.mutex);
          cache.building = false;
          cache.snapshot_reading = false;
          cache.snapshot.reset();  // the graph answers now (or the table again)
        }
        cache.changed.notify_all();
      }
    } build_ends{cache};
    const auto started = Steady::now();
    std::shared_ptr<const EmbeddingSnapshot> snapshot;
    {
      auto guard = acquire();
      if (!guard) {
        VLOG_WARN("[Store] embedding index not built: {}", guard.error().to_string());
        continue;
      }
      const auto in_order = (*guard)->read_in_order();
      auto read = read_embedding_snapshot(**guard);
      if (!read) {
        VLOG_WARN("[Store] embedding index not built: {}", read.error().to_string());
        continue;
      }
      if (read->size() > 0) snapshot = std::make_shared<const EmbeddingSnapshot>(std::move(*read));
    }
    if (!snapshot) continue;  // the first stored vector asks again
    {
      std::lock_guard lock(cache.mutex);
      cache.snapshot = snapshot;
      cache.snapshot_reading = false;
    }
    cache.changed.notify_all();
    VLOG_INFO("[Store] embedding index: {} vectors read in {} ms, searches scan them until the graph is built",
              snapshot->size(), ms_since(started));
    // The graph takes tens of seconds of several processors; searches meanwhile scan the vectors read, and the
    // word index may be rebuilding beside it (a start without either saved index): both come first.
    auto built = at_background_priority([&] {
      return EmbeddingIndex::build(snapshot->ids, snapshot->dimension,
                                   [&](std::size_t i) { return snapshot->vector(i); }, stop);
    });
    if (!built) {
      if (stop.stop_requested()) break;
      VLOG_WARN("[Store] embedding index not built: {}", built.error().to_string());
      continue;
    }
    (*built)->set_log_position(snapshot->log_seq, snapshot->log_id);
    std::shared_ptr<EmbeddingIndex> fresh(std::move(*built));
    VLOG_INFO("[Store] embedding index built: {} points in {} ms", fresh->size(), ms_since(started));
    // Saved before searches can reach it, so the save holds up none of them.
    save(*fresh);
    {
      std::lock_guard lock(cache.mutex);
      auto write = cache.slot.lock_checked();
      if (write && !**write) **write = fresh;
      cache.snapshot.reset();  // whoever finds the index finds the vectors gone
    }
    cache.changed.notify_all();
  }

  {
    std::lock_guard lock(cache.mutex);
    cache.snapshot_reading = false;  // asked for at start-up, if the stop came first
  }
  cache.changed.notify_all();

  // Stopping: keep what was followed since the last save for the next start.
  if (auto index = current()) {
    bool moved = false;
    {
      std::lock_guard lock(cache.mutex);
      moved = index->log_seq() != cache.saved_seq;
    }
    if (moved) save(*index);
  }
}

}  // namespace velkor::store
