/*
 * Keeps vectors held in memory in step with the embeddings table by way of its change log, and
 * answers nearest-neighbour queries by comparing every vector. A log position tells which changes
 * an index or a snapshot already holds; the ids logged after it are looked up again in the table,
 * whose present row decides what happens to them. Where the log no longer reaches back to that
 * position, the functions say so in their result instead of failing, and the caller has to take
 * another way. Position and rows are read in one transaction, so that they describe the same
 * state. Both exact searches share one bounded heap and one distance function.
 */
#include "store/embedding_sync.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "store/db.hpp"
#include "store/embedding_index.hpp"
#include "store/embedding_saved_form.hpp"
#include "store/sqlite.hpp"

namespace velkor::store {

// Takes both ends of the log in one query: the row with the highest seq, and the lowest seq from a
// subquery. An empty log gives no row, and the span keeps its default values.
Result<EmbeddingLogSpan> embedding_log_span(Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT (SELECT min(seq) FROM memory_embedding_log), seq, id FROM memory_embedding_log ORDER BY seq DESC LIMIT 1");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  EmbeddingLogSpan span;
  if (*row) {
    auto oldest = stmt->integer(0);
    auto newest = stmt->integer(1);
    auto id = stmt->text(2);
    if (!oldest) return fail(oldest.error());
    if (!newest) return fail(newest.error());
    if (!id) return fail(id.error());
    span = {*oldest, *newest, std::move(*id)};
  }
  return span;
}

namespace {

// What an index records of its position: the database's token and the id the log names there.
Result<std::string> origin_of(Connection& conn, const std::string& id) {
  // The token is part of the text because two databases may well have the same id at the same log
  // position.
  auto token = database_token(conn);
  if (!token) return fail(token.error());
  return *token + ":" + id;
}

// Whether this database's log at position `seq` names the id an index recorded there as `log_id`.
Result<bool> same_origin(Connection& conn, std::int64_t seq, std::string_view log_id) {
  auto stmt = conn.prepare("SELECT id FROM memory_embedding_log WHERE seq = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, seq); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // The entry at this position is gone or was never there, so nothing vouches for the index.
  if (!*row) return false;
  auto id = stmt->text(0);
  if (!id) return fail(id.error());
  auto origin = origin_of(conn, *id);
  if (!origin) return fail(origin.error());
  return *origin == log_id;
}

// Whether the log still holds every change after position `from` (and is not behind it).
bool log_reaches(const EmbeddingLogSpan& span, std::int64_t from) {
  // With a log of entries 5 to 9, position 4 can be followed, since the next change is 5. Position
  // 3 cannot, as change 4 is gone, and position 10 lies past the end.
  return from <= span.newest && (from == span.newest || span.oldest <= from + 1);
}

// The ids the log names after position `from` up to `to`, each once. One that is not text is left out, as
// every reader of the table leaves its row out.
Result<std::vector<std::string>> changed_ids(Connection& conn, std::int64_t from, std::int64_t to) {
  // The lower bound is left out because the holder already has that change. An id logged several
  // times is wanted once, as the callers read its present row and not its history.
  auto stmt = conn.prepare("SELECT DISTINCT id FROM memory_embedding_log WHERE seq > ?1 AND seq <= ?2");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, from); !b) return fail(b.error());
  if (auto b = stmt->bind(2, to); !b) return fail(b.error());
  std::vector<std::string> ids;
  auto st = for_each_row(*stmt, [&](Statement& s) -> Status {
    auto id = s.text(0);
    if (id) ids.push_back(std::move(*id));
    return {};
  });
  if (!st) return fail(st.error());
  return ids;
}

}  // namespace

