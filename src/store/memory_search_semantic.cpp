#include "store/memory_search.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "store/embedding_index.hpp"
#include "store/memory.hpp"
#include "store/sqlite.hpp"

// Semantic search: nearest entries by sentence embedding, through the nearest-neighbour index.
namespace velkor::store {
namespace {

VelkorError semantic_error(std::string text) { return sqlite_error(std::move(text)); }

// Builds the index from the stored embeddings unless it is there; false when it could not be had.
[[nodiscard]] Result<bool> ensure_embedding_index(Database& db) {
  EmbeddingCache& cache = db.embedding_cache();
  {
    auto read = cache.slot.read_checked();
    if (!read) return false;
    if (**read) return true;
  }
  auto write = cache.slot.lock_checked();
  if (!write) return false;
  if (**write) return true;

  std::vector<EmbeddingIndex::Point> points;
  {
    auto guard = db.acquire();
    if (!guard) return false;
    auto stmt = (*guard)->prepare("SELECT id, embedding FROM memory_embeddings");
    if (!stmt) return false;
    points = collect_rows(*stmt, [](Statement& s) -> std::optional<EmbeddingIndex::Point> {
      auto id = s.text(0);
      auto blob = s.blob(1);
      if (!id || !blob) return std::nullopt;
      return EmbeddingIndex::Point{std::move(*id), decode_embedding(*blob)};
    });
  }
  if (points.empty()) return false;
  auto index = EmbeddingIndex::build(std::move(points));
  if (!index) return false;
  **write = std::shared_ptr<EmbeddingIndex>(std::move(*index));
  return true;
}

}  // namespace

[[nodiscard]] Result<std::vector<ScoredEntry>> search_entries_semantic(Database& db, std::string_view query, std::size_t limit,
                                                         std::optional<MemoryKind> kind, bool all_projects) {
  const auto hooks = db.hooks();
  auto embedder = hooks->get_embedder();
  if (!embedder) return fail(semantic_error("Embedder 未初始化"));
  auto vector = embedder->embed_inner(query, true);
  if (!vector) return fail(semantic_error("Query embedding failed: " + vector.error()));

  auto ready = ensure_embedding_index(db);
  if (!ready || !*ready) return fail(semantic_error("Embedding 索引为空"));

  std::shared_ptr<EmbeddingIndex> index;
  {
    auto read = db.embedding_cache().slot.read_checked();
    if (!read) return fail(semantic_error("embedding cache read lock: " + read.error().to_string()));
    index = **read;
  }
  if (!index) return fail(semantic_error("Embedding 索引未构建"));
  // The shared pointer keeps the index alive and the index serialises its own searches and changes, so the
  // lock need not cover the search.
  const std::size_t candidates = limit > SIZE_MAX / 2 ? SIZE_MAX : limit * 2;
  const auto hits = index->search(*vector, candidates);
  if (hits.empty()) return std::vector<ScoredEntry>{};

  const auto agent = hooks->custom_agent_id();
  std::vector<ScoredEntry> found;
  for (std::size_t i = 0; i < hits.size() && i < candidates; ++i) {
    auto entry = get_entry_by_id(db, hits[i].id);
    if (!entry || !*entry) continue;
    if (kind && (*entry)->kind != *kind) continue;
    if ((*entry)->custom_agent_id != agent) continue;
    found.push_back({std::move(**entry), 1.0f - hits[i].distance_sq / 2.0f});
  }

  if (!all_projects) {
    if (auto tag = hooks->project_tag()) {
      auto guard = db.acquire();
      if (!guard) return fail(guard.error());
      auto stmt = (*guard)->prepare("SELECT session_id FROM session_meta WHERE project_tag = ?1");
      if (!stmt) return fail(stmt.error());
      if (auto b = stmt->bind(1, *tag); !b) return fail(b.error());
      std::unordered_set<std::string> sessions;
      for (auto& s : collect_rows(*stmt, [](Statement& st) { return st.text(0); })) sessions.insert(std::move(s));
      std::erase_if(found, [&](const ScoredEntry& s) { return !sessions.contains(s.entry.session_id); });
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const ScoredEntry& a, const ScoredEntry& b) { return a.score > b.score; });
  if (found.size() > limit) found.resize(limit);
  return found;
}

}  // namespace velkor::store
