#pragma once
// Where an entry's full-text row sits. FTS5 finds a row quickly only by its rowid (the `id` column is stored,
// not indexed), so the store writes each row at the rowid of its entry's row in `memory_entries`: deleting or
// replacing it is then one lookup instead of a scan of the whole table, and rowids grow as entries are
// added, which keeps FTS5's doclists compact.
//
// That rowid is only a locator. Readers still join on the `id` column, so a file whose entry rowids were
// renumbered (a dump and restore, say) gives the same results; a row found away from its locator is still
// removed, by a scan, when its entry is rewritten or deleted.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace velkor::store {

class Connection;

// The full-text table: an ordinary FTS5 table holding pre-segmented text, keyed by the `id` column. Its
// tokenizer is kMemoryFtsTokenizer.
inline constexpr std::string_view kCreateMemoryFts = R"(CREATE VIRTUAL TABLE IF NOT EXISTS memory_fts_v4 USING fts5(
    id UNINDEXED, kind, intent, summary, tags, pattern, output,
    tokenize='unicode61'
))";
inline constexpr std::string_view kMemoryFtsTokenizer = "unicode61";

// Every change of a full-text row, in commit order, so that a copy of the index held in memory
// (fts_index.hpp) can follow the table, whichever connection or process wrote it. `fts_rowid` is the row
// written or removed; NULL means any row may have changed. Only the newest kFtsLogKeep changes are kept.
inline constexpr std::string_view kCreateMemoryFtsLog = R"(CREATE TABLE IF NOT EXISTS memory_fts_log (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    fts_rowid INTEGER
))";
inline constexpr std::int64_t kFtsLogKeep = 8192;

// Records a change of the row at `rowid` (nothing: of any row). Callers make it part of the change's own
// transaction or savepoint.
[[nodiscard]] Status log_fts_change(Connection& conn, std::optional<std::int64_t> rowid);

// The newest recorded change as `conn` sees it (0 when none is recorded), and the oldest one still kept.
struct FtsLogSpan {
  std::int64_t oldest = 0;
  std::int64_t newest = 0;
};
[[nodiscard]] Result<FtsLogSpan> fts_log_span(Connection& conn);

// Which database's log, and what it holds at `seq`: no change kept there (seq 0, or dropped), a change of any
// row, or of one row.
struct FtsLogOrigin {
  enum class Kind : std::uint8_t { None, AnyRow, Row };
  std::string token;  // database_token
  Kind kind = Kind::None;
  std::int64_t rowid = 0;
  bool operator==(const FtsLogOrigin&) const = default;
};
[[nodiscard]] Result<FtsLogOrigin> fts_log_origin(Connection& conn, std::int64_t seq);

// The full-text columns of one entry, already cut into words for the index.
struct FtsRow {
  std::string_view id;
  std::string_view kind;
  std::string_view intent;
  std::string_view summary;
  std::string_view tags;
  std::string_view pattern;
  std::string_view output;
};

// Every write below records its changes in `memory_fts_log`, all or nothing with the change itself.

// Removes the rows of `id`: the one at the rowid of its entry, and, when none is there and `look_elsewhere`
// is set, any row of that id wherever it is. Returns how many rows went.
[[nodiscard]] Result<std::int64_t> delete_fts_rows(Connection& conn, std::string_view id, bool look_elsewhere);

// Same, for an entry whose rowid the caller has read already.
[[nodiscard]] Result<std::int64_t> delete_fts_rows_at(Connection& conn, std::string_view id, std::int64_t rowid,
                                        bool look_elsewhere);

// Removes every row of the given ids, with one scan of the table per chunk of ids; returns how many went.
[[nodiscard]] Result<std::int64_t> delete_fts_rows_of(Connection& conn, std::span<const std::string> ids);

// Inserts the row at `rowid` (the entry's); when that is missing or already holds a row, below every row.
[[nodiscard]] Status insert_fts_row(Connection& conn, const FtsRow& row, std::optional<std::int64_t> rowid);

// The rowid of the entry's row, if it has one.
[[nodiscard]] Result<std::optional<std::int64_t>> entry_rowid(Connection& conn, std::string_view id);

// File layout version (PRAGMA user_version) from which the store writes every full-text row at its entry's
// rowid.
inline constexpr std::int64_t kFtsAlignedVersion = 1;

// For a file older than kFtsAlignedVersion (or one restored from a dump, which does not carry the version):
// rewrites the full-text rows at their entries' rowids in one transaction and records the version. Rows keep
// their values; a row without an entry goes below every entry's; of several rows of one entry only the
// newest is kept.
[[nodiscard]] Status align_fts_rowids(Connection& conn);

}  // namespace velkor::store
