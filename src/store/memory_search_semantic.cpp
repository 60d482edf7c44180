#include "store/memory_search.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "store/embedding_index.hpp"
#include "store/entry_read_ahead.hpp"
#include "store/embedding_sync.hpp"
#include "store/mapped_embedding_index.hpp"
#include "store/memory.hpp"
#include "store/memory_query.hpp"
#include "store/search_gate.hpp"
#include "store/sqlite.hpp"
#include "utils/log.hpp"

// Semantic search: nearest entries by sentence embedding, through the nearest-neighbour index.
namespace velkor::store {
namespace {

VelkorError semantic_error(std::string text) { return sqlite_error(std::move(text)); }

// How long a search waits: for the saved index to be mapped at start-up; for it to be read, when the table
// changed since it was saved; for the worker to read every vector, when it is about to build the index (each
// takes a fraction of that at a hundred thousand entries). Past it the search compares every vector of the
// table.
constexpr std::chrono::milliseconds kLoadWait{2000};

struct Hit {
  std::string id;
  float distance_sq;
};

// The saved index's answer while the copy in memory is still being read, when the file holds the table as
// `conn` sees it now; nothing when it cannot answer (the table moved on, another dimension, a damaged file).
std::optional<std::vector<Hit>> from_saved_file(Database& db, EmbeddingCache& cache, std::span<const float> query,
                                                std::size_t k) {
  std::shared_ptr<const MappedEmbeddingIndex> saved;
  {
    std::lock_guard lock(cache.mutex);
    saved = cache.saved;
  }
  if (!saved || saved->dimension() != query.size() || k > MappedEmbeddingIndex::max_k()) return std::nullopt;
  {
    auto guard = db.acquire();
    if (!guard) return std::nullopt;
    auto span = embedding_log_span(**guard);
    if (!span || span->newest != saved->log_seq()) return std::nullopt;
  }
  auto found = saved->search(query, k);
  if (!found) {
    VLOG_WARN("[Store] saved embedding index not searched: {}", found.error().to_string());
    std::lock_guard lock(cache.mutex);
    if (cache.saved == saved) cache.saved.reset();
    return std::nullopt;
  }
  std::vector<Hit> hits;
  hits.reserve(found->size());
  for (auto& h : *found) hits.push_back({std::move(h.id), h.distance_sq});
  return hits;
}

// While the graph is built: the answer from the vectors the worker read for it, brought up to the table as it
// is now; nothing when there are none (or they cannot tell: another dimension, a log moved too far past).
Result<std::optional<std::vector<Hit>>> from_snapshot(Database& db, EmbeddingCache& cache,
                                                      std::span<const float> query, std::size_t k) {
  std::shared_ptr<const EmbeddingSnapshot> snapshot;
  {
    std::unique_lock lock(cache.mutex);
    cache.changed.wait_for(lock, kLoadWait, [&] { return !cache.snapshot_reading; });
    snapshot = cache.snapshot;
  }
  if (!snapshot) return std::optional<std::vector<Hit>>();
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  auto found = snapshot_nearest(**guard, *snapshot, query, k);
  if (!found) return fail(found.error());
  if (!*found) return std::optional<std::vector<Hit>>();
  std::vector<Hit> hits;
  hits.reserve((*found)->size());
  for (auto& h : **found) hits.push_back({std::move(h.id), h.distance_sq});
  return std::optional(std::move(hits));
}

// The `k` nearest stored entries: through the index when one is ready (brought up to date first with what
// other connections changed), else by comparing every stored vector (those read for the build, or the
// table's). Either way the answer is the table's.
[[nodiscard]] Result<std::vector<Hit>> nearest(Database& db, std::span<const float> query, std::size_t k) {
  EmbeddingCache& cache = db.embedding_cache();
  db.start_embedding_index();
  {
    std::unique_lock lock(cache.mutex);
    if (cache.opening && !cache.opening_wanted.exchange(true)) {
      db.search_gate().wake();  // the worker may be waiting for the searches under way, this one among them
    }
    cache.changed.wait_for(lock, kLoadWait, [&] { return !cache.opening; });
  }
  std::shared_ptr<EmbeddingIndex> index;
  if (auto read = cache.slot.read_checked()) index = **read;
  if (!index) {
    if (auto hits = from_saved_file(db, cache, query, k)) return std::move(*hits);
    std::unique_lock lock(cache.mutex);
    cache.changed.wait_for(lock, kLoadWait, [&] { return !cache.loading; });
    lock.unlock();
    if (auto read = cache.slot.read_checked()) index = **read;
  }
  // The index holds the vectors of one dimension (the first stored); others are compared one by one.
  if (index && index->dimension() != query.size()) index.reset();
  if (index) {
    std::int64_t newest = 0;
    {
      auto guard = db.acquire();
      if (!guard) return fail(guard.error());
      auto span = embedding_log_span(**guard);
      if (!span) return fail(span.error());
      newest = span->newest;
    }
    if (newest != index->log_seq()) {
      refresh_embedding_index(db);
      index.reset();
      if (auto read = cache.slot.read_checked()) index = **read;
      if (index && index->dimension() != query.size()) index.reset();
    }
  }
  // Read again: an index of another dimension is not the missing one.
  bool missing = false;
  if (auto read = cache.slot.read_checked()) missing = !**read;
  std::vector<Hit> hits;
  if (index) {
    // The shared pointer keeps the index alive and the index serialises its own searches and changes, so the
    // slot's lock need not cover the search.
    for (auto& h : index->search(query, k)) hits.push_back({std::move(h.id), h.distance_sq});
    return hits;
  }
  // Outside the slot's lock, as the worker's lock comes first.
  if (missing) cache.request_build_if_idle();
  auto scanned = from_snapshot(db, cache, query, k);
  if (!scanned) return fail(scanned.error());
  if (*scanned) return std::move(**scanned);
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  auto exact = [&] {
    const auto in_order = (*guard)->read_in_order();  // every stored vector
    return exact_nearest(**guard, query, k);
  }();
  if (!exact) return fail(exact.error());
  if (exact->empty()) {
    auto any = (*guard)->prepare("SELECT 1 FROM memory_embeddings LIMIT 1");
    if (!any) return fail(any.error());
    auto row = any->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(semantic_error("Embedding 索引为空"));
  }
  for (auto& h : *exact) hits.push_back({std::move(h.id), h.distance_sq});
  return hits;
}

}  // namespace

[[nodiscard]] Result<std::vector<ScoredEntry>> search_entries_semantic(Database& db, std::string_view query, std::size_t limit,
                                                         std::optional<MemoryKind> kind, bool all_projects) {
  const auto hooks = db.hooks();
  auto embedder = hooks->get_embedder();
  if (!embedder) return fail(semantic_error("Embedder 未初始化"));
  auto vector = embedder->embed_inner(query, true);
  if (!vector) return fail(semantic_error("Query embedding failed: " + vector.error()));

  const std::size_t candidates = limit > SIZE_MAX / 2 ? SIZE_MAX : limit * 2;
  const SearchGate::Pass pass(db.search_gate());  // the saved indexes' readers give way meanwhile
  // Before the index is in memory (a start, most likely with nothing of the file cached yet), the entries of
  // the candidates are read at once on idle connections, rather than after a first lookup showed the wait.
  const bool starting = !db.wait_embedding_index_ready(std::chrono::milliseconds(0));
  // So are the project's sessions, which the filter below reads whatever the index answers: on an idle
  // connection while the index is walked, so that the filter finds their pages in memory. Only a read
  // ahead: the filter reads them again, and reports what fails.
  std::jthread sessions_ahead;
  if (const auto tag = all_projects || !starting ? std::nullopt : hooks->project_tag()) {
    if (auto idle = db.try_acquire()) {
      try {
        sessions_ahead = std::jthread([guard = std::move(*idle), tag = *tag]() mutable {
          (void)sql::project_sessions(*guard, tag);
        });
      } catch (const std::system_error&) {
        // No thread to be had: the filter reads them itself.
      }
    }
  }
  auto found_hits = nearest(db, *vector, candidates);
  if (sessions_ahead.joinable()) sessions_ahead.join();
  if (!found_hits) return fail(found_hits.error());
  const auto& hits = *found_hits;
  if (hits.empty()) return std::vector<ScoredEntry>{};
  const auto read_ahead_from = [&](std::size_t first) {
    std::vector<std::string_view> rest;
    for (std::size_t j = first; j < hits.size() && j < candidates; ++j) rest.push_back(hits[j].id);
    read_entries_ahead(db, rest);
  };
  if (starting) read_ahead_from(0);

  const auto agent = hooks->custom_agent_id();
  std::vector<ScoredEntry> found;
  for (std::size_t i = 0; i < hits.size() && i < candidates; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    auto entry = get_entry_by_id(db, hits[i].id);
    if (i == 0 && !starting && std::chrono::steady_clock::now() - asked > kColdLookup) read_ahead_from(1);
    // A vector whose entry was deleted is passed over; a database that fails to read the entry fails the search.
    if (!entry) return fail(entry.error());
    if (!*entry) continue;
    if (kind && (*entry)->kind != *kind) continue;
    if ((*entry)->custom_agent_id != agent) continue;
    found.push_back({std::move(**entry), 1.0f - hits[i].distance_sq / 2.0f});
  }

  if (!all_projects) {
    if (auto tag = hooks->project_tag()) {
      auto guard = db.acquire();
      if (!guard) return fail(guard.error());
      auto sessions = sql::project_sessions(**guard, *tag);
      if (!sessions) return fail(sessions.error());
      std::erase_if(found, [&](const ScoredEntry& s) {
        return !std::binary_search((*sessions)->begin(), (*sessions)->end(), s.entry.session_id);
      });
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const ScoredEntry& a, const ScoredEntry& b) { return a.score > b.score; });
  if (found.size() > limit) found.resize(limit);
  return found;
}

}  // namespace velkor::store
