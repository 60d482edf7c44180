#pragma once
// Reading entries' rows ahead of the lookups a search is about to make, for a cold disk.
//
// A search that found its best few by an index looks their entries up one after the other, and on a disk
// nothing of the file is cached yet each lookup waits for the pages of its own row (and the index leading to
// it) before the next one asks for theirs: a few milliseconds each, most of a first search after a restart.
// Read on a few connections at once, those waits overlap; the lookups that follow then find the pages in
// memory and answer as they would have.

#include <chrono>
#include <span>
#include <string_view>

namespace velkor::store {

class Database;

// A lookup that took longer than this waited for the disk: the rest of its batch is read ahead.
inline constexpr std::chrono::microseconds kColdLookup{1500};
// Connections (besides the caller's) and so threads that read ahead at most.
inline constexpr std::size_t kReadAheadThreads = 3;

// Reads the rows of the entries of `ids` (every column, so that their overflow pages come in too) on up to
// kReadAheadThreads threads, each with a connection the pool holds idle now; none when it holds none. The
// rows are not kept: only the page cache changes. Blocks until every thread is done.
void read_entries_ahead(Database& db, std::span<const std::string_view> ids);

}  // namespace velkor::store
