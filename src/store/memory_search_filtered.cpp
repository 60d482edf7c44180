#include "store/memory_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>

#include "store/connection_memo.hpp"
#include "store/fts_index.hpp"
#include "store/fts_words.hpp"
#include "store/memory.hpp"
#include "store/memory_query.hpp"
#include "store/search_gate.hpp"
#include "store/sqlite.hpp"
#include "utils/clock.hpp"

// Filtered search: entries by their fields, and with a query in the order of kind, time and full-text score.
namespace velkor::store {
using namespace sql;
namespace {

// Rank of a kind in the filtered full-text order: snapshots, then distillations, then the rest.
int kind_rank(MemoryKind kind) {
  if (kind == MemoryKind::Snapshot) return 0;
  if (kind == MemoryKind::Distill) return 1;
  return 2;
}

// The fewest matches the filtered search scores from the in-memory facets when it has a limit (see
// filtered_by_facets).
constexpr std::int64_t kFacetWindow = 64;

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
[[nodiscard]] Result<std::vector<FilteredHit>> filtered_by_lookup(Connection& conn, const std::string& where, const Params& params,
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
[[nodiscard]] Result<std::optional<std::vector<FilteredHit>>> filtered_by_walk(Connection& conn, const std::string& where,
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

// Reading one of the tag index's rows and finding it among the matches costs about a sixteenth of looking
// up one match's entry: the index answers when the matches are more than a sixteenth of the tag's rows.
constexpr std::int64_t kTagRowsPerLookup = 16;

// The range of the tag index's rows that begin with `prefix`: [prefix, end), or no end when every string
// beginning with it sorts after every prefix-free one (a prefix of 0xff bytes only).
struct PrefixRange {
  std::string begin;
  std::optional<std::string> end;
};
PrefixRange prefix_range(std::string prefix) {
  PrefixRange r{prefix, std::nullopt};
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
  if (!prefix.empty()) {
    prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    r.end = std::move(prefix);
  }
  return r;
}

// A tag filter the tag index answers for, with the conditions its rows can test (their columns mirror the
// entry's): a non-empty tag without a comma (a comma in the filter may span two of an entry's tags, which
// only the list itself shows).
struct TagQuery {
  std::string tag;  // ASCII lower-cased
  std::string where;
  Params params{3};  // ?1 and ?2 bound the tag's range
  // The project whose sessions' entries alone count. Tested here on the sessions read once: an IN list
  // tested by SQLite costs more per row than the rest of the row's reading.
  std::optional<std::string> project_tag;
  // The entries' filters for looking up a batch of candidates. The project is tested by each entry's session
  // key there: the batches are small (a few dozen entries at first), and an IN list would be built from
  // every session of the project on each run of the statement.
  std::string lookup_where;
};

// The tag index's rows in `range` (of `kind` alone, when given: the walk of the tag's rows then reads only
// those), counted from the index alone up to `bound`: whether there are fewer is all the choice of strategy
// asks, and a common tag has many times more. Counting a common tag's rows costs about as much as the search
// it chooses, so the counts are kept with the connection while nothing changes the database; a count kept is
// at least as exact as asked for.
[[nodiscard]] Result<std::int64_t> tag_rows(Connection& conn, const PrefixRange& range,
                                            const std::optional<std::string>& kind, std::int64_t bound) {
  ConnectionMemo::TagRows* kept = nullptr;
  if (!conn.in_write_transaction()) {  // what a write transaction reads may yet be rolled back
    auto stamp = conn.change_stamp();
    if (!stamp) return fail(stamp.error());
    auto& memo = conn.memo();
    if (memo.tag_rows_stamp != *stamp || memo.tag_rows.size() >= ConnectionMemo::kMaxTagRanges) {
      memo.tag_rows.clear();
      memo.tag_rows_stamp = *stamp;
    }
    kept = &memo.tag_rows[{range.begin, range.end, kind}];
    if (kept->exact || kept->rows >= bound) return kept->rows;
  }
  auto stmt = conn.prepare(fmt::format(
      "SELECT COUNT(*) FROM (SELECT 1 FROM memory_entry_tags WHERE {} AND (?4 IS NULL OR kind = ?4) LIMIT ?3)",
      range.end ? "tag >= ?1 AND tag < ?2" : "tag >= ?1 AND ?2 IS NULL"));
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(1, range.begin); !b) return fail(b.error());
  if (auto b = stmt->bind(2, range.end); !b) return fail(b.error());
  if (auto b = stmt->bind(3, bound); !b) return fail(b.error());
  if (auto b = stmt->bind(4, kind); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  std::int64_t n = 0;
  if (*row) {
    auto counted = stmt->integer(0);
    if (!counted) return fail(counted.error());
    n = *counted;
  }
  if (kept) *kept = ConnectionMemo::TagRows{n, n < bound};
  return n;
}

// Distinct tags a filter may begin before its tags are read through the whole range at once.
constexpr std::size_t kTagsReadOneByOne = 8;

// The distinct tags in `range`, ascending, found one index seek each; nothing when there are more than
// kTagsReadOneByOne or the range has no end.
[[nodiscard]] Result<std::optional<std::vector<std::string>>> tags_in_range(Connection& conn, const PrefixRange& range) {
  using Tags = std::optional<std::vector<std::string>>;
  if (!range.end) return Tags{};
  auto first = conn.prepare("SELECT tag FROM memory_entry_tags WHERE tag >= ?1 AND tag < ?2 ORDER BY tag LIMIT 1");
  if (!first) return fail(first.error());
  auto next = conn.prepare("SELECT tag FROM memory_entry_tags WHERE tag > ?1 AND tag < ?2 ORDER BY tag LIMIT 1");
  if (!next) return fail(next.error());
  std::vector<std::string> out;
  while (out.size() <= kTagsReadOneByOne) {
    Statement& stmt = out.empty() ? *first : *next;
    stmt.rewind();
    if (auto b = stmt.bind(1, out.empty() ? range.begin : out.back()); !b) return fail(b.error());
    if (auto b = stmt.bind(2, *range.end); !b) return fail(b.error());
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.emplace_back(stmt.as_text(0));
  }
  first->rewind();
  next->rewind();
  if (out.size() > kTagsReadOneByOne) return Tags{};
  return Tags(std::move(out));
}

// The entries of `ids` that pass the filters `where`, in the order of `ids`, until `limit` (all when negative)
// pass: looked up a batch at a time, each batch twice the last, as the first few usually pass.
[[nodiscard]] Result<std::vector<MemoryEntry>> looked_up_in_order(Connection& conn, const std::string& where,
                                                                  const Params& params,
                                                                  std::span<const std::string_view> ids,
                                                                  std::int64_t limit) {
  auto lookup = conn.prepare(fmt::format(
      "SELECT {} FROM json_each(?1) AS j CROSS JOIN memory_entries e ON e.id = j.value WHERE {}", entry_cols(), where));
  if (!lookup) return fail(lookup.error());
  std::vector<MemoryEntry> out;
  const auto wanted = limit < 0 ? ids.size() : static_cast<std::size_t>(limit);
  std::size_t batch = std::max<std::size_t>(32, 2 * wanted);
  for (std::size_t at = 0; at < ids.size() && out.size() < wanted; at += batch, batch *= 2) {
    const std::size_t end = std::min(ids.size(), at + batch);
    lookup->reset();
    if (auto b = params.bind_all(*lookup); !b) return fail(b.error());
    if (auto b = lookup->bind(1, json_text_array(ids.subspan(at, end - at))); !b) return fail(b.error());
    auto rows = for_each_row(*lookup, [&](Statement& row) -> Status {
      if (out.size() >= wanted) return {};
      if (auto entry = row_to_entry(row)) out.push_back(std::move(*entry));
      return {};  // a row that cannot be mapped is left out
    });
    if (!rows) return fail(rows.error());
  }
  return out;
}

// Many matches and a tag: the matches among the entries carrying the tag and passing the conditions on the
// index's own columns, put in the filtered order from the index alone, then looked up in that order through
// every filter (the tag list's own test included) a batch at a time until `limit` pass.
//
// With a limit only the best few candidates are kept as the tag's rows are read (room for some that the
// other filters reject): a row ranked after all of them by kind and time alone is passed over without a look
// at its score. When the look-ups run out of kept candidates before `limit` pass, the rows are read again
// keeping every candidate.
[[nodiscard]] Result<std::vector<MemoryEntry>> filtered_by_tag(Connection& conn, const TagQuery& query, const std::string& where,
                                                 const Params& params, const FtsIndex::Scores& scores, std::int64_t limit,
                                                 bool keep_all = false) {
  const PrefixRange range = prefix_range(query.tag);
  std::shared_ptr<const std::vector<std::string>> sessions;
  if (query.project_tag) {
    auto found = project_sessions(conn, *query.project_tag);
    if (!found) return fail(found.error());
    sessions = std::move(*found);
  }
  // The tags the filter begins, when they are few: read one at a time, a tag's rows are found through the
  // index of its kind (for a kind filter), instead of every row of the tag being read and tested.
  auto tags = tags_in_range(conn, range);
  if (!tags) return fail(tags.error());
  // Ids given in time order (as the store's often are) come newest first this way, so few rows past the
  // first kept ones need their score.
  auto stmt = conn.prepare(fmt::format("SELECT t.entry_id, t.kind, t.wall_clock_ms, t.session_id, t.tag FROM memory_entry_tags t "
                                       "WHERE {} AND {} ORDER BY t.tag DESC, t.entry_id DESC",
                                       *tags ? "t.tag = ?1" : range.end ? "t.tag >= ?1 AND t.tag < ?2" : "t.tag >= ?1 AND ?2 IS NULL",
                                       query.where));
  if (!stmt) return fail(stmt.error());
  if (auto b = query.params.bind_all(*stmt); !b) return fail(b.error());
  struct Candidate {
    std::string id;
    int rank;
    std::int64_t time;
    double score;
  };
  // The filtered order: kind rank, newest first, best score; rows tied on all three in id order.
  const auto before = [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.time != b.time) return a.time > b.time;
    if (a.score != b.score) return a.score < b.score;
    return a.id < b.id;
  };
  const std::size_t wanted_at_most = limit < 0 ? SIZE_MAX : static_cast<std::size_t>(limit);
  const std::size_t keep = keep_all || limit < 0 ? SIZE_MAX : 4 * std::max<std::size_t>(16, wanted_at_most);
  std::vector<Candidate> candidates;  // while `keep` bounds it, a heap with the last in order on top
  bool passed_over = false;
  std::optional<std::string> first_tag;
  bool one_tag = true;  // the rows of one tag come in id order, so each id once
  const auto on_row = [&](Statement& row) -> Status {
    if (one_tag) {
      if (!first_tag) first_tag.emplace(row.as_text(4));
      one_tag = row.as_text(4) == *first_tag;
    }
    auto time = row.integer(2);
    if (!time) return {};  // the entry itself fails to map as well
    const std::string_view kind = row.as_text(1);
    const int rank = kind == memory::to_text(MemoryKind::Snapshot) ? 0 : kind == memory::to_text(MemoryKind::Distill) ? 1 : 2;
    const bool full = candidates.size() >= keep;
    if (full) {
      const Candidate& last = candidates.front();
      if (rank > last.rank || (rank == last.rank && *time < last.time)) {
        passed_over = true;
        return {};
      }
    }
    // The cheaper tests first: most rows are passed over by their place, or are no match.
    auto score = scores.of_id(row.as_text(0));
    if (!score) return {};
    if (sessions && !std::binary_search(sessions->begin(), sessions->end(), row.as_text(3), std::less<>())) return {};
    Candidate c{std::string(row.as_text(0)), rank, *time, *score};
    if (!full) {
      candidates.push_back(std::move(c));
      if (keep != SIZE_MAX) std::push_heap(candidates.begin(), candidates.end(), before);
      return {};
    }
    passed_over = true;
    if (!before(c, candidates.front())) return {};
    std::pop_heap(candidates.begin(), candidates.end(), before);
    candidates.back() = std::move(c);
    std::push_heap(candidates.begin(), candidates.end(), before);
    return {};
  };
  if (*tags) {
    for (auto tag = (*tags)->rbegin(); tag != (*tags)->rend(); ++tag) {
      stmt->rewind();
      if (auto b = stmt->bind(1, *tag); !b) return fail(b.error());
      if (auto read = for_each_row(*stmt, on_row); !read) return fail(read.error());
    }
  } else {
    if (auto b = stmt->bind(1, range.begin); !b) return fail(b.error());
    if (auto b = stmt->bind(2, range.end); !b) return fail(b.error());
    if (auto read = for_each_row(*stmt, on_row); !read) return fail(read.error());
  }
  // An entry with several tags that begin with the filter's is here once for each.
  if (!one_tag) {
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
    candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                 [](const Candidate& a, const Candidate& b) { return a.id == b.id; }),
                     candidates.end());
  }
  std::sort(candidates.begin(), candidates.end(), before);
  std::vector<std::string_view> ids;
  ids.reserve(candidates.size());
  for (const auto& c : candidates) ids.push_back(c.id);
  auto out = looked_up_in_order(conn, where, params, ids, limit);
  if (!out) return fail(out.error());
  if (static_cast<std::int64_t>(out->size()) < limit && passed_over) {
    return filtered_by_tag(conn, query, where, params, scores, limit, true);
  }
  return out;
}

// The matches among the entries of a kind or carrying a tag, found and put in the filtered order from the
// facets the in-memory copy keeps (kind rank, newest first, best score, then id, as filtered_by_tag orders
// them): only the rows that pass those filters are scored, and no row of SQLite's is read before the best
// of them are looked up through every filter.
[[nodiscard]] Result<std::vector<MemoryEntry>> filtered_by_facets(Connection& conn, const FtsIndex& index,
                                                                  std::span<const std::string> prefixes,
                                                                  std::optional<MemoryKind> kind,
                                                                  const std::optional<TagQuery>& tag,
                                                                  const std::string& where, const Params& params,
                                                                  std::int64_t limit, bool every = false) {
  const auto kind_text = kind ? std::optional<std::string_view>(memory::to_text(*kind)) : std::nullopt;
  const auto tag_text = tag ? std::optional<std::string_view>(tag->tag) : std::nullopt;
  const auto rank_of = [](std::string_view text) {
    return kind_rank(memory::parse_memory_kind(text).value_or(MemoryKind::Conversation));
  };
  // With a limit, only the first few by kind and time are scored, room left for rows the other filters
  // reject; every match once those leave fewer than `limit`.
  bool complete = true;
  const std::size_t first =
      every || limit < 0 ? 0 : static_cast<std::size_t>(std::max<std::int64_t>(4 * limit, kFacetWindow));
  const auto matches = index.match_facets(prefixes, kind_text, tag_text, rank_of, first, &complete);
  struct Candidate {
    std::string_view id;
    int rank;
    std::int64_t time;
    double score;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(matches.size());
  for (const auto& m : matches) {
    const auto parsed = memory::parse_memory_kind(m.kind).value_or(MemoryKind::Conversation);
    candidates.push_back(Candidate{m.id, kind_rank(parsed), m.time, m.score});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.time != b.time) return a.time > b.time;
    if (a.score != b.score) return a.score < b.score;
    return a.id < b.id;
  });
  std::vector<std::string_view> ids;
  ids.reserve(candidates.size());
  for (const auto& c : candidates) ids.push_back(c.id);
  auto found = looked_up_in_order(conn, where, params, ids, limit);
  if (!found || complete || static_cast<std::int64_t>(found->size()) >= limit) return found;
  return filtered_by_facets(conn, index, prefixes, kind, tag, where, params, limit, true);
}

