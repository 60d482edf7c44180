#include "store/memory_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "store/entry_read_ahead.hpp"
#include "store/fts_index.hpp"
#include "store/fts_words.hpp"
#include "store/memory.hpp"
#include "store/memory_query.hpp"
#include "store/search_gate.hpp"
#include "store/sqlite.hpp"

// Ranked full-text search: matches by bm25, from the in-memory word index when it is ready, else from FTS5.
namespace velkor::store {
using namespace sql;
namespace {

// Ranked full-text rows looked at before the filters have had their chance (see search_entries_scored).
constexpr std::int64_t kMinRankWindow = 64;
constexpr std::int64_t kMaxRankWindow = std::int64_t{1} << 40;

// The entry of a ranked full-text row, when it passes the filters of `entry_stmt` (whose ?1 takes the row's
// rowid, or the entry's id). A row that cannot be mapped is left out, as in every listing of the store; a
// failure to read it is returned.
template <typename Key>
[[nodiscard]] Result<std::optional<MemoryEntry>> entry_at(Statement& entry_stmt, const Key& key) {
  entry_stmt.rewind();
  if (auto b = entry_stmt.bind(1, key); !b) return fail(b.error());
  auto found = entry_stmt.step();
  if (!found) return fail(found.error());
  if (!*found) return std::optional<MemoryEntry>{};
  auto entry = row_to_entry(entry_stmt);
  if (!entry) return std::optional<MemoryEntry>{};
  return std::optional<MemoryEntry>(std::move(*entry));
}

// The best-ranked full-text rows, in rank order, mapped to the entries that pass the filters of `entry_stmt`
// (its ?1 takes the full-text rowid; the other parameters are bound already). With `window` only that many
// ranked rows are looked at; the flag tells whether all of them were.
[[nodiscard]] Result<std::pair<std::vector<ScoredEntry>, bool>> walk_ranked(Connection& conn, Statement& entry_stmt,
                                                              const std::string& fts, std::int64_t limit,
                                                              std::optional<std::int64_t> window) {
  std::string sql =
      "SELECT rowid, bm25(memory_fts_v4) AS score FROM memory_fts_v4 WHERE memory_fts_v4 MATCH ?1 ORDER BY score";
  if (window) sql += " LIMIT ?2";
  auto ranked = conn.prepare(sql);
  if (!ranked) return fail(ranked.error());
  if (auto b = ranked->bind(1, fts); !b) return fail(b.error());
  if (window) {
    if (auto b = ranked->bind(2, *window); !b) return fail(b.error());
  }
  std::vector<ScoredEntry> out;
  std::int64_t seen = 0;
  while (limit < 0 || static_cast<std::int64_t>(out.size()) < limit) {
    auto row = ranked->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    ++seen;
    auto rowid = ranked->integer(0);
    auto score = ranked->real(1);
    if (!rowid || !score) continue;
    auto entry = entry_at(entry_stmt, *rowid);
    if (!entry) return fail(entry.error());
    if (*entry) out.push_back(ScoredEntry{std::move(**entry), static_cast<float>(*score)});
  }
  entry_stmt.rewind();
  return std::pair{std::move(out), window && seen == *window};
}

// Matches handed out best first (ties by rowid), sorted a window at a time: a search rarely looks past the
// first few dozen of what may be most of the table.
class RankedMatches {
 public:
  explicit RankedMatches(std::vector<FtsIndex::Match> matches) : rows_(std::move(matches)) {}

  std::optional<FtsIndex::Match> next() {
    if (pos_ == rows_.size()) return std::nullopt;
    if (pos_ == sorted_) {
      window_ = std::min(window_ * 2, rows_.size() - sorted_);
      const auto from = rows_.begin() + static_cast<std::ptrdiff_t>(sorted_);
      const auto to = from + static_cast<std::ptrdiff_t>(window_);
      std::partial_sort(from, to, rows_.end(), [](const FtsIndex::Match& a, const FtsIndex::Match& b) {
        return a.score < b.score || (a.score == b.score && a.rowid < b.rowid);
      });
      sorted_ += window_;
    }
    return rows_[pos_++];
  }

 private:
  std::vector<FtsIndex::Match> rows_;
  std::size_t pos_ = 0;
  std::size_t sorted_ = 0;
  std::size_t window_ = static_cast<std::size_t>(kMinRankWindow) / 2;
};

}  // namespace

std::string build_fts_query(std::string_view text) { return fts_query_of(fts_words(text)); }

[[nodiscard]] Result<std::vector<std::pair<std::string, std::uint64_t>>> token_hit_counts(Database& db, std::string_view text) {
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  const auto words = fts_words(text);
  auto stmt = (*guard)->prepare("SELECT count(*) FROM memory_fts_v4 WHERE memory_fts_v4 MATCH ?1");
  if (!stmt) return fail(stmt.error());
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& word : words) {
    stmt->reset();
    if (auto b = stmt->bind(1, fts_phrase(word)); !b) return fail(b.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(sqlite_error("Query returned no rows"));
    auto n = stmt->integer(0);
    if (!n) return fail(n.error());
    out.emplace_back(word, static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0)));
  }
  return out;
}