// False means that the index cannot be brought up to date from the log and has to be rebuilt; an
// error means that the database could not be read. The position moves only after every change has
// been applied, so after an early return the index still names the old one, and a later call goes
// through the same ids again.
Result<bool> catch_up_embedding_index(Connection& conn, EmbeddingIndex& index, bool check_origin) {
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  auto span = embedding_log_span(conn);
  if (!span) return fail(span.error());
  const std::int64_t from = index.log_seq();
  if (!log_reaches(*span, from)) return false;
  // Position 0 names no log entry to compare, so that case is checked by counting vectors further
  // down.
  if (check_origin && from > 0) {
    auto same = same_origin(conn, from, index.log_id());
    if (!same) return fail(same.error());
    if (!*same) return false;
  }

  auto ids = changed_ids(conn, from, span->newest);
  if (!ids) return fail(ids.error());

  auto stmt = conn.prepare("SELECT embedding FROM memory_embeddings WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  for (const auto& id : *ids) {
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    stmt->reset();
    if (auto b = stmt->bind(1, id); !b) return fail(b.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    bool followed = true;
    if (*row) {
      auto blob = stmt->blob(0);
      if (!blob) return false;  // a row the build would skip: let the build decide
      followed = index.upsert(id, decode_embedding(*blob));
    } else {
      followed = index.remove(id);
    }
    if (!followed) return false;
  }
  // Without an entry to compare, the number of stored vectors of the index's dimension must equal
  // its number of points. For 384 dimensions the query counts blobs of 1536 bytes. This runs after
  // the changes are applied, since only then should the two agree.
  if (check_origin && from == 0) {
    auto count = conn.prepare("SELECT count(*) FROM memory_embeddings WHERE length(embedding) = ?1");
    if (!count) return fail(count.error());
    if (auto b = count->bind(1, static_cast<std::int64_t>(index.dimension() * sizeof(float))); !b) return fail(b.error());
    auto row = count->step();
    if (!row) return fail(row.error());
    auto n = *row ? count->integer(0) : Result<std::int64_t>(0);
    if (!n) return fail(n.error());
    if (static_cast<std::size_t>(*n) != index.size()) return false;
  }
  (void)tx->commit();  // read-only: nothing to lose if it fails
  // With no newer entry the recorded position and origin already hold.
  if (span->newest != from) {
    auto origin = origin_of(conn, span->newest_id);
    if (!origin) return fail(origin.error());
    index.set_log_position(span->newest, std::move(*origin));
  }
  return true;
}

// True only if `seq` is the newest entry and carries the same origin, so that a saved index at
// that position lacks no change. Position 0 is refused because it has no entry that could prove
// the origin.
Result<bool> embedding_log_at(Connection& conn, std::int64_t seq, std::string_view log_id) {
  if (seq <= 0) return false;
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  auto span = embedding_log_span(conn);
  if (!span) return fail(span.error());
  if (span->newest != seq) return false;
  auto same = same_origin(conn, seq, log_id);
  (void)tx->commit();  // read-only
  return same;
}

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// A block holds at most this many bytes or this many vectors (short vectors need no room for thousands).
constexpr std::size_t kBlockBytes = 4 * kHugePage;
constexpr std::size_t kBlockRows = 4096;
}  // namespace

// Blocks come from malloc or aligned_alloc, and free releases both.
void EmbeddingSnapshot::FreeBlock::operator()(float* block) const { std::free(block); }

// Gives uninitialized room for rows * dimension floats, or a null block when memory runs out,
// which the caller has to test.
EmbeddingSnapshot::Block EmbeddingSnapshot::new_block(std::size_t rows, std::size_t dimension) {
  const std::size_t bytes = rows * dimension * sizeof(float);
  if (bytes < kHugePage) return Block(static_cast<float*>(std::malloc(bytes)));
  // Rounds up to whole huge pages, as the size given to aligned_alloc should be a multiple of the
  // alignment: 3 MiB becomes 4 MiB.
  const std::size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* memory = std::aligned_alloc(kHugePage, whole);
  if (memory == nullptr) return nullptr;
  (void)::madvise(memory, whole, MADV_HUGEPAGE);  // a hint: without it the block is as good, only slower to fill
  return Block(static_cast<float*>(memory));
}

