#include "store/embedding_sync.hpp"

#include <algorithm>

#include "store/db.hpp"
#include "store/embedding_index.hpp"
#include "store/sqlite.hpp"

namespace velkor::store {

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
  if (!*row) return false;
  auto id = stmt->text(0);
  if (!id) return fail(id.error());
  auto origin = origin_of(conn, *id);
  if (!origin) return fail(origin.error());
  return *origin == log_id;
}

}  // namespace

Result<bool> catch_up_embedding_index(Connection& conn, EmbeddingIndex& index, bool check_origin) {
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  auto span = embedding_log_span(conn);
  if (!span) return fail(span.error());
  const std::int64_t from = index.log_seq();
  // Changes from+1 .. newest must all still be in the log.
  if (from > span->newest || (from < span->newest && span->oldest > from + 1)) return false;
  if (check_origin && from > 0) {
    auto same = same_origin(conn, from, index.log_id());
    if (!same) return fail(same.error());
    if (!*same) return false;
  }

  auto changed = conn.prepare("SELECT DISTINCT id FROM memory_embedding_log WHERE seq > ?1 AND seq <= ?2");
  if (!changed) return fail(changed.error());
  if (auto b = changed->bind(1, from); !b) return fail(b.error());
  if (auto b = changed->bind(2, span->newest); !b) return fail(b.error());
  const auto ids = collect_rows(*changed, [](Statement& s) { return s.text(0); });

  auto stmt = conn.prepare("SELECT embedding FROM memory_embeddings WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  for (const auto& id : ids) {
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
  if (span->newest != from) {
    auto origin = origin_of(conn, span->newest_id);
    if (!origin) return fail(origin.error());
    index.set_log_position(span->newest, std::move(*origin));
  }
  return true;
}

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

Result<EmbeddingPoints> read_embedding_points(Connection& conn) {
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  auto span = embedding_log_span(conn);
  if (!span) return fail(span.error());
  auto stmt = conn.prepare("SELECT id, embedding FROM memory_embeddings");
  if (!stmt) return fail(stmt.error());
  EmbeddingPoints out;
  out.log_seq = span->newest;
  auto origin = origin_of(conn, span->newest_id);
  if (!origin) return fail(origin.error());
  out.log_id = std::move(*origin);
  out.points = collect_rows(*stmt, [](Statement& s) -> std::optional<EmbeddingIndex::Point> {
    auto id = s.text(0);
    auto blob = s.blob(1);
    if (!id || !blob) return std::nullopt;
    return EmbeddingIndex::Point{std::move(*id), decode_embedding(*blob)};
  });
  (void)tx->commit();  // read-only
  return out;
}

Result<std::vector<ExactHit>> exact_nearest(Connection& conn, std::span<const float> query, std::size_t k) {
  std::vector<ExactHit> hits;
  if (k == 0 || query.empty()) return hits;
  auto stmt = conn.prepare("SELECT id, embedding FROM memory_embeddings");
  if (!stmt) return fail(stmt.error());
  const std::size_t bytes = query.size() * sizeof(float);
  auto farther = [](const ExactHit& a, const ExactHit& b) { return a.distance_sq < b.distance_sq; };
  // A max-heap of the k nearest so far.
  auto st = for_each_row(*stmt, [&](Statement& s) -> Status {
    auto blob = s.blob(1);
    if (!blob || blob->size() != bytes) return {};
    const auto v = decode_embedding(*blob);
    float d = 0;
    for (std::size_t i = 0; i < v.size(); ++i) d += (v[i] - query[i]) * (v[i] - query[i]);
    if (hits.size() == k && d >= hits.front().distance_sq) return {};
    auto id = s.text(0);
    if (!id) return {};
    if (hits.size() == k) {
      std::pop_heap(hits.begin(), hits.end(), farther);
      hits.pop_back();
    }
    hits.push_back({std::move(*id), d});
    std::push_heap(hits.begin(), hits.end(), farther);
    return {};
  });
  if (!st) return fail(st.error());
  std::sort_heap(hits.begin(), hits.end(), farther);
  return hits;
}

}  // namespace velkor::store