[[nodiscard]] Result<std::vector<ScoredEntry>> search_entries_scored(Database& db, std::string_view query, std::int64_t limit,
                                                       std::optional<MemoryKind> kind, bool exclude_task_trace,
                                                       bool all_projects) {
  const auto words = fts_words(query);
  if (words.empty()) return std::vector<ScoredEntry>{};
  const std::string fts = fts_query_of(words);

  const SearchGate::Pass pass(db.search_gate());  // the saved indexes' readers give way meanwhile
  // Before a connection is taken: the builder needs one to open the saved file.
  db.fts_index_cache().wait_while_opening(kSavedOpenWait);
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  Connection& conn = **guard;
  const auto hooks = guard->hooks();
  const auto agent = hooks->custom_agent_id();
  const auto tag = all_projects ? std::nullopt : hooks->project_tag();

  // Ranking reads the full-text index alone; the entry row, and the filters on it, is looked up only for the
  // best rows, in rank order, until `limit` of them pass. Joining first would load and filter every match.
  Params params(2);
  std::string filters;
  if (kind) filters += fmt::format(" AND e.kind = {}", params.add(std::string(memory::to_text(*kind))));
  else if (exclude_task_trace) filters += " AND e.kind != 'task_trace'";
  filters += " AND " + agent_condition(agent, params);
  // Correlated rather than IN: the statement runs once per ranked row, and an IN list would be rebuilt from
  // session_meta on every run.
  if (tag) filters += " AND " + project_condition_per_row(params.add(*tag));
  const std::string entry_sql = fmt::format(
      "SELECT {} FROM memory_entries e WHERE e.id = (SELECT id FROM memory_fts_v4 WHERE rowid = ?1){}", entry_cols(),
      filters);
  // By the id the word index gives: a cold disk reads one row fewer per entry.
  const std::string entry_by_id_sql = fmt::format("SELECT {} FROM memory_entries e WHERE e.id = ?1{}", entry_cols(), filters);

  std::vector<ScoredEntry> found;
  {
    if (limit == 0) return found;
    // Made only when the ranking goes by rowid (every match, or FTS5's): the statement names the full-text
    // table, whose first use on a connection reads its settings, a few reads of a cold disk that a search
    // answered by the word index's ids does without.
    std::optional<Statement> by_rowid;
    const auto entry_statement = [&]() -> Result<Statement*> {
      if (!by_rowid) {
        auto made = conn.prepare(entry_sql);
        if (!made) return fail(made.error());
        if (auto b = params.bind_all(*made); !b) return fail(b.error());
        by_rowid.emplace(std::move(*made));
      }
      return &*by_rowid;
    };

    // One snapshot for the ranking and the look-ups.
    auto tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    // The best few matches first, as many as the filters are likely to leave `limit` of; every match only
    // when they reject most of those.
    std::optional<std::int64_t> window;
    if (limit > 0 && limit <= kMaxRankWindow / 4) window = std::max<std::int64_t>(limit * 4, kMinRankWindow);
    bool from_index = false;
    if (auto prefixes = single_token_words(conn, words)) {
      if (window) {
        auto best = with_current_index(conn, guard->fts_index_cache(), [&](const auto& index) {
          return index.top(*prefixes, static_cast<std::size_t>(*window));
        });
        if (best) {
          auto by_id = conn.prepare(entry_by_id_sql);
          if (!by_id) return fail(by_id.error());
          if (auto b = params.bind_all(*by_id); !b) return fail(b.error());
          const auto read_ahead_from = [&](std::size_t first) {
            std::vector<std::string_view> next;
            for (std::size_t j = first; j < best->size() && j <= static_cast<std::size_t>(2 * limit); ++j) {
              next.push_back((*best)[j].id);
            }
            read_entries_ahead(db, next);
          };
          for (std::size_t i = 0; i < best->size(); ++i) {
            const auto& m = (*best)[i];
            if (static_cast<std::int64_t>(found.size()) == limit) break;
            const auto asked = std::chrono::steady_clock::now();
            auto entry = entry_at(*by_id, m.id);
            if (!entry) return fail(entry.error());
            // A first lookup that waited for the disk: those the search is likely to make next are read on
            // other connections meanwhile (the filters pass most of them). Only then: with the rows in memory
            // (a restart on a warm cache, while the word index loads), threads started and joined for them
            // would cost more than the lookups themselves and wait on a processor the loading shares.
            if (i == 0 && std::chrono::steady_clock::now() - asked > kColdLookup) read_ahead_from(1);
            if (*entry) found.push_back(ScoredEntry{std::move(**entry), static_cast<float>(m.score)});
          }
          by_id->rewind();
          from_index = static_cast<std::int64_t>(best->size()) < *window || static_cast<std::int64_t>(found.size()) == limit;
        }
      }
      if (!from_index) {
        auto matches = with_current_index(conn, guard->fts_index_cache(),
                                          [&](const auto& index) { return index.match(*prefixes); });
        if (matches) {
          auto entry_stmt = entry_statement();
          if (!entry_stmt) return fail(entry_stmt.error());
          found.clear();
          RankedMatches ranked(std::move(*matches));
          while (limit < 0 || static_cast<std::int64_t>(found.size()) < limit) {
            auto next = ranked.next();
            if (!next) break;
            auto entry = entry_at(**entry_stmt, next->rowid);
            if (!entry) return fail(entry.error());
            if (*entry) found.push_back(ScoredEntry{std::move(**entry), static_cast<float>(next->score)});
          }
          (*entry_stmt)->rewind();
          from_index = true;
        }
      }
    }
    if (!from_index) {
      // A window a few times the limit is enough unless the filters reject most of the best matches; then
      // the ranking runs again over every match.
      found.clear();
      auto entry_stmt = entry_statement();
      if (!entry_stmt) return fail(entry_stmt.error());
      auto walked = walk_ranked(conn, **entry_stmt, fts, limit, window);
      if (!walked) return fail(walked.error());
      if (static_cast<std::int64_t>(walked->first.size()) < limit && walked->second) {
        walked = walk_ranked(conn, **entry_stmt, fts, limit, std::nullopt);
        if (!walked) return fail(walked.error());
      }
      found = std::move(walked->first);
    }
    (void)tx->commit();  // read-only: nothing to lose if it fails
  }
  return found;
}

}  // namespace velkor::store