// The log position is read in the same transaction as the vectors, so a change committed meanwhile
// has a later seq and is found by following the log from log_seq.
Result<EmbeddingSnapshot> read_embedding_snapshot(Connection& conn) {
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  auto span = embedding_log_span(conn);
  if (!span) return fail(span.error());
  auto stmt = conn.prepare("SELECT id, embedding FROM memory_embeddings");
  if (!stmt) return fail(stmt.error());
  EmbeddingSnapshot out;
  out.log_seq = span->newest;
  auto origin = origin_of(conn, span->newest_id);
  if (!origin) return fail(origin.error());
  out.log_id = std::move(*origin);
  bool first = true;
  auto st = for_each_row(*stmt, [&](Statement& s) -> Status {
    auto blob = s.blob_view(1);
    if (!blob) return {};  // not a vector: left out, as a build leaves it
    const std::size_t floats = blob->size() / sizeof(float);
    if (first) {
      out.dimension = floats;
      // 384 floats are 1536 bytes, of which 5461 would fit in 8 MiB, so the row limit of 4096
      // decides; 1024 floats are 4096 bytes and give 2048 rows. The inner max avoids a division by
      // zero for a blob shorter than one float.
      out.block_rows = std::clamp<std::size_t>(kBlockBytes / std::max<std::size_t>(1, floats * sizeof(float)), 1, kBlockRows);
      first = false;
    }
    if (floats != out.dimension || floats == 0) return {};
    // Read before any room is taken, so a row without a usable id leaves neither a vector nor an
    // empty block behind, and ids and vectors stay in step.
    auto id = s.text(0);
    if (!id) return {};
    const std::size_t row = out.size() % out.block_rows;
    if (row == 0) {
      auto block = EmbeddingSnapshot::new_block(out.block_rows, floats);
      if (!block) return fail(VelkorError::memory("embedding vectors: out of memory"));
      out.blocks.push_back(std::move(block));
    }
    decode_embedding(*blob, std::span<float>(out.blocks.back().get() + row * floats, floats));
    out.ids.push_back(std::move(*id));
    return {};
  });
  if (!st) return fail(st.error());
  (void)tx->commit();  // read-only
  return out;
}

namespace {

// The k nearest seen so far, as a max-heap on the distance; `at` says where each one's vector is.
struct NearestK {
  struct Near {
    float distance_sq;
    std::size_t at;
  };
  // k must be above zero: with nothing to keep, takes() would look at the front of an empty heap.
  // Both searches return earlier for k = 0.
  explicit NearestK(std::size_t k) : k(k) { near.reserve(k); }
  // Whether a point at `d` would be kept.
  bool takes(float d) const { return near.size() < k || d < near.front().distance_sq; }
  // Call only after takes() has agreed, because a full heap gives up its farthest entry without
  // comparing. With k = 2 and distances 1 and 4 held, a 2 pushes out the 4.
  void add(float d, std::size_t at) {
    if (near.size() == k) {
      std::pop_heap(near.begin(), near.end(), farther);
      near.pop_back();
    }
    near.push_back({d, at});
    std::push_heap(near.begin(), near.end(), farther);
  }
  // Nearest first.
  std::vector<Near> sorted() && {
    std::sort_heap(near.begin(), near.end(), farther);
    return std::move(near);
  }
  // A plain less-than, with which the standard heap functions keep the largest distance at the
  // front and sort_heap puts the smallest first.
  static bool farther(const Near& a, const Near& b) { return a.distance_sq < b.distance_sq; }
  std::size_t k;
  std::vector<Near> near;
};

}  // namespace

// Scans the whole table and needs no index. Rows whose blob is not exactly the query's size are
// passed over, and an empty query or k = 0 gives no hits.
Result<std::vector<ExactHit>> exact_nearest(Connection& conn, std::span<const float> query, std::size_t k) {
  std::vector<ExactHit> hits;
  if (k == 0 || query.empty()) return hits;
  auto stmt = conn.prepare("SELECT id, embedding FROM memory_embeddings");
  if (!stmt) return fail(stmt.error());
  const std::size_t bytes = query.size() * sizeof(float);
  // The index's own distance code, so that every way of searching measures alike.
  const saved_embedding::L2Distance distance(query.size());
  std::vector<float> v(query.size());
  NearestK nearest(k);
  std::vector<std::string> ids;  // of those kept, by `at`
  auto st = for_each_row(*stmt, [&](Statement& s) -> Status {
    auto blob = s.blob_view(1);
    if (!blob || blob->size() != bytes) return {};
    decode_embedding(*blob, v);
    const float d = distance(v.data(), query.data());
    // Tested before the id is read, so that text is fetched only for vectors that enter the heap.
    if (!nearest.takes(d)) return {};
    auto id = s.text(0);
    if (!id) return {};
    // The position the id is about to take. Ids of points pushed out later stay in the list, so
    // the positions held in the heap remain valid.
    nearest.add(d, ids.size());
    ids.push_back(std::move(*id));
    return {};
  });
  if (!st) return fail(st.error());
  for (const auto& n : std::move(nearest).sorted()) hits.push_back({std::move(ids[n.at]), n.distance_sq});
  return hits;
}

