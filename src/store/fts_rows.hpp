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
#include <string_view>

#include "utils/error.hpp"

namespace velkor::store {

class Connection;

// The full-text table: an ordinary FTS5 table holding pre-segmented text, keyed by the `id` column.
inline constexpr std::string_view kCreateMemoryFts = R"(CREATE VIRTUAL TABLE IF NOT EXISTS memory_fts_v4 USING fts5(
    id UNINDEXED, kind, intent, summary, tags, pattern, output,
    tokenize='unicode61'
))";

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

// Removes the rows of `id`: the one at the rowid of its entry, and, when none is there and `look_elsewhere`
// is set, any row of that id wherever it is. Returns how many rows went. As a write it takes the write lock
// before it reads the entry's rowid, so a transaction may start with it.
Result<std::int64_t> delete_fts_rows(Connection& conn, std::string_view id, bool look_elsewhere);

// Same, for an entry whose rowid the caller has read already.
Result<std::int64_t> delete_fts_rows_at(Connection& conn, std::string_view id, std::int64_t rowid,
                                        bool look_elsewhere);

// Inserts the row at `rowid` (the entry's); when that is missing or already holds a row, below every row.
Status insert_fts_row(Connection& conn, const FtsRow& row, std::optional<std::int64_t> rowid);

// The rowid of the entry's row, if it has one.
Result<std::optional<std::int64_t>> entry_rowid(Connection& conn, std::string_view id);

// File layout version (PRAGMA user_version) from which the store writes every full-text row at its entry's
// rowid.
inline constexpr std::int64_t kFtsAlignedVersion = 1;

// For a file older than kFtsAlignedVersion (or one restored from a dump, which does not carry the version):
// rewrites the full-text rows at their entries' rowids in one transaction and records the version. Rows keep
// their values; a row without an entry goes below every entry's; of several rows of one entry only the
// newest is kept.
Status align_fts_rowids(Connection& conn);

}  // namespace velkor::store