// The filtered full-text search from the in-memory index: nothing when the index cannot answer.
[[nodiscard]] Result<std::optional<std::vector<MemoryEntry>>> filtered_from_index(Connection& conn, FtsIndexCache& cache,
                                                                    std::span<const std::string> prefixes,
                                                                    const std::string& where, const Params& params,
                                                                    std::int64_t limit, std::optional<MemoryKind> kind,
                                                                    const std::optional<TagQuery>& tag,
                                                                    const std::string& lookup_where) {
  using Answer = Result<std::optional<std::vector<MemoryEntry>>>;
  auto answer = with_current_index(conn, cache, [&](const auto& index) -> Answer {
    if constexpr (std::is_same_v<std::decay_t<decltype(index)>, FtsIndex>) {
      if (index.has_facets() && (tag || kind)) {
        auto found = filtered_by_facets(conn, index, prefixes, kind, tag, lookup_where, params, limit);
        if (!found) return fail(found.error());
        return std::optional<std::vector<MemoryEntry>>(std::move(*found));
      }
    }
    const auto scores = index.scores(prefixes);
    const auto matches = static_cast<std::int64_t>(scores.size());
    if (matches == 0) return std::optional<std::vector<MemoryEntry>>(std::vector<MemoryEntry>{});
    if (tag && (limit < 0 || matches > limit)) {
      const std::int64_t bound = matches * kTagRowsPerLookup;
      const auto kind_text = kind ? std::optional<std::string>(memory::to_text(*kind)) : std::nullopt;
      auto rows = tag_rows(conn, prefix_range(tag->tag), kind_text, bound);
      if (!rows) return fail(rows.error());
      if (*rows < bound) {
        auto tagged = filtered_by_tag(conn, *tag, tag->lookup_where, params, scores, limit);
        if (!tagged) return fail(tagged.error());
        return std::optional<std::vector<MemoryEntry>>(std::move(*tagged));
      }
    }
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

[[nodiscard]] Result<std::vector<MemoryEntry>> search_entries_filtered(Database& db, const EntryFilter& f) {
  const SearchGate::Pass pass(db.search_gate());  // the saved indexes' readers give way meanwhile
  // Before a connection is taken: the builder needs one to open the saved file.
  if (f.query) db.fts_index_cache().wait_while_opening(kSavedOpenWait);
  auto guard = db.acquire();
  if (!guard) return fail(guard.error());
  const auto hooks = guard->hooks();
  const auto words = f.query ? fts_words(*f.query) : std::vector<std::string>{};
  const std::string fts = fts_query_of(words);

  // ?1 is the full-text query (or, for the in-memory index, a rowid or a row bound).
  Params params(2);

  std::vector<std::string> conds;
  std::optional<std::pair<std::size_t, std::string>> project;  // its condition's place, and its parameter
  conds.push_back(agent_condition(hooks->custom_agent_id(), params));
  if (f.goal_type) conds.push_back("e.goal_type = " + params.add(*f.goal_type));
  if (f.session_id) {
    conds.push_back("e.session_id = " + params.add(*f.session_id));
  } else if (!f.all_projects) {
    if (auto tag = hooks->project_tag()) {
      project.emplace(conds.size(), params.add(*tag));
      conds.push_back(project_condition("e.session_id", project->second));
    }
  }
  if (f.agent_type) conds.push_back("e.agent_type = " + params.add(*f.agent_type));
  if (f.kind) conds.push_back("e.kind = " + params.add(std::string(memory::to_text(*f.kind))));
  if (f.success) conds.push_back("e.success = " + params.add(std::int64_t{*f.success ? 1 : 0}));
  if (f.tags) {
    for (const auto& tag : *f.tags) {
      conds.push_back(fmt::format("',' || e.tags || ',' LIKE {} ESCAPE '\\'", params.add("%," + like_literal(tag) + "%")));
    }
  }
  std::uint64_t cutoff = 0;
  if (f.max_age_ms) {
    const auto now = static_cast<std::uint64_t>(now_unix_ms(db.clock()));
    cutoff = *f.max_age_ms >= now ? 0 : now - *f.max_age_ms;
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
  // For looking up a batch of candidates by id: the project tested by each entry's session key (see
  // TagQuery::lookup_where).
  std::string lookup_where = where;
  if (project) {
    std::vector<std::string> lconds = conds;
    lconds[project->first] = project_condition_per_row(project->second);
    lookup_where = join(lconds, " AND ");
  }

  std::optional<TagQuery> tag_query;
  if (f.tags) {
    auto usable = std::find_if(f.tags->begin(), f.tags->end(),
                               [](const std::string& t) { return !t.empty() && t.find(',') == std::string::npos; });
    if (usable != f.tags->end()) {
      tag_query.emplace();
      tag_query->tag = ascii_lower(*usable);
      Params& p = tag_query->params;
      std::vector<std::string> tconds;
      tconds.push_back(agent_condition(hooks->custom_agent_id(), p, "t.custom_agent_id"));
      if (f.session_id) {
        tconds.push_back("t.session_id = " + p.add(*f.session_id));
      } else if (!f.all_projects) {
        tag_query->project_tag = hooks->project_tag();
      }
      if (f.kind) tconds.push_back("t.kind = " + p.add(std::string(memory::to_text(*f.kind))));
      if (f.max_age_ms) tconds.push_back("t.wall_clock_ms >= " + p.add(static_cast<std::int64_t>(cutoff)));
      tag_query->where = join(tconds, " AND ");
      tag_query->lookup_where = lookup_where;
    }
  }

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
                                     params, f.limit, f.kind, tag_query, lookup_where);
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

}  // namespace velkor::store