// An empty optional means that the snapshot cannot answer, because of its dimension or because the
// log no longer reaches back to it; an empty list is a real answer for k = 0. Changed ids are left
// out of the snapshot's vectors and compared by their present ones instead.
Result<std::optional<std::vector<ExactHit>>> snapshot_nearest(Connection& conn, const EmbeddingSnapshot& snapshot,
                                                              std::span<const float> query, std::size_t k) {
  const std::size_t dim = snapshot.dimension;
  if (dim == 0 || query.size() != dim) return std::optional<std::vector<ExactHit>>();
  std::vector<ExactHit> hits;
  if (k == 0) return std::optional(std::move(hits));

  // The ids changed since the snapshot was read, and their vectors now (none for one removed or of another
  // dimension), as one transaction sees them.
  std::unordered_set<std::string> changed;
  std::vector<std::string> fresh_ids;
  std::vector<float> fresh;
  {
    auto tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    auto span = embedding_log_span(conn);
    if (!span) return fail(span.error());
    const std::int64_t from = snapshot.log_seq;
    if (!log_reaches(*span, from)) return std::optional<std::vector<ExactHit>>();
    if (from < span->newest) {
      auto ids = changed_ids(conn, from, span->newest);
      if (!ids) return fail(ids.error());
      changed.insert(std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
      auto row_of = conn.prepare("SELECT embedding FROM memory_embeddings WHERE id = ?1");
      if (!row_of) return fail(row_of.error());
      for (const auto& id : changed) {
        row_of->reset();
        if (auto b = row_of->bind(1, id); !b) return fail(b.error());
        auto row = row_of->step();
        if (!row) return fail(row.error());
        // A removed id stays in `changed`, which hides its old vector below, and gets no fresh
        // one.
        if (!*row) continue;
        auto blob = row_of->blob_view(0);
        if (!blob || blob->size() / sizeof(float) != dim) continue;
        // Grows first and takes the address afterwards, since the resize may move the floats.
        // Vector j starts at j * dim and belongs to fresh_ids[j].
        fresh.resize(fresh.size() + dim);
        decode_embedding(*blob, std::span<float>(fresh.data() + fresh.size() - dim, dim));
        fresh_ids.push_back(id);
      }
    }
    (void)tx->commit();  // read-only
  }

  // The transaction has ended by now, so the long walk over the vectors does not hold it open.
  const saved_embedding::L2Distance distance(dim);
  NearestK nearest(k);
  const std::size_t n = snapshot.size();
  // `i` counts on across blocks while `v` restarts in each one. The last block may be partly
  // filled, hence the bound: 5000 vectors in blocks of 4096 end the second block's walk at 5000.
  for (std::size_t b = 0, i = 0; b < snapshot.blocks.size(); ++b) {
    const float* v = snapshot.blocks[b].get();
    for (const std::size_t end = std::min(n, i + snapshot.block_rows); i < end; ++i, v += dim) {
      const float d = distance(v, query.data());
      if (!nearest.takes(d)) continue;
      // Looked up after the distance test, as hashing an id is needed only for a vector that would
      // be kept.
      if (!changed.empty() && changed.contains(snapshot.ids[i])) continue;
      nearest.add(d, i);
    }
  }
  // Fresh vectors are numbered on from the snapshot's: with n = 1000, position 1002 stands for
  // fresh_ids[2].
  for (std::size_t j = 0; j < fresh_ids.size(); ++j) {
    const float d = distance(fresh.data() + j * dim, query.data());
    if (nearest.takes(d)) nearest.add(d, n + j);
  }
  for (const auto& near : std::move(nearest).sorted()) {
    hits.push_back({near.at < n ? snapshot.ids[near.at] : fresh_ids[near.at - n], near.distance_sq});
  }
  return std::optional(std::move(hits));
}

}  // namespace velkor::store
