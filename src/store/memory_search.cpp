#include "store/memory_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_set>
#include <variant>

#include "store/embedding_index.hpp"
#include "store/fts_index.hpp"
#include "store/fts_rows.hpp"
#include "store/fts_words.hpp"
#include "store/memory.hpp"
#include "store/sqlite.hpp"
#include "utils/log.hpp"

namespace velkor::store {
namespace {

using Param = std::variant<std::string, std::int64_t>;

// Parameters numbered in the order they are added, so the SQL text and the bindings cannot drift apart.
class Params {
 public:
  explicit Params(int first = 1) : next_(first) {}
  std::string add(Param value) {
    values_.emplace_back(next_, std::move(value));
    return fmt::format("?{}", next_++);
  }
  Status bind_all(Statement& stmt) const {
    for (const auto& [index, value] : values_) {
      auto st = std::visit([&](const auto& v) { return stmt.bind(index, v); }, value);
      if (!st) return st;
    }
    return {};
  }

 private:
  int next_;
  std::vector<std::pair<int, Param>> values_;
};

// A quoted FTS5 string: embedded double quotes are doubled, so nothing in a word can end the phrase.
std::string fts_phrase(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"') out += '"';
    out += c;
  }
  out += "\" *";
  return out;
}

// A LIKE operand matched literally: the wildcards and the escape character itself are escaped, for use
// with ESCAPE '\'.
std::string like_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The unary plus keeps SQLite from driving the query by the column's index: without statistics the planner
// takes any equality as selective, but most entries have no custom agent and most sessions belong to the
// active project, and walking those indexes means sorting nearly the whole table afterwards.
std::string project_condition(std::string_view column, const std::string& param) {
  return fmt::format("+{} IN (SELECT session_id FROM session_meta WHERE project_tag = {})", column, param);
}

// The same test for a statement run once per row: an IN list would be rebuilt from session_meta on every run.
std::string project_condition_per_row(const std::string& param) {
  return fmt::format("EXISTS (SELECT 1 FROM session_meta WHERE session_id = e.session_id AND project_tag = {})", param);
}

std::string agent_condition(const std::optional<std::string>& agent, Params& params) {
  if (!agent) return "+e.custom_agent_id IS NULL";
  return fmt::format("(+e.custom_agent_id = {} OR +e.custom_agent_id IS NULL)", params.add(*agent));
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Ranked full-text rows looked at before the filters have had their chance (see search_entries_scored).
constexpr std::int64_t kMinRankWindow = 64;
constexpr std::int64_t kMaxRankWindow = std::int64_t{1} << 40;

VelkorError semantic_error(std::string text) { return sqlite_error(std::move(text)); }

// Builds the index from the stored embeddings unless it is there; false when it could not be had.
Result<bool> ensure_embedding_index(Database& db) {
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

namespace {

// The query of already-cut words: their prefix phrases, space-separated (an implicit AND).
std::string fts_query_of(const std::vector<std::string>& words) {
  std::vector<std::string> phrases;
  for (const auto& word : words) phrases.push_back(fts_phrase(word));
  return join(phrases, " ");
}

}  // namespace

std::string build_fts_query(std::string_view text) { return fts_query_of(fts_words(text)); }

Result<std::vector<std::pair<std::string, std::uint64_t>>> token_hit_counts(Database& db, std::string_view text) {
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

namespace {

// The entry of a ranked full-text row, when it passes the filters of `entry_stmt` (whose ?1 takes the rowid).
// A row that cannot be read or mapped is left out, as in every listing of the store.
Result<std::optional<MemoryEntry>> entry_at(Statement& entry_stmt, std::int64_t rowid) {
  entry_stmt.rewind();
  if (auto b = entry_stmt.bind(1, rowid); !b) return fail(b.error());
  auto found = entry_stmt.step();
  if (!found || !*found) return std::optional<MemoryEntry>{};
  auto entry = row_to_entry(entry_stmt);
  if (!entry) return std::optional<MemoryEntry>{};
  return std::optional<MemoryEntry>(std::move(*entry));
}

// The best-ranked full-text rows, in rank order, mapped to the entries that pass the filters of `entry_stmt`
// (its ?1 takes the full-text rowid; the other parameters are bound already). With `window` only that many
// ranked rows are looked at; the flag tells whether all of them were.
Result<std::pair<std::vector<ScoredEntry>, bool>> walk_ranked(Connection& conn, Statement& entry_stmt,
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
    if (!row || !*row) break;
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

// The query's words as the full-text table's tokenizer cuts them, one token each; nothing when a word cuts
// into several tokens or none (a phrase of several tokens must match them side by side, which only FTS5
// knows) or the tokenizer is not to be had.
std::optional<std::vector<std::string>> single_token_words(Connection& conn, const std::vector<std::string>& words) {
  auto tokenizer = TextTokenizer::open(conn, kMemoryFtsTokenizer);
  if (!tokenizer) {
    VLOG_WARN("[Store] full-text tokenizer unavailable, searching through FTS5: {}", tokenizer.error().to_string());
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& word : words) {
    std::vector<std::string> tokens;
    if (!tokenizer->tokenize(word, true, [&](std::string_view t) { tokens.emplace_back(t); })) return std::nullopt;
    if (tokens.size() != 1) return std::nullopt;
    out.push_back(std::move(tokens.front()));
  }
  return out;
}

// Runs `use` on the in-memory copy of the full-text index, brought up to the snapshot of `conn`'s open
// transaction first, while holding it. Nothing when the copy cannot answer for this snapshot: it is not built
// yet (the background build is asked for it), it cannot follow the log (it is dropped and built again), or a
// search on a newer snapshot moved it on. Then FTS5 answers, with the same results.
template <typename Use>
auto with_current_index(Connection& conn, FtsIndexCache& cache, Use&& use)
    -> std::optional<std::invoke_result_t<Use, const FtsIndex&>> {
  auto log = fts_log_span(conn);
  if (!log) {
    VLOG_WARN("[Store] full-text change log unreadable, searching through FTS5: {}", log.error().to_string());
    return std::nullopt;
  }
  bool missing = false;
  {
    auto read = cache.slot.read_checked();
    if (!read) return std::nullopt;
    const auto& index = **read;
    if (index && index->log_seq() == log->newest) return use(std::as_const(*index));
    if (index && index->log_seq() > log->newest) return std::nullopt;
    missing = !index;
  }
  std::optional<std::invoke_result_t<Use, const FtsIndex&>> answer;
  if (!missing) {
    auto write = cache.slot.lock_checked();
    if (!write) return std::nullopt;
    auto& index = **write;
    if (index && index->log_seq() > log->newest) return std::nullopt;
    if (index && index->log_seq() < log->newest) {
      auto followed = index->catch_up(conn, *log);
      if (!followed) VLOG_WARN("[Store] in-memory full-text index dropped after: {}", followed.error().to_string());
      if (!followed || !*followed) index.reset();
    }
    if (index) answer = use(std::as_const(*index));
    missing = !index;
  }
  // Outside the slot's lock, as request_build asks.
  if (missing) cache.request_build();
  return answer;
}

// ---- Filtered full-text search through the in-memory index ----

// Rank of a kind in the filtered full-text order: snapshots, then distillations, then the rest.
int kind_rank(MemoryKind kind) {
  if (kind == MemoryKind::Snapshot) return 0;
  if (kind == MemoryKind::Distill) return 1;
  return 2;
}

// SQLite instructions that reading one matching entry by its id through the filters takes, roughly.
constexpr std::int64_t kLookupVmSteps = 40;

struct FilteredHit {
  MemoryEntry entry;
  double score;
};

// Kind rank, then newest first, then best score; the sort is stable, so rows tied on all three keep their
// order of discovery.
std::vector<MemoryEntry> in_filtered_order(std::vector<FilteredHit> hits, std::int64_t limit) {
  std::stable_sort(hits.begin(), hits.end(), [](const FilteredHit& a, const FilteredHit& b) {
    const int ra = kind_rank(a.entry.kind);
    const int rb = kind_rank(b.entry.kind);
    if (ra != rb) return ra < rb;
    if (a.entry.wall_clock_ms != b.entry.wall_clock_ms) return a.entry.wall_clock_ms > b.entry.wall_clock_ms;
    return a.score < b.score;
  });
  if (limit >= 0 && hits.size() > static_cast<std::size_t>(limit)) hits.resize(static_cast<std::size_t>(limit));
  std::vector<MemoryEntry> out;
  out.reserve(hits.size());
  for (auto& h : hits) out.push_back(std::move(h.entry));
  return out;
}

// Few matches: the entries of the matching rows that pass the filters, in one statement over their ids.
Result<std::vector<FilteredHit>> filtered_by_lookup(Connection& conn, const std::string& where, const Params& params,
                                                    const FtsIndex::Scores& scores) {
  // CROSS JOIN keeps the ids as the outer loop: left to itself the planner may walk an index of a filter
  // over most of the table and test each entry against the list instead.
  auto stmt = conn.prepare(fmt::format(
      "SELECT {} FROM json_each(?1) AS j CROSS JOIN memory_entries e ON e.id = j.value WHERE {}", entry_cols(),
      where));
  if (!stmt) return fail(stmt.error());
  if (auto b = params.bind_all(*stmt); !b) return fail(b.error());
  if (auto b = stmt->bind(1, json_text_array(scores.ids())); !b) return fail(b.error());
  std::vector<FilteredHit> out;
  auto read = for_each_row(*stmt, [&](Statement& row) -> Status {
    auto score = scores.of_id(row.as_text(0));
    if (!score) return {};
    if (auto entry = row_to_entry(row)) out.push_back(FilteredHit{std::move(*entry), *score});
    return {};  // a row that cannot be mapped is left out
  });
  if (!read) return fail(read.error());
  return out;
}

// Many matches: the entries that pass the filters, kind group by kind group and newest first, keeping those
// among the matches until `limit` are found and no later entry can tie with the last of them. Nothing when
// the walk has done `budget` instructions of SQLite's (strict filters make it pass over many entries for each
// one it returns): then the look-ups are cheaper.
Result<std::optional<std::vector<FilteredHit>>> filtered_by_walk(Connection& conn, const std::string& where,
                                                                 const Params& params, const FtsIndex::Scores& scores,
                                                                 std::int64_t limit, std::int64_t budget,
                                                                 std::optional<MemoryKind> kind) {
  static constexpr std::string_view kGroups[] = {"e.kind = 'snapshot'", "e.kind = 'distill'",
                                                 "e.kind NOT IN ('snapshot', 'distill')"};
  constexpr int kWallClockColumn = 5;  // of entry_cols()
  std::vector<FilteredHit> out;
  std::int64_t spent = 0;
  for (int rank = 0; rank < 3; ++rank) {
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
    // With a kind filter the other groups hold nothing, however long they take to read.
    if (kind && kind_rank(*kind) != rank) continue;
    const std::string_view group = kGroups[rank];
    // A LIMIT makes the planner walk the time index instead of sorting every filtered entry first; the walk
    // itself decides when to stop.
    auto stmt = conn.prepare(fmt::format(
        "SELECT {} FROM memory_entries e WHERE {} AND {} ORDER BY e.wall_clock_ms DESC LIMIT ?1", entry_cols(), where,
        group));
    if (!stmt) return fail(stmt.error());
    if (auto b = params.bind_all(*stmt); !b) return fail(b.error());
    if (auto b = stmt->bind(1, std::numeric_limits<std::int64_t>::max()); !b) return fail(b.error());
    std::optional<std::int64_t> last_time;  // of the limit-th entry, once found in this group
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      if (spent + stmt->vm_steps() > budget) return std::optional<std::vector<FilteredHit>>{};
      auto score = scores.of_id(stmt->as_text(0));
      if (!score) continue;
      auto time = stmt->integer(kWallClockColumn);
      if (last_time && time && *time < *last_time) break;
      auto entry = row_to_entry(*stmt);
      if (!entry) continue;
      out.push_back(FilteredHit{std::move(*entry), *score});
      if (!last_time && static_cast<std::int64_t>(out.size()) == limit) {
        last_time = static_cast<std::int64_t>(out.back().entry.wall_clock_ms);
      }
    }
    spent += stmt->vm_steps();
  }
  return std::optional<std::vector<FilteredHit>>(std::move(out));
}

// The filtered full-text search from the in-memory index: nothing when the index cannot answer.
Result<std::optional<std::vector<MemoryEntry>>> filtered_from_index(Connection& conn, FtsIndexCache& cache,
                                                                    std::span<const std::string> prefixes,
                                                                    const std::string& where, const Params& params,
                                                                    std::int64_t limit, std::optional<MemoryKind> kind) {
  using Answer = Result<std::optional<std::vector<MemoryEntry>>>;
  auto answer = with_current_index(conn, cache, [&](const FtsIndex& index) -> Answer {
    const auto scores = index.scores(prefixes);
    const auto matches = static_cast<std::int64_t>(scores.size());
    if (matches == 0) return std::optional<std::vector<MemoryEntry>>(std::vector<MemoryEntry>{});
    const double rows = static_cast<double>(std::max<std::int64_t>(index.rows(), 1));
    // A look-up by id costs about as much as walking two entries; the walk passes about rows / matches
    // filtered entries for each one it keeps, and more than that when the filters are strict, so it gives up
    // once it has cost as much as the look-ups would.
    if (limit >= 0 && static_cast<double>(limit) * rows < 2.0 * static_cast<double>(matches) * static_cast<double>(matches)) {
      auto walked = filtered_by_walk(conn, where, params, scores, limit, kLookupVmSteps * matches, kind);
      if (!walked) return fail(walked.error());
      if (*walked) return std::optional<std::vector<MemoryEntry>>(in_filtered_order(std::move(**walked), limit));
    }
    auto looked_up = filtered_by_lookup(conn, where, params, scores);
    if (!looked_up) return fail(looked_up.error());
    return std::optional<std::vector<MemoryEntry>>(in_filtered_order(std::move(*looked_up), limit));
  });
  if (!answer) return std::optional<std::vector<MemoryEntry>>{};
  return std::move(*answer);
}

}  // namespace

Result<std::vector<ScoredEntry>> search_entries_scored(Database& db, std::string_view query, std::int64_t limit,
                                                       std::optional<MemoryKind> kind, bool exclude_task_trace,
                                                       bool all_projects) {
  const auto words = fts_words(query);
  if (words.empty()) return std::vector<ScoredEntry>{};
  const std::string fts = fts_query_of(words);

  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  Connection& conn = **guard;
  const auto hooks = guard->hooks();
  const auto agent = hooks->custom_agent_id();
  const auto tag = all_projects ? std::nullopt : hooks->project_tag();

  // Ranking reads the full-text index alone; the entry row, and the filters on it, is looked up only for the
  // best rows, in rank order, until `limit` of them pass. Joining first would load and filter every match.
  Params params(2);
  std::string entry_sql = fmt::format(
      "SELECT {} FROM memory_entries e WHERE e.id = (SELECT id FROM memory_fts_v4 WHERE rowid = ?1)", entry_cols());
  if (kind) entry_sql += fmt::format(" AND e.kind = {}", params.add(std::string(memory::to_text(*kind))));
  else if (exclude_task_trace) entry_sql += " AND e.kind != 'task_trace'";
  entry_sql += " AND " + agent_condition(agent, params);
  // Correlated rather than IN: the statement runs once per ranked row, and an IN list would be rebuilt from
  // session_meta on every run.
  if (tag) entry_sql += " AND " + project_condition_per_row(params.add(*tag));

  std::vector<ScoredEntry> found;
  {
    auto entry_stmt = conn.prepare(entry_sql);
    if (!entry_stmt) return fail(entry_stmt.error());
    if (auto b = params.bind_all(*entry_stmt); !b) return fail(b.error());
    if (limit == 0) return found;

    // One snapshot for the ranking and the look-ups.
    auto tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    std::optional<std::vector<FtsIndex::Match>> matches;
    if (auto prefixes = single_token_words(conn, words)) {
      matches = with_current_index(conn, guard->fts_index_cache(),
                                   [&](const FtsIndex& index) { return index.match(*prefixes); });
    }
    if (matches) {
      RankedMatches ranked(std::move(*matches));
      while (limit < 0 || static_cast<std::int64_t>(found.size()) < limit) {
        auto next = ranked.next();
        if (!next) break;
        auto entry = entry_at(*entry_stmt, next->rowid);
        if (!entry) return fail(entry.error());
        if (*entry) found.push_back(ScoredEntry{std::move(**entry), static_cast<float>(next->score)});
      }
      entry_stmt->rewind();
    } else {
      // A window a few times the limit is enough unless the filters reject most of the best matches; then
      // the ranking runs again over every match.
      std::optional<std::int64_t> window;
      if (limit > 0 && limit <= kMaxRankWindow / 4) window = std::max<std::int64_t>(limit * 4, kMinRankWindow);
      auto walked = walk_ranked(conn, *entry_stmt, fts, limit, window);
      if (!walked) return fail(walked.error());
      if (static_cast<std::int64_t>(walked->first.size()) < limit && walked->second) {
        walked = walk_ranked(conn, *entry_stmt, fts, limit, std::nullopt);
        if (!walked) return fail(walked.error());
      }
      found = std::move(walked->first);
    }
    (void)tx->commit();  // read-only: nothing to lose if it fails
  }
  return found;
}

Result<std::vector<MemoryEntry>> search_entries_filtered(Database& db, const EntryFilter& f) {
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  const auto hooks = guard->hooks();
  const auto words = f.query ? fts_words(*f.query) : std::vector<std::string>{};
  const std::string fts = fts_query_of(words);

  // ?1 is the full-text query (or, for the in-memory index, a rowid or a row bound).
  Params params(2);

  std::vector<std::string> conds;
  conds.push_back(agent_condition(hooks->custom_agent_id(), params));
  if (f.goal_type) conds.push_back("e.goal_type = " + params.add(*f.goal_type));
  if (f.session_id) {
    conds.push_back("e.session_id = " + params.add(*f.session_id));
  } else if (!f.all_projects) {
    if (auto tag = hooks->project_tag()) conds.push_back(project_condition("e.session_id", params.add(*tag)));
  }
  if (f.agent_type) conds.push_back("e.agent_type = " + params.add(*f.agent_type));
  if (f.kind) conds.push_back("e.kind = " + params.add(std::string(memory::to_text(*f.kind))));
  if (f.success) conds.push_back("e.success = " + params.add(std::int64_t{*f.success ? 1 : 0}));
  if (f.tags) {
    for (const auto& tag : *f.tags) {
      conds.push_back(fmt::format("',' || e.tags || ',' LIKE {} ESCAPE '\\'", params.add("%," + like_literal(tag) + "%")));
    }
  }
  if (f.max_age_ms) {
    const auto now = static_cast<std::uint64_t>(now_unix_ms(db.clock()));
    const std::uint64_t cutoff = *f.max_age_ms >= now ? 0 : now - *f.max_age_ms;
    conds.push_back("e.wall_clock_ms >= " + params.add(static_cast<std::int64_t>(cutoff)));
  }
  if (f.marked_only) conds.emplace_back("(e.is_marked = 1 OR e.kind = 'distill')");
  if (f.exclude_goal_types && !f.exclude_goal_types->empty()) {
    std::vector<std::string> list;
    for (const auto& g : *f.exclude_goal_types) list.push_back(params.add(g));
    conds.push_back("e.goal_type NOT IN (" + join(list, ", ") + ")");
  }
  if (f.keyword) {
    const std::string pattern = "%" + like_literal(ascii_lower(*f.keyword)) + "%";
    conds.push_back(fmt::format(
        "(LOWER(e.intent) LIKE {0} ESCAPE '\\' OR LOWER(e.summary) LIKE {0} ESCAPE '\\' OR LOWER(e.tags) LIKE {0} "
        "ESCAPE '\\')",
        params.add(pattern)));
  }
  const std::string where = join(conds, " AND ");

  Connection& conn = **guard;
  if (fts.empty()) {
    auto stmt = conn.prepare(fmt::format(
        "SELECT {} FROM memory_entries e WHERE {} ORDER BY e.wall_clock_ms DESC LIMIT ?1", entry_cols(), where));
    if (!stmt) return fail(stmt.error());
    if (auto b = params.bind_all(*stmt); !b) return fail(b.error());
    if (auto b = stmt->bind(1, f.limit); !b) return fail(b.error());
    return collect_rows(*stmt, [](Statement& s) { return row_to_entry(s); });
  }
  if (f.limit == 0) return std::vector<MemoryEntry>{};

  // One snapshot for the matches and the entries.
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  if (auto prefixes = single_token_words(conn, words)) {
    auto found = filtered_from_index(conn, guard->fts_index_cache(), *prefixes, where,
                                     params, f.limit, f.kind);
    if (!found) return fail(found.error());
    if (*found) {
      (void)tx->commit();  // read-only: nothing to lose if it fails
      return std::move(**found);
    }
  }
  auto stmt = conn.prepare(fmt::format(
      "SELECT {} FROM memory_entries e JOIN memory_fts_v4 fts ON e.id = fts.id WHERE memory_fts_v4 MATCH ?1 AND {} "
      "ORDER BY CASE e.kind WHEN 'snapshot' THEN 0 WHEN 'distill' THEN 1 ELSE 2 END, e.wall_clock_ms DESC, "
      "bm25(memory_fts_v4) ASC LIMIT {}",
      entry_cols(), where, params.add(f.limit)));
  if (!stmt) return fail(stmt.error());
  if (auto b = params.bind_all(*stmt); !b) return fail(b.error());
  if (auto b = stmt->bind(1, fts); !b) return fail(b.error());
  auto rows = collect_rows(*stmt, [](Statement& s) { return row_to_entry(s); });
  (void)tx->commit();
  return rows;
}

Result<std::vector<ScoredEntry>> search_entries_semantic(Database& db, std::string_view query, std::size_t limit,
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

Result<std::vector<MemoryEntry>> recent_entries(Database& db, std::int64_t limit, std::optional<MemoryKind> kind,
                                                const std::vector<MemoryKind>& exclude_kinds, bool all_projects) {
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  Params params(2);
  std::vector<std::string> conds;
  if (kind) conds.push_back("kind = " + params.add(std::string(memory::to_text(*kind))));
  for (auto k : exclude_kinds) conds.push_back("kind != " + params.add(std::string(memory::to_text(k))));
  if (!all_projects) {
    if (auto tag = guard->hooks()->project_tag()) conds.push_back(project_condition("session_id", params.add(*tag)));
  }
  std::string sql = fmt::format("SELECT {} FROM memory_entries", entry_column_list());
  if (!conds.empty()) sql += " WHERE " + join(conds, " AND ");
  sql += " ORDER BY wall_clock_ms DESC LIMIT ?1";

  auto stmt = (*guard)->prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, limit); !b) return fail(b.error());
  if (auto b = params.bind_all(*stmt); !b) return fail(b.error());
  return collect_rows(*stmt, [](Statement& s) { return row_to_entry(s); });
}

}  // namespace velkor::store
